"""MessageParser and MessageStream as an asyncio application uses them: a
receive path per device, log followers, and message streams that deliver
every item in order, report lag, and end when the parser is gone."""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import threading
import weakref

import devicesim
import pytest
import stridekit
from conftest import attached  # noqa: E402
from stridekit import MessageParser, MsgType

CAPACITY = 16384
TIMEOUT = 20


def run(coro, timeout=TIMEOUT):
    """Runs a test coroutine in a fresh loop, failing it after `timeout` seconds."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


def message(pb, msg_id, **fields):
    return devicesim.device_frame(pb.SensorApp(msg_id=msg_id, **fields))


def item_json(msg_id):
    return b'{"Treadmill":{"SensorApp":{"msgId":%d}}}' % msg_id


class ReceivedLog(logging.Handler):
    """The "Received message" records of the log followers; coroutines can
    wait for a number of them (records arrive from worker threads)."""

    def __init__(self):
        super().__init__(level=1)
        self.records: list[logging.LogRecord] = []
        self._waiters: list[tuple[int, asyncio.AbstractEventLoop, asyncio.Event]] = []
        self._guard = threading.Lock()

    @property
    def texts(self):
        with self._guard:
            return [r.getMessage() for r in self.records]

    def emit(self, record):
        if not record.getMessage().startswith("Received message"):
            return
        with self._guard:
            self.records.append(record)
            ready = [(loop, ev) for want, loop, ev in self._waiters if len(self.records) >= want]
        for loop, ev in ready:
            loop.call_soon_threadsafe(ev.set)

    async def wait_for(self, count):
        event = asyncio.Event()
        with self._guard:
            if len(self.records) >= count:
                return
            self._waiters.append((count, asyncio.get_running_loop(), event))
        await event.wait()


@pytest.fixture
def received():
    with attached("stridekit.proto.enums", ReceivedLog(), logging.DEBUG) as handler:
        yield handler


# ---- Construction and arguments ---------------------------------------------------


def test_constructs_from_a_str_and_a_msg_type_by_position_or_keyword():
    MessageParser("dev-1", MsgType.Treadmill)
    MessageParser(device_id="dev-1", msg_type=MsgType(19))
    MessageParser("", MsgType.Slate)


@pytest.mark.parametrize(
    "args, kwargs, words",
    [
        (("dev", 19), {}, "argument 'msg_type'"),
        (("dev", "Treadmill"), {}, "argument 'msg_type'"),
        ((b"dev", MsgType.Treadmill), {}, "argument 'device_id'"),
        ((None, MsgType.Treadmill), {}, "argument 'device_id'"),
        (("dev",), {}, "msg_type"),
        (("dev", MsgType.Treadmill, 1), {}, "at most 2"),
    ],
    ids=["int family", "str family", "bytes id", "None id", "missing", "too many"],
)
def test_wrong_arguments_raise_type_error(args, kwargs, words):
    with pytest.raises(TypeError, match=words):
        MessageParser(*args, **kwargs)


def test_classes_are_final_and_message_stream_has_no_constructor():
    with pytest.raises(TypeError):
        type("Sub", (MessageParser,), {})
    with pytest.raises(TypeError) as info:
        stridekit.MessageStream()
    assert str(info.value) == "No constructor defined for MessageStream"
    with pytest.raises(TypeError) as info:
        stridekit.TypedMessageStream()
    assert str(info.value) == "No constructor defined for TypedMessageStream"
    with pytest.raises(TypeError) as info:
        stridekit.Message()
    assert str(info.value) == "No constructor defined for Message"


@pytest.mark.parametrize(
    "obj, signature",
    [
        (MessageParser, "(device_id, msg_type)"),
        (MessageParser.receive_data, "($self, data, *, received_at=None)"),
        (MessageParser.parse, "($self, data, *, received_at=None)"),
        (MessageParser.parse_messages, "($self, data, *, received_at=None)"),
        (MessageParser.start_message_stream, "($self)"),
        (MessageParser.message_stream, "($self)"),
        (MessageParser.messages, "($self)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


@pytest.mark.parametrize("data, error", [("abc", TypeError), ([256], OverflowError), ([1.5], TypeError)])
def test_receive_data_refuses_what_is_not_bytes(data, error):
    with pytest.raises(error, match="argument 'data'"):
        MessageParser("dev", MsgType.Treadmill).receive_data(data)


def test_receive_data_accepts_every_byte_sequence_and_bad_bytes_never_raise(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    frame = message(pb, 1)
    for data in (frame, bytearray(frame), list(frame), tuple(frame), b"", b"\xff" * 40):
        assert parser.receive_data(data) is None
    assert parser.receive_data(data=frame) is None


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.start_message_stream(),
        lambda p: p.message_stream().__anext__(),
    ],
    ids=["start_message_stream", "__anext__"],
)
def test_outside_a_running_loop_raises_runtime_error_at_once(call):
    with pytest.raises(RuntimeError, match="no running event loop"):
        call(MessageParser("dev", MsgType.Treadmill))


# ---- Log followers ----------------------------------------------------------------


def test_follower_logs_every_later_message_and_callbacks_run_inside_receive_data(pb, received, responses):
    parser = MessageParser("dev-7", MsgType.Treadmill)
    parser.receive_data(message(pb, 1))  # before the follower: not logged

    async def main():
        assert await parser.start_message_stream() == ()
        parser.receive_data(message(pb, 2))
        assert len(responses) == 2, "the callbacks ran inside receive_data"
        parser.receive_data(message(pb, 3, ga_result=pb.GaitAnalysisResult(timestamp=9, pattern=1)))
        parser.receive_data(devicesim.dfu_frame(0x24, b"\x01\x02"))
        await received.wait_for(3)

    run(main())
    head = "Received message, device_id: dev-7, message: "
    kinds = ["Treadmill(SensorApp(SensorApp { msg_id: 2,", "Treadmill(AnalysisResult(", "Treadmill(DfuFrame("]
    assert len(received.texts) == 3
    for text, kind in zip(received.texts, kinds):
        assert text.startswith(head + kind) and text.endswith("))")
    record = received.records[0]
    assert (record.name, record.levelno) == ("stridekit.proto.enums", logging.DEBUG)


def test_follower_started_without_awaiting_sees_the_next_message(pb, received):
    parser = MessageParser("dev", MsgType.Treadmill)

    async def main():
        started = parser.start_message_stream()
        parser.receive_data(message(pb, 4))
        assert await started == ()
        await received.wait_for(1)

    run(main())
    assert "msg_id: 4," in received.texts[0]


def test_two_followers_log_each_message_twice(pb, received):
    parser = MessageParser("dev", MsgType.Treadmill)

    async def main():
        await parser.start_message_stream()
        await parser.start_message_stream()
        parser.receive_data(message(pb, 1) + message(pb, 2))
        await received.wait_for(4)

    run(main())
    ids = sorted(int(t.split("msg_id: ")[1].split(",")[0]) for t in received.texts)
    assert ids == [1, 1, 2, 2]


def test_the_follower_starts_with_the_call_and_its_future_completes_when_the_loop_runs(pb, received):
    parser = MessageParser("dev", MsgType.Treadmill)

    async def main():
        started = parser.start_message_stream()
        parser.receive_data(message(pb, 1))
        assert len(received.texts) == 1, "written inside receive_data"
        assert not started.done()
        assert await started == ()

    run(main())


# ---- Message streams --------------------------------------------------------------


def test_stream_yields_the_json_of_every_item_in_order(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    gait = pb.GaitAnalysisResult(timestamp=900, foot=1, pattern=1)
    parser.receive_data(message(pb, 5) + message(pb, 6, ga_result=gait) + devicesim.dfu_frame(0x24, b"\x01\x02"))
    expected = [
        item_json(5),
        b'{"Treadmill":{"AnalysisResult":{"timestamp":900,"foot":"LEFT_FOOT","pattern":"WALK"}}}',
        b'{"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"TransferData","length":2,"data":[1,2],"checksum":41}}}',
    ]

    async def main():
        stream = parser.message_stream()
        assert stream.__aiter__() is stream
        items = []
        async for item in stream:
            items.append(item)
            if len(items) == 3:
                break
        return items

    assert run(main()) == expected


def test_lagging_consumer_is_told_how_many_it_lost_then_reads_the_oldest_held(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    filler = message(pb, 100)
    # Items 1..8, then fillers, then 999: CAPACITY + 5 in all.
    sent = [message(pb, i) for i in range(1, 9)] + [filler] * (CAPACITY - 4) + [message(pb, 999)]
    assert len(sent) == CAPACITY + 5
    for start in range(0, len(sent), 2000):
        parser.receive_data(b"".join(sent[start : start + 2000]))

    async def main():
        stream = parser.message_stream()
        with pytest.raises(stridekit.StreamLagged) as info:
            await stream.__anext__()
        assert isinstance(info.value, RuntimeError)
        assert (str(info.value), info.value.missed) == ("Lagged(5)", 5)
        items = [await stream.__anext__() for _ in range(CAPACITY)]
        assert items[:3] == [item_json(6), item_json(7), item_json(8)]
        assert items[-1] == item_json(999)
        parser.receive_data(message(pb, 1000))
        assert await stream.__anext__() == item_json(1000), "still usable"

    run(main(), timeout=60)


def test_deleting_the_parser_ends_its_streams_after_the_last_item(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()
    parser.receive_data(message(pb, 1))

    async def main():
        nonlocal parser
        assert await stream.__anext__() == item_json(1)
        pending = stream.__anext__()
        parser.receive_data(message(pb, 2))
        del parser
        gc.collect()
        assert await pending == item_json(2)
        for _ in range(2):
            with pytest.raises(stridekit.StreamEnded) as info:
                await stream.__anext__()
            assert isinstance(info.value, RuntimeError)
            assert str(info.value) == "Stream ended unexpectedly"

    run(main())


def test_waiting_reader_ends_when_the_parser_is_deleted():
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()

    async def main():
        nonlocal parser
        pending = stream.__anext__()
        await asyncio.sleep(0)
        del parser
        gc.collect()
        with pytest.raises(RuntimeError, match="Stream ended unexpectedly"):
            await pending

    run(main())


def test_each_await_gets_a_future_of_the_loop_running_it(pb):
    """Loops one after another on one thread, and one on another thread in
    between: every await's future belongs to the loop that awaits it."""
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()
    for i in range(1, 5):
        parser.receive_data(message(pb, i))

    async def one():
        future = stream.__anext__()
        assert future.get_loop() is asyncio.get_running_loop()
        return await future

    got = [asyncio.run(one())]
    other = threading.Thread(target=lambda: got.append(asyncio.run(one())))
    other.start()
    other.join()
    got += [asyncio.run(one()) for _ in range(2)]
    assert got == [item_json(i) for i in range(1, 5)]


