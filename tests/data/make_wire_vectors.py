#!/usr/bin/env python3
"""Writes tests/cpp/wire_vectors.inc: SensorApp payloads encoded (or parsed) by
the official protobuf runtime, with the text form and the JSON text expected
from the decoded message. The expectations are computed here from the
protobuf objects' fields, so the C++ decoder and renderers are checked against
the real wire format and not against themselves.

Run from the repository root with the project's virtual environment:
    python tests/data/make_wire_vectors.py
"""

from __future__ import annotations

import importlib
import math
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

from google.protobuf.descriptor import FieldDescriptor as FD
from google.protobuf.message import DecodeError

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "cpp" / "wire_vectors.inc"


def compile_schema(workdir: pathlib.Path):
    proto = ROOT / "proto" / "treadmill.proto"
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{proto.parent}", f"--python_out={workdir}", str(proto)],
        check=True,
    )
    sys.path.insert(0, str(workdir))
    return importlib.import_module("treadmill_pb2")


# ---- single-precision floats ---------------------------------------------------


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


def from_bits(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def shortest_digits(x: float) -> tuple[str, int]:
    """The shortest decimal digits d (no leading/trailing zeros) and k such
    that d * 10^(k - len(d)) reads back as the float32 x; among the shortest,
    the one closest to x. Exact arithmetic throughout."""
    x = abs(x)
    if x == 0:
        return "0", 1
    bits = f32_bits(x)
    fx = Fraction(x)
    below = Fraction(from_bits(bits - 1)) if bits > 1 else Fraction(0)
    above = Fraction(from_bits(bits + 1)) if bits + 1 < 0x7F800000 else fx + (fx - below)
    lo, hi = (below + fx) / 2, (fx + above) / 2
    inclusive = bits % 2 == 0  # round-half-even reads a tie back to the even mantissa

    def reads_back(v: Fraction) -> bool:
        return lo < v < hi or (inclusive and v in (lo, hi))

    e10 = math.floor(math.log10(x))
    while Fraction(10) ** e10 > fx:
        e10 -= 1
    while Fraction(10) ** (e10 + 1) <= fx:
        e10 += 1
    for p in range(1, 12):
        scale = Fraction(10) ** (p - 1 - e10)
        m0 = math.floor(fx * scale)
        found = [m for m in (m0, m0 + 1) if m > 0 and reads_back(Fraction(m) / scale)]
        if not found:
            continue
        m = min(found, key=lambda m: (abs(Fraction(m) / scale - fx), m % 2))
        digits = str(m)
        k = len(digits) - (p - 1 - e10)
        return digits.rstrip("0"), k
    raise AssertionError(f"no digits for {x!r}")


def json_float(x: float) -> str:
    if math.isnan(x) or math.isinf(x):
        return "null"
    d, k = shortest_digits(x)
    n, e = len(d), k - len(d)
    sign = "-" if math.copysign(1, x) < 0 else ""
    if e >= 0 and k <= 13:
        body = d + "0" * e + ".0"
    elif 0 < k <= 13:
        body = d[:k] + "." + d[k:]
    elif -6 < k <= 0:
        body = "0." + "0" * -k + d
    elif n == 1:
        body = f"{d}e{k - 1}"
    else:
        body = f"{d[0]}.{d[1:]}e{k - 1}"
    return sign + body


def text_float(x: float) -> str:
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    d, k = shortest_digits(x)
    n = len(d)
    sign = "-" if math.copysign(1, x) < 0 else ""
    if k - 1 >= 16 or (x != 0 and k - 1 < -4):
        body = d[0] + ("." + d[1:] if n > 1 else "") + f"e{k - 1}"
    elif k >= n:
        body = d + "0" * (k - n) + ".0"
    elif k > 0:
        body = d[:k] + "." + d[k:]
    else:
        body = "0." + "0" * -k + d
    return sign + body


# ---- strings -------------------------------------------------------------------------


def json_string(s: str) -> str:
    named = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    out = []
    for ch in s:
        if ch in named:
            out.append(named[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def text_string(s: str) -> str:
    named = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"}
    out = []
    for ch in s:
        c = ord(ch)
        if ch in named:
            out.append(named[ch])
        elif c < 0x20 or 0x7F <= c <= 0x9F:
            out.append(f"\\u{{{c:x}}}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def base64(data: bytes) -> str:
    import base64 as b64

    return '"' + b64.b64encode(data).decode() + '"'


# ---- renderings of a protobuf message ---------------------------------------------


def lower_camel(name: str) -> str:
    head, *rest = name.split("_")
    return head + "".join(p[:1].upper() + p[1:] for p in rest)


def upper_camel(name: str) -> str:
    return "".join(p[:1].upper() + p[1:].lower() for p in name.split("_"))


def variant_name(enum_desc, value_name: str) -> str:
    """Variant names drop the enumeration's own name as a prefix where what
    remains still starts with a letter (FOOT_STRIKE_UNSPECIFIED -> Unspecified,
    SAMPLING_RATE_25 -> SamplingRate25)."""
    prefix = "".join("_" + c if c.isupper() and i else c for i, c in enumerate(enum_desc.name)).upper() + "_"
    if value_name.startswith(prefix) and value_name[len(prefix) :][:1].isalpha():
        value_name = value_name[len(prefix) :]
    return upper_camel(value_name)


class InvalidVariant(Exception):
    pass


def fields_in_order(msg):
    return sorted(msg.DESCRIPTOR.fields, key=lambda f: f.number)


def is_repeated(f) -> bool:
    return f.is_repeated if hasattr(f, "is_repeated") else f.label == FD.LABEL_REPEATED


def render_json(msg) -> str:
    members = []
    for f in fields_in_order(msg):
        v = getattr(msg, f.name)
        key = f'"{f.json_name}":'
        if f.type == FD.TYPE_MESSAGE:
            if msg.HasField(f.name):
                members.append(key + render_json(v))
        elif is_repeated(f):
            if len(v) == 0:
                continue
            if f.type == FD.TYPE_FLOAT:
                members.append(key + "[" + ",".join(json_float(x) for x in v) + "]")
            else:
                members.append(key + "[" + ",".join(base64(x) for x in v) + "]")
        elif f.type == FD.TYPE_ENUM:
            if v == 0:
                continue
            if v not in f.enum_type.values_by_number:
                raise InvalidVariant(f"Invalid variant {v}")
            members.append(key + '"' + f.enum_type.values_by_number[v].name + '"')
        elif f.type == FD.TYPE_FLOAT:
            if v != 0.0:
                members.append(key + json_float(v))
        elif f.type == FD.TYPE_BOOL:
            if v:
                members.append(key + "true")
        elif f.type == FD.TYPE_STRING:
            if v:
                members.append(key + json_string(v))
        elif f.type == FD.TYPE_BYTES:
            if v:
                members.append(key + base64(v))
        else:
            if v != 0:
                members.append(key + str(v))
    return "{" + ",".join(members) + "}"


def render_text(msg) -> str:
    parts = []
    for f in fields_in_order(msg):
        v = getattr(msg, f.name)
        if f.type == FD.TYPE_MESSAGE:
            s = f"Some({render_text(v)})" if msg.HasField(f.name) else "None"
        elif is_repeated(f):
            if f.type == FD.TYPE_FLOAT:
                s = "[" + ", ".join(text_float(x) for x in v) + "]"
            else:
                s = "[" + ", ".join("[" + ", ".join(str(b) for b in x) + "]" for x in v) + "]"
        elif f.type == FD.TYPE_ENUM:
            known = f.enum_type.values_by_number.get(v)
            s = variant_name(f.enum_type, known.name) if known else str(v)
        elif f.type == FD.TYPE_FLOAT:
            s = text_float(v)
        elif f.type == FD.TYPE_BOOL:
            s = "true" if v else "false"
        elif f.type == FD.TYPE_STRING:
            s = text_string(v)
        elif f.type == FD.TYPE_BYTES:
            s = "[" + ", ".join(str(b) for b in v) + "]"
        else:
            s = str(v)
        parts.append(f"{f.name}: {s}")
    return f"{msg.DESCRIPTOR.name} {{ " + ", ".join(parts) + " }"


# ---- raw wire pieces for hand-made payloads -------------------------------------------


def varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(number: int, wire_type: int) -> bytes:
    return varint(number << 3 | wire_type)


def ld(number: int, body: bytes) -> bytes:
    return key(number, 2) + varint(len(body)) + body


def fixed32(number: int, x: float) -> bytes:
    return key(number, 5) + struct.pack("<f", x)


def packed(number: int, *xs: float) -> bytes:
    return ld(number, b"".join(struct.pack("<f", x) for x in xs))


def groups(depth: int, number: int = 7) -> bytes:
    return key(number, 3) * depth + key(number, 4) * depth


# ---- the vectors ------------------------------------------------------------------------


def every_field(msg, counter=None):
    """Sets every field of `msg` and of every message inside it, walking the
    schema, so a field added to the schema is covered without a change here.
    Each value differs from its default and from the others: integers of
    several bytes, negative int32, the last name of each enumeration,
    inexact floats, lists of three items (one empty bytes item)."""
    counter = counter or iter(range(1, 1000))
    for f in fields_in_order(msg):
        k = next(counter)
        if f.type == FD.TYPE_MESSAGE:
            every_field(getattr(msg, f.name), counter)
        elif is_repeated(f):
            items = [k + 0.1, -2.25 * k, 1e-5 * k] if f.type == FD.TYPE_FLOAT else [b"", bytes([k]), b"\x00\xff" * k]
            getattr(msg, f.name).extend(items)
        elif f.type == FD.TYPE_ENUM:
            setattr(msg, f.name, max(f.enum_type.values_by_number))
        elif f.type == FD.TYPE_BOOL:
            setattr(msg, f.name, True)
        elif f.type == FD.TYPE_FLOAT:
            setattr(msg, f.name, k * 0.1 + 0.3)
        elif f.type == FD.TYPE_STRING:
            setattr(msg, f.name, f"{f.name} \u00e9 {k}")
        elif f.type == FD.TYPE_BYTES:
            setattr(msg, f.name, bytes([k, 0, 255, k * 7 % 256]))
        elif f.type == FD.TYPE_INT32:
            setattr(msg, f.name, -1000 * k - 3)
        else:
            assert f.type == FD.TYPE_UINT32, f"no value for {f.full_name}"
            setattr(msg, f.name, 1000 * k + 7)
    return msg


def hand_picked(pb):
    S = pb.SensorApp
    gait = S(
        msg_id=7,
        ga_result=pb.GaitAnalysisResult(
            msg_id=7,
            timestamp=900,
            foot=1,
            pattern=1,
            gait_duration=650,
            dbg_data=pb.DebugInfo(current_range=1.5),
            step_load=0.5,
            abnormal_gait=1,
        ),
    )
    yield "gait_result_example", gait
    yield "every_field", every_field(S())
    yield "empty", S()
    yield "empty_device_info", S(msg_id=5, device_info=pb.DeviceInfo())
    yield "device_info", S(device_info=pb.DeviceInfo(serial_number="SN-0042", firmware_revision="2.1.0"))
    yield "escapes", S(device_info=pb.DeviceInfo(serial_number='a"b\tc\x01d\\e/f\x7f\x1f\b\f\n\r\0'))
    yield "unicode", S(device_info=pb.DeviceInfo(serial_number="Gr\u00fc\u00dfe \u65e5\u672c \U0001f3c3\u0085"))
    yield "negative_gradient", S(tm_data=pb.TreadmillData(gradient=-3))
    yield "treadmill_state", S(tm_data=pb.TreadmillData(msg_id=1, st=3, target_speed=120, real_speed=118, gradient=5))
    yield "ota_data", S(ota_data=pb.OtaData(data=b"\x01\x02\x03", finished=True))
    yield "ota_resp", S(ota_resp=pb.OtaConfigResp(state=5, offset=4096))
    yield "amps_value", S(amps_data=pb.AmpsData(amps_value=[b"", b"\xff\x00"]))
    yield "flex", S(
        flex_data=pb.FlexData(error=2, seq_num=9, channel_adc_value=[b"\x00", b"ab", b"abc", b"abcd"]),
        flex_resp=pb.FlexConfResp(error=1, config=pb.FlexConfig(sample_rate=6)),
    )
    yield "imu_resp_empty_config", S(imu_resp=pb.ImuConfResp(config=pb.ImuConfig()))
    yield "imu_sample_rates", S(imu_resp=pb.ImuConfResp(config=pb.ImuConfig(imu_mode=4, imu_sr=5)))
    yield "imu_floats", S(imu_data=pb.ImuData(seq_num=3, eular_raw_data=[1, 0, 2.5], acc_raw_data=b"\x10\x20"))
    floats = [1e20, 1.5e-7, 0.001, 1e-6, 1e-7, 100.0, 3e13, 1e13, 1234567890123.0, -0.0, 0.1, -2.75, 1e16, 1e-4,
              9.999e-5, 65504.0, 3.4028234663852886e38, 1.401298464324817e-45, 1.1754943508222875e-38,
              float("nan"), float("inf"), float("-inf"), 16777216.0, 123456.7]
    yield "float_formats", S(imu_data=pb.ImuData(acc_correction_data=floats))
    yield "float_fields", S(
        ga_result=pb.GaitAnalysisResult(step_load=float("nan"), dbg_data=pb.DebugInfo(acc_range=-0.0, gyro_range=1e-7)),
        imu_resp=pb.ImuConfResp(acc_coefficient=float("inf"), gyro_coefficient=0.000123),
    )
    yield "large_numbers", S(
        msg_id=0xFFFFFFFF,
        tm_data=pb.TreadmillData(gradient=-(2**31), target_speed=2**32 - 1),
        ga_result=pb.GaitAnalysisResult(timestamp=4000000000, sport_runtime=1, sport_id=2),
    )
    yield "max_gradient", S(tm_data=pb.TreadmillData(gradient=2**31 - 1))
    yield "device_event", S(device_evt=1)
    yield "device_event_undefined", S(device_evt=4)
    yield "foot_undefined", S(ga_result=pb.GaitAnalysisResult(foot=3))
    yield "foot_negative", S(ga_result=pb.GaitAnalysisResult(foot=-1))
    yield "pattern_undefined", S(ga_result=pb.GaitAnalysisResult(pattern=9, foot=2))
    yield "state_undefined", S(tm_data=pb.TreadmillData(st=4))
    yield "nested_enum_undefined", S(msg_id=1, imu_resp=pb.ImuConfResp(config=pb.ImuConfig(imu_sr=8)))


def hand_made_payloads():
    """Payloads the runtime's serializer would not write but parses; the
    expectation is the runtime's own parse."""
    dev = lambda sn="", fw="": ld(2, (ld(1, sn.encode()) if sn else b"") + (ld(2, fw.encode()) if fw else b""))
    yield "device_info_merges", dev("A", "1") + dev("B")
    yield "device_info_zero_length", ld(2, b"")
    yield "unknown_field_7_varint", key(7, 0) + varint(12345) + key(1, 0) + varint(2)
    yield "unknown_fields_every_wire_type", (
        key(8, 0) + varint(2**63) + key(9, 1) + b"\x01" * 8 + ld(12, b"junk") + key(13, 5) + b"abcd"
        + groups(3, 21) + key(1, 0) + varint(4)
    )
    yield "unknown_in_nested", ld(4, key(15, 0) + varint(1) + key(1, 0) + varint(9) + groups(2, 30))
    imu_mixed = packed(7, 1.0, 2.0) + fixed32(7, 3.0)
    yield "eular_packed_then_unpacked", ld(10, imu_mixed)
    yield "floats_mixed_over_two_fields", ld(10, fixed32(9, -1.0) + packed(9) + packed(9, 0.5)) + ld(10, fixed32(9, 7.0))
    yield "foot_7", ld(4, key(3, 0) + varint(7))
    yield "finished_2", ld(6, key(3, 0) + varint(2))
    yield "finished_high_bits_only", ld(6, key(3, 0) + varint(1 << 40))
    yield "gradient_ten_byte_varint", ld(24, key(5, 0) + varint(-3))
    yield "uint32_cut_to_32_bits", key(1, 0) + varint((1 << 40) + 17)
    yield "enum_from_64_bit_varint", key(3, 0) + varint((5 << 32) + 2)
    yield "overlong_varint", key(1, 0) + b"\x85\x80\x80\x80\x00"
    yield "later_scalar_replaces", key(1, 0) + varint(3) + key(1, 0) + varint(4) + ld(24, key(5, 0) + varint(1)) + ld(24, key(5, 0) + varint(2))
    yield "later_bytes_replace", ld(6, ld(2, b"\x01\x02")) + ld(6, ld(2, b"\x03"))
    yield "nested_messages_merge", ld(4, key(1, 0) + varint(1) + ld(7, fixed32(1, 1.0))) + ld(4, key(2, 0) + varint(2) + ld(7, fixed32(2, 2.0)))
    yield "repeated_bytes_append", ld(25, ld(4, b"a")) + ld(25, ld(4, b"") + key(2, 0) + varint(1))
    yield "fields_out_of_order", ld(24, key(5, 0) + varint(1)) + key(3, 0) + varint(2) + key(1, 0) + varint(1)
    yield "groups_100_deep", groups(100)
    yield "groups_100_deep_in_nested", ld(2, groups(99))


def failing_payloads():
    """Payloads the runtime itself refuses."""
    yield "field_number_0", b"\x00"
    yield "truncated_key", b"\x80"
    yield "truncated_varint", key(1, 0) + b"\x80\x80"
    yield "varint_eleven_bytes", key(1, 0) + b"\x80" * 10 + b"\x01"
    yield "truncated_length", key(2, 2) + b"\x80"
    yield "length_past_payload", key(2, 2) + varint(5) + b"\x0a\x00"
    yield "length_past_enclosing", ld(2, key(1, 2) + varint(3) + b"ab") + b"cd"
    yield "truncated_fixed32", ld(4, key(9, 5) + b"\x00\x00")
    yield "truncated_unknown_fixed64", key(9, 1) + b"\x00" * 7
    yield "invalid_utf8", ld(2, ld(1, b"\xff"))
    yield "utf8_surrogate", ld(2, ld(2, b"\xed\xa0\x80"))
    yield "utf8_overlong", ld(2, ld(1, b"\xc0\xaf"))
    yield "utf8_truncated", ld(2, ld(1, b"ab\xe6\x97"))
    yield "packed_float_length_not_4", ld(10, ld(7, b"\x00\x00\x00"))
    yield "unknown_end_group", key(7, 4)
    yield "group_not_closed", key(7, 3) + key(1, 0) + varint(1)
    yield "group_end_mismatch", key(7, 3) + key(8, 4)
    yield "groups_101_deep", groups(101)
    yield "groups_too_deep_in_nested", ld(2, groups(100))
    yield "wire_type_6", key(9, 6)
    yield "key_above_32_bits", varint(1 << 35) + varint(1)


def random_messages(pb, rng: random.Random, count: int):
    def rfloat():
        pick = rng.random()
        if pick < 0.4:
            return f32(from_bits(rng.getrandbits(32) & 0x7F7FFFFF | rng.getrandbits(1) << 31))
        if pick < 0.7:
            return f32(rng.uniform(-1000, 1000))
        if pick < 0.85:
            return f32(rng.choice([0.5, 1.0, -1.0, 0.1, 1e-3, 250.0, 9.81]))
        return f32(10.0 ** rng.randint(-12, 20) * rng.choice([1, 3, 1.5, -7]))

    def ru32():
        return rng.choice([0, rng.randint(1, 200), rng.getrandbits(32)])

    def renum(n, bad=0.03):
        if rng.random() < bad:
            return rng.choice([n, n + 3, -1, -(2**31), 2**31 - 1])
        return rng.randrange(n)

    def rbytes():
        return bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 1, 2, 3, 4, 5, 17])))

    def rstring():
        alphabet = "abcXYZ019 -_/\"\\\t\n\x01\x1f\x7f\u00e9\u00df\u20ac\u65e5\U0001f600\u0080\u009f"
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))

    def maybe(p=0.35):
        return rng.random() < p

    for _ in range(count):
        m = pb.SensorApp()
        if maybe(0.6):
            m.msg_id = ru32()
        if maybe():
            m.device_info.serial_number = rstring()
            m.device_info.firmware_revision = rstring()
        if maybe(0.2):
            m.device_evt = renum(4)
        if maybe(0.5):
            g = m.ga_result
            g.msg_id, g.timestamp, g.gait_duration, g.sport_id, g.sport_runtime = (ru32() for _ in range(5))
            g.foot, g.pattern, g.abnormal_gait = renum(3), renum(3), renum(4)
            g.step_load = rfloat()
            if maybe(0.5):
                g.dbg_data.current_range, g.dbg_data.acc_range, g.dbg_data.gyro_range = rfloat(), rfloat(), rfloat()
        if maybe(0.2):
            m.ota_resp.state, m.ota_resp.offset = renum(6), ru32()
        if maybe(0.2):
            m.ota_data.offset, m.ota_data.data, m.ota_data.finished = ru32(), rbytes(), maybe(0.5)
        if maybe():
            d = m.imu_data
            d.seq_num, d.acc_raw_data, d.gyro_raw_data = ru32(), rbytes(), rbytes()
            for lst in (d.eular_raw_data, d.acc_correction_data, d.gyro_correction_data):
                lst.extend(rfloat() for _ in range(rng.randint(0, 4)))
        if maybe(0.2):
            r = m.imu_resp
            r.error, r.acc_coefficient, r.gyro_coefficient = renum(4), rfloat(), rfloat()
            if maybe(0.6):
                r.config.imu_mode, r.config.imu_sr = renum(5), renum(8)
        if maybe(0.2):
            m.flex_data.error, m.flex_data.seq_num = renum(4), ru32()
            m.flex_data.channel_adc_value.extend(rbytes() for _ in range(rng.randint(0, 3)))
        if maybe(0.2):
            m.flex_resp.error = renum(4)
            if maybe(0.6):
                m.flex_resp.config.sample_rate = renum(7)
        if maybe():
            t = m.tm_data
            t.msg_id, t.st, t.target_speed, t.real_speed = ru32(), renum(4), ru32(), ru32()
            t.gradient = rng.choice([0, rng.randint(-30, 30), rng.randint(-(2**31), 2**31 - 1)])
        if maybe(0.2):
            m.amps_data.error, m.amps_data.seq_num = renum(4), ru32()
            m.amps_data.amps_value.extend(rbytes() for _ in range(rng.randint(0, 3)))
        yield m


