# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""python-can plugins: SFM lines as a bus, and our recordings as python-can log files.

Registered through the package's entry points, so that python-can's own tools use them:

- the interface ``rylutils`` (:class:`RylUtilsBus`): ``python3 -m can.logger -i rylutils -c /dev/ttyUSB0
  -b 115200 -f traffic.log``, with ``--framing=8E1``, ``--settings=...`` or ``--reconnect-interval=1.0``
  as extra arguments;
- the file suffix ``.rylpcapng`` (:class:`RecordingReader`, :class:`RecordingWriter`): a pcapng recording
  as the rylutils tool writes it, for ``can.player``, ``can.logconvert`` and ``can.Logger``. The suffix is
  our own, so that it never clashes with the ``.pcapng`` writer of newer python-can versions (a file of
  ours may be renamed to ``.pcapng`` for Wireshark: the contents are plain pcapng).

How SFM maps to python-can: the 15-bit identifier is ``arbitration_id`` with ``is_extended_id`` True
(it does not fit the 11 bits of a standard identifier), the remote-request flag is
``is_remote_frame``, the payload is ``data``, and a payload of more than 8 bytes sets ``is_fd``.

Payloads longer than 64 bytes: an SFM payload holds up to 255 bytes, a python-can message 64 at most
(CAN FD), and python-can's writers and tools cut or refuse longer data. Such a telegram is never cut
and never passed on silently as a shorter message: with ``oversize="skip"`` (the default) it is left
out, counted in ``oversized`` and reported through the logger ``rylutils.pycan`` with its identifier
and size (a warning for the first of each identifier); with ``oversize="error"`` it raises
:class:`OversizeError`. The same goes for a remote request that carries a payload, which SFM allows
and a python-can remote frame cannot hold. Sending: messages of up to 255 bytes are sent whole.

