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
"""

from __future__ import annotations

import itertools
import pathlib
from typing import Any

import devicesim

NAMES = ("walk", "two_sessions", "left_only")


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


def write_all(pb: Any, folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """Writes the three captures as ``NAME.bin`` into ``folder``."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, build in (("walk", walk), ("two_sessions", two_sessions), ("left_only", left_only)):
        paths[name] = folder / f"{name}.bin"
        paths[name].write_bytes(build(pb))
    return paths
