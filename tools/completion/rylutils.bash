# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
#
# bash completion for rylutils.
#
# The command names, each command's options and its arguments come from the tool itself: its
# 'rylutils --help' and 'rylutils COMMAND --help', read once per tool and command in a shell
# session, so that the completion follows the tool it runs with. Known values are completed for
# the serial options, --time, --baud and generate's --fault, --id, --length and --data; file names for options that take a FILE, PREFIX, LINK or
# PATH and for FILE arguments; serial devices (from 'rylutils ports', pseudo-terminals and
# tcp://) for DEVICE arguments.
#
# Works in a plain bash (complete -F, compgen); the bash-completion package's helpers are used
# when they are loaded. Installed as bash-completion/completions/rylutils; from a build tree:
#   source tools/completion/rylutils.bash

# What the tool's help says, per "TOOL<tab>COMMAND" ("TOOL<tab>" for the tool's own help):
declare -gA _rylutils_loaded    # set once the help has been read
declare -gA _rylutils_commands  # the commands (of a group such as sfm: its subcommands)
declare -gA _rylutils_options   # the options, space-separated
declare -gA _rylutils_arguments # the arguments' names in order (DEVICE FILE ...), space-separated
declare -gA _rylutils_value     # per "KEY<tab>--option": the name of its value (N, FILE, ...)

