"""examples/ble_treadmill.py driven by a stand-in for a bleak client that
replays the sample capture as 20-byte notifications and records what the
example writes: every message comes out as the golden output says, the
device-information request is written on every connection, a dropped link
is connected again, and Ctrl-C disconnects and stops."""

from __future__ import annotations

import asyncio
import io
import json
import pathlib
import signal

import pytest

pytest.importorskip("bleak")
pytest.importorskip("bleak_retry_connector")

import ble_treadmill  # noqa: E402  (examples/ is on the path: conftest)
import demo  # noqa: E402
import devicesim  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURE = (ROOT / "examples" / "data" / "sample_capture.bin").read_bytes()
GOLDEN = (ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl").read_text().splitlines()
NOTIFY, WRITE = "0000fff1-0000-1000-8000-00805f9b34fb", "0000fff2-0000-1000-8000-00805f9b34fb"


class StandIn:
    """A connected client: once subscribed, notifies ``data`` in pieces of
    20 bytes, then drops the link (``drop``) or stays connected."""

    def __init__(self, data: bytes, on_disconnect, *, drop: bool, finished: asyncio.Event) -> None:
        self.data, self.on_disconnect, self.drop, self.finished = data, on_disconnect, drop, finished
        self.subscribed: list[str] = []
        self.writes: list[tuple[str, bytes, bool | None]] = []
        self.disconnected = False
        self.replay: asyncio.Task | None = None

    async def start_notify(self, char, callback) -> None:
        self.subscribed.append(char)
        self.replay = asyncio.create_task(self.notify(char, callback))

    async def notify(self, char, callback) -> None:
        for start in range(0, len(self.data), 20):
            await asyncio.sleep(0)
            callback(char, bytearray(self.data[start : start + 20]))
        await asyncio.sleep(0.01)
        if self.drop:
            self.on_disconnect()
        self.finished.set()

    async def write_gatt_char(self, char, data, response=None) -> None:
        self.writes.append((char, bytes(data), response))

    async def disconnect(self) -> None:
        self.disconnected = True


class Treadmill:
    """Hands out one stand-in per connection, each replaying its part of the
    capture; an attempt given as an exception fails with it."""

    def __init__(self, parts, *, last_drops: bool = False) -> None:
        self.parts = list(parts)
        self.last_drops = last_drops
        self.clients: list[StandIn] = []
        self.attempts = 0
        self.finished = asyncio.Event()

    async def connect(self, on_disconnect) -> StandIn:
        self.attempts += 1
        part = self.parts.pop(0)
        if isinstance(part, BaseException):
            raise part
        client = StandIn(part, on_disconnect, drop=bool(self.parts) or self.last_drops, finished=asyncio.Event())
        if not self.parts:
            client.finished = self.finished
        self.clients.append(client)
        return client


def bridge(treadmill: Treadmill, out: io.StringIO, json_lines: bool) -> ble_treadmill.Bridge:
    return ble_treadmill.Bridge(
        treadmill.connect, NOTIFY, WRITE, json_lines=json_lines, out=out, retry_delays=[0.0]
    )  # fmt: skip


def expected_output(json_lines: bool) -> list[str]:
    if json_lines:
        return GOLDEN
    return [f"  {m:>4}  {k:<16} {t}" for m, k, t in (demo.describe(json.loads(line)) for line in GOLDEN)]


def requests_written(client: StandIn):
    """The frames the host wrote, as the device reads them."""
    assert all(char == WRITE and len(data) <= 20 and response for char, data, response in client.writes)
    pending = bytearray(b"".join(data for _, data, _ in client.writes))
    frames = devicesim.split_frames(pending)
    assert not pending
    return frames


# A frame start in the middle of the capture: the link drops there and the
# rest arrives over the next connection.
CUT = CAPTURE.find(devicesim.HEADER_PREFIX, len(CAPTURE) // 2)


@pytest.mark.parametrize("json_lines", [True, False], ids=["json", "text"])
@pytest.mark.parametrize(
    "parts",
    [
        [CAPTURE],
        [CAPTURE[:CUT], CAPTURE[CUT:]],
        [ble_treadmill.DeviceNotFound("no device"), CAPTURE[:CUT], TimeoutError(), CAPTURE[CUT:]],
    ],
    ids=["one-link", "link-drops", "attempts-fail"],
)
def test_every_message_of_the_capture_is_printed_across_reconnections(pb, parts, json_lines):
    async def scenario():
        treadmill = Treadmill(parts)
        out = io.StringIO()
        stop = asyncio.Event()
        running = asyncio.create_task(bridge(treadmill, out, json_lines).run(stop))
        await asyncio.wait_for(treadmill.finished.wait(), 30)
        stop.set()
        count = await asyncio.wait_for(running, 30)
        return treadmill, out.getvalue().splitlines(), count

    treadmill, lines, count = asyncio.run(scenario())
    assert lines == expected_output(json_lines)
    assert count == len(GOLDEN)
    assert treadmill.attempts == len(parts)
    ids = []
    for client in treadmill.clients:
        assert client.subscribed == [NOTIFY]
        (frame,) = requests_written(client)  # one device-information request per connection
        request = pb.HostRequest.FromString(frame.payload)
        assert request.command == devicesim.DEVICE_INFO_COMMAND
        ids.append(request.msg_id)
    assert ids == sorted(set(ids))
    # Stopped while connected: the last link is closed; dropped ones are not touched.
    assert [c.disconnected for c in treadmill.clients] == [False] * (len(treadmill.clients) - 1) + [True]


def test_ctrl_c_disconnects_and_stops_with_what_was_received():
    async def scenario():
        treadmill = Treadmill([CAPTURE[:CUT]])
        out = io.StringIO()
        b = bridge(treadmill, out, True)

        async def interrupt():
            await treadmill.finished.wait()
            signal.raise_signal(signal.SIGINT)

        asyncio.create_task(interrupt())
        count = await asyncio.wait_for(ble_treadmill.run_until_interrupted(b), 30)
        return treadmill, out.getvalue().splitlines(), count

    treadmill, lines, count = asyncio.run(scenario())
    assert lines and lines == GOLDEN[: len(lines)]
    assert count == len(lines)
    assert treadmill.clients[0].disconnected
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler  # Ctrl-C is Python's again


def test_ctrl_c_while_looking_for_the_device_stops_at_once():
    async def scenario():
        connecting = asyncio.Event()

        async def never_found(on_disconnect):
            connecting.set()
            await asyncio.sleep(3600)

        b = ble_treadmill.Bridge(never_found, NOTIFY, WRITE, out=io.StringIO())
        stop = asyncio.Event()
        running = asyncio.create_task(b.run(stop))
        await connecting.wait()
        stop.set()
        return await asyncio.wait_for(running, 5), b.connections

    assert asyncio.run(scenario()) == (0, 0)


def test_a_characteristic_the_device_lacks_stops_with_that_error_after_disconnecting():
    from bleak.exc import BleakCharacteristicNotFoundError

    class Lacking(StandIn):
        async def start_notify(self, char, callback):
            raise BleakCharacteristicNotFoundError(char)

    async def scenario():
        clients = []

        async def connect(on_disconnect):
            clients.append(Lacking(b"", on_disconnect, drop=False, finished=asyncio.Event()))
            return clients[-1]

        b = ble_treadmill.Bridge(connect, NOTIFY, WRITE, out=io.StringIO(), retry_delays=[0.0])
        with pytest.raises(BleakCharacteristicNotFoundError, match=NOTIFY):
            await asyncio.wait_for(b.run(asyncio.Event()), 10)
        return clients

    (client,) = asyncio.run(scenario())
    assert client.disconnected and client.writes == []


@pytest.mark.parametrize("kwargs", [{"write_size": 0}, {"retry_delays": []}])
def test_bad_settings_are_refused(kwargs):
    with pytest.raises(ValueError):
        ble_treadmill.Bridge(Treadmill([]).connect, NOTIFY, WRITE, **kwargs)
