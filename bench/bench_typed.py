#!/usr/bin/env python3
"""Reading a capture from Python against stridekit-decode, in one run.

Writes a capture of 1M frames (200k with --quick) of the receive benchmark's
mix (receive_stream.py: gait results, belt reports, IMU frames) to a file and
measures, each the best of a few rounds, in messages per second of wall time:

  decode      stridekit-decode over the file, writing its JSON lines to a file
  parse       MessageParser.parse() over the file read in 64-KiB chunks (JSON bytes)
  typed       MessageParser.parse_messages() over the same chunks (stridekit.Message)
  typed+read  the same, reading each message's kind and one value of it
              (ga_result.step_load of a step, msg_id otherwise)
  read_capture  stridekit.read_capture() over the file: the typed messages an
              application iterates

and prints the ratios of the Python readers to the decoder: typed messages must
reach a quarter of the decoder's message rate, parse() half of it.

    python bench/bench_typed.py [--quick] [--decoder PATH]
"""

from __future__ import annotations

import argparse
import logging
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from typing import Callable

import receive_stream
import stridekit

CHUNK = 64 << 10
TARGETS = {"typed": 0.25, "read_capture": 0.25, "parse": 0.5}


def default_decoder() -> str:
    installed = pathlib.Path(sysconfig.get_path("scripts")) / "stridekit-decode"
    return str(installed) if installed.exists() else (shutil.which("stridekit-decode") or "stridekit-decode")


def best_of(rounds: int, run: Callable[[], int]) -> tuple[float, int]:
    """The shortest wall time of `rounds` runs, in seconds, and the messages counted."""
    best, count = float("inf"), 0
    for _ in range(rounds):
        start = time.perf_counter()
        count = run()
        best = min(best, time.perf_counter() - start)
    return best, count


def run_decoder(decoder: str, path: pathlib.Path, output: pathlib.Path) -> int:
    output.unlink(missing_ok=True)
    with output.open("wb") as sink:
        run = subprocess.run([decoder, "--log-level", "off", str(path)], stdout=sink, stderr=subprocess.PIPE,
                             check=True)
    summary = run.stderr.decode()
    return int(summary.split("frames delivered: ")[1].split(",")[0])


def read_chunks(path: pathlib.Path, parse: Callable[[bytes], list]) -> int:
    count = 0
    with path.open("rb") as f:
        while chunk := f.read(CHUNK):
            count += len(parse(chunk))
    return count


def parse_json(path: pathlib.Path) -> int:
    return read_chunks(path, stridekit.MessageParser("bench", stridekit.MsgType.Treadmill).parse)


def parse_typed(path: pathlib.Path) -> int:
    return read_chunks(path, stridekit.MessageParser("bench", stridekit.MsgType.Treadmill).parse_messages)


def parse_typed_and_read(path: pathlib.Path) -> int:
    parser = stridekit.MessageParser("bench", stridekit.MsgType.Treadmill)
    count = 0
    total = 0.0
    with path.open("rb") as f:
        while chunk := f.read(CHUNK):
            for msg in parser.parse_messages(chunk):
                if msg.kind == "AnalysisResult":
                    total += msg.ga_result.step_load
                else:
                    total += msg.msg_id or 0
                count += 1
    return count


def iterate_capture(path: pathlib.Path) -> int:
    return sum(1 for _ in stridekit.read_capture(path))


def main() -> None:
    args = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    args.add_argument("--quick", action="store_true", help="200k frames, fewer rounds")
    args.add_argument("--decoder", default=default_decoder(), help="the stridekit-decode to measure")
    opts = args.parse_args()
    frames, rounds = (200_000, 2) if opts.quick else (1_000_000, 3)
    logging.getLogger("stridekit").setLevel(logging.CRITICAL)  # the seams of the repeated stream are logged

    stream = receive_stream.build_stream(100_000)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "capture.bin"
        with path.open("wb") as out:
            for _ in range(-(-frames // stream.frames)):
                out.write(stream.data)
        size = path.stat().st_size / 1e6
        subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        print(f"stridekit {stridekit.__version__}: {size:.0f} MB capture, best of {rounds} rounds", flush=True)
        rates = {}
        for name, run in (
            ("decode", lambda: run_decoder(opts.decoder, path, pathlib.Path(tmp) / "out.json")),
            ("parse", lambda: parse_json(path)),
            ("typed", lambda: parse_typed(path)),
            ("typed+read", lambda: parse_typed_and_read(path)),
            ("read_capture", lambda: iterate_capture(path)),
        ):
            wall, count = best_of(rounds, run)
            rates[name] = count / wall
            print(f"  {name:<12} {count / 1e6:5.2f} M messages in {wall:6.3f} s: {count / wall / 1e6:5.2f} M messages/s",
                  flush=True)
    misses = []
    print("ratios to stridekit-decode's message rate (same run):")
    for name, target in (("parse", TARGETS["parse"]), ("typed", TARGETS["typed"]), ("typed+read", None),
                         ("read_capture", TARGETS["read_capture"])):
        ratio = rates[name] / rates["decode"]
        goal = f" (target >= {target:.2f})" if target else ""
        print(f"  {name:<12} {ratio:5.2f}{goal}")
        if target and ratio < target:
            misses.append(f"{name} {ratio:.2f} < {target:.2f}")
    print("targets: " + ("all met" if not misses else "missed: " + "; ".join(misses)))
    sys.exit(0)


if __name__ == "__main__":
    main()
