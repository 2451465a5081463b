# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Helpers for tests/.
#
#   rylutils_add_test(<name> [SOURCES <extra sources>...] [LIBRARIES <libs>...] [LABELS <labels>...])
#
# builds the Qt Test executable <name> from <name>.cpp (plus any extra sources), links it
# against RylUtils::Core and Qt6::Test and registers it with ctest under the same name.
function(rylutils_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
    add_executable(${name} ${name}.cpp ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE RylUtils::Core Qt6::Core Qt6::Test ${ARG_LIBRARIES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    rylutils_target_settings(${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        LABELS "unit;${ARG_LABELS}"
        ENVIRONMENT "QT_FORCE_STDERR_LOGGING=1;LC_ALL=C.UTF-8")
endfunction()
