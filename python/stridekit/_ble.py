"""The Bluetooth LE link: bleak, with bleak-retry-connector to connect.

The device notifies its bytes on one characteristic (pieces of 20 bytes or so)
and reads the host's frames from another; both UUIDs are the device's own.
"""

from __future__ import annotations

import asyncio
import re
from collections.abc import Awaitable, Callable
from typing import Any, Protocol

from stridekit._links import ConnectError, Connector, DeviceClosed, DeviceError, DeviceNotFound, Link, log

# A BLE address ("AA:BB:CC:DD:EE:FF"), or the UUID macOS uses in its place.
ADDRESS = re.compile(r"^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$|^[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}$")
WRITE_SIZE = 20  # fits the smallest ATT MTU (23) whatever the link negotiated


class Client(Protocol):
    """What is used of a connected bleak client."""

    async def start_notify(self, char_specifier: str, callback: Callable[[Any, bytearray], None]) -> None: ...

    async def write_gatt_char(self, char_specifier: str, data: bytes, response: bool | None = None) -> None: ...

    async def disconnect(self) -> None: ...


# connect(on_disconnect) -> a connected client; on_disconnect() is called when the link drops.
ClientConnector = Callable[[Callable[[], None]], Awaitable[Client]]


class CharacteristicNotFound(DeviceError):
    """The device lacks a characteristic the URL names (connecting again will not help)."""


def bleak_connector(target: str, scan_timeout: float = 10.0) -> ClientConnector:
    """Connects with bleak to the device whose address (or advertised name) is ``target``."""

    async def connect(on_disconnect: Callable[[], None]) -> Client:
        try:
            from bleak import BleakScanner
            from bleak.backends.device import BLEDevice
            from bleak_retry_connector import BleakClientWithServiceCache, establish_connection
        except ImportError as problem:
            raise DeviceError("ble:// needs bleak and bleak-retry-connector: pip install 'stridekit[ble]'") from problem
        device: BLEDevice | None
        if ADDRESS.match(target):
            device = await BleakScanner.find_device_by_address(target, timeout=scan_timeout)
        else:
            device = await BleakScanner.find_device_by_name(target, timeout=scan_timeout)
        if device is None:
            raise DeviceNotFound(f"no BLE device {target!r} found in {scan_timeout:g} s")
        client: Client = await establish_connection(
            BleakClientWithServiceCache, device, target, disconnected_callback=lambda _client: on_disconnect()
        )
        return client

    return connect


def _connection_errors() -> tuple[type[BaseException], ...]:
    try:
        from bleak.exc import BleakError
    except ImportError:
        return (OSError, asyncio.TimeoutError)
    return (BleakError, OSError, asyncio.TimeoutError)


def _is_missing_characteristic(problem: BaseException) -> bool:
    try:
        from bleak.exc import BleakCharacteristicNotFoundError
    except ImportError:
        return False
    return isinstance(problem, BleakCharacteristicNotFoundError)


class BleLink:
    """A connected BLE device: notifications in, frames out in pieces of ``write_size``."""

    def __init__(self, client: Client, write_uuid: str, write_size: int, name: str, lost: asyncio.Event,
                 chunks: asyncio.Queue[bytes]) -> None:  # fmt: skip
        self.client, self.write_uuid, self.write_size, self.name = client, write_uuid, write_size, name
        self.lost, self.chunks = lost, chunks
        self.closed = False

    async def read(self) -> bytes:
        if self.closed:
            return b""
        chunk = await self.chunks.get()
        if not chunk:
            self.closed = True
            if self.lost.is_set():
                log.warning("link to %s lost", self.name)
        return chunk

    async def write(self, data: bytes) -> None:
        if self.closed or self.lost.is_set():
            raise DeviceClosed(f"the link to {self.name} is closed")
        try:
            for start in range(0, len(data), self.write_size):
                await self.client.write_gatt_char(self.write_uuid, data[start : start + self.write_size], response=True)
        except _connection_errors() as problem:
            raise DeviceClosed(f"writing to {self.name}: {problem or type(problem).__name__}") from problem

    async def close(self) -> None:
        if self.closed and self.lost.is_set():
            return
        self.closed = True
        self.chunks.put_nowait(b"")
        if not self.lost.is_set():
            try:
                await self.client.disconnect()
            except _connection_errors() as problem:
                log.warning("disconnecting from %s: %s", self.name, problem or type(problem).__name__)


def connector(address: str, notify_uuid: str, write_uuid: str, *, scan_timeout: float, write_size: int) -> Connector:
    """How ``ble://address?notify=...&write=...`` connects."""
    name = f"ble://{address}"
    if write_size < 1:
        raise ValueError("write_size must be at least 1")

    async def connect() -> Link:
        loop = asyncio.get_running_loop()
        lost = asyncio.Event()
        chunks: asyncio.Queue[bytes] = asyncio.Queue()

        def on_disconnect() -> None:  # may come from another thread
            def mark() -> None:
                lost.set()
                chunks.put_nowait(b"")

            loop.call_soon_threadsafe(mark)

        def on_notification(_characteristic: Any, data: bytearray) -> None:
            if data and not lost.is_set():
                chunks.put_nowait(bytes(data))

        errors = _connection_errors()
        try:
            client = await bleak_connector(address, scan_timeout)(on_disconnect)
        except ConnectError:
            raise
        except errors as problem:
            raise ConnectError(f"cannot connect to {name}: {problem or type(problem).__name__}") from problem
        try:
            await client.start_notify(notify_uuid, on_notification)
        except BaseException as problem:
            try:
                await client.disconnect()
            except errors:
                pass
            if _is_missing_characteristic(problem):
                raise CharacteristicNotFound(f"{name}: {problem} (check notify= and write=)") from problem
            if isinstance(problem, errors):
                raise ConnectError(f"cannot subscribe to {name}: {problem or type(problem).__name__}") from problem
            raise
        return BleLink(client, write_uuid, write_size, name, lost, chunks)

    return connect
