#!/usr/bin/env python3
"""Receive-path benchmark of the installed `stridekit` module.

Builds a realistic stream in memory (gait results of about 60 bytes, belt
reports, IMU frames with float lists) and measures, in one run and side by
side, frames per second and MB/s of received bytes for:

  a  did_receive_data with no callback registered
  b  did_receive_data with a no-op message-response callback
  c  did_receive_data with all three callbacks registered
  d  a MessageParser whose message_stream() an asyncio consumer drains
  f  the same with all three callbacks registered (callbacks and a stream
     both in use); the producer runs up to 4096 frames ahead
  g  f with a consumer that keeps within about one push (64 frames) of the
     producer, as an application reading a device does
  e  stridekit-decode over a capture file of 1M frames (200k with --quick),
     writing its JSON lines to a file
  queue  `async for` over a full message stream (16384 items) beside an
         asyncio.Queue holding the same bytes

next to the baseline (the same receive job in plain Python: `cryptography`,
`protobuf`, `json`, `binascii.crc_hqx`) and the floor (Python calling the same
no-op callbacks with the same arguments, which no implementation can go
under), for pushes of 4 KiB and of 20 bytes. It ends with the four speed
ratios, each against a floor measured in the same run, and what each floor is. The machine may be shared and
noisy: every figure is the best of a few rounds, the rounds of the contenders
alternate, and the ratios matter more than the absolute times.

It then checks that a push costs time linear in its size (garbage included),
what a 1-byte push costs, that resident memory stays flat over many frames,
and what a MessageParser costs in memory.

    python bench/bench_receive.py [--quick] [--only a,b,c,d,f,g,e,queue,push,memory]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import logging
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from typing import Any, Callable

import receive_stream
import stridekit

PAGE = os.sysconf("SC_PAGE_SIZE")
CHUNK_SIZES = (4096, 20)
CHANNEL_CAPACITY = 16384
TARGETS = {
    "a_frames_per_s": 1_000_000,
    "a_vs_baseline": 25.0,
    "beyond_floor_us": 0.5,
    "e_mb_per_s": 400.0,
    "queue_vs_asyncio_queue": 1.0,
    # Ratios against floors measured in the same run (printed at the end).
    "c_vs_floor": 2.0,
    "a_vs_call": 0.6,
}
E_FRAMES = 1_000_000  # the decoder's capture (200,000 frames with --quick)

# What each ratio at the end is measured against.
FLOORS = {
    "c": "all three callbacks against the floor: Python calling the same no-op callbacks with the module's "
         "own arguments, built in advance (message text as a str, gait values as ints), 4-KiB pushes",
    "a": "no callback (a) against one bare Python call per frame: the floor of b, the message-response "
         "callback alone called with the module's arguments built in advance, 4-KiB pushes",
    "e": "stridekit-decode over a capture of the same mix, writing its JSON lines to a file: MB/s of input",
    "queue": "`async for` over a full message stream against an asyncio.Queue holding the same bytes",
}


# ---- Measuring ------------------------------------------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def best_times(rounds: int, contenders: dict[str, Callable[[], Any]]) -> dict[str, float]:
    """The best wall time of each contender over `rounds` rounds; the rounds
    alternate between contenders so that a burst of load hits all alike."""
    best = {name: float("inf") for name in contenders}
    for _ in range(rounds):
        for name, run in contenders.items():
            gc.collect()
            start = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def noop(*_args: Any) -> None:
    pass


def noop2(_a: Any, _b: Any) -> None:
    pass


def noop4(_a: Any, _b: Any, _c: Any, _d: Any) -> None:
    pass


def noop7(_a: Any, _b: Any, _c: Any, _d: Any, _e: Any, _f: Any, _g: Any) -> None:
    pass


class Report:
    def __init__(self) -> None:
        self.misses: list[str] = []
        self.ratios: dict[str, float] = {}
        self.per_frame: dict[str, float] = {}

    def check(self, ok: bool, what: str) -> str:
        if not ok:
            self.misses.append(what)
        return "ok" if ok else "MISSED"


# ---- a, b, c: did_receive_data -------------------------------------------------------------


class Workload:
    def __init__(self, stream: receive_stream.Stream, base_frames: int) -> None:
        self.stream = stream
        self.chunks = {size: stream.chunks(size) for size in CHUNK_SIZES}
        # The baseline is slow: it runs on the first part of the same stream.
        self.base = receive_stream.build_stream(base_frames)
        self.base_chunks = {size: self.base.chunks(size) for size in CHUNK_SIZES}


def feed_module(chunks: list[bytes]) -> Callable[[], None]:
    receive = stridekit.did_receive_data

    def run() -> None:
        for chunk in chunks:
            receive(chunk)

    return run


def feed_baseline(chunks: list[bytes], **callbacks: Any) -> Callable[[], None]:
    def run() -> None:
        receiver = receive_stream.PlainReceiver(**callbacks)
        feed = receiver.feed
        for chunk in chunks:
            feed(chunk)

    return run


def floor_of(calls: list[tuple[Callable[..., Any], tuple[Any, ...]]]) -> Callable[[], None]:
    def run() -> None:
        for func, args in calls:
            func(*args)

    return run


def record_calls(work: Workload, gait: bool) -> list[tuple[Callable[..., Any], tuple[Any, ...]]]:
    """The callback calls the module makes for one pass over the stream, with
    their arguments, and checks them against what the stream holds."""
    calls: list[tuple[Callable[..., Any], tuple[Any, ...]]] = []
    stridekit.set_msg_resp_callback(lambda *a: calls.append((noop2, a)))
    if gait:
        stridekit.set_abnormal_event_callback(lambda *a: calls.append((noop4, a)))
        stridekit.set_gait_data_callback(lambda *a: calls.append((noop7, a)))
    feed_module(work.chunks[4096])()
    s = work.stream
    expected = s.frames + (s.gait_calls + s.abnormal_calls if gait else 0)
    if len(calls) != expected:
        raise SystemExit(f"the module made {len(calls)} callback calls, expected {expected}")
    return calls


def scenario(report: Report, name: str, work: Workload, rounds: int, floor: Callable[[], None] | None,
             **callbacks: Any) -> None:
    s, b = work.stream, work.base
    for size in CHUNK_SIZES:
        contenders = {
            "stridekit": feed_module(work.chunks[size]),
            "baseline": feed_baseline(work.base_chunks[size], **callbacks),
        }
        if floor is not None:
            contenders["floor"] = floor
        else:  # nothing wants the text: a plain receiver would not make it either
            contenders["lean baseline"] = feed_baseline(work.base_chunks[size], render=False)
        t = best_times(rounds, contenders)
        per_frame = t["stridekit"] / s.frames
        base_per_frame = t["baseline"] / b.frames
        fps = 1 / per_frame
        line = (
            f"  {name} {size:>4}-byte pushes: stridekit {fps / 1e6:6.2f} M frames/s {len(s.data) / t['stridekit'] / 1e6:7.1f} MB/s"
            f" | baseline {1 / base_per_frame / 1e3:6.1f} k frames/s {len(b.data) / t['baseline'] / 1e6:5.2f} MB/s"
            f" | stridekit/baseline speed x{base_per_frame / per_frame:6.1f}"
        )
        if floor is not None:
            floor_per_frame = t["floor"] / s.frames
            beyond = (per_frame - floor_per_frame) * 1e6
            line += (
                f" | floor {floor_per_frame * 1e6:5.3f} us/frame, stridekit/floor time x{per_frame / floor_per_frame:4.2f},"
                f" beyond floor {beyond:5.3f} us/frame"
            )
            if size == 4096:
                line += " " + report.check(beyond <= TARGETS["beyond_floor_us"], f"{name}: beyond floor {beyond:.3f} us")
                report.ratios[name] = per_frame / floor_per_frame
                if name == "b" and "a" in report.per_frame:  # the floor of one message-response call
                    report.ratios["a"] = report.per_frame["a"] / floor_per_frame
        else:
            lean_per_frame = t["lean baseline"] / b.frames
            line += f" | lean baseline (no JSON text) {1 / lean_per_frame / 1e3:6.1f} k frames/s, x{lean_per_frame / per_frame:5.1f}"
            if size == 4096:
                report.per_frame[name] = per_frame
                ok = fps >= TARGETS["a_frames_per_s"] and base_per_frame / per_frame >= TARGETS["a_vs_baseline"]
                line += " " + report.check(ok, f"{name}: {fps / 1e6:.2f} M frames/s, x{base_per_frame / per_frame:.1f} baseline")
        print(line, flush=True)


# ---- d: a MessageParser drained by an asyncio consumer --------------------------------------

WINDOW = 4096  # frames the producer may run ahead of the consumer
CLOSE_WINDOW = 64  # g: about one push


async def drain_module(chunks: list[bytes], frames_per_chunk: float, frames: int, window: int = WINDOW) -> int:
    parser = stridekit.MessageParser("bench", stridekit.MsgType.Treadmill)
    stream = parser.message_stream()
    got = lost = 0

    async def consume() -> None:
        nonlocal got, lost
        while got + lost < frames:
            try:
                async for _item in stream:
                    got += 1
                    if got + lost >= frames:
                        return
            except stridekit.StreamLagged as e:
                lost += e.missed

    consumer = asyncio.create_task(consume())
    sent = 0.0
    for chunk in chunks:
        parser.receive_data(chunk)
        sent += frames_per_chunk
        while sent - got > window and not consumer.done():
            await asyncio.sleep(0)
    await consumer
    return lost


async def drain_baseline(chunks: list[bytes], frames_per_chunk: float, frames: int, window: int = WINDOW) -> None:
    """The same with the plain-Python receiver and an asyncio.Queue."""
    queue: asyncio.Queue[bytes] = asyncio.Queue()
    receiver = receive_stream.PlainReceiver()
    pb_json = receive_stream.json_format.MessageToDict
    dumps = receive_stream.json.dumps

    def handle(payload: bytes) -> None:
        msg = receiver.pb.SensorApp.FromString(receiver.aead.decrypt(receive_stream.devicesim.NONCE, payload, None))
        kind = "AnalysisResult" if msg.HasField("ga_result") else "SensorApp"
        body = pb_json(msg.ga_result) if kind == "AnalysisResult" else pb_json(msg)
        queue.put_nowait(dumps({"Treadmill": {kind: body}}, separators=(",", ":")).encode())

    receiver.handle = handle  # type: ignore[method-assign]
    got = 0

    async def consume() -> None:
        nonlocal got
        while got < frames:
            await queue.get()
            got += 1

    consumer = asyncio.create_task(consume())
    sent = 0.0
    for chunk in chunks:
        receiver.feed(chunk)
        sent += frames_per_chunk
        while sent - got > window and not consumer.done():
            await asyncio.sleep(0)
    await consumer


async def drain_floor(items: list[bytes]) -> None:
    """The mechanism an awaited stream item needs at the least: a future per
    item, completed through the loop's call_soon_threadsafe, awaited by the
    consumer."""
    loop = asyncio.get_running_loop()
    for item in items:
        fut = loop.create_future()
        loop.call_soon_threadsafe(fut.set_result, item)
        await fut


def scenario_d(report: Report, work: Workload, rounds: int, frames: int, label: str = "d",
               window: int = WINDOW) -> None:
    s = work.stream
    # A stream of `frames` frames for the module (the consumer is slower).
    chunks = work.chunks[4096]
    n_chunks = max(1, int(len(chunks) * frames / s.frames))
    chunks = chunks[:n_chunks]
    fpc = s.frames / len(work.chunks[4096])
    expected = int(n_chunks * fpc)
    base_chunks = work.base_chunks[4096]
    base_fpc = work.base.frames / len(base_chunks)
    items = [b'{"Treadmill":{"AnalysisResult":{"msgId":1,"timestamp":100618}}}'] * expected
    lost_total = 0

    def module() -> None:
        nonlocal lost_total
        lost_total += asyncio.run(drain_module(chunks, fpc, expected - 80, window))

    t = best_times(rounds, {
        "stridekit": module,
        "baseline": lambda: asyncio.run(drain_baseline(base_chunks, base_fpc, work.base.frames - 80, window)),
        "floor": lambda: asyncio.run(drain_floor(items)),
    })
    per = t["stridekit"] / expected
    base_per = t["baseline"] / work.base.frames
    floor_per = t["floor"] / expected
    mb = len(s.data) * n_chunks / len(work.chunks[4096]) / 1e6
    print(
        f"  {label} 4096-byte pushes: stridekit {1 / per / 1e3:7.1f} k frames/s {mb / t['stridekit']:6.1f} MB/s"
        f" | baseline {1 / base_per / 1e3:6.1f} k frames/s | stridekit/baseline speed x{base_per / per:5.1f}"
        f" | floor (a future per item, completed through call_soon_threadsafe) {floor_per * 1e6:5.2f} us/item,"
        f" stridekit/floor time x{per / floor_per:4.2f}, beyond floor {(per - floor_per) * 1e6:5.2f} us/item"
        f" | messages lost to lag: {lost_total}",
        flush=True,
    )


# ---- queue: reading a full message stream ---------------------------------------------------


def scenario_queue(report: Report, work: Workload, rounds: int) -> None:
    """`async for` over a stream whose queue is full, beside an asyncio.Queue
    of the same bytes: what an await costs when its item is ready. Filling
    the queue is not timed."""
    data = whole_frames(work.stream.data, CHANNEL_CAPACITY)

    def full_stream() -> stridekit.MessageStream:
        parser = stridekit.MessageParser("bench", stridekit.MsgType.Treadmill)
        parser.receive_data(data)
        return parser.message_stream()  # the stream outlives the parser: it ends after the last item

    async def read_all(stream: stridekit.MessageStream) -> list[bytes]:
        got = []
        try:
            async for item in stream:
                got.append(item)
        except RuntimeError:  # ended: every item read
            pass
        return got

    items = asyncio.run(read_all(full_stream()))
    assert len(items) == CHANNEL_CAPACITY, len(items)

    async def module(stream: stridekit.MessageStream) -> None:
        # No count kept in Python (the queue's loop keeps none either): the
        # stream ends after its last item, its parser being gone.
        try:
            async for _item in stream:
                pass
        except stridekit.StreamEnded:
            pass

    async def queue(q: asyncio.Queue[bytes]) -> None:
        for _ in range(CHANNEL_CAPACITY):
            await q.get()

    async def futures() -> None:
        # What `__anext__` cannot go under while it returns an asyncio
        # Future: one made, completed and awaited per item, the loop known.
        loop = asyncio.get_running_loop()
        future = asyncio.Future
        for item in items:
            f = future(loop=loop)
            f.set_result(item)
            await f

    best = {"stridekit": float("inf"), "asyncio.Queue": float("inf"), "futures": float("inf")}
    for _ in range(rounds):
        stream = full_stream()
        q: asyncio.Queue[bytes] = asyncio.Queue()
        for item in items:
            q.put_nowait(item)
        for name, coro in (("stridekit", module(stream)), ("asyncio.Queue", queue(q)), ("futures", futures())):
            gc.collect()
            start = time.perf_counter()
            asyncio.run(coro)
            best[name] = min(best[name], time.perf_counter() - start)
    per = {name: t / CHANNEL_CAPACITY for name, t in best.items()}
    speed = per["asyncio.Queue"] / per["stridekit"]
    report.ratios["queue"] = speed
    ok = report.check(speed >= TARGETS["queue_vs_asyncio_queue"],
                      f"queue: async for at x{speed:.2f} the speed of an asyncio.Queue")
    print(f"  queue {CHANNEL_CAPACITY} items ready: stridekit async for {per['stridekit'] * 1e9:6.0f} ns/item"
          f" | asyncio.Queue of the same bytes {per['asyncio.Queue'] * 1e9:6.0f} ns/item"
          f" | a bare asyncio.Future per item {per['futures'] * 1e9:6.0f} ns/item"
          f" (x{per['asyncio.Queue'] / per['futures']:4.2f} the queue)"
          f" | speed x{speed:4.2f} of the queue {ok}", flush=True)


# ---- e: the command-line decoder -------------------------------------------------------------


def default_decoder() -> str:
    installed = pathlib.Path(sysconfig.get_path("scripts")) / "stridekit-decode"
    return str(installed) if installed.exists() else (shutil.which("stridekit-decode") or "stridekit-decode")


def scenario_e(report: Report, work: Workload, frames: int, rounds: int, decoder: str) -> None:
    data = work.stream.data
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "capture.bin"
        output = pathlib.Path(tmp) / "messages.json"
        with path.open("wb") as out:
            for _ in range(-(-frames // work.stream.frames)):
                out.write(data)
        size = path.stat().st_size / 1e6
        subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        best_wall = best_cpu = float("inf")
        summary = ""
        for _ in range(rounds):
            # A new file each round: truncating the last round's output frees
            # its pages, which is no part of decoding (it costs 30-50 ms here).
            output.unlink(missing_ok=True)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            with output.open("wb") as sink:
                run = subprocess.run([decoder, "--log-level", "off", str(path)], stdout=sink,
                                     stderr=subprocess.PIPE, check=True)
            wall = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
            best_wall, best_cpu = min(best_wall, wall), min(best_cpu, cpu)
            summary = run.stderr.decode().strip()
    frames = int(summary.split("frames delivered: ")[1].split(",")[0]) if "frames delivered" in summary else 0
    report.ratios["e"] = size / best_wall
    print(
        f"  e stridekit-decode, {size:.0f} MB ({frames / 1e6:.1f} M frames) to a file: {size / best_wall:6.1f} MB/s wall,"
        f" {size / best_cpu:6.1f} MB/s CPU,"
        f" {frames / best_wall / 1e6:5.2f} M frames/s "
        + report.check(size / best_wall >= TARGETS["e_mb_per_s"], f"e: {size / best_wall:.0f} MB/s"),
        flush=True,
    )


# ---- Push cost: linear in size, garbage and 1-byte pushes ------------------------------------


def push_costs(report: Report, work: Workload, total: int) -> None:
    """Time per byte by push size. Linear cost shows as a per-byte figure that
    falls (the per-push overhead spreads) or stays as pushes grow; a search
    that restarts from the front would make it grow with the push size."""
    import random

    rng = random.Random(3)
    garbage = bytes(rng.randrange(256) for _ in range(1 << 16)) * (total >> 16)
    near = (receive_stream.PREFIX[:-1] * (total // 5 + 1))[:total]
    # Frame starts whose length field claims the largest frame: each one holds
    # the parser until that many bytes are buffered and then fails its CRC.
    claims = (receive_stream.PREFIX + b"\xff\xff" * 8) * (total // 64 // 22 + 1)
    quiet = logging.getLogger("stridekit")
    old = quiet.level
    quiet.setLevel(logging.CRITICAL)  # skipped bytes and the seams of repeated data are logged
    parser = stridekit.MessageParser("push", stridekit.MsgType.Treadmill)
    receive = parser.receive_data
    try:
        for label, data in (
            ("random garbage", garbage),
            ("near-prefix garbage", near),
            ("false long frames", claims),
            ("frames", work.stream.data[:total]),
        ):
            costs = []
            for size in (64, 1024, 16384, 65536, 1 << 20):
                pieces = [data[i : i + size] for i in range(0, len(data), size)]
                t = best_times(3, {"x": lambda: [receive(p) for p in pieces]})["x"]
                costs.append((size, t / len(data) * 1e9))
            growth = costs[-1][1] / costs[-2][1]
            text = ", ".join(f"{s} B {c:6.2f}" for s, c in costs)
            print(f"  push {label:20s} ns/byte by push size: {text}  (1 MiB / 64 KiB: {growth:4.2f}) "
                  + report.check(growth < 1.5, f"push cost of {label} grows with the push size: {growth:.2f}"),
                  flush=True)
        # 1-byte pushes: the per-push cost, against a call of the same shape that does nothing.
        data = work.stream.data[: total // 16]
        singles = [data[i : i + 1] for i in range(len(data))]
        t = best_times(3, {
            "push": lambda: [receive(p) for p in singles],
            "call": lambda: [noop(p) for p in singles],
        })
        per_push = t["push"] / len(singles) * 1e9
        print(f"  1-byte pushes: {per_push:5.0f} ns per push ({t['call'] / len(singles) * 1e9:4.0f} ns for a no-op Python call),"
              f" {work.stream.frames * len(data) / len(work.stream.data) / t['push'] / 1e3:6.1f} k frames/s", flush=True)
    finally:
        quiet.setLevel(old)


# ---- Memory ----------------------------------------------------------------------------------


def memory(report: Report, work: Workload, frames: int) -> None:
    logging.getLogger("stridekit").setLevel(logging.CRITICAL)  # the seams of repeated data are logged
    chunks = work.chunks[4096]
    passes = max(1, frames // work.stream.frames)
    receive = stridekit.did_receive_data
    marks = []
    for i in range(passes):
        for chunk in chunks:
            receive(chunk)
        if i == 0 or i == passes - 1 or i == passes // 10:
            marks.append(((i + 1) * work.stream.frames, rss_bytes()))
    growth = marks[-1][1] - marks[0][1]
    text = ", ".join(f"{n / 1e6:.1f} M: {r / 2**20:.1f} MiB" for n, r in marks)
    print(f"  did_receive_data RSS after {text}; growth {growth / 2**20:+.2f} MiB "
          + report.check(growth < 2**20, f"RSS grew {growth / 2**20:.1f} MiB"), flush=True)

    # A fresh interpreter, so that memory freed earlier does not hide the cost.
    whole = whole_frames(work.stream.data, 20_000)  # more than the 16384 messages a parser keeps
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "frames.bin"
        path.write_bytes(whole)
        for variant in ("", "callback"):
            out = subprocess.run([sys.executable, "-c", PARSER_MEMORY, str(path), *([variant] if variant else [])],
                                 capture_output=True, text=True, check=True).stdout.split()
            new, full, again = (float(x) / 2**20 for x in out)
            # The parser with its channel (16384 slots, allocated at creation) is the
            # fixed cost; a full queue adds the queued messages themselves, whose
            # size is the stream's, and must not grow once the queue is full.
            per_message = (full - new) * 2**20 / CHANNEL_CAPACITY
            if not variant:
                print(f"  MessageParser: {new:.2f} MiB each with its channel "
                      + report.check(new <= 1.5, f"MessageParser {new:.2f} MiB")
                      + f"; {full:.2f} MiB with its queue full of this stream's messages ({per_message:.0f} B per "
                      f"queued message), {again:.2f} MiB after as many again "
                      + report.check(again - full < 0.1, f"MessageParser grew {again - full:.2f} MiB past a full queue"),
                      flush=True)
            else:
                print(f"  MessageParser with a message-response callback: {full:.2f} MiB with its queue full "
                      f"({per_message:.0f} B per queued message), {again:.2f} MiB after as many again", flush=True)


def whole_frames(data: bytes, count: int) -> bytes:
    end = 0
    for _ in range(count):
        end += receive_stream.HEADER_LENGTH + data[end + 6] + (data[end + 7] << 8) + 2
    return data[:end]


PARSER_MEMORY = """
import os, sys, stridekit
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
data = open(sys.argv[1], "rb").read()
if sys.argv[2:] == ["callback"]:
    stridekit.set_msg_resp_callback(lambda *args: None)
