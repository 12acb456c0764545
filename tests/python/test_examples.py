"""The examples run as a user would run them, and type-check strictly against
the installed stub."""

from __future__ import annotations

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def test_asyncio_app_gets_the_device_info_reply_and_every_message():
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "treadmill_app.py")], capture_output=True, text=True, timeout=120, check=True
    )
    out = run.stdout.splitlines()
    assert "stream    device info: serial TM7-204815, firmware 2.5.0" in out
    assert sum(line.startswith("callback  step ") for line in out) == 12
    assert sum(line.startswith("callback  abnormal gait 2 ") for line in out) == 1
    # Two belt messages, twelve steps and the reply, all through the stream.
    assert out[-1] == "done: 15 messages, 12 steps"
    assert run.stderr == ""


def test_examples_pass_mypy_strict_with_the_installed_stub():
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"), str(EXAMPLES)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=ROOT / "build",  # not the source tree: the stub must come from the installed package
    )
    assert run.returncode == 0, run.stdout + run.stderr
