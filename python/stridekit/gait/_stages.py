"""The figures of every stage, from the step table: the one metrics function
that the report, the DuckDB example and the Spark job all call."""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from itertools import groupby
from typing import TYPE_CHECKING, Any

from ._steps import ABNORMAL_KINDS, iter_devices, stage_pattern

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

Row = Mapping[str, Any]
SIDES = {"LEFT_FOOT": "left", "RIGHT_FOOT": "right"}

# The keys of a stage in `stridekit-report --json`, in order.
STAGE_KEYS = (
    "pattern", "first_msg_id", "last_msg_id", "steps_left", "steps_right", "duration_s", "gaps",
    "cadence_spm", "step_time_ms", "stride_time_ms", "step_time_asymmetry_pct", "load",
    "load_asymmetry_pct", "abnormal_events", "max_belt_speed_kmh",
)  # fmt: skip


def _rows(steps: Any) -> list[Row]:
    """Rows of a step table given as a pyarrow Table, a pandas DataFrame or
    dicts; nulls as None (a DataFrame's NaN included)."""
    if hasattr(steps, "to_pylist"):
        return list(steps.to_pylist())
    if hasattr(steps, "to_dict") and hasattr(steps, "columns"):
        import pyarrow as pa

        return list(pa.Table.from_pandas(steps, preserve_index=False).to_pylist())
    return list(steps)


def _mean(values: Sequence[float]) -> float | None:
    return math.fsum(values) / len(values) if values else None


def spread(values: Sequence[float]) -> dict[str, float | None]:
    """``{"mean", "sd", "cv"}``: the mean, the sample standard deviation
    (n − 1) and the coefficient of variation 100 · sd / mean in %; None
    where it cannot be computed (no value; one value; a mean of 0)."""
    mean = _mean(values)
    sd = None
    if mean is not None and len(values) > 1:
        sd = math.sqrt(math.fsum((v - mean) ** 2 for v in values) / (len(values) - 1))
    cv = 100.0 * sd / mean if sd is not None and mean else None
    return {"mean": mean, "sd": sd, "cv": cv}


def asymmetry_pct(left: float | None, right: float | None) -> float | None:
    """100 · |L − R| / ((L + R) / 2); None when a side is missing or both are 0."""
    if left is None or right is None or left + right == 0:
        return None
    return 100.0 * abs(left - right) / ((left + right) / 2)


def _intervals(rows: Sequence[Row], indices: Sequence[int]) -> list[float]:
    """Timestamp differences between consecutive steps of ``indices`` that
    span no lost message (no step between them, or the second, lost a msg_id
    before it)."""
    out = []
    for a, b in zip(indices, indices[1:]):
        if not any(rows[k]["missing_before"] for k in range(a + 1, b + 1)):
            out.append(float(rows[b]["timestamp_ms"] - rows[a]["timestamp_ms"]))
    return out


def stage_figures(rows: Sequence[Row]) -> dict[str, Any]:
    """The figures of one stage (its step rows in the order received), keyed
    as in ``--json`` (:data:`STAGE_KEYS`)."""
    by_side = {side: [i for i, r in enumerate(rows) if r["foot"] == foot] for foot, side in SIDES.items()}
    every = list(range(len(rows)))
    cadence_intervals = _intervals(rows, every)
    mean_interval = _mean(cadence_intervals)
    step_time = {side: spread([float(rows[i]["step_time_ms"]) for i in idx]) for side, idx in by_side.items()}
    stride_time = {side: spread(_intervals(rows, idx)) for side, idx in by_side.items()}
    load = {
        side: _mean([float(rows[i]["step_load"]) for i in idx if rows[i]["step_load"] is not None])
        for side, idx in by_side.items()
    }
    events = dict.fromkeys(ABNORMAL_KINDS, 0)
    for k, row in enumerate(rows):
        kinds = ([] if k == 0 else list(row["events_before"] or ())) + [row["abnormal_gait"]]
        for kind in kinds:
            if kind is not None:
                events[kind] = events.get(kind, 0) + 1
    speeds = [r["belt_speed_kmh"] for r in rows if r["belt_speed_kmh"] is not None]
    return {
        "pattern": stage_pattern(list(rows)),
        "first_msg_id": rows[0]["msg_id"],
        "last_msg_id": rows[-1]["msg_id"],
        "steps_left": len(by_side["left"]),
        "steps_right": len(by_side["right"]),
        "duration_s": (rows[-1]["timestamp_ms"] - rows[0]["timestamp_ms"]) / 1000,
        "gaps": [int(m) for r in rows[1:] for m in (r["missing_before"] or ())],
        "cadence_spm": 60000.0 / mean_interval if mean_interval and mean_interval > 0 else None,
        "step_time_ms": step_time,
        "stride_time_ms": stride_time,
        "step_time_asymmetry_pct": asymmetry_pct(step_time["left"]["mean"], step_time["right"]["mean"]),
        "load": load,
        "load_asymmetry_pct": asymmetry_pct(load["left"], load["right"]),
        "abnormal_events": events,
        "max_belt_speed_kmh": max(speeds) if speeds else None,
    }


