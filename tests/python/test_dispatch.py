"""Device frames fed to did_receive_data reach the application's callbacks:
which callbacks run, in which order, with which arguments, and what is logged
when a payload or a callback fails."""

from __future__ import annotations

import gc
import math
import weakref

import devicesim
import pytest
import stridekit

SETTERS = (stridekit.set_msg_resp_callback, stridekit.set_abnormal_event_callback, stridekit.set_gait_data_callback)


def _ignore(*args):
    pass


@pytest.fixture
def calls():
    """Records every callback call as (kind, args); the slots are quietened afterwards."""
    log: list[tuple[str, tuple]] = []
    stridekit.set_msg_resp_callback(lambda *a: log.append(("resp", a)))
    stridekit.set_abnormal_event_callback(lambda *a: log.append(("abnormal", a)))
    stridekit.set_gait_data_callback(lambda *a: log.append(("gait", a)))
    yield log
    for setter in SETTERS:
        setter(_ignore)


def send(*messages) -> None:
    stridekit.did_receive_data(b"".join(devicesim.device_frame(m) for m in messages))


def gait_message(pb, **fields):
    return pb.SensorApp(msg_id=1, ga_result=pb.GaitAnalysisResult(**fields))


# Each case: GaitAnalysisResult fields, then the callbacks after the message response.
GAIT_CASES = {
    "walking": (
        dict(timestamp=900, foot=1, pattern=1, gait_duration=650, sport_id=4, sport_runtime=77, step_load=12.5),
        [("gait", (900, 77, 4, 1, 1, 650, 12))],
    ),
    "abnormal only": (
        dict(timestamp=5, sport_id=2, sport_runtime=9, abnormal_gait=2),
        [("abnormal", (5, 9, 2, 2))],
    ),
    "abnormal, then gait": (
        dict(timestamp=7, foot=2, pattern=2, abnormal_gait=1, sport_runtime=3),
        [("abnormal", (7, 3, 0, 1)), ("gait", (7, 3, 0, 2, 2, 0, 0))],
    ),
    "duration without pattern": (dict(gait_duration=480), [("gait", (0, 0, 0, 0, 0, 480, 0))]),
    "largest values": (
        dict(timestamp=2**32 - 1, sport_runtime=2**32 - 1, sport_id=2**32 - 1, gait_duration=2**32 - 1, pattern=1),
        [("gait", (2**32 - 1, 2**32 - 1, 2**32 - 1, 0, 1, 2**32 - 1, 0))],
    ),
    "values outside the enumerations arrive as their low eight bits": (
        dict(foot=0x1FF, pattern=0x102, abnormal_gait=0x103),
        [("abnormal", (0, 0, 0, 3)), ("gait", (0, 0, 0, 255, 2, 0, 0))],
    ),
    "nothing to report": (dict(timestamp=1, foot=1), []),
}


@pytest.mark.parametrize("fields, expected", GAIT_CASES.values(), ids=GAIT_CASES.keys())
def test_gait_results_reach_their_callbacks_in_order(pb, calls, fields, expected):
    send(gait_message(pb, **fields))
    assert calls[0][0] == "resp"
    assert calls[0][1][0] == ""
    assert calls[1:] == expected
    for _, args in calls[1:]:
        assert all(type(a) is int for a in args)


@pytest.mark.parametrize(
    "step_load, delivered",
    [(12.9, 12), (0.5, 0), (-3.5, 0), (math.nan, 0), (-math.inf, 0), (5e9, 4294967295), (math.inf, 4294967295),
     (4294967040.0, 4294967040)],
)
def test_step_load_is_truncated_and_saturated(pb, calls, step_load, delivered):
    send(gait_message(pb, pattern=1, step_load=step_load))
    assert calls[-1] == ("gait", (0, 0, 0, 0, 1, 0, delivered))


def test_message_without_gait_result_goes_to_the_response_callback_only(pb, calls, records):
    send(pb.SensorApp(msg_id=42, device_info=pb.DeviceInfo(serial_number="TM-1")))
    assert calls == [("resp", ("", '{"msgId":42,"deviceInfo":{"serialNumber":"TM-1"}}'))]
    assert [r for r in records.records if r.levelno >= 30] == []


