"""Bad input everywhere: wrong arguments to every function and constructor
end in a clear Python exception, never a crash; damaged device bytes never
raise, and every family's parser goes on recognising the good frames that
follow them."""

from __future__ import annotations

import json
import logging
import random
import subprocess
import sys
import textwrap

import devicesim
import pytest
import stridekit
from devicesim import FLINT_MAGIC, MAGIC, SLATE_PROJECT, frame, frame_v0
from stridekit import MessageParser, MsgType

# ---- Arguments ---------------------------------------------------------------------


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("no index")


class EndlessLength:
    """Claims the largest length there is, and has no items."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        raise IndexError(i)


class RaisingLength:
    def __len__(self):
        raise ArithmeticError("no length")

    def __getitem__(self, i):
        return 1


class Shrinking:
    """An item whose conversion empties the list it is in."""

    def __init__(self, items):
        self.items = items

    def __index__(self):
        self.items.clear()
        return 1


class ShrinkingList:
    """Made afresh for each call: the first call empties it."""

    def make(self):
        items = [1, 2, 3]
        items.insert(0, Shrinking(items))
        return items


# What a byte argument may not be, and the exception it gets.
BAD_BYTES = {
    "str": ("abc", TypeError),
    "None": (None, TypeError),
    "huge int": (2**100, TypeError),
    "object": (object(), TypeError),
    "dict": ({1: 2}, TypeError),
    "item above 255": ([1, 256], OverflowError),
    "negative item": ([-1], OverflowError),
    "huge item": ([2**100], OverflowError),
    "float item": ([1.0], TypeError),
    "None item": ([None], TypeError),
    "str item": (["a"], TypeError),
    "item whose __index__ raises": ([RaisingIndex()], ZeroDivisionError),
    "__len__ raises": (RaisingLength(), ArithmeticError),
    "__len__ claims sys.maxsize": (EndlessLength(), IndexError),
    "list emptied while converted": (ShrinkingList(), IndexError),
}

BYTE_FUNCTIONS = {
    "did_receive_data": stridekit.did_receive_data,
    "encrypt": stridekit.encrypt,
    "decrypt": stridekit.decrypt,
    "wrap_message": stridekit.wrap_message,
    "MessageParser.receive_data": lambda data: MessageParser("dev", MsgType.Treadmill).receive_data(data),
}


@pytest.mark.parametrize("value, exc", BAD_BYTES.values(), ids=BAD_BYTES.keys())
@pytest.mark.parametrize("func", BYTE_FUNCTIONS.values(), ids=BYTE_FUNCTIONS.keys())
def test_byte_arguments_refuse_what_is_not_bytes(func, value, exc):
    if isinstance(value, ShrinkingList):
        value = value.make()
    with pytest.raises(exc):
        func(value)


OTHER_CALLS = {
    "MsgType(str)": (lambda: MsgType("19"), TypeError),
    "MsgType(None)": (lambda: MsgType(None), TypeError),
    "MsgType(huge)": (lambda: MsgType(2**100), OverflowError),
    "MsgType(-huge)": (lambda: MsgType(-(2**100)), OverflowError),
    "MsgType(raising __index__)": (lambda: MsgType(RaisingIndex()), ZeroDivisionError),
    "MsgType(no member)": (lambda: MsgType(14), stridekit.PanicException),
    "MessageParser(bytes id)": (lambda: MessageParser(b"dev", MsgType.Treadmill), TypeError),
    "MessageParser(None id)": (lambda: MessageParser(None, MsgType.Treadmill), TypeError),
    "MessageParser(unencodable id)": (lambda: MessageParser("\udc80", MsgType.Treadmill), UnicodeEncodeError),
    "MessageParser(int family)": (lambda: MessageParser("dev", 19), TypeError),
    "MessageParser(index family)": (lambda: MessageParser("dev", RaisingIndex()), TypeError),
    "MessageParser(no arguments)": (lambda: MessageParser(), TypeError),
    "MessageParser(unknown keyword)": (lambda: MessageParser("dev", MsgType.Treadmill, port=1), TypeError),
    "MessageStream()": (lambda: stridekit.MessageStream(), TypeError),
    "start_message_stream(extra)": (lambda: MessageParser("d", MsgType.Treadmill).start_message_stream(1), TypeError),
    "get_sdk_version(extra)": (lambda: stridekit.get_sdk_version(None), TypeError),
    "get_device_info(extra)": (lambda: stridekit.get_device_info(2**100), TypeError),
    "set_msg_resp_callback()": (lambda: stridekit.set_msg_resp_callback(), TypeError),
    "set_gait_data_callback(two)": (lambda: stridekit.set_gait_data_callback(print, print), TypeError),
    "encrypt(keyword of another)": (lambda: stridekit.encrypt(ciphertext=b"x"), TypeError),
}


@pytest.mark.parametrize("call, exc", OTHER_CALLS.values(), ids=OTHER_CALLS.keys())
def test_other_calls_with_bad_arguments_raise(call, exc):
    with pytest.raises(exc):
        call()


class StrRaises(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(exc):
    def callback(*args):
        raise exc

    return callback


# Whatever a slot holds, receiving never raises and goes on to the next frame.
ODD_CALLBACKS = {
    "not callable": 5,
    "None": None,
    "raises": raising(ValueError("x")),
    "raises without a text": raising(StrRaises()),
    "wrong arity": lambda: None,
    "returns a huge object": lambda *a: bytes(1 << 20),
}


@pytest.mark.parametrize("callback", ODD_CALLBACKS.values(), ids=ODD_CALLBACKS.keys())
def test_odd_callbacks_never_reach_the_caller(pb, callback):
    frame = devicesim.device_frame(pb.SensorApp(msg_id=1, ga_result=pb.GaitAnalysisResult(pattern=1, abnormal_gait=1)))
    delivered = []
    setters = (stridekit.set_msg_resp_callback, stridekit.set_abnormal_event_callback, stridekit.set_gait_data_callback)
    try:
        for setter in setters:
            setter(callback)
        assert stridekit.did_receive_data(frame * 3) is None
        assert MessageParser("dev", MsgType.Treadmill).receive_data(frame) is None
        stridekit.set_msg_resp_callback(lambda _, text: delivered.append(text))
        stridekit.did_receive_data(frame)
    finally:
        for setter in setters:
            setter(lambda *a: None)
    assert len(delivered) == 1


SETTERS = {
    "message response": stridekit.set_msg_resp_callback,
    "abnormal event": stridekit.set_abnormal_event_callback,
    "gait data": stridekit.set_gait_data_callback,
}
FEEDERS = {
    "did_receive_data": lambda: stridekit.did_receive_data,
    "MessageParser.receive_data": lambda: MessageParser("dev", MsgType.Treadmill).receive_data,
}


# Ctrl-C and sys.exit() inside a callback are not errors of the callback:
# the push finishes (every frame it completes is delivered), then the
# interrupt reaches the caller, unlogged.
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("setter", SETTERS.values(), ids=SETTERS.keys())
@pytest.mark.parametrize("feeder", FEEDERS.values(), ids=FEEDERS.keys())
def test_an_interrupt_raised_in_a_callback_reaches_the_caller_after_the_push(pb, records, exc, setter, feeder):
    frame = devicesim.device_frame(pb.SensorApp(msg_id=1, ga_result=pb.GaitAnalysisResult(pattern=1, abnormal_gait=1)))
    seen = {name: 0 for name in SETTERS}

    def counting(name):
        def callback(*args):
            seen[name] += 1
            if setter is SETTERS[name] and seen[name] <= 2:
                raise exc()

        return callback

    feed = feeder()
    try:
        for name, each in SETTERS.items():
            each(counting(name))
        with pytest.raises(exc):
            feed(frame * 3)
        assert seen == {name: 3 for name in SETTERS}, "every frame of the push was delivered"
        assert feed(frame) is None, "the next push is unaffected"
    finally:
        for each in SETTERS.values():
            each(lambda *a: None)
    assert not [t for t in records.texts() if "Error calling callback" in t]


# ---- Damaged device bytes -------------------------------------------------------

# The good frames after the damage are together longer than the longest
# frame a damaged length field can make the parser wait for (65548 bytes),
# so every one of them is recognised by the end.
GOOD_FRAMES = 20  # of about 4000 bytes each


def damaged(frames: list[bytes], rng: random.Random) -> list[bytes]:
    """Random bytes, truncated frames and frames with a flipped bit."""
    out = [rng.randbytes(rng.randrange(1, 300)) for _ in range(10)]
    for frame in frames:
        out.append(frame[: rng.randrange(1, len(frame))])
        flipped = bytearray(frame)
        flipped[rng.randrange(len(frame))] ^= 1 << rng.randrange(8)
        out.append(bytes(flipped))
    rng.shuffle(out)
    return out


def in_pieces(data: bytes, rng: random.Random) -> list[bytes]:
    pieces, at = [], 0
    while at < len(data):
        size = rng.choice([1, 7, 64, 1500, 30000])
        pieces.append(data[at : at + size])
        at += size
    return pieces


def good_frames(family: MsgType, pb) -> list[bytes]:
    """Frames a parser of `family` accepts: treadmill messages for the
    treadmill; frames it recognises (and then refuses) for the others."""
    body = bytes(range(256)) * 15 + bytes(120)
    if family == MsgType.Treadmill:
        make = lambda i: devicesim.device_frame(pb.SensorApp(msg_id=i, ota_data=pb.OtaData(data=body[:3900])))  # noqa: E731
    elif family == MsgType.Slate:
        make = lambda i: frame(body[i:], project=SLATE_PROJECT)  # noqa: E731
    elif family == MsgType.Flint:
        make = lambda i: frame_v0(body[i:3990], head=FLINT_MAGIC + b"\x01\x02")  # noqa: E731
    else:
        make = lambda i: frame_v0(body[i:3990], head=MAGIC + b"\0\0")  # noqa: E731
    return [make(i) for i in range(1, GOOD_FRAMES + 1)]


def message_id(json_text: str) -> int:
    return json.loads(json_text)["msgId"]


def recognised(family: MsgType, records, delivered) -> int:
    """How many good frames the parser took: delivered messages for the
    treadmill, the one "Failed to parse" record per frame for the others."""
    if family == MsgType.Treadmill:
        return len(delivered)
    refusal = "UnknownProtoType(" if family == MsgType.Slate else "UnsupportedHeaderVersion("
    return sum(1 for text in records.texts(logging.ERROR) if refusal in text)


FAMILIES = [getattr(MsgType, name) for name in dir(MsgType) if isinstance(getattr(MsgType, name), MsgType)]


@pytest.mark.parametrize("family", FAMILIES, ids=repr)
def test_every_family_recovers_after_damaged_bytes(pb, records, family):
    rng = random.Random(int(family))
    good = good_frames(family, pb)
    data = b"".join(damaged(good[:5], rng)) + b"".join(good)
    delivered: list[str] = []
    stridekit.set_msg_resp_callback(lambda _, text: delivered.append(text))
    try:
        parser = MessageParser("dev", family)
        for piece in in_pieces(data, rng):
            assert parser.receive_data(piece) is None
    finally:
        stridekit.set_msg_resp_callback(lambda *a: None)
    assert recognised(family, records, delivered) == GOOD_FRAMES
    if family == MsgType.Treadmill:
        assert [message_id(text) for text in delivered] == list(range(1, GOOD_FRAMES + 1))


def test_module_parser_recovers_after_damaged_bytes(pb):
    rng = random.Random(7)
    good = good_frames(MsgType.Treadmill, pb)
    data = b"".join(damaged(good, rng)) + b"".join(good)
    delivered: list[str] = []
    stridekit.set_msg_resp_callback(lambda _, text: delivered.append(text))
    logger = logging.getLogger("stridekit")
    old = logger.level
    logger.setLevel(logging.CRITICAL)  # hundreds of expected warnings
    try:
        for piece in in_pieces(data, rng):
            assert stridekit.did_receive_data(piece) is None
    finally:
        logger.setLevel(old)
        stridekit.set_msg_resp_callback(lambda *a: None)
    assert [message_id(text) for text in delivered] == list(range(1, GOOD_FRAMES + 1))


def test_running_out_of_memory_raises_memory_error():
    # Parsers reserve their receive buffer and queue: with the address space
    # capped, making more of them runs out of memory.
    code = textwrap.dedent(
        """
        import resource, stridekit
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20),) * 2)
        kept = []
        try:
            while True:
                kept.append(stridekit.MessageParser("d", stridekit.MsgType.Treadmill))
        except BaseException as e:
            print(type(e).__name__)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "MemoryError", proc.stdout + proc.stderr[-2000:]
