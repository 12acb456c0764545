"""Typed messages (stridekit.Message) as an application reads them: every field
of the schema under its schema name with the value the official protobuf
runtime set, enumerations as IntEnum members, the same messages as the JSON
items of parse() and of the streams, and received_at as the feeder gave it."""

from __future__ import annotations

import asyncio
import enum
import json
import math
import pathlib
import random
import struct
import sys

import pytest
from google.protobuf.descriptor import FieldDescriptor as FD

import devicesim
import stridekit

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "data"))
from make_wire_vectors import every_field, fields_in_order, is_repeated  # noqa: E402

SAMPLE = (ROOT / "examples" / "data" / "sample_capture.bin").read_bytes()


def parser(device_id: str = "dev") -> stridekit.MessageParser:
    return stridekit.MessageParser(device_id, stridekit.MsgType.Treadmill)


def f32(x: float) -> bytes:
    return struct.pack("<f", x)


def check_typed(got, want, where: str) -> None:
    """`got` (a typed view) holds every field of `want` (a runtime message)
    under its schema name, typed: nested messages as views (None when absent),
    enumerations as members of the IntEnum of the same name, lists as tuples."""
    assert type(got).__name__ == want.DESCRIPTOR.name, where
    for f in fields_in_order(want):
        value, expected, at = getattr(got, f.name), getattr(want, f.name), f"{where}.{f.name}"
        if f.type == FD.TYPE_MESSAGE:
            if want.HasField(f.name):
                check_typed(value, expected, at)
            else:
                assert value is None, at
        elif f.type == FD.TYPE_ENUM:
            assert isinstance(value, enum.IntEnum) and type(value).__name__ == f.enum_type.name, at
            assert value == expected and value.name == f.enum_type.values_by_number[expected].name, at
        elif f.type == FD.TYPE_FLOAT and is_repeated(f):
            assert type(value) is tuple and [f32(v) for v in value] == [f32(v) for v in expected], at
        elif is_repeated(f):
            assert type(value) is tuple and list(value) == list(expected), at
        elif f.type == FD.TYPE_FLOAT:
            assert type(value) is float and f32(value) == f32(expected), at
        else:
            assert type(value) is type(expected) and value == expected, at


def check_matches_json(msg: stridekit.Message) -> None:
    """Every value the typed message shows is the one its JSON item writes."""
    item = json.loads(msg.json)
    assert msg.to_dict() == item
    body = item["Treadmill"][msg.kind]
    if msg.kind == "AnalysisResult":
        compare(msg.ga_result, body)
    elif msg.kind == "SensorApp":
        compare(msg, body)


def camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(part.title() for part in rest)


def compare(view, body: dict) -> None:
    names = [n for n in dir(view) if not n.startswith("_") and n not in DERIVED]
    for name in names:
        value = getattr(view, name)
        if value is None:
            assert camel(name) not in body, name
            continue
        written = body.get(camel(name))
        if written is None:
            assert not value, name  # a default, left out
        elif isinstance(value, enum.IntEnum):
            assert value.name == written, name
        elif isinstance(value, float):
            assert value == written, name  # the number the JSON writes, not its float32 neighbour
        elif isinstance(value, tuple) and value and isinstance(value[0], float):
            assert list(value) == written, name
        elif isinstance(value, (bytes, tuple)):
            pass  # base64 in JSON, checked against the runtime's values elsewhere
        elif isinstance(value, (int, str)):
            assert value == written, name
        else:
            compare(value, written)


DERIVED = {"kind", "device_id", "received_at", "json", "to_dict", "dfu_frame"}


# ---- Every field ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def full(pb):
    return every_field(pb.SensorApp())


def test_every_field_is_typed_as_the_runtime_set_it(full):
    # A message with a gait result is delivered as that result alone: the
    # rest is sent again without it.
    rest = type(full)()
    rest.CopyFrom(full)
    rest.ClearField("ga_result")
    gait, whole = parser().parse_messages(devicesim.device_frame(full) + devicesim.device_frame(rest))
    assert (gait.kind, whole.kind) == ("AnalysisResult", "SensorApp")
    assert gait.msg_id == full.ga_result.msg_id and gait.tm_data is None and gait.dfu_frame is None
    check_typed(gait.ga_result, full.ga_result, "ga_result")
    for f in fields_in_order(rest):
        value = getattr(whole, f.name)
        if f.name == "ga_result":
            assert value is None
        elif f.type == FD.TYPE_MESSAGE:
            assert rest.HasField(f.name), f.name  # every other one is set
            check_typed(value, getattr(rest, f.name), f.name)
        else:
            assert value == getattr(rest, f.name), f.name
    assert isinstance(whole.device_evt, stridekit.DeviceEvent)
    for msg in (gait, whole):
        check_matches_json(msg)


