"""The demo decodes the committed sample capture, and the capture is what its
script builds from the schema."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import make_sample_capture  # noqa: E402


def test_committed_capture_is_reproducible(pb):
    assert make_sample_capture.capture(pb) == make_sample_capture.DEFAULT_OUTPUT.read_bytes()


def test_demo_prints_every_message_of_the_capture(pb):
    run = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True, timeout=60, check=True
    )
    printed = [json.loads(line.split(None, 3)[3]) for line in run.stdout.splitlines() if line.startswith("  message")]
    sent = [m.msg_id for m in make_sample_capture.session(pb)]
    assert [m["msgId"] for m in printed] == sent
    assert printed[0]["deviceInfo"] == {"serialNumber": "TM7-204815", "firmwareRevision": "2.4.1"}
    assert sum(line.lstrip().startswith("gait:") for line in run.stdout.splitlines()) == 4
    assert "ABNORMAL" in run.stdout
    assert run.stderr == ""
