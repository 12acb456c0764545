"""Every way out of a MessageParser sees every message: parse() returns what
a push completed, every message stream gets every message, and a closed
parser ends its streams normally."""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import random
import subprocess
import sys

import devicesim
import pytest
import stridekit
from conftest import ROOT
from stridekit import MessageParser, MsgType

CAPTURE = (ROOT / "examples" / "data" / "sample_capture.bin").read_bytes()
GOLDEN = [line.encode() for line in (ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl").read_text().splitlines()]
TIMEOUT = 20


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, TIMEOUT))


def damaged(seed: int) -> bytes:
    """The sample with a few bytes changed, some dropped and some junk inserted."""
    rng = random.Random(seed)
    data = bytearray(CAPTURE)
    for _ in range(40):
        at = rng.randrange(len(data))
        what = rng.randrange(3)
        if what == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif what == 1:
            del data[at : at + rng.randrange(1, 20)]
        else:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 30)))
    return bytes(data)


def chunks(data: bytes, size: int):
    return [data[i : i + size] for i in range(0, len(data), size)]


async def read_all(stream):
    return [item async for item in stream]


@pytest.mark.parametrize(
    "data, piece",
    [(CAPTURE, len(CAPTURE)), (CAPTURE, 20), (CAPTURE, 1)] + [(damaged(seed), 37) for seed in range(4)],
    ids=["sample-whole", "sample-20", "sample-1", "damaged-0", "damaged-1", "damaged-2", "damaged-3"],
)
def test_parse_returns_exactly_the_stream_items(data, piece):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()
    parsed = [item for part in chunks(data, piece) for item in parser.parse(part)]
    parser.close()
    assert parsed == run(read_all(stream))
    if data is CAPTURE:
        assert parsed == GOLDEN


def items_without_callbacks(captures: list[bytes], tmp_path) -> list[list[bytes]]:
    """Each capture's stream items in a fresh interpreter, where no callback
    was ever registered, so that no rendering is made before the stream's."""
    paths = []
    for i, data in enumerate(captures):
        paths.append(tmp_path / f"capture-{i}.bin")
        paths[-1].write_bytes(data)
    code = (
        "import json, sys, stridekit\n"
        "out = []\n"
        "for path in sys.argv[1:]:\n"
        "    parser = stridekit.MessageParser('dev', stridekit.MsgType.Treadmill)\n"
        "    out.append([item.decode() for item in parser.parse(open(path, 'rb').read())])\n"
        "print(json.dumps(out))\n"
    )
    done = subprocess.run([sys.executable, "-c", code, *map(str, paths)], capture_output=True, text=True, check=True)
    return [[item.encode() for item in items] for items in json.loads(done.stdout)]


def test_a_stream_gives_the_same_items_when_a_callback_rendered_the_messages_first(responses, tmp_path):
    """With a message-response callback, a reader that keeps up is given the
    callback's rendering of each message (its gait result's part, or all of
    it); one that falls behind renders the messages itself. Both give what a
    parser gives where no callback ever ran."""
    captures = [CAPTURE] + [damaged(seed) for seed in range(4)]
    expected = items_without_callbacks(captures, tmp_path)
    assert expected[0] == GOLDEN

    async def keeping_up(parser, stream, data):
        got = []
        for part in chunks(data, 64):
            for _ in parser.parse(part):
                got.append(await stream.__anext__())
        return got

    for data, want in zip(captures, expected):
        parser = MessageParser("dev", MsgType.Treadmill)
        stream = parser.message_stream()
        assert run(keeping_up(parser, stream, data)) == want
        parser = MessageParser("dev", MsgType.Treadmill)
        stream = parser.message_stream()
        parser.receive_data(data)
        parser.close()
        assert run(read_all(stream)) == want
    assert responses, "the callback ran"


