#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Compares the dynamic symbols that a shared library defines with the checked-in lists.
#
#   check_symbols.sh <library.so> <dir with one *.txt list per service> [nm]
#
# Each list holds demangled symbol names, one per line; '#' starts a comment line. The union of
# the lists must equal what `nm -D --defined-only` reports for the library; otherwise every symbol
# that was added or lost is named and the script fails.
set -euo pipefail
lib=$1 dir=$2 nm=${3:-nm}
export LC_ALL=C

actual=$("$nm" -D --defined-only --demangle "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' | sort -u)
expected=$(cat "$dir"/*.txt | sed -E '/^[[:space:]]*(#|$)/d; s/^[[:space:]]+//; s/[[:space:]]+$//' | sort -u)

added=$(comm -23 <(printf '%s\n' "$actual") <(printf '%s\n' "$expected"))
lost=$(comm -13 <(printf '%s\n' "$actual") <(printf '%s\n' "$expected"))

if [ -n "$added$lost" ]; then
    echo "The exported symbols of $lib differ from the lists in $dir:"
    if [ -n "$added" ]; then sed 's/^/  added: /' <<<"$added"; fi
    if [ -n "$lost" ]; then sed 's/^/  lost:  /' <<<"$lost"; fi
    exit 1
fi
echo "$(printf '%s\n' "$actual" | grep -c .) exported symbols match the lists in $dir"