def test_floats_are_the_numbers_the_json_writes(pb):
    result = pb.GaitAnalysisResult(msg_id=3, step_load=67.3, dbg_data=pb.DebugInfo(current_range=float("nan")))
    (msg,) = parser().parse_messages(devicesim.device_frame(pb.SensorApp(msg_id=3, ga_result=result)))
    assert msg.ga_result.step_load == 67.3 and msg.to_dict()["Treadmill"]["AnalysisResult"]["stepLoad"] == 67.3
    assert math.isnan(msg.ga_result.dbg_data.current_range)  # null in JSON


# ---- Enumerations -----------------------------------------------------------------------------

ENUMS = {
    "DeviceEvent": ("EVENT_UNSPECIFIED", "HARDWARE_ERR", "CALIBRATE_IMU_OK", "CALIBRATE_IMU_FAIL"),
    "FootStrike": ("FOOT_STRIKE_UNSPECIFIED", "LEFT_FOOT", "RIGHT_FOOT"),
    "GaitPattern": ("GAIT_PATTERN_UNSPECIFIED", "WALK", "RUN"),
    "AbnormalGait": ("ABNORMAL_GAIT_UNSPECIFIED", "NO_LOAD", "HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING"),
    "OtaState": ("NONE", "DOWNLOADING", "DOWNLOAD_FINISHED", "REBOOTING", "REBOOTED", "ABORT"),
    "ImuMode": ("NOT_SET", "ACC", "GYRO", "ACC_GYRO", "EULER"),
    "ImuSampleRate": ("IMU_SR_UNSPECIFIED", "IMU_SR_OFF", "IMU_SR_25", "IMU_SR_50", "IMU_SR_100", "IMU_SR_90",
                      "IMU_SR_200", "IMU_SR_400"),
    "SamplingRate": ("SAMPLING_RATE_NONE", "SAMPLING_RATE_OFF", "SAMPLING_RATE_25", "SAMPLING_RATE_50",
                     "SAMPLING_RATE_100", "SAMPLING_RATE_200", "SAMPLING_RATE_270"),
    "ConfigError": ("CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER", "CONFIG_ERR_UNKNOWN"),
    "TreadmillState": ("ST_INVALID", "ST_STOP", "ST_RUN", "ST_DECAY"),
}


@pytest.mark.parametrize("name, members", ENUMS.items(), ids=ENUMS.keys())
def test_enumerations_are_int_enums_named_as_in_the_schema(name, members, pb):
    cls = getattr(stridekit, name)
    assert issubclass(cls, enum.IntEnum) and cls.__module__ == "stridekit"
    assert [(m.name, m.value) for m in cls] == [(n, i) for i, n in enumerate(members)]
    # The same names and values as the runtime's.
    runtime = pb.DESCRIPTOR.enum_types_by_name[name]
    assert [(v.name, v.number) for v in runtime.values] == [(m.name, m.value) for m in cls]


# The field, how to set it, and where to read it on the typed message.
UNKNOWN_ENUM_VALUES = [
    ("foot", lambda pb, v: pb.SensorApp(msg_id=1, ga_result=pb.GaitAnalysisResult(msg_id=1, foot=v)),
     lambda m: m.ga_result.foot, 7),
    ("st", lambda pb, v: pb.SensorApp(msg_id=1, tm_data=pb.TreadmillData(st=v)), lambda m: m.tm_data.st, -1),
    ("device_evt", lambda pb, v: pb.SensorApp(msg_id=1, device_evt=v), lambda m: m.device_evt, 4),
    ("imu_sr", lambda pb, v: pb.SensorApp(imu_resp=pb.ImuConfResp(config=pb.ImuConfig(imu_sr=v))),
     lambda m: m.imu_resp.config.imu_sr, 8),
]


@pytest.mark.parametrize("make, read, value", [c[1:] for c in UNKNOWN_ENUM_VALUES],
                         ids=[c[0] for c in UNKNOWN_ENUM_VALUES])
def test_an_unknown_enumeration_value_stays_readable_as_an_int(make, read, value, pb):
    data = devicesim.device_frame(make(pb, value))
    (msg,) = parser().parse_messages(data)
    got = read(msg)
    assert type(got) is int and got == value
    with pytest.raises(RuntimeError, match=f"^Failed to render message: Invalid variant {value}$"):
        msg.json
    assert parser().parse(data) == []  # no JSON form: parse() leaves it out
    known = read(parser().parse_messages(devicesim.device_frame(make(pb, 1)))[0])
    assert isinstance(known, enum.IntEnum) and known == 1


