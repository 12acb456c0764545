"""Many sessions in SQL: decodes a folder of captures with stridekit-decode
into JSON lines, one file per capture, and answers per capture with DuckDB
(examples/sessions.sql): steps per foot, mean step time per foot and
abnormal-gait events per minute.

    pip install duckdb
    python examples/sessions.py captures/                 # every captures/*.bin
    python examples/sessions.py captures/ --decoded out/  # keep the JSON lines in out/
    python examples/sessions.py captures/ --csv           # the table as CSV
"""

from __future__ import annotations

import argparse
import csv
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from typing import Any

import duckdb

QUERY = pathlib.Path(__file__).resolve().with_name("sessions.sql")
COLUMNS = (
    "capture", "left_steps", "right_steps", "left_step_time_ms", "right_step_time_ms",
    "abnormal_events", "minutes", "abnormal_per_minute",
)  # fmt: skip


def decoder() -> str:
    """stridekit-decode of this environment, else the one on the PATH."""
    beside = pathlib.Path(sysconfig.get_path("scripts")) / "stridekit-decode"
    found = str(beside) if beside.exists() else shutil.which("stridekit-decode")
    if found is None:
        raise FileNotFoundError("stridekit-decode not found: install stridekit")
    return found


def decode_folder(captures: pathlib.Path, decoded: pathlib.Path, pattern: str = "*.bin") -> list[pathlib.Path]:
    """Writes ``decoded/NAME.jsonl`` for every capture ``captures/NAME.bin``."""
    decoded.mkdir(parents=True, exist_ok=True)
    out = []
    for capture in sorted(captures.glob(pattern)):
        target = decoded / f"{capture.stem}.jsonl"
        with open(target, "wb") as f:
            subprocess.run([decoder(), "-q", "--log-level", "off", str(capture)], stdout=f, check=True)
        out.append(target)
    return out


def session_table(decoded: pathlib.Path) -> list[dict[str, Any]]:
    """The rows of sessions.sql over ``decoded/*.jsonl``, one per capture."""
    con = duckdb.connect()
    try:
        con.execute("SET VARIABLE jsonl = ?", [str(decoded / "*.jsonl")])
        rows = con.execute(QUERY.read_text()).fetchall()
    finally:
        con.close()
    return [dict(zip(COLUMNS, row)) for row in rows]


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Per-capture gait figures of a folder of captures, with DuckDB.")
    p.add_argument("captures", type=pathlib.Path, help="folder of captures")
    p.add_argument("--glob", default="*.bin", help="which files are captures (default *.bin)")
    p.add_argument("--decoded", type=pathlib.Path, help="folder for the JSON lines (default: a temporary one)")
    p.add_argument("--csv", action="store_true", help="print CSV instead of a table")
    args = p.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        decoded = args.decoded or pathlib.Path(tmp)
        if not decode_folder(args.captures, decoded, args.glob):
            print(f"no captures matching {args.glob} in {args.captures}", file=sys.stderr)
            return 1
        rows = session_table(decoded)
    if args.csv:
        writer = csv.DictWriter(sys.stdout, COLUMNS)
        writer.writeheader()
        writer.writerows(rows)
    else:
        widths = [max(len(c), 12) for c in COLUMNS]
        print("  ".join(f"{c:>{w}}" for c, w in zip(COLUMNS, widths)))
        for row in rows:
            cells = (f"{v:.3f}" if isinstance(v, float) else "-" if v is None else str(v) for v in row.values())
            print("  ".join(f"{c:>{w}}" for c, w in zip(cells, widths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
