"""A device by URL: one link, one task that reads it into a parser, the parser's
messages for every listener, requests, recording, and reconnecting."""

from __future__ import annotations

import asyncio
import contextlib
import os
import time
from collections import deque
from collections.abc import AsyncGenerator, AsyncIterator, Sequence
from dataclasses import dataclass
from types import TracebackType

from stridekit._core import MsgType, StreamEnded, StreamLagged, get_device_info, get_sdk_version
from stridekit._feed import STAT_KEYS, Feed, Message
from stridekit._links import ConnectError, DeviceClosed, DeviceError, FileLink, Link, RequestTimeout, log, parse_url
from stridekit._pcapng import CaptureWriter
from stridekit._capture import family_named

# A file replayed as fast as possible waits while a listener is this many messages
# behind, so that none falls out of the parser's queue (16384 messages).
FILE_HIGH_WATER = 4096
# Bytes fed between two looks at the listeners' backlog.
FILE_CHECK_BYTES = 16 * 1024
# Links whose messages are held for a first listener that has not come yet.
UNCLAIMED_LINKS = 8


@dataclass(frozen=True)
class Reconnect:
    """How a lost link is connected again: after ``delays[i]`` seconds for the
    i-th consecutive failed attempt (the last delay repeated); after ``attempts``
    consecutive failures (None: never) the link is given up and the device ends."""

    delays: Sequence[float] = (0.5, 1.0, 2.0, 5.0, 10.0, 30.0)
    attempts: int | None = None

    def __post_init__(self) -> None:
        if not self.delays or any(d < 0 for d in self.delays):
            raise ValueError("Reconnect delays must be a non-empty sequence of seconds >= 0")
        if self.attempts is not None and self.attempts < 1:
            raise ValueError("Reconnect attempts must be at least 1 (or None)")


class _Listener:
    def __init__(self) -> None:
        self.streams: deque[AsyncIterator[Message]] = deque()
        self.wake = asyncio.Event()
        self.consumed = 0


