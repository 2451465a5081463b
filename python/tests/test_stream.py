# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""TelegramStream: the same telegrams as `rylutils scan --json` for the same bytes, however fed."""

import json
import random
import subprocess
import threading

import pytest

import rylutils

REASONS = {
    rylutils.Kind.OUTSIDE_FRAME: "outside-frame",
    rylutils.Kind.INTERRUPTED: "interrupted",
    rylutils.Kind.TOO_LONG: "too-long",
    rylutils.Kind.INCOMPLETE: "incomplete",
}


def as_scan_line(value):
    """A stream value in the form of a line of `rylutils scan --json`."""
    line = {"offset": value.offset, "size": len(value)}
    if value.kind == rylutils.Kind.DECODED:
        line.update(type="telegram", id=value.id, payload=value.payload.hex(), rtr=value.rtr)
    elif value.kind == rylutils.Kind.REJECTED:
        line.update(type="error", error=value.error, telegram=value.bytes.hex())
        if value.header_id is not None:
            line["id"] = value.header_id
    else:
        line.update(type="discarded", reason=REASONS[value.kind])
    return line


def scan(tool, data):
    out = subprocess.run([tool, "scan", "--json", "-"], input=data, capture_output=True, timeout=60).stdout
    return [line for line in map(json.loads, out.splitlines()) if line["type"] != "summary"]


def noisy_stream(seed):
    rng = random.Random(seed)
    parts = []
    for _ in range(300):
        choice = rng.random()
        telegram = rylutils.encode_sfm(rng.randrange(0x8000), bytes(rng.randrange(256) for _ in range(rng.randrange(12))))
        if choice < 0.6:
            parts.append(telegram)
        elif choice < 0.75:  # damaged
            damaged = bytearray(telegram)
            damaged[rng.randrange(1, len(damaged) - 1)] ^= 0x5A
            parts.append(bytes(damaged))
        elif choice < 0.9:  # cut, then noise
            parts.append(telegram[: rng.randrange(1, len(telegram))])
        else:
            parts.append(bytes(rng.choice((0x03, 0x41, 0x80)) for _ in range(rng.randrange(1, 20))))
    return b"".join(parts)


@pytest.mark.parametrize("source", ["sample", "noisy"])
@pytest.mark.parametrize("piece", [1, 7, 65536])
def test_same_values_as_scan(tool, capture, source, piece):
    data = capture if source == "sample" else noisy_stream(4)
    stream = rylutils.TelegramStream()
    values = []
    for start in range(0, len(data), piece):
        values += stream.feed(data[start:start + piece], wall_ns=1000 + start)
    values += stream.finish()
    assert [as_scan_line(v) for v in values] == scan(tool, data)
    assert b"".join(v.bytes for v in values) == data
    assert stream.position == len(data)


def test_read_times_and_counters():
    telegram = rylutils.encode_sfm(0x42, b"\x01\x02\x03")
    stream = rylutils.TelegramStream()
    assert stream.feed(telegram[:4], wall_ns=100) == []
    (value,) = stream.feed(telegram[4:], wall_ns=250)
    assert (value.first_read_time, value.last_read_time) == (100, 250)
    (cut,) = stream.feed(b"\x02\x00") + stream.cut_by_loss()
    assert (cut.kind, cut.offset) == (rylutils.Kind.CUT_BY_LOSS, len(telegram))
    assert stream.counters == {"bytes_fed": len(telegram) + 2, "telegrams": 1, "decoded": 1, "failed": 0,
                               "discarded_bytes": 2, "discarded_ranges": 1}


def test_esc_stream_and_frame_size():
    stream = rylutils.TelegramStream(rylutils.Protocol.ESC, maximum_frame_size=6)
    short, long = rylutils.encode_esc(b"ab"), rylutils.encode_esc(b"abcdef")
    values = stream.feed(short + long) + stream.finish()
    assert [(v.kind, v.payload, v.id) for v in values] == [
        (rylutils.Kind.DECODED, b"ab", None), (rylutils.Kind.TOO_LONG, b"", None)]
    assert values[0].protocol == rylutils.Protocol.ESC


def test_large_feed_releases_the_gil():
    """While the library works on a large buffer, another thread runs Python: it finds the buffer
    exported (a bytearray cannot be resized then), which it never could if the GIL were held."""
    data = bytearray(rylutils.encode_sfm(1, bytes(8)) * 200000 + b"\x41" * (16 << 20))
    hits = []
    done = threading.Event()

    def resize():
        while not done.is_set():
            try:
                data.append(0)
                data.pop()
            except BufferError:
                hits.append(1)

    other = threading.Thread(target=resize)
    other.start()
    try:
        for _ in range(5):
            values = rylutils.TelegramStream().feed(data)
    finally:
        done.set()
        other.join()
    assert len(values) > 200000
    assert hits
