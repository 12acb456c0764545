"""Command-line tools of the device API: stridekit-record and stridekit-play.

    stridekit-record tcp://192.168.1.20:4000 -o session.pcapng
    stridekit-play session.pcapng --listen tcp://127.0.0.1:4000 --speed 2 --loop

Exit status: 0 done (or stopped with Ctrl-C), 1 the device or capture could not
be used, 2 bad command line.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import os
import signal
import sys
import time
import urllib.parse
from collections.abc import Awaitable, Callable, Sequence
from typing import NoReturn, TypeVar

import stridekit
from stridekit._links import DeviceError
from stridekit._pcapng import CaptureFormatError, is_pcapng, read_packets

T = TypeVar("T")

# A raw capture has no clock: it is sent in pieces of this size, at this many
# bytes a second (about what a BLE link carries), times --speed.
RAW_PIECE = 20
RAW_RATE = 4000.0


class _ArgumentParser(argparse.ArgumentParser):
    """Usage errors in one line, with a pointer to --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _run_until_interrupted(main: Callable[[asyncio.Event], Awaitable[T]]) -> T:
    """Runs ``main(stop)``; Ctrl-C or SIGTERM sets ``stop``."""

    async def runner() -> T:
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        signals = (signal.SIGINT, signal.SIGTERM)
        for sig in signals:
            loop.add_signal_handler(sig, stop.set)
        try:
            return await main(stop)
        finally:
            for sig in signals:
                loop.remove_signal_handler(sig)

    return asyncio.run(runner())


