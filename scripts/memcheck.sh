#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Runs the test suite under valgrind memcheck and fails on any memory error or definite leak.
#
#   bash scripts/memcheck.sh [BUILD_DIR]     # default build/ci, built by "bash scripts/quickstart.sh test"
#
# The packaging tests (which run nm, cmake and a compiler, not the library), the tests that a
# shell runs (label shell: valgrind would check the shell) and the Python module's (label python:
# valgrind would check the interpreter) are left out.
# RYLUTILS_TEST_QUICK shortens the randomised loops of the tests (tests/test_rounds.h); exhaustive
# loops keep their size. Suppressions: tests/valgrind.supp. valgrind's own log of each test is in
# BUILD_DIR/Testing/Temporary/MemoryChecker.<n>.log.
set -uo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8

build=${1:-build/ci}
valgrind=$(command -v valgrind) || { echo "memcheck: valgrind not found" >&2; exit 2; }
[ -f "$build/DartConfiguration.tcl" ] || { echo "memcheck: $build is not a configured build with tests" >&2; exit 2; }

options="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite"
options+=" --num-callers=40 --gen-suppressions=all"

# QRegularExpression compiles its patterns to machine code (PCRE2's JIT), which valgrind cannot
# follow: it reports uninitialised values in code it has no name for. Qt reads this switch.
export QT_ENABLE_REGEXP_JIT=0

rm -f "$build"/Testing/Temporary/MemoryChecker.*.log
RYLUTILS_TEST_QUICK=1 ctest --test-dir "$build" -T memcheck -LE 'packaging|shell|python' --output-on-failure \
    --parallel "$(nproc)" --timeout 1800 \
    --overwrite "MemoryCheckCommand=$valgrind" \
    --overwrite "MemoryCheckCommandOptions=$options" \
    --overwrite "MemoryCheckSuppressionFile=$PWD/tests/valgrind.supp"
rc=$?

# Show what valgrind found, with the suppressions it proposes.
for log in "$build"/Testing/Temporary/MemoryChecker.*.log; do
    [ -f "$log" ] || continue
    if grep -qE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]' "$log"; then
        echo "--- $log"
        cat "$log"
    fi
done
exit "$rc"
