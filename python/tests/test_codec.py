# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""The codec: the same bytes and error texts as the C++ library, through the rylutils tool."""

import random
import subprocess

import pytest

import rylutils

SFM_CASES = [
    # (name, telegram, the library's error text or None, expected (id, payload, rtr) when it decodes)
    ("two bytes", "02 01 23 80 82 80 91 22 a6 03", None, (0x123, b"\x11\x22", False)),
    ("remote request, no payload", "02 87 ff 00 79 03", None, (0x7FF, b"", True)),
    ("masked check byte", "02 00 00 01 7e 80 00 03", None, (0, b"\x7e", False)),
    ("too short for SFM", "02 41 03", "Can't convert an QByteArray that hasn't the minimum size!", None),
    ("no STX", "01 01 23 00 dc 03", "Framing Error", None),
    ("no ETX", "02 01 23 00 dc 02", "Framing Error", None),
    ("wrong check byte", "02 87 ff 00 78 03", "Checksum error", None),
    ("two content bytes", "02 80 82 00 fd 03", "Telegram too short", None),
    ("length byte too large", "02 01 25 05 aa bb 6f 03", "Telegram length does not match", None),
]


def tool_run(tool, *args):
    result = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def tool_decode_sfm(tool, telegram):
    rc, out, err = tool_run(tool, "sfm", "decode", telegram.hex(" "))
    if rc != 0:
        return err.removeprefix("rylutils: ")
    fields = dict(field.split("=", 1) for field in out.replace("payload=", "payload=|").split(" ", 3))
    return int(fields["id"], 16), bytes.fromhex(fields["payload"].lstrip("|")), fields["rtr"] == "true"


@pytest.mark.parametrize("name,telegram,error,expected", SFM_CASES, ids=[c[0] for c in SFM_CASES])
def test_sfm_decode_table(tool, name, telegram, error, expected):
    data = bytes.fromhex(telegram)
    if error is None:
        message = rylutils.decode_sfm(data)
        if expected is not None:
            assert tuple(message) == expected
        assert tuple(message) == tool_decode_sfm(tool, data)
        assert rylutils.encode_sfm(*message) == data
    else:
        with pytest.raises(rylutils.ConversionError) as caught:
            rylutils.decode_sfm(data)
        assert str(caught.value) == error == tool_decode_sfm(tool, data)
        assert rylutils.telegram_error_text(caught.value.error) == error
        assert isinstance(caught.value, ValueError)


def test_sfm_random_differential(tool):
    """Random messages, and random damage to their telegrams, through the module and the tool."""
    rng = random.Random(20270105)
    for _ in range(60):
        identifier = rng.randrange(0x8000)
        payload = bytes(rng.choice((0x02, 0x03, 0x11, 0x13, 0x80, rng.randrange(256)))
                        for _ in range(rng.choice((0, 1, 8, rng.randrange(256)))))
        rtr = rng.random() < 0.2
        telegram = rylutils.encode_sfm(identifier, payload, rtr)
        args = ["sfm", "encode", "--id", hex(identifier)] + (["--rtr"] if rtr else []) + ([payload.hex()] if payload else [])
        assert tool_run(tool, *args)[1] == telegram.hex(" ")
        damaged = bytearray(telegram)
        for _ in range(rng.randrange(1, 3)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        if rng.random() < 0.3:
            damaged = damaged[: rng.randrange(1, len(damaged))]
        try:
            ours = tuple(rylutils.decode_sfm(bytes(damaged)))
        except rylutils.ConversionError as error:
            ours = str(error)
        assert ours == tool_decode_sfm(tool, bytes(damaged)), damaged.hex(" ")


def test_esc_against_the_tool(tool):
    rng = random.Random(7)
    for size in (1, 2, 3, 8, 64, 255, 1000):
        payload = bytes(rng.choice((0x02, 0x03, 0x11, 0x13, 0x80, rng.randrange(256))) for _ in range(size))
        telegram = rylutils.encode_esc(payload)
        assert tool_run(tool, "esc", "encode", payload.hex())[1] == telegram.hex(" ")
        assert rylutils.decode_esc(telegram) == payload
    with pytest.raises(rylutils.ConversionError, match="^Framing Error$") as caught:
        rylutils.decode_esc(b"\x02\x41\x42")
    assert caught.value.error == rylutils.TelegramError.FRAMING
    assert tool_run(tool, "esc", "decode", "02 41 42")[2] == "rylutils: Framing Error"
    assert rylutils.decode_esc(b"\x02") == b"ERROR"  # as the library: fewer than 2 bytes


@pytest.mark.parametrize("args,text", [
    ((0x8000, b""), "above 0x7fff"),
    ((1, bytes(256)), "longer than 255"),
])
def test_sfm_encode_refuses_what_a_telegram_cannot_carry(args, text):
    with pytest.raises(ValueError, match=text):
        rylutils.encode_sfm(*args)


def test_bytes_like_inputs():
    telegram = rylutils.encode_sfm(5, bytearray(b"\x01\x02"))
    assert rylutils.decode_sfm(memoryview(telegram)).payload == b"\x01\x02"
    with pytest.raises(TypeError):
        rylutils.decode_sfm("02 00 05 00 fa 03")
