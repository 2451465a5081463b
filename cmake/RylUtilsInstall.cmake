# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Install rules: the library, its public headers, the CMake package RylUtilsCore
# (imported target RylUtils::Core), the pkg-config file RylUtilsCore.pc, and the rylutils tool with
# its man page; with RYLUTILS_BUILD_SERIAL, the serial library (component Serial of the CMake
# package, imported target RylUtils::Serial, pkg-config file RylUtilsSerial.pc). Five components,
# one per Debian package:
#   Runtime            the shared library (libRylUtilsCore.so.1 and the file it links to)
#   SerialRuntime      the serial library (libRylUtilsSerial.so.1 and the file it links to)
#   Development        the Core library's headers, its .so link or static library, the CMake package
#                      and RylUtilsCore.pc: nothing that needs Qt SerialPort
#   SerialDevelopment  the serial library's headers, its .so link or static library, the CMake
#                      package's component Serial (RylUtilsSerialTargets*.cmake) and RylUtilsSerial.pc
#   Tool               the rylutils program, its man page, its bash completion, the Wireshark
#                      dissector and rylutils-extcap, also in Wireshark's global folders
include(CMakePackageConfigHelpers)

set(RYLUTILS_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/RylUtilsCore")

install(TARGETS RylUtilsCore
    EXPORT RylUtilsCoreTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
    INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

get_target_property(_rylutils_headers RylUtilsCore RYLUTILS_PUBLIC_HEADERS)
install(FILES ${_rylutils_headers}
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/RylUtilsCore"
    COMPONENT Development)

install(EXPORT RylUtilsCoreTargets
    NAMESPACE RylUtils::
    FILE RylUtilsCoreTargets.cmake
    DESTINATION "${RYLUTILS_CMAKE_INSTALL_DIR}"
    COMPONENT Development)

configure_package_config_file(
    "${CMAKE_CURRENT_LIST_DIR}/RylUtilsCoreConfig.cmake.in"
    "${CMAKE_CURRENT_BINARY_DIR}/RylUtilsCoreConfig.cmake"
    INSTALL_DESTINATION "${RYLUTILS_CMAKE_INSTALL_DIR}")
write_basic_package_version_file(
    "${CMAKE_CURRENT_BINARY_DIR}/RylUtilsCoreConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
install(FILES
    "${CMAKE_CURRENT_BINARY_DIR}/RylUtilsCoreConfig.cmake"
    "${CMAKE_CURRENT_BINARY_DIR}/RylUtilsCoreConfigVersion.cmake"
    DESTINATION "${RYLUTILS_CMAKE_INSTALL_DIR}"
    COMPONENT Development)

# pkg-config files. Under the prefix /usr the paths are absolute (/usr/include,
# /usr/lib/x86_64-linux-gnu), which pkg-config knows as the system's directories and leaves out; under
# any other prefix they are relative to the file itself (${pcfiledir}/../..), so that an installed
# tree can move. The choice is made when installing, as `cmake --install --prefix` may name another
# prefix than the configured one; DESTDIR does not change it.
#   rylutils_install_pkg_config(<template> <name> <component>) configures <template> twice, with
#   @_rylutils_pc_prefix@ set to each form, and installs the one that fits as <name>.pc in <component>.
set(_rylutils_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
function(rylutils_install_pkg_config template name component)
    file(RELATIVE_PATH _to_prefix "/prefix/${_rylutils_pc_dir}" "/prefix")
    string(REGEX REPLACE "/$" "" _to_prefix "${_to_prefix}")
    set(_rylutils_pc_prefix "/usr")
    configure_file("${template}" "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/system/${name}.pc" @ONLY)
    set(_rylutils_pc_prefix "\${pcfiledir}/${_to_prefix}")
    configure_file("${template}" "${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/relocatable/${name}.pc" @ONLY)
    install(CODE "
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(_rylutils_pc_form system)
        else()
            set(_rylutils_pc_form relocatable)
        endif()
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${_rylutils_pc_dir}\" TYPE FILE
            FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${_rylutils_pc_form}/${name}.pc\")"
        COMPONENT ${component})
endfunction()

# A static library passes its define on, like the CMake target does.
get_target_property(_rylutils_type RylUtilsCore TYPE)
set(_rylutils_pc_cflags "")
if(_rylutils_type STREQUAL "STATIC_LIBRARY")
    set(_rylutils_pc_cflags " -DRYLUTILSCORE_STATIC_DEFINE")
endif()
rylutils_install_pkg_config("${CMAKE_CURRENT_LIST_DIR}/RylUtilsCore.pc.in" RylUtilsCore Development)

# The serial library: its own export set (RylUtilsSerialTargets.cmake, loaded by the package's
# config file for the component Serial), headers and pkg-config file, all in SerialDevelopment, so
# that the Core library's development files need no Qt SerialPort.
if(TARGET RylUtilsSerial)
    install(TARGETS RylUtilsSerial
        EXPORT RylUtilsSerialTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT SerialRuntime NAMELINK_COMPONENT SerialDevelopment
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT SerialDevelopment
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT SerialRuntime
        INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
    get_target_property(_rylutils_serial_headers RylUtilsSerial RYLUTILS_PUBLIC_HEADERS)
    install(FILES ${_rylutils_serial_headers}
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/RylUtilsSerial"
        COMPONENT SerialDevelopment)
    install(EXPORT RylUtilsSerialTargets
        NAMESPACE RylUtils::
        FILE RylUtilsSerialTargets.cmake
        DESTINATION "${RYLUTILS_CMAKE_INSTALL_DIR}"
        COMPONENT SerialDevelopment)

    get_target_property(_rylutils_serial_type RylUtilsSerial TYPE)
    set(_rylutils_serial_pc_cflags "")
    if(_rylutils_serial_type STREQUAL "STATIC_LIBRARY")
        set(_rylutils_serial_pc_cflags " -DRYLUTILSSERIAL_STATIC_DEFINE")
    endif()
    rylutils_install_pkg_config("${CMAKE_CURRENT_LIST_DIR}/RylUtilsSerial.pc.in" RylUtilsSerial SerialDevelopment)
endif()

# The tool finds the library through an RPATH relative to itself ($ORIGIN/../lib or the like), so it
# runs from any prefix without LD_LIBRARY_PATH. Installed into a directory the dynamic linker searches
# anyway (/usr/lib/x86_64-linux-gnu), it gets none. The platform's list lacks the multiarch
# directories, which the compiler's list has.
if(TARGET rylutils)
    set(_rylutils_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
    if(_rylutils_type STREQUAL "SHARED_LIBRARY" AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST _rylutils_system_libdirs)
        file(RELATIVE_PATH _rylutils_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
        if(_rylutils_bin_to_lib STREQUAL "")
            set(_rylutils_rpath "$ORIGIN")
        else()
            set(_rylutils_rpath "$ORIGIN/${_rylutils_bin_to_lib}")
        endif()
        set_property(TARGET rylutils APPEND PROPERTY INSTALL_RPATH "${_rylutils_rpath}")
    endif()
    install(TARGETS rylutils RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Tool)

    # Debian ships man pages compressed with gzip -9n.
    set(_rylutils_man "${PROJECT_SOURCE_DIR}/docs/rylutils.1")
    if(EXISTS "${_rylutils_man}")
        if(RYLUTILS_DEBIAN_PACKAGING)
            find_program(RYLUTILS_GZIP gzip REQUIRED)
            set(_rylutils_man_copy "${CMAKE_CURRENT_BINARY_DIR}/man/rylutils.1")
            add_custom_command(OUTPUT "${_rylutils_man_copy}.gz"
                COMMAND "${CMAKE_COMMAND}" -E copy "${_rylutils_man}" "${_rylutils_man_copy}"
                COMMAND "${RYLUTILS_GZIP}" -9nf "${_rylutils_man_copy}"
                DEPENDS "${_rylutils_man}"
                COMMENT "Compressing the man page rylutils.1"
                VERBATIM)
            add_custom_target(rylutils_man ALL DEPENDS "${_rylutils_man_copy}.gz")
            set(_rylutils_man "${_rylutils_man_copy}.gz")
        endif()
        install(FILES "${_rylutils_man}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Tool)
    endif()

    # The bash completion, where bash-completion loads it when rylutils is first completed.
    install(FILES "${PROJECT_SOURCE_DIR}/tools/completion/rylutils.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME rylutils COMPONENT Tool)

    # The Wireshark dissector for the tool's and the library's pcapng recordings (tshark -X lua_script:),
    # and the same file in Wireshark's global plugin folder, where a fresh Wireshark loads it by itself
    # (it loads once, when -X names it as well).
    install(FILES "${PROJECT_SOURCE_DIR}/tools/wireshark/rylutils.lua"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/rylutils/wireshark" COMPONENT Tool)
    # Wireshark's global folders (tshark -G folders: "Global Lua Plugins" and "Extcap path"), under the
    # prefix: /usr/lib/x86_64-linux-gnu/wireshark/... for Debian's Wireshark with the prefix /usr.
    set(RYLUTILS_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
        "Where the Lua dissector is installed for Wireshark to load (relative to the prefix, or absolute)")
    set(RYLUTILS_WIRESHARK_EXTCAP_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/extcap" CACHE STRING
        "Where rylutils-extcap is installed for Wireshark to run (relative to the prefix, or absolute)")
    install(FILES "${PROJECT_SOURCE_DIR}/tools/wireshark/rylutils.lua"
        DESTINATION "${RYLUTILS_WIRESHARK_PLUGIN_DIR}" COMPONENT Tool)

    # rylutils-extcap finds the library as the tool does, from its own folder.
    if(DEFINED _rylutils_rpath)
        if(IS_ABSOLUTE "${RYLUTILS_WIRESHARK_EXTCAP_DIR}")
            set(_rylutils_extcap_full "${RYLUTILS_WIRESHARK_EXTCAP_DIR}")
        else()
            set(_rylutils_extcap_full "${CMAKE_INSTALL_PREFIX}/${RYLUTILS_WIRESHARK_EXTCAP_DIR}")
        endif()
        file(RELATIVE_PATH _rylutils_extcap_to_lib "${_rylutils_extcap_full}" "${CMAKE_INSTALL_FULL_LIBDIR}")
        set_property(TARGET rylutils-extcap APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${_rylutils_extcap_to_lib}")
    endif()
    install(TARGETS rylutils-extcap RUNTIME DESTINATION "${RYLUTILS_WIRESHARK_EXTCAP_DIR}" COMPONENT Tool)
endif()
