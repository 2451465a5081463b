#!/usr/bin/env python3
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""The README's list of what `cmake --install` installs, against what it really installs.

    install_list_test.py CMAKE BUILD_DIR README

Installs BUILD_DIR into a scratch prefix and compares, both ways, with the code spans of the README's
paragraph that starts "Without presets:" (section "Installing and packaging"): every installed file
must be named there, as its path under the prefix, under a directory named with a trailing '/'
(include/RylUtilsCore/), or, for a shared library's links, as the library's SONAME
(lib/libRylUtilsCore.so.1 "and its links"); every path named there must be installed. Exit status 0
when they match, 1 with one line per mismatch.
"""
import os
import re
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from options_test import report  # noqa: E402


def listed_paths(readme):
    text = open(readme, encoding="utf-8").read()
    match = re.search(r"^Without presets:.*?(?=\n\n)", text, re.M | re.S)
    if not match:
        raise SystemExit(f"{readme}: no paragraph starting 'Without presets:'")
    spans = re.findall(r"`([^`]+)`", match.group(0))
    # Not the multiarch directory that the paragraph names for the prefix /usr (lib/x86_64-linux-gnu).
    return [s for s in spans if re.match(r"(bin|include|lib|share)/", s) and not re.fullmatch(r"lib/\w+-linux-gnu\w*", s)]


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: install_list_test.py CMAKE BUILD_DIR README")
    cmake, build, readme = sys.argv[1:]
    listed = listed_paths(readme)
    with tempfile.TemporaryDirectory() as prefix:
        # The libraries' directory as the README names it: lib/, whatever the build's default.
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "DESTDIR": ""})
        installed = sorted(os.path.relpath(os.path.join(root, name), prefix)
                           for root, dirs, files in os.walk(prefix) for name in files + [d for d in dirs
                           if os.path.islink(os.path.join(root, d))])
    libdir = next((os.path.dirname(p) for p in installed if re.search(r"/libRylUtilsCore\.so", p)), "lib")

    def named(path):
        path = re.sub(rf"^{re.escape(libdir)}/", "lib/", path)
        for entry in listed:
            if path == entry or (entry.endswith("/") and path.startswith(entry)):
                return True
            # lib/libX.so.1 "and its links": lib/libX.so and lib/libX.so.1.2.3.
            soname = re.fullmatch(r"(lib/lib[A-Za-z]+\.so)\.\d+", entry)
            if soname and re.fullmatch(re.escape(soname.group(1)) + r"(\.\d+)*", path):
                return True
        return False

    failures = [f"installed but not in the README's list: {path}" for path in installed if not named(path)]
    as_lib = [re.sub(rf"^{re.escape(libdir)}/", "lib/", p) for p in installed]
    for entry in listed:
        if not any(p == entry or (entry.endswith("/") and p.startswith(entry)) for p in as_lib):
            failures.append(f"in the README's list but not installed: {entry}")
    return report(failures, f"{len(installed)} installed files, {len(listed)} paths listed")


if __name__ == "__main__":
    sys.exit(main())
