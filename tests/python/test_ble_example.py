"""examples/ble_treadmill.py, a thin user of stridekit.open("ble://..."),
driven by a stand-in for a bleak client that replays the sample capture as
20-byte notifications: every message comes out as the golden output says
across dropped links and failed attempts, the device-information request is
written, and Ctrl-C disconnects and stops."""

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
import stridekit  # noqa: E402
import stridekit._ble  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURE = (ROOT / "examples" / "data" / "sample_capture.bin").read_bytes()
GOLDEN = (ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl").read_text().splitlines()
NOTIFY, WRITE = "0000fff1-0000-1000-8000-00805f9b34fb", "0000fff2-0000-1000-8000-00805f9b34fb"
URL = ble_treadmill.ble_url("AA:BB:CC:DD:EE:FF", NOTIFY, WRITE)
# A frame start in the middle of the capture: the link drops there.
CUT = CAPTURE.find(devicesim.HEADER_PREFIX, len(CAPTURE) // 2)


class StandIn:
    """A connected client: once subscribed, notifies ``data`` in pieces of 20
    bytes, then drops the link (``drop``) or stays connected."""

    def __init__(self, data: bytes, on_disconnect, drop: bool) -> None:
        self.data, self.on_disconnect, self.drop = data, on_disconnect, drop
        self.callback = None
        self.writes: list[bytes] = []
        self.disconnected = False
        self.finished = asyncio.Event()

    async def start_notify(self, char, callback) -> None:
        assert char == NOTIFY
        self.callback = callback
        asyncio.create_task(self.replay())

    async def write_gatt_char(self, char, data, response=None) -> None:
        assert char == WRITE and len(data) <= 20 and response
        self.writes.append(bytes(data))

    async def replay(self) -> None:
        for start in range(0, len(self.data), 20):
            await asyncio.sleep(0)
            self.callback(NOTIFY, bytearray(self.data[start : start + 20]))
        await asyncio.sleep(0.01)
        if self.drop:
            self.on_disconnect()
        self.finished.set()

    async def disconnect(self) -> None:
        self.disconnected = True


@pytest.fixture
def treadmill(monkeypatch):
    """Hands out one stand-in per connection attempt from ``parts``; an attempt
    given as an exception fails with it, and so does every one after the last."""
    state = {"parts": [], "clients": [], "attempts": 0, "last_drops": True}

    def connector(target, scan_timeout=10.0):
        async def connect(on_disconnect):
            state["attempts"] += 1
            if not state["parts"]:
                raise TimeoutError("no more links")
            part = state["parts"].pop(0)
            if isinstance(part, BaseException):
                raise part
            client = StandIn(part, on_disconnect, drop=bool(state["parts"]) or state["last_drops"])
            state["clients"].append(client)
            return client

        return connect

    monkeypatch.setattr(stridekit._ble, "bleak_connector", connector)
    return state


def expected_output(json_lines: bool) -> list[str]:
    if json_lines:
        return GOLDEN
    return [f"  {m:>4}  {k:<16} {t}" for m, k, t in (demo.describe(json.loads(line)) for line in GOLDEN)]


@pytest.mark.parametrize("json_lines", [True, False], ids=["json", "text"])
@pytest.mark.parametrize(
    "parts",
    [[CAPTURE], [CAPTURE[:CUT], CAPTURE[CUT:]], [CAPTURE[:CUT], TimeoutError(), CAPTURE[CUT:]]],
    ids=["one-link", "link-drops", "attempts-fail"],
)
def test_every_message_of_the_capture_is_printed_across_reconnections(treadmill, parts, json_lines):
    treadmill["parts"] = list(parts)
    out = io.StringIO()
    policy = stridekit.Reconnect(delays=[0.0], attempts=2)
    count = asyncio.run(asyncio.wait_for(ble_treadmill.show(URL, out, json_lines=json_lines, reconnect=policy), 30))
    assert out.getvalue().splitlines() == expected_output(json_lines)
    assert count == len(GOLDEN)
    pending = bytearray(b"".join(treadmill["clients"][0].writes))
    (frame,) = devicesim.split_frames(pending)  # the device-information request
    assert frame.destination == devicesim.ALGO_MODULE and not pending


def test_ctrl_c_disconnects_and_stops_with_what_was_received(treadmill):
    treadmill["parts"], treadmill["last_drops"] = [CAPTURE[:CUT]], False

    async def scenario():
        out = io.StringIO()

        async def interrupt():
            while not treadmill["clients"]:
                await asyncio.sleep(0.01)
            await treadmill["clients"][0].finished.wait()
            signal.raise_signal(signal.SIGINT)

        asyncio.create_task(interrupt())
        count = await asyncio.wait_for(ble_treadmill.run_until_interrupted(URL, out, json_lines=True), 30)
        return out.getvalue().splitlines(), count

    lines, count = asyncio.run(scenario())
    assert count == -1 and lines and lines == GOLDEN[: len(lines)]
    assert treadmill["clients"][0].disconnected
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler  # Ctrl-C is Python's again


def test_a_characteristic_the_device_lacks_stops_with_that_error_after_disconnecting(monkeypatch):
    from bleak.exc import BleakCharacteristicNotFoundError

    clients = []

    class Lacking(StandIn):
        async def start_notify(self, char, callback):
            raise BleakCharacteristicNotFoundError(char)

    def connector(target, scan_timeout=10.0):
        async def connect(on_disconnect):
            clients.append(Lacking(b"", on_disconnect, drop=False))
            return clients[-1]

        return connect

    monkeypatch.setattr(stridekit._ble, "bleak_connector", connector)
    with pytest.raises(stridekit.DeviceError, match=NOTIFY):
        asyncio.run(asyncio.wait_for(ble_treadmill.show(URL, io.StringIO()), 10))
    (client,) = clients
    assert client.disconnected and client.writes == []
