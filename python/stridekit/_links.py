"""Device links: a byte stream to and from one device, however it is carried.

A link reads chunks as the transport delivers them (``b""`` once it has ended)
and writes frames. Connecting that fails raises ConnectError; a link that
breaks while in use reads as ended, after logging why.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import time
import urllib.parse
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass
from typing import Protocol

from stridekit._pcapng import Packet, is_pcapng, read_packets

log = logging.getLogger("stridekit.device")

READ_SIZE = 64 * 1024


class DeviceError(OSError):
    """A device link could not be used. The base of the device API's errors."""


class ConnectError(DeviceError, ConnectionError):
    """Connecting to a device failed (it may succeed later)."""


class DeviceNotFound(ConnectError):
    """The device was not found (a BLE device that does not advertise, a serial port that does not exist)."""


class DeviceClosed(DeviceError):
    """The device was closed, or its link ended, before the operation could be done."""


class NotWritable(DeviceError):
    """The link cannot carry frames to the device (a capture file)."""


class RequestTimeout(DeviceError, TimeoutError):
    """The device did not answer a request in time."""


class Link(Protocol):
    """A connected byte stream to one device."""

    async def read(self) -> bytes:
        """The next chunk as the transport delivered it; ``b""`` once the link has ended."""

    async def write(self, data: bytes) -> None:
        """Writes bytes to the device; raises DeviceError when the link is gone."""

    async def close(self) -> None:
        """Ends the link; safe to call more than once."""


Connector = Callable[[], Awaitable[Link]]


