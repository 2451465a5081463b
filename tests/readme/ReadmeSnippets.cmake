# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
#
# The README's C++ examples compile as they stand.
#
#   rylutils_add_readme_snippets(<README.md> SECTIONS <"## heading">... [LIBRARIES <libs>...])
#
# takes every ```cpp block of the named sections of the README and writes it to a source file of
# its own, which the EXCLUDE_FROM_ALL object library readme_snippets compiles against the library;
# the test readme_snippets builds that target. The README is a configure dependency, so the build
# that the test runs re-extracts the blocks after every edit.
#
# A block is compiled with exactly the #include lines it shows, at the top of its file. A block
# whose code starts with a function definition (a first line like "void name(...)", with no '='
# or ';') is taken as it stands; any other block is a fragment and becomes the body of a function
#
#   void readmeSnippet(QObject *parent, QTimer &timer)
#
# so the statements run in a scope where `parent` and `timer` (names the fragments take as given)
# exist. Class definitions in a fragment become local classes.
include(RylUtilsText)

function(rylutils_add_readme_snippets readme)
    cmake_parse_arguments(ARG "" "" "SECTIONS;LIBRARIES" ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${readme}")
    # Read as one string and cut at newlines by hand: a CMake list would split lines at ';'.
    file(READ "${readme}" _rest)

    set(_dir "${CMAKE_CURRENT_BINARY_DIR}/readme_snippets")
    set(_sources)
    set(_section "")
    set(_in_block FALSE)
    set(_count 0)
    while(NOT _rest STREQUAL "")
        rylutils_take_line(_rest _line)
        if(NOT _in_block AND _line MATCHES "^## ")
            set(_section "${_line}")
        elseif(NOT _in_block AND _line STREQUAL "```cpp")
            set(_in_block TRUE)
            set(_includes "")
            set(_body "")
            set(_first_code "")
        elseif(_in_block AND _line STREQUAL "```")
            set(_in_block FALSE)
            if("${_section}" IN_LIST ARG_SECTIONS)
                math(EXPR _count "${_count} + 1")
                string(REGEX REPLACE "^## " "" _title "${_section}")
                set(_text "// From README.md, section \"${_title}\", C++ block ${_count}.\n${_includes}\n")
                if(_first_code MATCHES "^[A-Za-z_][A-Za-z0-9_:<>]*[ *&]+[A-Za-z_][A-Za-z0-9_:]*\\("
                        AND NOT _first_code MATCHES "[=;]")
                    string(APPEND _text "${_body}")
                else()
                    string(APPEND _text "class QObject;\nclass QTimer;\n\n"
                        "void readmeSnippet([[maybe_unused]] QObject *parent, [[maybe_unused]] QTimer &timer);\n"
                        "void readmeSnippet([[maybe_unused]] QObject *parent, [[maybe_unused]] QTimer &timer)\n"
                        "{\n${_body}}\n")
                endif()
                set(_source "${_dir}/snippet_${_count}.cpp")
                file(CONFIGURE OUTPUT "${_source}" CONTENT "${_text}" @ONLY)
                list(APPEND _sources "${_source}")
            endif()
        elseif(_in_block)
            if(_line MATCHES "^#include ")
                string(APPEND _includes "${_line}\n")
            else()
                if(_first_code STREQUAL "" AND NOT _line MATCHES "^[ \t]*(//.*)?$")
                    set(_first_code "${_line}")
                endif()
                string(APPEND _body "${_line}\n")
            endif()
        endif()
    endwhile()
    if(_count EQUAL 0)
        message(FATAL_ERROR "No ```cpp blocks found in the README sections ${ARG_SECTIONS}")
    endif()

    add_library(readme_snippets OBJECT EXCLUDE_FROM_ALL ${_sources})
    target_link_libraries(readme_snippets PRIVATE RylUtils::Core ${ARG_LIBRARIES})
    rylutils_target_settings(readme_snippets)
    # Examples show values in variables that nothing reads afterwards.
    target_compile_options(readme_snippets PRIVATE -Wno-unused-variable -Wno-unused-but-set-variable)
    add_test(NAME readme_snippets
        COMMAND "${CMAKE_COMMAND}" --build "${PROJECT_BINARY_DIR}" --target readme_snippets)
    # The test runs a build in this build tree; alone, so that no other test sees files change.
    set_tests_properties(readme_snippets PROPERTIES LABELS "packaging;docs" TIMEOUT 600 RUN_SERIAL TRUE)
endfunction()