def test_concurrent_awaits_are_served_one_at_a_time_in_call_order(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()

    async def main():
        futures = [stream.__anext__() for _ in range(4)]
        for i in range(1, 5):
            parser.receive_data(message(pb, i))
        return await asyncio.gather(*futures)

    assert run(main()) == [item_json(i) for i in range(1, 5)]


def test_an_await_made_after_an_item_arrived_for_an_earlier_one_waits_its_turn(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()

    async def main():
        first = stream.__anext__()
        parser.receive_data(message(pb, 1))  # for `first`, handed over when its loop serves it
        second = stream.__anext__()
        parser.receive_data(message(pb, 2))
        return [await first, await second]

    assert run(main()) == [item_json(1), item_json(2)]


def test_a_cancelled_await_loses_no_item(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()

    async def main():
        waiting = stream.__anext__()
        await asyncio.sleep(0)
        waiting.cancel()
        parser.receive_data(message(pb, 1))  # may reach the cancelled reader first
        assert await stream.__anext__() == item_json(1)
        # Polling with a timeout that keeps expiring loses nothing either.
        got = []
        for i in range(2, 40):
            parser.receive_data(message(pb, i))
            while True:
                try:
                    got.append(await asyncio.wait_for(stream.__anext__(), 0.0005))
                    break
                except asyncio.TimeoutError:
                    pass
        return got

    assert run(main()) == [item_json(i) for i in range(2, 40)]


def test_an_item_that_cannot_be_rendered_fails_alone(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    parser.receive_data(message(pb, 1, device_evt=4) + message(pb, 2))

    async def main():
        stream = parser.message_stream()
        with pytest.raises(RuntimeError) as info:
            await stream.__anext__()
        assert type(info.value) is RuntimeError, "neither a lag nor the end"
        assert "Invalid variant 4" in str(info.value)
        assert await stream.__anext__() == item_json(2)

    run(main())


def test_a_parser_of_another_family_publishes_nothing_and_calls_no_callback(responses):
    parser = MessageParser("dev", MsgType.Slate)
    stream = parser.message_stream()
    slate_frame = devicesim.frame(devicesim.seal(b"\x08\x01"), project=devicesim.SLATE_PROJECT)
    parser.receive_data(slate_frame)
    del parser
    gc.collect()

    async def main():
        with pytest.raises(RuntimeError, match="Stream ended unexpectedly"):
            await stream.__anext__()

    run(main())
    assert responses == []


def test_json_items_parse_as_json(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    parser.receive_data(message(pb, 3, device_info=pb.DeviceInfo(serial_number='a"b\\c')))

    async def main():
        return json.loads(await parser.message_stream().__anext__())

    assert run(main()) == {"Treadmill": {"SensorApp": {"msgId": 3, "deviceInfo": {"serialNumber": 'a"b\\c'}}}}


async def until_released(ref):
    """Waits (polling the loop) until the background work dropped its reference."""
    while ref() is not None:
        gc.collect()
        await asyncio.sleep(0.001)


def test_background_work_lets_go_of_its_futures(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()

    async def main():
        waited = stream.__anext__()  # completed from a worker thread
        parser.receive_data(message(pb, 1))
        await waited
        parser.receive_data(message(pb, 2))
        ready = stream.__anext__()  # completed without a worker
        await ready
        cancelled = stream.__anext__()
        cancelled.cancel()
        started = parser.start_message_stream()
        await started
        refs = [weakref.ref(f) for f in (waited, ready, cancelled, started)]
        del waited, ready, cancelled, started
        for ref in refs:
            await until_released(ref)

    run(main())


# ---- Re-entry from callbacks ------------------------------------------------------


@pytest.mark.parametrize(
    "reenter, text",
    [
        (lambda p, frame: p.receive_data(frame), "Already borrowed"),
        (lambda p, frame: p.start_message_stream(), "Already mutably borrowed"),
        (lambda p, frame: p.message_stream(), "Already mutably borrowed"),
    ],
    ids=["receive_data", "start_message_stream", "message_stream"],
)
def test_reentry_from_a_callback_raises_the_borrow_error_there(pb, reenter, text):
    parser = MessageParser("dev", MsgType.Treadmill)
    frame = message(pb, 1)
    errors = []

    def callback(_, __):
        try:
            reenter(parser, frame)
        except RuntimeError as e:
            errors.append(str(e))
            raise

    stridekit.set_msg_resp_callback(callback)
    try:

        async def main():  # inside a running loop, so only the borrow can fail
            parser.receive_data(frame)

        run(main())
    finally:
        stridekit.set_msg_resp_callback(lambda *_: None)
    assert errors == [text]
    assert parser.receive_data(b"") is None, "the borrow ended with the call"