def test_gait_result_with_nothing_to_report_is_warned_about(pb, calls, records):
    send(gait_message(pb, msg_id=3, timestamp=900, foot=2))
    assert [kind for kind, _ in calls] == ["resp"]
    assert records.texts(level=30, name="stridekit.encrypt.callback") == [
        'invalid gait result: {"msgId":3,"timestamp":900,"foot":"RIGHT_FOOT"}'
    ]


def test_unnamed_enumeration_value_gives_an_empty_json_text(pb, calls, records):
    send(gait_message(pb, foot=9, pattern=1), gait_message(pb, foot=9))
    assert calls == [("resp", ("", "")), ("gait", (0, 0, 0, 9, 1, 0, 0)), ("resp", ("", ""))]
    assert records.texts(level=30, name="stridekit.encrypt.callback") == ["invalid gait result: "]


def test_each_delivery_gets_its_own_values_in_a_run_and_inside_another(pb, calls):
    """Arguments are built for every call, whatever repeats from one step to
    the next and whatever a callback feeds meanwhile."""
    steps = [dict(timestamp=t, sport_id=4, foot=1 + t % 2, pattern=1, gait_duration=600 + t, step_load=50) for t in (1, 2, 3)]
    inner = devicesim.device_frame(gait_message(pb, timestamp=99, sport_id=7, pattern=2, gait_duration=1))
    other = stridekit.MessageParser("inner", stridekit.MsgType.Treadmill)

    def gait(*args):
        calls.append(("gait", args))
        if args[0] == 2:
            other.receive_data(inner)  # a delivery inside a delivery

    stridekit.set_gait_data_callback(gait)
    send(*(gait_message(pb, **fields) for fields in steps))
    assert [args for kind, args in calls if kind == "gait"] == [
        (1, 0, 4, 2, 1, 601, 50),
        (2, 0, 4, 1, 1, 602, 50),
        (99, 0, 7, 0, 2, 1, 0),
        (3, 0, 4, 2, 1, 603, 50),
    ]


def test_several_frames_in_one_call_and_a_frame_split_across_calls(pb, calls):
    first, second, third = (devicesim.device_frame(pb.SensorApp(msg_id=i)) for i in (1, 2, 3))
    stridekit.did_receive_data(first + second + third[:15])
    assert [args[1] for _, args in calls] == ['{"msgId":1}', '{"msgId":2}']
    stridekit.did_receive_data(third[15:])
    assert [args[1] for _, args in calls] == ['{"msgId":1}', '{"msgId":2}', '{"msgId":3}']


@pytest.mark.parametrize(
    "failing, error",
    [
        (ValueError("x"), "Error calling callback: ValueError: x"),
        (KeyError("k"), "Error calling callback: KeyError: 'k'"),
        (None, "Error calling callback: TypeError: 'NoneType' object is not callable"),
    ],
    ids=["ValueError", "KeyError", "None"],
)
@pytest.mark.parametrize("slot", ["gait", "abnormal"])
def test_failing_gait_callbacks_are_logged_and_dispatch_goes_on(pb, calls, records, slot, failing, error):
    def fail(*args):
        raise failing

    setter = stridekit.set_gait_data_callback if slot == "gait" else stridekit.set_abnormal_event_callback
    setter(None if failing is None else fail)
    send(gait_message(pb, pattern=1, abnormal_gait=1), pb.SensorApp(msg_id=2))
    assert records.texts(level=40, name="stridekit.python.callback") == [error]
    other = "abnormal" if slot == "gait" else "gait"
    assert [kind for kind, _ in calls] == ["resp", other, "resp"]


@pytest.mark.parametrize("callback", [None, "raises"])
def test_failing_response_callback_is_dropped_silently(pb, calls, records, callback):
    def fail(*args):
        raise RuntimeError("dropped")

    stridekit.set_msg_resp_callback(None if callback is None else fail)
    send(gait_message(pb, pattern=1, abnormal_gait=2))
    assert [kind for kind, _ in calls] == ["abnormal", "gait"]
    assert [r for r in records.records if r.levelno >= 30] == []