# _rylutils_load TOOL [COMMAND...]: reads 'TOOL COMMAND... --help' into the tables above.
_rylutils_load()
{
    local IFS=' '
    local tool=$1 key="$1"$'\t'"${*:2}"
    [[ -n ${_rylutils_loaded[$key]-} ]] && return
    _rylutils_loaded[$key]=1

    local help
    help=$("$tool" "${@:2}" --help 2>/dev/null) || return
    local line section='' commands='' options='' arguments='' word value
    local -a fields
    while IFS= read -r line; do
        case $line in
            Commands:) section=commands; continue ;;
            Options:) section=options; continue ;;
            Arguments:) section=arguments; continue ;;
            '') section=; continue ;;
        esac
        # An entry starts two spaces in; the lines of its description that follow, further in.
        [[ $line == '  '[!\ ]* ]] || continue
        read -r -a fields <<<"$line"
        case $section in
            commands)
                # "  sfm encode --id ID ..." names "sfm" in the tool's help, "encode" in sfm's.
                if (($# == 1)); then
                    word=${fields[0]}
                elif [[ ${fields[0]} == "$2" ]]; then
                    word=${fields[1]-}
                else
                    continue
                fi
                [[ -n $word && " $commands " != *" $word "* ]] && commands+=" $word"
                ;;
            options)
                # "  -h, --help  ...", "  --baud <N>  ..."; the tool's own help writes a value
                # without brackets ("--max-frame BYTES") and names options of some commands
                # too, their description starting with "(scan, monitor, send)".
                local -a names=()
                value=''
                for word in "${fields[@]}"; do
                    if [[ $word == -* ]]; then
                        names+=("${word%,}")
                    elif [[ -z $value && ($word == '<'*'>' || ($# == 1 && $word == +([A-Z])) ) ]]; then
                        value=${word#<}
                        value=${value%>}
                    else
                        break
                    fi
                done
                (($# == 1)) && [[ $word == '('* ]] && continue
                for word in "${names[@]}"; do
                    options+=" $word"
                    [[ -n $value ]] && _rylutils_value[$key$'\t'$word]=$value
                done
                ;;
            arguments)
                arguments+=" ${fields[0]}"
                ;;
        esac
    done <<<"$help"
    _rylutils_commands[$key]=${commands# }
    _rylutils_options[$key]=${options# }
    _rylutils_arguments[$key]=${arguments# }
}

# _rylutils_add WORD...: adds to COMPREPLY each WORD that starts with $cur.
_rylutils_add()
{
    local word
    for word; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
}

# _rylutils_add_list "WORD WORD...": the same for words in one string, as the tables hold them.
_rylutils_add_list()
{
    local -a list
    read -r -a list <<<"$1"
    _rylutils_add "${list[@]}"
}

_rylutils_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir
        return
    fi
    compopt -o filenames 2>/dev/null
    local file
    while IFS= read -r file; do
        COMPREPLY+=("$file")
    done < <(compgen -f -- "$cur")
}

# _rylutils_devices [files]: the serial ports 'rylutils ports' lists (device and stable link),
# else the usual device names; the pseudo-terminals; tcp:// for a serial device server. File
# names too with "files", else when none of the devices fits, as DEVICE may be any path (a link
# made by simulate --link or tap --pty).
_rylutils_devices()
{
    local -a devices=()
    local line device
    if line=$("$tool" ports --json 2>/dev/null); then
        while IFS= read -r line; do
            [[ $line =~ \"byId\":\"([^\"]+)\" ]] && devices+=("${BASH_REMATCH[1]}")
            [[ $line =~ \"name\":\"([^\"]+)\" ]] && devices+=("${BASH_REMATCH[1]}")
        done <<<"$line"
    else
        for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
            [[ -e $device ]] && devices+=("$device")
        done
    fi
    for device in /dev/pts/[0-9]*; do
        [[ -e $device ]] && devices+=("$device")
    done
    local before=${#COMPREPLY[@]}
    _rylutils_add "${devices[@]}" tcp://
    if [[ ${1-} == files ]] || ((${#COMPREPLY[@]} == before)); then
        _rylutils_files
    elif ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == tcp:// ]]; then
        compopt -o nospace 2>/dev/null # the host comes next
    fi
}

# _rylutils_values OPTION VALUE-NAME: the values of an option.
_rylutils_values()
{
    case $1 in
        --parity) _rylutils_add none even odd space mark ;;
        --flow) _rylutils_add none hardware software ;;
        --data-bits) _rylutils_add 5 6 7 8 ;;
        --stop-bits) _rylutils_add 1 2 ;;
        --baud) _rylutils_add 1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600 ;;
        --fault | --fault-at) # generate: KIND:RATE, KIND:N
            [[ $cur != *:* ]] && _rylutils_add checksum lone-escape unknown-pair bare-control cut no-stx noise \
                too-long drop slice
            ;;
        --id | --length | --data)
            [[ $cmd == generate ]] && _rylutils_add r i # random, incrementing
            ;;
        --time)
            _rylutils_add absolute delta zero
            [[ $cmd == scan ]] && _rylutils_add none # scan: lines without a time stamp
            ;;
        *)
            case $2 in
                FILE | FILE.* | PREFIX | LINK | PATH) _rylutils_files ;;
                *'|'*)
                    # "in|out", "N|inf": the words given, not the placeholders.
                    local word
                    local -a words
                    IFS='|' read -r -a words <<<"$2"
                    for word in "${words[@]}"; do
                        [[ $word == +([a-z]) ]] && _rylutils_add "$word"
                    done
                    ;;
            esac
            ;;
    esac
}

# Sets words, cword, cur, prev and split as _init_completion -s -n : does, for a bash without the
# bash-completion package: bash splits the line at the characters of COMP_WORDBREAKS, so that
# tcp://host:4001 arrives as "tcp" ":" "//host" ":" "4001"; the pieces of a word that no blank
# separates are joined again, and --option=value is split into prev and cur.
_rylutils_words()
{
    local line=${COMP_LINE:0:COMP_POINT} i word blank
    words=()
    cword=-1
    for ((i = 0; i <= COMP_CWORD && i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        blank=${line%%[![:space:]]*}
        line=${line#"$blank"}
        if ((i == 0)) || [[ -n $blank ]]; then
            words+=("$word")
            ((cword++))
        else
            words[cword]+=$word
        fi
        line=${line#"$word"}
    done
    cur=${words[cword]}
    prev=${words[cword - 1]-}
    split=false
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
        split=true
    fi
}

_rylutils()
{
    local cur prev words cword split
    COMPREPLY=()
    if declare -F _init_completion >/dev/null; then
        _init_completion -s -n : || return
    else
        _rylutils_words
    fi

    local tool=${words[0]}
    # shellcheck disable=SC2088 # the word as typed, whose ~ bash has not expanded
    [[ $tool == '~/'* ]] && tool=$HOME/${tool#'~/'}
    local cmd=${words[1]-} start=2 key
    _rylutils_load "$tool"
    key="$tool"$'\t'
    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            _rylutils_add_list "${_rylutils_options[$key]-}"
        else
            _rylutils_add_list "${_rylutils_commands[$key]-}"
        fi
        _rylutils_trim_colons
        return
    fi
    _rylutils_load "$tool" "$cmd"
    key="$tool"$'\t'"$cmd"
    if [[ -n ${_rylutils_commands[$key]-} ]]; then # a group: sfm encode, esc decode
        if ((cword == 2)); then
            if [[ $cur == -* ]]; then
                _rylutils_add --help
            else
                _rylutils_add_list "${_rylutils_commands[$key]}"
            fi
            return
        fi
        _rylutils_load "$tool" "$cmd" "${words[2]}"
        cmd+=" ${words[2]}"
        key+=" ${words[2]}"
        start=3
    fi

    # The value of an option: --baud 9600 or --baud=9600.
    if [[ $split == true ]] || ((cword - 1 >= start)); then
        if [[ -n ${_rylutils_value[$key$'\t'$prev]-} ]]; then
            _rylutils_values "$prev" "${_rylutils_value[$key$'\t'$prev]}"
            _rylutils_trim_colons
            return
        fi
    fi
    if [[ $cur == -* ]]; then
        _rylutils_add_list "${_rylutils_options[$key]-}"
        return
    fi

    # An argument: which one, counting those before it without the options and their values.
    local i n=0 word options_end=false
    for ((i = start; i < cword; i++)); do
        word=${words[i]}
        if [[ $options_end == false && $word == -?* ]]; then
            if [[ $word == -- ]]; then
                options_end=true
            elif [[ $word != *=* && -n ${_rylutils_value[$key$'\t'$word]-} ]]; then
                ((i++))
            fi
            continue
        fi
        ((n++))
    done
    local -a arguments
    read -r -a arguments <<<"${_rylutils_arguments[$key]-}"
    case ${arguments[n]-} in
        DEVICE | A | B) _rylutils_devices ;;
        *DEVICE*'|'*FILE* | *FILE*'|'*DEVICE*) _rylutils_devices files ;;
        FILE | RULES) _rylutils_files ;;
    esac
    _rylutils_trim_colons
}

# bash replaces only the part of the word after its last colon (a character of COMP_WORDBREAKS):
# "tcp://" becomes "//" when "tcp:" was typed.
_rylutils_trim_colons()
{
    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "$cur"
    elif [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local prefix=${cur%"${cur##*:}"} i
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}
        done
    fi
}

complete -F _rylutils rylutils
