"""Callbacks that re-enter the module, and callbacks running on several threads.
Each scenario runs in its own interpreter with a timeout, so a hang fails the
test instead of stopping the run."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

PRELUDE = """
import threading, time
import stridekit, devicesim
pb = devicesim.load_schema()
def walk(i=0):
    return devicesim.device_frame(pb.SensorApp(msg_id=i, ga_result=pb.GaitAnalysisResult(timestamp=i, pattern=1, abnormal_gait=1)))
"""


def run_scenario(code: str, timeout: float = 60) -> str:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "examples"), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize(
    "setter, args_of_call",
    [("set_msg_resp_callback", 2), ("set_abnormal_event_callback", 4), ("set_gait_data_callback", 7)],
)
def test_callback_may_register_a_callback_of_its_own_kind(setter, args_of_call):
    out = run_scenario(
        f"""
        seen = []
        def second(*args):
            seen.append(("second", len(args)))
        def first(*args):
            stridekit.{setter}(second)
            seen.append(("first", len(args)))
        stridekit.{setter}(first)
        stridekit.did_receive_data(walk(1) + walk(2))
        print(seen)
        """
    )
    assert out.strip() == str([("first", args_of_call), ("second", args_of_call)])


def test_receiving_from_inside_a_callback_raises_and_the_parser_recovers():
    out = run_scenario(
        """
        errors, seen = [], []
        def resp(_, text):
            seen.append(text)
            try:
                stridekit.did_receive_data(walk(9))
            except RuntimeError as exc:
                errors.append(type(exc).__name__)
        stridekit.set_msg_resp_callback(resp)
        stridekit.did_receive_data(walk(1))
        stridekit.set_msg_resp_callback(lambda _, text: seen.append(text))
        stridekit.did_receive_data(walk(2))
        print(errors, len(seen), '"msgId":2' in seen[-1])
        """
    )
    assert out.strip() == "['RuntimeError'] 2 True"


def test_threads_feeding_and_registering_at_once_lose_nothing():
    out = run_scenario(
        """
        counts = {"resp": 0, "abnormal": 0, "gait": 0}
        lock = threading.Lock()
        def counter(kind):
            def callback(*args):
                time.sleep(0.0005)  # lets the other threads run mid-callback
                with lock:
                    counts[kind] += 1
            return callback
        stridekit.set_msg_resp_callback(counter("resp"))
        stridekit.set_abnormal_event_callback(counter("abnormal"))
        stridekit.set_gait_data_callback(counter("gait"))
        PER_THREAD = 150
        def feed(base):
            for i in range(PER_THREAD):
                stridekit.did_receive_data(walk(base + i))
        done = threading.Event()
        def register():
            while not done.is_set():
                stridekit.set_gait_data_callback(counter("gait"))
                stridekit.set_msg_resp_callback(counter("resp"))
                time.sleep(0.0002)
        feeders = [threading.Thread(target=feed, args=(1000 * t,)) for t in range(2)]
        registrar = threading.Thread(target=register)
        registrar.start()
        for t in feeders: t.start()
        for t in feeders: t.join()
        done.set()
        registrar.join()
        print(counts)
        """
    )
    assert out.strip() == str({"resp": 300, "abnormal": 300, "gait": 300})