# ---- output ------------------------------------------------------------------------------


def c_string(s: str | bytes) -> str:
    data = s.encode() if isinstance(s, str) else s
    out = []
    for b in data:
        if b == 0x22:
            out.append('\\"')
        elif b == 0x5C:
            out.append("\\\\")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def entry(name: str, payload: bytes, msg, runtime_encoded: bool = False) -> str:
    if msg is None:
        text, json, json_error = "", "", ""
    else:
        text = render_text(msg)
        try:
            json, json_error = render_json(msg), ""
        except InvalidVariant as e:
            json, json_error = "", str(e)
    return (
        f"    {{{c_string(name)}, {c_string(payload.hex())}, {'true' if msg is not None else 'false'}, "
        f"{'true' if runtime_encoded else 'false'},\n"
        f"     {c_string(text)},\n"
        f"     {c_string(json)}, {c_string(json_error)}}},"
    )


def main():

    with tempfile.TemporaryDirectory() as tmp:
        pb = compile_schema(pathlib.Path(tmp))
        entries = []
        for name, msg in hand_picked(pb):
            entries.append(entry(name, msg.SerializeToString(), msg, runtime_encoded=True))
        for name, payload in hand_made_payloads():
            entries.append(entry(name, payload, pb.SensorApp.FromString(payload)))
        for name, payload in failing_payloads():
            try:
                pb.SensorApp.FromString(payload)
            except DecodeError:
                entries.append(entry(name, payload, None))
            else:
                raise AssertionError(f"the protobuf runtime accepts {name}")
        rng = random.Random(20261212)
        for i, msg in enumerate(random_messages(pb, rng, 200)):
            payload = msg.SerializeToString()
            assert pb.SensorApp.FromString(payload) == msg
            entries.append(entry(f"random_{i}", payload, msg, runtime_encoded=True))

    OUT.write_text(
        "// Generated by tests/data/make_wire_vectors.py from the official protobuf runtime; do not edit.\n"
        "// {name, payload hex, decodes, encoded by the runtime, text form, JSON, JSON failure}\n" + "\n".join(entries) + "\n"
    )
    print(f"wrote {len(entries)} vectors to {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
