# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Tests against a real PostgreSQL server.
#
#   include(postgres/RylUtilsPostgres.cmake)      # from tests/CMakeLists.txt
#   rylutils_add_postgres_test(<name> [SOURCES <extra sources>...] [LIBRARIES <libs>...] [LABELS <labels>...])
#
# builds the Qt Test executable <name> from <name>.cpp (plus any extra sources), links it against
# RylUtils::Core, Qt6::Test and Qt6::Sql, and registers it with ctest so that it runs inside
# with_postgres.sh: a throwaway server on a unix socket in a temporary directory, reached through
# the libpq environment (PGHOST, PGPORT, PGUSER, PGDATABASE) and removed afterwards. The test is
# labelled "postgres".
#
# Skipping: the script exits with 77 when no server is installed, and so should the test program
# when Qt's PostgreSQL driver (QPSQL) is missing, after printing a line that starts with
# "SKIPPED:"; ctest then reports the test as skipped, not passed. Without Qt SQL at build time the
# test is registered as one that only reports itself skipped.
include_guard(GLOBAL)

set(RYLUTILS_WITH_POSTGRES "${CMAKE_CURRENT_LIST_DIR}/with_postgres.sh")
find_package(Qt6 QUIET COMPONENTS Sql)
find_program(RYLUTILS_BASH NAMES bash)

function(rylutils_add_postgres_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
    if(NOT TARGET Qt6::Sql OR NOT RYLUTILS_BASH)
        add_test(NAME ${name} COMMAND "${CMAKE_COMMAND}" -E echo
            "SKIPPED: ${name} needs Qt SQL (Debian package qt6-base-dev) and bash at build time")
        set_tests_properties(${name} PROPERTIES LABELS "postgres;${ARG_LABELS}" SKIP_REGULAR_EXPRESSION "SKIPPED:")
        return()
    endif()
    add_executable(${name} ${name}.cpp ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE RylUtils::Core Qt6::Core Qt6::Sql Qt6::Test ${ARG_LIBRARIES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    rylutils_target_settings(${name})
    add_test(NAME ${name} COMMAND "${RYLUTILS_BASH}" "${RYLUTILS_WITH_POSTGRES}" "$<TARGET_FILE:${name}>")
    set_tests_properties(${name} PROPERTIES
        LABELS "postgres;${ARG_LABELS}"
        SKIP_RETURN_CODE 77
        TIMEOUT 300
        ENVIRONMENT "QT_FORCE_STDERR_LOGGING=1;LC_ALL=C.UTF-8")
endfunction()
