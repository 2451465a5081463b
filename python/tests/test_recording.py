# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""Recordings: what the module writes, capinfos and tshark's dissector read; it reads the tool's."""

import shutil
import subprocess

import pytest

import rylutils

from conftest import SOURCE_DIR


def write_sample(path, capture):
    stream = rylutils.TelegramStream()
    values = stream.feed(capture, wall_ns=1_700_000_000_123_456_789) + stream.finish()
    with rylutils.RecordingWriter(path) as writer:
        line = writer.add_line("/dev/ttyUSB0", "115200 8N1")
        for value in values:
            writer.write_telegram(value, line)
        writer.write(rylutils.encode_sfm(0x10, b"\x99"), line, time=None, direction=rylutils.Direction.OUTBOUND)
    return values


def test_round_trip(tmp_path, capture):
    path = tmp_path / "sample.pcapng"
    values = write_sample(path, capture)
    with rylutils.read_recording(path) as reader:
        packets = list(reader)
        assert reader.lines == [("/dev/ttyUSB0", "115200 8N1")]
        assert reader.application.startswith("rylutils-python")
    assert [p.telegram for p in packets[:-1]] == values
    assert all(p.time == 1_700_000_000_123_456_789 for p in packets[:-1])
    last = packets[-1]
    assert (last.time, last.direction, last.telegram.id, last.telegram.payload) == (
        None, rylutils.Direction.OUTBOUND, 0x10, b"\x99")
    assert last.telegram.offset == len(capture)


@pytest.mark.skipif(not shutil.which("capinfos") or not shutil.which("tshark"), reason="no tshark/capinfos")
def test_capinfos_and_the_dissector(tmp_path, capture):
    path = tmp_path / "sample.pcapng"
    values = write_sample(path, capture)
    info = subprocess.run(["capinfos", "-c", "-M", str(path)], capture_output=True, text=True, check=True).stdout
    assert f"Number of packets:   {len(values) + 1}" in info
    dissector = SOURCE_DIR / "tools" / "wireshark" / "rylutils.lua"
    out = subprocess.run(["tshark", "-r", str(path), "-X", f"lua_script:{dissector}", "-T", "fields",
                          "-E", "separator=|", "-e", "rylutils.kind", "-e", "rylutils.identifier", "-e", "rylutils.error"],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    kinds = {rylutils.Kind.DECODED: "telegram", rylutils.Kind.REJECTED: "error"}
    expected = [f"{kinds.get(v.kind, 'discarded')}|{'' if v.kind != rylutils.Kind.DECODED else f'0x{v.id:04x}'}|{v.error}"
                for v in values] + ["telegram|0x0010|"]
    # The dissector shows the header's identifier of a rejected telegram too, when it has one.
    assert [line if not line.startswith("error") else "error||" + line.rsplit("|", 1)[1] for line in out] == expected


def test_reads_the_tools_recording(tool, tmp_path, capture):
    raw = tmp_path / "capture.bin"
    raw.write_bytes(capture)
    recording = tmp_path / "tool.pcapng"
    subprocess.run([tool, "scan", str(raw), "--record", str(recording)], capture_output=True, check=False, timeout=60)
    packets = list(rylutils.read_recording(recording))
    assert b"".join(p.data for p in packets) == capture
    stream = rylutils.TelegramStream()
    expected = stream.feed(capture) + stream.finish()
    assert [(p.telegram.kind, p.telegram.offset, p.telegram.bytes, p.telegram.id, p.telegram.error)
            for p in packets] == [(v.kind, v.offset, v.bytes, v.id, v.error) for v in expected]


def test_damage_is_reported_after_the_whole_packets(tmp_path, capture):
    path = tmp_path / "sample.pcapng"
    values = write_sample(path, capture)
    path.write_bytes(path.read_bytes()[:-10])
    reader = rylutils.read_recording(path)
    packets = []
    with pytest.raises(rylutils.RecordingError, match=r"truncated block at offset \d+"):
        for packet in reader:
            packets.append(packet)
    assert len(packets) == len(values)
    with pytest.raises(OSError, match="No such file"):
        rylutils.read_recording(tmp_path / "missing.pcapng")


def test_writer_refuses_what_it_cannot_write(tmp_path):
    with rylutils.RecordingWriter(tmp_path / "r.pcapng") as writer:
        with pytest.raises(ValueError, match="no line 0"):
            writer.write(b"\x02\x03")
        writer.add_line("x")
        with pytest.raises(ValueError, match="at least one byte"):
            writer.write(b"")
    with pytest.raises(ValueError, match="closed"):
        writer.add_line("y")
