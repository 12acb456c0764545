"""The step table (stridekit.steps) and the stages it is split into: the rows of
a capture with a lost step, belt reports and events, the same table from a
path, bytes and decoded messages, and how runs of one pattern become stages."""

from __future__ import annotations

import datetime

import pytest
import simcaptures
import stridekit
import stridekit.report as sr
from stridekit.gait import COLUMNS, schema, stage_metrics, stage_table, step_rows

pa = pytest.importorskip("pyarrow")


@pytest.fixture(scope="module")
def capture(pb, tmp_path_factory):
    return simcaptures.write_all(pb, tmp_path_factory.mktemp("captures"))["stages"]


def test_step_table_rows_of_a_capture_with_a_lost_step(capture):
    table = stridekit.steps(capture)
    assert table.schema == schema() and table.column_names == list(COLUMNS)
    rows = table.to_pylist()
    # 14 walking, 11 running (one lost), 8 left-only steps; the events alone are no rows.
    assert len(rows) == 33 and {r["device_id"] for r in rows} == {"stages"}
    assert [r["stage"] for r in rows] == [1] * 14 + [2] * 11 + [3] * 8
    first = rows[0]
    assert first == {
        "device_id": "stages", "msg_id": 2, "timestamp_ms": 20000, "received_at": None, "sport_id": 3,
        "sport_runtime_s": 0, "foot": "LEFT_FOOT", "pattern": "WALK", "step_time_ms": 600, "step_load": 60.0,
        "belt_speed_kmh": 4.5, "gradient": 2, "stage": 1, "gap_before": False, "abnormal_gait": None,
        "events_before": [], "missing_before": [],
    }  # fmt: skip
    by_id = {r["msg_id"]: r for r in rows}
    assert by_id[7]["events_before"] == ["HANDRAIL_SUPPORTED"]  # the event received just before it
    assert by_id[19]["events_before"] == ["NO_LOAD"] and by_id[19]["belt_speed_kmh"] == 9.0
    # msg 24 (a step) is lost, msg 25 (a belt report) arrives: the next step lost
    # something since the step before it, but not since the message before it.
    assert 24 not in by_id
    assert (by_id[26]["missing_before"], by_id[26]["gap_before"]) == ([24], False)
    assert (by_id[26]["belt_speed_kmh"], by_id[26]["gradient"]) == (9.5, 3)
    assert by_id[27]["abnormal_gait"] is None and by_id[28]["abnormal_gait"] == "UNILATERAL_DRAGGING"
    assert [r["pattern"] for r in rows[:14]].count("RUN") == 2  # the blip keeps its pattern in its rows


def test_gap_before_is_set_when_the_message_just_before_is_lost(pb):
    b = simcaptures.Builder(pb)
    b.add(b.gait(1000, 1, pb.LEFT_FOOT, pb.WALK, 500, 50.0))
    next(b.ids)  # msg 2 never sent
    b.add(b.gait(2000, 1, pb.RIGHT_FOOT, pb.WALK, 500, 50.0))
    rows = stridekit.steps(bytes(b.wire)).to_pylist()
    assert [(r["msg_id"], r["gap_before"], r["missing_before"]) for r in rows] == [(1, False, []), (3, True, [2])]
    assert rows[0]["belt_speed_kmh"] is None and rows[0]["gradient"] is None  # no belt report yet


def test_the_same_table_from_a_path_bytes_and_decoded_messages(capture):
    from_path = stridekit.steps(capture)
    assert stridekit.steps(capture.read_bytes(), device_id="stages") == from_path
    assert stridekit.steps(sr.decode(capture.read_bytes()), device_id="stages") == from_path
    frame = from_path.to_pandas()
    assert list(frame.columns) == list(COLUMNS) and len(frame) == 33
    assert str(frame["received_at"].dtype) == "datetime64[us, UTC]"


