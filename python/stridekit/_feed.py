"""A device link's parser and what the device layer asks of it: feed it chunks
with their time, take its typed messages (at once, or as a stream), read its
counters."""

from __future__ import annotations

from collections.abc import AsyncIterator

from stridekit._core import Message, MessageParser, MsgType

#: The counters of ``Device.stats``, in this order.
STAT_KEYS = ("bytes", "frames", "messages", "crc_failures", "bytes_skipped", "decode_failures", "msg_id_gaps")

__all__ = ["STAT_KEYS", "Feed", "Message"]


class Feed:
    """One parser of one link: ``receive`` each chunk, read ``messages()``, ``close()`` at the end."""

    def __init__(self, device_id: str, family: MsgType) -> None:
        self.device_id = device_id
        self.parser = MessageParser(device_id, family)

    def receive(self, data: bytes | memoryview, received_at: float | None = None) -> None:
        """Feeds one chunk; its messages go to the parser's streams."""
        self.parser.receive_data(data, received_at=received_at)

    def parse(self, data: bytes | memoryview, received_at: float | None = None) -> list[Message]:
        """Feeds one chunk and returns the messages it completed."""
        return self.parser.parse_messages(data, received_at=received_at)

    def messages(self) -> AsyncIterator[Message]:
        """The parser's messages from this call on (the first call: since it was made);
        ends once the parser is closed and every message was read."""
        return self.parser.messages()

    def close(self) -> None:
        self.parser.close()

    def stats(self) -> dict[str, int]:
        raw = self.parser.stats
        return {key: raw[key] for key in STAT_KEYS}
