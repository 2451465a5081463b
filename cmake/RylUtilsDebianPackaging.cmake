# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Debian packages with cpack -G DEB (RYLUTILS_DEBIAN_PACKAGING=ON, preset "deb",
# scripts/build_debs.sh), one package per install component:
#   librylutilscore1       Runtime            the shared library
#   librylutilsserial1     SerialRuntime      the serial-line library, when it is built
#   librylutilscore-dev    Development        the library's headers, .so link, CMake package and
#                                             pkg-config file; it needs no Qt SerialPort
#   librylutilsserial-dev  SerialDevelopment  the serial-line library's headers, .so link, the CMake
#                                             package's component Serial and pkg-config file
#   rylutils               Tool               the command-line tool, its man page and bash completion
#   python3-rylutils       Python             the Python module and its python-can plugins, when it is built
# Each gets /usr/share/doc/<package>/copyright and changelog.Debian.gz. dpkg-shlibdeps computes the
# dependencies on libraries, this build's own included; the packages depend on each other at the
# exact version. The library packages and the -dev packages are "Multi-Arch: same".
if(NOT RYLUTILS_INSTALL)
    message(FATAL_ERROR "RYLUTILS_DEBIAN_PACKAGING needs RYLUTILS_INSTALL=ON")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "RYLUTILS_DEBIAN_PACKAGING needs CMAKE_INSTALL_PREFIX=/usr (it is ${CMAKE_INSTALL_PREFIX})")
endif()
get_target_property(_rylutils_type RylUtilsCore TYPE)
if(NOT _rylutils_type STREQUAL "SHARED_LIBRARY")
    message(FATAL_ERROR "RYLUTILS_DEBIAN_PACKAGING needs the shared library (BUILD_SHARED_LIBS=ON)")
endif()

set(_rylutils_deb_maintainer "The RylUtilsCore authors <noreply@rylutilscore.invalid>")
set(_rylutils_deb_revision 1)
set(_rylutils_deb_version "${PROJECT_VERSION}-${_rylutils_deb_revision}")
# Component, package; and the libraries' SONAME parts for the shlibs files ("libRylUtilsCore 1").
get_target_property(_rylutils_soversion RylUtilsCore SOVERSION)
set(_rylutils_deb_lib_packages "librylutilscore${_rylutils_soversion}")
set(_rylutils_deb_packages Runtime "librylutilscore${_rylutils_soversion}")
set(_rylutils_deb_shlibs "libRylUtilsCore ${_rylutils_soversion} librylutilscore${_rylutils_soversion}")
# The serial-line library gets its package when its runtime component exists.
get_cmake_property(_rylutils_components COMPONENTS)
if(SerialRuntime IN_LIST _rylutils_components)
    get_target_property(_rylutils_serial_soversion RylUtils::Serial SOVERSION)
    list(APPEND _rylutils_deb_lib_packages "librylutilsserial${_rylutils_serial_soversion}")
    list(APPEND _rylutils_deb_packages SerialRuntime "librylutilsserial${_rylutils_serial_soversion}")
    list(APPEND _rylutils_deb_shlibs
        "libRylUtilsSerial ${_rylutils_serial_soversion} librylutilsserial${_rylutils_serial_soversion}")
endif()
list(APPEND _rylutils_deb_packages Development "librylutilscore-dev")
if(SerialRuntime IN_LIST _rylutils_components)
    list(APPEND _rylutils_deb_packages SerialDevelopment "librylutilsserial-dev")
endif()
if(TARGET rylutils)
    list(APPEND _rylutils_deb_packages Tool rylutils)
endif()
if(Python IN_LIST _rylutils_components)
    list(APPEND _rylutils_deb_packages Python python3-rylutils)
endif()

# /usr/share/doc/<package>/copyright (machine-readable) and changelog.Debian.gz.
set(_rylutils_deb_dir "${CMAKE_CURRENT_BINARY_DIR}/debian")
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSES/MIT.txt" _rylutils_license_lines)
set(_rylutils_copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: RylUtilsCore\n"
    "\n"
    "Files: *\n"
    "Copyright: 2026 The RylUtilsCore authors\n"
    "License: Expat\n")
