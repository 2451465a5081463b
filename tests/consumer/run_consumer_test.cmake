# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Builds and runs the consumer project in tests/consumer/ against RylUtilsCore, one way per MODE:
#
#   installed     installs the built project into a scratch prefix; runs the installed rylutils
#                 without LD_LIBRARY_PATH; builds the consumer with find_package (COMPONENTS Core),
#                 checks that an unknown component fails clearly, and builds it with pkg-config;
#                 installs the Development (and SerialDevelopment) component with the prefix /usr
#                 under a DESTDIR and checks that its .pc files name /usr's directories as they are
#   subdirectory  the consumer takes the source tree with add_subdirectory()
#   fetchcontent  the consumer takes the source tree with FetchContent (a local SOURCE_DIR), and the
#                 subproject's install rules install the library into a scratch prefix
#   static        builds and installs the library with BUILD_SHARED_LIBS=OFF into a scratch prefix,
#                 then builds the consumer with find_package and with pkg-config --static
#
#   cmake -DMODE=... -DPROJECT_DIR=... -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#         -DCXX=... -DCXX_FLAGS=... -DLINKER_FLAGS=... -DVERSION=... -DLIBRARY_TYPE=...
#         [-DWITH_SERIAL=ON] [-DJOBS=3] -P run_consumer_test.cmake
#
# WITH_SERIAL: the library is built with its serial library (RylUtils::Serial); the consumer then
# also builds and runs serial_consumer (COMPONENTS Core Serial, pkg-config RylUtilsSerial).
#
# BUILD_DIR is the build tree to install (installed), whose library is of LIBRARY_TYPE
# (SHARED_LIBRARY or STATIC_LIBRARY); the other modes build from PROJECT_DIR with the compiler's
# default flags and only the targets the consumer needs.
if(NOT JOBS)
    set(JOBS 3)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake")

# Configures, builds and runs the consumer in WORK_DIR/<name>, with the extra cache arguments given.
function(build_and_run_consumer name)
    set(targets consumer)
    set(serial)
    if(WITH_SERIAL)
        list(APPEND targets serial_consumer)
        set(serial -DRYLUTILS_CONSUMER_SERIAL=ON -DRYLUTILS_CONSUMER_COMPONENTS=Core,Serial)
    endif()
    run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${name}" -G "${GENERATOR}"
        "-DCMAKE_CXX_COMPILER=${CXX}" ${serial} ${ARGN})
    run("${CMAKE_COMMAND}" --build "${WORK_DIR}/${name}" --target ${targets} --parallel ${JOBS})
    foreach(target IN LISTS targets)
        run("${WORK_DIR}/${name}/${target}")
        message(STATUS "${name}: ${last_output}")
    endforeach()
endfunction()

# Builds main.cpp with the flags that pkg-config gives for the package in prefix, and runs it.
function(build_and_run_pkg_config prefix)
    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message(STATUS "pkg-config not found: the .pc file was installed but not tried")
        return()
    endif()
    file(GLOB_RECURSE pc_file "${prefix}/RylUtilsCore.pc")
    get_filename_component(pc_dir "${pc_file}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
    run("${PKG_CONFIG}" --cflags --libs ${ARGN} RylUtilsCore)
    string(STRIP "${last_output}" pc_flags)
    set(pc_flags "${pc_flags}" PARENT_SCOPE)
    separate_arguments(pc_flags_list UNIX_COMMAND "${pc_flags}")
    separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS} ${PC_EXTRA_FLAGS}")
    run("${CXX}" -std=c++17 ${extra_flags} "${SOURCE_DIR}/main.cpp" -o "${WORK_DIR}/consumer-pc" ${pc_flags_list})
    get_filename_component(libdir "${pc_dir}" DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} "${libdir}")
    run("${WORK_DIR}/consumer-pc")
    message(STATUS "pkg-config consumer: ${last_output}")
    if(WITH_SERIAL)
        run("${PKG_CONFIG}" --cflags --libs ${ARGN} RylUtilsSerial)
        string(STRIP "${last_output}" serial_flags)
        separate_arguments(serial_flags_list UNIX_COMMAND "${serial_flags}")
        run("${CXX}" -std=c++17 ${extra_flags} "${SOURCE_DIR}/serial_consumer.cpp" -o "${WORK_DIR}/serial-consumer-pc"
            ${serial_flags_list})
        run("${WORK_DIR}/serial-consumer-pc")
        message(STATUS "pkg-config serial consumer (${serial_flags}): ${last_output}")
    endif()
    unset(ENV{LD_LIBRARY_PATH})
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
unset(ENV{LD_LIBRARY_PATH})
set(prefix "${WORK_DIR}/prefix")

