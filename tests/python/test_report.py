"""stridekit-report and its Python API: metrics of captures with known steps,
the decoding behind them, the HTML report with every plot, and captures that
are damaged, empty or not captures at all."""

from __future__ import annotations

import asyncio
import base64
import html.parser
import json
import math
import os
import pathlib
import random
import subprocess
import sys

import pytest
import simcaptures
import stridekit.report as sr

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "sample_capture.bin"
GOLDEN = (ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl").read_text().splitlines()
REPORT = [sys.executable, "-m", "stridekit.report"]

NONE = {"NO_LOAD": 0, "HANDRAIL_SUPPORTED": 0, "UNILATERAL_DRAGGING": 0}

# The metrics of simcaptures' captures, worked out from how they were built.
EXPECTED = {
    "walk": {
        "messages": 34,
        "max_belt_speed": 420,
        "sessions": [
            {
                "sport_id": 5, "steps": {"left": 15, "right": 15}, "walk_steps": 30, "run_steps": 0,
                "duration_s": 17.4, "cadence_spm": 100.0,
                "step_time_ms": {"left": 600.0, "right": 640.0}, "step_time_asymmetry_pct": 100 * 40 / 620,
                "load": {"left": 60.0, "right": 66.0}, "load_asymmetry_pct": 100 * 6 / 63,
                "abnormal_events": {**NONE, "HANDRAIL_SUPPORTED": 1},
            }
        ],
    },
    "two_sessions": {
        "messages": 25,  # the step with a flipped bit is lost
        "max_belt_speed": 900,
        "sessions": [
            {
                "sport_id": 7, "steps": {"left": 5, "right": 5}, "walk_steps": 10, "run_steps": 0,
                "duration_s": 5.85, "cadence_spm": 60000 * 9 / 5850,
                "step_time_ms": {"left": 620.0, "right": 630.0}, "step_time_asymmetry_pct": 100 * 10 / 625,
                "load": {"left": 58.5, "right": 61.5}, "load_asymmetry_pct": 100 * 3 / 60,
                "abnormal_events": NONE,
            },
            {
                "sport_id": 8, "steps": {"left": 6, "right": 6}, "walk_steps": 0, "run_steps": 12,
                "duration_s": 4.62, "cadence_spm": 60000 * 11 / 4620,
                "step_time_ms": {"left": 400.0, "right": 440.0}, "step_time_asymmetry_pct": 100 * 40 / 420,
                "load": {"left": 90.0, "right": 96.0}, "load_asymmetry_pct": 100 * 6 / 93,
                "abnormal_events": {**NONE, "NO_LOAD": 1, "UNILATERAL_DRAGGING": 1},
            },
        ],
    },
    "left_only": {
        "messages": 10,  # the belt reports are cut
        "max_belt_speed": None,
        "sessions": [
            {
                "sport_id": 9, "steps": {"left": 8, "right": 0}, "walk_steps": 8, "run_steps": 0,
                "duration_s": 8.4, "cadence_spm": 50.0,
                "step_time_ms": {"left": 700.0, "right": None}, "step_time_asymmetry_pct": None,
                "load": {"left": 70.5, "right": None}, "load_asymmetry_pct": None,
                "abnormal_events": {**NONE, "UNILATERAL_DRAGGING": 2},
            }
        ],
    },
}  # fmt: skip


def assert_matches(got, expected, where="metrics"):
    """Same keys and values; floats to 1e-6 relative, counts exact."""
    if isinstance(expected, dict):
        assert isinstance(got, dict) and list(got) == list(expected), f"{where}: {got}"
        for key in expected:
            assert_matches(got[key], expected[key], f"{where}.{key}")
    elif isinstance(expected, list):
        assert isinstance(got, list) and len(got) == len(expected), f"{where}: {got}"
        for i, (g, e) in enumerate(zip(got, expected)):
            assert_matches(g, e, f"{where}[{i}]")
    elif isinstance(expected, float):
        assert got == pytest.approx(expected, rel=1e-6), where
    else:
        assert got == expected and type(got) is type(expected), f"{where}: {got!r} != {expected!r}"


@pytest.fixture(scope="session")
def captures(pb, tmp_path_factory):
    return simcaptures.write_all(pb, tmp_path_factory.mktemp("captures"))


@pytest.mark.parametrize("name", simcaptures.NAMES)
def test_metrics_of_captures_with_known_steps(captures, name):
    records = sr.decode(sr.read_capture(captures[name]))
    assert_matches(sr.metrics(records), EXPECTED[name])


@pytest.mark.parametrize("name", simcaptures.NAMES)
def test_command_prints_the_same_metrics_from_raw_bytes_and_from_hex(captures, name, tmp_path):
    raw = subprocess.run([*REPORT, str(captures[name]), "--json"], capture_output=True, text=True, timeout=120)
    assert raw.returncode == 0, raw.stderr
    assert_matches(json.loads(raw.stdout), EXPECTED[name])
    dump = tmp_path / "dump.txt"
    data = captures[name].read_bytes()
    dump.write_text("\n".join(", ".join(f"0x{b:02x}" for b in data[i : i + 16]) for i in range(0, len(data), 16)))
    hexed = subprocess.run([*REPORT, "--hex", str(dump), "--json"], capture_output=True, text=True, timeout=120)
    assert hexed.returncode == 0, hexed.stderr
    assert json.loads(hexed.stdout) == json.loads(raw.stdout)


def flat(line: str) -> dict:
    (kind, value), = json.loads(line)["Treadmill"].items()
    return {"kind": kind, **value}


def test_records_are_the_decoders_messages_in_order():
    assert sr.decode(SAMPLE.read_bytes()) == [flat(line) for line in GOLDEN]


def test_nothing_is_lost_when_a_capture_holds_more_messages_than_a_parser_queues():
    copies = 70  # 20020 messages, more than the 16384 a parser's queue holds
    records = sr.decode(SAMPLE.read_bytes() * copies)
    assert len(records) == copies * len(GOLDEN)
    assert records[-len(GOLDEN) :] == [flat(line) for line in GOLDEN]
    assert sr.metrics(records)["sessions"][0]["steps"] == {"left": 99 * copies, "right": 100 * copies}


def test_decoding_works_inside_a_running_event_loop():
    async def in_a_notebook():
        return sr.decode(SAMPLE.read_bytes())

    assert len(asyncio.run(in_a_notebook())) == len(GOLDEN)


@pytest.mark.parametrize(
    ("text", "data"),
    [
        ("4b4c4d50", b"KLMP"),
        ("4B 4C\n4d 50", b"KLMP"),
        ("[4b, 4c, 0x4d, 0X50]", b"KLMP"),
        ("0x2,0x0a;f", b"\x02\x0a\x0f"),
        ("abc", b"\xab\x0c"),
    ],
)
def test_hex_dumps_read_as_the_decoder_reads_them(text, data):
    assert sr.parse_hex(text) == data


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.images: dict[str, str] = {}  # figure id -> img src
        self.references: list[str] = []  # every src/href
        self.tags: set[str] = set()
        self._figure = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        self.references += [v for k, v in attrs.items() if k in ("src", "href")]
        if tag == "figure":
            self._figure = attrs.get("id")
        if tag == "img" and self._figure:
            self.images[self._figure] = attrs["src"]


def read_page(path: pathlib.Path) -> Page:
    page = Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def assert_every_plot_embedded(page: Page):
    assert sorted(page.images) == sorted(f"plot-{name}" for name, _ in sr.PLOTS)
    for src in page.images.values():
        assert src.startswith("data:image/png;base64,")
        png = base64.b64decode(src.split(",", 1)[1], validate=True)
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and png.endswith(b"IEND\xaeB`\x82") and len(png) > 5000
    # Self-contained: nothing fetched, nothing run.
    assert all(ref.startswith("data:") for ref in page.references)
    assert "script" not in page.tags and "link" not in page.tags


def test_report_holds_the_metrics_table_and_every_plot(captures, tmp_path):
    out = tmp_path / "report.html"
    run = subprocess.run([*REPORT, str(captures["two_sessions"]), "-o", str(out)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert_every_plot_embedded(read_page(out))
    text = out.read_text()
    assert "<th>session 2</th>" in text and "<td>6 / 6</td>" in text  # steps of the second session
    assert "CRC" not in run.stdout and run.stdout == ""


def damaged_captures():
    sample = SAMPLE.read_bytes()
    rng = random.Random(7)
    flipped = bytearray(sample)
    for i in range(50, len(flipped), 97):
        flipped[i] ^= 0x04
    return {
        "empty": b"",
        "noise": bytes(rng.randrange(256) for _ in range(5000)),
        "cut-mid-frame": sample[: len(sample) // 2 + 7],
        "bits-flipped": bytes(flipped),
        "frame-starts-only": devicesim_prefix() * 400,
    }


def devicesim_prefix():
    import devicesim

    return devicesim.HEADER_PREFIX + b"\xff\xff"


@pytest.mark.parametrize("name", ["empty", "noise", "cut-mid-frame", "bits-flipped", "frame-starts-only"])
def test_damaged_captures_still_report(name, tmp_path):
    capture = tmp_path / f"{name}.bin"
    capture.write_bytes(damaged_captures()[name])
    found = subprocess.run([*REPORT, str(capture), "--json"], capture_output=True, text=True, timeout=120)
    assert found.returncode == 0, found.stderr
    metrics = json.loads(found.stdout)
    assert 0 <= metrics["messages"] <= len(GOLDEN)
    for session in metrics["sessions"]:
        for value in (session["cadence_spm"], session["step_time_asymmetry_pct"], session["load_asymmetry_pct"]):
            assert value is None or math.isfinite(value)
    out = tmp_path / "report.html"
    run = subprocess.run([*REPORT, str(capture), "-o", str(out)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert_every_plot_embedded(read_page(out))


def test_without_a_step_per_foot_the_metric_is_null():
    records = [
        {"kind": "AnalysisResult", "timestamp": 1000, "sportId": 1, "abnormalGait": "NO_LOAD"},
        {"kind": "AnalysisResult", "timestamp": 1500, "sportId": 1, "foot": "RIGHT_FOOT", "pattern": "WALK",
         "gaitDuration": 500, "stepLoad": 50.0},
    ]  # fmt: skip
    (session,) = sr.metrics(records)["sessions"]
    assert session["steps"] == {"left": 0, "right": 1}
    assert session["duration_s"] == 0.5
    assert session["cadence_spm"] is None  # one step: no interval
    assert session["step_time_ms"] == {"left": None, "right": 500.0}
    assert session["step_time_asymmetry_pct"] is None and session["load_asymmetry_pct"] is None


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["missing.bin"], 1, "cannot read missing.bin"),
        ([], 2, "the following arguments are required"),
        (["x.bin", "--json", "-o", "r.html"], 2, "not allowed with"),
        (["SAMPLE", "-o", "no/such/folder/r.html"], 1, "cannot write"),
    ],
)
def test_command_line_errors(args, status, message, tmp_path):
    args = [str(SAMPLE) if a == "SAMPLE" else a for a in args]
    run = subprocess.run([*REPORT, *args], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == status
    assert message in run.stderr


def test_installed_command_writes_the_report_next_to_where_it_runs(tmp_path):
    exe = pathlib.Path(sys.executable).parent / "stridekit-report"
    run = subprocess.run([str(exe), str(SAMPLE)], capture_output=True, text=True, timeout=120, cwd=tmp_path,
                         env={**os.environ, "MPLBACKEND": "TkAgg"})  # a GUI backend set by the user changes nothing
    assert run.returncode == 0, run.stderr
    assert "wrote sample_capture.html (286 messages)" in run.stderr
    assert_every_plot_embedded(read_page(tmp_path / "sample_capture.html"))


def test_metrics_need_no_matplotlib_and_the_report_says_what_is_missing(tmp_path):
    code = (
        "import sys; sys.modules['matplotlib'] = None\n"  # as if it were not installed
        "from stridekit.report.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    found = subprocess.run([sys.executable, "-c", code, str(SAMPLE), "--json"], capture_output=True, text=True,
                           timeout=120)
    assert found.returncode == 0 and json.loads(found.stdout)["messages"] == len(GOLDEN)
    report = subprocess.run([sys.executable, "-c", code, str(SAMPLE), "-o", str(tmp_path / "r.html")],
                            capture_output=True, text=True, timeout=120)
    assert report.returncode == 1
    assert "pip install 'stridekit[report]'" in report.stderr
    assert not (tmp_path / "r.html").exists()