def test_a_dfu_frame_is_typed():
    (msg,) = parser().parse_messages(devicesim.dfu_frame("TransferData", b"\x01\x02"))
    assert msg.kind == "DfuFrame" and msg.msg_id is None and msg.ga_result is None
    frame = msg.dfu_frame
    assert (frame.header, frame.cmd_type, frame.length, frame.data) == (0x4744, 0x24, 2, b"\x01\x02")
    assert frame.cmd_type is stridekit.DfuCommandType.TransferData
    assert msg.to_dict()["Treadmill"]["DfuFrame"]["checksum"] == frame.checksum


# ---- The same messages as the JSON items ------------------------------------------------------


def damaged(seed: int) -> bytes:
    rng = random.Random(seed)
    data = bytearray(SAMPLE)
    for _ in range(12):
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    cut = rng.randrange(len(data))
    return bytes(data[:cut] + data[cut + rng.randrange(1, 40):])


CAPTURES = {"sample": SAMPLE, **{f"damaged {seed}": damaged(seed) for seed in range(3)}}


@pytest.mark.parametrize("chunk", [20, 4096])
@pytest.mark.parametrize("data", CAPTURES.values(), ids=CAPTURES.keys())
def test_parse_messages_equals_parse_item_by_item(data, chunk):
    typed, items = parser("cap"), parser("cap")
    messages, jsons = [], []
    for i in range(0, len(data), chunk):
        messages += typed.parse_messages(data[i : i + chunk])
        jsons += items.parse(data[i : i + chunk])
    assert [m.json for m in messages] == jsons and len(jsons) > 200
    for msg in messages:
        assert msg.device_id == "cap" and msg.received_at is None
        check_matches_json(msg)
    assert typed.stats == items.stats


def test_messages_are_immutable_values():
    first = parser("a").parse_messages(SAMPLE)
    again = parser("a").parse_messages(SAMPLE)
    assert first == again and [hash(m) for m in first] == [hash(m) for m in again]
    assert first[0] != parser("b").parse_messages(SAMPLE)[0]  # another device
    assert first[10].ga_result == again[10].ga_result and first[10].ga_result != first[11].ga_result
    with pytest.raises(AttributeError):
        first[0].msg_id = 5
    with pytest.raises(AttributeError):
        first[10].ga_result.step_load = 1.0
    with pytest.raises(TypeError):
        stridekit.Message()
    assert repr(first[0]).startswith("Message(kind='SensorApp', device_id='a', received_at=None, msg_id=1, ")
    assert "step_load=67.3" in repr(first[9])


# ---- received_at ------------------------------------------------------------------------------


def test_received_at_is_the_time_of_the_push_that_completes_a_message(pb):
    frame = devicesim.device_frame(pb.SensorApp(msg_id=1))
    p = parser()
    stream = p.messages()
    assert p.parse_messages(frame[:5], received_at=10.0) == []
    (msg,) = p.parse_messages(frame[5:] + frame[:5], received_at=11.5)
    p.receive_data(frame[5:], received_at=12)
    p.receive_data(frame)
    p.close()

    async def read():
        return [m async for m in stream]

    assert msg.received_at == 11.5
    assert [m.received_at for m in asyncio.run(read())] == [11.5, 12.0, None]


@pytest.mark.parametrize("value, error", [("now", TypeError), (True, TypeError), (float("nan"), ValueError),
                                          (float("inf"), ValueError)])
@pytest.mark.parametrize("method", ["receive_data", "parse", "parse_messages"])
def test_received_at_must_be_a_finite_number(method, value, error):
    with pytest.raises(error, match="received_at"):
        getattr(parser(), method)(b"\x00", received_at=value)


# ---- messages(): fan-out and end --------------------------------------------------------------


def test_messages_fan_out_and_end_normally():
    p = parser("cap")
    half = len(SAMPLE) // 2
    p.receive_data(SAMPLE[:half], received_at=1.0)
    first = p.messages()  # every message since the parser was made
    second = p.messages()  # from here on
    later_json = p.message_stream()
    p.receive_data(SAMPLE[half:], received_at=2.0)
    p.close()

    async def read(stream):
        return [m async for m in stream]

    async def main():
        return await asyncio.gather(read(first), read(second), read(later_json))

    a, b, c = asyncio.run(main())
    expected = parser("cap").parse_messages(SAMPLE[:half], received_at=1.0)
    expected += parser_tail(SAMPLE, half)
    assert a == expected
    assert b == a[len(a) - len(b):] and [m.json for m in b] == c and len(b) < len(a)
    assert isinstance(first, stridekit.TypedMessageStream)


