"""The live page's web server: the page and its scripts, and one WebSocket per
browser that gets the last minutes at once, then a batch of what changed
every FLUSH_S seconds."""

from __future__ import annotations

import asyncio
import contextlib
import ipaddress
import json
import logging
import time
import urllib.parse
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from importlib import resources
from typing import Any

from aiohttp import WSMsgType, web

from stridekit._core import get_sdk_version

from ._view import DeviceView

log = logging.getLogger("stridekit.live")

# Batches go to the browsers at this pace; the page draws them at the screen's pace.
FLUSH_S = 0.2
# Batches waiting for a slow browser before they are dropped for a fresh snapshot.
MAX_QUEUED = 50
# A browser that takes a batch for longer than this is closed (it connects again by itself).
SEND_TIMEOUT_S = 10.0
STATIC = ("index.html", "live.js", "live.css")
TYPES = {"html": "text/html", "js": "text/javascript", "css": "text/css"}


def plotly_js() -> bytes:
    """The plotting library the page draws with, from the installed plotly package."""
    return (resources.files("plotly") / "package_data" / "plotly.min.js").read_bytes()


def _dumps(message: dict[str, Any]) -> str:
    return json.dumps(message, separators=(",", ":"), allow_nan=False)


class _Browser:
    """One browser's WebSocket and the batches on their way to it."""

    def __init__(self, ws: web.WebSocketResponse) -> None:
        self.ws = ws
        self.queue: deque[str] = deque()
        self.wake = asyncio.Event()
        self.resync = False
        self.joined = False

    def push(self, text: str) -> None:
        if len(self.queue) >= MAX_QUEUED:  # too slow: what it missed comes as a fresh snapshot
            self.queue.clear()
            self.resync = True
        else:
            self.queue.append(text)
        self.wake.set()

    async def send_all(self, snapshot: Callable[[], str]) -> None:
        while True:
            await self.wake.wait()
            self.wake.clear()
            if self.resync:
                self.resync = False
                await asyncio.wait_for(self.ws.send_str(snapshot()), SEND_TIMEOUT_S)
            while self.queue:
                await asyncio.wait_for(self.ws.send_str(self.queue.popleft()), SEND_TIMEOUT_S)


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


class LiveServer:
    """Serves the page of ``views`` on ``host``:``port`` (``start``), flushes
    their batches to every browser until ``close``."""

    def __init__(self, views: Sequence[DeviceView], *, history_s: float, allowed_hosts: Iterable[str] = ()) -> None:
        self.views = list(views)
        self.history_s = history_s
        self.allowed_hosts = {"localhost", *(h.lower() for h in allowed_hosts)}
        self.browsers: set[_Browser] = set()
        self._runner: web.AppRunner | None = None
        self._flusher: asyncio.Task[None] | None = None
        self._plotly = plotly_js()
        self._static = {name: (resources.files(__package__) / "static" / name).read_bytes() for name in STATIC}
        self.address: tuple[str, int] | None = None

    # ---- requests --------------------------------------------------------------------

    def _host_allowed(self, request: web.Request) -> bool:
        """Requests must name this server by an address or a known name (no other site
        reaches the data through a name of its own), and a WebSocket must come from
        this server's own page."""
        try:
            host = urllib.parse.urlsplit("//" + request.host).hostname or ""
        except ValueError:
            return False
        if not (_is_ip(host) or host.lower() in self.allowed_hosts):
            return False
        origin = request.headers.get("Origin")
        return origin is None or origin == f"{request.scheme}://{request.host}"

    @web.middleware
    async def _guard(self, request: web.Request, handler: Callable[[web.Request], Any]) -> web.StreamResponse:
        if not self._host_allowed(request):
            return web.Response(status=403, text="forbidden: unknown host or origin\n")
        response: web.StreamResponse = await handler(request)
        return response

    async def _file(self, request: web.Request) -> web.Response:
        name = request.match_info.get("name", "index.html")
        if name == "plotly.min.js":
            body = self._plotly
        elif name in self._static:
            body = self._static[name]
        else:
            raise web.HTTPNotFound()
        headers = {"Cache-Control": "no-cache", "X-Content-Type-Options": "nosniff"}
        return web.Response(body=body, content_type=TYPES[name.rsplit(".", 1)[1]], charset="utf-8", headers=headers)

    async def _state(self, request: web.Request) -> web.Response:
        return web.Response(text=self.snapshot(), content_type="application/json")

    async def _socket(self, request: web.Request) -> web.WebSocketResponse:
        ws = web.WebSocketResponse(heartbeat=10.0, max_msg_size=4096)
        await ws.prepare(request)
        browser = _Browser(ws)
        self.browsers.add(browser)  # its snapshot goes with the next batch
        sender = asyncio.get_running_loop().create_task(browser.send_all(self.snapshot))
        try:
            # The page sends nothing; reading lets the socket see pings and the close.
            reading = asyncio.ensure_future(self._read_until_closed(ws))
            await asyncio.wait({reading, sender}, return_when=asyncio.FIRST_COMPLETED)
            reading.cancel()
            if sender.done() and not sender.cancelled() and sender.exception() is not None:
                log.info("a browser was too slow and is closed: %s", sender.exception())
        finally:
            self.browsers.discard(browser)
            sender.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await sender
            await ws.close()
        return ws

    @staticmethod
    async def _read_until_closed(ws: web.WebSocketResponse) -> None:
        async for message in ws:
            if message.type == WSMsgType.ERROR:
                return

    # ---- batches ---------------------------------------------------------------------

    def snapshot(self) -> str:
        now = time.time()
        return _dumps({"type": "snapshot", "server_time": now, "history_s": self.history_s,
                       "version": get_sdk_version(), "devices": [v.snapshot(now) for v in self.views]})  # fmt: skip

    def flush(self) -> None:
        """One batch: what changed on every device, to every browser; a browser that
        joined since the last batch gets the whole history instead."""
        now = time.time()
        for view in self.views:
            view.poll()
        updates = [u for u in (v.take_update(now) for v in self.views) if u is not None]
        text = _dumps({"type": "update", "server_time": now, "devices": updates})
        snapshot: str | None = None
        for browser in self.browsers:
            if browser.joined:
                browser.push(text)
            else:
                browser.joined = True
                snapshot = snapshot or self.snapshot()
                browser.push(snapshot)

    async def _flush_forever(self) -> None:
        while True:
            await asyncio.sleep(FLUSH_S)
            self.flush()

    # ---- life --------------------------------------------------------------------------

    async def start(self, host: str, port: int) -> tuple[str, int]:
        app = web.Application(middlewares=[self._guard])
        app.router.add_get("/", self._file)
        app.router.add_get("/static/{name}", self._file)
        app.router.add_get("/state", self._state)
        app.router.add_get("/ws", self._socket)
        app.on_shutdown.append(self._close_sockets)
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=2.0)
        await self._runner.setup()
        site = web.TCPSite(self._runner, host, port)
        await site.start()
        server = site._server
        assert server is not None
        sockets = getattr(server, "sockets", None) or []
        bound = sockets[0].getsockname() if sockets else (host, port)
        self.address = (str(bound[0]), int(bound[1]))
        self._flusher = asyncio.get_running_loop().create_task(self._flush_forever())
        return self.address

    async def _close_sockets(self, app: web.Application) -> None:
        for browser in list(self.browsers):
            await browser.ws.close(code=1001, message=b"server stopped")

    async def close(self) -> None:
        if self._flusher is not None:
            self._flusher.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await self._flusher
        if self._runner is not None:
            await self._runner.cleanup()
