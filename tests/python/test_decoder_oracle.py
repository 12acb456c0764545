"""The decoder and the JSON text against the real wire format: messages encoded
by the official protobuf runtime, sent as device frames, arrive at the
message-response callback as JSON carrying the same values, field by field."""

from __future__ import annotations

import base64
import json
import math
import struct

import devicesim
import pytest
import stridekit
from google.protobuf.descriptor import FieldDescriptor as FD
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

pb2 = devicesim.load_schema()


def repeated(field) -> bool:
    # `is_repeated` replaced `label` in newer protobuf releases.
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == FD.LABEL_REPEATED


def received_json(message) -> str:
    """The JSON text the message-response callback gets for `message`."""
    texts: list[str] = []
    stridekit.set_msg_resp_callback(lambda _, text: texts.append(text))
    try:
        stridekit.did_receive_data(devicesim.device_frame(message))
    finally:
        stridekit.set_msg_resp_callback(lambda *a: None)
    assert len(texts) == 1
    return texts[0]


def f32(x: float) -> bytes:
    return struct.pack("<f", x)


def check_float(got, want: float, where: str) -> None:
    if math.isfinite(want):
        assert isinstance(got, float), where
        assert f32(got) == f32(want), f"{where}: {got!r} != {want!r}"
    else:
        assert got is None, where  # NaN and infinities are written as null


def check_value(field, got, want, where: str) -> None:
    if field.type == FD.TYPE_MESSAGE:
        check_message(got, want, where)
    elif field.type == FD.TYPE_ENUM:
        assert got == field.enum_type.values_by_number[want].name, where
    elif field.type == FD.TYPE_FLOAT:
        check_float(got, want, where)
    elif field.type == FD.TYPE_BYTES:
        assert isinstance(got, str) and base64.b64decode(got, validate=True) == want, where
    else:  # integers, bool, string
        assert type(got) is type(want) and got == want, f"{where}: {got!r} != {want!r}"


def present(message, field) -> bool:
    value = getattr(message, field.name)
    if repeated(field):
        return len(value) > 0
    if field.type == FD.TYPE_MESSAGE:
        return message.HasField(field.name)
    return value != 0 if field.type == FD.TYPE_FLOAT else bool(value)


def check_message(got, message, where: str = "") -> None:
    """`got` (parsed JSON) holds exactly the non-default fields of `message`, in schema order."""
    assert isinstance(got, dict), where
    fields = [f for f in message.DESCRIPTOR.fields if present(message, f)]
    assert list(got) == [f.json_name for f in fields], where
    for field in fields:
        want = getattr(message, field.name)
        path = f"{where}.{field.json_name}"
        if repeated(field):
            assert isinstance(got[field.json_name], list) and len(got[field.json_name]) == len(want), path
            for i, (g, w) in enumerate(zip(got[field.json_name], want)):
                check_value(field, g, w, f"{path}[{i}]")
        else:
            check_value(field, got[field.json_name], want, path)


# ---- random messages of the whole schema --------------------------------------

def scalar(field):
    if field.type == FD.TYPE_UINT32:
        return st.integers(0, 2**32 - 1)
    if field.type == FD.TYPE_INT32:
        return st.integers(-(2**31), 2**31 - 1)
    if field.type == FD.TYPE_ENUM:
        return st.sampled_from([v.number for v in field.enum_type.values])
    if field.type == FD.TYPE_FLOAT:
        return st.floats(width=32)
    if field.type == FD.TYPE_BOOL:
        return st.booleans()
    if field.type == FD.TYPE_STRING:
        return st.text(max_size=12)
    if field.type == FD.TYPE_BYTES:
        return st.binary(max_size=12)
    raise AssertionError(field.type)


def messages(descriptor):
    """Messages of `descriptor`'s type with any subset of fields set."""
    cls = getattr(pb2, descriptor.name)
    parts = {}
    for field in descriptor.fields:
        if field.type == FD.TYPE_MESSAGE:
            value = st.deferred(lambda d=field.message_type: messages(d))
        else:
            value = scalar(field)
        if repeated(field):
            value = st.lists(value, max_size=4)
        parts[field.name] = st.none() | value

    def build(values):
        message = cls()
        for name, value in values.items():
            if value is None:
                continue
            target = getattr(message, name)
            if isinstance(value, list):
                target.extend(value)
            elif hasattr(value, "DESCRIPTOR"):
                target.CopyFrom(value)
            else:
                setattr(message, name, value)
        return message

    return st.fixed_dictionaries(parts).map(build)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(messages(pb2.SensorApp.DESCRIPTOR))
def test_random_messages_arrive_with_their_values(message):
    # An all-default message encodes to nothing, and a lone tag is not a payload.
    assume(message.ByteSize() > 0)
    check_message(json.loads(received_json(message)), message)


# ---- hand-picked messages ---------------------------------------------------------

