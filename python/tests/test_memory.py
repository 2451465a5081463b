# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""Reference counts and memory stay flat over 1,000,000 telegrams through the stream and the codec."""

import gc
import sys

import rylutils

TELEGRAMS = 1_000_000
ROUNDS = 10


def rss_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_flat_over_a_million_telegrams():
    piece = b"".join(rylutils.encode_sfm(i & 0x7FFF, bytes([i & 0xFF]) * 8) for i in range(TELEGRAMS // ROUNDS))
    damaged = rylutils.encode_sfm(1, b"\x01")[:-2] + b"\x00\x03"
    stream = rylutils.TelegramStream()
    counts, sizes = [], []
    for round_ in range(ROUNDS):
        for value in stream.feed(piece):
            value.payload, value.bytes, value.id  # every attribute made once
        try:
            rylutils.decode_sfm(damaged)
        except rylutils.ConversionError:
            pass
        gc.collect()
        counts.append((sys.getrefcount(piece), sys.getrefcount(stream), len(gc.get_objects())))
        sizes.append(rss_kib())
    assert stream.counters["decoded"] == TELEGRAMS
    # The first rounds warm the allocators up; over the last half nothing may grow (a leak of even 10
    # bytes per telegram would add 5 MiB).
    half = ROUNDS // 2
    assert counts[-1] == counts[half], counts
    assert sizes[-1] - sizes[half] < 2048, sizes  # KiB
