"""The report of the sample capture, opened in headless Chromium (Debian's
chromium, driven over its DevTools pipe): every plot image loads and nothing
is reported on the console. A page with a broken image shows the check can
fail."""

from __future__ import annotations

import base64
import fcntl
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "sample_capture.bin"
PLOTS = ["plot-belt", "plot-step_time", "plot-step_load", "plot-cadence", "plot-asymmetry", "plot-abnormal"]


def chromium() -> str:
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if found is None:
        if os.environ.get("CI"):
            pytest.fail("chromium is not installed (scripts/test.sh installs it)")
        pytest.skip("chromium is not installed")
    return found


class Browser:
    """Headless Chromium with the DevTools protocol on file descriptors 3
    (commands in) and 4 (replies and events out), as --remote-debugging-pipe
    has it."""

    def __init__(self, exe: str, profile: pathlib.Path) -> None:
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        # Out of the way of 3 and 4 before they are put there in the child.
        high_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
        high_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
        os.close(to_browser_r)
        os.close(from_browser_w)

        def wire() -> None:
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.proc = subprocess.Popen(
            [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--remote-debugging-pipe", f"--user-data-dir={profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire, close_fds=False,
        )  # fmt: skip
        os.close(high_r)
        os.close(high_w)
        self.out, self.inp = to_browser_w, from_browser_r
        self.buffer = b""
        self.next_id = 0
        self.events: list[dict] = []

    def send(self, method: str, params: dict | None = None, session: str | None = None, timeout: float = 60) -> dict:
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive(timeout)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def receive(self, timeout: float) -> dict:
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                raise TimeoutError("no answer from chromium")
            chunk = os.read(self.inp, 1 << 20)
            if not chunk:
                raise EOFError("chromium closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def wait_for(self, method: str, timeout: float = 60) -> dict:
        for event in self.events:
            if event.get("method") == method:
                return event
        while True:
            event = self.receive(timeout)
            self.events.append(event)
            if event.get("method") == method:
                return event

    def close(self) -> None:
        try:
            self.send("Browser.close", timeout=10)
        except (OSError, TimeoutError, EOFError, RuntimeError):
            pass
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.out)
        os.close(self.inp)


# Each image as the page has it: loaded, its size, and whether it decodes.
IMAGES = """Promise.all(Array.from(document.images).map(i => i.decode().then(() => true, () => false).then(ok => ({
    figure: i.closest('figure') ? i.closest('figure').id : null,
    complete: i.complete, decodes: ok, width: i.naturalWidth, height: i.naturalHeight})))).then(JSON.stringify)"""


def open_page(page: pathlib.Path, profile: pathlib.Path):
    """(images as the page shows them, console problems) for a page."""
    browser = Browser(chromium(), profile)
    try:
        target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            browser.send(f"{domain}.enable", session=session)
        browser.send("Page.navigate", {"url": page.as_uri()}, session=session)
        browser.wait_for("Page.loadEventFired")
        images = json.loads(
            browser.send("Runtime.evaluate", {"expression": IMAGES, "returnByValue": True, "awaitPromise": True}, session=session)["result"]["value"]
        )  # fmt: skip
        problems = [
            e["params"]
            for e in browser.events
            if e.get("method") == "Runtime.exceptionThrown"
            or (e.get("method") == "Runtime.consoleAPICalled" and e["params"].get("type") in ("error", "assert"))
            or (e.get("method") == "Log.entryAdded" and e["params"]["entry"].get("level") == "error")
        ]
        return images, problems
    finally:
        browser.close()


@pytest.mark.parametrize(
    ("copies", "figures"),
    [(1, PLOTS), (2, ["compare-stages"] + [f"plot-{k}-{p[5:]}" for k in (1, 2) for p in PLOTS])],
    ids=["one-capture", "two-captures-compared"],
)
def test_every_plot_of_the_report_loads_in_a_browser(tmp_path, copies, figures):
    report = tmp_path / "report.html"
    inputs = [str(SAMPLE)]
    if copies == 2:  # the sample beside a copy of itself
        (tmp_path / "copy.bin").write_bytes(SAMPLE.read_bytes())
        inputs.append(str(tmp_path / "copy.bin"))
    run = subprocess.run([sys.executable, "-m", "stridekit.report", *inputs, "-o", str(report)],
                         capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    images, problems = open_page(report, tmp_path / "profile")
    assert [i["figure"] for i in images] == figures
    assert all(i["complete"] and i["decodes"] and i["width"] >= 800 and i["height"] >= 200 for i in images), images
    assert problems == []


@pytest.mark.parametrize(
    ("src", "logged"),
    [("data:image/png;base64," + base64.b64encode(b"not a picture").decode(), False), ("missing.png", True)],
    ids=["not-an-image", "missing-file"],
)
def test_a_broken_image_is_seen(tmp_path, src, logged):
    page = tmp_path / "broken.html"
    page.write_text(f'<!DOCTYPE html><figure id="plot-belt"><img src="{src}"></figure>')
    (image,), problems = open_page(page, tmp_path / "profile")
    assert image["figure"] == "plot-belt" and not image["decodes"] and image["width"] == 0
    assert bool(problems) == logged  # a file that cannot be read is logged as an error