def test_parse_returns_the_messages_of_the_bytes_given_to_it(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    first = devicesim.device_frame(pb.SensorApp(msg_id=1))
    second = devicesim.device_frame(pb.SensorApp(msg_id=2))
    assert parser.parse(first + second[:10]) == [b'{"Treadmill":{"SensorApp":{"msgId":1}}}']
    assert parser.parse(second[10:]) == [b'{"Treadmill":{"SensorApp":{"msgId":2}}}']
    assert parser.parse(b"\x00") == []


def test_parse_does_what_receive_data_does(pb, responses):
    parser = MessageParser("dev", MsgType.Treadmill)
    assert parser.parse(devicesim.device_frame(pb.SensorApp(msg_id=7))) == [b'{"Treadmill":{"SensorApp":{"msgId":7}}}']
    assert responses == ['{"msgId":7}']


def test_every_stream_gets_every_message():
    parser = MessageParser("dev", MsgType.Treadmill)
    streams = [parser.message_stream(), parser.message_stream(), parser.message_stream()]
    for part in chunks(CAPTURE, 20):
        parser.receive_data(part)
    parser.close()

    async def main():
        return await asyncio.gather(*(read_all(s) for s in streams))

    assert run(main()) == [GOLDEN] * 3


def test_a_later_stream_starts_with_the_messages_after_its_call(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    parser.receive_data(devicesim.device_frame(pb.SensorApp(msg_id=1)))
    first = parser.message_stream()
    later = parser.message_stream()
    parser.receive_data(devicesim.device_frame(pb.SensorApp(msg_id=2)))
    parser.close()
    async def main():
        return await asyncio.gather(read_all(first), read_all(later))

    got = run(main())
    assert [len(items) for items in got] == [2, 1]


def test_close_ends_a_waiting_reader_normally_after_the_last_item(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()

    async def main():
        reader = asyncio.ensure_future(read_all(stream))
        await asyncio.sleep(0)
        parser.receive_data(devicesim.device_frame(pb.SensorApp(msg_id=3)))
        await asyncio.sleep(0)
        parser.close()
        return await reader

    assert run(main()) == [b'{"Treadmill":{"SensorApp":{"msgId":3}}}']


@pytest.mark.parametrize("how", ["close", "with", "async with"])
def test_a_closed_parser_refuses_bytes_and_its_new_streams_end_at_once(how):
    parser = MessageParser("dev", MsgType.Treadmill)

    async def main():
        if how == "close":
            parser.close()
        elif how == "with":
            with parser as entered:
                assert entered is parser
        else:
            async with parser as entered:
                assert entered is parser
        return await read_all(parser.message_stream())

    assert run(main()) == []
    for feed in (parser.receive_data, parser.parse):
        with pytest.raises(ValueError, match="MessageParser is closed"):
            feed(b"\x00")
    parser.close()  # again: nothing happens


def test_a_stream_whose_parser_is_collected_still_ends_with_stream_ended(pb):
    parser = MessageParser("dev", MsgType.Treadmill)
    stream = parser.message_stream()
    parser.receive_data(devicesim.device_frame(pb.SensorApp(msg_id=1)))
    del parser
    gc.collect()

    async def main():
        assert await stream.__anext__() == b'{"Treadmill":{"SensorApp":{"msgId":1}}}'
        with pytest.raises(stridekit.StreamEnded):
            await stream.__anext__()

    run(main())


def received_records(records):
    return [t for t in records.texts(level=logging.DEBUG) if t.startswith("Received message")]


def test_start_message_stream_is_pending_until_its_loop_runs(pb, records):
    parser = MessageParser("dev", MsgType.Treadmill)

    async def main():
        started = parser.start_message_stream()
        assert not started.done()
        assert await started == ()
        parser.receive_data(devicesim.device_frame(pb.SensorApp(msg_id=1)))

    run(main())
    assert len(received_records(records)) == 1


def test_cancelling_start_message_stream_before_its_loop_runs_takes_its_follower_away(pb, records):
    parser = MessageParser("dev", MsgType.Treadmill)

    async def main():
        kept = parser.start_message_stream()
        cancelled = parser.start_message_stream()
        assert cancelled.cancel()
        await kept
        await asyncio.sleep(0)
        parser.receive_data(devicesim.device_frame(pb.SensorApp(msg_id=1)))

    run(main())
    assert len(received_records(records)) == 1, "one follower left"
