"""The interpreter exits cleanly, neither hanging nor crashing, while log
followers are busy, awaits are pending and data keeps arriving: background
workers stop touching Python before it finalizes."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

PRELUDE = f"""
import asyncio, logging, sys, threading
sys.path.insert(0, {str(EXAMPLES)!r})
import devicesim, stridekit
from stridekit import MessageParser, MsgType

class Slow(logging.Handler):
    # Each record takes a while, so records are still being written at exit.
    def __init__(self, delay):
        super().__init__(level=1)
        self.delay = delay
        self.count = 0
    def emit(self, record):
        self.count += 1
        if self.delay:
            threading.Event().wait(self.delay)

def follow(delay=0.0):
    logger = logging.getLogger("stridekit.proto.enums")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Slow(delay))

pb = devicesim.load_schema()
FRAME = devicesim.device_frame(pb.SensorApp(msg_id=1))
"""

SCENARIOS = {
    "followers and a pending await on a loop left open": """
        follow()
        loop = asyncio.new_event_loop()
        parser = MessageParser("dev", MsgType.Treadmill)
        async def setup():
            for _ in range(3):
                await parser.start_message_stream()
            return parser.message_stream().__anext__()
        pending = loop.run_until_complete(setup())
        for _ in range(20):
            parser.receive_data(FRAME * 1000)
    """,
    "asyncio.run returns with followers alive and an await pending": """
        follow()
        keep = []
        async def main():
            parser = MessageParser("dev", MsgType.Treadmill)
            keep.append(parser)
            await parser.start_message_stream()
            stream = parser.message_stream()
            keep.append(stream.__anext__())
            keep.append(parser.message_stream().__anext__())
            for _ in range(10):
                parser.receive_data(FRAME * 1000)
        asyncio.run(main())
    """,
    "a slow logging handler still has thousands of records to write": """
        follow(delay=0.01)
        loop = asyncio.new_event_loop()
        parser = MessageParser("dev", MsgType.Treadmill)
        async def start():
            await parser.start_message_stream()
        loop.run_until_complete(start())
        for _ in range(5):
            parser.receive_data(FRAME * 1000)
        loop.run_until_complete(start())
    """,
    "a daemon thread keeps feeding data during exit": """
        follow()
        parser = MessageParser("dev", MsgType.Treadmill)
        started = threading.Event()
        def feed():
            while True:
                parser.receive_data(FRAME * 100)
                started.set()
        async def main():
            await parser.start_message_stream()
            stream = parser.message_stream()  # not while the thread feeds it
            threading.Thread(target=feed, daemon=True).start()
            await asyncio.get_running_loop().run_in_executor(None, started.wait)
            return stream.__anext__()
        loop = asyncio.new_event_loop()
        pending = loop.run_until_complete(main())
    """,
}


@pytest.mark.parametrize("body", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_interpreter_exit_neither_hangs_nor_crashes(body):
    code = PRELUDE + textwrap.dedent(body) + "\nprint('exiting', flush=True)\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "exiting"
    assert "Fatal Python error" not in proc.stderr
