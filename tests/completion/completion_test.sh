#!/bin/bash
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
#
# The bash completion of rylutils, in a bash that sources it: for each command line, COMP_WORDS,
# COMP_CWORD, COMP_LINE and COMP_POINT as bash sets them, then the function that the script
# registered with 'complete', then COMPREPLY. Run once in a plain bash and, when the
# bash-completion package is installed, once more with its helpers loaded.
#
#   completion_test.sh SCRIPT TOOL [BASH_COMPLETION]
#
# SCRIPT is tools/completion/rylutils.bash, TOOL the built rylutils; BASH_COMPLETION (default: the
# package's file, when it exists) is loaded before SCRIPT in the second run.
set -u

script=$(realpath "$1") || exit 1
tool=$(realpath "$2") || exit 1
bash_completion=${3-/usr/share/bash-completion/bash_completion}

if [[ ${RYLUTILS_COMPLETION_RUN-} != inner ]]; then
    status=0
    RYLUTILS_COMPLETION_RUN=inner bash --norc --noprofile "$0" "$script" "$tool" "" || status=1
    if [[ -r $bash_completion ]]; then
        RYLUTILS_COMPLETION_RUN=inner bash --norc --noprofile "$0" "$script" "$tool" "$bash_completion" || status=1
    else
        echo "bash-completion not installed: only the plain bash was tested"
    fi
    exit $status
fi

# --- One run: in this bash ---------------------------------------------------------------------
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/records"
touch "$dir/capture.bin" "$dir/capture.pcapng" "$dir/link" "$dir/other"
PATH=$(dirname "$tool"):$PATH
cd "$dir" || exit 1 # file names complete in a directory of known contents

if [[ -n $bash_completion ]]; then
    # shellcheck source=/dev/null
    source "$bash_completion" || exit 1
    declare -F _init_completion >/dev/null || { echo "FAIL: $bash_completion has no _init_completion"; exit 1; }
    echo "with bash-completion ($bash_completion)"
else
    echo "in a plain bash"
fi
# shellcheck source=/dev/null
source "$script" || exit 1
registration=$(complete -p rylutils) || { echo "FAIL: the script registers no completion for rylutils"; exit 1; }
[[ $registration =~ -F\ ([^ ]+) ]] || { echo "FAIL: not a function: $registration"; exit 1; }
function=${BASH_REMATCH[1]}

failures=0

