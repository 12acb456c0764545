"""Long runs that catch what short tests do not: a reference or a few bytes
lost per frame, a deadlock between feeding threads and registration, parsers
and their background work that are not released, and an exit that hangs.
Scenarios that could hang or crash run in a child interpreter with a
timeout."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import devicesim
import pytest
import stridekit

pytestmark = pytest.mark.stress

ROOT = pathlib.Path(__file__).resolve().parents[2]

PAGE = os.sysconf("SC_PAGE_SIZE")
FRAMES_PER_CALL = 1000


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def run_child(code: str, timeout: float = 120) -> str:
    prelude = f"""
import asyncio, json, os, sys, threading, time
sys.path.insert(0, {str(ROOT / "examples")!r})
import devicesim, stridekit
from stridekit import MessageParser, MsgType
pb = devicesim.load_schema()
def gait_frame(i):
    return devicesim.device_frame(pb.SensorApp(
        msg_id=i, ga_result=pb.GaitAnalysisResult(timestamp=i, pattern=1, abnormal_gait=1)))
"""
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


def test_two_million_frames_leak_neither_memory_nor_references(pb):
    frame = devicesim.device_frame(
        pb.SensorApp(msg_id=7, ga_result=pb.GaitAnalysisResult(timestamp=7, sport_id=3, pattern=1, abnormal_gait=2))
    )
    data = frame * FRAMES_PER_CALL
    counts = {"resp": 0, "abnormal": 0, "gait": 0}

    def resp(empty, text):
        counts["resp"] += 1

    def abnormal(*args):
        counts["abnormal"] += 1

    def gait(*args):
        counts["gait"] += 1

    callbacks = (resp, abnormal, gait)
    # Earlier tests may have left the module's parser waiting for the rest of
    # a long (damaged) frame with good frames held up behind it: zeros longer
    # than any frame complete it, and those frames are delivered now, before
    # counting starts.
    stridekit.did_receive_data(bytes(70_000))
    stridekit.set_msg_resp_callback(resp)
    stridekit.set_abnormal_event_callback(abnormal)
    stridekit.set_gait_data_callback(gait)
    try:
        for _ in range(100):  # warm-up: 100 000 frames
            stridekit.did_receive_data(data)
        refs = [sys.getrefcount(obj) for obj in (*callbacks, data, "", 7, 3)]
        before = resident_bytes()
        for _ in range(1900):
            stridekit.did_receive_data(data)
        grown = resident_bytes() - before
        after = [sys.getrefcount(obj) for obj in (*callbacks, data, "", 7, 3)]
    finally:
        for setter in (
            stridekit.set_msg_resp_callback,
            stridekit.set_abnormal_event_callback,
            stridekit.set_gait_data_callback,
        ):
            setter(lambda *a: None)
    assert counts == {"resp": 2_000_000, "abnormal": 2_000_000, "gait": 2_000_000}
    assert grown < 2 * 1024 * 1024
    # The callbacks and the data exactly; the small ints and the empty string
    # passed to every call are shared with the rest of the interpreter, so
    # only a per-frame leak (millions) matters there.
    assert after[:4] == refs[:4]
    assert all(abs(a - r) < 10_000 for a, r in zip(after[4:], refs[4:]))


def test_four_feeding_threads_and_a_registering_one_deliver_every_frame_once():
    out = run_child(
        """
        PER_THREAD = 8000
        lock = threading.Lock()
        seen = {"resp": [], "abnormal": [], "gait": []}
        def resp(_, text):
            with lock: seen["resp"].append(json.loads(text)["msgId"])
        def abnormal(timestamp, *rest):
            with lock: seen["abnormal"].append(timestamp)
        def gait(timestamp, *rest):
            with lock: seen["gait"].append(timestamp)
            if timestamp % 16 == 0:
                time.sleep(0)  # lets the other threads in while a callback runs
        def register():
            stridekit.set_msg_resp_callback(lambda *a: resp(*a))
            stridekit.set_abnormal_event_callback(lambda *a: abnormal(*a))
            stridekit.set_gait_data_callback(lambda *a: gait(*a))
        register()
        def feed(base):
            frames = [gait_frame(base + i) for i in range(1, PER_THREAD + 1)]
            at, size = 0, 1
            while at < len(frames):
                stridekit.did_receive_data(b"".join(frames[at : at + size]))
                at += size
                size = size % 40 + 1
        done = threading.Event()
        registrations = 0
        def keep_registering():
            global registrations
            while not done.is_set():
                register()
                registrations += 1
                time.sleep(0)
        feeders = [threading.Thread(target=feed, args=(100_000 * t,)) for t in range(1, 5)]
        registrar = threading.Thread(target=keep_registering)
        registrar.start()
        for t in feeders: t.start()
        for t in feeders: t.join()
        done.set()
        registrar.join()
        expected = sorted(100_000 * t + i for t in range(1, 5) for i in range(1, PER_THREAD + 1))
        print(all(sorted(ids) == expected for ids in seen.values()), registrations > 10)
        """,
        timeout=120,
    )
    assert out.split() == ["True", "True"]


def test_parsers_with_followers_and_streams_come_and_go_then_the_interpreter_exits():
    out = run_child(
        """
        FRAME = devicesim.device_frame(pb.SensorApp(msg_id=5))
        ITEM = b'{"Treadmill":{"SensorApp":{"msgId":5}}}'

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def threads():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

        async def one_parser(i):
            parser = MessageParser(f"dev-{i}", MsgType.Treadmill)
            await parser.start_message_stream()
            await parser.start_message_stream()
            stream = parser.message_stream()
            parser.receive_data(FRAME)
            assert await asyncio.wait_for(stream.__anext__(), 10) == ITEM
            waiting = stream.__anext__()
            del parser  # the last sending end: the stream and the followers end
            try:
                await asyncio.wait_for(waiting, 10)
            except RuntimeError as exc:
                assert str(exc) == "Stream ended unexpectedly", exc

        async def churn(count):
            for i in range(count):
                await one_parser(i)

        keep = []
        async def main():
            await churn(200)
            first, first_threads = resident(), threads()
            sizes = []
            for _ in range(4):
                await churn(100)
                sizes.append(resident())
            # Memory of the parsers just dropped may still be on its way
            # back: the smallest of the last sizes tells a leak from that.
            grown, more_threads = min(sizes[-2:]) - first, threads() - first_threads
            # Alive at exit: parsers with followers, and an await pending.
            for i in range(3):
                parser = MessageParser(f"kept-{i}", MsgType.Treadmill)
                await parser.start_message_stream()
                keep.append(parser)
            keep.append(keep[0].message_stream().__anext__())
            keep[1].receive_data(FRAME * 100)
            print(grown < 8 * 1024 * 1024, more_threads <= 0, flush=True)

        asyncio.run(main())
        """,
        timeout=120,
    )
    assert out.split() == ["True", "True"]


def test_readers_on_several_loops_share_one_stream_and_take_every_item_once():
    out = run_child(
        """
        ITEMS = 4000
        parser = MessageParser("dev", MsgType.Treadmill)
        stream = parser.message_stream()
        lock = threading.Lock()
        got, odd = [], []
        def reader():
            async def read():
                while True:
                    try:
                        item = await asyncio.wait_for(stream.__anext__(), 30)
                    except RuntimeError as exc:
                        if str(exc) != "Stream ended unexpectedly":
                            odd.append(str(exc))
                        return
                    with lock:
                        got.append(json.loads(item)["Treadmill"]["SensorApp"]["msgId"])
            asyncio.run(read())
        readers = [threading.Thread(target=reader) for _ in range(4)]
        for t in readers: t.start()
        frames = [devicesim.device_frame(pb.SensorApp(msg_id=i)) for i in range(1, ITEMS + 1)]
        for at in range(0, ITEMS, 50):
            parser.receive_data(b"".join(frames[at : at + 50]))
            time.sleep(0.001)
        del parser  # the stream ends once the readers have taken what is left
        for t in readers: t.join()
        print(sorted(got) == list(range(1, ITEMS + 1)), odd)
        """,
        timeout=120,
    )
    assert out.strip().split(maxsplit=1) == ["True", "[]"]