def cadence_spm(step_timestamps: Sequence[int]) -> float | None:
    """Steps per minute over the steps given: 60000 × (n − 1) / (last − first
    timestamp in ms); None for fewer than two steps or no time between them."""
    if len(step_timestamps) < 2:
        return None
    elapsed = step_timestamps[-1] - step_timestamps[0]
    if elapsed <= 0:
        return None
    return 60000.0 * (len(step_timestamps) - 1) / elapsed


def _plain_mean(values: Sequence[float]) -> float | None:
    # Summed in the order received, as the session figures always were: the same values to the last bit.
    return sum(values) / len(values) if values else None


def session_figures(gait: Sequence[Row]) -> dict[str, Any]:
    """The figures of one session (the session keys of ``--json``) over its
    gait results in the order received: its step rows, and the gait results
    without a foot as rows with ``foot`` None (``walk_messages(...).gait``).
    These mix the stages of a session; compare stages instead.

    The rows without a foot are needed because the step table has no row for
    them: the session's duration runs from its first to its last gait result,
    events included, and its abnormal events are those of every gait result
    with its sport id, also before its first step and after its last. A gait
    result is a step when it carries a pattern or a step time.
    """
    steps = [g for g in gait if g["pattern"] is not None or g["step_time_ms"]]
    by_side = {side: [g for g in steps if g["foot"] == foot] for foot, side in SIDES.items()}
    step_time = {side: _plain_mean([g["step_time_ms"] for g in rows]) for side, rows in by_side.items()}
    load = {
        side: _plain_mean([g["step_load"] for g in rows if g["step_load"] is not None])
        for side, rows in by_side.items()
    }
    abnormal = dict.fromkeys(ABNORMAL_KINDS, 0)
    for g in gait:
        if g["abnormal_gait"] in abnormal:
            abnormal[g["abnormal_gait"]] += 1
    return {
        "sport_id": gait[0]["sport_id"],
        "steps": {side: len(rows) for side, rows in by_side.items()},
        "walk_steps": sum(g["pattern"] == "WALK" for g in steps),
        "run_steps": sum(g["pattern"] == "RUN" for g in steps),
        "duration_s": (gait[-1]["timestamp_ms"] - gait[0]["timestamp_ms"]) / 1000,
        "cadence_spm": cadence_spm([g["timestamp_ms"] for g in steps]),
        "step_time_ms": step_time,
        "step_time_asymmetry_pct": asymmetry_pct(step_time["left"], step_time["right"]),
        "load": load,
        "load_asymmetry_pct": asymmetry_pct(load["left"], load["right"]),
        "abnormal_events": abnormal,
    }


def stage_metrics(steps: Any) -> list[dict[str, Any]]:
    """The figures of every stage of a step table (a pyarrow Table, a pandas
    DataFrame or row dicts, as :func:`stridekit.steps` gives it; rows in any
    order): one dict per stage, ``{"device_id", "sport_id", "stage", ...}``
    followed by the keys of :data:`STAGE_KEYS`, devices in the order they
    first appear, stages in order. Figures that cannot be computed are None.
    """
    out = []
    for device in iter_devices(_rows(steps)):
        # Within a stage msg_ids rise (a restart starts another session).
        ordered = sorted(device, key=lambda r: (r["stage"], r["msg_id"]))
        for stage, group in groupby(ordered, key=lambda r: r["stage"]):
            rows = list(group)
            head = {"device_id": rows[0]["device_id"], "sport_id": rows[0]["sport_id"], "stage": stage}
            out.append({**head, **stage_figures(rows)})
    return out


