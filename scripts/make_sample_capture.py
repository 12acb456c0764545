#!/usr/bin/env python3
"""Writes the sample capture and what the module must make of it.

examples/data/sample_capture.bin is the bytes a treadmill sends during a
session, built as the device builds them (see examples/devicesim.py): the
reply to a device-information request, sensor configuration, belt state,
IMU samples, gait results while walking and while running, abnormal-gait
events, a firmware update through the DFU module, and a little line noise
(the tail of a frame from before the capture started, stray bytes, a frame
with a flipped bit, a frame cut short).

tests/data/golden/sample_capture.jsonl holds, one per line, the JSON of every
message the decoder delivers from it (the stream envelope), made here from
the protobuf messages with the official runtime's JSON mapping.

The output is deterministic, so running this again reproduces both files.

    python scripts/make_sample_capture.py [capture [golden]]
"""

from __future__ import annotations

import json
import pathlib
import random
import struct
import sys
import zlib
from collections.abc import Iterator
from typing import Any, NamedTuple

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import devicesim  # noqa: E402
from google.protobuf import json_format  # noqa: E402

DEFAULT_OUTPUT = ROOT / "examples" / "data" / "sample_capture.bin"
DEFAULT_GOLDEN = ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl"

SERIAL = "TM7-204815"
SPORT_ID = 17


class Piece(NamedTuple):
    """Bytes on the line, and the stream envelope the module delivers for them
    (None for noise and damaged frames)."""

    wire: bytes
    delivered: dict[str, Any] | None


def message_piece(msg: Any, source: int = devicesim.ALGO_MODULE) -> Piece:
    """A device message; a gait result is delivered on its own."""
    if msg.HasField("ga_result"):
        envelope = {"AnalysisResult": json_format.MessageToDict(msg.ga_result)}
    else:
        envelope = {"SensorApp": json_format.MessageToDict(msg)}
    return Piece(devicesim.device_frame(msg, source=source), {"Treadmill": envelope})


def dfu_piece(command: str, data: bytes = b"") -> Piece:
    value = devicesim.DFU_COMMANDS[command]
    delivered = {
        "header": 0x4744,
        "cmd_type": command,
        "length": len(data),
        "data": list(data),
        "checksum": (value + len(data) + sum(data)) & 0xFFFF,
    }
    return Piece(devicesim.dfu_frame(command, data), {"Treadmill": {"DfuFrame": delivered}})


def noise(wire: bytes) -> Piece:
    return Piece(wire, None)