# The license text without its title and copyright line, which the fields above hold.
list(SUBLIST _rylutils_license_lines 3 -1 _rylutils_license_lines)
# Blank lines become " ." between paragraphs; those before the first are dropped.
set(_rylutils_blank_before FALSE)
set(_rylutils_text_seen FALSE)
foreach(_line IN LISTS _rylutils_license_lines)
    if(_line STREQUAL "")
        set(_rylutils_blank_before ${_rylutils_text_seen})
    else()
        set(_rylutils_text_seen TRUE)
        if(_rylutils_blank_before)
            list(APPEND _rylutils_copyright " .\n")
        endif()
        list(APPEND _rylutils_copyright " ${_line}\n")
        set(_rylutils_blank_before FALSE)
    endif()
endforeach()
list(JOIN _rylutils_copyright "" _rylutils_copyright)
file(WRITE "${_rylutils_deb_dir}/copyright" "${_rylutils_copyright}")

# The date honours SOURCE_DATE_EPOCH (build_debs.sh sets it to the last commit's time): the file is
# the same for every architecture built from one commit, as Multi-Arch: same requires.
string(TIMESTAMP _rylutils_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${_rylutils_deb_dir}/changelog.Debian"
    "rylutilscore (${_rylutils_deb_version}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${_rylutils_deb_maintainer}  ${_rylutils_deb_date}\n")