# complete LINE: COMPREPLY for the cursor at the end of LINE. bash splits the line at blanks and
# makes each run of the characters of COMP_WORDBREAKS that the words here hold (= and :) a word
# of its own; a blank at the end starts an empty word.
complete_line()
{
    local line=$1 rest=$1 re='^[[:space:]]*([=:]+|[^[:space:]=:]+)'
    COMP_WORDS=()
    while [[ $rest =~ $re ]]; do
        COMP_WORDS+=("${BASH_REMATCH[1]}")
        rest=${rest:${#BASH_REMATCH[0]}}
    done
    [[ -n $rest ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$function" rylutils "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

sorted()
{
    printf '%s\n' "$@" | LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'
}

# The cases: the command line, ^ where it ends with a blank (the cursor on a new, empty word);
# @DIR@ a directory with capture.bin, capture.pcapng, link, other and records/ | COMPREPLY.
cases="
rylutils mon                            | monitor
rylutils s                              | scan send sfm simulate
rylutils --v                            | --version
rylutils sfm                            | sfm
rylutils sfm ^                          | decode encode
rylutils sfm e                          | encode
rylutils esc encode --                  | --help
rylutils sfm encode --                  | --help --id --rtr
rylutils tap --re                       | --reconnect --record
rylutils monitor x --parity ^           | even mark none odd space
rylutils monitor x --parity e           | even
rylutils monitor x --parity=o           | odd
rylutils send x --flow h                | hardware
rylutils tap a b --data-bits ^          | 5 6 7 8
rylutils top x --stop-bits ^            | 1 2
rylutils monitor x --time ^             | absolute delta zero
rylutils scan --time n                  | none
rylutils monitor x --baud 96            | 9600
rylutils generate - --fault n           | no-stx noise
rylutils generate - --fault-at t        | too-long
rylutils generate - --id ^              | i r
rylutils respond @DIR@/oth              | @DIR@/other
rylutils monitor x --baud=1             | 115200 1200 19200
rylutils replay f x --direction ^       | in out
rylutils send x --repeat i              | inf
rylutils monitor x --duration ^         |
rylutils scan @DIR@/cap                 | @DIR@/capture.bin @DIR@/capture.pcapng
rylutils scan --esc @DIR@/r             | @DIR@/records
rylutils monitor x --record @DIR@/o     | @DIR@/other
rylutils tap a b --capture=@DIR@/l      | @DIR@/link
rylutils simulate --link @DIR@/l        | @DIR@/link
rylutils tap --pty @DIR@/l              | @DIR@/link
rylutils send x --file @DIR@/o          | @DIR@/other
rylutils replay @DIR@/capture.p         | @DIR@/capture.pcapng
rylutils monitor t                      | tcp://
rylutils monitor tcp:                   | //
rylutils replay @DIR@/capture.bin t     | tcp://
rylutils send --baud 9600 t             | tcp://
rylutils tap --names h,d t              | tcp://
rylutils tap tcp://h:1 t                | tcp://
rylutils monitor @DIR@/li               | @DIR@/link
rylutils top @DIR@/o                    | @DIR@/other
rylutils top t                          | tcp://
rylutils send x 11                      |
rylutils monitor x ^                    |
rylutils pgarray ^                      |
"
while IFS='|' read -r line expected; do
    line=${line%"${line##*[![:space:]]}"}
    [[ -z $line ]] && continue
    line=${line%^}
    line=${line//@DIR@/$dir}
    expected=${expected//@DIR@/$dir}
    read -r -a expected_words <<<"$expected"
    complete_line "$line"
    got=$(sorted "${COMPREPLY[@]}")
    want=$(sorted "${expected_words[@]}")
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line': expected [$want], got [$got]"
        ((failures++))
    fi
done <<<"$cases"

# Every command of 'rylutils --help' is offered, and for each command (of sfm and esc: each
# subcommand) every option its --help lists. Read here with grep and sed, apart from the script.
help_commands=$(rylutils --help | sed -n '/^Commands:/,/^$/p' | grep -oE '^  [a-z]+' | sort -u)
[[ -n $help_commands ]] || { echo "FAIL: no commands in rylutils --help"; exit 1; }
complete_line "rylutils "
offered=" ${COMPREPLY[*]} "
checked=0
for command in $help_commands; do
    [[ $offered == *" $command "* ]] || { echo "FAIL: command $command not offered"; ((failures++)); }
    subcommands=$(rylutils "$command" --help | sed -n '/^Commands:/,/^$/p' | grep -oE "^  $command [a-z]+" | sed "s/^  $command //" | sort -u)
    if [[ -n $subcommands ]]; then
        complete_line "rylutils $command "
        for subcommand in $subcommands; do
            [[ " ${COMPREPLY[*]} " == *" $subcommand "* ]] || { echo "FAIL: $command $subcommand not offered"; ((failures++)); }
        done
    else
        subcommands=-
    fi
    for subcommand in $subcommands; do
        [[ $subcommand == - ]] && subcommand= || subcommand=" $subcommand"
        # shellcheck disable=SC2086 # the subcommand is one word or none
        options=$(rylutils $command$subcommand --help | sed -n '/^Options:/,/^$/p' | grep -oE '^  (-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+')
        [[ -n $options ]] || { echo "FAIL: no options in 'rylutils $command$subcommand --help'"; ((failures++)); }
        complete_line "rylutils $command$subcommand --"
        for option in $options; do
            ((checked++))
            [[ " ${COMPREPLY[*]} " == *" $option "* ]] || { echo "FAIL: rylutils $command$subcommand: $option not offered"; ((failures++)); }
        done
    done
done
echo "$checked options of $(wc -w <<<"$help_commands") commands offered"

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
