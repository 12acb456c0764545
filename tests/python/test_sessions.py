"""Many sessions: examples/sessions.sql with DuckDB over the JSON lines of
stridekit-decode, and examples/spark_sessions.py in Spark's local mode over
the raw captures, on the three captures of simcaptures: both give the same
per-capture table, with the numbers worked out from how the captures were
built."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest
import simcaptures

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"

# capture: left steps, right steps, mean left / right step time (ms),
# abnormal events, minutes from the first to the last gait result.
EXPECTED = {
    "left_only": (8, 0, 700.0, None, 2, 8400 / 60000),
    "two_sessions": (11, 11, (5 * 620 + 6 * 400) / 11, (5 * 630 + 6 * 440) / 11, 2, 11620 / 60000),
    "walk": (15, 15, 600.0, 640.0, 1, 17400 / 60000),
}


def check(rows):
    assert [row["capture"] for row in rows] == sorted(EXPECTED)
    for row in rows:
        left, right, left_ms, right_ms, events, minutes = EXPECTED[row["capture"]]
        assert (row["left_steps"], row["right_steps"], row["abnormal_events"]) == (left, right, events)
        for got, want in ((row["left_step_time_ms"], left_ms), (row["right_step_time_ms"], right_ms)):
            assert got == (None if want is None else pytest.approx(want, rel=1e-9))
        assert row["minutes"] == pytest.approx(minutes, rel=1e-9)
        assert row["abnormal_per_minute"] == pytest.approx(events / minutes, rel=1e-9)


@pytest.fixture(scope="module")
def captures(pb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("fleet")
    simcaptures.write_all(pb, folder)
    (folder / "notes.txt").write_text("not a capture")
    return folder


def test_duckdb_table_of_a_folder_of_captures(captures, tmp_path):
    pytest.importorskip("duckdb")
    import sessions

    decoded = sessions.decode_folder(captures, tmp_path / "decoded")
    assert sorted(p.name for p in decoded) == ["left_only.jsonl", "two_sessions.jsonl", "walk.jsonl"]
    check(sessions.session_table(tmp_path / "decoded"))


def test_duckdb_script_prints_csv(captures):
    pytest.importorskip("duckdb")
    run = subprocess.run([sys.executable, str(EXAMPLES / "sessions.py"), str(captures), "--csv"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("capture,left_steps,right_steps,")
    assert lines[1].startswith("left_only,8,0,700.0,,2,")


def test_spark_job_in_local_mode_gives_the_same_table(captures, tmp_path):
    pytest.importorskip("pyspark")
    duckdb = pytest.importorskip("duckdb")
    out = tmp_path / "table.parquet"
    env = {**os.environ, "PYSPARK_PYTHON": sys.executable, "PYSPARK_DRIVER_PYTHON": sys.executable,
           "SPARK_LOCAL_IP": "127.0.0.1"}  # fmt: skip
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "spark_sessions.py"), str(captures), "--master", "local[2]", "--out", str(out)],
        capture_output=True, text=True, timeout=600, env=env,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr[-4000:]
    con = duckdb.connect()
    cursor = con.execute(f"SELECT * FROM read_parquet('{out}/*.parquet') ORDER BY capture")
    names = [d[0] for d in cursor.description]
    check([dict(zip(names, row)) for row in cursor.fetchall()])
