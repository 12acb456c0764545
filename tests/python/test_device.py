"""stridekit.open against real links: a TCP device on the loopback, a serial
line over a pseudo-terminal pair, and BLE through a stand-in client (no radio
here). The device's end is simulated with devicesim (frames built without the
module): it sends messages in 20-byte pieces and answers the host's
device-information request. The same checks run over every link."""

from __future__ import annotations

import asyncio
import contextlib
import os
import socket
import struct
import tty
from collections.abc import Callable

import devicesim
import pytest
import stridekit
import stridekit._ble

NOTIFY, WRITE = "0000fff1-0000-1000-8000-00805f9b34fb", "0000fff2-0000-1000-8000-00805f9b34fb"
FAST = stridekit.Reconnect(delays=[0.05])


class Treadmill:
    """The device's side of one connection: numbers its messages 1, 2, 3...,
    answers every device-information request with the next number."""

    def __init__(self, pb, write: Callable[[bytes], None]) -> None:
        self.pb, self.write = pb, write
        self.pending = bytearray()
        self.requests: list[int] = []
        self.next_id = 1000  # the number of the next reply

    def send_messages(self, ids) -> None:
        for msg_id in ids:
            frame = devicesim.device_frame(self.pb.SensorApp(msg_id=msg_id, tm_data=self.pb.TreadmillData(real_speed=msg_id)))
            for start in range(0, len(frame), 20):
                self.write(frame[start : start + 20])

    def host_bytes(self, data: bytes) -> None:
        self.pending += data
        for frame in devicesim.split_frames(self.pending):
            request = self.pb.HostRequest.FromString(frame.payload)
            if request.command == devicesim.DEVICE_INFO_COMMAND:
                self.requests.append(request.msg_id)
                info = self.pb.DeviceInfo(serial_number="TM7-204815", firmware_revision="2.5.0")
                self.write(devicesim.device_frame(self.pb.SensorApp(msg_id=self.next_id, device_info=info)))
                self.next_id += 1


class TcpSide:
    def __init__(self, pb) -> None:
        self.pb = pb
        self.accepted: asyncio.Queue = asyncio.Queue()

    async def start(self) -> str:
        async def session(reader, writer):
            conn = Treadmill(self.pb, writer.write)
            conn.writer = writer

            async def answer():
                with contextlib.suppress(OSError):
                    while data := await reader.read(4096):
                        conn.host_bytes(data)

            conn.task = asyncio.create_task(answer())
            await self.accepted.put(conn)

        self.server = await asyncio.start_server(session, "127.0.0.1", 0)
        return f"tcp://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"

    async def accept(self) -> Treadmill:
        return await asyncio.wait_for(self.accepted.get(), 10)

    async def drop(self, conn) -> None:  # a reset, not a clean close
        conn.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.writer.transport.abort()

    async def end(self, conn) -> None:
        await conn.writer.drain()
        conn.writer.close()

    def stop(self) -> None:
        self.server.close()


class SerialSide:
    """A pseudo-terminal pair per connection, behind one symlink the URL names."""

    def __init__(self, pb, tmp_path) -> None:
        self.pb, self.link = pb, tmp_path / "ttyTREADMILL"
        self.conns: list[Treadmill] = []

    def _new_pty(self) -> Treadmill:
        master, slave = os.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        conn = Treadmill(self.pb, lambda data: os.write(master, data))
        conn.fds = (master, slave)
        asyncio.get_running_loop().add_reader(master, self._readable, conn)
        with contextlib.suppress(FileNotFoundError):
            self.link.unlink()
        self.link.symlink_to(os.ttyname(slave))
        self.conns.append(conn)
        return conn

    def _readable(self, conn) -> None:
        try:
            data = os.read(conn.fds[0], 4096)
        except OSError:
            data = b""
        if data:
            conn.host_bytes(data)

    async def start(self) -> str:
        self._new_pty()
        return f"serial://{self.link}?baud=115200"

    async def accept(self) -> Treadmill:
        if not self.conns[-1].fds:
            self._new_pty()  # the cable plugged in again
        return self.conns[-1]

    async def drop(self, conn) -> None:  # the far end hangs up
        master, slave = conn.fds
        await asyncio.sleep(0.05)  # the line delivers what was written first
        asyncio.get_running_loop().remove_reader(master)
        os.close(master)
        os.close(slave)
        conn.fds = ()

    end = drop  # a serial line has no other way to end

    def stop(self) -> None:
        for conn in self.conns:
            if conn.fds:
                asyncio.get_running_loop().remove_reader(conn.fds[0])
                for fd in conn.fds:
                    os.close(fd)


class BleSide:
    """Stand-in bleak clients handed out by a patched connector."""

    def __init__(self, pb, monkeypatch) -> None:
        self.pb = pb
        self.accepted: asyncio.Queue = asyncio.Queue()
        side = self

        class Client:
            def __init__(self, on_disconnect) -> None:
                self.on_disconnect = on_disconnect
                self.conn = Treadmill(side.pb, self.notify)
                self.conn.client = self
                self.callback = None
                self.disconnected = False

            def notify(self, data: bytes) -> None:
                if self.callback is not None and not self.disconnected:
                    self.callback(NOTIFY, bytearray(data))

            async def start_notify(self, char, callback) -> None:
                assert char == NOTIFY
                self.callback = callback
                await side.accepted.put(self.conn)

            async def write_gatt_char(self, char, data, response=None) -> None:
                assert char == WRITE and len(data) <= 20 and response
                self.conn.host_bytes(bytes(data))

            async def disconnect(self) -> None:
                self.disconnected = True

        def connector(target, scan_timeout=10.0):
            async def connect(on_disconnect):
                return Client(on_disconnect)

            return connect

        monkeypatch.setattr(stridekit._ble, "bleak_connector", connector)

    async def start(self) -> str:
        return f"ble://AA:BB:CC:DD:EE:FF?notify={NOTIFY}&write={WRITE}"

    async def accept(self) -> Treadmill:
        return await asyncio.wait_for(self.accepted.get(), 10)

    async def drop(self, conn) -> None:
        await asyncio.sleep(0)
        conn.client.disconnected = True
        conn.client.on_disconnect()

    end = drop

    def stop(self) -> None:
        pass


