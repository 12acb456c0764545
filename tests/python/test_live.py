"""stridekit-live's server and model without a browser: what a late browser
gets, the batches after it, the guard against other sites, a slow browser,
figures that JSON cannot carry, the command line and --record."""

from __future__ import annotations

import asyncio
import json
import math
import pathlib
import re
import signal
import subprocess
import sys
import time
import urllib.request

import devicesim
import pytest
import stridekit
from stridekit.gait import stage_metrics, step_rows

aiohttp = pytest.importorskip("aiohttp")
pytest.importorskip("plotly")

from stridekit.live import DeviceView  # noqa: E402
from stridekit.live._server import MAX_QUEUED, LiveServer, _Browser  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "sample_capture.bin"


def sample_messages(start: float, spacing: float) -> list[stridekit.Message]:
    """The sample capture's messages, received ``spacing`` seconds apart from ``start``."""
    parser = stridekit.MessageParser("sample", stridekit.MsgType.Treadmill)
    data = SAMPLE.read_bytes()
    out: list[stridekit.Message] = []
    for i in range(0, len(data), 20):
        out += parser.parse_messages(data[i : i + 20], received_at=start + len(out) * spacing)
    return out


def test_the_view_keeps_the_last_minutes_and_the_report_s_figures():
    now = time.time()
    messages = sample_messages(now - 286 * 2.0, 2.0)  # one message every 2 s, the last just now
    view = DeviceView("sample", "file://sample", history_s=120.0)
    for message in messages:
        view.on_message(message)
    snap = json.loads(json.dumps(view.snapshot(now), allow_nan=False))
    rows = step_rows(stridekit.read_capture(SAMPLE))
    expected = stage_metrics(rows)[-1]
    stage = snap["figures"]["stage"]
    assert {k: stage[k] for k in expected if k in stage} == {k: v for k, v in expected.items() if k in stage}
    session = snap["figures"]["session"]
    assert (session["steps_left"], session["steps_right"]) == (99, 100)
    assert snap["figures"]["belt"]["speed_kmh"] == 0 and snap["figures"]["belt"]["state"] == "ST_STOP"
    assert snap["figures"]["link"]["lost_messages"] == len(stridekit.gait.walk_capture(stridekit.read_capture(SAMPLE))[1])
    # Only the last 120 s are kept (the belt keeps the report in effect at the window's start).
    for name, points in snap["series"].items():
        inside = [p for p in points if p[0] >= now - 120 - 1e-6]
        assert len(points) - len(inside) <= (1 if name in ("belt", "link") else 0), name
    recent = [m for m in messages if m.received_at >= now - 120 and m.ga_result is not None and m.ga_result.foot]
    assert len(snap["series"]["steps"]) == len(recent) > 20


def test_a_step_load_that_is_not_a_number_is_none_in_the_step_table_and_on_the_page(pb):
    parser = stridekit.MessageParser("nan", stridekit.MsgType.Treadmill)
    view = DeviceView("nan", "tcp://x:1", history_s=60)
    received = []
    for msg_id, (foot, load) in enumerate(((1, math.nan), (2, math.inf), (1, 50.0)), start=1):
        result = pb.GaitAnalysisResult(foot=foot, pattern=1, gait_duration=600, timestamp=1000 * msg_id, step_load=load)
        received += parser.parse_messages(devicesim.device_frame(pb.SensorApp(msg_id=msg_id, ga_result=result)))
    for message in received:
        view.on_message(message)
    # The step table has no number for them either, and leaves them out of the means.
    assert [r["step_load"] for r in step_rows(received)] == [None, None, 50.0]
    snap = json.loads(json.dumps(view.snapshot(time.time()), allow_nan=False))
    assert [p[3] for p in snap["series"]["steps"]] == [None, None, 50.0]
    assert snap["figures"]["stage"]["load"] == {"left": 50.0, "right": None}


def test_a_slow_browser_gets_a_fresh_snapshot_instead_of_an_endless_queue():
    browser = _Browser(ws=None)  # type: ignore[arg-type]
    for i in range(MAX_QUEUED * 3):
        browser.push(f"batch {i}")
    assert len(browser.queue) < MAX_QUEUED and browser.resync


async def serve(views, **kwargs):
    server = LiveServer(views, history_s=600.0, **kwargs)
    host, port = await server.start("127.0.0.1", 0)
    return server, f"127.0.0.1:{port}"