class StreamLink:
    """A link over an asyncio stream pair (TCP, serial)."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, name: str) -> None:
        self.reader, self.writer, self.name = reader, writer, name

    async def read(self) -> bytes:
        try:
            return await self.reader.read(READ_SIZE)
        except (OSError, EOFError) as problem:
            log.warning("link to %s lost: %s", self.name, problem or type(problem).__name__)
            return b""

    async def write(self, data: bytes) -> None:
        if self.writer.is_closing():
            raise DeviceClosed(f"the link to {self.name} is closed")
        try:
            self.writer.write(data)
            await self.writer.drain()
        except OSError as problem:
            raise DeviceClosed(f"writing to {self.name}: {problem}") from problem

    async def close(self) -> None:
        self.writer.close()
        with contextlib.suppress(OSError, asyncio.TimeoutError):
            await asyncio.wait_for(self.writer.wait_closed(), 2.0)


def tcp_connector(host: str, port: int, name: str, timeout: float = 10.0) -> Connector:
    async def connect() -> Link:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        except (OSError, asyncio.TimeoutError) as problem:
            raise ConnectError(f"cannot connect to {name}: {problem or 'timed out'}") from problem
        return StreamLink(reader, writer, name)

    return connect


def serial_connector(path: str, baud: int, name: str) -> Connector:
    async def connect() -> Link:
        try:
            import serial_asyncio_fast
        except ImportError as problem:
            raise DeviceError("serial:// needs pyserial-asyncio-fast: pip install 'stridekit[serial]'") from problem
        if not os.path.exists(path):
            raise DeviceNotFound(f"cannot open {name}: no such port {path}")
        try:
            reader, writer = await serial_asyncio_fast.open_serial_connection(url=path, baudrate=baud)
        except OSError as problem:  # serial.SerialException is an OSError
            raise ConnectError(f"cannot open {name}: {problem}") from problem
        return StreamLink(reader, writer, name)

    return connect


class FileLink:
    """A capture replayed as a link: the inbound packets of a pcapng capture (at
    their recorded pace when ``speed`` is given) or the bytes of a raw capture."""

    def __init__(self, path: str, speed: float | None, interface_name: str | None) -> None:
        self.file = open(path, "rb")  # noqa: SIM115 (closed by close())
        self.path, self.speed, self.interface_name = path, speed, interface_name
        self.pcapng = is_pcapng(self.file.peek(4)[:4])
        self.packets: Iterator[Packet] | None = read_packets(self.file, name=path) if self.pcapng else None
        self.first: tuple[float, float] | None = None  # (recorded, monotonic) of the first packet
        self.received_at: float | None = None  # the recorded time of the last chunk read
        self.held: Packet | None = None

    def first_interface(self) -> tuple[str, str] | None:
        """The name and description of the interface replayed (a pcapng capture
        with an inbound packet), read ahead of the first ``read``."""
        if self.packets is None:
            return None
        if self.held is None:
            self.held = self._next()
        return None if self.held is None else (self.held.interface.name, self.held.interface.description)

    def _next(self) -> Packet | None:
        assert self.packets is not None
        for packet in self.packets:
            if not packet.inbound or not packet.data:
                continue
            if self.interface_name is None:
                self.interface_name = packet.interface.name
            elif packet.interface.name != self.interface_name:
                continue
            return packet
        return None

    async def read(self) -> bytes:
        if self.packets is None:
            await asyncio.sleep(0)  # let listeners run between pieces
            return self.file.read(READ_SIZE)
        packet, self.held = (self.held or self._next()), None
        if packet is not None:
            self.received_at = packet.timestamp
            if self.speed:
                now = time.monotonic()
                if self.first is None:
                    self.first = (packet.timestamp, now)
                due = self.first[1] + (packet.timestamp - self.first[0]) / self.speed
                await asyncio.sleep(max(0.0, due - now))
            else:
                await asyncio.sleep(0)
            return packet.data
        return b""

    async def write(self, data: bytes) -> None:
        raise NotWritable(f"file://{self.path} is a capture: it cannot be written to")

    async def close(self) -> None:
        self.file.close()


@dataclass(frozen=True)
class Target:
    """What a device URL names: how to connect, and the default device id."""

    scheme: str
    connector: Connector
    device_id: str


def _query(parts: urllib.parse.SplitResult, allowed: set[str]) -> dict[str, str]:
    pairs = urllib.parse.parse_qsl(parts.query, keep_blank_values=True, strict_parsing=False)
    query = dict(pairs)
    unknown = sorted(set(query) - allowed)
    if unknown:
        raise ValueError(f"unknown parameter {unknown[0]!r} in {parts.scheme}:// URL (known: {', '.join(sorted(allowed))})")
    return query


def _number(query: dict[str, str], key: str, default: float, url: str, *, positive: bool = True) -> float:
    text = query.get(key)
    if text is None:
        return default
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"{key}={text!r} in {url} is not a number") from None
    if value < 0 or (positive and value == 0) or value != value:
        raise ValueError(f"{key}={text!r} in {url} must be {'above' if positive else 'at least'} 0")
    return value


def parse_url(url: str) -> Target:
    """The link a device URL names. Raises ValueError for a URL that names none."""
    if not isinstance(url, str):
        raise TypeError(f"url must be a str, not {type(url).__name__}")
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme == "tcp":
        _query(parts, set())
        try:
            host, port = parts.hostname, parts.port
        except ValueError:
            raise ValueError(f"bad port in {url!r}") from None
        if not host or port is None:
            raise ValueError(f"{url!r}: a TCP device URL is tcp://HOST:PORT")
        name = f"{host}:{port}"
        return Target(scheme, tcp_connector(host, port, url), name)
    if scheme == "serial":
        query = _query(parts, {"baud"})
        path = urllib.parse.unquote(parts.path)
        if parts.netloc or not path:
            raise ValueError(f"{url!r}: a serial device URL is serial:///dev/ttyX?baud=N")
        baud = _number(query, "baud", 115200, url)
        if baud != int(baud):
            raise ValueError(f"baud={query['baud']!r} in {url} is not a whole number")
        return Target(scheme, serial_connector(path, int(baud), url), os.path.basename(path))
    if scheme == "ble":
        from stridekit import _ble

        query = _query(parts, {"notify", "write", "scan_timeout", "write_size"})
        address = urllib.parse.unquote(parts.netloc + parts.path).strip("/")
        if not address or "notify" not in query or "write" not in query:
            raise ValueError(f"{url!r}: a BLE device URL is ble://ADDRESS?notify=UUID&write=UUID")
        connector = _ble.connector(
            address,
            query["notify"],
            query["write"],
            scan_timeout=_number(query, "scan_timeout", 10.0, url),
            write_size=int(_number(query, "write_size", _ble.WRITE_SIZE, url)),
        )
        return Target(scheme, connector, address)
    if scheme == "file":
        query = _query(parts, {"speed"})
        path = urllib.parse.unquote((parts.netloc or "") + parts.path)
        if not path:
            raise ValueError(f"{url!r}: a capture URL is file://PATH")
        speed = _number(query, "speed", 0.0, url, positive=False) or None

        async def replay() -> Link:
            try:
                return FileLink(path, speed, None)
            except OSError as problem:
                raise DeviceNotFound(f"cannot open {url}: {problem.strerror or problem}") from problem

        return Target(scheme, replay, os.path.splitext(os.path.basename(path))[0])
    raise ValueError(f"{url!r}: not a device URL (tcp://HOST:PORT, serial:///dev/ttyX?baud=N, "
                     "ble://ADDRESS?notify=UUID&write=UUID or file://PATH)")