ESC lines carry no identifiers and are not offered as a bus. Of a recording, only the decoded SFM
telegrams become messages; discarded ranges and rejected telegrams are skipped.
"""

from __future__ import annotations

import logging
import os
from typing import Any, Dict, Iterator, Optional, Set, Tuple

import can

import rylutils

__all__ = ["OversizeError", "RecordingReader", "RecordingWriter", "RylUtilsBus", "MAXIMUM_DATA_SIZE"]

log = logging.getLogger("rylutils.pycan")

#: The longest payload a python-can message holds (CAN FD).
MAXIMUM_DATA_SIZE = 64


class OversizeError(can.CanError):
    """An SFM telegram whose payload is longer than a python-can message holds (64 bytes)."""


class _Oversize:
    """What to do with payloads longer than MAXIMUM_DATA_SIZE."""

    def __init__(self, policy: str) -> None:
        if policy not in ("skip", "error"):
            raise ValueError(f'oversize must be "skip" or "error", not {policy!r}')
        self.policy = policy
        self.count = 0
        self._warned: Set[int] = set()

    def fits(self, telegram: rylutils.Telegram, where: str) -> bool:
        identifier, size = telegram.id, len(telegram.payload)
        if telegram.rtr and size:
            text = (f"{where}: the remote request of identifier 0x{identifier:x} carries a payload of {size} "
                    f"bytes, which a python-can remote frame cannot hold")
        elif size > MAXIMUM_DATA_SIZE:
            text = (f"{where}: the telegram of identifier 0x{identifier:x} has a payload of {size} bytes, "
                    f"more than the {MAXIMUM_DATA_SIZE} bytes of a python-can message")
        else:
            return True
        if self.policy == "error":
            raise OversizeError(text)
        self.count += 1
        if identifier in self._warned:
            log.info("%s: left out", text)
        else:
            self._warned.add(identifier)
            log.warning("%s: left out (and so are later ones of this identifier; see the bus's or "
                        "reader's 'oversized' count)", text)
        return False


def _message(telegram: rylutils.Telegram, timestamp: float, channel: Any, is_rx: bool) -> can.Message:
    payload = telegram.payload
    return can.Message(
        timestamp=timestamp,
        arbitration_id=telegram.id,
        is_extended_id=True,
        is_remote_frame=telegram.rtr,
        is_fd=len(payload) > 8,
        dlc=len(payload),
        data=payload,
        channel=channel,
        is_rx=is_rx,
        check=False,
    )


def _encode(msg: can.Message) -> bytes:
    if msg.arbitration_id > 0x7FFF:
        raise ValueError(f"the identifier 0x{msg.arbitration_id:x} does not fit the 15 bits of an SFM telegram")
    if msg.is_error_frame:
        raise ValueError("an error frame has no SFM telegram")
    return rylutils.encode_sfm(msg.arbitration_id, bytes(msg.data), msg.is_remote_frame)


class RylUtilsBus(can.BusABC):
    """An SFM serial line as a python-can bus, opened with the library's SerialLine.

    :param channel: the line: a device path, a name in /dev, a /dev/serial/by-id/ link or tcp://HOST:PORT
    :param bitrate: the speed in bits per second (python-can's ``-b``); overrides the speed of ``settings``
    :param framing: data bits, parity and stop bits, e.g. "8E1" (default "8N1")
    :param settings: the whole settings text, e.g. "115200 8N1", instead of ``bitrate`` and ``framing``
    :param reconnect_interval: seconds between attempts to reopen a lost line; 0 for none
    :param oversize: "skip" or "error" for payloads over 64 bytes (see the module's description)

    A lost line ends reception: :meth:`recv` raises ``can.CanOperationError`` with the library's
    reason ("the line hung up"), after every message it brought.
    """

    def __init__(self, channel: Any = None, bitrate: Optional[int] = None, framing: str = "8N1",
                 settings: Optional[str] = None, reconnect_interval: float = 0, oversize: str = "skip",
                 can_filters: Any = None, **kwargs: Any) -> None:
        if not channel:
            raise can.CanInitializationError("the rylutils interface needs a channel: the line's device")
        if settings is None:
            settings = f"{bitrate or 115200} {framing}"
        elif bitrate:  # the speed of -b, the framing of the settings text (when it has one)
            framing = [word for word in settings.split() if not word.isdigit()]
            settings = " ".join([str(bitrate), *framing])
        self._oversize = _Oversize(oversize)
        try:
            self._line = rylutils.Line(str(channel), settings, reconnect_interval=reconnect_interval)
        except (rylutils.LineError, ValueError) as error:
            raise can.CanInitializationError(str(error)) from error
        self.channel_info = self._line.description
        self.channel = str(channel)
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    @property
    def oversized(self) -> int:
        """Telegrams left out: payloads longer than 64 bytes, remote requests with a payload."""
        return self._oversize.count

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        while True:
            telegram = self._line.read(timeout)
            if telegram is None:
                if self._line.ended and self._line.lost_reason != "closed":
                    raise can.CanOperationError(f"{self.channel}: {self._line.lost_reason}")
                return None, False
            if telegram.kind != rylutils.Kind.DECODED:
                continue
            if self._oversize.fits(telegram, self.channel):
                return _message(telegram, telegram.first_read_time / 1e9, self.channel, True), False

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        try:
            self._line.send(_encode(msg))
            if timeout:
                self._line.drain(timeout)
        except rylutils.LineError as error:
            raise can.CanOperationError(str(error)) from error

    def shutdown(self) -> None:
        self._line.close()
        super().shutdown()

    @staticmethod
    def _detect_available_configs() -> list:
        return [{"interface": "rylutils", "channel": port.device} for port in rylutils.list_ports()]


class RecordingReader(can.io.generic.MessageReader):
    """The decoded SFM telegrams of a recording (``.rylpcapng``) as python-can messages, in file order.

    ``timestamp`` is the packet's time in seconds (0.0 when the recording does not know it), ``channel``
    the line's name, ``is_rx`` whether the telegram was received (inbound). Payloads over 64 bytes are
    handled as ``oversize`` says (see the module's description)."""

    def __init__(self, file: Any, oversize: str = "skip", **kwargs: Any) -> None:
        if hasattr(file, "read"):
            file = file.name
        self._path = os.fspath(file)
        self._oversize = _Oversize(oversize)
        self._reader = rylutils.RecordingReader(self._path)
        super().__init__(None)

    @property
    def oversized(self) -> int:
        return self._oversize.count

    def __iter__(self) -> Iterator[can.Message]:
        for packet in self._reader:
            telegram = packet.telegram
            if telegram is None or telegram.kind != rylutils.Kind.DECODED or telegram.protocol != rylutils.Protocol.SFM:
                continue
            if not self._oversize.fits(telegram, self._path):
                continue
            lines = self._reader.lines
            channel = lines[packet.line][0] if packet.line < len(lines) else packet.line
            yield _message(telegram, (packet.time or 0) / 1e9, channel,
                           packet.direction != rylutils.Direction.OUTBOUND)

    def stop(self) -> None:
        self._reader.close()


class RecordingWriter(can.io.generic.MessageWriter):
    """Writes python-can messages as SFM telegrams into a recording (``.rylpcapng``) that Wireshark
    with the tool's dissector, ``rylutils scan`` and :class:`RecordingReader` read. Each channel
    becomes a line of the recording; received messages are inbound packets, sent ones outbound. A
    message that is no SFM telegram (an identifier above 0x7fff, an error frame) raises ValueError."""

    def __init__(self, file: Any, settings: str = "", append: bool = False, **kwargs: Any) -> None:
        if append:
            raise ValueError("a recording cannot be appended to; write a new one")
        if hasattr(file, "write"):
            file = file.name
        self._writer = rylutils.RecordingWriter(os.fspath(file))
        self._settings = settings
        self._lines: Dict[Any, int] = {}
        super().__init__(None)

    def on_message_received(self, msg: can.Message) -> None:
        channel = msg.channel if msg.channel is not None else "can"
        line = self._lines.get(channel)
        if line is None:
            line = self._lines[channel] = self._writer.add_line(str(channel), self._settings)
        time = int(round(msg.timestamp * 1e9)) if msg.timestamp > 0 else None
        self._writer.write(_encode(msg), line, time,
                           rylutils.Direction.INBOUND if msg.is_rx else rylutils.Direction.OUTBOUND)

    def stop(self) -> None:
        self._writer.close()
