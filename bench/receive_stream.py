"""The receive benchmark's material: a realistic stream of device frames built
in memory the way the device builds them (the official protobuf runtime,
AES-128-GCM from `cryptography`, CRC-16/XMODEM), and the same receive job
written in plain Python with the usual libraries, as a user would write it
without this SDK.

Nothing here uses the module under test.
"""

from __future__ import annotations

import binascii
import json
import pathlib
import random
import struct
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import devicesim  # noqa: E402
from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from google.protobuf.message import DecodeError  # noqa: E402

PREFIX = devicesim.HEADER_PREFIX
HEADER_LENGTH = devicesim.HEADER_LENGTH
DFU_MODULE = devicesim.DFU_MODULE

# Out of every 20 frames: 12 gait results (steps, now and then an abnormal
# gait), 5 belt reports, 3 IMU frames with float lists.
MIX = ("gait",) * 12 + ("belt",) * 5 + ("imu",) * 3
# Distinct frames built; the stream repeats them.
UNIQUE_FRAMES = 4000


def frame(payload: bytes, source: int, destination: int = devicesim.APP_MODULE) -> bytes:
    head = PREFIX + struct.pack("<HBBB", len(payload), source, destination, 0)
    body = head + payload
    return body + struct.pack("<H", binascii.crc_hqx(body, 0))


@dataclass
class Stream:
    """The bytes of a session and what a receiver must make of them."""

    data: bytes
    frames: int
    gait_calls: int  # gait-data callback calls
    abnormal_calls: int  # abnormal-event callback calls
    kinds: dict[str, int] = field(default_factory=dict)
    frame_sizes: dict[str, float] = field(default_factory=dict)

    def chunks(self, size: int) -> list[bytes]:
        return [self.data[i : i + size] for i in range(0, len(self.data), size)]


class _Device:
    def __init__(self, pb: Any, seed: int) -> None:
        self.pb = pb
        self.rng = random.Random(seed)
        self.msg_id = 0
        self.clock_ms = 100_000
        self.step = 0
        self.imu_seq = 0

    def next_id(self) -> int:
        self.msg_id = (self.msg_id + 1) % 100_000
        return self.msg_id

    def gait(self) -> tuple[Any, int, int]:
        pb, rng = self.pb, self.rng
        self.step += 1
        duration = rng.randint(560, 650)
        self.clock_ms += duration
        result = pb.GaitAnalysisResult(
            msg_id=self.next_id(),
            timestamp=self.clock_ms,
            foot=pb.LEFT_FOOT if self.step % 2 else pb.RIGHT_FOOT,
            pattern=pb.WALK,
            gait_duration=duration,
            sport_id=17,
            sport_runtime=(self.clock_ms - 100_000) // 1000,
            step_load=round(rng.uniform(55, 75), 1),
        )
        abnormal = 0
        if self.step % 10 == 0:
            result.abnormal_gait = pb.HANDRAIL_SUPPORTED
            abnormal = 1
        return pb.SensorApp(msg_id=result.msg_id, ga_result=result), 1, abnormal

    def belt(self) -> Any:
        pb, rng = self.pb, self.rng
        msg_id = self.next_id()
        speed = rng.randint(480, 520)
        data = pb.TreadmillData(msg_id=msg_id, st=pb.ST_RUN, target_speed=500, real_speed=speed, gradient=2)
        return pb.SensorApp(msg_id=msg_id, tm_data=data)

    def imu(self) -> Any:
        pb, rng = self.pb, self.rng
        self.imu_seq += 1
        raw = bytes(rng.randrange(256) for _ in range(24))
        data = pb.ImuData(
            seq_num=self.imu_seq,
            acc_raw_data=raw,
            gyro_raw_data=raw[::-1],
            eular_raw_data=[rng.uniform(-3, 3), rng.uniform(-3, 3), rng.uniform(80, 95)],
            acc_correction_data=[rng.uniform(-1, 1) for _ in range(3)],
            gyro_correction_data=[rng.uniform(-2, 2) for _ in range(3)],
        )
        return pb.SensorApp(msg_id=self.next_id(), imu_data=data)