count = 8
base = rss()
parsers = [stridekit.MessageParser(f"device-{i}", stridekit.MsgType.Treadmill) for i in range(count)]
new = rss()
for p in parsers:
    p.receive_data(data)
full = rss()
for p in parsers:
    p.receive_data(data)
again = rss()
print((new - base) / count, (full - base) / count, (again - base) / count)
"""


# ---- Main ------------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a fast look: fewer frames and rounds")
    parser.add_argument("--only", default="a,b,c,d,f,g,e,queue,push,memory", help="comma-separated parts to run")
    parser.add_argument("--decoder", default=default_decoder(), help="the stridekit-decode to measure")
    args = parser.parse_args()
    only = set(args.only.split(","))
    frames, base_frames, rounds = (40_000, 4_000, 3) if args.quick else (200_000, 10_000, 5)

    stream = receive_stream.build_stream(frames)
    work = Workload(stream, base_frames)
    mix = ", ".join(f"{k} {n * 100 // stream.frames}% ({stream.frame_sizes[k]:.0f} B)" for k, n in stream.kinds.items())
    print(f"stridekit {stridekit.__version__}: {frames} frames, {len(stream.data) / 1e6:.1f} MB ({mix}); "
          f"baseline on {base_frames} frames; best of {rounds} rounds", flush=True)
    report = Report()

    # The callbacks cannot be unregistered: a (none) and d run before b and c.
    if "a" in only:
        scenario(report, "a", work, rounds, None)
    if "d" in only:
        scenario_d(report, work, rounds, frames // 4)
    if "b" in only:
        calls = record_calls(work, gait=False)
        stridekit.set_msg_resp_callback(noop2)
        scenario(report, "b", work, rounds, floor_of(calls), on_message=noop2)
    if "c" in only:
        calls = record_calls(work, gait=True)
        stridekit.set_msg_resp_callback(noop2)
        stridekit.set_abnormal_event_callback(noop4)
        stridekit.set_gait_data_callback(noop7)
        scenario(report, "c", work, rounds, floor_of(calls), on_message=noop2, on_gait=noop7, on_abnormal=noop4)
    if "f" in only or "g" in only:  # all three callbacks, as in c
        stridekit.set_msg_resp_callback(noop2)
        stridekit.set_abnormal_event_callback(noop4)
        stridekit.set_gait_data_callback(noop7)
    if "f" in only:
        scenario_d(report, work, rounds, frames // 4, label="f")
    if "g" in only:
        scenario_d(report, work, rounds, frames // 4, label="g", window=CLOSE_WINDOW)
    if "queue" in only:
        scenario_queue(report, work, rounds)
    if "e" in only:
        scenario_e(report, work, E_FRAMES // 5 if args.quick else E_FRAMES, 1 if args.quick else 3, args.decoder)
    if "push" in only:
        push_costs(report, work, 1 << 20 if args.quick else 4 << 20)
    if "memory" in only:
        memory(report, work, 1_000_000 if args.quick else 10_000_000)

    print_ratios(report)
    print("targets: " + ("all met" if not report.misses else "missed: " + "; ".join(report.misses)))


def print_ratios(report: Report) -> None:
    """The four figures of the speed targets, each with what it is measured against."""
    rows = [
        ("c", "x{:.2f} the floor", lambda v: v <= TARGETS["c_vs_floor"], f"at most x{TARGETS['c_vs_floor']}"),
        ("a", "x{:.2f} one call", lambda v: v <= TARGETS["a_vs_call"], f"at most x{TARGETS['a_vs_call']}"),
        ("e", "{:.0f} MB/s", lambda v: v >= TARGETS["e_mb_per_s"], f"at least {TARGETS['e_mb_per_s']:.0f} MB/s"),
        ("queue", "x{:.2f} the queue", lambda v: v >= TARGETS["queue_vs_asyncio_queue"],
         f"at least x{TARGETS['queue_vs_asyncio_queue']}"),
    ]
    if not any(name in report.ratios for name, *_ in rows):
        return
    print("speed against the floors of this run:")
    for name, form, ok, target in rows:
        if name in report.ratios:
            value = report.ratios[name]
            # e and queue were checked where they were measured.
            verdict = report.check(ok(value), f"{name}: " + form.format(value)) if name in ("a", "c") else (
                "ok" if ok(value) else "MISSED")
            print(f"  {name:5s} {form.format(value):18s} (target {target}) {verdict}: {FLOORS[name]}")


if __name__ == "__main__":
    main()
