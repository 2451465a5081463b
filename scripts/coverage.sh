#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Line and branch coverage of the library's own sources (Common/RylUtils/RylUtilsCore/) by the
# whole test suite, fuzz corpus replays included.
#
#   bash scripts/coverage.sh            # configure, build, test, report
#   bash scripts/coverage.sh --check    # the same, and fail below 100 % lines or 95 % branches
#
# Uses the "coverage" preset (g++ --coverage) and gcovr. Branches that only exist for exception
# unwinding are left out (--exclude-throw-branches), and so are the codec's SIMD kernels that the
# processor cannot run (see below). Reports: a per-file table on stdout, and
# build/coverage/coverage.html with the annotated sources.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C.UTF-8

check=()
[ "${1:-}" = --check ] && check=(--fail-under-line 100 --fail-under-branch 95)

cmake --preset coverage
cmake --build --preset coverage --parallel
find build/coverage -name '*.gcda' -delete
# The packaging tests build other projects against an installed copy of the library: they add no
# coverage of its sources, only minutes on a small machine.
ctest --preset coverage --parallel "$(nproc)" -LE packaging

# The codec's SSSE3 and AVX2 kernels run only on a processor with those instructions; on one
# without, the code between their exclusion markers (RYLUTILS_SSSE3_EXCL_..., RYLUTILS_AVX2_EXCL_...)
# is left out of the count, and this says so. GCOVR_EXCL_... markers count everywhere.
markers=GCOVR
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
if ! grep -qw ssse3 <<<"$flags" || ! grep -qw popcnt <<<"$flags"; then
    markers+='|RYLUTILS_SSSE3|RYLUTILS_AVX2'
    echo "coverage: this processor has no SSSE3: the codec's SSSE3 and AVX2 kernels are not run, nor counted"
elif ! grep -qw avx2 <<<"$flags"; then
    markers+='|RYLUTILS_AVX2'
    echo "coverage: this processor has no AVX2: the codec's AVX2 kernels are not run, nor counted"
fi

gcovr --root . --object-directory build/coverage \
    --exclude-pattern-prefix "(?:$markers)" \
    --filter 'Common/RylUtils/RylUtilsCore/' \
    --exclude-throw-branches \
    --exclude-directories '.*/CMakeFiles/[0-9.]+/CompilerIdCXX' \
    --exclude-directories 'build/coverage/tests/consumer' \
    --html-details build/coverage/coverage.html \
    --txt - --print-summary "${check[@]}"
