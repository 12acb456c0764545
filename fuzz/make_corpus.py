#!/usr/bin/env python3
"""Writes the seed corpora of the stream-parser, receive and DFU fuzz targets
(fuzz/corpus/<target>/). The seeds are built from the wire layouts with the
device simulator (examples/devicesim.py) and the schema compiled by the
official protobuf runtime; the module itself is not used. Run it again after
changing a target's input format; files found by fuzzing (regressions) are
kept."""

from __future__ import annotations

import math
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import devicesim  # noqa: E402
from devicesim import FLINT_MAGIC, MAGIC, SLATE_PROJECT, dfu_payload, frame_v0  # noqa: E402


def frame_v2(payload: bytes, src: int = 2, dst: int = 1, project: int = devicesim.TREADMILL_PROJECT) -> bytes:
    """A treadmill-layout frame, from module 2 unless told otherwise."""
    return devicesim.frame(payload, source=src, destination=dst, project=project)

CORPUS = ROOT / "fuzz" / "corpus"

# Family selectors of the stream-parser target (its low bit also tells
# whether the receiver decodes whole messages): byte 0 below 0xC0 is the
# treadmill; from 0xC0 on it is family number (byte % 17) in declaration
# order (Quill, Tarn, Vesper, VesperV1_5, Ember, EmberV2, Solace, Pike, Orb,
# Lark, Flint, Hood, Slate, ...).
TREADMILL = 0x00
FLINT = 0xC0 + (10 - 0xC0 % 17) % 17
SLATE_FAMILY = 0xC0 + (12 - 0xC0 % 17) % 17
QUILL = 0xC0 + (0 - 0xC0 % 17) % 17


def stream_seed(family: int, stream: bytes, sizes: tuple[int, ...] = (), repeat: int = 0) -> bytes:
    """Family byte, (repeat << 4 | number of sizes), sizes (LE16), stream;
    a repeat of 12 to 15 sends the stream 4, 8, 16 or 32 times."""
    head = bytes([family, (repeat << 4) | len(sizes)])
    return head + b"".join(struct.pack("<H", s) for s in sizes) + stream


def stream_seeds() -> dict[str, bytes]:
    good = frame_v2(b"hello")
    second = frame_v2(bytes(range(40)), src=3, dst=1)
    refused = frame_v2(b"\xee refused by the dispatcher")
    empty = frame_v2(b"")
    bad_crc = good[:-1] + bytes([good[-1] ^ 1])
    long_len = bytearray(good)
    long_len[6] = 0x40  # declares a longer payload than the frame has
    dfu = frame_v2(dfu_payload(0x24, b"\x01\x02"), dst=16)
    bad_dfu = frame_v2(dfu_payload(0x24, b"\x01\x02", checksum=0), dst=16)
    inner_prefix = frame_v2(b"xx" + MAGIC + b"\x02\x13" + b"yy")
    inner_prefix_bad = inner_prefix[:-1] + bytes([inner_prefix[-1] ^ 0xFF])
    big = frame_v2(bytes(i & 0xFF for i in range(3000)))
    # Frames the receiver decrypts and decodes, and some it refuses.
    pb = devicesim.load_schema()
    walk = pb.SensorApp(msg_id=1, ga_result=pb.GaitAnalysisResult(timestamp=900, pattern=1, gait_duration=650))
    info = pb.SensorApp(msg_id=2, device_info=pb.DeviceInfo(serial_number="SN-001"))
    sealed_walk = devicesim.device_frame(walk)
    sealed_info = devicesim.device_frame(info)
    tampered = bytearray(devicesim.device_payload(info))
    tampered[-1] ^= 1
    undecodable = frame_v2(devicesim.seal(b"\x12\x05\x01"))
    encrypted = sealed_walk + frame_v2(bytes(tampered)) + sealed_info + undecodable + dfu + sealed_walk
    return {
        "encrypted_messages": stream_seed(TREADMILL, encrypted, (7, 60)),
        "encrypted_messages_whole": stream_seed(TREADMILL | 1, b"\x00\x4b" + encrypted, (1, 2, 3)),
        "encrypted_messages_outgrow_the_buffer": stream_seed(TREADMILL | 1, encrypted * 40, (5000,), repeat=15),
        "one_frame": stream_seed(TREADMILL, good),
        "one_frame_bytewise": stream_seed(TREADMILL, good + second),
        "two_frames_split_after_header": stream_seed(TREADMILL, good + second, (11, 5, 100)),
        "junk_then_frame": stream_seed(TREADMILL, b"\x01\x02\x03" + good, (2, 3)),
        "junk_then_partial_header": stream_seed(TREADMILL, b"abc" + good, (3, 5, 50)),
        "no_prefix": stream_seed(TREADMILL, b"\x00" * 40, (7,)),
        "partial_prefix_at_end": stream_seed(TREADMILL, b"\x00" * 20 + MAGIC + b"\x02", (9,)),
        "bad_crc_then_good": stream_seed(TREADMILL, bad_crc + good, (4, 30)),
        "corrupted_length_holds_up": stream_seed(TREADMILL, bytes(long_len) + good * 8, (16, 16)),
        "inner_prefix_resync": stream_seed(TREADMILL, inner_prefix_bad + good, (1, 2, 3)),
        "refused_payload": stream_seed(TREADMILL, refused + good, (0, 20)),
        "empty_payload": stream_seed(TREADMILL, empty * 3, (13,)),
        "dfu_frames": stream_seed(TREADMILL, dfu + bad_dfu + dfu, (9, 40)),
        "outgrows_the_buffer": stream_seed(TREADMILL, big + b"\x55" * 900, (4000, 60000), repeat=15),
        "junk_outgrows_the_buffer": stream_seed(TREADMILL, b"\x4b\x4c\x4d" * 1300 + good, (), repeat=15),
        "slate_frame": stream_seed(SLATE_FAMILY, frame_v2(b"slate", project=SLATE_PROJECT) + good, (5,)),
        "flint_frame": stream_seed(FLINT, frame_v0(b"flint", head=FLINT_MAGIC + b"\x07\x09"), (3,)),
        "v0_frames": stream_seed(QUILL, frame_v0(b"c") + frame_v0(b"four") + frame_v0(b""), (6, 2)),
        "v0_short_length": stream_seed(QUILL, MAGIC + b"\0\0\0\x02" + b"\xff" * 8, (1,)),
    }


