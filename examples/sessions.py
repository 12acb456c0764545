"""Many sessions in SQL: the step tables of a folder of captures, the figures
of every stage computed from them with stridekit's one metrics function, and
DuckDB to query them (examples/sessions.sql lists the stages side by side).

The step tables are Parquet files, one per capture (as `stridekit-report
--parquet` writes them); DuckDB reads them all, the metrics function turns
each device's steps into stages, and the stages are a table in DuckDB.

    pip install duckdb '.[analysis]'
    python examples/sessions.py captures/                # every captures/*.bin
    python examples/sessions.py captures/ --steps out/   # keep the step tables in out/
    python examples/sessions.py captures/ --csv          # every figure of every stage, as CSV
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile
from typing import Any, cast

import duckdb
import pyarrow.csv
import pyarrow.parquet

import stridekit
import stridekit.gait

QUERY = pathlib.Path(__file__).resolve().with_name("sessions.sql")


def write_step_tables(captures: pathlib.Path, out: pathlib.Path, pattern: str = "*.bin") -> list[pathlib.Path]:
    """Writes ``out/NAME.parquet``, the step table of ``captures/NAME.bin``, for every capture."""
    out.mkdir(parents=True, exist_ok=True)
    written = []
    for capture in sorted(captures.glob(pattern)):
        target = out / f"{capture.stem}.parquet"
        pyarrow.parquet.write_table(stridekit.steps(capture), target)
        written.append(target)
    return written


def stage_table(con: duckdb.DuckDBPyConnection, steps: pathlib.Path) -> pyarrow.Table:
    """Every stage of the step tables ``steps/*.parquet`` (registered in
    ``con`` as the table ``stages``), one row per stage."""
    rows = con.read_parquet(str(steps / "*.parquet")).to_arrow_table()
    stages = stridekit.gait.stage_table(rows)
    con.register("stages", stages)
    return stages


def stage_summary(steps: pathlib.Path) -> list[dict[str, Any]]:
    """The rows of sessions.sql over the step tables ``steps/*.parquet``."""
    con = duckdb.connect()
    try:
        stage_table(con, steps)
        cursor = con.execute(QUERY.read_text())
        names = [d[0] for d in cursor.description]
        return [dict(zip(names, row)) for row in cursor.fetchall()]
    finally:
        con.close()


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Gait figures per stage of a folder of captures, with DuckDB.")
    p.add_argument("captures", type=pathlib.Path, help="folder of captures")
    p.add_argument("--glob", default="*.bin", help="which files are captures (default *.bin)")
    p.add_argument("--steps", type=pathlib.Path, help="folder for the step tables (default: a temporary one)")
    p.add_argument("--csv", action="store_true", help="print every figure of every stage as CSV")
    args = p.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        steps = args.steps or pathlib.Path(tmp)
        if not write_step_tables(args.captures, steps, args.glob):
            print(f"no captures matching {args.glob} in {args.captures}", file=sys.stderr)
            return 1
        if args.csv:
            con = duckdb.connect()
            table = stage_table(con, steps)
            con.close()
            lost = cast("list[list[int]]", table.column("gaps").to_pylist())
            gaps = pyarrow.array([" ".join(map(str, g)) for g in lost])  # CSV has no lists: "156 205"
            table = table.set_column(table.schema.get_field_index("gaps"), "gaps", gaps)
            pyarrow.csv.write_csv(table, sys.stdout.buffer)
            return 0
        rows = stage_summary(steps)
    columns = list(rows[0]) if rows else []
    widths = [max(len(c), 8) for c in columns]
    print("  ".join(f"{c:>{w}}" for c, w in zip(columns, widths)))
    for row in rows:
        cells = (f"{v:.1f}" if isinstance(v, float) else "-" if v is None else str(v) for v in row.values())
        print("  ".join(f"{c:>{w}}" for c, w in zip(cells, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
