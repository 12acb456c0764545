"""Captures with known steps, built as the device builds them (devicesim),
for the report, DuckDB and Spark tests.

Three captures, each with its numbers worked out by hand in the tests:

- ``walk``: one session (sport 5) of 30 walking steps, left first, one every
  600 ms from t=10000; left steps 600 ms with load 60, right steps 640 ms
  with load 66; one handrail-supported event on its own between steps 10 and
  11; belt reports at 3.0 and 4.2 km/h.
- ``two_sessions``: sport 7, 10 walking steps every 650 ms from t=50000 (left
  620 ms / 58.5, right 630 ms / 61.5); then sport 8, 12 running steps every
  420 ms from t=57000 (left 400 ms / 90, right 440 ms / 96), the fifth
  (left) with unilateral dragging, and a no-load event on its own at
  t=59000. On the line: stray bytes, and a thirteenth running step whose
  frame has a flipped bit (lost).
- ``left_only``: sport 9, 8 left walking steps every 1200 ms from t=5000
  (700 ms, load 70.5), two unilateral-dragging events on their own; the
  capture starts with the tail of a frame and ends with a frame cut short.
- ``stages``: sport 3, a walk of 14 steps with a 2-step running blip in it
  and a handrail-supported event on its own, a no-load event on its own
  between the walk and a run of 12 steps whose sixth (right) is lost to a
  flipped bit; then sport 4, 8 left steps only, the first 2 walking and the
  rest running. Step times, timestamps and loads vary as the lists below say.
"""

from __future__ import annotations

import itertools
import pathlib
from typing import Any

import devicesim

NAMES = ("walk", "two_sessions", "left_only", "stages")


class Builder:
    def __init__(self, pb: Any) -> None:
        self.pb = pb
        self.ids = itertools.count(1)
        self.wire = bytearray()

    def add(self, frame: bytes) -> None:
        self.wire += frame

    def gait(self, t: int, sport: int, foot: int = 0, pattern: int = 0, duration: int = 0, load: float = 0.0,
             abnormal: int = 0) -> bytes:
        pb = self.pb
        msg_id = next(self.ids)
        result = pb.GaitAnalysisResult(msg_id=msg_id, timestamp=t, sport_id=sport, foot=foot, pattern=pattern,
                                       gait_duration=duration, step_load=load, abnormal_gait=abnormal)
        return devicesim.device_frame(pb.SensorApp(msg_id=msg_id, ga_result=result))

    def belt(self, speed: int, gradient: int = 0) -> bytes:
        pb = self.pb
        msg_id = next(self.ids)
        data = pb.TreadmillData(msg_id=msg_id, st=pb.ST_RUN, target_speed=speed, real_speed=speed, gradient=gradient)
        return devicesim.device_frame(pb.SensorApp(msg_id=msg_id, tm_data=data), source=devicesim.BELT_MODULE)


def walk(pb: Any) -> bytes:
    b = Builder(pb)
    b.add(devicesim.device_frame(pb.SensorApp(msg_id=next(b.ids), device_info=pb.DeviceInfo(serial_number="TM7-1"))))
    b.add(b.belt(300))
    for k in range(30):
        if k == 11:
            b.add(b.gait(10000 + 600 * 10 + 300, 5, abnormal=pb.HANDRAIL_SUPPORTED))
        if k == 15:
            b.add(b.belt(420, gradient=2))
        foot, duration, load = (pb.LEFT_FOOT, 600, 60.0) if k % 2 == 0 else (pb.RIGHT_FOOT, 640, 66.0)
        b.add(b.gait(10000 + 600 * k, 5, foot, pb.WALK, duration, load))
    return bytes(b.wire)


def two_sessions(pb: Any) -> bytes:
    b = Builder(pb)
    b.add(b.belt(450))
    for k in range(10):
        foot, duration, load = (pb.LEFT_FOOT, 620, 58.5) if k % 2 == 0 else (pb.RIGHT_FOOT, 630, 61.5)
        b.add(b.gait(50000 + 650 * k, 7, foot, pb.WALK, duration, load))
    b.add(bytes([0x00, 0xFF, 0x4B, 0x4C]))  # stray bytes
    b.add(b.belt(900, gradient=1))
    for k in range(12):
        if k == 5:
            b.add(b.gait(59000, 8, abnormal=pb.NO_LOAD))
        foot, duration, load = (pb.LEFT_FOOT, 400, 90.0) if k % 2 == 0 else (pb.RIGHT_FOOT, 440, 96.0)
        b.add(b.gait(57000 + 420 * k, 8, foot, pb.RUN, duration, load, pb.UNILATERAL_DRAGGING if k == 4 else 0))
    damaged = bytearray(b.gait(57000 + 420 * 12, 8, pb.LEFT_FOOT, pb.RUN, 400, 90.0))
    damaged[20] ^= 0x10
    b.add(bytes(damaged))
    return bytes(b.wire)


