#!/usr/bin/env bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
# Compares the dynamic symbols that a shared library defines with the checked-in lists.
#
#   check_symbols.sh <library.so> <dir with one *.txt list per service> [nm]
#
# Each list holds demangled symbol names, one per line; '#' starts a comment line. A list belongs
# to the library that a line "# Library: NAME" in it names (e.g. RylUtilsSerial), and to
# RylUtilsCore without one. The union of the lists of the library (named after its file,
# libNAME.so...) must equal what `nm -D --defined-only` reports for it; otherwise every symbol
# that was added or lost is named and the script fails.
set -euo pipefail
lib=$1 dir=$2 nm=${3:-nm}
export LC_ALL=C

actual=$("$nm" -D --defined-only --demangle "$lib" | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' | sort -u)
name=$(basename "$lib")
name=${name#lib}
name=${name%%.so*}
lists=()
for list in "$dir"/*.txt; do
    owner=$(sed -nE 's/^#[[:space:]]*Library:[[:space:]]*([A-Za-z0-9_]+).*/\1/p' "$list" | head -n 1)
    if [ "${owner:-RylUtilsCore}" = "$name" ]; then lists+=("$list"); fi
done
if [ ${#lists[@]} -eq 0 ]; then
    echo "No symbol list in $dir belongs to $name"
    exit 1
fi
expected=$(cat "${lists[@]}" | sed -E '/^[[:space:]]*(#|$)/d; s/^[[:space:]]+//; s/[[:space:]]+$//' | sort -u)

added=$(comm -23 <(printf '%s\n' "$actual") <(printf '%s\n' "$expected"))
lost=$(comm -13 <(printf '%s\n' "$actual") <(printf '%s\n' "$expected"))

if [ -n "$added$lost" ]; then
    echo "The exported symbols of $lib differ from the lists in $dir:"
    if [ -n "$added" ]; then sed 's/^/  added: /' <<<"$added"; fi
    if [ -n "$lost" ]; then sed 's/^/  lost:  /' <<<"$lost"; fi
    exit 1
fi
echo "$(printf '%s\n' "$actual" | grep -c .) exported symbols match the lists in $dir"
