"""Many sessions on a cluster: a PySpark job that reads raw captures, decodes
each on the executors with the stridekit module, and produces per capture
what examples/sessions.sql gives with DuckDB: steps per foot, mean step time
per foot (ms) and abnormal-gait events per minute.

Every executor needs stridekit: install the wheel there (the abi3 manylinux
wheel works on every CPython from 3.10 on; see the README), or ship a packed
virtual environment with --archives.

    pip install '.[spark]'
    python examples/spark_sessions.py captures/                # local mode
    spark-submit examples/spark_sessions.py 'hdfs:///fleet/2024-*/' --glob '*.bin' --out table.parquet
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from collections.abc import Iterator
from typing import Any
from urllib.parse import unquote, urlparse

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql.types import BooleanType, IntegerType, LongType, StringType, StructField, StructType

COLUMNS = (
    "capture", "left_steps", "right_steps", "left_step_time_ms", "right_step_time_ms",
    "abnormal_events", "minutes", "abnormal_per_minute",
)  # fmt: skip

# One row per gait result, and one with no gait result (step false, no
# timestamp) per capture, so that a capture without gait results is listed.
GAIT = StructType(
    [
        StructField("capture", StringType(), False),
        StructField("foot", IntegerType(), False),  # 1 left, 2 right, 0 none
        StructField("step", BooleanType(), False),
        StructField("gait_duration", LongType(), False),
        StructField("timestamp", LongType(), True),
        StructField("abnormal", StringType(), True),
    ]
)


def capture_name(path: str) -> str:
    """The file name without its extension, as DuckDB's parse_filename(..., true)."""
    return pathlib.PurePosixPath(unquote(urlparse(path).path)).stem


def gait_rows(path: str, content: bytes) -> Iterator[tuple[Any, ...]]:
    """Runs on an executor: decodes one capture with the module."""
    import stridekit.report  # the executor's own installation

    capture = capture_name(path)
    yield (capture, 0, False, 0, None, None)
    for g in stridekit.report.gait_results(stridekit.report.decode(bytes(content), device_id=capture)):
        yield (capture, g["foot"], g["step"], g["gaitDuration"], g["timestamp"], g["abnormalGait"])


def session_table(spark: SparkSession, location: str, glob: str = "*.bin") -> DataFrame:
    files = (
        spark.read.format("binaryFile")
        .option("pathGlobFilter", glob)
        .option("recursiveFileLookup", "true")
        .load(location)
    )
    gait = spark.createDataFrame(files.select("path", "content").rdd.flatMap(lambda r: gait_rows(r.path, r.content)), GAIT)
    step = F.col("step")
    left, right = step & (F.col("foot") == 1), step & (F.col("foot") == 2)
    minutes = (F.max("timestamp") - F.min("timestamp")) / 60000.0
    return (
        gait.groupBy("capture")
        .agg(
            F.count(F.when(left, 1)).alias("left_steps"),
            F.count(F.when(right, 1)).alias("right_steps"),
            F.avg(F.when(left, F.col("gait_duration"))).alias("left_step_time_ms"),
            F.avg(F.when(right, F.col("gait_duration"))).alias("right_step_time_ms"),
            F.count("abnormal").alias("abnormal_events"),
            minutes.alias("minutes"),
        )
        .withColumn("abnormal_per_minute", F.col("abnormal_events") / F.when(F.col("minutes") != 0, F.col("minutes")))
        .select(*COLUMNS)
        .orderBy("capture")
    )


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description="Per-capture gait figures of a folder of captures, with Spark.")
    p.add_argument("captures", help="folder (or any location Spark reads) of captures")
    p.add_argument("--glob", default="*.bin", help="which files are captures (default *.bin)")
    p.add_argument("--master", help="Spark master (default: spark-submit's, or local[*])")
    p.add_argument("--out", help="write the table as Parquet here instead of printing it")
    args = p.parse_args(argv)
    builder = SparkSession.builder.appName("stridekit sessions")
    if args.master:
        builder = builder.master(args.master)
    spark = builder.getOrCreate()
    try:
        table = session_table(spark, args.captures, args.glob)
        if args.out:
            table.write.mode("overwrite").parquet(args.out)
        else:
            table.show(truncate=False)
    finally:
        spark.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