def receive_seeds() -> dict[str, bytes]:
    """Option byte, position byte, plaintext (see fuzz_receive.cpp)."""
    pb = devicesim.load_schema()

    def gait(**fields) -> bytes:
        msg = pb.SensorApp(msg_id=7)
        msg.ga_result.CopyFrom(pb.GaitAnalysisResult(**fields))
        return msg.SerializeToString()

    plaintexts = {
        "walk": gait(msg_id=1, timestamp=900, foot=1, pattern=1, gait_duration=650, sport_id=3,
                     sport_runtime=120, step_load=12.9),
        "abnormal_only": gait(abnormal_gait=2, timestamp=5),
        "abnormal_and_run": gait(abnormal_gait=1, pattern=2, step_load=-3.5),
        "invalid_gait": gait(timestamp=1),
        "nan_load": gait(pattern=1, step_load=math.nan),
        "huge_load": gait(gait_duration=1, step_load=5e9),
        "device_info": pb.SensorApp(
            msg_id=2, device_info=pb.DeviceInfo(serial_number="SN-001", firmware_revision="1.0.3")
        ).SerializeToString(),
        "treadmill_data": pb.SensorApp(
            tm_data=pb.TreadmillData(msg_id=4, target_speed=30, real_speed=29, gradient=-2)
        ).SerializeToString(),
        "not_a_message": b"\xff\xff\xff",
    }
    for path in sorted((CORPUS / "decode_render").iterdir()):
        plaintexts["model_" + path.name] = path.read_bytes()

    seeds: dict[str, bytes] = {}
    for name, text in plaintexts.items():
        seeds[name] = bytes([0, 0]) + text
    seeds["walk_flipped"] = bytes([0x01, 40]) + plaintexts["walk"]
    seeds["walk_split_no_slots"] = bytes([0x0E, 17]) + plaintexts["walk"]
    seeds["abnormal_junk_no_response"] = bytes([0x12, 3]) + plaintexts["abnormal_and_run"]
    seeds["empty_plaintext"] = bytes([0, 0])
    return seeds


def dfu_seeds() -> dict[str, bytes]:
    return {
        "start_transfer": bytes.fromhex("4447230000002300"),
        "bad_checksum": bytes.fromhex("4447230000002400"),
        "free_byte": bytes.fromhex("444724ff0100052a00"),
        "long_length": dfu_payload(0x41, bytes(range(256)) + b"\x01\x02"),
        "checksum_wraps": dfu_payload(0x42, b"\xff" * 300),
        "one_short": dfu_payload(0x25, b"abc")[:-1],
        "trailing_bytes": dfu_payload(0x24, b"\x01\x02") + b"tail",
        "swapped_header": bytes.fromhex("4744230000002300"),
        "unknown_command": bytes.fromhex("4447260000002600"),
        "one_byte": b"\x44",
    }


def main() -> None:
    for target, seeds in (
        ("stream_parser", stream_seeds()),
        ("receive", receive_seeds()),
        ("dfu", dfu_seeds()),
    ):
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{folder.relative_to(ROOT)}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
