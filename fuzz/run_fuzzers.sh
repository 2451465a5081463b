#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Runs each libFuzzer program of a "fuzz" preset build for a bounded time, starting from its
# checked-in seed corpus, and fails on any finding: a crash, a failed oracle, a sanitizer report,
# a leak or an input that takes longer than 10 s.
#
#   cmake --preset fuzz && cmake --build --preset fuzz
#   bash fuzz/run_fuzzers.sh [SECONDS_PER_TARGET [BUILD_DIR]]      # defaults: 60, build/fuzz
#   FUZZ_TARGETS="fuzz_sfm_decoder" bash fuzz/run_fuzzers.sh 600    # chosen targets only
#
# Inputs that reach new code go to a scratch corpus, BUILD_DIR/fuzz-work/<program>/corpus/, which
# later runs start from. A finding is saved in BUILD_DIR/fuzz-work/<program>/ (crash-*, leak-*,
# timeout-*); reproduce it with "BUILD_DIR/fuzz/<program> FILE". Once fixed, it belongs in
# fuzz/corpus/<name>/ together with a regression test.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build/fuzz}
list="$build/fuzz/fuzzers.txt"
if [ ! -f "$list" ]; then
    echo "run_fuzzers: $list not found; build the fuzz preset first" >&2
    exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
while read -r program corpus; do
    [ -n "$program" ] || continue
    if [ -n "${FUZZ_TARGETS:-}" ] && ! grep -qw -- "$program" <<<"$FUZZ_TARGETS"; then
        continue
    fi
    work="$build/fuzz-work/$program"
    mkdir -p "$work/corpus"
    echo "--- $program: ${seconds} s from $corpus"
    log="$work/last-run.log"
    "$build/fuzz/$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus" "$corpus" >"$log" 2>&1
    rc=$?
    execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -1)
    cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/cov \1, ft \2, corpus \3/p')
    if [ "$rc" -eq 0 ]; then
        result="no findings"
    else
        result="FINDING (exit $rc), see $log"
        failed=$((failed + 1))
        grep -E 'ERROR|oracle failed|SUMMARY|Test unit written' "$log" | head -20
    fi
    line="$program: ${execs:-?} executions in ${seconds} s (${cov:-no stats}); $result"
    echo "$line"
    summary+=("$line")
done <"$list"

echo "--- fuzzing summary"
printf '%s\n' "${summary[@]}"
[ ${#summary[@]} -gt 0 ] || { echo "run_fuzzers: no targets ran" >&2; exit 2; }
[ "$failed" -eq 0 ]
