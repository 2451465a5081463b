# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""python-can's own tools on our plugins: can.logger on a line, can.player onto a pty, can.logconvert."""

import json
import logging
import os
import subprocess
import sys

import pytest

can = pytest.importorskip("can")

import rylutils  # noqa: E402
from rylutils import pycan  # noqa: E402

PYTHON = sys.executable


def fits(value):
    """Whether a python-can message can hold the telegram (see rylutils.pycan)."""
    return len(value.payload) <= 64 and not (value.rtr and value.payload)


def decoded(data):
    stream = rylutils.TelegramStream()
    return [v for v in stream.feed(data) + stream.finish() if v.kind == rylutils.Kind.DECODED]


def sample_recording(path, capture):
    """A recording of the sample capture, with a message of 100 bytes on top."""
    stream = rylutils.TelegramStream()
    values = stream.feed(capture + rylutils.encode_sfm(0x77, bytes(range(100))), wall_ns=1_700_000_000_000_000_000)
    with rylutils.RecordingWriter(path) as writer:
        line = writer.add_line("/dev/ttyS1", "115200 8N1")
        for value in values:
            writer.write_telegram(value, line)
    return [v for v in values if v.kind == rylutils.Kind.DECODED]


def test_plugins_are_registered():
    assert can.Bus.__module__  # python-can found
    from can.interfaces import BACKENDS
    assert BACKENDS["rylutils"] == ("rylutils.pycan", "RylUtilsBus")


def test_logger_on_a_simulated_line(simulate, tmp_path):
    # Long enough that the logger (whose start takes a while) opens the line before the simulator ends.
    simulator = simulate("--count", "400", "--rate", "100", "--seed", "5")
    log = tmp_path / "traffic.log"
    result = subprocess.run([PYTHON, "-m", "can.logger", "-i", "rylutils", "-c", simulator.path, "-b", "115200",
                             "-f", str(log)], capture_output=True, text=True, timeout=60)
    # The logger ends at the line's hang-up, with the library's reason.
    assert "the line hung up" in result.stderr
    captured = simulator.wait()
    expected = [v for v in decoded(captured) if fits(v)]
    long2 = subprocess.run(["log2long"], input=log.read_text(), capture_output=True, text=True, check=True).stdout
    logged = [line.split()[1:] for line in long2.splitlines()]
    assert logged, result.stderr
    # What the logger saw is the end of what was sent (the line drops input from before its open).
    tail = expected[len(expected) - len(logged):]
    assert [(int(f[1], 16), int(f[2].strip("[]"))) for f in logged] == [(v.id, len(v.payload)) for v in tail]
    with can.CanutilsLogReader(str(log)) as reader:
        assert [(m.arbitration_id, bytes(m.data), m.is_remote_frame) for m in reader] == [
            (v.id, v.payload, v.rtr) for v in tail]


def test_player_onto_a_pty_seen_by_monitor(tool, pty_relay, tmp_path, capture):
    recording = tmp_path / "sample.rylpcapng"
    messages = [v for v in sample_recording(recording, capture) if fits(v)]
    monitor = subprocess.Popen([tool, "monitor", pty_relay.b, "--json", "--count", str(len(messages))],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = monitor.stderr.readline()  # the monitor says it is listening once the line is open
        assert pty_relay.b in first, first
        player = subprocess.run([PYTHON, "-m", "can.player", "-i", "rylutils", "-c", pty_relay.a, str(recording)],
                                capture_output=True, text=True, timeout=60)
        assert player.returncode == 0, player.stderr
        assert "payload of 100 bytes" in player.stderr  # the long one is left out, and said so
        out, _ = monitor.communicate(timeout=60)
    finally:
        monitor.kill()
    seen = [json.loads(line) for line in out.splitlines()]
    seen = [(s["id"], s["payload"], s["rtr"]) for s in seen if s.get("type") == "telegram"]
    assert seen == [(v.id, v.payload.hex(), v.rtr) for v in messages]


def test_logconvert_to_asc(tmp_path, capture):
    recording = tmp_path / "sample.rylpcapng"
    values = sample_recording(recording, capture)
    asc = tmp_path / "sample.asc"
    result = subprocess.run([PYTHON, "-m", "can.logconvert", str(recording), str(asc)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    with can.ASCReader(str(asc)) as reader:
        converted = [(m.arbitration_id, bytes(m.data), m.is_remote_frame) for m in reader]
    assert converted == [(v.id, v.payload, v.rtr) for v in values if fits(v)]


def test_oversize_policy(tmp_path, capture, caplog):
    recording = tmp_path / "sample.rylpcapng"
    values = sample_recording(recording, capture)
    reader = pycan.RecordingReader(recording)
    with caplog.at_level(logging.WARNING, logger="rylutils.pycan"):
        messages = list(reader)
    assert reader.oversized == len(values) - len(messages) == sum(not fits(v) for v in values) >= 2
    assert all(len(m.data) <= 64 for m in messages)
    assert "identifier 0x77 has a payload of 100 bytes" in caplog.text
    assert "remote request of identifier 0x7fff carries a payload of 3 bytes" in caplog.text
    with pytest.raises(pycan.OversizeError, match="0x129 has a payload of 255 bytes"):
        list(pycan.RecordingReader(recording, oversize="error"))


def test_writer_round_trip_and_refusals(tmp_path):
    path = tmp_path / "w.rylpcapng"
    sent = [can.Message(timestamp=1.5, arbitration_id=0x7FFF, is_extended_id=True, data=bytes(range(64)), is_fd=True,
                        channel="vcan0", is_rx=False),
            can.Message(timestamp=2.0, arbitration_id=0x12, is_remote_frame=True, channel="vcan0")]
    with can.Logger(str(path)) as writer:
        for message in sent:
            writer.on_message_received(message)
        with pytest.raises(ValueError, match="15 bits"):
            writer.on_message_received(can.Message(arbitration_id=0x8000, is_extended_id=True))
    got = list(can.LogReader(str(path)))
    assert [(m.timestamp, m.arbitration_id, bytes(m.data), m.is_remote_frame, m.is_rx, m.channel) for m in got] == [
        (1.5, 0x7FFF, bytes(range(64)), False, False, "vcan0"), (2.0, 0x12, b"", True, True, "vcan0")]


@pytest.mark.parametrize("kwargs,description", [
    ({}, "at 115200 8N1"),
    ({"bitrate": 9600}, "at 9600 8N1"),
    ({"settings": "19200 8N1", "bitrate": 57600}, "at 57600 8N1"),
    ({"settings": "38400", "bitrate": 4800}, "at 4800 8N1"),
])
def test_bus_settings(pty_relay, kwargs, description):
    with can.Bus(pty_relay.b, interface="rylutils", **kwargs) as bus:
        assert bus.channel_info.endswith(description)
    with pytest.raises(can.CanInitializationError, match="fast"):
        with can.Bus(pty_relay.b, interface="rylutils", settings="fast"):
            pass
