"""An asyncio application that talks to a treadmill over a byte stream.

The treadmill is simulated: a TCP server on localhost that sends its frames as
the device does (in small chunks, a few milliseconds apart) and answers the
device-information request. The application side is what a real one looks
like:

- it writes the frames the module builds (``get_device_info()``) to the stream;
- it hands every chunk it reads to ``MessageParser.receive_data``; the
  callbacks run inside that call, on the event loop's thread;
- a second task reads ``parser.message_stream()`` and handles each message as
  JSON, here waiting for the device-information reply.

    python examples/treadmill_app.py
"""

from __future__ import annotations

import asyncio
import json
import logging
import pathlib
import random
import sys
from typing import Any

import stridekit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import devicesim  # noqa: E402

DEVICE_ID = "treadmill-1"
LOOPBACK = "127.0.0.1"


# ---- the simulated device ----------------------------------------------------


class SimulatedTreadmill:
    """The device end of the stream: answers device-information requests and
    sends a short walk (belt state, steps, one abnormal-gait event)."""

    def __init__(self, steps: int = 12) -> None:
        self.pb = devicesim.load_schema()
        self.steps = steps
        self.rng = random.Random(1)
        self.msg_id = 1000
        self.sending = asyncio.Lock()  # one frame at a time on the line

    async def serve(self) -> asyncio.Server:
        return await asyncio.start_server(self.session, LOOPBACK, 0)

    async def session(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        answering = asyncio.create_task(self.answer_requests(reader, writer))
        try:
            await self.walk(writer)
            await asyncio.sleep(0.05)  # time for a late request
        finally:
            answering.cancel()
            writer.close()

    async def send(self, writer: asyncio.StreamWriter, frame: bytes) -> None:
        """Writes a frame in notification-sized chunks, as a radio link does."""
        async with self.sending:
            for start in range(0, len(frame), 20):
                writer.write(frame[start : start + 20])
                await writer.drain()
                await asyncio.sleep(0.001)

    def message(self, **fields: Any) -> bytes:
        self.msg_id += 1
        return devicesim.device_frame(self.pb.SensorApp(msg_id=self.msg_id, **fields))

    async def answer_requests(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        pending = bytearray()
        while data := await reader.read(256):
            pending += data
            for frame in devicesim.split_frames(pending):
                request = self.pb.HostRequest.FromString(frame.payload)
                if request.command == devicesim.DEVICE_INFO_COMMAND:
                    info = self.pb.DeviceInfo(serial_number="TM7-204815", firmware_revision="2.5.0")
                    reply = self.pb.SensorApp(msg_id=request.msg_id, device_info=info)
                    await self.send(writer, devicesim.device_frame(reply))

    async def walk(self, writer: asyncio.StreamWriter) -> None:
        pb = self.pb
        await self.send(writer, self.message(tm_data=pb.TreadmillData(st=pb.ST_RUN, target_speed=500, real_speed=480)))
        clock = 50_000
        for step in range(self.steps):
            duration = self.rng.randint(580, 640)
            clock += duration
            result = pb.GaitAnalysisResult(
                timestamp=clock,
                foot=pb.LEFT_FOOT if step % 2 == 0 else pb.RIGHT_FOOT,
                pattern=pb.WALK,
                gait_duration=duration,
                sport_id=3,
                sport_runtime=clock // 1000 - 50,
                step_load=round(self.rng.uniform(55, 70), 1),
            )
            if step == self.steps // 2:
                result.abnormal_gait = pb.HANDRAIL_SUPPORTED
            await self.send(writer, self.message(ga_result=result))
        await self.send(writer, self.message(tm_data=pb.TreadmillData(st=pb.ST_DECAY, target_speed=0, real_speed=300)))


# ---- the application -----------------------------------------------------------


class App:
    def __init__(self) -> None:
        self.device_info: asyncio.Future[dict[str, Any]] = asyncio.get_running_loop().create_future()
        self.steps = 0
        self.messages = 0

    # Callbacks run on the thread that called receive_data (here: the event
    # loop's), inside that call. Keep them short and do not feed the parser
    # or register callbacks from inside them.
    def on_gait_data(
        self, timestamp: int, sport_runtime: int, sport_id: int, foot: int, pattern: int, gait_duration: int, step_load: int
    ) -> None:
        self.steps += 1
        side = {1: "left", 2: "right"}.get(foot, "?")
        print(f"callback  step {self.steps:>2}: {side:<5} foot, {gait_duration} ms, load {step_load}, t={timestamp}")

    def on_abnormal_event(self, timestamp: int, sport_runtime: int, sport_id: int, abnormal_gait: int) -> None:
        print(f"callback  abnormal gait {abnormal_gait} at t={timestamp} (sport {sport_id}, {sport_runtime} s)")

    async def read_messages(self, stream: stridekit.MessageStream) -> None:
        """Every message as JSON, in the order received, until the parser is closed."""
        while True:
            try:
                async for item in stream:
                    self.handle(json.loads(item)["Treadmill"])
                return
            except stridekit.StreamEnded:  # the parser is gone and everything was read
                return
            except RuntimeError as problem:
                # Lagged(N) (this reader lost N messages) or a message without a
                # JSON form: the stream goes on with the next message.
                logging.warning("message stream: %s", problem)

    def handle(self, item: dict[str, Any]) -> None:
        self.messages += 1
        (kind, value), = item.items()
        if kind == "SensorApp" and "deviceInfo" in value and not self.device_info.done():
            self.device_info.set_result(value["deviceInfo"])
        elif kind == "SensorApp" and "tmData" in value:
            print(f"stream    belt: {value['tmData']}")


async def main() -> None:
    server = await SimulatedTreadmill().serve()
    port = server.sockets[0].getsockname()[1]
    reader, writer = await asyncio.open_connection(LOOPBACK, port)

    app = App()
    stridekit.set_gait_data_callback(app.on_gait_data)
    stridekit.set_abnormal_event_callback(app.on_abnormal_event)
    parser = stridekit.MessageParser(DEVICE_ID, stridekit.MsgType.Treadmill)
    messages = asyncio.create_task(app.read_messages(parser.message_stream()))

    async def receive() -> None:
        while data := await reader.read(4096):
            parser.receive_data(data)

    receiving = asyncio.create_task(receive())
    writer.write(stridekit.get_device_info())
    await writer.drain()
    info = await asyncio.wait_for(app.device_info, timeout=5)
    print(f"stream    device info: serial {info['serialNumber']}, firmware {info['firmwareRevision']}")

    await receiving  # until the device closes the connection
    writer.close()
    parser.close()  # its message stream ends after the last message
    await messages
    server.close()
    await server.wait_closed()
    print(f"done: {app.messages} messages, {app.steps} steps")


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    asyncio.run(main())
