"""Shows the module at work: the frames it builds for the device, and a
sample treadmill session (examples/data/sample_capture.bin) fed
through it the way an application would, a few bytes at a time, as they
arrive from the transport.

    python examples/demo.py [capture file]
"""

import json
import logging
import pathlib
import sys

import stridekit

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

CAPTURE = pathlib.Path(__file__).resolve().parent / "data" / "sample_capture.bin"
CHUNK = 20  # a typical BLE notification


def hexdump(frame: bytes) -> str:
    return " ".join(f"{b:02X}" for b in frame)


def on_message(_unused: str, text: str) -> None:
    message = json.loads(text) if text else {}
    kinds = ", ".join(key for key in message if key != "msgId") or "(no content)"
    print(f"  message {message.get('msgId', 0):>3}: {kinds:<10} {text}")


def on_gait_data(timestamp, sport_runtime, sport_id, foot, pattern, gait_duration, step_load):
    feet = {1: "left", 2: "right"}
    patterns = {1: "walk", 2: "run"}
    print(
        f"      gait: t={timestamp} sport {sport_id} at {sport_runtime} s, {feet.get(foot, foot)} foot, "
        f"{patterns.get(pattern, pattern)}, {gait_duration} ms, load {step_load}"
    )


def on_abnormal_event(timestamp, sport_runtime, sport_id, abnormal_gait):
    kinds = {1: "no load", 2: "handrail supported", 3: "unilateral dragging"}
    print(f"  ABNORMAL: t={timestamp} sport {sport_id} at {sport_runtime} s: {kinds.get(abnormal_gait, abnormal_gait)}")


def main() -> None:
    print(f"stridekit {stridekit.get_sdk_version()}")
    print("wrap_message(b'abc'):   ", hexdump(stridekit.wrap_message(b"abc")))
    print("get_device_info():      ", hexdump(stridekit.get_device_info()))
    print("get_device_info() again:", hexdump(stridekit.get_device_info()))

    capture = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else CAPTURE
    data = capture.read_bytes()
    print(f"\nfeeding {len(data)} bytes from {capture.name} in chunks of {CHUNK}:")
    stridekit.set_msg_resp_callback(on_message)
    stridekit.set_gait_data_callback(on_gait_data)
    stridekit.set_abnormal_event_callback(on_abnormal_event)
    for start in range(0, len(data), CHUNK):
        stridekit.did_receive_data(data[start : start + CHUNK])


if __name__ == "__main__":
    main()
