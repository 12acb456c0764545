"""stridekit-live: treadmills as they run, side by side in a web page.

    stridekit-live tcp://192.168.1.20:4000 tcp://192.168.1.21:4000
    stridekit-live tcp://127.0.0.1:4000 --listen 0.0.0.0:8050 --record sessions/

Exit status: 0 stopped with Ctrl-C, 1 the page could not be served (or a
recording folder could not be made), 2 bad command line.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import datetime
import logging
import os
import re
import socket
import sys
from collections.abc import Sequence

import stridekit
from stridekit._links import ConnectError, DeviceError, parse_url
from stridekit.tools import _ArgumentParser, _run_until_interrupted

from ._view import DeviceView

log = logging.getLogger("stridekit.live")

DEFAULT_LISTEN = "127.0.0.1:8050"
DEFAULT_HISTORY_S = 600.0
# How a lost link is connected again, and a device that cannot be opened tried again.
RECONNECT = stridekit.Reconnect(delays=(0.5, 1.0, 2.0, 5.0))


def listen_address(text: str) -> tuple[str, int]:
    """HOST:PORT (an IPv6 host in brackets) as (host, port). Raises ValueError."""
    host, sep, port_text = text.rpartition(":")
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not sep or not host or not port_text.isdigit() or not 0 <= int(port_text) <= 65535:
        raise ValueError(f"--listen {text!r}: give HOST:PORT, for example 127.0.0.1:8050 (PORT 0 picks a free one)")
    return host, int(port_text)


def _file_name(device_id: str) -> str:
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    return f"{re.sub(r'[^A-Za-z0-9._-]+', '_', device_id).strip('._') or 'device'}-{stamp}.pcapng"


async def follow(view: DeviceView, record_dir: str | None) -> None:
    """Opens the view's device, feeds it every message, connects again when the
    link drops; a device that cannot be opened is tried again. Ends when the
    device's source ends (a capture) or it stops for an error."""
    failures = 0
    while True:
        record = None if record_dir is None else os.path.join(record_dir, _file_name(view.key))
        # A capture replayed ends at its end; a link is connected again.
        reconnect = False if parse_url(view.url).scheme == "file" else RECONNECT
        device = stridekit.open(view.url, device_id=view.key, record=record, reconnect=reconnect)
        try:
            async with device:
                failures = 0
                view.attach(device)
                async for message in device:
                    view.on_message(message)
            view.ended(None)
            return
        except ConnectError as problem:
            view.failed(str(problem))
            delay = RECONNECT.delays[min(failures, len(RECONNECT.delays) - 1)]
            failures += 1
            await asyncio.sleep(delay)
        except (DeviceError, OSError) as problem:  # a capture that cannot be read, a recording that cannot be written
            log.error("%s stopped: %s", view.key, problem)
            view.ended(str(problem))
            return


def _keys(urls: Sequence[str]) -> list[str]:
    """A name per device (from its URL), unique on the page."""
    keys: list[str] = []
    for url in urls:
        base = parse_url(url).device_id or "device"
        key, n = base, 2
        while key in keys:
            key, n = f"{base} ({n})", n + 1
        keys.append(key)
    return keys


def main(argv: Sequence[str] | None = None) -> int:
    p = _ArgumentParser(
        prog="stridekit-live",
        description="Shows treadmills as they run in a web page, side by side: belt speed and gradient, step "
        "time and load left and right, cadence, the current stage and its figures, abnormal-gait events as they "
        "happen, and link health. A lost link is connected again. The page is served on loopback unless "
        "--listen says otherwise; a browser that opens it late gets the last --history seconds. Runs until Ctrl-C.",
    )
    p.add_argument("urls", nargs="+", metavar="URL", help="a device: tcp://HOST:PORT, serial:///dev/ttyX?baud=N, "
                   "ble://ADDRESS?notify=UUID&write=UUID or file://PATH")  # fmt: skip
    p.add_argument("--listen", default=DEFAULT_LISTEN, metavar="HOST:PORT",
                   help=f"where to serve the page (default {DEFAULT_LISTEN}: this machine only; 0.0.0.0:8050 "
                   "serves every network this machine is on)")  # fmt: skip
    p.add_argument("--record", metavar="DIR", help="write each device's pcapng capture into DIR as it goes")
    p.add_argument("--history", type=float, default=DEFAULT_HISTORY_S, metavar="S",
                   help=f"seconds of history the page keeps and a late browser gets (default {DEFAULT_HISTORY_S:g})")  # fmt: skip
    args = p.parse_args(argv)
    try:
        host, port = listen_address(args.listen)
        for url in args.urls:
            parse_url(url)
    except ValueError as problem:
        p.error(str(problem))
    if not args.history > 0:
        p.error("--history must be above 0 seconds")
    try:
        from ._server import LiveServer
    except ImportError as problem:
        print(f"stridekit-live: needs aiohttp and plotly ({problem.name} is missing): pip install 'stridekit[live]'",
              file=sys.stderr)  # fmt: skip
        return 1
    if args.record is not None:
        try:
            os.makedirs(args.record, exist_ok=True)
        except OSError as problem:
            print(f"stridekit-live: cannot make {args.record}: {problem.strerror or problem}", file=sys.stderr)
            return 1
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    # The page counts what the parsers skip (CRC failures, noise): no log line for each.
    logging.getLogger("stridekit.proto").setLevel(logging.CRITICAL)

    async def live(stop: asyncio.Event) -> None:
        views = [DeviceView(key, url, history_s=args.history) for key, url in zip(_keys(args.urls), args.urls)]
        hostname = socket.gethostname().lower()
        server = LiveServer(views, history_s=args.history, allowed_hosts=(host, hostname, f"{hostname}.local"))
        bound = await server.start(host, port)
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        print(f"stridekit-live: {len(views)} device(s) on http://{shown}:{bound[1]}/ ; Ctrl-C stops",
              file=sys.stderr, flush=True)  # fmt: skip
        tasks = [asyncio.get_running_loop().create_task(follow(view, args.record)) for view in views]
        try:
            await stop.wait()
        finally:
            for task in tasks:
                task.cancel()
            for task in tasks:
                with contextlib.suppress(asyncio.CancelledError):
                    await task
            for view in views:
                await view.aclose()
            await server.close()

    try:
        _run_until_interrupted(live)
    except OSError as problem:
        print(f"stridekit-live: cannot serve on {args.listen}: {problem.strerror or problem}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
