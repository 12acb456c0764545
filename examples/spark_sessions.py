"""Many sessions on a cluster: a PySpark job that reads raw captures, makes
the step table of each on the executors (stridekit.steps) and computes the
figures of every stage there with the same function as stridekit-report
(stridekit.gait.stage_frame, through applyInPandas): one row per stage.

Every executor needs stridekit with pyarrow and pandas. In local mode the
executors run on the interpreter that started the job (unless PYSPARK_PYTHON
is set). On a cluster, install the wheel on the nodes (the abi3 manylinux
wheel works on every CPython from 3.10 on; see docs/packaging.md), or ship a packed
virtual environment with --archives and point PYSPARK_PYTHON at it.

    pip install '.[spark]'
    python examples/spark_sessions.py captures/                # local mode
    spark-submit examples/spark_sessions.py 'hdfs:///fleet/2024-*/' --glob '*.bin' --out stages.parquet
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
from collections.abc import Iterator
from typing import Any
from urllib.parse import unquote, urlparse

from pyspark.sql import DataFrame, SparkSession

# The step table as Spark types (stridekit.gait.schema() in Arrow).
STEP_SCHEMA = (
    "device_id string, msg_id bigint, timestamp_ms bigint, received_at timestamp, sport_id bigint, "
    "sport_runtime_s bigint, foot string, pattern string, step_time_ms bigint, step_load double, "
    "belt_speed_kmh double, gradient bigint, stage bigint, gap_before boolean, abnormal_gait string, "
    "events_before array<string>, missing_before array<bigint>"
)


def capture_name(path: str) -> str:
    """The file name without its extension: the device id of its rows."""
    return pathlib.PurePosixPath(unquote(urlparse(path).path)).stem


def step_rows(path: str, content: bytes) -> Iterator[tuple[Any, ...]]:
    """Runs on an executor: the step table of one capture, row by row."""
    import stridekit.gait  # the executor's own installation

    name = capture_name(path)
    for row in stridekit.steps(bytes(content), device_id=name).to_pylist():
        yield tuple(row.values())


def stage_rows(pdf: Any) -> Any:
    """Runs on an executor: the figures of every stage of one device's steps."""
    import stridekit.gait

    return stridekit.gait.stage_frame(pdf)


def step_table(spark: SparkSession, location: str, glob: str = "*.bin") -> DataFrame:
    """The step table of every capture, one row per step."""
    files = (
        spark.read.format("binaryFile")
        .option("pathGlobFilter", glob)
        .option("recursiveFileLookup", "true")
        .load(location)
    )
    rows = files.select("path", "content").rdd.flatMap(lambda r: step_rows(r.path, r.content))
    return spark.createDataFrame(rows, STEP_SCHEMA)


def stage_table(spark: SparkSession, location: str, glob: str = "*.bin") -> DataFrame:
    """The figures of every stage of every capture, one row per stage."""
    import stridekit.gait

    steps = step_table(spark, location, glob)
    return steps.groupBy("device_id").applyInPandas(stage_rows, stridekit.gait.spark_schema()).orderBy(
        "device_id", "stage"
    )


def use_this_interpreter(master: str | None) -> None:
    """In local mode, run the executors on this interpreter (the one that has
    stridekit), not on whatever python3 the PATH gives; PYSPARK_PYTHON, when
    set, still decides."""
    submitted = "PYSPARK_GATEWAY_PORT" in os.environ  # spark-submit started us: its master holds
    local = master.startswith("local") if master else not submitted
    if local and not os.environ.get("PYSPARK_PYTHON"):
        os.environ["PYSPARK_PYTHON"] = sys.executable


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Gait figures per stage of a folder of captures, with Spark.")
    p.add_argument("captures", help="folder (or any location Spark reads) of captures")
    p.add_argument("--glob", default="*.bin", help="which files are captures (default *.bin)")
    p.add_argument("--master", help="Spark master (default: spark-submit's, or local[*])")
    p.add_argument("--out", help="write the table as Parquet here instead of printing it")
    p.add_argument("--steps", help="also write the step table as Parquet here")
    args = p.parse_args(argv)
    use_this_interpreter(args.master)
    builder = SparkSession.builder.appName("stridekit stages")
    if args.master:
        builder = builder.master(args.master)
    spark = builder.getOrCreate()
    try:
        if args.steps:
            step_table(spark, args.captures, args.glob).write.mode("overwrite").parquet(args.steps)
        table = stage_table(spark, args.captures, args.glob)
        if args.out:
            table.write.mode("overwrite").parquet(args.out)
        else:
            table.show(truncate=False)
    finally:
        spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
