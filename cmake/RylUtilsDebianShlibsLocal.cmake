# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# CPack pre-build script (CPACK_PRE_BUILD_SCRIPTS) of the Debian packages, run once all components
# are staged and before any package is made.
#
# dpkg-shlibdeps finds this build's own libraries in the other components' staging directories
# (CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS), but nothing there says which package provides them;
# it would then fall back to a copy installed on the build machine and to that copy's shlibs file,
# whatever its version. A debian/shlibs.local in each staging directory where dpkg-shlibdeps runs
# answers first: the libraries of this build come from the packages of this build, at this version.
# CPackDeb removes the debian/ directory again once dpkg-shlibdeps is done, before the package's
# files are collected.
foreach(_component IN LISTS CPACK_RYLUTILS_SHLIBDEPS_COMPONENTS)
    set(_dir "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${_component}")
    if(IS_DIRECTORY "${_dir}")
        file(WRITE "${_dir}/debian/shlibs.local" "${CPACK_RYLUTILS_SHLIBS_LOCAL}")
    endif()
endforeach()
