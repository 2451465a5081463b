# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
#
# Writes one Doxygen page per service from its section of README.md, as <id>.dox (a comment
# block, so that the page's file is <id>.html).
#
#   cmake -DREADME=README.md -DOUTPUT_DIR=<dir> -DSERVICES=<id|title|section|examples>,... -P readme_pages.cmake
#
# A page is "@page <id> <title>", the README section's text without its heading (or nothing
# when the section is "-"), and an @include of each example program named. A section that the
# README lacks is an error, so a renamed heading cannot silently empty a page.
cmake_minimum_required(VERSION 3.21)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/RylUtilsText.cmake")

# Doxygen's markdown misreads some inline code spans of the README (one that starts with a quote
# turns into typographic quotes, and "::name" in one is taken for a link), so inline code outside
# fenced blocks becomes <code> with Doxygen's and HTML's special characters escaped.
function(escape_inline_code text out)
    set(result "")
    set(fenced FALSE)
    while(NOT text STREQUAL "")
        rylutils_take_line(text line)
        if(line MATCHES "^```")
            if(fenced)
                set(fenced FALSE)
            else()
                set(fenced TRUE)
            endif()
        elseif(NOT fenced)
            set(done "")
            while(line MATCHES "^([^`]*)`([^`]+)`(.*)$")
                set(before "${CMAKE_MATCH_1}")
                set(code "${CMAKE_MATCH_2}")
                set(line "${CMAKE_MATCH_3}")
                string(REPLACE "&" "&amp;" code "${code}")
                string(REPLACE "<" "&lt;" code "${code}")
                string(REPLACE ">" "&gt;" code "${code}")
                string(REPLACE "%" "%%" code "${code}")
                string(REPLACE "#" "\\#" code "${code}")
                string(REPLACE "@" "\\@" code "${code}")
                string(REPLACE "::" "\\::" code "${code}")
                string(APPEND done "${before}<code>${code}</code>")
            endwhile()
            set(line "${done}${line}")
        endif()
        string(APPEND result "${line}\n")
    endwhile()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(READ "${README}" readme)
string(REPLACE "," ";" services "${SERVICES}")
file(MAKE_DIRECTORY "${OUTPUT_DIR}")

foreach(service IN LISTS services)
    string(REPLACE "|" ";" fields "${service}")
    list(LENGTH fields n)
    list(GET fields 0 id)
    list(GET fields 1 title)
    list(GET fields 2 section)
    set(examples "")
    if(n GREATER 3)
        list(GET fields 3 examples)
    endif()

    set(text "/**\n@page ${id} ${title}\n\n")
    if(NOT section STREQUAL "-")
        string(FIND "${readme}" "\n## ${section}\n" start)
        if(start EQUAL -1)
            message(FATAL_ERROR "README.md has no section '## ${section}' for the page '${id}'")
        endif()
        string(LENGTH "\n## ${section}\n" heading)
        math(EXPR start "${start} + ${heading}")
        string(SUBSTRING "${readme}" ${start} -1 body)
        string(FIND "${body}" "\n## " end)
        if(NOT end EQUAL -1)
            string(SUBSTRING "${body}" 0 ${end} body)
        endif()
        escape_inline_code("${body}" body)
        string(APPEND text "${body}\n")
    endif()
    if(NOT examples STREQUAL "")
        string(REPLACE " " ";" examples "${examples}")
        foreach(example IN LISTS examples)
            string(APPEND text "\n### The example program examples/${example}\n\n@include ${example}\n")
        endforeach()
    endif()
    string(REPLACE "*/" "*&zwj;/" text "${text}")
    string(APPEND text "*/\n")
    file(CONFIGURE OUTPUT "${OUTPUT_DIR}/${id}.dox" CONTENT "${text}" @ONLY)
endforeach()
