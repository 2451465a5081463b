#!/usr/bin/env python3
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""The options that the man page and the README list for each command of rylutils, against the
options that the command accepts: its 'rylutils COMMAND --help', which the bash completion reads
too.

    options_test.py TOOL MAN_PAGE README

Both ways, for each document:
  - every option that a command accepts is named in that command's part of the document (besides
    --help, which every command takes and the documents name once);
  - every option listed for a command is one that it accepts.

What "listed" means:
  man page  the options of the command's SYNOPSIS entries, and the tags (the line after .TP) in its
            section under COMMANDS (.SS "rylutils COMMAND ..."). A group of options that one section
            defines for several commands ("Serial options, for monitor and send:", its tags up to the
            next .PP) counts for each command whose SYNOPSIS names it ("serial options").
  README    the first column of the option tables in the command's section (### COMMAND), the code
            spans of its text that start with an option ("`--speed F` plays ..."), and every command line of the README that runs the tool (rylutils COMMAND ..., in a code block
            or a code span), whatever section it is in.
"Named" is wider: anywhere in the command's section, running text included, or in a group that its
SYNOPSIS names (man page) or that its section names (README: "serial options", the options of the
sentence "The serial options are ..."). An option in the man page's SYNOPSIS alone is not named: the
section says what it does.
Exit status 0 when everything matches, 1 with one line per mismatch otherwise.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"--[a-z][a-z0-9-]*")
# What the documents refer to but do not define (a group of options), besides the mismatches.
problems = []


def options_in(text):
    return set(OPTION.findall(text))