find_program(RYLUTILS_GZIP gzip REQUIRED)
execute_process(COMMAND "${RYLUTILS_GZIP}" -9nf "${_rylutils_deb_dir}/changelog.Debian" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${_rylutils_deb_dir}/changelog.Debian")
endif()

set(_rylutils_deb_list ${_rylutils_deb_packages})
while(_rylutils_deb_list)
    list(POP_FRONT _rylutils_deb_list _component _package)
    string(TOUPPER "${_component}" _upper)
    set(CPACK_DEBIAN_${_upper}_PACKAGE_NAME "${_package}")
    install(FILES "${_rylutils_deb_dir}/copyright" "${_rylutils_deb_dir}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}"
        COMPONENT ${_component})
    list(APPEND CPACK_COMPONENTS_ALL ${_component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rylutilscore)
set(CPACK_PACKAGE_VENDOR "The RylUtilsCore authors")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Each package's description below starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "${_rylutils_deb_maintainer}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${_rylutils_deb_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SOURCE rylutilscore)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${_rylutils_deb_revision})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on libraries come from dpkg-shlibdeps; each runtime package gets a shlibs file, so
# that packages built against it depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps runs in each component's staging directory and finds this build's libraries in the
# runtime components' directories beside it. Which package provides them, at which version, it
# reads from a debian/shlibs.local that RylUtilsDebianShlibsLocal.cmake writes there before, never
# from a copy installed on the build machine: the tool and the serial-line library depend on the
# library packages of this build, once each and at the exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
set(CPACK_RYLUTILS_SHLIBDEPS_COMPONENTS)
set(CPACK_RYLUTILS_SHLIBS_LOCAL "")
set(_rylutils_runtime_components)
foreach(_shlibs IN LISTS _rylutils_deb_shlibs)
    string(APPEND CPACK_RYLUTILS_SHLIBS_LOCAL "${_shlibs} (= ${_rylutils_deb_version})\n")
endforeach()
set(_rylutils_deb_list ${_rylutils_deb_packages})
while(_rylutils_deb_list)
    list(POP_FRONT _rylutils_deb_list _component _package)
    if(_component MATCHES "Runtime$")
        list(APPEND _rylutils_runtime_components ${_component})
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../${_component}${CMAKE_INSTALL_FULL_LIBDIR}")
    endif()
    if(NOT _component MATCHES "Development$")
        list(APPEND CPACK_RYLUTILS_SHLIBDEPS_COMPONENTS ${_component})
    endif()
endwhile()
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/RylUtilsDebianShlibsLocal.cmake")
# The -dev packages hold no program to scan: they depend on their runtime package as a component, the
# serial-line library's on the Core library's -dev too (its headers and CMake package build on it).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_SERIALDEVELOPMENT_DEPENDS SerialRuntime Development)

# Multi-Arch: same on the library packages and the -dev, and no ldconfig maintainer scripts:
# RylUtilsDebianFinish.cmake, on the finished packages.
set(CPACK_RYLUTILS_MULTIARCH_SAME ${_rylutils_deb_lib_packages} librylutilscore-dev)
if(SerialRuntime IN_LIST _rylutils_components)
    list(APPEND CPACK_RYLUTILS_MULTIARCH_SAME librylutilsserial-dev)
endif()
set(CPACK_RYLUTILS_NO_LDCONFIG_SCRIPTS ${_rylutils_deb_lib_packages})
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/RylUtilsDebianFinish.cmake")

# The dynamic linker's cache is refreshed by a trigger, not by maintainer scripts.
file(WRITE "${_rylutils_deb_dir}/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${_rylutils_deb_dir}/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Qt 6 Core utilities: telegram codec, PostgreSQL arrays, promises
RylUtilsCore is a C++17 library for applications built on Qt 6 Core: a serial
telegram codec and splitter, PostgreSQL integer array literals, a one-shot
promise on the Qt event loop, 3D geometry value types and small value types.
.
This package contains the shared library.")

if(SerialRuntime IN_LIST _rylutils_components)
    set(CPACK_DEBIAN_SERIALRUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_SERIALRUNTIME_PACKAGE_CONTROL_EXTRA "${_rylutils_deb_dir}/triggers")
    set(CPACK_DEBIAN_SERIALRUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_SERIALRUNTIME_DESCRIPTION "serial lines for the RylUtilsCore telegram channel
RylUtilsSerial is the serial-line library of RylUtilsCore, built on Qt 6
SerialPort and Qt 6 Network. Its SerialLine opens a serial device or a tcp://
serial device server for a TelegramChannel: speed and framing from a text such
as 115200 8N1, exclusive use of the device, a bounded read buffer, and
reporting and reconnecting when the line is lost.
.
This package contains the shared library.")
endif()

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers include Qt's, and the CMake package finds Qt's: no library to scan for these. Qt Core's
# only: the serial-line library's development files, which need Qt SerialPort, are a package of their
# own.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Qt 6 Core utilities: telegram codec, PostgreSQL arrays - development files
RylUtilsCore is a C++17 library for applications built on Qt 6 Core: a serial
telegram codec and splitter, PostgreSQL integer array literals, a one-shot
promise on the Qt event loop, 3D geometry value types and small value types.
.
This package contains the headers, the CMake package RylUtilsCore (target
RylUtils::Core) and the pkg-config file RylUtilsCore.pc.")

if(SerialRuntime IN_LIST _rylutils_components)
    set(CPACK_DEBIAN_SERIALDEVELOPMENT_PACKAGE_SECTION libdevel)
    # Qt Network's headers and CMake package are in qt6-base-dev.
    set(CPACK_DEBIAN_SERIALDEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev, qt6-serialport-dev")
    set(CPACK_DEBIAN_SERIALDEVELOPMENT_DESCRIPTION "serial lines for the RylUtilsCore telegram channel - development files
RylUtilsSerial is the serial-line library of RylUtilsCore, built on Qt 6
SerialPort and Qt 6 Network. Its SerialLine opens a serial device or a tcp://
serial device server for a TelegramChannel.
.
This package contains the headers, the component Serial of the CMake package
RylUtilsCore (target RylUtils::Serial) and the pkg-config file
RylUtilsSerial.pc.")
endif()

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "encode, decode, scan, monitor, tap, record and replay serial telegrams
rylutils is the command-line tool of RylUtilsCore. For the SFM and ESC
telegrams of a serial protocol it offers:
 - encode and decode: telegrams to and from messages given as hex;
 - scan: cut a raw capture or a pcapng recording of a serial line into
   telegrams, decode them and report what it finds and what it discards, as
   text or JSON lines;
 - monitor: the same live, on a serial device or a tcp:// serial device
   server, with time stamps, filters, the line's load, a raw capture and a
   pcapng recording for Wireshark (a Lua dissector is included);
 - send: write telegrams to a serial line, once, repeated or from a file,
   and print the replies;
 - tap: sit between a host and its device, pass every byte on and show both
   directions with response times;
 - replay: play a recording back onto a line with its timing;
 - simulate: a pseudo-terminal carrying generated telegrams and noise, to try
   it all without hardware;
 - top: a full-screen live table of the identifiers on a line;
 - ports: list the serial ports of the machine;
 - pgarray: show what the library's PostgreSQL array reader keeps of a
   literal.")

if(Python IN_LIST _rylutils_components)
    # The extension module is built for one Python version: Debian's python3 of this release.
    math(EXPR _rylutils_python_next "${Python_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${_rylutils_python_next})")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-can")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module of RylUtilsCore: telegram codec, stream, recordings, lines
The module rylutils gives Python the RylUtilsCore library: the SFM and ESC
telegram codec with the library's error texts, TelegramStream (bytes in, one
telegram object per segment out), pcapng recordings to read and write, and
serial lines opened with the library's SerialLine (lock files, reconnecting)
on a thread of their own.
.
It registers python-can plugins: the interface rylutils for SFM lines, and
the log format .rylpcapng for can.logger, can.player and can.logconvert.")
endif()

include(CPack)
