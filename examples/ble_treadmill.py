"""Reads a treadmill over Bluetooth LE, and prints its messages.

A thin user of ``stridekit.open("ble://...")``: the package connects (bleak,
with bleak-retry-connector), subscribes to the notify characteristic, feeds
every notification to the device's parser and connects again with a growing
pause when the link drops. This script asks for the device information once
connected and prints every message as the demo does (or, with --json, as JSON
lines like stridekit-decode); Ctrl-C disconnects and stops.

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
import signal
import sys
import urllib.parse
from collections.abc import Sequence
from typing import TextIO

import stridekit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import demo  # noqa: E402  (the demo's one-line description of each message)

log = logging.getLogger("ble_treadmill")


def ble_url(device: str, notify: str, write: str, scan_timeout: float = 10.0) -> str:
    query = urllib.parse.urlencode({"notify": notify, "write": write, "scan_timeout": f"{scan_timeout:g}"})
    return f"ble://{device}?{query}"


async def show(url: str, out: TextIO, *, json_lines: bool = False, reconnect: bool | stridekit.Reconnect = True) -> int:
    """Prints every message of the device at ``url`` until its link ends for good
    (or the task is cancelled); returns the number printed."""
    count = 0
    async with stridekit.open(url, reconnect=reconnect) as device:
        try:
            info = await device.request_device_info(timeout=10)
            log.info("connected to %s", info.device_info)
        except stridekit.DeviceError as problem:
            log.warning("no device information: %s", problem)
        async for message in device:
            count += 1
            if json_lines:
                print(message.json.decode(), file=out, flush=True)
            else:
                msg_id, kind, text = demo.describe(json.loads(message.json))
                print(f"  {msg_id:>4}  {kind:<16} {text}", file=out, flush=True)
    return count


async def run_until_interrupted(url: str, out: TextIO, **options: bool) -> int:
    """Runs ``show`` until the device ends, or Ctrl-C (SIGINT) or SIGTERM."""
    loop = asyncio.get_running_loop()
    task = asyncio.ensure_future(show(url, out, **options))
    signals = (signal.SIGINT, signal.SIGTERM)
    for sig in signals:
        loop.add_signal_handler(sig, task.cancel)
    try:
        return await task
    except asyncio.CancelledError:
        return -1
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
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    logging.getLogger("stridekit.proto").setLevel(logging.WARNING)
    url = ble_url(args.device, args.notify, args.write, args.scan_timeout)
    try:
        count = asyncio.run(run_until_interrupted(url, sys.stdout, json_lines=args.json))
    except stridekit.DeviceError as problem:
        print(f"error: {problem}", file=sys.stderr)
        return 1
    print("stopped" if count < 0 else f"the device ended: {count} messages", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
