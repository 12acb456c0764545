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
import statistics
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
EMPTY = {"mean": None, "sd": None, "cv": None}


def even(mean):
    """The spread of values that are all ``mean``."""
    return {"mean": float(mean), "sd": 0.0, "cv": 0.0}


def spread(values):
    if len(values) < 2:
        return {"mean": float(values[0]), "sd": None, "cv": None} if values else EMPTY
    sd = statistics.stdev(values)
    return {"mean": statistics.fmean(values), "sd": sd, "cv": 100 * sd / statistics.fmean(values)}


def asym(left, right):
    return 100 * abs(left - right) / ((left + right) / 2)


def stage(pattern, ids, left, right, duration, cadence, step_time, stride_time, load, events=NONE, gaps=(),
          belt=None):
    """A stage as --json has it; ``step_time`` and ``stride_time`` are
    (left, right) spreads, ``load`` (left, right) means."""
    return {
        "pattern": pattern, "first_msg_id": ids[0], "last_msg_id": ids[1], "steps_left": left, "steps_right": right,
        "duration_s": duration, "gaps": list(gaps), "cadence_spm": cadence,
        "step_time_ms": {"left": step_time[0], "right": step_time[1]},
        "stride_time_ms": {"left": stride_time[0], "right": stride_time[1]},
        "step_time_asymmetry_pct": (
            asym(step_time[0]["mean"], step_time[1]["mean"]) if step_time[1]["mean"] is not None else None
        ),
        "load": {"left": load[0], "right": load[1]},
        "load_asymmetry_pct": asym(*load) if load[1] is not None else None,
        "abnormal_events": {**NONE, **events}, "max_belt_speed_kmh": belt,
    }  # fmt: skip


def diffs(times):
    return [float(b - a) for a, b in zip(times, times[1:])]


