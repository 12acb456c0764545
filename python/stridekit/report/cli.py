"""stridekit-report: a treadmill capture as an HTML report with plots, or its
metrics as JSON.

    stridekit-report capture.bin                    # writes capture.html
    stridekit-report capture.bin -o report.html
    stridekit-report --hex dump.txt -o report.html  # a hex dump
    stridekit-report capture.bin --json             # the metrics on stdout
    stridekit-report capture.bin --csv steps.csv    # the step table as well (or --parquet steps.parquet)
    some-sniffer | stridekit-report - --json        # from stdin
    stridekit-report a.pcapng b.bin -o compare.html # several captures: their stages side by side
    stridekit-report a.pcapng b.bin --json          # a JSON list, one object per capture

Exit status: 0 done (damaged input still gives a report), 1 the capture cannot
be read or the report written (or matplotlib is missing), 2 bad command line.
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import sys
from collections import Counter
from collections.abc import Iterator, Sequence
from contextlib import contextmanager

from ._decode import Record, decode_with_count, read_capture
from ._metrics import metrics


class _Count(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.levels: Counter[str] = Counter()

    def emit(self, record: logging.LogRecord) -> None:
        self.levels[record.levelname.lower()] += 1


@contextmanager
def _counting_module_log() -> Iterator[_Count]:
    """Counts the warnings and errors the module logs (noise, damaged frames)."""
    handler = _Count()
    logger = logging.getLogger("stridekit")
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="stridekit-report",
        description="Decodes a treadmill capture and writes a self-contained HTML report "
        "(metrics per session and plots on one time axis), or prints the metrics as JSON.",
    )
    p.add_argument("capture", nargs="+", help="capture file: the raw bytes from the device, or a pcapng recording (stridekit-record); '-' reads stdin. "
                   "Several captures give one page comparing their stages (--json: a list, one object per capture)")
    p.add_argument("--hex", action="store_true", help="the capture is a hex dump ('4b4c...', '4B 4C', '[4b, 4c]', '0x4b,0x4c')")
    out = p.add_mutually_exclusive_group()
    out.add_argument("-o", "--output", metavar="REPORT.html", help="where to write the report (default: the capture's name with .html, in the current folder; compare.html for several captures)")
    out.add_argument("--json", action="store_true", help="print the metrics as one JSON object instead of writing a report")
    p.add_argument("--csv", metavar="STEPS.csv", help="also write the step table (one row per step; of every capture, device_id telling them apart) as CSV")
    p.add_argument("--parquet", metavar="STEPS.parquet", help="also write the step table as Parquet")
    return p


def _device_ids(names: Sequence[str]) -> list[str]:
    """The device_id of each capture in the step table: its file name
    without the extension, numbered where two captures share one."""
    stems = [pathlib.Path(n).stem for n in names]
    seen: Counter[str] = Counter()
    out = []
    for stem in stems:
        seen[stem] += 1
        out.append(stem if stems.count(stem) == 1 else f"{stem}-{seen[stem]}")
    return out


def _write_steps(captures: list[tuple[str, list[Record]]], csv_path: str | None, parquet_path: str | None) -> int:
    """Writes the step table where asked; 0, or 1 after saying what failed."""
    if not (csv_path or parquet_path):
        return 0
    try:
        import pyarrow as pa
        import pyarrow.csv
        import pyarrow.parquet
    except ImportError:
        print("stridekit-report: --csv and --parquet need pyarrow: pip install 'stridekit[analysis]'", file=sys.stderr)
        return 1
    from stridekit.gait import steps

    ids = _device_ids([name for name, _ in captures])
    table = pa.concat_tables([steps(records, device_id=i) for i, (_, records) in zip(ids, captures)])
    path = parquet_path
    try:
        if parquet_path:
            pyarrow.parquet.write_table(table, parquet_path)
        if csv_path:
            path = csv_path
            # CSV has no lists: a list is written as its items separated by spaces.
            for i, column in enumerate(table.columns):
                if pa.types.is_list(column.type):
                    text = pa.array([" ".join(map(str, v or ())) for v in column.to_pylist()], pa.string())
                    table = table.set_column(i, table.field(i).name, text)
            pyarrow.csv.write_csv(table, csv_path)
    except OSError as problem:
        print(f"stridekit-report: cannot write {path}: {problem}", file=sys.stderr)
        return 1
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.capture.count("-") > 1:
        parser.error("standard input ('-') can be read once")
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    several = len(args.capture) > 1
    captures: list[tuple[str, list[Record]]] = []
    notes = []
    # A capture is named by its file name; by the path given where two share one.
    names = ["stdin" if path == "-" else pathlib.Path(path).name for path in args.capture]
    names = [path if names.count(name) > 1 else name for path, name in zip(args.capture, names)]
    for path, name in zip(args.capture, names):
        try:
            data = read_capture(path, hex=args.hex)
        except OSError as problem:
            print(f"stridekit-report: cannot read {path}: {problem.strerror or problem}", file=sys.stderr)
            return 1
        with _counting_module_log() as log:
            records, unrendered = decode_with_count(data, device_id=name)
        if several:
            print(f"read {name} ({len(records)} messages)", file=sys.stderr)
        where = f"{name}: " if several else ""
        if log.levels:
            logged = ", ".join(f"{n} {level} record(s)" for level, n in sorted(log.levels.items()))
            notes.append(f"{where}Decoding {len(data)} bytes, the module logged {logged}: noise, damaged or cut "
                         "frames are skipped, the rest is reported.")
        if unrendered:
            notes.append(f"{where}{unrendered} message(s) with values the schema does not name were left out.")
        captures.append((name, records))

    if _write_steps(captures, args.csv, args.parquet):
        return 1
    if args.json:
        if several:
            found = [{"capture": name, **metrics(records)} for name, records in captures]
            print(json.dumps(found, allow_nan=False))
        else:
            print(json.dumps(metrics(captures[0][1]), allow_nan=False))
        return 0

    try:
        from ._report import write_comparison, write_html
        import matplotlib  # noqa: F401
    except ImportError:
        print("stridekit-report: the HTML report needs matplotlib: pip install 'stridekit[report]'", file=sys.stderr)
        return 1
    if args.output:
        output = pathlib.Path(args.output)
    else:
        output = pathlib.Path("compare.html" if several else pathlib.Path(captures[0][0]).stem + ".html")
    try:
        if several:
            write_comparison(captures, output, notes=notes)
        else:
            write_html(captures[0][1], output, title=captures[0][0], notes=notes)
    except OSError as problem:
        print(f"stridekit-report: cannot write {output}: {problem.strerror or problem}", file=sys.stderr)
        return 1
    messages = sum(len(records) for _, records in captures)
    print(f"wrote {output} ({f'{len(captures)} captures, ' if several else ''}{messages} messages)", file=sys.stderr)
    return 0
