"""A gateway: 100 simulated treadmills over loopback TCP into one process,
100 messages a second each for 10 s, read with stridekit.open.

The devices run in a child process (their CPU is not counted); this process
opens every device and reads its messages. Checks that every message arrives,
in order per device, none counted lost (msg_id_gaps 0), and prints this
process's CPU share per 1,000 messages a second.

    python bench/bench_gateway.py [--devices 100] [--rate 100] [--seconds 10]
"""

from __future__ import annotations

import argparse
import asyncio
import pathlib
import resource
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

import stridekit  # noqa: E402

DEVICES_CODE = r"""
import asyncio, sys, time
sys.path.insert(0, sys.argv[4])
import devicesim
devices, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
pb = devicesim.load_schema()
count = int(rate * seconds)
frames = [devicesim.device_frame(pb.SensorApp(msg_id=i + 1, tm_data=pb.TreadmillData(real_speed=i))) for i in range(count)]

async def main():
    writers = []
    ready = asyncio.Event()
    async def session(reader, writer):
        writers.append(writer)
        if len(writers) == devices:
            ready.set()
    server = await asyncio.start_server(session, "127.0.0.1", 0, backlog=devices)
    print(server.sockets[0].getsockname()[1], flush=True)
    await ready.wait()
    start = time.monotonic()
    for i, frame in enumerate(frames):  # one frame per device per tick
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        for w in writers:
            w.write(frame)
    for w in writers:
        await w.drain()
        w.close()
    server.close()

asyncio.run(main())
"""


async def gateway(port: int, devices: int, expected: int) -> tuple[list[int], list[bool], list[dict[str, int]], float]:
    counts = [0] * devices
    ordered = [True] * devices
    stats: list[dict[str, int]] = [{}] * devices

    async def read(i: int) -> None:
        async with stridekit.open(f"tcp://127.0.0.1:{port}", device_id=f"treadmill-{i}") as device:
            last = 0
            async for message in device:
                msg_id = message.msg_id or 0
                ordered[i] = ordered[i] and msg_id == last + 1
                last = msg_id
                counts[i] += 1
            stats[i] = device.stats

    start = time.monotonic()
    await asyncio.gather(*(read(i) for i in range(devices)))
    return counts, ordered, stats, time.monotonic() - start


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--devices", type=int, default=100)
    p.add_argument("--rate", type=int, default=100, help="messages a second per device")
    p.add_argument("--seconds", type=float, default=10.0)
    args = p.parse_args()
    expected = int(args.rate * args.seconds)
    examples = str(pathlib.Path(__file__).resolve().parents[1] / "examples")
    sim = subprocess.Popen(
        [sys.executable, "-c", DEVICES_CODE, str(args.devices), str(args.rate), str(args.seconds), examples],
        stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    assert sim.stdout is not None
    port = int(sim.stdout.readline())
    before = resource.getrusage(resource.RUSAGE_SELF)
    counts, ordered, stats, wall = asyncio.run(gateway(port, args.devices, expected))
    after = resource.getrusage(resource.RUSAGE_SELF)
    sim.wait(30)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    total = sum(counts)
    rate = total / wall
    share = 100.0 * cpu / wall
    lost = sum(s.get("msg_id_gaps", 0) for s in stats)
    print(f"{args.devices} devices x {args.rate} messages/s for {args.seconds:g} s: {total} of "
          f"{expected * args.devices} messages in {wall:.2f} s ({rate:,.0f} messages/s)")  # fmt: skip
    print(f"in order per device: {all(ordered)}; counted lost (msg_id gaps): {lost}; "
          f"CRC failures: {sum(s.get('crc_failures', 0) for s in stats)}")  # fmt: skip
    print(f"gateway process CPU: {cpu:.2f} s in {wall:.2f} s = {share:.1f} % of one core, "
          f"{share / (rate / 1000):.2f} % of one core per 1,000 messages/s")  # fmt: skip
    ok = all(c == expected for c in counts) and all(ordered) and lost == 0
    if not ok:
        print("FAILED: messages missing, out of order or counted lost", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