def test_typed_messages_and_their_records_give_the_same_table(pb):
    """The table is read from the typed messages' attributes; a gait result
    with a value the schema does not name is left out as its record is, its
    msg_id missing: the interval across it (it may be a step) is no cadence."""
    b = simcaptures.Builder(pb)
    b.add(b.belt(450, gradient=-2))
    b.add(b.gait(1000, 1, pb.LEFT_FOOT, pb.WALK, 500, 50.5))
    b.add(b.gait(1500, 1, pb.RIGHT_FOOT, 9, 500, 50.0))  # a pattern the schema does not name
    b.add(b.gait(1700, 1, abnormal=pb.NO_LOAD))
    b.add(b.gait(2000, 1, pb.LEFT_FOOT, pb.RUN, 480, float("nan"), pb.HANDRAIL_SUPPORTED))
    data = bytes(b.wire)
    typed = stridekit.MessageParser("capture", stridekit.MsgType.Treadmill).parse_messages(data)
    assert type(typed[2].ga_result.pattern) is int
    from_typed = stridekit.steps(typed)
    assert from_typed == stridekit.steps(sr.decode(data))
    rows = from_typed.to_pylist()
    assert [(r["msg_id"], r["foot"], r["pattern"], r["missing_before"], r["events_before"]) for r in rows] == [
        (2, "LEFT_FOOT", "WALK", [], []), (5, "LEFT_FOOT", "RUN", [3], ["NO_LOAD"]),
    ]  # fmt: skip
    assert (rows[1]["step_load"], rows[1]["abnormal_gait"], rows[1]["belt_speed_kmh"], rows[1]["gradient"]) == (
        None, "HANDRAIL_SUPPORTED", 4.5, -2,
    )  # fmt: skip
    assert rows[0]["step_load"] == 50.5


def test_metrics_of_a_table_a_data_frame_and_shuffled_rows_agree(capture):
    table = stridekit.steps(capture)
    expected = stage_metrics(table)
    assert [(s["stage"], s["pattern"]) for s in expected] == [(1, "WALK"), (2, "RUN"), (3, "RUN")]
    assert stage_metrics(table.to_pandas()) == expected
    assert stage_metrics(table.to_pylist()[::-1]) == expected  # Spark hands rows over in any order
    flat = stage_table(table).to_pylist()
    assert [r["gaps"] for r in flat] == [[], [24], []]
    assert flat[2]["step_time_right_mean_ms"] is None and flat[2]["load_asymmetry_pct"] is None


def test_received_at_comes_from_the_message():
    record = {"kind": "AnalysisResult", "msgId": 1, "timestamp": 5, "foot": "LEFT_FOOT", "pattern": "WALK",
              "gaitDuration": 500, "received_at": 1700000000.25}  # fmt: skip
    (row,) = step_rows([record])
    assert row["received_at"] == datetime.datetime(2023, 11, 14, 22, 13, 20, 250000, tzinfo=datetime.timezone.utc)


def patterns_to_records(patterns: str, sport: int = 1, first_id: int = 1) -> list[dict]:
    names = {"W": "WALK", "R": "RUN", "-": None}
    out = []
    for k, p in enumerate(patterns):
        record = {"kind": "AnalysisResult", "msgId": first_id + k, "timestamp": 1000 + 500 * k, "sportId": sport,
                  "foot": "LEFT_FOOT" if k % 2 == 0 else "RIGHT_FOOT", "gaitDuration": 500}  # fmt: skip
        if names[p]:
            record["pattern"] = names[p]
        out.append(record)
    return out


@pytest.mark.parametrize(
    ("patterns", "stages"),
    [
        ("WWWWRRRR", [("WALK", 4), ("RUN", 4)]),
        ("WWWWWRRWWWWW", [("WALK", 12)]),  # a blip inside a walk
        ("WWWWWRRR", [("WALK", 8)]),  # a short run at the end joins the stage before
        ("RRWWWWWW", [("WALK", 8)]),  # a short run at the start joins the stage after
        ("WRWRWR", [("WALK", 6)]),  # no run long enough: one stage
        ("WWWWRRRWWW", [("WALK", 10)]),
        ("----WWWW", [(None, 4), ("WALK", 4)]),  # no pattern sent is a pattern of its own
        ("W", [("WALK", 1)]),
    ],
)
def test_runs_of_one_pattern_become_stages(patterns, stages):
    found = stage_metrics(step_rows(patterns_to_records(patterns)))
    assert [(s["pattern"], s["steps_left"] + s["steps_right"]) for s in found] == stages


def test_sessions_and_device_restarts_start_new_stages():
    records = patterns_to_records("WWWWW", sport=1) + patterns_to_records("WWWWW", sport=2, first_id=6)
    records += patterns_to_records("WWWWW", sport=2, first_id=1)  # msg_id back to 1: the device restarted
    found = stage_metrics(step_rows(records))
    assert [(s["sport_id"], s["first_msg_id"], s["gaps"]) for s in found] == [(1, 1, []), (2, 6, []), (2, 1, [])]


def test_a_single_step_gives_nulls_not_errors():
    (stage,) = stage_metrics(step_rows(patterns_to_records("W")))
    assert stage["cadence_spm"] is None and stage["duration_s"] == 0.0
    assert stage["step_time_ms"]["left"] == {"mean": 500.0, "sd": None, "cv": None}
    assert stage["stride_time_ms"]["left"] == {"mean": None, "sd": None, "cv": None}
    assert stage["step_time_asymmetry_pct"] is None and stage["max_belt_speed_kmh"] is None