class Session:
    """The device's side of one session, in the order it sends things."""

    def __init__(self, pb: Any) -> None:
        self.pb = pb
        self.rng = random.Random(20240611)
        self.msg_id = 0
        self.clock_ms = 118_000  # device clock at the first step
        self.runtime_s = 0
        self.imu_seq = 300
        self.flex_seq = 40
        self.step = 0

    def next_id(self) -> int:
        self.msg_id += 1
        return self.msg_id

    def app(self, **fields: Any) -> Any:
        return self.pb.SensorApp(msg_id=self.next_id(), **fields)

    def device_info(self, firmware: str) -> Piece:
        pb = self.pb
        return message_piece(self.app(device_info=pb.DeviceInfo(serial_number=SERIAL, firmware_revision=firmware)))

    def belt(self, state: int, target: int, real: int, gradient: int = 0) -> Piece:
        pb = self.pb
        msg_id = self.next_id()
        data = pb.TreadmillData(msg_id=msg_id, st=state, target_speed=target, real_speed=real, gradient=gradient)
        return message_piece(pb.SensorApp(msg_id=msg_id, tm_data=data), source=devicesim.BELT_MODULE)

    def imu(self) -> Piece:
        pb, rng = self.pb, self.rng
        self.imu_seq += 1
        samples = 4
        acc = b"".join(struct.pack("<hhh", *(rng.randint(-2048, 2048) for _ in range(3))) for _ in range(samples))
        gyro = b"".join(struct.pack("<hhh", *(rng.randint(-500, 500) for _ in range(3))) for _ in range(samples))
        euler = [round(rng.uniform(-3, 3), 2), round(rng.uniform(-3, 3), 2), round(rng.uniform(80, 95), 1)]
        data = pb.ImuData(seq_num=self.imu_seq, acc_raw_data=acc, gyro_raw_data=gyro, eular_raw_data=euler)
        if self.imu_seq % 5 == 0:
            data.acc_correction_data.extend([0.5, -0.25, 0.125])
            data.gyro_correction_data.extend([1.5, 0.75, -1.0])
        return message_piece(self.app(imu_data=data))

    def flex(self) -> Piece:
        pb, rng = self.pb, self.rng
        self.flex_seq += 1
        channels = [bytes(rng.randrange(256) for _ in range(4)) for _ in range(3)]
        return message_piece(self.app(flex_data=pb.FlexData(seq_num=self.flex_seq, channel_adc_value=channels)))

    def amps(self) -> Piece:
        pb, rng = self.pb, self.rng
        values = [bytes(rng.randrange(256) for _ in range(2)) for _ in range(4)]
        return message_piece(self.app(amps_data=pb.AmpsData(seq_num=self.flex_seq, amps_value=values)))

    def gait(self, pattern: int, abnormal: int = 0) -> Piece:
        """One step (or, with pattern 0, an abnormal-gait event alone)."""
        pb, rng = self.pb, self.rng
        walking = pattern == pb.WALK
        duration = rng.randint(580, 640) if walking else rng.randint(380, 450)
        self.clock_ms += duration
        self.step += 1
        self.runtime_s = (self.clock_ms - 118_000) // 1000
        msg_id = self.next_id()
        result = pb.GaitAnalysisResult(
            msg_id=msg_id,
            timestamp=self.clock_ms,
            sport_id=SPORT_ID,
            sport_runtime=self.runtime_s,
            abnormal_gait=abnormal,
        )
        if pattern:
            result.foot = pb.LEFT_FOOT if self.step % 2 else pb.RIGHT_FOOT
            result.pattern = pattern
            result.gait_duration = duration
            result.step_load = round(rng.uniform(55, 70) if walking else rng.uniform(80, 105), 1)
        if self.step % 25 == 0:
            result.dbg_data.CopyFrom(pb.DebugInfo(current_range=2.5, acc_range=16.0, gyro_range=2000.0))
        return message_piece(pb.SensorApp(msg_id=msg_id, ga_result=result))

    def ota(self, state: int, offset: int = 0) -> Piece:
        return message_piece(self.app(ota_resp=self.pb.OtaConfigResp(state=state, offset=offset)))

    def pieces(self) -> Iterator[Piece]:
        pb, rng = self.pb, self.rng
        # The capture starts in the middle of a frame.
        yield noise(devicesim.device_frame(pb.SensorApp(msg_id=9999))[-9:])
        yield self.device_info("2.4.1")
        yield message_piece(
            self.app(
                imu_resp=pb.ImuConfResp(
                    config=pb.ImuConfig(imu_mode=pb.ACC_GYRO, imu_sr=pb.IMU_SR_100),
                    acc_coefficient=0.5,
                    gyro_coefficient=0.25,
                )
            )
        )
        yield message_piece(self.app(flex_resp=pb.FlexConfResp(config=pb.FlexConfig(sample_rate=pb.SAMPLING_RATE_100))))
        yield message_piece(self.app(device_evt=pb.CALIBRATE_IMU_OK))
        yield self.belt(pb.ST_STOP, 0, 0)

        # Walking: the belt speeds up to 5.0 km/h (speeds in 10 m/h).
        for speed in (100, 250, 400, 500):
            yield self.belt(pb.ST_RUN, 500, speed)
        for i in range(90):
            if i == 30:
                yield self.gait(0, abnormal=pb.HANDRAIL_SUPPORTED)
            if i == 55:
                yield noise(bytes([0x00, 0xFF, 0x4B]))  # stray bytes on the line
            if i == 70:
                yield self.gait(pb.WALK, abnormal=pb.UNILATERAL_DRAGGING)
                continue
            yield self.gait(pb.WALK)
            if i % 6 == 5:
                yield self.imu()
            if i % 15 == 14:
                yield self.belt(pb.ST_RUN, 500, 500 + rng.randint(-4, 4), gradient=1)
            if i % 30 == 29:
                yield self.flex()
                yield self.amps()

        # Running at 10.0 km/h.
        for speed in (650, 800, 950, 1000):
            yield self.belt(pb.ST_RUN, 1000, speed, gradient=1)
        for i in range(110):
            if i == 20:
                # A bit flipped on the line: the frame fails its CRC check.
                damaged = bytearray(self.gait(pb.RUN).wire)
                damaged[20] ^= 0x10
                yield noise(bytes(damaged))
                continue
            if i == 60:
                # A frame cut short (a dropped packet); the next frame still arrives.
                yield noise(self.imu().wire[:25])
            if i == 85:
                yield self.gait(0, abnormal=pb.NO_LOAD)
            yield self.gait(pb.RUN)
            if i % 6 == 5:
                yield self.imu()
            if i % 20 == 19:
                yield self.belt(pb.ST_RUN, 1000, 1000 + rng.randint(-6, 6), gradient=1)

        # Cool-down and stop.
        for speed in (800, 500, 200, 0):
            yield self.belt(pb.ST_DECAY, 0, speed, gradient=-1)
        yield self.belt(pb.ST_STOP, 0, 0)

        # Firmware update through the DFU module.
        image = bytes(rng.randrange(256) for _ in range(2048))
        yield dfu_piece("GetFirmwareInfo", b"2.4.1")
        yield dfu_piece("SetDfuMode", b"\x01")
        yield dfu_piece("StartTransfer", struct.pack("<I", len(image)))
        yield self.ota(pb.DOWNLOADING)
        for offset in range(0, len(image), 512):
            yield dfu_piece("TransferData", struct.pack("<I", offset) + image[offset : offset + 16])
            yield self.ota(pb.DOWNLOADING, offset + 512)
        yield dfu_piece("FinishTransfer", struct.pack("<I", zlib.crc32(image)))
        yield self.ota(pb.DOWNLOAD_FINISHED, len(image))
        yield self.ota(pb.REBOOTING)
        yield self.ota(pb.REBOOTED)
        yield self.device_info("2.5.0")


def session(pb: Any) -> list[Piece]:
    return list(Session(pb).pieces())


def capture(pb: Any) -> bytes:
    return b"".join(piece.wire for piece in session(pb))


def golden(pb: Any) -> str:
    """The decoder's expected output: one compact JSON line per delivered message."""
    lines = (
        json.dumps(piece.delivered, separators=(",", ":"), ensure_ascii=False)
        for piece in session(pb)
        if piece.delivered is not None
    )
    return "".join(line + "\n" for line in lines)


def main() -> None:
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT
    golden_output = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else DEFAULT_GOLDEN
    pb = devicesim.load_schema()
    data = capture(pb)
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(data)
    golden_output.parent.mkdir(parents=True, exist_ok=True)
    golden_output.write_text(golden(pb), encoding="utf-8")
    print(f"wrote {len(data)} bytes to {output} and the expected messages to {golden_output}")


if __name__ == "__main__":
    main()