# The flat form of a stage, one column per figure, for SQL and Spark.
FLAT_COLUMNS = (
    ("device_id", "string"), ("sport_id", "int64"), ("stage", "int64"), ("pattern", "string"),
    ("first_msg_id", "int64"), ("last_msg_id", "int64"), ("steps_left", "int64"), ("steps_right", "int64"),
    ("duration_s", "float64"), ("gaps", "list<int64>"), ("cadence_spm", "float64"),
    ("step_time_left_mean_ms", "float64"), ("step_time_left_sd_ms", "float64"), ("step_time_left_cv_pct", "float64"),
    ("step_time_right_mean_ms", "float64"), ("step_time_right_sd_ms", "float64"),
    ("step_time_right_cv_pct", "float64"),
    ("stride_time_left_mean_ms", "float64"), ("stride_time_left_sd_ms", "float64"),
    ("stride_time_left_cv_pct", "float64"),
    ("stride_time_right_mean_ms", "float64"), ("stride_time_right_sd_ms", "float64"),
    ("stride_time_right_cv_pct", "float64"),
    ("step_time_asymmetry_pct", "float64"), ("load_left", "float64"), ("load_right", "float64"),
    ("load_asymmetry_pct", "float64"),
    ("no_load_events", "int64"), ("handrail_supported_events", "int64"), ("unilateral_dragging_events", "int64"),
    ("max_belt_speed_kmh", "float64"),
)  # fmt: skip


def flat(stage: Mapping[str, Any]) -> dict[str, Any]:
    """A stage of :func:`stage_metrics` with one key per figure (:data:`FLAT_COLUMNS`)."""
    out = {k: stage[k] for k in ("device_id", "sport_id", "stage", "pattern", "first_msg_id", "last_msg_id",
                                 "steps_left", "steps_right", "duration_s", "gaps", "cadence_spm")}  # fmt: skip
    for figure in ("step_time", "stride_time"):
        for side in ("left", "right"):
            values = stage[f"{figure}_ms"][side]
            out[f"{figure}_{side}_mean_ms"] = values["mean"]
            out[f"{figure}_{side}_sd_ms"] = values["sd"]
            out[f"{figure}_{side}_cv_pct"] = values["cv"]
    out["step_time_asymmetry_pct"] = stage["step_time_asymmetry_pct"]
    out["load_left"], out["load_right"] = stage["load"]["left"], stage["load"]["right"]
    out["load_asymmetry_pct"] = stage["load_asymmetry_pct"]
    for kind in ABNORMAL_KINDS:
        out[f"{kind.lower()}_events"] = stage["abnormal_events"].get(kind, 0)
    out["max_belt_speed_kmh"] = stage["max_belt_speed_kmh"]
    return out


def stage_schema() -> pa.Schema:
    """The Arrow schema of :func:`stage_table`."""
    import pyarrow as pa

    types: dict[str, pa.DataType] = {
        "string": pa.string(), "int64": pa.int64(), "float64": pa.float64(), "list<int64>": pa.list_(pa.int64()),
    }  # fmt: skip
    return pa.schema([pa.field(name, types[kind]) for name, kind in FLAT_COLUMNS])


def spark_schema() -> str:
    """:data:`FLAT_COLUMNS` as a Spark DDL schema string."""
    types = {"string": "string", "int64": "bigint", "float64": "double", "list<int64>": "array<bigint>"}
    return ", ".join(f"{name} {types[kind]}" for name, kind in FLAT_COLUMNS)


def stage_table(steps: Any) -> pa.Table:
    """:func:`stage_metrics` as a pyarrow Table, one row per stage, one
    column per figure (:data:`FLAT_COLUMNS`)."""
    import pyarrow as pa

    return pa.Table.from_pylist([flat(s) for s in stage_metrics(steps)], schema=stage_schema())


def stage_frame(steps: pd.DataFrame) -> pd.DataFrame:
    """:func:`stage_table` of a DataFrame, as a DataFrame: the function a
    Spark job hands to ``groupBy(...).applyInPandas``."""
    return stage_table(steps).to_pandas()

