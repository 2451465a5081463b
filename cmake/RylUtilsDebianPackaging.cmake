# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Debian packages with cpack -G DEB (RYLUTILS_DEBIAN_PACKAGING=ON, preset "deb",
# scripts/build_debs.sh), one package per install component:
#   librylutilscore1     Runtime      the shared library
#   librylutilscore-dev  Development  headers, the .so link, CMake package, pkg-config file
#   rylutils             Tool         the command-line tool and its man page
# Each gets /usr/share/doc/<package>/copyright and changelog.Debian.gz. dpkg-shlibdeps computes the
# dependencies on system libraries; the packages depend on each other at the exact version.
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
set(_rylutils_deb_packages
    Runtime "librylutilscore${PROJECT_VERSION_MAJOR}"
    Development "librylutilscore-dev")
if(TARGET rylutils)
    list(APPEND _rylutils_deb_packages Tool rylutils)
endif()

# /usr/share/doc/<package>/copyright (machine-readable) and changelog.Debian.gz.
set(_rylutils_deb_dir "${CMAKE_CURRENT_BINARY_DIR}/debian")
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSES/MIT.txt" _rylutils_license_lines)
set(_rylutils_copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: RylUtilsCore\n"
    "\n"
    "Files: *\n"
    "Copyright: The RylUtilsCore authors\n"
    "License: Expat\n")
# The license text without its title and copyright line, which the fields above hold.
list(SUBLIST _rylutils_license_lines 3 -1 _rylutils_license_lines)
set(_rylutils_blank_before FALSE)
foreach(_line IN LISTS _rylutils_license_lines)
    if(_line STREQUAL "")
        set(_rylutils_blank_before TRUE)
    else()
        if(_rylutils_blank_before)
            list(APPEND _rylutils_copyright " .\n")
        endif()
        list(APPEND _rylutils_copyright " ${_line}\n")
        set(_rylutils_blank_before FALSE)
    endif()
endforeach()
list(JOIN _rylutils_copyright "" _rylutils_copyright)
file(WRITE "${_rylutils_deb_dir}/copyright" "${_rylutils_copyright}")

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

while(_rylutils_deb_packages)
    list(POP_FRONT _rylutils_deb_packages _component _package)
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
# Dependencies on system libraries come from dpkg-shlibdeps; the runtime package gets a shlibs file,
# so that packages built against it depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps runs in each component's staging directory; the tool's needs the library staged
# beside it. It has no shlibs file there, so the tool's dependency on it is the component one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "../Runtime${CMAKE_INSTALL_FULL_LIBDIR}")
# The packages' dependencies on each other follow the components' (exact version).
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS Runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is refreshed by a trigger, not by maintainer scripts.
file(WRITE "${_rylutils_deb_dir}/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${_rylutils_deb_dir}/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Qt 6 Core utilities: telegram codec, PostgreSQL arrays, promises
RylUtilsCore is a C++17 library for applications built on Qt 6 Core: a serial
telegram codec and splitter, PostgreSQL integer array literals, a one-shot
promise on the Qt event loop, 3D geometry value types and small value types.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The headers include Qt's, and the CMake package finds Qt6::Core: no library to scan for these.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Qt 6 Core utilities: telegram codec, PostgreSQL arrays - development files
RylUtilsCore is a C++17 library for applications built on Qt 6 Core: a serial
telegram codec and splitter, PostgreSQL integer array literals, a one-shot
promise on the Qt event loop, 3D geometry value types and small value types.
.
This package contains the headers, the CMake package RylUtilsCore (target
RylUtils::Core) and the pkg-config file RylUtilsCore.pc.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "encode, decode and scan serial SFM and ESC telegrams
rylutils is the command-line tool of RylUtilsCore: it encodes and decodes SFM
and ESC telegrams given as hex and scans captured serial byte streams for
telegrams, reporting what it finds and what it discards.")

include(CPack)
