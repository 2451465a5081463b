# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# The example output of `rylutils scan` in the man page (under "Text lines") is what the tool prints
# for samples/man_example.bin, line for line, so that its summary adds up.
#
#   cmake -DTOOL=<rylutils> -DMAN_PAGE=docs/rylutils.1 -DCAPTURE=samples/man_example.bin
#         -P man_page_example.cmake
file(READ "${MAN_PAGE}" page)
string(FIND "${page}" "A summary ends the output:" start)
if(start EQUAL -1)
    message(FATAL_ERROR "${MAN_PAGE} has no example of the text output")
endif()
string(SUBSTRING "${page}" ${start} -1 page)
string(FIND "${page}" ".EX\n" begin)
string(FIND "${page}" ".EE\n" end)
math(EXPR begin "${begin} + 4")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${page}" ${begin} ${length} example)
# The block holds no roff escapes but \e, a backslash.
string(REPLACE "\\e" "\\" example "${example}")

execute_process(COMMAND "${TOOL}" scan "${CAPTURE}" OUTPUT_VARIABLE output RESULT_VARIABLE rc)
if(NOT rc EQUAL 1)
    message(FATAL_ERROR "rylutils scan ${CAPTURE} exited with ${rc}, not 1 (it holds damaged telegrams)")
endif()
if(NOT output STREQUAL example)
    message(FATAL_ERROR "The man page's example is not what rylutils scan prints for ${CAPTURE}.\n"
        "The man page:\n${example}\nThe tool:\n${output}")
endif()
message(STATUS "The man page's example is the tool's output")
