# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Text helpers for the build's own scripts (the README's pages and snippets).
#
#   rylutils_take_line(<text_var> <line_var>)
#
# moves the first line of the string in <text_var> into <line_var>, without its newline, and
# leaves the rest in <text_var>; a string without a newline goes whole. Cut by hand: a CMake list
# would split lines at ';' and join them at brackets.
function(rylutils_take_line text_var line_var)
    set(_rylutils_text "${${text_var}}")
    string(FIND "${_rylutils_text}" "\n" _rylutils_end)
    if(_rylutils_end EQUAL -1)
        set(${line_var} "${_rylutils_text}" PARENT_SCOPE)
        set(${text_var} "" PARENT_SCOPE)
    else()
        string(SUBSTRING "${_rylutils_text}" 0 ${_rylutils_end} _rylutils_line)
        math(EXPR _rylutils_next "${_rylutils_end} + 1")
        string(SUBSTRING "${_rylutils_text}" ${_rylutils_next} -1 _rylutils_rest)
        set(${line_var} "${_rylutils_line}" PARENT_SCOPE)
        set(${text_var} "${_rylutils_rest}" PARENT_SCOPE)
    endif()
endfunction()
