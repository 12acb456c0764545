#!/usr/bin/env python3
"""Measures the speed of stridekit-decode on a large capture.

The capture is the sample session (examples/data/sample_capture.bin) repeated
to the requested size, so it has the sample's mix of message sizes and a
little line noise. The decoder writes its JSON lines to /dev/null; the best
of a few runs is reported, in wall-clock and CPU time.

    python tools/bench_decode.py [--size-mb 100] [--runs 3] [--decoder PATH] [--random]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SAMPLE = ROOT / "examples" / "data" / "sample_capture.bin"


def default_decoder() -> str:
    installed = pathlib.Path(sysconfig.get_path("scripts")) / "stridekit-decode"
    return str(installed) if installed.exists() else (shutil.which("stridekit-decode") or "stridekit-decode")


def make_capture(path: pathlib.Path, size: int, random_bytes: bool) -> None:
    with path.open("wb") as out:
        if random_bytes:
            out.write(os.urandom(size))
            return
        sample = SAMPLE.read_bytes()
        for _ in range(-(-size // len(sample))):
            out.write(sample)


def run_once(decoder: str, capture: pathlib.Path) -> tuple[float, float, str]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        run = subprocess.run([decoder, "--log-level", "off", str(capture)], stdout=sink, stderr=subprocess.PIPE, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, run.stderr.decode().strip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=float, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--decoder", default=default_decoder())
    parser.add_argument("--random", action="store_true", help="random bytes instead of the sample session")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        capture = pathlib.Path(tmp) / "capture.bin"
        make_capture(capture, int(args.size_mb * 1e6), args.random)
        size_mb = capture.stat().st_size / 1e6
        subprocess.run(["cat", str(capture)], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        results = [run_once(args.decoder, capture) for _ in range(args.runs)]
    wall, cpu, summary = min(results)
    print(summary)
    print(f"{size_mb:.1f} MB: best {wall:.2f} s wall ({size_mb / wall:.0f} MB/s), {cpu:.2f} s CPU ({size_mb / cpu:.0f} MB/s)")


if __name__ == "__main__":
    sys.exit(main())
