"""Reads a treadmill over Bluetooth LE with bleak, and prints its messages.

Connects to the treadmill (by address, or by the name it advertises),
subscribes to its notify characteristic and hands every notification (pieces
of 20 bytes or so) to a MessageParser, writes the device-information request
to its write characteristic once connected, and prints every message as the
demo does (or, with --json, as JSON lines like stridekit-decode). When the
link drops it connects again, with a growing pause between attempts
(bleak-retry-connector does the connecting); Ctrl-C disconnects and stops.

The characteristics are the device's own, not part of the link protocol:
give their UUIDs.

    pip install '.[ble]'
    python examples/ble_treadmill.py AA:BB:CC:DD:EE:FF --notify UUID --write UUID
    python examples/ble_treadmill.py TM7-204815 --notify UUID --write UUID --json
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import pathlib
import re
import signal
import sys
from collections.abc import Awaitable, Callable, Sequence
from typing import Any, Protocol, TextIO

from bleak import BleakScanner
from bleak.backends.device import BLEDevice
from bleak.exc import BleakCharacteristicNotFoundError, BleakError
from bleak_retry_connector import BleakClientWithServiceCache, establish_connection

import stridekit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import demo  # noqa: E402  (the demo's one-line description of each message)

log = logging.getLogger("ble_treadmill")

# A BLE address ("AA:BB:CC:DD:EE:FF"), or the UUID macOS uses in its place.
ADDRESS = re.compile(r"^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$|^[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}$")
WRITE_SIZE = 20  # fits the smallest ATT MTU (23) whatever the link negotiated
RETRY_DELAYS = (1.0, 2.0, 5.0, 10.0, 30.0)  # seconds between attempts, the last one repeated


class Client(Protocol):
    """What is used of a connected bleak client."""

    async def start_notify(self, char_specifier: str, callback: Callable[[Any, bytearray], None]) -> None: ...

    async def write_gatt_char(self, char_specifier: str, data: bytes, response: bool | None = None) -> None: ...

    async def disconnect(self) -> None: ...


# connect(on_disconnect) -> a connected client; on_disconnect() is called when the link drops.
Connector = Callable[[Callable[[], None]], Awaitable[Client]]


class DeviceNotFound(Exception):
    pass


def bleak_connector(target: str, scan_timeout: float = 10.0) -> Connector:
    """Connects with bleak to the device whose address or advertised name is ``target``."""

    async def connect(on_disconnect: Callable[[], None]) -> Client:
        device: BLEDevice | None
        if ADDRESS.match(target):
            device = await BleakScanner.find_device_by_address(target, timeout=scan_timeout)
        else:
            device = await BleakScanner.find_device_by_name(target, timeout=scan_timeout)
        if device is None:
            raise DeviceNotFound(f"no device {target!r} found in {scan_timeout:g} s")
        client = await establish_connection(
            BleakClientWithServiceCache, device, target, disconnected_callback=lambda _client: on_disconnect()
        )
        return client

    return connect


class Bridge:
    """One treadmill: connects, feeds every notification to a MessageParser,
    prints its messages, and connects again when the link drops, until stopped."""

    def __init__(
        self,
        connect: Connector,
        notify_uuid: str,
        write_uuid: str,
        *,
        device_id: str = "treadmill",
        json_lines: bool = False,
        out: TextIO = sys.stdout,
        write_size: int = WRITE_SIZE,
        retry_delays: Sequence[float] = RETRY_DELAYS,
        connection_errors: tuple[type[BaseException], ...] = (BleakError, DeviceNotFound, TimeoutError, OSError),
    ) -> None:
        if write_size < 1:
            raise ValueError("write_size must be at least 1")
        if not retry_delays:
            raise ValueError("retry_delays must not be empty")
        self.connect = connect
        self.notify_uuid, self.write_uuid = notify_uuid, write_uuid
        self.device_id = device_id
        self.json_lines = json_lines
        self.out = out
        self.write_size = write_size
        self.retry_delays = tuple(retry_delays)
        self.connection_errors = connection_errors
        self.messages = 0
        self.connections = 0

    async def run(self, stop: asyncio.Event) -> int:
        """Runs until ``stop`` is set; returns the number of messages printed.
        Raises BleakCharacteristicNotFoundError when the device lacks a
        characteristic given."""
        failures = 0
        while not stop.is_set():
            try:
                connected = await self.session(stop)
            except BleakCharacteristicNotFoundError:
                raise  # a wrong UUID: connecting again will not help
            except self.connection_errors as problem:
                log.warning("connecting to %s failed: %s", self.device_id, problem or type(problem).__name__)
                connected = False
            if stop.is_set():
                break
            failures = 0 if connected else failures + 1
            delay = self.retry_delays[min(failures, len(self.retry_delays) - 1)]
            log.warning("no link to %s; connecting again in %g s", self.device_id, delay)
            await _first(stop.wait(), asyncio.sleep(delay))
        return self.messages

    async def session(self, stop: asyncio.Event) -> bool:
        """One connection, from connecting to the link dropping (or ``stop``).
        False when it was stopped before it connected."""
        loop = asyncio.get_running_loop()
        lost = asyncio.Event()
        session_parser = stridekit.MessageParser(self.device_id, stridekit.MsgType.Treadmill)
        parser: stridekit.MessageParser | None = session_parser
        printing = asyncio.create_task(self.print_messages(session_parser.message_stream()))

        def on_notification(_characteristic: Any, data: bytearray) -> None:
            if parser is not None and data:  # a late notification after the session is dropped
                parser.receive_data(data)

        def on_disconnect() -> None:  # may come from another thread
            loop.call_soon_threadsafe(lost.set)

        client: Client | None = None
        try:
            connecting = asyncio.ensure_future(self.connect(on_disconnect))
            await _first(stop.wait(), connecting)
            if not connecting.done():
                connecting.cancel()
                return False  # stopped while connecting
            client = connecting.result()
            self.connections += 1
            log.info("connected to %s", self.device_id)
            await client.start_notify(self.notify_uuid, on_notification)
            request = stridekit.get_device_info()
            for start in range(0, len(request), self.write_size):
                await client.write_gatt_char(self.write_uuid, request[start : start + self.write_size], response=True)
            await _first(stop.wait(), lost.wait())
            if not stop.is_set():
                log.warning("link to %s lost", self.device_id)
            return True
        finally:
            if client is not None and not lost.is_set():
                try:
                    await client.disconnect()
                except self.connection_errors as problem:
                    log.warning("disconnecting from %s: %s", self.device_id, problem)
            # A frame cut by the drop is not completed by the next link's bytes.
            parser = None  # late notifications are dropped
            session_parser.close()  # the stream ends after the messages already received
            await printing

    async def print_messages(self, stream: stridekit.MessageStream) -> None:
        while True:
            try:
                async for item in stream:
                    self.messages += 1
                    if self.json_lines:
                        print(item.decode(), file=self.out, flush=True)
                    else:
                        msg_id, kind, text = demo.describe(json.loads(item))
                        print(f"  {msg_id:>4}  {kind:<16} {text}", file=self.out, flush=True)
                return
            except stridekit.StreamEnded:  # the parser is gone, unclosed, and everything was read
                return
            except RuntimeError as problem:
                log.warning("message stream: %s", problem)  # Lagged(N), or a message without a JSON form


async def _first(*awaitables: Awaitable[Any]) -> None:
    """Waits until one of ``awaitables`` is done and cancels the others
    (a future passed in is left running)."""
    tasks = [asyncio.ensure_future(a) for a in awaitables]
    owned = [t for t, a in zip(tasks, awaitables) if t is not a]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in owned:
            task.cancel()


async def run_until_interrupted(bridge: Bridge) -> int:
    """Runs ``bridge`` until Ctrl-C (SIGINT) or SIGTERM; returns the number of messages."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    signals = (signal.SIGINT, signal.SIGTERM)
    for sig in signals:
        loop.add_signal_handler(sig, stop.set)
    try:
        return await bridge.run(stop)
    finally:
        for sig in signals:
            loop.remove_signal_handler(sig)


