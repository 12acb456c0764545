"""Captures with a clock: the few pcapng blocks a recording of device links needs.

A recording is a pcapng file: a Section Header Block, one Interface Description
Block per device link (link type LINKTYPE_USER0, ``if_name`` the device id,
``if_description`` the device family's name, timestamps in microseconds), and
one Enhanced Packet Block per chunk of bytes as one read of the link gave it,
stamped with the time it was received and marked inbound (from the device) or
outbound (a frame the host sent) in ``epb_flags``.

The blocks are read and written with ``struct``: the readers available on the
package index either drop each packet's interface and direction (dpkt's
iterator yields timestamp and bytes only, from the first interface of the first
section) or build an object per block and option, several times slower than
this loop on captures of small chunks.
"""

from __future__ import annotations

import logging
import os
import struct
from collections.abc import Iterator
from dataclasses import dataclass
from typing import BinaryIO, Final

log = logging.getLogger("stridekit.capture")

SHB_TYPE: Final = 0x0A0D0D0A
IDB_TYPE: Final = 0x00000001
EPB_TYPE: Final = 0x00000006
BYTE_ORDER_MAGIC: Final = 0x1A2B3C4D
LINKTYPE_USER0: Final = 147

#: ``epb_flags`` direction values (bits 0-1).
DIRECTION_UNKNOWN: Final = 0
INBOUND: Final = 1
OUTBOUND: Final = 2

_OPT_END = 0
_OPT_SHB_USERAPPL = 4
_OPT_IF_NAME = 2
_OPT_IF_DESCRIPTION = 3
_OPT_IF_TSRESOL = 9
_OPT_EPB_FLAGS = 2

_READ_AHEAD = 1 << 20


def is_pcapng(head: bytes) -> bool:
    """Whether a file beginning with ``head`` is pcapng (its first block a Section Header Block)."""
    return len(head) >= 4 and int.from_bytes(head[:4], "little") == SHB_TYPE


@dataclass(frozen=True)
class Interface:
    """One device link of a capture: ``name`` the device id, ``description`` its family."""

    name: str
    description: str
    linktype: int
    units_per_second: int
    section: int
    index: int


@dataclass(frozen=True)
class Packet:
    """One chunk of bytes of a link, as one read gave it (or one frame the host sent)."""

    interface: Interface
    timestamp: float  # seconds since the epoch
    data: bytes
    direction: int  # INBOUND, OUTBOUND or DIRECTION_UNKNOWN

    @property
    def inbound(self) -> bool:
        """Received from the device (or of no stated direction)."""
        return self.direction != OUTBOUND


class CaptureFormatError(ValueError):
    """A file that is not a readable pcapng capture."""


def _options(body: bytes, start: int, order: str) -> Iterator[tuple[int, bytes]]:
    head = struct.Struct(order + "HH")
    pos = start
    while pos + 4 <= len(body):
        code, length = head.unpack_from(body, pos)
        if code == _OPT_END:
            return
        value = body[pos + 4 : pos + 4 + length]
        pos += 4 + ((length + 3) & ~3)
        yield code, value


def _units(tsresol: int) -> int:
    return int(2 ** (tsresol & 0x7F) if tsresol & 0x80 else 10**tsresol)


def _text(value: bytes) -> str:
    return value.rstrip(b"\0").decode("utf-8", errors="replace")


