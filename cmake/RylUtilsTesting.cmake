# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Helpers for tests/.
#
#   rylutils_add_test(<name> [SOURCES <extra sources>...] [LIBRARIES <libs>...] [LABELS <labels>...])
#
# builds the Qt Test executable <name> from <name>.cpp (plus any extra sources), links it
# against RylUtils::Core and Qt6::Test and registers it with ctest under the same name.
#
# LABELS say what kind of test it is; without them it is a unit test. The kinds:
#   unit       in-process only: no pseudo-terminal, no other program, no server (ctest -L unit
#              is the quick check)
#   pty        pseudo-terminals, or the tool run as a child process
#   tmux       the tool's full screen in a tmux that the test starts
#   wireshark  what the library or the tool writes read back by tshark, capinfos, editcap, mergecap
#   threads    many threads at once (in-process, so also unit when quick)
#   large      in-process, but seconds of time and gigabytes of memory
# and, elsewhere: packaging (installs and builds other projects), consumer, postgres (a PostgreSQL
# server), fuzz (the fuzzers' corpora), docs, shell (a shell or script interpreter runs it) and tool
# (the rylutils tool).
function(rylutils_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
    add_executable(${name} ${name}.cpp ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE RylUtils::Core Qt6::Core Qt6::Test ${ARG_LIBRARIES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    rylutils_target_settings(${name})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    set_tests_properties(${name} PROPERTIES
        LABELS "${ARG_LABELS}"
        ENVIRONMENT "QT_FORCE_STDERR_LOGGING=1;LC_ALL=C.UTF-8")
endfunction()
