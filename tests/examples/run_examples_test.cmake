# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
#
# Installs the built project into a scratch prefix, configures and builds examples/ against it
# as a user would, and runs the examples that need no hardware: polygon_query, promise_process,
# pgarray_sql against a throwaway PostgreSQL server when one is installed, and serial_channel on
# a pseudo-terminal fed by `rylutils simulate` when the tool has that command (and record_line on
# one, its recording read back by `rylutils scan`), until the simulator ends and the line hangs up,
# and receiver_check on traffic from `rylutils generate`.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=<examples> -DWORK_DIR=... -DGENERATOR=... -DCXX=...
#         -DCXX_FLAGS=... -DLINKER_FLAGS=... [-DMISSING_QT=...] [-DWITH_POSTGRES=<script>]
#         [-DRYLUTILS_TOOL=<rylutils>]
#         -P run_examples_test.cmake
#
# MISSING_QT names the Qt modules that the examples need and this machine lacks; the test then
# reports itself skipped (a line starting with "SKIPPED:").
if(MISSING_QT)
    message("SKIPPED: the examples need Qt modules that are not installed: ${MISSING_QT} "
        "(Debian: qt6-base-dev, qt6-serialport-dev)")
    return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/../run_command.cmake")

# Runs an example and checks its exit status and that its output matches a regular expression.
function(expect status regex)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REPLACE ";" " " cmd "${ARGN}")
    if(NOT rc STREQUAL "${status}" OR NOT "${out}${err}" MATCHES "${regex}")
        message(FATAL_ERROR "${cmd}: expected exit status ${status} and output matching '${regex}', "
            "got ${rc}:\n${out}\n${err}")
    endif()
    message(STATUS "${cmd}: ${rc}\n${out}${err}")
endfunction()

set(prefix "${WORK_DIR}/prefix")
set(build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run("${CMAKE_COMMAND}" --build "${build}")

expect(0 "\\(2, 1.5, 1\\): inside\n.*\\(4, 3, 2\\): a vertex\n.*\\(5, 1, 2.5\\): outside\n\\(2, 1.5, 3\\): not in the panel's plane"
    "${build}/polygon_query")
expect(0 "^\\(1, 1, 0.5\\): inside\n$" "${build}/polygon_query" 1 1 0.5)
expect(2 "not a number" "${build}/polygon_query" 1 x 0)

expect(0 "^hello from a process\n$" "${build}/promise_process" echo hello from a process)
expect(1 "rejected: false exited with status 1" "${build}/promise_process" false)
expect(1 "rejected: timeout" "${build}/promise_process" --timeout 200 sleep 30)
expect(1 "rejected: .*no-such-program" "${build}/promise_process" rylutils-no-such-program)

expect(2 "cannot open /nonexistent/tty: no such device" "${build}/serial_channel" /nonexistent/tty)
expect(2 "--settings: \"9600 9N1\" is not a serial setting" "${build}/serial_channel" /dev/null --settings "9600 9N1")

# serial_channel on a pseudo-terminal that `rylutils simulate` feeds, when the tool has it.
if(RYLUTILS_TOOL)
    execute_process(COMMAND "${RYLUTILS_TOOL}" simulate --help RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
        set(link "${WORK_DIR}/line")
        # The simulator sends 400 telegrams (2 s) and ends, which hangs up the line: the example must
        # end on that by itself (status 3, the line lost), not spin. `timeout` ends a spinning one.
        execute_process(COMMAND bash -c [[
            "$1" simulate --link "$2" --rate 200 --count 400 >/dev/null &
            simulator=$!
            for _ in $(seq 100); do [ -e "$2" ] && break; sleep 0.1; done
            timeout 30 "$3" "$2" --send 0x123:1122
            status=$?
            wait "$simulator"
            exit "$status"]] _ "${RYLUTILS_TOOL}" "${link}" "${build}/serial_channel"
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(rc EQUAL 124)
            message(FATAL_ERROR "serial_channel did not end when the simulator ended:\n${out}\n${err}")
        endif()
        if(NOT rc EQUAL 3 OR NOT err MATCHES "serial_channel: lost [^\n]*: the line hung up"
                OR NOT out MATCHES " id=0x[0-9a-f]+ rtr=" OR NOT out MATCHES "[1-9][0-9]* decoded")
            message(FATAL_ERROR "serial_channel on a simulated line failed (${rc}, expected 3: lost):\n${out}\n${err}")
        endif()
        string(REGEX MATCH "[0-9]+ bytes, [0-9]+ telegrams[^\n]*" summary "${out}")
        message(STATUS "serial_channel on a simulated line: ${rc}: ${summary}")

        # record_line records the simulated line until it hangs up; the tool reads the recording back.
        # (What the simulator sent before the line was opened is not in it: SerialLine drops it.)
        execute_process(COMMAND bash -c [[
            "$1" simulate --link "$2" --rate 200 --count 400 >/dev/null 2>&1 &
            simulator=$!
            for _ in $(seq 100); do [ -e "$2" ] && break; sleep 0.1; done
            timeout 30 "$3" "$2" "$4.pcapng"
            status=$?
            wait "$simulator"
            [ "$status" = 3 ] || exit "$status"
            "$1" scan "$4.pcapng" --summary
            test $? -le 1]]
            _ "${RYLUTILS_TOOL}" "${link}" "${build}/record_line" "${WORK_DIR}/recorded"
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0 OR NOT out MATCHES "record_line: [1-9][0-9]* packets written"
                OR NOT out MATCHES "[1-9][0-9]* decoded")
            message(FATAL_ERROR "record_line on a simulated line failed (${rc}):\n${out}\n${err}")
        endif()
        message(STATUS "record_line on a simulated line: the tool reads its recording")
    else()
        message(STATUS "serial_channel not run: the tool has no simulate command")
    endif()

    # receiver_check holds the channel's reports against the labels of generated traffic.
    execute_process(COMMAND "${RYLUTILS_TOOL}" generate --help RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
        run("${RYLUTILS_TOOL}" generate --output "${WORK_DIR}/traffic.bin" --gap 0 --count 2000
            --fault checksum:2% --fault cut:2% --fault noise:2% --fault too-long:1% --fault drop:2%
            --labels "${WORK_DIR}/faults.jsonl" --json)
        expect(0 "checksum: [1-9][0-9]* faults reported as labelled\n.*; 0 mismatches"
            "${build}/receiver_check" "${WORK_DIR}/traffic.bin" "${WORK_DIR}/faults.jsonl")
        # A label that the receiver did not report as it says is a mismatch.
        file(APPEND "${WORK_DIR}/faults.jsonl" "{\"expected\":\"too-long\",\"fault\":\"too-long\",\"offset\":1}\n")
        expect(1 "offset 1: fault too-long, expected too-long, reported nothing\n.*; 1 mismatches"
            "${build}/receiver_check" "${WORK_DIR}/traffic.bin" "${WORK_DIR}/faults.jsonl")
    else()
        message(STATUS "receiver_check not run: the tool has no generate command")
    endif()
endif()

if(WITH_POSTGRES)
    execute_process(COMMAND bash "${WITH_POSTGRES}" "${build}/pgarray_sql"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(rc EQUAL 77)
        message(STATUS "pgarray_sql not run: ${out}")
    elseif(NOT rc EQUAL 0 OR NOT out MATCHES "read back equal")
        message(FATAL_ERROR "pgarray_sql against PostgreSQL failed (${rc}):\n${out}\n${err}")
    else()
        message(STATUS "pgarray_sql: ${out}")
    endif()
endif()