def build_stream(frames: int, seed: int = 8) -> Stream:
    """`frames` device frames in the mix above (repeating a few thousand
    distinct ones), back to back as the link delivers them."""
    pb = devicesim.load_schema()
    device = _Device(pb, seed)
    unique: list[tuple[bytes, str, int, int]] = []
    for i in range(min(frames, UNIQUE_FRAMES)):
        kind = MIX[i % len(MIX)]
        gait = abnormal = 0
        if kind == "gait":
            msg, gait, abnormal = device.gait()
            source = devicesim.ALGO_MODULE
        elif kind == "belt":
            msg, source = device.belt(), devicesim.BELT_MODULE
        else:
            msg, source = device.imu(), devicesim.ALGO_MODULE
        unique.append((frame(devicesim.device_payload(msg), source), kind, gait, abnormal))

    pieces: list[bytes] = []
    kinds: dict[str, int] = {}
    sizes: dict[str, int] = {}
    gait_calls = abnormal_calls = 0
    for i in range(frames):
        wire, kind, gait, abnormal = unique[i % len(unique)]
        pieces.append(wire)
        kinds[kind] = kinds.get(kind, 0) + 1
        sizes[kind] = sizes.get(kind, 0) + len(wire)
        gait_calls += gait
        abnormal_calls += abnormal
    return Stream(
        data=b"".join(pieces),
        frames=frames,
        gait_calls=gait_calls,
        abnormal_calls=abnormal_calls,
        kinds=kinds,
        frame_sizes={k: sizes[k] / kinds[k] for k in kinds},
    )


# ---- The receive job in plain Python ---------------------------------------------

MessageCallback = Callable[[str, str], Any]


class PlainReceiver:
    """Finds the frames, checks their CRC, decrypts, decodes, renders the
    message as compact JSON text and calls the callbacks: the receive job as a
    user writes it with `binascii`, `cryptography`, `protobuf` and `json`.
    With `render=False` the text is made only for a message callback."""

    def __init__(
        self,
        on_message: MessageCallback | None = None,
        on_gait: Callable[..., Any] | None = None,
        on_abnormal: Callable[..., Any] | None = None,
        render: bool = True,
    ) -> None:
        self.pb = devicesim.load_schema()
        self.buffer = bytearray()
        self.aead = AESGCM(devicesim.KEY)
        self.on_message = on_message
        self.on_gait = on_gait
        self.on_abnormal = on_abnormal
        self.render = render or on_message is not None
        self.delivered = 0

    def feed(self, data: bytes) -> None:
        buf = self.buffer
        buf += data
        while True:
            start = buf.find(PREFIX)
            if start < 0:
                keep = next((n for n in range(len(PREFIX) - 1, 0, -1) if buf.endswith(PREFIX[:n])), 0)
                del buf[: len(buf) - keep]
                return
            if start:
                del buf[:start]
            if len(buf) < HEADER_LENGTH:
                return
            end = HEADER_LENGTH + buf[6] + (buf[7] << 8) + 2
            if len(buf) < end:
                return
            body = bytes(buf[: end - 2])
            if binascii.crc_hqx(body, 0) != buf[end - 2] | (buf[end - 1] << 8):
                del buf[: len(PREFIX)]
                continue
            del buf[:end]
            if body[9] != DFU_MODULE:
                self.handle(body[HEADER_LENGTH:])

    def handle(self, payload: bytes) -> None:
        try:
            plain = self.aead.decrypt(devicesim.NONCE, payload, None)
            msg = self.pb.SensorApp.FromString(plain)
        except (InvalidTag, DecodeError):  # bad device data is skipped
            return
        self.delivered += 1
        if self.render:
            text = json.dumps(json_format.MessageToDict(msg), separators=(",", ":"))
            if self.on_message is not None:
                self.on_message("", text)
        if msg.HasField("ga_result"):
            ga = msg.ga_result
            if ga.abnormal_gait > 0 and self.on_abnormal is not None:
                self.on_abnormal(ga.timestamp, ga.sport_runtime, ga.sport_id, ga.abnormal_gait)
            if (ga.pattern > 0 or ga.gait_duration) and self.on_gait is not None:
                load = ga.step_load
                self.on_gait(
                    ga.timestamp,
                    ga.sport_runtime,
                    ga.sport_id,
                    ga.foot,
                    ga.pattern,
                    ga.gait_duration,
                    int(min(load, 4294967295.0)) if load > 0 else 0,
                )