def left_only(pb: Any) -> bytes:
    b = Builder(pb)
    b.add(b.belt(250)[-7:])  # the tail of a frame from before the capture
    for k in range(8):
        if k in (3, 6):
            b.add(b.gait(5000 + 1200 * k - 600, 9, abnormal=pb.UNILATERAL_DRAGGING))
        b.add(b.gait(5000 + 1200 * k, 9, pb.LEFT_FOOT, pb.WALK, 700, 70.5))
    b.add(b.belt(250)[:15])  # cut short
    return bytes(b.wire)


# The ``stages`` capture, step by step: timestamps (ms) and step times (ms)
# of the walk (left on even k), of the run (the right step k=5 is lost, the
# left step k=8 drags) and of the left-only session.
WALK_T = [20000 + 600 * k + j for k, j in enumerate([0, 10, -10, 20, 0, -20, 10, 0, 5, -5, 0, 15, -15, 0])]
WALK_MS = [600, 640, 610, 650, 590, 630, 620, 660, 580, 620, 600, 640, 605, 645]
WALK_LOAD = [60.0, 66.0, 62.0, 66.0, 58.0, 66.0, 60.0, 66.0, 61.0, 66.0, 59.0, 66.0, 60.0, 66.0]
WALK_BLIP = (6, 7)  # running steps inside the walk
RUN_T = [30000 + 400 * k + j for k, j in enumerate([0, 5, -5, 10, 0, 0, -10, 5, 0, 15, -5, 0])]
RUN_MS = [400, 430, 410, 440, 390, 420, 405, 435, 395, 445, 400, 430]
RUN_LOAD = [90.0, 95.5, 91.0, 96.5, 89.0, 95.0, 90.0, 94.5, 92.0, 96.0, 88.0, 95.0]
RUN_LOST = 5
RUN_DRAGGING = 8
LEFT_T = [40000 + 500 * k + j for k, j in enumerate([0, 20, -20, 10, 0, 30, -10, 0])]
LEFT_MS = [450, 460, 440, 450, 455, 445, 450, 450]


def stages(pb: Any) -> bytes:
    b = Builder(pb)
    b.add(b.belt(450, gradient=2))
    for k, (t, ms, load) in enumerate(zip(WALK_T, WALK_MS, WALK_LOAD)):
        if k == 4:
            b.add(b.gait(t - 300, 3, abnormal=pb.HANDRAIL_SUPPORTED))
        foot = pb.LEFT_FOOT if k % 2 == 0 else pb.RIGHT_FOOT
        b.add(b.gait(t, 3, foot, pb.RUN if k in WALK_BLIP else pb.WALK, ms, load))
    b.add(b.gait(WALK_T[-1] + 300, 3, abnormal=pb.NO_LOAD))
    b.add(b.belt(900, gradient=3))
    for k, (t, ms, load) in enumerate(zip(RUN_T, RUN_MS, RUN_LOAD)):
        if k == 6:
            b.add(b.belt(950, gradient=3))
        foot = pb.LEFT_FOOT if k % 2 == 0 else pb.RIGHT_FOOT
        frame = b.gait(t, 3, foot, pb.RUN, ms, load, pb.UNILATERAL_DRAGGING if k == RUN_DRAGGING else 0)
        if k == RUN_LOST:
            damaged = bytearray(frame)
            damaged[20] ^= 0x10
            frame = bytes(damaged)
        b.add(frame)
    for k, (t, ms) in enumerate(zip(LEFT_T, LEFT_MS)):
        b.add(b.gait(t, 4, pb.LEFT_FOOT, pb.WALK if k < 2 else pb.RUN, ms, 80.0))
    return bytes(b.wire)


def write_all(pb: Any, folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """Writes the captures as ``NAME.bin`` into ``folder``."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, build in (("walk", walk), ("two_sessions", two_sessions), ("left_only", left_only),
                          ("stages", stages)):
        paths[name] = folder / f"{name}.bin"
        paths[name].write_bytes(build(pb))
    return paths