if(MODE STREQUAL "installed")
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

    # The installed tool finds the installed library by itself (RPATH).
    if(EXISTS "${prefix}/bin/rylutils")
        run("${prefix}/bin/rylutils" --version)
        if(NOT last_output MATCHES "${VERSION}")
            message(FATAL_ERROR "The installed rylutils --version printed '${last_output}', not ${VERSION}")
        endif()
        message(STATUS "installed rylutils --version: ${last_output}")
    endif()

    set(flags "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
    set(pc_static)
    if(LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
        list(APPEND flags -DRYLUTILS_CONSUMER_EXPECT_STATIC=ON)
        set(PC_EXTRA_FLAGS -DRYLUTILS_CONSUMER_EXPECT_STATIC)
        set(pc_static --static)
    endif()
    build_and_run_consumer(find_package "-DCMAKE_PREFIX_PATH=${prefix}" ${flags})

    # An unknown component fails the configuration with a message that names it.
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/unknown_component"
        -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_PREFIX_PATH=${prefix}"
        -DRYLUTILS_CONSUMER_COMPONENTS=Core,Gui
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "RylUtilsCore has no component Gui; its components are: Core, Serial")
        message(FATAL_ERROR "find_package(RylUtilsCore COMPONENTS Core Gui) did not fail clearly "
            "(exit ${rc}):\n${out}\n${err}")
    endif()
    message(STATUS "unknown component: fails as it should")

    build_and_run_pkg_config("${prefix}" ${pc_static})

    # Under /usr the .pc file gives /usr/include and /usr/lib... as they are, which pkg-config knows as
    # system directories and leaves out (a path through "pkgconfig/../.." it cannot recognise).
    set(destdir "${WORK_DIR}/destdir")
    set(ENV{DESTDIR} "${destdir}")
    run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr --component Development)
    set(modules RylUtilsCore)
    if(WITH_SERIAL)
        run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr --component SerialDevelopment)
        list(APPEND modules RylUtilsSerial)
    endif()
    unset(ENV{DESTDIR})
    find_program(PKG_CONFIG pkg-config)
    foreach(module IN LISTS modules)
        file(GLOB_RECURSE pc_file "${destdir}/${module}.pc")
        file(STRINGS "${pc_file}" pc_prefix REGEX "^prefix=")
        if(NOT pc_prefix STREQUAL "prefix=/usr")
            message(FATAL_ERROR "Installed under /usr, ${pc_file} has '${pc_prefix}'")
        endif()
        if(NOT PKG_CONFIG)
            continue()
        endif()
        get_filename_component(pc_dir "${pc_file}" DIRECTORY)
        set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
        foreach(variable IN ITEMS includedir libdir)
            run("${PKG_CONFIG}" --variable=${variable} ${module})
            string(STRIP "${last_output}" dir)
            get_filename_component(canonical "${dir}" ABSOLUTE)
            if(NOT dir MATCHES "^/usr/" OR NOT dir STREQUAL canonical)
                message(FATAL_ERROR "Installed under /usr, ${module}.pc's ${variable} is '${dir}'")
            endif()
        endforeach()
        run("${PKG_CONFIG}" --cflags --libs ${pc_static} ${module})
        string(STRIP "${last_output}" last_output)
        if(last_output MATCHES "-[IL]/usr/include[ \n]|\\.\\./")
            message(FATAL_ERROR "Installed under /usr, pkg-config gives '${last_output}' for ${module}")
        endif()
        message(STATUS "installed under /usr: pkg-config gives '${last_output}' for ${module}")
    endforeach()
