"""Shows the module at work on a recorded treadmill session.

First the frames the module builds for the device. Then the sample capture
(examples/data/sample_capture.bin: a walk, a run, abnormal-gait events, a
firmware update and a little line noise) is fed to a MessageParser a few bytes
at a time, as a transport delivers it, while a second task reads the parser's
message stream and prints one line per message. The callbacks count what they
are given; the problems the parser meets on the line show up as log records
on stderr.

    python examples/demo.py [capture file]
"""

from __future__ import annotations

import asyncio
import json
import logging
import pathlib
import sys
from collections import Counter
from collections.abc import AsyncIterator
from typing import Any

import stridekit

CAPTURE = pathlib.Path(__file__).resolve().parent / "data" / "sample_capture.bin"
CHUNK = 20  # a typical BLE notification

FEET = {"LEFT_FOOT": "left foot", "RIGHT_FOOT": "right foot"}
ABNORMAL = {"NO_LOAD": "no load", "HANDRAIL_SUPPORTED": "handrail supported", "UNILATERAL_DRAGGING": "unilateral dragging"}
BELT = {"ST_STOP": "stopped", "ST_RUN": "running", "ST_DECAY": "slowing down"}


def hexdump(data: bytes) -> str:
    return " ".join(f"{b:02X}" for b in data)


def describe_gait(ga: dict[str, Any]) -> tuple[str, str]:
    when = f"t={ga.get('timestamp', 0)} ms, sport {ga.get('sportId', 0)}, {ga.get('sportRuntime', 0)} s"
    parts = []
    if "pattern" in ga:
        foot = FEET.get(ga.get("foot", ""), "foot ?")
        parts.append(f"{foot}, {ga['pattern'].lower()}, {ga.get('gaitDuration', 0)} ms, load {ga.get('stepLoad', 0)}")
    if "abnormalGait" in ga:
        parts.append(f"ABNORMAL GAIT: {ABNORMAL.get(ga['abnormalGait'], ga['abnormalGait'])}")
    kind = "abnormal gait" if "abnormalGait" in ga else "step"
    return kind, f"{'; '.join(parts):<52} {when}"


def describe_app(app: dict[str, Any]) -> tuple[str, str]:
    """The first content field of a SensorApp, in words."""
    if "deviceInfo" in app:
        info = app["deviceInfo"]
        return "device info", f"serial {info.get('serialNumber', '?')}, firmware {info.get('firmwareRevision', '?')}"
    if "deviceEvt" in app:
        return "device event", app["deviceEvt"]
    if "tmData" in app:
        tm = app["tmData"]
        state = BELT.get(tm.get("st", ""), tm.get("st", "?"))
        return "belt", f"{state}, speed {tm.get('realSpeed', 0)} (target {tm.get('targetSpeed', 0)}), gradient {tm.get('gradient', 0)}"
    if "imuData" in app:
        imu = app["imuData"]
        euler = imu.get("eularRawData", [])
        return "IMU data", f"seq {imu.get('seqNum', 0)}, {len(imu.get('accRawData', '')) * 3 // 4} acc bytes, euler {euler}"
    if "imuResp" in app:
        resp = app["imuResp"]
        config = resp.get("config", {})
        return "IMU config", (
            f"{config.get('imuMode', '?')} at {config.get('imuSr', '?')}, "
            f"coefficients acc {resp.get('accCoefficient', 0)}, gyro {resp.get('gyroCoefficient', 0)}"
        )
    if "flexResp" in app:
        return "flex config", app["flexResp"].get("config", {}).get("sampleRate", "?")
    if "flexData" in app:
        flex = app["flexData"]
        return "flex data", f"seq {flex.get('seqNum', 0)}, {len(flex.get('channelAdcValue', []))} channels"
    if "ampsData" in app:
        amps = app["ampsData"]
        return "amplifiers", f"seq {amps.get('seqNum', 0)}, {len(amps.get('ampsValue', []))} values"
    if "otaResp" in app:
        ota = app["otaResp"]
        return "firmware update", f"{ota.get('state', 'NONE')}, offset {ota.get('offset', 0)}"
    return "message", json.dumps(app)


def describe(item: dict[str, Any]) -> tuple[str, str, str]:
    """(message id, kind, text) for one stream envelope."""
    (kind, value), = item["Treadmill"].items()
    if kind == "DfuFrame":
        data = bytes(value["data"])
        return "", "DFU frame", f"{value['cmd_type']}, {value['length']} bytes: {data[:8].hex(' ')}{' ...' if len(data) > 8 else ''}"
    msg_id = str(value.get("msgId", ""))
    if kind == "AnalysisResult":
        return (msg_id, *describe_gait(value))
    return (msg_id, *describe_app(value))


async def messages(stream: stridekit.MessageStream) -> AsyncIterator[dict[str, Any]]:
    """Every message of the stream as a dict, until the parser is closed."""
    while True:
        try:
            async for item in stream:
                yield json.loads(item)
            return
        except stridekit.StreamEnded:  # the parser is gone and everything was read
            return
        except RuntimeError as problem:
            # Lagged(N): this reader fell behind and lost N messages; or a message
            # whose JSON cannot be written. The stream goes on with the next one.
            logging.warning("message stream: %s", problem)


async def print_messages(stream: stridekit.MessageStream, kinds: Counter[str]) -> None:
    async for item in messages(stream):
        msg_id, kind, text = describe(item)
        kinds[kind] += 1
        print(f"  {msg_id:>4}  {kind:<16} {text}")


async def feed(parser: stridekit.MessageParser, data: bytes) -> None:
    for start in range(0, len(data), CHUNK):
        parser.receive_data(data[start : start + CHUNK])
        await asyncio.sleep(0)  # let the reader run, as a transport would


async def main(capture: pathlib.Path) -> None:
    print(f"stridekit {stridekit.get_sdk_version()}")
    print("frames for the device:")
    print("  wrap_message(b'abc'):    ", hexdump(stridekit.wrap_message(b"abc")))
    print("  get_device_info():       ", hexdump(stridekit.get_device_info()))
    print("  get_device_info() again:", hexdump(stridekit.get_device_info()))

    calls: Counter[str] = Counter()
    stridekit.set_msg_resp_callback(lambda _empty, _json: calls.update(["message response"]))
    stridekit.set_gait_data_callback(lambda *_values: calls.update(["gait data"]))
    stridekit.set_abnormal_event_callback(lambda *_values: calls.update(["abnormal event"]))

    data = capture.read_bytes()
    print(f"\nmessages in {capture.name} ({len(data)} bytes, fed in chunks of {CHUNK}):")
    parser = stridekit.MessageParser("treadmill-demo", stridekit.MsgType.Treadmill)
    kinds: Counter[str] = Counter()
    reader = asyncio.create_task(print_messages(parser.message_stream(), kinds))
    await feed(parser, data)
    parser.close()  # the stream ends after its last message
    await reader

    print(f"\n{sum(kinds.values())} messages: " + ", ".join(f"{n} {kind}" for kind, n in sorted(kinds.items())))
    print("callbacks called: " + ", ".join(f"{n} {kind}" for kind, n in sorted(calls.items())))


if __name__ == "__main__":
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    asyncio.run(main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else CAPTURE))
