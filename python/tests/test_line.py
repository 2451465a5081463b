# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""Lines: the library's SerialLine on a pty, read until the hang-up, its lock taken and released."""

import os

import pytest

import rylutils

from conftest import holds_lock, lock_file


def test_simulated_line_until_hang_up(simulate):
    simulator = simulate("--count", "60", "--rate", "300", "--seed", "3")
    lock = lock_file(simulator.path)  # named while the simulator's pty exists
    with rylutils.Line(simulator.path, "115200 8N1", timeout=20) as line:
        assert holds_lock(lock)
        values = list(line)
        assert line.lost_reason == "the line hung up"
        assert line.ended and line.state == "closed"
    captured = simulator.wait()
    joined = b"".join(v.bytes for v in values)
    # What the line received is the end of what the simulator sent (input before the open is dropped).
    assert joined and captured.endswith(joined)
    assert any(v.kind == rylutils.Kind.DECODED for v in values)
    assert all(v.first_read_time > 0 for v in values)
    assert not holds_lock(lock)  # the pty is gone: its number may be another test's by now


def test_lock_released_by_the_context_manager(pty_relay):
    with rylutils.Line(pty_relay.b) as line:
        with open(lock_file(pty_relay.b)) as lock:
            assert lock.read().split()[0] == str(os.getpid())
        with pytest.raises(rylutils.LineError, match="busy") as caught:
            rylutils.Line(pty_relay.b)
        assert caught.value.failure == "busy"
        assert line.read(timeout=0.05) is None  # nothing came: a timeout, not an end
        assert not line.ended
    assert not os.path.exists(lock_file(pty_relay.b))
    with rylutils.Line(pty_relay.b):  # free again
        pass


def test_send_and_receive_through_a_relay(pty_relay):
    with rylutils.Line(pty_relay.b, timeout=10) as receiver, rylutils.Line(pty_relay.a) as sender:
        sender.send_sfm(0x321, b"\x02\x03\x80")
        sender.drain()
        value = receiver.read()
        assert (value.kind, value.id, value.payload) == (rylutils.Kind.DECODED, 0x321, b"\x02\x03\x80")
        receiver.timeout = 0.2
        with pytest.raises(TimeoutError, match="within 0.2 s"):
            next(iter(receiver))


@pytest.mark.parametrize("name,settings,error,text", [
    ("/dev/does-not-exist", "115200 8N1", rylutils.LineError, "does-not-exist"),
    ("/dev/null", "115200 8N1", rylutils.LineError, "null"),
    ("/dev/null", "fast 8N1", ValueError, "fast 8N1"),
])
def test_open_failures_carry_the_librarys_text(name, settings, error, text):
    with pytest.raises(error, match=text):
        rylutils.Line(name, settings)


def test_list_ports_as_pyserial_gives_them():
    ours = rylutils.list_ports()
    for port in ours:
        assert port[0] == port.device and port.name == os.path.basename(port.device)
    list_ports = pytest.importorskip("serial.tools.list_ports")
    # The same ports with the same fields as pyserial's, where pyserial knows them (it lists no by-id link).
    theirs = {p.device: p for p in list_ports.comports()}
    assert sorted(p.device for p in ours) == sorted(theirs)
    for port in ours:
        other = theirs[port.device]
        assert (port.description, port.hwid, port.vid, port.pid, port.serial_number) == (
            other.description, other.hwid, other.vid, other.pid, other.serial_number)


def test_reconnects_to_the_same_name(simulate, tmp_path):
    link = tmp_path / "line"
    first = simulate("--link", str(link), "--count", "20", "--rate", "200", "--seed", "1")
    with rylutils.Line(str(link), reconnect_interval=0.05, timeout=20) as line:
        while not line.lost_reason:  # the first simulator ends: the line is lost, and waits
            line.read(timeout=0.1)
        assert line.lost_reason == "the line hung up" and not line.ended
        first.wait()
        second = simulate("--link", str(link), "--rate", "200", "--seed", "2")
        telegram = next(t for t in line if t.kind == rylutils.Kind.DECODED)
        assert line.state == "open"
        assert telegram.bytes in second.capture_path.read_bytes()  # from the second simulator
        assert telegram.offset > 0  # the stream's offsets go on across the loss