def read_packets(stream: BinaryIO, *, name: str = "capture") -> Iterator[Packet]:
    """Every Enhanced Packet Block of a pcapng stream, in file order.

    Each section's byte order is honoured and several sections are read; other
    blocks are skipped. A truncated last block ends the capture with a warning
    (a recorder may have been stopped mid-write). Raises CaptureFormatError when
    the stream does not begin with a Section Header Block or a block is malformed.
    """
    buf = b""
    pos = 0
    section = -1
    order = "<"
    interfaces: list[Interface] = []

    def need(n: int) -> bool:
        nonlocal buf, pos
        if len(buf) - pos >= n:
            return True
        buf = buf[pos:] + stream.read(max(n - (len(buf) - pos), _READ_AHEAD))
        pos = 0
        return len(buf) >= n

    while True:
        if not need(12):
            if len(buf) - pos:
                log.warning("%s: the last block is cut short (%d bytes); the capture ends there", name, len(buf) - pos)
            return
        block_type = int.from_bytes(buf[pos : pos + 4], "little" if order == "<" else "big")
        if block_type == SHB_TYPE:
            magic = buf[pos + 8 : pos + 12]
            if magic == BYTE_ORDER_MAGIC.to_bytes(4, "little"):
                order = "<"
            elif magic == BYTE_ORDER_MAGIC.to_bytes(4, "big"):
                order = ">"
            else:
                raise CaptureFormatError(f"{name}: section header with an unknown byte-order magic {magic.hex()}")
            section += 1
            interfaces = []
        elif section < 0:
            raise CaptureFormatError(f"{name}: not a pcapng capture (no section header block first)")
        (length,) = struct.unpack_from(order + "I", buf, pos + 4)
        if length < 12 or length % 4:
            raise CaptureFormatError(f"{name}: block of bad length {length} in section {section}")
        if not need(length):
            log.warning("%s: the last block is cut short (%d of %d bytes); the capture ends there", name, len(buf) - pos, length)
            return
        body = buf[pos + 8 : pos + length - 4]
        pos += length
        if block_type == EPB_TYPE:
            if len(body) < 20:
                raise CaptureFormatError(f"{name}: enhanced packet block too short")
            if_id, high, low, captured, _original = struct.unpack_from(order + "IIIII", body)
            if if_id >= len(interfaces) or 20 + captured > len(body):
                raise CaptureFormatError(f"{name}: packet of an undescribed interface or beyond its block")
            direction = DIRECTION_UNKNOWN
            options_at = 20 + ((captured + 3) & ~3)
            if options_at < len(body):
                for code, value in _options(body, options_at, order):
                    if code == _OPT_EPB_FLAGS and len(value) == 4:
                        direction = struct.unpack(order + "I", value)[0] & 3
            interface = interfaces[if_id]
            yield Packet(interface, ((high << 32) | low) / interface.units_per_second, body[20 : 20 + captured], direction)
        elif block_type == IDB_TYPE:
            if len(body) < 8:
                raise CaptureFormatError(f"{name}: interface description block too short")
            linktype, _reserved, _snaplen = struct.unpack_from(order + "HHI", body)
            if_name, description, units = "", "", 10**6
            for code, value in _options(body, 8, order):
                if code == _OPT_IF_NAME:
                    if_name = _text(value)
                elif code == _OPT_IF_DESCRIPTION:
                    description = _text(value)
                elif code == _OPT_IF_TSRESOL and value:
                    units = _units(value[0])
            interfaces.append(Interface(if_name, description, linktype, units, section, len(interfaces)))


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + value + b"\0" * (-len(value) % 4)


def _block(block_type: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", block_type, length) + body + struct.pack("<I", length)


class CaptureWriter:
    """Writes a pcapng capture: ``add_interface`` per device link, then ``write``
    per chunk. Each packet is flushed to the file as it is written, so a capture
    cut short by a killed recorder keeps everything before its last block."""

    def __init__(self, path: str | os.PathLike[str], *, application: str) -> None:
        self._file: BinaryIO = open(path, "wb")  # noqa: SIM115 (closed by close())
        self.packets = 0
        self._count = 0
        end = _option(_OPT_END, b"")
        body = struct.pack("<IHHq", BYTE_ORDER_MAGIC, 1, 0, -1) + _option(_OPT_SHB_USERAPPL, application.encode()) + end
        self._file.write(_block(SHB_TYPE, body))
        self._file.flush()

    def add_interface(self, name: str, description: str) -> int:
        """A device link: ``name`` its device id, ``description`` its family's name. Returns its index."""
        options = _option(_OPT_IF_NAME, name.encode()) + _option(_OPT_IF_DESCRIPTION, description.encode())
        body = struct.pack("<HHI", LINKTYPE_USER0, 0, 0) + options + _option(_OPT_END, b"")
        self._file.write(_block(IDB_TYPE, body))
        self._file.flush()
        self._count += 1
        return self._count - 1

    def write(self, interface: int, timestamp: float, data: bytes, *, outbound: bool = False) -> None:
        """One chunk of a link, received (or, ``outbound``, sent) at ``timestamp`` (seconds since the epoch)."""
        if not 0 <= interface < self._count:
            raise ValueError(f"no interface {interface} in this capture")
        micros = round(timestamp * 1_000_000)
        flags = _option(_OPT_EPB_FLAGS, struct.pack("<I", OUTBOUND if outbound else INBOUND)) + _option(_OPT_END, b"")
        head = struct.pack("<IIIII", interface, micros >> 32, micros & 0xFFFFFFFF, len(data), len(data))
        self._file.write(_block(EPB_TYPE, head + bytes(data) + b"\0" * (-len(data) % 4) + flags))
        self._file.flush()
        self.packets += 1

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> CaptureWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