def test_exception_without_text(pb, calls, records):
    class Quiet(Exception):
        def __str__(self):
            raise ValueError("no text")

    def fail(*args):
        raise Quiet

    stridekit.set_gait_data_callback(fail)
    send(gait_message(pb, pattern=1))
    [text] = records.texts(level=40, name="stridekit.python.callback")
    assert text.startswith("Error calling callback: ")
    assert "Quiet" in text


def test_undecryptable_payload_delivers_nothing(pb, calls, records):
    payload = bytearray(devicesim.device_payload(pb.SensorApp(msg_id=1)))
    payload[0] ^= 0x01
    stridekit.did_receive_data(devicesim.frame(bytes(payload)))
    assert calls == []
    assert any("AES-GCM decryption or verification failed" in t for t in records.texts(level=40))


def test_undecodable_plaintext_is_logged_with_its_bytes(calls, records):
    stridekit.did_receive_data(devicesim.frame(devicesim.seal(b"\x12\x05\x01")))
    assert calls == []
    assert records.texts(level=40, name="stridekit.proto.enums") == [
        "Decoding error for type stridekit::generated::treadmill_proto::SensorApp: [18, 5, 1]"
    ]


def test_no_callback_is_called_for_frames_to_the_dfu_module(pb, calls):
    stridekit.did_receive_data(devicesim.device_frame(pb.SensorApp(msg_id=1), destination=devicesim.DFU_MODULE))
    assert calls == []


def test_slots_keep_only_the_latest_object(pb, calls):
    class Callback:
        def __call__(self, *args):
            pass

    first = Callback()
    alive = weakref.ref(first)
    stridekit.set_gait_data_callback(first)
    del first
    gc.collect()
    assert alive() is not None
    stridekit.set_gait_data_callback(_ignore)
    gc.collect()
    assert alive() is None


def test_callback_replaced_while_it_runs_finishes_its_call(pb, calls):
    seen = []

    class Once:
        def __call__(self, *args):
            stridekit.set_gait_data_callback(lambda *a: seen.append("next"))
            gc.collect()
            seen.append(self.name)

        name = "first"

    stridekit.set_gait_data_callback(Once())
    send(gait_message(pb, pattern=1), gait_message(pb, pattern=1))
    assert seen == ["first", "next"]


# Each case: the setter, a message that calls its callback, and that call's
# arguments, for message ids / timestamps 1, 2, 3.
KEEPING_CASES = {
    "message response": (
        stridekit.set_msg_resp_callback,
        lambda pb, i: pb.SensorApp(msg_id=i),
        lambda i: ("", '{"msgId":%d}' % i),
    ),
    "abnormal event": (
        stridekit.set_abnormal_event_callback,
        lambda pb, i: gait_message(pb, timestamp=i, abnormal_gait=2),
        lambda i: (i, 0, 0, 2),
    ),
    "gait data": (
        stridekit.set_gait_data_callback,
        lambda pb, i: gait_message(pb, timestamp=i, pattern=1),
        lambda i: (i, 0, 0, 0, 1, 0, 0),
    ),
}


@pytest.mark.parametrize("setter, make, arguments", KEEPING_CASES.values(), ids=KEEPING_CASES.keys())
def test_a_callback_that_keeps_its_argument_tuple_keeps_its_own_values(pb, setter, make, arguments):
    kept = []

    class Keep(Exception):
        # An exception keeps the very argument tuple it was called with as
        # its `args` (BaseException.__new__ stores it; this __init__ leaves it).
        def __init__(self, *args):
            kept.append(self)

    setter(Keep)
    try:
        send(*(make(pb, i) for i in (1, 2, 3)))
    finally:
        setter(_ignore)
    assert [k.args for k in kept] == [arguments(i) for i in (1, 2, 3)]


@pytest.mark.parametrize("setter", SETTERS, ids=lambda s: s.__name__)
def test_setter_arguments(setter):
    assert setter(func=_ignore) is None
    assert setter(42) is None  # stored unchanged; fails at delivery
    with pytest.raises(TypeError):
        setter()
    with pytest.raises(TypeError):
        setter(_ignore, _ignore)
    with pytest.raises(TypeError):
        setter(callback=_ignore)
    setter(_ignore)
