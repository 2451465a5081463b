# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""The RylUtilsCore library from Python.

- the codec: :func:`encode_sfm`, :func:`decode_sfm`, :func:`encode_esc`, :func:`decode_esc`; a
  malformed telegram raises :class:`ConversionError` with the library's own text;
- :class:`TelegramStream`: bytes in, one :class:`Telegram` object per segment out;
- recordings in pcapng: :func:`read_recording` (an iterator of :class:`Packet`) and
  :class:`RecordingWriter`;
- serial lines: :func:`list_ports` and :class:`Line` (the library's ``SerialLine``, on a thread of
  its own);
- python-can plugins in :mod:`rylutils.pycan`: the interface ``rylutils`` and recordings ending in
  ``.rylpcapng``.

Times are integers in nanoseconds since the Unix epoch, as in the library.
"""

from __future__ import annotations

import os
from typing import Iterator, List, Optional, Union

from ._rylutils import (  # noqa: F401  (the public names of the package)
    ConversionError,
    Direction,
    Kind,
    Packet,
    Protocol,
    RecordingError,
    SegmentKind,
    Telegram,
    TelegramError,
    TelegramStream,
    SfmMessage,
    __version__,
    decode_esc,
    decode_sfm,
    encode_esc,
    encode_sfm,
    telegram_error_text,
)
from . import _rylutils

__all__ = [
    "ConversionError", "Direction", "Kind", "Line", "LineError", "ListPortInfo", "Packet", "Protocol",
    "RecordingError", "RecordingReader", "RecordingWriter", "SegmentKind", "SfmMessage", "Telegram",
    "TelegramError", "TelegramStream", "decode_esc", "decode_sfm", "encode_esc", "encode_sfm", "list_ports",
    "read_recording", "telegram_error_text",
]

BytesLike = Union[bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]"]


# ---------------------------------------------------------------------------------------------
# Recordings


class RecordingReader:
    """The packets of a pcapng recording, one :class:`Packet` at a time, in file order.

    Each packet has its line (``packet.line``, an index into :attr:`lines`), its time (ns since the
    epoch, or None when the recording does not know it), its direction, its protocol (None for a
    packet that is not ours), its segment kind, its bytes (``data``) and, for our packets, the
    :class:`Telegram` that its bytes make (decoded here, with its offset in the line's stream).
    A damaged or truncated file raises :class:`RecordingError`, naming the offset of the block,
    after every whole packet before it. The file is held open until :meth:`close` or the end of a
    ``with`` block."""

    def __init__(self, path: PathLike) -> None:
        self._reader: Optional[_rylutils._RecordingReader] = _rylutils._RecordingReader(os.fspath(path))

    def __iter__(self) -> Iterator[Packet]:
        return self

    def __next__(self) -> Packet:
        if self._reader is None:
            raise StopIteration
        packet = self._reader.next()
        if packet is None:
            raise StopIteration
        return packet

    @property
    def application(self) -> str:
        """Who wrote the section being read (shb_userappl)."""
        return self._live().application

    @property
    def lines(self) -> List[tuple]:
        """The lines of the section read so far, as (name, settings) tuples, by line index."""
        return self._live().lines

    def close(self) -> None:
        if self._reader is not None:
            self._reader.close()
            self._reader = None

    def _live(self) -> _rylutils._RecordingReader:
        if self._reader is None:
            raise ValueError("the recording is closed")
        return self._reader

    def __enter__(self) -> "RecordingReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def read_recording(path: PathLike) -> RecordingReader:
    """Opens a pcapng recording for reading: ``for packet in read_recording(path): ...``."""
    return RecordingReader(path)


class RecordingWriter:
    """Writes a pcapng recording that Wireshark (with the tool's dissector), tshark, capinfos and
    :class:`RecordingReader` read: one line (interface) per :meth:`add_line`, one packet per
    :meth:`write` or :meth:`write_telegram`. Each block is written whole and flushed; a failed
    write raises :class:`RecordingError` and the writer writes nothing more."""

    def __init__(self, path: PathLike, application: str = f"rylutils-python {__version__}") -> None:
        self._writer: Optional[_rylutils._RecordingWriter] = _rylutils._RecordingWriter(os.fspath(path), application)

    def add_line(self, name: str, settings: str = "") -> int:
        """Adds a line (its device name and settings text such as "115200 8N1"); returns its index."""
        return self._live().add_line(name, settings)

    def write(self, data: BytesLike, line: int = 0, time: Optional[int] = None,
              direction: Direction = Direction.INBOUND, protocol: Protocol = Protocol.SFM,
              kind: SegmentKind = SegmentKind.TELEGRAM) -> None:
        """Writes one packet of ``data`` (at least one byte, at most 64 MiB) on ``line``, at ``time``
        (ns since the epoch; None, 0 or before 1970 for an unknown time)."""
        self._live().write(data, line, time, direction, protocol, kind)

    def write_telegram(self, telegram: Telegram, line: int = 0,
                       direction: Direction = Direction.INBOUND) -> None:
        """Writes a :class:`Telegram` value as it came: its bytes, protocol, kind and first read time."""
        time = telegram.first_read_time or None
        self._live().write(telegram.bytes, line, time, direction, telegram.protocol,
                           _rylutils._segment_kind(telegram.kind))

    @property
    def bytes_written(self) -> int:
        return self._live().bytes_written

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._writer = None

    def _live(self) -> _rylutils._RecordingWriter:
        if self._writer is None:
            raise ValueError("the recording is closed")
        return self._writer

    def __enter__(self) -> "RecordingWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# ---------------------------------------------------------------------------------------------
# Serial lines

LineError = getattr(_rylutils, "LineError", OSError)


class ListPortInfo:
    """A serial port of this machine, with the attributes of pyserial's
    ``serial.tools.list_ports_common.ListPortInfo`` (device, name, description, hwid, vid, pid,
    serial_number, manufacturer, product, location, interface) and the stable link ``by_id``.
    As there, ``port[0]``, ``port[1]`` and ``port[2]`` are device, description and hwid."""

    def __init__(self, device: str, description: str = "", by_id: str = "", manufacturer: str = "",
                 serial_number: str = "", vid: int = 0, pid: int = 0) -> None:
        self.device = device
        self.name = os.path.basename(device)
        self.description = description or "n/a"
        self.by_id = by_id or None
        self.manufacturer = manufacturer or None
        self.product = description or None
        self.serial_number = serial_number or None
        self.vid = vid or None
        self.pid = pid or None
        self.location = None
        self.interface = None
        if self.vid is not None:
            self.hwid = f"USB VID:PID={vid:04X}:{pid:04X}" + (f" SER={serial_number}" if serial_number else "")
        else:
            self.hwid = "n/a"

    def usb_description(self) -> str:
        return self.product or self.name

    def usb_info(self) -> str:
        return self.hwid

    def apply_usb_info(self) -> None:
        """Nothing to do: the fields come filled (for pyserial's interface)."""

    def __eq__(self, other: object) -> bool:
        return isinstance(other, ListPortInfo) and self.device == other.device

    def __hash__(self) -> int:
        return hash(self.device)

    def __lt__(self, other: "ListPortInfo") -> bool:
        return self.device < other.device

    def __str__(self) -> str:
        return f"{self.device} - {self.description}"

    def __repr__(self) -> str:
        return f"ListPortInfo({self.device!r}, {self.description!r}, {self.hwid!r})"

    def __getitem__(self, index: int) -> str:
        return (self.device, self.description, self.hwid)[index]


def list_ports() -> List[ListPortInfo]:
    """The serial ports of this machine, sorted by device, as the library's ``SerialLine`` lists them
    (pseudo-terminals are not listed); shaped as ``serial.tools.list_ports.comports()`` gives them."""
    return [ListPortInfo(**entry) for entry in _rylutils._available_ports()]


class Line:
    """A serial line opened with the library's ``SerialLine``: a device path, a bare name in /dev,
    a link in /dev/serial/by-id/ or ``tcp://HOST:PORT``, with settings such as "115200 8N1".

    The line runs on a thread of its own with its own Qt event loop, which cuts what it receives
    into :class:`Telegram` objects (a ``TelegramStream`` of ``protocol``) and queues them for
    :meth:`read` and iteration. It takes the device's lock file and flock() as every ``SerialLine``
    does; :meth:`close` (or the end of a ``with`` block) releases them. A failed open raises
    :class:`LineError` with the library's message (``str(error)``) and why (``error.failure``:
    "missing", "permission", "busy", "unsupported", "timeout" or "other"); bad settings text raises
    ValueError.

    Iterating yields telegrams until the line is lost (a hang-up, a removed device; then
    :attr:`lost_reason` says why) or closed; with ``timeout`` (seconds) set, a wait of longer raises
    TimeoutError. With ``reconnect_interval`` (seconds) the line reopens after a loss and the
    iteration goes on. At most 65536 telegrams wait: beyond that the line stops reading, and the
    kernel and the line's flow control hold the rest."""

    def __init__(self, name: str, settings: str = "115200 8N1", *, protocol: Protocol = Protocol.SFM,
                 timeout: Optional[float] = None, reconnect_interval: float = 0) -> None:
        self.timeout = timeout
        self._line = _rylutils._Line(name, settings, protocol, int(round(reconnect_interval * 1000)))

    def read(self, timeout: Optional[float] = -1.0) -> Optional[Telegram]:
        """The next telegram; None when none came within ``timeout`` seconds (the line's own timeout
        when not given, no limit for None) or when the line has ended."""
        if timeout is not None and timeout < 0:
            timeout = self.timeout
        return self._line.read(timeout)

    def __iter__(self) -> Iterator[Telegram]:
        while True:
            telegram = self._line.read(self.timeout)
            if telegram is not None:
                yield telegram
            elif self._line.ended():
                return
            else:
                raise TimeoutError(f"no telegram from {self.name} within {self.timeout} s")

    @property
    def ended(self) -> bool:
        """True once the line is lost or closed and every telegram it brought has been read."""
        return self._line.ended()

    @property
    def lost_reason(self) -> str:
        """Why the line was last lost ("the line hung up", ...), "closed" after close(), or ""."""
        return self._line.lost_reason()

    @property
    def state(self) -> str:
        """ "open", "opening" (a TCP connection under way), "waiting" (reconnecting) or "closed"."""
        return self._line.state()

    @property
    def name(self) -> str:
        return self._line.name

    @property
    def description(self) -> str:
        """The line for a message, e.g. "/dev/ttyUSB0 at 115200 8N1"."""
        return self._line.description

    @property
    def device_path(self) -> str:
        """The device's real path (links resolved), or HOST:PORT over TCP."""
        return self._line.device_path

    def send(self, data: BytesLike) -> int:
        """Queues ``data`` for the device; returns its size. Raises :class:`LineError` when the line
        is not open. :meth:`drain` waits until it has gone out."""
        return self._line.send(data)

    def send_sfm(self, id: int, payload: BytesLike = b"", rtr: bool = False) -> int:
        return self.send(encode_sfm(id, payload, rtr))

    def send_esc(self, payload: BytesLike) -> int:
        return self.send(encode_esc(payload))

    def drain(self, timeout: float = 10.0) -> None:
        """Waits until everything sent has been transmitted; raises :class:`LineError` on time-out."""
        self._line.drain(int(timeout * 1000))

    def close(self) -> None:
        """Closes the line and releases its lock; what was received stays readable."""
        self._line.close()

    def __enter__(self) -> "Line":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