HAND_PICKED = {
    "empty nested messages": pb2.SensorApp(
        device_info=pb2.DeviceInfo(), imu_resp=pb2.ImuConfResp(config=pb2.ImuConfig()), flex_resp=pb2.FlexConfResp()
    ),
    "gait result": pb2.SensorApp(
        msg_id=7,
        ga_result=pb2.GaitAnalysisResult(
            msg_id=7, timestamp=900, foot=1, pattern=1, gait_duration=650,
            dbg_data=pb2.DebugInfo(current_range=1.5), step_load=0.5, abnormal_gait=1,
        ),
    ),
    "largest and negative integers": pb2.SensorApp(
        msg_id=2**32 - 1, tm_data=pb2.TreadmillData(msg_id=2**32 - 1, gradient=-(2**31), target_speed=1)
    ),
    "text that needs escaping": pb2.SensorApp(
        device_info=pb2.DeviceInfo(serial_number='q"b\\t\t\x01\x1f\x7f/', firmware_revision="Größe ✓ 🏃")
    ),
    "floats of every layout": pb2.SensorApp(
        imu_data=pb2.ImuData(
            eular_raw_data=[1.0, 0.0, -0.0, 2.5, 1e20, 1.5e-7, 0.001, 1e-6, 1e-7, 100.0, 3e13, 1234567.0],
            acc_correction_data=[math.nan, math.inf, -math.inf, 1.4e-45, 3.4028235e38],
            gyro_correction_data=[-1.25],
        )
    ),
    "non-finite and negative-zero scalars": pb2.SensorApp(
        ga_result=pb2.GaitAnalysisResult(step_load=math.nan, pattern=2),
        imu_resp=pb2.ImuConfResp(acc_coefficient=-0.0, gyro_coefficient=math.inf),
    ),
    "bytes of every padding": pb2.SensorApp(
        ota_data=pb2.OtaData(data=b"\x01\x02\x03", finished=True),
        imu_data=pb2.ImuData(acc_raw_data=b"\xff", gyro_raw_data=b"\x00\xfb"),
        amps_data=pb2.AmpsData(amps_value=[b"", b"\xff\x00", b"abcd"]),
        flex_data=pb2.FlexData(seq_num=1, channel_adc_value=[b"\x00"]),
    ),
    "every top-level field": pb2.SensorApp(
        msg_id=1, device_info=pb2.DeviceInfo(serial_number="s"), device_evt=3,
        ga_result=pb2.GaitAnalysisResult(abnormal_gait=3), ota_resp=pb2.OtaConfigResp(state=5, offset=9),
        ota_data=pb2.OtaData(offset=1), imu_data=pb2.ImuData(seq_num=1),
        imu_resp=pb2.ImuConfResp(error=3, config=pb2.ImuConfig(imu_mode=4, imu_sr=7)),
        flex_data=pb2.FlexData(error=2), flex_resp=pb2.FlexConfResp(config=pb2.FlexConfig(sample_rate=6)),
        tm_data=pb2.TreadmillData(st=3), amps_data=pb2.AmpsData(error=1),
    ),
}


@pytest.mark.parametrize("message", HAND_PICKED.values(), ids=HAND_PICKED.keys())
def test_hand_picked_messages_arrive_with_their_values(message):
    check_message(json.loads(received_json(message)), message)


def test_message_of_unknown_fields_only_is_an_empty_object():
    texts = []
    stridekit.set_msg_resp_callback(lambda _, text: texts.append(text))
    try:
        # field 99 (varint), field 100 (length-delimited), field 101 (fixed32), field 102 (fixed64)
        unknown = b"\x98\x06\x01" + b"\xa2\x06\x02ab" + b"\xad\x06" + bytes(4) + b"\xb1\x06" + bytes(8)
        stridekit.did_receive_data(devicesim.frame(devicesim.seal(unknown)))
    finally:
        stridekit.set_msg_resp_callback(lambda *a: None)
    assert texts == ["{}"]


def test_exact_text_of_a_gait_result():
    assert received_json(HAND_PICKED["gait result"]) == (
        '{"msgId":7,"gaResult":{"msgId":7,"timestamp":900,"foot":"LEFT_FOOT","pattern":"WALK","gaitDuration":650,'
        '"dbgData":{"currentRange":1.5},"stepLoad":0.5,"abnormalGait":"NO_LOAD"}}'
    )


@pytest.mark.parametrize(
    "message",
    [
        pb2.SensorApp(device_evt=4),
        pb2.SensorApp(msg_id=1, ga_result=pb2.GaitAnalysisResult(foot=-1)),
        pb2.SensorApp(imu_resp=pb2.ImuConfResp(config=pb2.ImuConfig(imu_sr=8))),
        pb2.SensorApp(tm_data=pb2.TreadmillData(st=99)),
    ],
    ids=["device_evt", "negative foot", "nested imu_sr", "st"],
)
def test_value_without_a_name_gives_an_empty_text(message):
    assert received_json(message) == ""