def test_a_late_browser_gets_the_history_then_batches_of_what_changed():
    async def main():
        messages = sample_messages(time.time() - 10, 0.01)
        view = DeviceView("sample", "file://sample", history_s=600.0)
        for message in messages[:200]:
            view.on_message(message)
        server, address = await serve([view])
        try:
            async with aiohttp.ClientSession() as http:
                for path, kind in (("/", "text/html"), ("/static/live.js", "text/javascript"),
                                   ("/static/plotly.min.js", "text/javascript")):  # fmt: skip
                    async with http.get(f"http://{address}{path}") as reply:
                        assert reply.status == 200 and reply.content_type == kind
                        assert "cdn" not in (await reply.text())[:2000].lower() or path.endswith("plotly.min.js")
                async with http.get(f"http://{address}/static/../cli.py") as reply:
                    assert reply.status == 404
                async with http.ws_connect(f"http://{address}/ws") as ws:
                    first = json.loads(await asyncio.wait_for(ws.receive_str(), 5))
                    assert first["type"] == "snapshot"
                    (device,) = first["devices"]
                    shown = len(device["series"]["steps"])
                    assert shown == sum(1 for m in messages[:200] if m.ga_result is not None and m.ga_result.foot)
                    for message in messages[200:]:
                        view.on_message(message)
                    added = 0
                    while added + shown < 199:
                        batch = json.loads(await asyncio.wait_for(ws.receive_str(), 5))
                        assert batch["type"] == "update"
                        for update in batch["devices"]:
                            added += len(update["append"].get("steps", []))
                    assert added + shown == 199  # every step once: none lost, none twice
                    assert batch["devices"][-1]["figures"]["session"]["steps_right"] == 100
        finally:
            await server.close()

    asyncio.run(main())


@pytest.mark.parametrize(
    ("host", "origin", "allowed"),
    [
        ("{address}", None, True),
        ("localhost:{port}", "http://localhost:{port}", True),
        ("treadmill-pc.local:{port}", None, True),  # a name given to the server
        ("attacker.example:{port}", None, False),  # a name that points here from another site
        ("{address}", "http://attacker.example", False),  # a page of another site
    ],
    ids=["address", "localhost", "known-name", "rebound-name", "other-page"],
)
def test_only_this_server_s_own_names_and_page_reach_the_data(host, origin, allowed):
    async def main():
        server, address = await serve([DeviceView("d", "tcp://x:1", history_s=60)], allowed_hosts=["treadmill-pc.local"])
        port = address.split(":")[1]
        headers = {"Host": host.format(address=address, port=port)}
        if origin:
            headers["Origin"] = origin.format(port=port)
        try:
            async with aiohttp.ClientSession() as http:
                async with http.get(f"http://{address}/state", headers=headers) as reply:
                    assert (reply.status == 200) == allowed
                if allowed:
                    async with http.ws_connect(f"http://{address}/ws", headers=headers) as ws:
                        assert json.loads(await asyncio.wait_for(ws.receive_str(), 5))["type"] == "snapshot"
                else:
                    with pytest.raises(aiohttp.WSServerHandshakeError):
                        await http.ws_connect(f"http://{address}/ws", headers=headers)
        finally:
            await server.close()

    asyncio.run(main())


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["tcp://127.0.0.1:4000", "--listen", "8050"], "--listen '8050': give HOST:PORT"),
        (["tcp://127.0.0.1:4000", "--listen", "127.0.0.1:99999"], "give HOST:PORT"),
        (["udp://127.0.0.1:4000"], "udp"),
        (["tcp://127.0.0.1:4000", "--history", "0"], "--history must be above 0 seconds"),
        ([], "the following arguments are required: URL"),
    ],
)
def test_usage_errors_are_one_line(args, message):
    run = subprocess.run([sys.executable, "-m", "stridekit.live", *args], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    (line,) = run.stderr.splitlines()
    assert line.startswith("stridekit-live: ") and message in line and line.endswith("(see stridekit-live --help)")


def test_record_writes_each_device_s_capture_as_it_goes(tmp_path):
    record = tmp_path / "sessions"
    proc = subprocess.Popen([sys.executable, "-m", "stridekit.live", f"file://{SAMPLE}", f"file://{SAMPLE}",
                             "--listen", "127.0.0.1:0", "--record", str(record)],
                            stderr=subprocess.PIPE, text=True)  # fmt: skip
    try:
        line = proc.stderr.readline()
        url = re.search(r"http://\S+/", line)
        assert url, line
        deadline = time.monotonic() + 30
        while True:
            with urllib.request.urlopen(url[0] + "state", timeout=10) as reply:
                state = json.load(reply)
            links = [d["figures"]["link"]["state"] for d in state["devices"]]
            if links == ["ended", "ended"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert links == ["ended", "ended"]
        assert [d["key"] for d in state["devices"]] == ["sample_capture", "sample_capture (2)"]
    finally:
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0
    captures = sorted(record.iterdir())
    assert [c.name.split("-")[0] for c in captures] == ["sample_capture", "sample_capture_2"]
    expected = [m.to_dict() for m in stridekit.read_capture(SAMPLE)]
    for capture in captures:
        assert [m.to_dict() for m in stridekit.read_capture(capture)] == expected


def test_the_live_package_passes_mypy_strict():
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir",
                          str(ROOT / "build" / "mypy-cache"), str(ROOT / "python" / "stridekit" / "live")],
                         capture_output=True, text=True, timeout=300)  # fmt: skip
    assert run.returncode == 0, run.stdout + run.stderr
