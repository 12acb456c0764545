"""Gait analysis of treadmill captures: the step table and the figures of
every stage, computed one way for the report, SQL and Spark.

    import stridekit
    from stridekit.gait import stage_metrics

    table = stridekit.steps("session.bin")   # pyarrow.Table, one row per step
    table.to_pandas()                         # a DataFrame
    for stage in stage_metrics(table):        # walk, run, ... per session
        print(stage["pattern"], stage["cadence_spm"], stage["step_time_ms"]["left"])

A stage is a maximal run of consecutive steps of one pattern (walk, run)
within a session (one sport id); a run of fewer than 4 steps is merged into
the stage before it. Intervals that span a lost message are left out of
cadence and stride times. The units of every figure are in docs/metrics.md.
Needs pyarrow (``pip install 'stridekit[analysis]'``) for tables; the
figures of row dicts need nothing more.
"""

from __future__ import annotations

from ._stages import (
    FLAT_COLUMNS,
    STAGE_KEYS,
    asymmetry_pct,
    cadence_spm,
    flat,
    session_figures,
    spark_schema,
    spread,
    stage_figures,
    stage_frame,
    stage_metrics,
    stage_schema,
    stage_table,
)
from ._steps import ABNORMAL_KINDS, COLUMNS, MIN_STAGE_STEPS, schema, step_row, step_rows, steps, walk_capture, walk_messages

__all__ = [
    "ABNORMAL_KINDS",
    "COLUMNS",
    "FLAT_COLUMNS",
    "MIN_STAGE_STEPS",
    "STAGE_KEYS",
    "asymmetry_pct",
    "cadence_spm",
    "flat",
    "schema",
    "session_figures",
    "spark_schema",
    "spread",
    "stage_figures",
    "stage_frame",
    "stage_metrics",
    "stage_schema",
    "stage_table",
    "step_row",
    "step_rows",
    "steps",
    "walk_capture",
    "walk_messages",
]
