"""A device link's parser and what the device layer asks of it: feed it chunks
with their time, take its messages (at once, or as a stream), read its counters.

Until the module gives typed messages itself, the conversion of its JSON items
to a message lives here alone, in ``_message``; nothing else in the package
reads message JSON.
"""

from __future__ import annotations

import json
from collections.abc import AsyncIterator
from typing import Any

from stridekit._core import MessageParser, MessageStream, MsgType, StreamEnded, StreamLagged

#: The counters of ``Device.stats``, in this order.
STAT_KEYS = ("bytes", "frames", "messages", "crc_failures", "bytes_skipped", "decode_failures", "msg_id_gaps")


def _camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


class Message:
    """A stand-in for the module's typed message: schema field names as attributes."""

    __slots__ = ("json", "kind", "device_id", "received_at", "_body")

    def __init__(self, item: bytes, device_id: str, received_at: float | None) -> None:
        self.json = item
        envelope: dict[str, Any] = json.loads(item)
        ((self.kind, self._body),) = next(iter(envelope.values())).items()
        self.device_id = device_id
        self.received_at = received_at

    def __getattr__(self, name: str) -> Any:
        body: dict[str, Any] = object.__getattribute__(self, "_body")
        kind = object.__getattribute__(self, "kind")
        if kind == "AnalysisResult":
            return body if name == "ga_result" else (body.get("msgId") if name == "msg_id" else None)
        if kind == "DfuFrame":
            return body if name == "dfu_frame" else None
        return body.get(_camel(name))

    def to_dict(self) -> dict[str, Any]:
        result: dict[str, Any] = json.loads(self.json)
        return result

    def __repr__(self) -> str:
        return f"Message({self.json.decode()})"


def _message(item: bytes, device_id: str, received_at: float | None) -> Message:
    return Message(item, device_id, received_at)


class Feed:
    """One parser of one link: ``receive`` each chunk, read ``messages()``, ``close()`` at the end."""

    def __init__(self, device_id: str, family: MsgType) -> None:
        self.device_id = device_id
        self.parser = MessageParser(device_id, family)
        self._bytes = 0
        self._messages = 0
        self._gaps = 0
        self._last_id: int | None = None

    def _count(self, items: list[bytes], received_at: float | None) -> list[Message]:
        messages = [_message(item, self.device_id, received_at) for item in items]
        for message in messages:
            msg_id = message.msg_id
            if msg_id is None:
                msg_id = 0
            if message.kind != "DfuFrame":
                if self._last_id is not None and msg_id > self._last_id:
                    self._gaps += msg_id - self._last_id - 1
                self._last_id = msg_id
        self._messages += len(messages)
        return messages

    def receive(self, data: bytes, received_at: float | None = None) -> None:
        """Feeds one chunk; its messages go to the parser's streams."""
        self.parse(data, received_at)

    def parse(self, data: bytes | memoryview, received_at: float | None = None) -> list[Message]:
        """Feeds one chunk and returns the messages it completed."""
        self._bytes += len(data)
        return self._count(self.parser.parse(data), received_at)

    def messages(self) -> AsyncIterator[Message]:
        """The parser's messages from this call on (the first call: since it was made);
        ends once the parser is closed and every message was read."""
        return self._typed(self.parser.message_stream())

    async def _typed(self, stream: MessageStream) -> AsyncIterator[Message]:
        while True:
            try:
                item = await stream.__anext__()
            except StopAsyncIteration:
                return
            except (StreamLagged, StreamEnded):
                raise
            except RuntimeError:
                continue  # a message without a JSON form (logged by parse())
            yield _message(item, self.device_id, None)

    def close(self) -> None:
        self.parser.close()

    def stats(self) -> dict[str, int]:
        raw = self.parser.stats
        return {
            "bytes": self._bytes,
            "frames": raw["frames_delivered"],
            "messages": self._messages,
            "crc_failures": raw["crc_failures"],
            "bytes_skipped": raw["bytes_dropped"],
            "decode_failures": raw["decode_failures"],
            "msg_id_gaps": self._gaps,
        }