def help_text(tool, *args):
    result = subprocess.run([tool, *args, "--help"], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SystemExit(f"'{' '.join(['rylutils', *args, '--help'])}' failed ({result.returncode}): {result.stderr}")
    return result.stdout


def section(text, title):
    """The lines of a help text's section ("Options:") up to the blank line that ends it."""
    lines, inside = [], False
    for line in text.splitlines():
        if line == title:
            inside = True
        elif inside and not line.strip():
            break
        elif inside:
            lines.append(line)
    return lines


def entries(lines):
    """The first word of each entry of a help section: an entry starts two spaces in."""
    return [line.split()[0] for line in lines if re.match(r"  \S", line)]


def accepted_options(tool):
    """{"sfm encode": {"--id", "--rtr", ...}, "scan": {...}, ...}, from the tool's own help."""
    commands = []
    for word in dict.fromkeys(entries(section(help_text(tool), "Commands:"))):
        group = section(help_text(tool, word), "Commands:") if word in ("sfm", "esc") else []
        subcommands = [line.split()[1] for line in group if re.match(rf"  {word} \S", line)]
        commands += [f"{word} {sub}" for sub in dict.fromkeys(subcommands)] or [word]
    accepted = {}
    for command in commands:
        options = set()
        for line in section(help_text(tool, *command.split()), "Options:"):
            # "  -h, --help  ...", "  --baud <N>  ...": the options before the description.
            if re.match(r"  -", line):
                options |= options_in(re.split(r"\s{2,}", line.strip())[0])
        accepted[command] = options
    return accepted


def command_of(words, commands):
    """The command that a title or command line starts with ("tap A B, ..." -> "tap")."""
    for command in sorted(commands, key=len, reverse=True):
        if words == command or words.startswith(command + " "):
            return command
    return None


def man_page(path, commands):
    """(listed, named): per command, the options listed and those named in the man page."""
    text = open(path, encoding="utf-8").read().replace("\\-", "-")
    lines = text.splitlines()
    listed = {command: set() for command in commands}
    named = {command: set() for command in commands}
    groups_of = {command: set() for command in commands}

    # SYNOPSIS: .SY "rylutils COMMAND" ... .YS
    current = None
    for line in lines:
        match = re.match(r'\.SY\s+"?rylutils ([^"]+)"?', line)
        if match:
            current = command_of(match.group(1).strip(), commands)
        elif line.startswith(".YS"):
            current = None
        elif current:
            listed[current] |= options_in(line)
            groups_of[current] |= {g.lower() for g in re.findall(r"([A-Za-z]+)\\~options", line)}

    # COMMANDS: .SS "rylutils COMMAND ..." up to the next .SS or .SH; the tags after .TP; and the
    # groups: "Serial options, for" ... its tags up to the next .PP.
    groups = {}
    current, group, after_tp = None, None, False
    for line in lines:
        if line.startswith((".SS", ".SH")):
            match = re.match(r'\.SS\s+"?rylutils ([^"]+)"?', line)
            current = command_of(match.group(1).strip(), commands) if match else None
            group = None
            if current:
                named[current] |= options_in(line)
            continue
        if line.startswith((".PP", ".P ", ".LP")) or line == ".P":
            group = None
        match = re.match(r"([A-Z][a-z]+) options, for\b", line)
        if match:
            group = match.group(1).lower()
            groups.setdefault(group, set())
        if current:
            named[current] |= options_in(line)
            if after_tp:
                listed[current] |= options_in(line)
        if after_tp and group:
            groups[group] |= options_in(line)
        after_tp = line.startswith(".TP")

    for command in commands:
        for group in groups_of[command]:
            if group not in groups:
                problems.append(f"{path}: the SYNOPSIS of {command} names \"{group} options\", which no section defines")
                continue
            listed[command] |= groups[group]
            named[command] |= groups[group]
    return listed, named


def readme(path, commands):
    """(listed, named): per command, the options listed and those named in the README; and the
    command lines that run the tool, as (line number, command, options)."""
    listed = {}
    named = {command: set() for command in commands}
    runs = []
    text = open(path, encoding="utf-8").read()
    # "The serial options are `--baud N` (default 115200), ..., and `--flow ...`;"
    definition = re.search(r"serial\s+options\s+are\s+(.*?)[;.]\s", text, re.S | re.I)
    serial = options_in(definition.group(1)) if definition else set()
    current, fence = [], False
    for number, line in enumerate(text.splitlines(keepends=True), start=1):
        if line.startswith("```"):
            fence = not fence
        elif not fence and line.startswith("#"):
            # "### scan" is scan's; "### sfm, esc" the section of each of their subcommands.
            words = [w.strip() for w in line.lstrip("#").split(",")] if line.startswith("### ") else []
            current = [c for c in commands if c in words or c.split()[0] in words]
            listed.setdefault(tuple(current), set())
        for command in current:
            named[command] |= options_in(line)
            if re.search(r"serial options", line, re.I):
                if not serial:
                    problems.append(f"{path}:{number}: names the serial options, which no sentence \"The serial options are ...\" defines")
                named[command] |= serial
        if current and not fence:
            # An option table's first column: "| `--max-frame BYTES` | ..."
            cell = re.match(r"\|\s*([^|]*)\|", line)
            if cell and "--" in cell.group(1):
                listed[tuple(current)] |= options_in(cell.group(1))
            # A code span of the text that starts with an option: "`--speed F` plays it ..."
            listed[tuple(current)] |= set(re.findall(r"`(--[a-z][a-z0-9-]*)[^`]*`", line))
        # Command lines: in a code block, or in a code span of the text.
        pieces = [line] if fence else re.findall(r"`([^`]*)`", line)
        for piece in pieces:
            for match in re.finditer(r"(?:^|[\s/($])rylutils ((?:[a-z]+ ?)+)(.*)", piece):
                command = command_of(match.group(1).strip(), commands)
                if not command:
                    continue
                # Up to where the shell ends the command: a pipe, a list, a comment.
                rest = re.split(r"\s[|;#&)]|\s>", " " + match.group(2))[0]
                rest = re.sub(r"'[^']*'|\"[^\"]*\"", "", rest)
                options = {o for o in options_in(rest) if re.search(rf"(^|\s){re.escape(o)}(=|\s|$)", rest)}
                runs.append((number, command, options))
    return listed, named, runs


def report(failures, counted):
    """Prints one line per failure and what was compared; the exit status: 1 on any failure."""
    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{counted}; {len(failures)} mismatch(es)")
    return 1 if failures else 0


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: options_test.py TOOL MAN_PAGE README")
    tool, man_path, readme_path = sys.argv[1:]
    accepted = accepted_options(tool)
    commands = list(accepted)
    failures = problems

    def compare(document, listed, named):
        # A section of several commands ("### sfm, esc") lists an option for any one of them.
        for section_commands, options in listed.items():
            union = set().union(*(accepted[c] for c in section_commands))
            names = " or ".join(section_commands)
            for option in sorted(options - union):
                failures.append(f"{document} lists {option} for {names}, which '{names} --help' does not accept")
        for command in commands:
            for option in sorted(accepted[command] - named[command] - {"--help"}):
                failures.append(f"{document} does not name {option} for {command}, which '{command} --help' accepts")

    listed, named = man_page(man_path, commands)
    compare(man_path, {(command,): options for command, options in listed.items()}, named)
    listed, named, runs = readme(readme_path, commands)
    compare(readme_path, listed, named)
    for number, command, options in runs:
        for option in sorted(options - accepted[command]):
            failures.append(f"{readme_path}:{number}: 'rylutils {command}' with {option}, which it does not accept")

    return report(failures, f"{len(commands)} commands, {sum(map(len, accepted.values()))} options")


if __name__ == "__main__":
    sys.exit(main())