def main(argv: Sequence[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Prints the messages of a treadmill connected over Bluetooth LE.")
    p.add_argument("device", help="the treadmill's address (AA:BB:CC:DD:EE:FF) or advertised name")
    p.add_argument("--notify", required=True, metavar="UUID", help="the characteristic the device notifies its bytes on")
    p.add_argument("--write", required=True, metavar="UUID", help="the characteristic the host writes its frames to")
    p.add_argument("--json", action="store_true", help="print JSON lines (as stridekit-decode) instead of text")
    p.add_argument("--scan-timeout", type=float, default=10.0, metavar="S", help="how long to look for the device (default 10)")
    p.add_argument("--write-size", type=int, default=WRITE_SIZE, metavar="N",
                   help=f"bytes per write (default {WRITE_SIZE}, fits any link)")
    args = p.parse_args(argv)
    if args.write_size < 1:
        p.error("--write-size must be at least 1")
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    logging.getLogger("stridekit").setLevel(logging.WARNING)
    bridge = Bridge(
        bleak_connector(args.device, args.scan_timeout), args.notify, args.write,
        device_id=args.device, json_lines=args.json, write_size=args.write_size,
    )  # fmt: skip
    try:
        count = asyncio.run(run_until_interrupted(bridge))
    except BleakCharacteristicNotFoundError as problem:
        print(f"error: {problem} (check --notify and --write)", file=sys.stderr)
        return 1
    print(f"stopped: {count} messages over {bridge.connections} connection(s)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
