# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Install rules: the library, its public headers, the CMake package RylUtilsCore
# (imported target RylUtils::Core) and the pkg-config file RylUtilsCore.pc.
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

# The .pc file locates the prefix relative to itself, so an installed tree can be moved.
set(_rylutils_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH _rylutils_pc_to_prefix "/prefix/${_rylutils_pc_dir}" "/prefix")
string(REGEX REPLACE "/$" "" _rylutils_pc_to_prefix "${_rylutils_pc_to_prefix}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/RylUtilsCore.pc.in"
    "${CMAKE_CURRENT_BINARY_DIR}/RylUtilsCore.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/RylUtilsCore.pc"
    DESTINATION "${_rylutils_pc_dir}"
    COMPONENT Development)