async def _until(stop: asyncio.Event, work: Awaitable[T]) -> T | None:
    """``work``'s result, or None when ``stop`` is set first (``work`` is cancelled)."""
    task = asyncio.ensure_future(work)
    stopping = asyncio.ensure_future(stop.wait())
    try:
        await asyncio.wait({task, stopping}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        stopping.cancel()
    if task.done():
        return task.result()
    task.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await task
    return None


# ---- stridekit-record ------------------------------------------------------------------


def record_main(argv: Sequence[str] | None = None) -> int:
    p = _ArgumentParser(
        prog="stridekit-record",
        description="Records a device's link to a pcapng capture: every chunk received and every frame "
        "sent, with its time. Stops at the end of the source, after --duration, or with Ctrl-C.",
    )
    p.add_argument("url", help="the device: tcp://HOST:PORT, serial:///dev/ttyX?baud=N, "
                   "ble://ADDRESS?notify=UUID&write=UUID or file://PATH")  # fmt: skip
    p.add_argument("-o", "--output", required=True, metavar="PATH", help="the pcapng capture to write")
    p.add_argument("--device-id", metavar="ID", help="the device's name in the capture (default: from the URL)")
    p.add_argument("--duration", type=float, metavar="S", help="stop after S seconds")
    p.add_argument("--reconnect", action="store_true", help="connect again when the link drops")
    p.add_argument("--request-info", action="store_true", help="ask the device for its information once connected")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    args = p.parse_args(argv)
    if args.duration is not None and not args.duration > 0:
        p.error("--duration must be above 0 seconds")
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    logging.getLogger("stridekit.proto").setLevel(logging.ERROR)
    try:
        device = stridekit.open(args.url, device_id=args.device_id, record=args.output, reconnect=args.reconnect)
    except ValueError as problem:
        p.error(str(problem))
    started = time.monotonic()
    progress = not args.quiet and sys.stderr.isatty()

    def line(final: bool = False) -> None:
        s = device.stats
        text = (f"{args.output}: {s['messages']} messages, {s['bytes']} bytes, {time.monotonic() - started:.0f} s; "
                f"{s['crc_failures']} CRC failures, {s['msg_id_gaps']} messages missing by msg_id")  # fmt: skip
        if final:
            print(("\r" if progress else "") + text, file=sys.stderr)
        elif progress:
            print("\r" + text, end="", file=sys.stderr, flush=True)

    async def record(stop: asyncio.Event) -> None:
        async with device:
            if args.request_info:
                with contextlib.suppress(DeviceError):
                    await device.request_device_info()

            async def drain() -> None:
                last = 0.0
                async for _ in device:
                    if time.monotonic() - last >= 1.0:
                        last = time.monotonic()
                        line()

            work = drain()
            if args.duration is not None:
                work = asyncio.wait_for(drain(), args.duration)
            with contextlib.suppress(asyncio.TimeoutError):
                await _until(stop, work)

    try:
        _run_until_interrupted(record)
    except (DeviceError, OSError) as problem:
        print(f"stridekit-record: {problem}", file=sys.stderr)
        return 1
    line(final=True)
    return 0


# ---- stridekit-play --------------------------------------------------------------------


def _listen_address(url: str) -> tuple[str, int]:
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port
    except ValueError:
        port = None
    if parts.scheme != "tcp" or not parts.hostname or port is None:
        raise ValueError(f"--listen {url!r}: give tcp://HOST:PORT (PORT 0 picks a free one)")
    return parts.hostname, port


def _load(path: str) -> list[tuple[float | None, bytes]]:
    """(recorded time or None, bytes) of each inbound chunk of a capture."""
    with open(path, "rb") as f:
        if not is_pcapng(f.peek(4)[:4]):
            data = f.read()
            return [(None, data[i : i + RAW_PIECE]) for i in range(0, len(data), RAW_PIECE)]
        first: str | None = None
        chunks: list[tuple[float | None, bytes]] = []
        for packet in read_packets(f, name=path):
            if not packet.inbound or not packet.data:
                continue
            first = packet.interface.name if first is None else first
            if packet.interface.name == first:  # the first device of the capture
                chunks.append((packet.timestamp, packet.data))
        return chunks


async def _serve_one(chunks: list[tuple[float | None, bytes]], speed: float, loop_forever: bool,
                     reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> int:  # fmt: skip
    """Sends the capture to one client at its pace; what the client writes is read and dropped."""

    async def discard() -> None:
        with contextlib.suppress(OSError):
            while await reader.read(4096):
                pass

    discarding = asyncio.create_task(discard())
    sent = 0
    try:
        while True:
            start = time.monotonic()
            origin = chunks[0][0] if chunks and chunks[0][0] is not None else 0.0
            for i, (stamp, data) in enumerate(chunks):
                if speed > 0:
                    offset = (stamp - origin) if stamp is not None else i * RAW_PIECE / RAW_RATE
                    delay = start + offset / speed - time.monotonic()
                    if delay > 0:
                        await asyncio.sleep(delay)
                writer.write(data)
                await writer.drain()
                sent += len(data)
            if not loop_forever:
                break
    except OSError:
        pass  # the client went away
    finally:
        discarding.cancel()
        writer.close()
        with contextlib.suppress(OSError, asyncio.TimeoutError):
            await asyncio.wait_for(writer.wait_closed(), 2.0)
    return sent


def play_main(argv: Sequence[str] | None = None) -> int:
    p = _ArgumentParser(
        prog="stridekit-play",
        description="Serves a capture as a device over TCP: every client that connects gets the capture "
        "from its start, at its recorded pace (a raw capture: 20-byte pieces at 4000 bytes/s), times "
        "--speed, and is closed at its end (with --loop: it starts again). Clients are served side by "
        "side, each its own replay; with none it waits. What clients send is read and dropped. Runs "
        "until Ctrl-C (with --once: until the first client has had the whole capture).",
    )
    p.add_argument("capture", help="a pcapng capture (stridekit-record) or the raw bytes of a device")
    p.add_argument("--listen", required=True, metavar="tcp://HOST:PORT", help="where to serve it (PORT 0: a free port)")
    p.add_argument("--speed", type=float, default=1.0, metavar="S",
                   help="pace: 1 as recorded (default), 2 twice as fast, 0 as fast as possible")  # fmt: skip
    p.add_argument("--loop", action="store_true", help="start again from the beginning at the end, until the client leaves")
    p.add_argument("--once", action="store_true", help="stop after the first client has had the whole capture")
    args = p.parse_args(argv)
    if not args.speed >= 0:
        p.error("--speed must be 0 or more")
    try:
        host, port = _listen_address(args.listen)
    except ValueError as problem:
        p.error(str(problem))
    try:
        chunks = _load(args.capture)
    except (OSError, CaptureFormatError) as problem:
        print(f"stridekit-play: cannot read {args.capture}: {getattr(problem, 'strerror', None) or problem}", file=sys.stderr)
        return 1
    if not chunks:
        print(f"stridekit-play: {args.capture} holds no bytes received from a device", file=sys.stderr)
        return 1
    total = sum(len(d) for _, d in chunks)
    stamps = [t for t, _ in chunks if t is not None]
    length = (stamps[-1] - stamps[0]) if stamps else len(chunks) * RAW_PIECE / RAW_RATE

    async def play(stop: asyncio.Event) -> None:
        clients = 0
        done = asyncio.Event()

        async def client(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
            nonlocal clients
            clients += 1
            number = clients
            peer = writer.get_extra_info("peername")
            print(f"client {number} ({peer[0]}:{peer[1]}) connected", file=sys.stderr, flush=True)
            sent = await _serve_one(chunks, args.speed, args.loop, reader, writer)
            print(f"client {number}: {sent} bytes sent, closed", file=sys.stderr, flush=True)
            if args.once:
                done.set()

        server = await asyncio.start_server(client, host, port)
        bound = server.sockets[0].getsockname()
        pace = "as fast as possible" if args.speed == 0 else f"at {args.speed:g}x its pace"
        print(f"serving {args.capture} ({len(chunks)} chunks, {total} bytes, {length:.1f} s) on "
              f"tcp://{bound[0]}:{bound[1]} {pace}; Ctrl-C stops", file=sys.stderr, flush=True)  # fmt: skip
        try:
            await _until(stop, done.wait())
        finally:
            server.close()
            # Each client's task is cancelled with the loop; wait_closed would wait for them.
        print(f"stopped after {clients} client(s)", file=sys.stderr)

    try:
        _run_until_interrupted(play)
    except OSError as problem:
        print(f"stridekit-play: cannot listen on {args.listen}: {problem.strerror or problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(play_main() if os.path.basename(sys.argv[0]).endswith("play") else record_main())