def stages_capture():
    """The metrics of simcaptures' ``stages``, worked out from its lists."""
    c = simcaptures
    walk_left, walk_right = c.WALK_MS[0::2], c.WALK_MS[1::2]
    run = [k for k in range(12) if k != c.RUN_LOST]
    run_left, run_right = [k for k in run if k % 2 == 0], [k for k in run if k % 2 == 1]

    def run_intervals(ks):  # consecutive received steps, none across the lost one
        return [float(c.RUN_T[b] - c.RUN_T[a]) for a, b in zip(ks, ks[1:]) if not a < c.RUN_LOST < b]

    all_left = walk_left + [c.RUN_MS[k] for k in run_left]
    all_right = walk_right + [c.RUN_MS[k] for k in run_right]
    load_left = statistics.fmean(c.WALK_LOAD[0::2] + [c.RUN_LOAD[k] for k in run_left])
    load_right = statistics.fmean(c.WALK_LOAD[1::2] + [c.RUN_LOAD[k] for k in run_right])
    steps = len(all_left) + len(all_right)
    return {
        "messages": 39 - 1,
        "max_belt_speed": 950,
        "sessions": [
            {
                "sport_id": 3, "steps": {"left": 13, "right": 12}, "walk_steps": 12, "run_steps": 13,
                "duration_s": (c.RUN_T[-1] - c.WALK_T[0]) / 1000,
                "cadence_spm": 60000 * (steps - 1) / (c.RUN_T[-1] - c.WALK_T[0]),
                "step_time_ms": {"left": statistics.fmean(all_left), "right": statistics.fmean(all_right)},
                "step_time_asymmetry_pct": asym(statistics.fmean(all_left), statistics.fmean(all_right)),
                "load": {"left": load_left, "right": load_right}, "load_asymmetry_pct": asym(load_left, load_right),
                "abnormal_events": {**NONE, "NO_LOAD": 1, "HANDRAIL_SUPPORTED": 1, "UNILATERAL_DRAGGING": 1},
                "stages": [
                    stage("WALK", (2, 16), 7, 7, 7.8, 100.0, (spread(walk_left), spread(walk_right)),
                          (spread(diffs(c.WALK_T[0::2])), spread(diffs(c.WALK_T[1::2]))),
                          (statistics.fmean(c.WALK_LOAD[0::2]), statistics.fmean(c.WALK_LOAD[1::2])),
                          {"HANDRAIL_SUPPORTED": 1}, belt=4.5),
                    stage("RUN", (19, 31), 6, 5, (c.RUN_T[-1] - c.RUN_T[0]) / 1000,
                          60000 / statistics.fmean(run_intervals(run)),
                          (spread([c.RUN_MS[k] for k in run_left]), spread([c.RUN_MS[k] for k in run_right])),
                          (spread(run_intervals(run_left)), spread(run_intervals(run_right))),
                          (statistics.fmean(c.RUN_LOAD[k] for k in run_left),
                           statistics.fmean(c.RUN_LOAD[k] for k in run_right)),
                          {"UNILATERAL_DRAGGING": 1}, gaps=[24], belt=9.5),
                ],
            },
            {
                "sport_id": 4, "steps": {"left": 8, "right": 0}, "walk_steps": 2, "run_steps": 6,
                "duration_s": (c.LEFT_T[-1] - c.LEFT_T[0]) / 1000,
                "cadence_spm": 60000 * 7 / (c.LEFT_T[-1] - c.LEFT_T[0]),
                "step_time_ms": {"left": statistics.fmean(c.LEFT_MS), "right": None},
                "step_time_asymmetry_pct": None,
                "load": {"left": 80.0, "right": None}, "load_asymmetry_pct": None,
                "abnormal_events": NONE,
                "stages": [
                    # The two walking steps at the start join the run after them.
                    stage("RUN", (32, 39), 8, 0, (c.LEFT_T[-1] - c.LEFT_T[0]) / 1000,
                          60000 / statistics.fmean(diffs(c.LEFT_T)), (spread(c.LEFT_MS), EMPTY),
                          (spread(diffs(c.LEFT_T)), EMPTY), (80.0, None), belt=9.5),
                ],
            },
        ],
        "gaps": [24],
    }  # fmt: skip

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
                "stages": [
                    stage("WALK", (3, 34), 15, 15, 17.4, 100.0, (even(600), even(640)), (even(1200), even(1200)),
                          (60.0, 66.0), {"HANDRAIL_SUPPORTED": 1}, belt=4.2),
                ],
            }
        ],
        "gaps": [],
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
                "stages": [
                    stage("WALK", (2, 11), 5, 5, 5.85, 60000 / 650, (even(620), even(630)), (even(1300), even(1300)),
                          (58.5, 61.5), belt=4.5),
                ],
            },
            {
                "sport_id": 8, "steps": {"left": 6, "right": 6}, "walk_steps": 0, "run_steps": 12,
                "duration_s": 4.62, "cadence_spm": 60000 * 11 / 4620,
                "step_time_ms": {"left": 400.0, "right": 440.0}, "step_time_asymmetry_pct": 100 * 40 / 420,
                "load": {"left": 90.0, "right": 96.0}, "load_asymmetry_pct": 100 * 6 / 93,
                "abnormal_events": {**NONE, "NO_LOAD": 1, "UNILATERAL_DRAGGING": 1},
                # The lost step is the capture's last message: nothing after it shows the gap.
                "stages": [
                    stage("RUN", (13, 25), 6, 6, 4.62, 60000 / 420, (even(400), even(440)), (even(840), even(840)),
                          (90.0, 96.0), {"NO_LOAD": 1, "UNILATERAL_DRAGGING": 1}, belt=9.0),
                ],
            },
        ],
        "gaps": [],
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
                "stages": [
                    stage("WALK", (2, 11), 8, 0, 8.4, 50.0, (even(700), EMPTY), (even(1200), EMPTY), (70.5, None),
                          {"UNILATERAL_DRAGGING": 2}),
                ],
            }
        ],
        "gaps": [],
    },
    "stages": stages_capture(),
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