def parser_tail(data: bytes, half: int) -> list:
    p = parser("cap")
    p.parse_messages(data[:half], received_at=1.0)
    return p.parse_messages(data[half:], received_at=2.0)


def test_a_lagging_messages_reader_gets_stream_lagged(pb):
    p = parser()
    stream = p.messages()
    frame = devicesim.device_frame(pb.SensorApp(msg_id=1))
    p.receive_data(frame * (16384 + 3))

    async def first():
        with pytest.raises(stridekit.StreamLagged) as lagged:
            await stream.__anext__()
        return lagged.value.missed, await stream.__anext__()

    missed, msg = asyncio.run(first())
    assert missed == 3 and msg.msg_id == 1


# ---- Link counters ----------------------------------------------------------------------------


def test_counters_of_the_sample_capture():
    p = parser()
    for i in range(0, len(SAMPLE), 20):
        p.receive_data(SAMPLE[i : i + 20])
    stats = p.stats
    assert stats["crc_failures"] == 2 and stats["msg_id_gaps"] == 2  # messages 156 and 205 were lost
    assert stats["bytes"] == len(SAMPLE) and stats["messages"] == stats["frames_delivered"] == 286
    assert stats["frames"] == 286 and stats["bytes_skipped"] == stats["bytes_dropped"] == 94


def gait(pb, msg_id):
    return devicesim.device_frame(pb.SensorApp(msg_id=msg_id, ga_result=pb.GaitAnalysisResult(msg_id=msg_id)))


def whole(pb, msg_id):
    return devicesim.device_frame(pb.SensorApp(msg_id=msg_id, tm_data=pb.TreadmillData(msg_id=msg_id)))


def bad_crc(frame: bytes) -> bytes:
    return frame[:-1] + bytes([frame[-1] ^ 0xFF])


# What is sent, and the counts it must give (or how to work them out).
STREAMS = [
    ("in order", lambda pb: whole(pb, 1) + gait(pb, 2) + whole(pb, 3), {"msg_id_gaps": 0, "messages": 3}),
    ("a gap", lambda pb: gait(pb, 1) + whole(pb, 2) + gait(pb, 5) + whole(pb, 9), {"msg_id_gaps": 5}),
    ("a restart", lambda pb: whole(pb, 7) + whole(pb, 8) + gait(pb, 1) + gait(pb, 2), {"msg_id_gaps": 0}),
    ("a gap after a restart", lambda pb: whole(pb, 7) + whole(pb, 2) + whole(pb, 4), {"msg_id_gaps": 1}),
    ("sent twice", lambda pb: whole(pb, 3) + whole(pb, 3) + whole(pb, 4), {"msg_id_gaps": 0}),
    ("no msg_id, and DFU frames",
     lambda pb: whole(pb, 3) + whole(pb, 0) + devicesim.dfu_frame("SetDfuMode", b"\x01") + whole(pb, 4),
     {"msg_id_gaps": 0, "messages": 4}),
    ("garbage", lambda pb: b"\x00\xff\x4b" + whole(pb, 1) + b"junk" + whole(pb, 2),
     {"bytes_skipped": 7, "frames": 2, "msg_id_gaps": 0}),
    ("a bad CRC", lambda pb: whole(pb, 1) + bad_crc(whole(pb, 2)) + whole(pb, 3),
     lambda pb: {"crc_failures": 1, "frames": 2, "messages": 2, "msg_id_gaps": 1,
                 "bytes_skipped": len(whole(pb, 2))}),
    ("an undecryptable frame",
     lambda pb: whole(pb, 1) + devicesim.frame(b"\x00" * 20, devicesim.ALGO_MODULE, devicesim.APP_MODULE),
     {"frames": 2, "messages": 1, "decrypt_failures": 1}),
]


@pytest.mark.parametrize("readers", [0, 2], ids=["no stream", "two streams"])
@pytest.mark.parametrize("build, expected", [s[1:] for s in STREAMS], ids=[s[0] for s in STREAMS])
def test_counters_of_crafted_streams(build, expected, readers, pb):
    # Two readers make the parser decode whole messages (for their JSON);
    # without, it may keep only what it needs of each.
    data = build(pb)
    expected = expected(pb) if callable(expected) else expected
    p = parser()
    streams = [p.message_stream() for _ in range(readers)]
    for i in range(0, len(data), 7):
        p.receive_data(data[i : i + 7])
    stats = p.stats
    assert stats["bytes"] == len(data)
    assert {k: stats[k] for k in expected} == expected
    del streams
