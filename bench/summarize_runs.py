#!/usr/bin/env python3
# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""Summarises several runs of the benchmark program.

    taskset -c 12,13 build/bench/bench/rylutils_bench --benchmark_repetitions=5 \\
        --benchmark_report_aggregates_only=true > run1.txt      # and so on, at least 3 runs
    python3 bench/summarize_runs.py run1.txt run2.txt run3.txt

Reads the console output of each run: Google Benchmark's "_median" rows and the program's own
ratio table (whose times have more digits, and are used where a benchmark appears in it). Prints,
over the runs, the median of each benchmark's median CPU time with its spread (min-max), and for
each ratio its median and spread and on how many runs its target held.
"""

import re
import signal
import statistics
import sys

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
MEDIAN_ROW = re.compile(r"^(\S+)_median\s+([\d.]+) (ns|us|ms|s)\s+([\d.]+) (ns|us|ms|s)\s")
RATIO_ROW = re.compile(r"^\| (\S+) \| (\S+) \| ([\d.]+) (ns|us|ms) \| ([\d.]+) (ns|us|ms) \| ([\d.e+]+)x( faster)? \| (.*) \| (yes|NO|failed) \|$")


def fmt_ns(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e4:
        return f"{ns / 1e3:.1f} us"
    return f"{ns:.1f} ns"


def spread(values, fmt):
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}-{fmt(max(values))})"


def main(paths):
    times = {}  # benchmark -> [median CPU ns per run], from Google Benchmark's table
    precise = {}  # benchmark -> {run: median CPU ns}, from the ratio table
    ratios = {}  # (subject, reference, target) -> [(ratio, faster, met)]
    order = []
    for index, path in enumerate(paths):
        with open(path, encoding="utf-8") as run:
            for line in run:
                line = line.rstrip("\n")
                match = MEDIAN_ROW.match(line)
                if match:
                    times.setdefault(match.group(1), []).append(float(match.group(4)) * UNITS[match.group(5)])
                    continue
                match = RATIO_ROW.match(line)
                if match:
                    precise.setdefault(match.group(1), {})[index] = float(match.group(3)) * UNITS[match.group(4)]
                    precise.setdefault(match.group(2), {})[index] = float(match.group(5)) * UNITS[match.group(6)]
                    key = (match.group(1), match.group(2), match.group(9))
                    if key not in ratios:
                        order.append(key)
                    ratios.setdefault(key, []).append(
                        (float(match.group(7)), bool(match.group(8)), match.group(10) == "yes"))

    print(f"Runs: {len(paths)}\n")
    print("| benchmark | median CPU time: median of the runs (min-max) |")
    print("|---|---|")
    for name, values in times.items():
        if len(precise.get(name, {})) == len(values):
            values = list(precise[name].values())
        print(f"| {name} | {spread(values, fmt_ns)} |")

    print("\n| subject | reference | ratio: median of the runs (min-max) | target | met |")
    print("|---|---|---|---|---|")
    for key in order:
        subject, reference, target = key
        values = ratios[key]
        faster = values[0][1]
        ratio = spread([v[0] for v in values], lambda x: f"{x:.3g}x")
        met = sum(1 for v in values if v[2])
        print(f"| {subject} | {reference} | {ratio}{' faster' if faster else ''} | {target} | "
              f"{met} of {len(values)} runs |")


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
