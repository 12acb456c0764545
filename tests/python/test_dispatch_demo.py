"""The sample capture is what its script builds from the schema, and the demo
prints one line per message of it, with the line noise logged."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import make_sample_capture  # noqa: E402


def test_committed_capture_and_expected_messages_are_reproducible(pb):
    assert make_sample_capture.capture(pb) == make_sample_capture.DEFAULT_OUTPUT.read_bytes()
    assert make_sample_capture.golden(pb) == make_sample_capture.DEFAULT_GOLDEN.read_text(encoding="utf-8")


def test_capture_is_a_realistic_session(pb):
    delivered = [p.delivered["Treadmill"] for p in make_sample_capture.session(pb) if p.delivered]
    kinds = [next(iter(item)) for item in delivered]
    gait = [item["AnalysisResult"] for item in delivered if "AnalysisResult" in item]
    apps = [item["SensorApp"] for item in delivered if "SensorApp" in item]
    assert 200 <= len(delivered) <= 400
    assert {g.get("pattern") for g in gait} >= {"WALK", "RUN"}
    assert len([g for g in gait if "abnormalGait" in g]) >= 3
    assert kinds.count("DfuFrame") >= 5
    for field in ("deviceInfo", "tmData", "imuData", "otaResp"):
        assert any(field in app for app in apps), field
    noise = [p for p in make_sample_capture.session(pb) if p.delivered is None]
    assert 0 < sum(len(p.wire) for p in noise) < 200


def test_demo_prints_a_line_per_message_and_logs_the_noise():
    run = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True, timeout=120, check=True
    )
    golden = [json.loads(line)["Treadmill"] for line in make_sample_capture.DEFAULT_GOLDEN.read_text().splitlines()]
    start = run.stdout.index("messages in sample_capture.bin")
    lines = run.stdout[start:].splitlines()[1 : 1 + len(golden)]
    # Message id (blank for DFU frames), then the message in words.
    ids = [line.split()[0] if line[:6].strip() else "" for line in lines]
    assert ids == [str(next(iter(item.values())).get("msgId", "")) for item in golden]
    assert lines[0].split(None, 3)[1:] == ["device", "info", "serial TM7-204815, firmware 2.4.1"]
    assert any("ABNORMAL GAIT: handrail supported" in line for line in lines)
    assert any("DFU frame        TransferData, 20 bytes" in line for line in lines)
    assert f"{len(golden)} messages: " in run.stdout
    assert "callbacks called: 3 abnormal event, 199 gait data, 278 message response" in run.stdout
    logged = run.stderr.splitlines()
    assert logged[0].startswith("WARNING stridekit.proto.msg_parser: Found header at index: 9, unexpected_data: ")
    assert sum("CRC verification failed" == line.split(": ", 1)[1] for line in logged) == 2