elseif(MODE STREQUAL "subdirectory")
    set(libraries RylUtilsCore)
    if(WITH_SERIAL)
        set(libraries RylUtilsCore,RylUtilsSerial)
    endif()
    # The tool: the program, Wireshark's capture program and the two static libraries of their code,
    # which only they link here.
    build_and_run_consumer(subdirectory -DRYLUTILS_CONSUMER_USING=subdirectory
        "-DRYLUTILS_CONSUMER_SOURCE_DIR=${PROJECT_DIR}"
        "-DRYLUTILS_CONSUMER_EXPECT_TARGETS=${libraries},rylutils,rylutils-extcap,rylutils_tool,rylutils_tool_top")
elseif(MODE STREQUAL "fetchcontent")
    set(libraries RylUtilsCore)
    if(WITH_SERIAL)
        set(libraries RylUtilsCore,RylUtilsSerial)
    endif()
    build_and_run_consumer(fetchcontent -DRYLUTILS_CONSUMER_USING=fetchcontent -DRYLUTILS_BUILD_TOOLS=OFF
        "-DRYLUTILS_CONSUMER_SOURCE_DIR=${PROJECT_DIR}" "-DRYLUTILS_CONSUMER_EXPECT_TARGETS=${libraries}")
    # The subproject's install rules still install the library, its headers and its package.
    run("${CMAKE_COMMAND}" --install "${WORK_DIR}/fetchcontent" --prefix "${prefix}")
    foreach(file IN ITEMS include/RylUtilsCore/rylutilscore_version.h include/RylUtilsCore/pgarray.h)
        if(NOT EXISTS "${prefix}/${file}")
            message(FATAL_ERROR "The subproject's install did not install ${file}")
        endif()
    endforeach()
    file(GLOB_RECURSE installed "${prefix}/libRylUtilsCore.so.*" "${prefix}/RylUtilsCoreConfig.cmake")
    list(LENGTH installed count)
    if(count LESS 3)
        message(FATAL_ERROR "The subproject's install holds only '${installed}'")
    endif()
    message(STATUS "fetchcontent: the subproject's install rules work")
elseif(MODE STREQUAL "static")
    run("${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${WORK_DIR}/library" -G "${GENERATOR}"
        "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_SHARED_LIBS=OFF -DRYLUTILS_BUILD_TESTS=OFF -DRYLUTILS_BUILD_TOOLS=OFF)
    run("${CMAKE_COMMAND}" --build "${WORK_DIR}/library" --parallel ${JOBS})
    run("${CMAKE_COMMAND}" --install "${WORK_DIR}/library" --prefix "${prefix}")
    file(GLOB_RECURSE archives "${prefix}/libRylUtilsCore.a")
    file(GLOB_RECURSE shared "${prefix}/libRylUtilsCore.so*" "${prefix}/libRylUtilsSerial.so*")
    if(WITH_SERIAL)
        file(GLOB_RECURSE serial_archives "${prefix}/libRylUtilsSerial.a")
        if(NOT serial_archives)
            message(FATAL_ERROR "The static install holds no libRylUtilsSerial.a")
        endif()
    endif()
    if(NOT archives OR shared)
        message(FATAL_ERROR "The static install holds '${archives}' and '${shared}'")
    endif()

    build_and_run_consumer(find_package "-DCMAKE_PREFIX_PATH=${prefix}" -DRYLUTILS_CONSUMER_EXPECT_STATIC=ON)
    set(PC_EXTRA_FLAGS -DRYLUTILS_CONSUMER_EXPECT_STATIC)
    set(CXX_FLAGS "")
    set(LINKER_FLAGS "")
    build_and_run_pkg_config("${prefix}" --static)
else()
    message(FATAL_ERROR "run_consumer_test.cmake: unknown MODE '${MODE}'")
endif()