def test_report_shows_the_stages_with_units_and_the_lost_message(captures, tmp_path):
    out = tmp_path / "report.html"
    run = subprocess.run([*REPORT, str(captures["stages"]), "-o", str(out)], capture_output=True, text=True,
                         timeout=120)  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert_every_plot_embedded(read_page(out))
    text = out.read_text()
    assert '<table class="stages">' in text and "<th>stage 3</th>" in text
    for cell in ("<td>cadence (steps/min)</td>", "<td>100.0</td>", "<td>max belt speed (km/h)</td>",
                 "<td>stride time, left (mean ± SD)</td>", "1 message(s) lost: msg_id 24"):  # fmt: skip
        assert cell in text


@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_command_writes_the_step_table(captures, tmp_path, form):
    pa = pytest.importorskip("pyarrow")
    import stridekit
    import pyarrow.csv
    import pyarrow.parquet

    out = tmp_path / f"steps.{form}"
    run = subprocess.run([*REPORT, str(captures["stages"]), "--json", f"--{form}", str(out)], capture_output=True,
                         text=True, timeout=120)  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert_matches(json.loads(run.stdout), EXPECTED["stages"])
    expected = stridekit.steps(captures["stages"])
    if form == "parquet":
        assert pyarrow.parquet.read_table(out) == expected
    else:
        rows = pyarrow.csv.read_csv(out, convert_options=pyarrow.csv.ConvertOptions(strings_can_be_null=True))
        assert rows.column_names == expected.column_names and rows.num_rows == expected.num_rows
        assert [v for v in rows.column("missing_before").to_pylist() if v is not None] == [24]  # "24", read as a number
        assert rows.column("step_time_ms").to_pylist() == expected.column("step_time_ms").to_pylist()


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


def assert_every_plot_embedded(page: Page, figures=tuple(f"plot-{name}" for name, _ in sr.PLOTS)):
    assert sorted(page.images) == sorted(figures)
    for src in page.images.values():
        assert src.startswith("data:image/png;base64,")
        png = base64.b64decode(src.split(",", 1)[1], validate=True)
        assert png.startswith(b"\x89PNG\r\n\x1a\n") and png.endswith(b"IEND\xaeB`\x82") and len(png) > 5000
    # Self-contained: nothing fetched, nothing run.
    assert all(ref.startswith("data:") for ref in page.references)
    assert "script" not in page.tags and "link" not in page.tags


def test_several_captures_give_one_json_object_each(captures):
    run = subprocess.run([*REPORT, str(captures["stages"]), str(captures["walk"]), "--json"], capture_output=True,
                         text=True, timeout=120)  # fmt: skip
    assert run.returncode == 0, run.stderr
    found = json.loads(run.stdout)
    assert [f["capture"] for f in found] == ["stages.bin", "walk.bin"]
    for got, name in zip(found, ["stages", "walk"]):
        assert_matches({k: v for k, v in got.items() if k != "capture"}, EXPECTED[name])


def test_several_captures_give_one_page_comparing_their_stages(captures, tmp_path):
    out = tmp_path / "compare.html"
    run = subprocess.run([*REPORT, str(captures["stages"]), str(captures["two_sessions"]), "-o", str(out)],
                         capture_output=True, text=True, timeout=180)  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert "wrote" in run.stderr and "(2 captures, 63 messages)" in run.stderr
    plots = ["compare-stages"] + [f"plot-{k}-{name}" for k in (1, 2) for name, _ in sr.PLOTS]
    assert_every_plot_embedded(read_page(out), plots)
    text = out.read_text()
    # The stages of each capture under its name: 3 and 2 of them, side by side in one table.
    assert text.count('<table class="stages compare">') == 1
    assert '<th colspan="3" class="capture">stages.bin</th>' in text
    assert '<th colspan="2" class="capture">two_sessions.bin</th>' in text
    assert text.count("<th>stage 1</th>") == 2 and "<th>stage 3</th>" in text
    for cell in ("<td>cadence (steps/min)</td>", "<td>max belt speed (km/h)</td>", "<td>24</td>",
                 "1 message(s) lost: msg_id 24"):  # fmt: skip
        assert cell in text


