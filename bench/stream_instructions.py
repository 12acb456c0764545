"""Instructions per frame of the stream path, counted by callgrind.

Wall-clock figures of bench_receive.py d and f move by several per cent from
one run to the next on a shared machine; an instruction count does not. This
runs scenario d (a MessageParser whose message_stream() an asyncio consumer
drains), f (the same with all three callbacks registered) and g (f with a
consumer that keeps within about one push of the producer) under
`valgrind --tool=callgrind` for N and 2N frames, and reports the difference
divided by N: the instructions one more frame costs, start-up left out.

    PYTHONPATH=<site> python bench/stream_instructions.py [--frames 6000] [--only d,f,g]

(about fifteen seconds each; the count varies by a few tens of instructions
per frame from run to run, with the collector)
"""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import shutil
import subprocess
import sys
import tempfile

import receive_stream
from bench_receive import CLOSE_WINDOW, WINDOW, drain_module, noop2, noop4, noop7  # as bench_receive.py runs them

CHUNK = 4096   # bytes per push


def run_scenario(scenario: str, data_path: str, chunk_count: int) -> None:
    """The measured part: the first `chunk_count` pushes of the stream."""
    import stridekit

    with open(data_path, "rb") as f:
        data = f.read()
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    frames_per_chunk = float(os.environ["STREAM_FRAMES"]) / len(chunks)
    if scenario in ("f", "g"):
        stridekit.set_msg_resp_callback(noop2)
        stridekit.set_abnormal_event_callback(noop4)
        stridekit.set_gait_data_callback(noop7)
    # The last frames may sit in a push not yet whole: the consumer stops short of them.
    window = CLOSE_WINDOW if scenario == "g" else WINDOW
    asyncio.run(drain_module(chunks[:chunk_count], frames_per_chunk, int(chunk_count * frames_per_chunk) - 80, window))


def instructions(scenario: str, data_path: str, chunk_count: int, frames: int) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/out", sys.executable, __file__,
             "--run", scenario, data_path, str(chunk_count)],
            capture_output=True, text=True, check=True, env={**os.environ, "STREAM_FRAMES": str(frames), "PYTHONHASHSEED": "0"},
        ).stderr
    found = re.search(r"Collected : (\d+)", out)
    if not found:
        raise SystemExit(f"no instruction count in callgrind's output:\n{out}")
    return int(found.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=6000, help="N: frames of the shorter run")
    parser.add_argument("--only", default="d,f,g", help="comma-separated scenarios (d, f, g)")
    parser.add_argument("--run", nargs=3, metavar=("SCENARIO", "DATA", "CHUNKS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        run_scenario(args.run[0], args.run[1], int(args.run[2]))
        return
    if not shutil.which("valgrind"):
        raise SystemExit("valgrind is not installed")
    stream = receive_stream.build_stream(2 * args.frames + 2000)
    chunk_count = max(1, args.frames * len(stream.data) // stream.frames // CHUNK)
    frames_per_chunk = stream.frames / len(stream.chunks(CHUNK))
    with tempfile.TemporaryDirectory() as tmp:
        data_path = os.path.join(tmp, "stream.bin")
        with open(data_path, "wb") as f:
            f.write(stream.data)
        for scenario in args.only.split(","):
            one = instructions(scenario, data_path, chunk_count, stream.frames)
            two = instructions(scenario, data_path, 2 * chunk_count, stream.frames)
            per_frame = (two - one) / (chunk_count * frames_per_chunk)
            print(f"  {scenario} {CHUNK}-byte pushes: {per_frame:7.0f} instructions per frame "
                  f"({chunk_count} and {2 * chunk_count} pushes)", flush=True)


if __name__ == "__main__":
    main()
