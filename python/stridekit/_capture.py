"""Reading captures: raw bytes from a device, or pcapng recordings with a clock."""

from __future__ import annotations

import io
import os
from collections.abc import Iterable, Iterator
from typing import BinaryIO

from stridekit._core import MsgType
from stridekit._feed import Feed, Message
from stridekit._pcapng import Interface, Packet, is_pcapng, read_packets

# Bytes of a raw capture handed to the parser at a time.
RAW_PIECE = 64 * 1024


def family_named(name: str) -> MsgType:
    """The device family an interface description names (``Treadmill`` when it names none)."""
    family = getattr(MsgType, name, None) if name and not name.startswith("_") else None
    return family if isinstance(family, MsgType) else MsgType.Treadmill


class CaptureDecoder:
    """Decodes the inbound packets of a pcapng capture: one parser per interface,
    named by the interface's device id, of the family its description names."""

    def __init__(self) -> None:
        self.feeds: dict[Interface, Feed] = {}

    def feed(self, packet: Packet) -> list[Message]:
        if not packet.inbound:
            return []  # what the host sent
        feed = self.feeds.get(packet.interface)
        if feed is None:
            interface = packet.interface
            feed = self.feeds[interface] = Feed(interface.name or "capture", family_named(interface.description))
        return feed.parse(packet.data, packet.timestamp)

    def close(self) -> None:
        for feed in self.feeds.values():
            feed.close()


def raw_messages(stream: BinaryIO, device_id: str, feeds: list[Feed] | None = None) -> Iterator[Message]:
    feed = Feed(device_id, MsgType.Treadmill)
    if feeds is not None:
        feeds.append(feed)
    try:
        while piece := stream.read(RAW_PIECE):
            yield from feed.parse(piece)
    finally:
        feed.close()


def stream_messages(stream: BinaryIO, *, name: str, feeds: list[Feed] | None = None) -> Iterator[Message]:
    """The messages of a capture read from ``stream`` (pcapng or raw, told by its first bytes).
    ``feeds`` (when given) receives each parser used, for its counters."""
    buffered = stream if isinstance(stream, io.BufferedReader) else io.BufferedReader(stream)  # type: ignore[type-var]
    if is_pcapng(buffered.peek(4)[:4]):
        decoder = CaptureDecoder()
        try:
            for packet in read_packets(buffered, name=name):
                new = packet.interface not in decoder.feeds
                messages = decoder.feed(packet)
                if new and feeds is not None and packet.interface in decoder.feeds:
                    feeds.append(decoder.feeds[packet.interface])
                yield from messages
        finally:
            decoder.close()
    else:
        yield from raw_messages(buffered, os.path.basename(name) or "capture", feeds)


def read_capture(path: str | os.PathLike[str]) -> Iterator[Message]:
    """Yields the messages of a capture file, in the order received.

    A pcapng recording (``stridekit-record``, ``open(..., record=PATH)``) gives
    each message's ``received_at`` (seconds since the epoch) and ``device_id``
    from its packet and interface; its outbound packets (what the host sent) are
    not decoded. A raw capture (the device's bytes alone) gives ``received_at``
    None and the file's name as ``device_id``. Damaged frames and noise are
    skipped and logged by the module. Raises OSError when the file cannot be
    read, CaptureFormatError for a malformed pcapng block.
    """
    with open(path, "rb") as f:
        yield from stream_messages(f, name=os.fspath(path))


def packets_of(data: bytes, *, name: str = "capture") -> Iterable[Packet]:
    """The packets of a pcapng capture held in memory."""
    return read_packets(io.BytesIO(data), name=name)