def test_captures_of_one_name_are_told_apart(captures, tmp_path):
    pytest.importorskip("pyarrow")
    import pyarrow.csv

    other = tmp_path / "copy" / "stages.bin"
    other.parent.mkdir()
    other.write_bytes(captures["stages"].read_bytes())
    steps = tmp_path / "steps.csv"
    run = subprocess.run([*REPORT, str(captures["stages"]), str(other), "--json", "--csv", str(steps)],
                         capture_output=True, text=True, timeout=120)  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert [f["capture"] for f in json.loads(run.stdout)] == [str(captures["stages"]), str(other)]
    ids = pyarrow.csv.read_csv(steps).column("device_id").to_pylist()
    assert ids == ["stages-1"] * 33 + ["stages-2"] * 33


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


def test_session_figures_count_the_events_the_step_table_has_no_row_for():
    """A session's duration and events include its gait results without a
    foot, before its first step and after its last; its stages' do not."""
    def gait(t, sport, foot=None, abnormal=None):
        record = {"kind": "AnalysisResult", "msgId": t // 100, "timestamp": t, "sportId": sport}
        if foot:
            record.update(foot=foot, pattern="WALK", gaitDuration=450, stepLoad=50.0)
        if abnormal:
            record["abnormalGait"] = abnormal
        return record

    records = [gait(900, 1, abnormal="NO_LOAD"), gait(1000, 1, "LEFT_FOOT"), gait(1500, 1, "RIGHT_FOOT"),
               gait(1800, 1, abnormal="HANDRAIL_SUPPORTED"), gait(1900, 2, abnormal="UNILATERAL_DRAGGING"),
               gait(2000, 2, "LEFT_FOOT"), gait(2400, 2, "RIGHT_FOOT")]  # fmt: skip
    found = sr.metrics(records)["sessions"]
    assert [(s["sport_id"], s["duration_s"], s["cadence_spm"]) for s in found] == [(1, 0.9, 120.0), (2, 0.5, 150.0)]
    assert [s["abnormal_events"] for s in found] == [
        {**NONE, "NO_LOAD": 1, "HANDRAIL_SUPPORTED": 1}, {**NONE, "UNILATERAL_DRAGGING": 1},
    ]  # fmt: skip
    assert [s["stages"][0]["abnormal_events"] for s in found] == [NONE, NONE]
    assert [s["stages"][0]["duration_s"] for s in found] == [0.5, 0.4]
    # The public per-session function is the same one.
    assert [sr.session_metrics(s) for s in sr.sessions(records)] == [
        {k: v for k, v in s.items() if k != "stages"} for s in found
    ]


def test_a_step_load_that_is_not_a_number_is_left_out_of_the_report(pb, tmp_path):
    import devicesim

    capture = tmp_path / "nan.bin"
    frames = b""
    for msg_id, (foot, load) in enumerate(((1, math.nan), (2, math.inf), (1, 50.0), (2, 70.0)), start=1):
        result = pb.GaitAnalysisResult(foot=foot, pattern=1, gait_duration=600, timestamp=1000 * msg_id,
                                       sport_id=1, step_load=load)
        frames += devicesim.device_frame(pb.SensorApp(msg_id=msg_id, ga_result=result))
    capture.write_bytes(frames)
    (session,) = sr.metrics(sr.decode(frames))["sessions"]
    assert session["load"] == {"left": 50.0, "right": 70.0}
    out = tmp_path / "nan.html"
    run = subprocess.run([*REPORT, str(capture), "-o", str(out)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["missing.bin"], 1, "cannot read missing.bin"),
        ([], 2, "the following arguments are required"),
        (["x.bin", "--json", "-o", "r.html"], 2, "not allowed with"),
        (["SAMPLE", "-o", "no/such/folder/r.html"], 1, "cannot write"),
        (["SAMPLE", "missing.bin", "--json"], 1, "cannot read missing.bin"),
        (["-", "-"], 2, "standard input ('-') can be read once"),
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
