"""stridekit-live in headless Chromium against a real device on the loopback:
stridekit-play serves the sample capture, stridekit-live follows it, and the
page must reach the capture's figures, show its abnormal-gait events, log no
error, and show the link as down once the player is gone."""

from __future__ import annotations

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest
import stridekit
from stridekit.gait import stage_metrics, step_rows
from test_report_browser import Browser, chromium

pytest.importorskip("aiohttp")
pytest.importorskip("plotly")

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "sample_capture.bin"

# Every figure of every device card as the page shows it, with its link state.
READ = """JSON.stringify(Array.from(document.querySelectorAll('section.device')).map(card => {
    const out = {key: card.dataset.device, classes: card.className, plots: card.querySelectorAll('.plot .main-svg').length};
    for (const e of card.querySelectorAll('[data-figure]')) out[e.dataset.figure] = e.innerText;
    return out;
}))"""


def start(args: list[str], pattern: str) -> tuple[subprocess.Popen[str], re.Match[str]]:
    """A command and the first line of its stderr that matches ``pattern``."""
    proc = subprocess.Popen(args, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    assert proc.stderr is not None
    deadline = time.monotonic() + 30
    seen = []
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        seen.append(line)
        found = re.search(pattern, line)
        if found:
            return proc, found
    proc.kill()
    pytest.fail(f"{args[1]} did not start: {''.join(seen)}")


def stop(proc: subprocess.Popen[str]) -> int:
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def problems_of(browser: Browser) -> list[dict]:
    return [
        e["params"]
        for e in browser.events
        if e.get("method") == "Runtime.exceptionThrown"
        or (e.get("method") == "Runtime.consoleAPICalled" and e["params"].get("type") in ("error", "assert"))
        or (e.get("method") == "Log.entryAdded" and e["params"]["entry"].get("level") == "error")
    ]


def read_page(browser: Browser, session: str) -> list[dict]:
    reply = browser.send("Runtime.evaluate", {"expression": READ, "returnByValue": True}, session=session)
    return json.loads(reply["result"]["value"])


def wait_page(browser: Browser, session: str, done, what: str, timeout: float = 60) -> list[dict]:
    deadline = time.monotonic() + timeout
    while True:
        cards = read_page(browser, session)
        if cards and done(cards[0]):
            return cards
        if time.monotonic() > deadline:
            pytest.fail(f"the page never showed {what}: {cards}")
        time.sleep(0.2)


def test_the_live_page_follows_a_replayed_treadmill_and_shows_its_link_going_down(tmp_path):
    rows = step_rows(stridekit.read_capture(SAMPLE))
    last_stage = stage_metrics(rows)[-1]
    left = sum(r["foot"] == "LEFT_FOOT" for r in rows)
    right = sum(r["foot"] == "RIGHT_FOOT" for r in rows)
    exe = chromium()
    bin_dir = pathlib.Path(sys.executable).parent
    player, found = start([str(bin_dir / "stridekit-play"), str(SAMPLE), "--listen", "tcp://127.0.0.1:0", "--speed", "2", "--once"],
                          r"on tcp://127\.0\.0\.1:(\d+)")  # fmt: skip
    live = None
    browser = Browser(exe, tmp_path / "profile")
    try:
        # The page is opened first: it sees the device connect and every figure arrive.
        live, page = start([str(bin_dir / "stridekit-live"), f"tcp://127.0.0.1:{found[1]}", "--listen", "127.0.0.1:0"],
                           r"(http://127\.0\.0\.1:\d+/)")  # fmt: skip
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            browser.send(f"{domain}.enable", session=session)
        browser.send("Emulation.setDeviceMetricsOverride",
                     {"width": 1280, "height": 1700, "deviceScaleFactor": 1, "mobile": False}, session=session)  # fmt: skip
        browser.send("Page.navigate", {"url": page[1]}, session=session)
        browser.wait_for("Page.loadEventFired")

        (card,) = wait_page(browser, session, lambda c: c["steps"] == f"{left} / {right}" and c["belt_speed"] == "0.00 km/h"
                            and c["stage_steps"] == f"{last_stage['steps_left']} / {last_stage['steps_right']}",
                            "the capture's step counts and last belt speed")  # fmt: skip
        assert card["belt_state"] == "stopped"
        assert card["stage_pattern"] == last_stage["pattern"].lower()
        assert card["stage_cadence"] == f"{last_stage['cadence_spm']:.1f}"
        assert card["stage_max_speed"] == f"{last_stage['max_belt_speed_kmh']:.2f}"
        assert card["crc_failures"] == "2"
        assert "firmware 2.5.0" in card["info"] and "serial TM7-204815" in card["info"]
        assert "handrail supported" in card["events"] and "unilateral dragging, right foot" in card["events"]
        assert card["alert"].startswith("abnormal gait: no load")
        assert card["plots"] >= 4  # every plot drawn
        if os.environ.get("LIVE_SCREENSHOT"):
            shot = browser.send("Page.captureScreenshot", {"format": "png"}, session=session)
            import base64

            pathlib.Path(os.environ["LIVE_SCREENSHOT"]).write_bytes(base64.b64decode(shot["data"]))

        # The player is stopped (with --once it stops after the capture): the page shows the link down.
        stop(player)
        (card,) = wait_page(browser, session, lambda c: "down" in c["classes"].split(), "the link down")
        assert card["link_state"] == "LINK DOWN · reconnecting"
        assert card["steps"] == f"{left} / {right}"  # what was received stays on the page
        assert problems_of(browser) == []
    finally:
        browser.close()
        stop(player)
        if live is not None:
            assert stop(live) == 0
