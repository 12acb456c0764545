"""Many sessions: examples/sessions.py (DuckDB over the step tables) and
examples/spark_sessions.py (Spark's local mode over the raw captures) give,
stage by stage, the same figures as ``stridekit-report --json`` on the
simulated captures; the Spark job runs its executors on the interpreter that
started it even when the PATH's python3 has no stridekit."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest
import simcaptures
from stridekit.gait import FLAT_COLUMNS, flat

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


@pytest.fixture(scope="module")
def captures(pb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("fleet")
    simcaptures.write_all(pb, folder)
    (folder / "notes.txt").write_text("not a capture")
    return folder


@pytest.fixture(scope="module")
def report_stages(captures):
    """Every stage of every capture as ``stridekit-report --json`` gives it, in the flat form."""
    rows = []
    for name in sorted(simcaptures.NAMES):
        run = subprocess.run([sys.executable, "-m", "stridekit.report", str(captures / f"{name}.bin"), "--json"],
                             capture_output=True, text=True, timeout=120, check=True)  # fmt: skip
        number = 0
        for session in json.loads(run.stdout)["sessions"]:
            for stage in session["stages"]:
                number += 1
                rows.append(flat({"device_id": name, "sport_id": session["sport_id"], "stage": number, **stage}))
    return rows


def assert_same_stages(got, expected):
    assert [(r["device_id"], r["stage"]) for r in got] == [(r["device_id"], r["stage"]) for r in expected]
    for g, e in zip(got, expected):
        for column, _ in FLAT_COLUMNS:
            want = e[column]
            assert g[column] == (pytest.approx(want, rel=1e-9) if isinstance(want, float) else want), (
                f"{e['device_id']} stage {e['stage']}: {column}"
            )


def test_duckdb_stages_of_a_folder_are_the_reports(captures, report_stages, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    import sessions

    written = sessions.write_step_tables(captures, tmp_path / "steps")
    assert sorted(p.name for p in written) == sorted(f"{n}.parquet" for n in simcaptures.NAMES)
    con = duckdb.connect()
    table = sessions.stage_table(con, tmp_path / "steps")
    got = con.execute("SELECT * FROM stages ORDER BY device_id, stage").fetchall()
    con.close()
    assert len(got) == table.num_rows
    assert_same_stages([dict(zip(table.column_names, row)) for row in got], report_stages)
    summary = sessions.stage_summary(tmp_path / "steps")
    assert [(r["capture"], r["pattern"], r["lost_messages"]) for r in summary if r["capture"] == "stages"] == [
        ("stages", "WALK", 0), ("stages", "RUN", 1), ("stages", "RUN", 0),
    ]  # fmt: skip


def test_duckdb_script_prints_csv(captures):
    pytest.importorskip("duckdb")
    run = subprocess.run([sys.executable, str(EXAMPLES / "sessions.py"), str(captures), "--csv"],
                         capture_output=True, text=True, timeout=300)  # fmt: skip
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith('"device_id","sport_id","stage","pattern",')
    assert lines[1].startswith('"left_only",9,1,"WALK",2,11,8,0,8.4,"",50,700,0,0,')
    assert len(lines) == 1 + 7


def test_spark_job_in_local_mode_gives_the_reports_stages(captures, report_stages, tmp_path):
    pytest.importorskip("pyspark")
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "stages.parquet"
    # Started as a user may well start it: the environment not activated, the
    # PATH's python3 without stridekit, no PYSPARK_PYTHON.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYSPARK_", "VIRTUAL_ENV"))}
    env.update(PATH="/usr/bin:/bin", SPARK_LOCAL_IP="127.0.0.1")
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "spark_sessions.py"), str(captures), "--master", "local[2]", "--out", str(out),
         "--steps", str(tmp_path / "steps.parquet")],
        capture_output=True, text=True, timeout=600, env=env,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr[-4000:]
    got = sorted(pq.read_table(out).to_pylist(), key=lambda r: (r["device_id"], r["stage"]))
    assert_same_stages(got, report_stages)
    assert pq.read_table(tmp_path / "steps.parquet").num_rows == sum(r["steps_left"] + r["steps_right"] for r in got)