class Device:
    """One device opened by ``stridekit.open``: iterate it for its messages."""

    def __init__(self, url: str, *, device_id: str | None = None, record: str | os.PathLike[str] | None = None,
                 reconnect: bool | Reconnect = False) -> None:  # fmt: skip
        target = parse_url(url)
        if device_id is not None and not isinstance(device_id, str):
            raise TypeError(f"device_id must be a str, not {type(device_id).__name__}")
        if not isinstance(reconnect, (bool, Reconnect)):
            raise TypeError("reconnect must be a bool or a stridekit.Reconnect")
        self.url = url
        self.device_id = device_id if device_id is not None else target.device_id
        self.family = MsgType.Treadmill
        self._named = device_id is not None
        self._connect = target.connector
        self._scheme = target.scheme
        self._reconnect = Reconnect() if reconnect is True else (reconnect or None)
        self._record_path = record
        self._recorder: CaptureWriter | None = None
        self._interface = 0
        self._link: Link | None = None
        self._feed: Feed | None = None
        self._feeds: list[Feed] = []
        self._listeners: set[_Listener] = set()
        self._unclaimed: list[tuple[Feed, AsyncIterator[Message]]] = []  # held for the first listener
        self._claimed = False
        self._task: asyncio.Task[None] | None = None
        self._finished = False
        self._error: BaseException | None = None
        self._done = asyncio.Event()
        self._drained = asyncio.Event()
        self.connections = 0

    # ---- life ----------------------------------------------------------------------

    async def _open(self) -> None:
        link = await self._connect()
        try:
            if isinstance(link, FileLink):
                found = link.first_interface()
                if found is not None:
                    if not self._named and found[0]:
                        self.device_id = found[0]
                    self.family = family_named(found[1])
            if self._record_path is not None:
                self._recorder = CaptureWriter(self._record_path, application=f"stridekit {get_sdk_version()}")
                self._interface = self._recorder.add_interface(self.device_id, _family_name(self.family))
        except BaseException:
            await link.close()
            raise
        self._attach(link)
        self._task = asyncio.get_running_loop().create_task(self._run(), name=f"stridekit device {self.device_id}")

    def _attach(self, link: Link) -> None:
        """A connected link and a fresh parser for it; every listener subscribes before a byte is fed."""
        self._link = link
        self.connections += 1
        feed = self._feed = Feed(self.device_id, self.family)
        self._feeds.append(feed)
        if self._listeners:
            for listener in self._listeners:
                listener.streams.append(feed.messages())
                listener.wake.set()
        elif not self._claimed:
            self._unclaimed.append((feed, feed.messages()))
            del self._unclaimed[:-UNCLAIMED_LINKS]

    async def _detach(self) -> None:
        link, self._link = self._link, None
        if self._feed is not None:
            self._feed.close()  # its streams end after the messages already received
            self._feed = None
        if link is not None:
            await link.close()

    async def _run(self) -> None:
        try:
            while True:
                await self._pump()
                await self._detach()
                if self._reconnect is None or not await self._reconnected(self._reconnect):
                    return
        except asyncio.CancelledError:
            raise
        except BaseException as problem:  # a capture that cannot be read, a recording that cannot be written
            log.error("device %s stopped: %s", self.device_id, problem)
            self._error = problem
        finally:
            await self._detach()
            self._finish()

    async def _pump(self) -> None:
        link, feed = self._link, self._feed
        assert link is not None and feed is not None
        replay = link if isinstance(link, FileLink) else None
        paced = replay is not None and replay.speed is not None
        since_check = 0
        while chunk := await link.read():
            if replay is None:
                received_at: float | None = time.time()
            else:
                received_at = replay.received_at
            if self._recorder is not None:
                self._recorder.write(self._interface, time.time() if received_at is None else received_at, chunk)
            feed.receive(chunk, received_at)
            if replay is not None and not paced:
                since_check += len(chunk)
                if since_check >= FILE_CHECK_BYTES:
                    since_check = 0
                    await self._wait_for_listeners()

    async def _wait_for_listeners(self) -> None:
        """Holds a replay back while a listener is far behind."""
        while True:
            produced = self._produced()
            if all(produced - listener.consumed < FILE_HIGH_WATER for listener in self._listeners):
                return
            self._drained.clear()
            await self._drained.wait()

    async def _reconnected(self, policy: Reconnect) -> bool:
        failures = 0
        while True:
            delay = policy.delays[min(failures, len(policy.delays) - 1)]
            log.warning("no link to %s; connecting again in %g s", self.device_id, delay)
            await asyncio.sleep(delay)
            try:
                link = await self._connect()
            except ConnectError as problem:
                failures += 1
                log.warning("connecting to %s failed: %s", self.device_id, problem)
                if policy.attempts is not None and failures >= policy.attempts:
                    log.warning("giving up on %s after %d attempts", self.device_id, failures)
                    return False
                continue
            log.info("connected to %s again", self.device_id)
            self._attach(link)
            return True

    def _finish(self) -> None:
        self._finished = True
        for listener in self._listeners:
            listener.wake.set()
        self._drained.set()
        if self._recorder is not None:
            self._recorder.close()
        self._done.set()

    async def close(self) -> None:
        """Closes the link and ends every listener after the messages already received."""
        task = self._task
        if task is not None and not task.done():
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        elif task is None and not self._finished:
            self._finish()

    async def wait_closed(self) -> None:
        """Waits until the source has ended (or the device was closed)."""
        await self._done.wait()

    async def __aenter__(self) -> Device:
        await self._open()
        return self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:  # fmt: skip
        await self.close()

    # ---- messages --------------------------------------------------------------------

    def _produced(self) -> int:
        return sum(feed.stats()["messages"] for feed in self._feeds)

    def _subscribe(self, *, claim: bool) -> _Listener:
        listener = _Listener()
        covered: Feed | None = None
        if claim and not self._claimed:
            # The first listener: every message since the device was opened.
            self._claimed = True
            listener.streams.extend(stream for _, stream in self._unclaimed)
            covered = self._unclaimed[-1][0] if self._unclaimed else None
            self._unclaimed = []
        else:
            listener.consumed = self._produced()  # its messages start here
        if self._feed is not None and self._feed is not covered:
            listener.streams.append(self._feed.messages())
        self._listeners.add(listener)
        return listener

    async def _listen(self, listener: _Listener) -> AsyncGenerator[Message, None]:
        try:
            while True:
                if listener.streams:
                    stream = listener.streams[0]
                    while True:
                        try:
                            async for message in stream:
                                listener.consumed += 1
                                if listener.consumed % 256 == 0:
                                    self._drained.set()
                                yield message
                            break
                        except StreamLagged as lag:
                            listener.consumed += lag.missed
                            log.warning("a listener of %s fell behind: %d messages lost", self.device_id, lag.missed)
                        except StreamEnded:
                            break
                    listener.streams.popleft()
                    self._drained.set()
                    continue
                if self._finished:
                    if self._error is not None:
                        raise DeviceError(f"device {self.device_id} stopped: {self._error}") from self._error
                    return
                listener.wake.clear()
                await listener.wake.wait()
        finally:
            self._listeners.discard(listener)
            self._drained.set()

    def messages(self) -> AsyncIterator[Message]:
        """Every message received from now on (the first listener: every one since the
        device was opened), across reconnections; ends when the source has ended or
        the device is closed. Every listener sees every message."""
        return self._listen(self._subscribe(claim=True))

    def __aiter__(self) -> AsyncIterator[Message]:
        return self.messages()

    # ---- sending ---------------------------------------------------------------------

    async def send(self, frame: bytes | bytearray | memoryview) -> None:
        """Writes a frame (from ``stridekit.get_device_info()``, ``wrap_message()``...) to the device.
        Raises DeviceClosed when the device is closed or its link is down."""
        if not isinstance(frame, (bytes, bytearray, memoryview)):
            raise TypeError(f"frame must be bytes, bytearray or memoryview, not {type(frame).__name__}")
        link = self._link
        if link is None:
            raise DeviceClosed(f"{self.device_id}: the device is closed" if self._finished
                               else f"{self.device_id}: the link is down (connecting again)")  # fmt: skip
        data = bytes(frame)
        await link.write(data)
        if self._recorder is not None:
            self._recorder.write(self._interface, time.time(), data, outbound=True)

    async def request_device_info(self, timeout: float = 5.0) -> Message:
        """Asks the device for its information and returns the message that answers
        (the first device-info message received after the request was sent).
        Raises RequestTimeout after ``timeout`` seconds, DeviceClosed when the link
        ends first."""
        if timeout <= 0:
            raise ValueError("timeout must be above 0 seconds")
        listener = self._subscribe(claim=False)
        replies = self._listen(listener)
        try:
            await self.send(get_device_info())

            async def reply() -> Message:
                async for message in replies:
                    if message.device_info is not None:
                        return message
                raise DeviceClosed(f"{self.device_id}: the link ended before the device answered")

            try:
                return await asyncio.wait_for(reply(), timeout)
            except asyncio.TimeoutError:
                raise RequestTimeout(f"{self.device_id}: no device information within {timeout:g} s") from None
        finally:
            self._listeners.discard(listener)
            await replies.aclose()

    # ---- counters --------------------------------------------------------------------

    @property
    def stats(self) -> dict[str, int]:
        """What the module counted on this device's bytes, summed over every connection:
        bytes, frames, messages, crc_failures, bytes_skipped, decode_failures, msg_id_gaps."""
        total = dict.fromkeys(STAT_KEYS, 0)
        for feed in self._feeds:
            for key, value in feed.stats().items():
                total[key] += value
        return total

    @property
    def state(self) -> str:
        """The link's state: "connected", "connecting" (not yet, or again after it was
        lost) or "closed" (the device was closed, or its source ended)."""
        return "closed" if self._finished else ("connected" if self._link is not None else "connecting")

    def __repr__(self) -> str:
        return f"<stridekit.Device {self.device_id!r} {self.url} {self.state}>"


