#!/usr/bin/env python3
"""Writes examples/data/sample_capture.bin: the bytes a treadmill sends during
a short session (device information, belt state, sensor configuration, IMU
samples and gait results, one of them an abnormal-gait event), built as the
device builds them (see examples/devicesim.py). The output is deterministic,
so running this again reproduces the committed file.

    python scripts/make_sample_capture.py [output]
"""

from __future__ import annotations

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import devicesim  # noqa: E402

DEFAULT_OUTPUT = ROOT / "examples" / "data" / "sample_capture.bin"


def session(pb):
    """The device's messages, in the order it sends them."""
    yield pb.SensorApp(msg_id=1, device_info=pb.DeviceInfo(serial_number="TM7-204815", firmware_revision="2.4.1"))
    yield pb.SensorApp(
        msg_id=2,
        imu_resp=pb.ImuConfResp(
            config=pb.ImuConfig(imu_mode=pb.ACC_GYRO, imu_sr=pb.IMU_SR_100), acc_coefficient=0.5, gyro_coefficient=0.25
        ),
    )
    yield pb.SensorApp(msg_id=3, tm_data=pb.TreadmillData(msg_id=3, st=pb.ST_RUN, target_speed=650, real_speed=642))
    steps = [
        # timestamp, foot, pattern, gait_duration, step_load
        (120400, pb.LEFT_FOOT, pb.WALK, 612, 61.5),
        (121012, pb.RIGHT_FOOT, pb.WALK, 598, 63.25),
        (121610, pb.LEFT_FOOT, pb.WALK, 605, 60.75),
    ]
    for i, (timestamp, foot, pattern, duration, load) in enumerate(steps):
        yield pb.SensorApp(
            msg_id=4 + i,
            ga_result=pb.GaitAnalysisResult(
                msg_id=4 + i,
                timestamp=timestamp,
                foot=foot,
                pattern=pattern,
                gait_duration=duration,
                sport_id=17,
                sport_runtime=95 + i,
                step_load=load,
            ),
        )
    yield pb.SensorApp(
        msg_id=7,
        imu_data=pb.ImuData(
            seq_num=311,
            acc_raw_data=bytes([0x10, 0x02, 0xF4, 0xFF, 0x00, 0x40]),
            eular_raw_data=[1.5, -0.25, 87.0],
        ),
    )
    yield pb.SensorApp(
        msg_id=8,
        ga_result=pb.GaitAnalysisResult(
            msg_id=8, timestamp=122230, sport_id=17, sport_runtime=98, abnormal_gait=pb.HANDRAIL_SUPPORTED
        ),
    )
    yield pb.SensorApp(
        msg_id=9,
        ga_result=pb.GaitAnalysisResult(
            msg_id=9,
            timestamp=122801,
            foot=pb.RIGHT_FOOT,
            pattern=pb.RUN,
            gait_duration=441,
            sport_id=17,
            sport_runtime=99,
            step_load=88.5,
        ),
    )
    yield pb.SensorApp(msg_id=10, tm_data=pb.TreadmillData(msg_id=10, st=pb.ST_DECAY, target_speed=0, real_speed=210, gradient=-1))


def capture(pb) -> bytes:
    return b"".join(devicesim.device_frame(message) for message in session(pb))


def main() -> None:
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT
    data = capture(devicesim.load_schema())
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(data)
    print(f"wrote {len(data)} bytes to {output}")


if __name__ == "__main__":
    main()
