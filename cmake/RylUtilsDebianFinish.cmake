# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# CPack post-build script (CPACK_POST_BUILD_SCRIPTS) of the Debian packages: what CMake 3.25's
# CPackDeb cannot write, done on the finished packages with dpkg-deb.
#
#  - "Multi-Arch: same" in the control file of the library packages (CPACK_RYLUTILS_MULTIARCH_SAME),
#    so that the libraries of several architectures can be installed side by side.
#  - No postinst and postrm in the runtime packages (CPACK_RYLUTILS_NO_LDCONFIG_SCRIPTS). CPackDeb
#    writes both, each calling ldconfig, for every package with a shared library in /lib or /usr/lib
#    or a directory right below them, unless CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA brings its own
#    postinst and postrm; these packages have nothing else to do in them, and their triggers file
#    (activate-noawait ldconfig) refreshes the linker cache as Debian asks.
find_program(_dpkg_deb dpkg-deb REQUIRED)

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(_name "${_deb}" NAME)
    string(REGEX REPLACE "_.*" "" _package "${_name}")
    set(_multiarch FALSE)
    set(_no_scripts FALSE)
    if(_package IN_LIST CPACK_RYLUTILS_MULTIARCH_SAME)
        set(_multiarch TRUE)
    endif()
    if(_package IN_LIST CPACK_RYLUTILS_NO_LDCONFIG_SCRIPTS)
        set(_no_scripts TRUE)
    endif()
    if(NOT _multiarch AND NOT _no_scripts)
        continue()
    endif()

    set(_tree "${CPACK_TOPLEVEL_DIRECTORY}/rylutils-finish/${_package}")
    file(REMOVE_RECURSE "${_tree}")
    get_filename_component(_parent "${_tree}" DIRECTORY)
    file(MAKE_DIRECTORY "${_parent}")
    execute_process(COMMAND "${_dpkg_deb}" --raw-extract "${_deb}" "${_tree}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --raw-extract failed on ${_deb}")
    endif()

    if(_multiarch)
        file(READ "${_tree}/DEBIAN/control" _control)
        if(NOT _control MATCHES "(^|\n)Multi-Arch:")
            # After the Architecture field, which CPackDeb writes first.
            string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" _control "${_control}")
            file(WRITE "${_tree}/DEBIAN/control" "${_control}")
        endif()
    endif()
    if(_no_scripts)
        foreach(_script postinst postrm)
            set(_path "${_tree}/DEBIAN/${_script}")
            if(EXISTS "${_path}")
                file(READ "${_path}" _text)
                # Only CPackDeb's own script: set -e and an ldconfig call for configure or remove.
                string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]" ""
                    _rest "${_text}")
                if(NOT _rest STREQUAL "")
                    message(FATAL_ERROR "${_deb}: its ${_script} does more than call ldconfig:\n${_text}")
                endif()
                file(REMOVE "${_path}")
            endif()
        endforeach()
    endif()

    execute_process(COMMAND "${_dpkg_deb}" --root-owner-group --build "${_tree}" "${_deb}"
        OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build failed on ${_tree}")
    endif()
    file(REMOVE_RECURSE "${_tree}")
endforeach()
