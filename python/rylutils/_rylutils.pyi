# SPDX-FileCopyrightText: The RylUtilsCore authors
# SPDX-License-Identifier: MIT
"""Type stubs of the extension module rylutils._rylutils (the names are re-exported by rylutils)."""

import enum
from typing import Dict, List, Optional, Sequence, Tuple, Union

BytesLike = Union[bytes, bytearray, memoryview]

__version__: str

class TelegramError(enum.IntEnum):
    """Which check of a telegram decoder failed."""
    NONE = 0
    MINIMUM_SIZE = 1
    ESC_TOO_SHORT = 2
    FRAMING = 3
    CHECKSUM = 4
    TOO_SHORT = 5
    LENGTH_MISMATCH = 6

class Kind(enum.IntEnum):
    """What a segment of a byte stream holds."""
    DECODED = 0
    REJECTED = 1
    OUTSIDE_FRAME = 2
    INTERRUPTED = 3
    TOO_LONG = 4
    INCOMPLETE = 5
    CUT_BY_LOSS = 6

class Protocol(enum.IntEnum):
    SFM = 0
    ESC = 1

class Direction(enum.IntEnum):
    UNKNOWN = 0
    INBOUND = 1
    OUTBOUND = 2

class SegmentKind(enum.IntEnum):
    """What a recorded packet's bytes are."""
    TELEGRAM = 0
    OUTSIDE_FRAME = 1
    INTERRUPTED = 2
    TOO_LONG = 3
    INCOMPLETE = 4

class ConversionError(ValueError):
    """A malformed telegram: str() is the library's text ("Checksum error", ...)."""
    error: TelegramError

class RecordingError(OSError):
    """A damaged or truncated recording ("truncated block at offset 1234"), or a failed write."""

class LineError(OSError):
    """A line that could not be opened or written, with the library's text."""
    failure: str  # "missing", "permission", "busy", "unsupported", "timeout", "not_open", "write", "other", ...

def telegram_error_text(error: TelegramError) -> str:
    """The decoders' text for ``error``; "ERROR" for ESC_TOO_SHORT, "" for NONE."""
def encode_sfm(id: int, payload: BytesLike = b"", rtr: bool = False) -> bytes:
    """An SFM telegram (STX ... ETX). ValueError for an identifier above 0x7fff or more than 255 bytes."""
class SfmMessage(Sequence[Union[int, bytes, bool]]):
    """A decoded SFM message: the sequence (id, payload, rtr) with named fields, equal to that tuple."""
    def __init__(self, id: int, payload: bytes = b"", rtr: bool = False) -> None: ...
    def __getitem__(self, index: int) -> Union[int, bytes, bool]: ...  # type: ignore[override]
    def __len__(self) -> int: ...
    @property
    def id(self) -> int: ...
    @property
    def payload(self) -> bytes: ...
    @property
    def rtr(self) -> bool: ...

def decode_sfm(telegram: BytesLike) -> SfmMessage:
    """Decodes one complete SFM telegram; ConversionError, with the library's text, for a malformed one."""
def encode_esc(payload: BytesLike) -> bytes:
    """An ESC telegram of ``payload``; never fails."""
def decode_esc(telegram: BytesLike) -> bytes:
    """The payload of one ESC telegram (check byte unverified); b"ERROR" for fewer than 2 bytes;
    ConversionError("Framing Error") for a wrong first or last byte."""

class Telegram:
    """One segment of a received byte stream: a telegram that decoded or was rejected, or bytes that
    are no telegram. Immutable; bytes are copied into a new bytes object on each access."""
    @property
    def kind(self) -> Kind: ...
    @property
    def protocol(self) -> Protocol: ...
    @property
    def offset(self) -> int:
        """Stream offset of the first byte."""
    @property
    def bytes(self) -> bytes:
        """The stream bytes of the segment, as they arrived."""
    @property
    def id(self) -> Optional[int]:
        """The identifier of a decoded SFM telegram; None otherwise."""
    @property
    def rtr(self) -> bool: ...
    @property
    def payload(self) -> bytes:
        """The decoded SFM or ESC payload; empty for anything but a decoded telegram."""
    @property
    def error(self) -> str:
        """The decoder's text for a rejected telegram; "" otherwise."""
    @property
    def error_code(self) -> TelegramError: ...
    @property
    def header_id(self) -> Optional[int]:
        """The identifier that a rejected SFM telegram's (possibly damaged) header names."""
    @property
    def first_read_time(self) -> int:
        """Wall-clock ns since the epoch of the read that brought the first byte; 0 when unknown."""
    @property
    def last_read_time(self) -> int: ...
    @property
    def is_telegram(self) -> bool: ...
    @property
    def is_discarded(self) -> bool: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

class TelegramStream:
    """A byte stream cut into Telegram objects, the same whatever the pieces. One thread at a time
    works on a stream (others wait); the GIL is released while it works on 4 KiB or more."""
    def __init__(self, protocol: Protocol = Protocol.SFM, maximum_frame_size: int = 520) -> None: ...
    def feed(self, data: BytesLike, wall_ns: Optional[int] = None, monotonic_ns: int = 0) -> List[Telegram]:
        """Feeds the bytes of one read (at ``wall_ns``, now when None); returns the values they complete."""
    def finish(self) -> List[Telegram]:
        """Ends the stream: an unfinished frame becomes INCOMPLETE."""
    def cut_by_loss(self) -> List[Telegram]:
        """Ends the stream at a lost line: an unfinished frame becomes CUT_BY_LOSS."""
    @property
    def protocol(self) -> Protocol: ...
    maximum_frame_size: int
    @property
    def position(self) -> int:
        """Bytes fed so far."""
    @property
    def counters(self) -> Dict[str, int]: ...

class Packet:
    """One packet of a recording."""
    @property
    def section(self) -> int: ...
    @property
    def line(self) -> int:
        """The interface (line) within its section."""
    @property
    def time(self) -> Optional[int]:
        """ns since the epoch; None when the recording does not know it."""
    @property
    def direction(self) -> Direction: ...
    @property
    def protocol(self) -> Optional[Protocol]:
        """None for a packet that is not ours."""
    @property
    def kind(self) -> SegmentKind: ...
    @property
    def data(self) -> bytes: ...
    @property
    def telegram(self) -> Optional[Telegram]:
        """What the bytes make, with the offset in the line's stream; None for a packet not ours."""

class _RecordingReader:
    def __init__(self, path: str) -> None: ...
    def next(self) -> Optional[Packet]: ...
    def close(self) -> None: ...
    application: str
    lines: List[Tuple[str, str]]

class _RecordingWriter:
    def __init__(self, path: str, application: str) -> None: ...
    def add_line(self, name: str, description: str) -> int: ...
    def write(self, data: BytesLike, line: int, time: Optional[int], direction: Direction, protocol: Protocol,
              kind: SegmentKind) -> None: ...
    def close(self) -> None: ...
    bytes_written: int

def _segment_kind(kind: Kind) -> SegmentKind: ...
def _available_ports() -> List[Dict[str, Union[str, int]]]: ...

class _Line:
    def __init__(self, name: str, settings: str, protocol: Protocol, reconnect_interval_ms: int) -> None: ...
    def read(self, timeout: Optional[float]) -> Optional[Telegram]: ...
    def ended(self) -> bool: ...
    def lost_reason(self) -> str: ...
    def send(self, data: BytesLike) -> int: ...
    def drain(self, timeout_ms: int) -> None: ...
    def close(self) -> None: ...
    def state(self) -> str: ...
    name: str
    description: str
    device_path: str