def _family_name(family: MsgType) -> str:
    for name in dir(MsgType):
        if not name.startswith("_") and getattr(MsgType, name) == family and isinstance(getattr(MsgType, name), MsgType):
            return name
    return "Treadmill"


def open(url: str, *, device_id: str | None = None, record: str | os.PathLike[str] | None = None,  # noqa: A001
         reconnect: bool | Reconnect = False) -> Device:  # fmt: skip
    """Opens a device by URL, as an async context manager::

        async with stridekit.open("tcp://192.168.1.20:4000") as device:
            info = await device.request_device_info()
            async for msg in device:
                ...

    URLs: ``tcp://HOST:PORT``, ``serial:///dev/ttyUSB0?baud=115200``,
    ``ble://ADDRESS?notify=UUID&write=UUID``, ``file://PATH`` (a capture, replayed as
    fast as possible, or as recorded with ``?speed=1``). ``device_id`` names the
    device in its messages (default: from the URL, or the capture's interface).
    ``record`` writes every chunk received and every frame sent to a pcapng capture.
    ``reconnect`` (True, or a ``Reconnect``) connects a lost link again with back-off
    and a fresh parser; without it, a lost link ends the device's messages.
    Raises ValueError for a URL that names no device, ConnectError (a DeviceError)
    when the first connection fails.
    """
    return Device(url, device_id=device_id, record=record, reconnect=reconnect)