@pytest.fixture(params=["tcp", "serial", "ble"])
def side(request, pb, tmp_path, monkeypatch):
    if request.param == "serial":
        pytest.importorskip("serial_asyncio_fast")
        return lambda: SerialSide(pb, tmp_path)
    if request.param == "ble":
        return lambda: BleSide(pb, monkeypatch)
    return lambda: TcpSide(pb)


def run(scenario, *args):
    return asyncio.run(asyncio.wait_for(scenario(*args), 30))


async def collect(device) -> list:
    return [message async for message in device]


def test_messages_the_device_info_reply_and_a_normal_end(side):
    async def scenario():
        sim = side()
        url = await sim.start()
        try:
            async with stridekit.open(url, device_id="treadmill-1") as device:
                listening = asyncio.create_task(collect(device))
                conn = await sim.accept()
                conn.next_id = 11
                conn.send_messages(range(1, 11))
                info = await device.request_device_info(timeout=5)
                conn.send_messages(range(12, 21))
                await sim.end(conn)
                messages = await listening
                return info, messages, device.stats, conn.requests
        finally:
            sim.stop()

    info, messages, stats, requests = run(scenario)
    assert info.device_info is not None and info.msg_id == 11
    assert [m.msg_id for m in messages] == list(range(1, 21))  # the reply among them, in order
    assert {m.device_id for m in messages} == {"treadmill-1"}
    assert len(requests) == 1
    assert stats["messages"] == stats["frames"] == 20
    assert stats["msg_id_gaps"] == stats["crc_failures"] == stats["bytes_skipped"] == 0


@pytest.mark.parametrize("reconnect", [False, True], ids=["ends", "reconnects"])
def test_a_dropped_link(side, reconnect):
    async def scenario():
        sim = side()
        url = await sim.start()
        try:
            async with stridekit.open(url, reconnect=FAST if reconnect else False) as device:
                received = []

                async def listen():
                    async for message in device:
                        received.append(message.msg_id)
                        if message.msg_id == 20:
                            await device.close()

                listening = asyncio.create_task(listen())
                conn = await sim.accept()
                conn.send_messages(range(1, 11))
                await asyncio.sleep(0.1)
                await sim.drop(conn)
                if reconnect:
                    conn = await sim.accept()
                    while device.connections < 2:  # a serial port drops what came before it opened
                        await asyncio.sleep(0.01)
                    conn.send_messages(range(11, 21))
                await listening
                return received, device.stats, device.connections
        finally:
            sim.stop()

    received, stats, connections = run(scenario)
    expected = list(range(1, 21 if reconnect else 11))
    assert received == expected  # ended normally: no exception out of the iteration
    assert stats["messages"] == len(expected) and stats["msg_id_gaps"] == 0
    assert connections == (2 if reconnect else 1)


def test_every_listener_sees_every_message_and_devices_keep_their_own(pb):
    async def scenario():
        sims = [TcpSide(pb), TcpSide(pb)]
        urls = [await s.start() for s in sims]
        async with stridekit.open(urls[0], device_id="a") as a, stridekit.open(urls[1], device_id="b") as b:
            tasks = [asyncio.create_task(collect(d)) for d in (a, a, b)]
            await asyncio.sleep(0)
            conns = [await s.accept() for s in sims]
            conns[0].send_messages(range(1, 31))
            conns[1].send_messages(range(100, 105))
            for s, c in zip(sims, conns):
                await s.end(c)
            got = await asyncio.gather(*tasks)
        for s in sims:
            s.stop()
        return [[(m.device_id, m.msg_id) for m in g] for g in got]

    first, second, other = run(scenario)
    assert first == second == [("a", i) for i in range(1, 31)]
    assert other == [("b", i) for i in range(100, 105)]


def test_open_errors_are_caught_by_class(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there

    async def refused():
        async with stridekit.open(f"tcp://127.0.0.1:{port}"):
            pass

    with pytest.raises(stridekit.ConnectError):
        asyncio.run(refused())

    async def missing():
        async with stridekit.open(f"file://{tmp_path}/none.pcapng"):
            pass

    with pytest.raises(stridekit.DeviceNotFound):
        asyncio.run(missing())


@pytest.mark.parametrize(
    "url",
    ["http://x", "tcp://host", "tcp://:4000", "tcp://h:99999", "serial://", "serial:///dev/x?baud=fast",
     "ble://AA:BB:CC:DD:EE:FF?notify=1", "file://", "file:///x?speed=-1", "tcp://h:1?x=1"],
)  # fmt: skip
def test_urls_that_name_no_device_raise_value_error(url):
    with pytest.raises(ValueError):
        stridekit.open(url)


def test_request_device_info_times_out_when_the_device_does_not_answer():
    async def scenario():
        async def silent(reader, writer):
            await reader.read()

        server = await asyncio.start_server(silent, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        try:
            async with stridekit.open(f"tcp://127.0.0.1:{port}") as device:
                with pytest.raises(stridekit.RequestTimeout) as caught:
                    await device.request_device_info(timeout=0.2)
                assert isinstance(caught.value, TimeoutError)
            with pytest.raises(stridekit.DeviceClosed):
                await device.send(stridekit.get_device_info())
        finally:
            server.close()

    run(scenario)
