"""Metrics of a capture: per session step counts, cadence, step times and
loads per foot, their asymmetry, abnormal-gait events."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

from stridekit.gait import STAGE_KEYS, stage_metrics, walk_capture

from ._decode import Record, gait_results

ABNORMAL_KINDS = ("NO_LOAD", "HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING")
FEET = {1: "left", 2: "right"}


def _mean(values: Sequence[float]) -> float | None:
    return sum(values) / len(values) if values else None


def _asymmetry_pct(left: float | None, right: float | None) -> float | None:
    """100 × |L − R| / ((L + R) / 2); None when a side is missing or both are 0."""
    if left is None or right is None or left + right == 0:
        return None
    return 100.0 * abs(left - right) / ((left + right) / 2)


def sessions(records: Iterable[Record]) -> list[list[Record]]:
    """The gait results (as :func:`gait_results` gives them) split into
    sessions: maximal runs of consecutive gait results with the same sport id."""
    out: list[list[Record]] = []
    for g in gait_results(records):
        if out and out[-1][-1]["sportId"] == g["sportId"]:
            out[-1].append(g)
        else:
            out.append([g])
    return out


def cadence_spm(step_timestamps: Sequence[int]) -> float | None:
    """Steps per minute over the steps given: 60000 × (n − 1) / (last − first
    timestamp in ms); None for fewer than two steps or no time between them."""
    if len(step_timestamps) < 2:
        return None
    elapsed = step_timestamps[-1] - step_timestamps[0]
    if elapsed <= 0:
        return None
    return 60000.0 * (len(step_timestamps) - 1) / elapsed


def session_metrics(results: Sequence[Record]) -> dict[str, Any]:
    """The metrics of one session (a non-empty list of gait results)."""
    steps = [g for g in results if g["step"]]
    by_foot = {side: [g for g in steps if g["foot"] == foot] for foot, side in FEET.items()}
    step_time = {side: _mean([g["gaitDuration"] for g in feet]) for side, feet in by_foot.items()}
    load = {side: _mean([g["stepLoad"] for g in feet if g["stepLoad"] is not None]) for side, feet in by_foot.items()}
    abnormal = dict.fromkeys(ABNORMAL_KINDS, 0)
    for g in results:
        if g["abnormalGait"] in abnormal:
            abnormal[g["abnormalGait"]] += 1
    return {
        "sport_id": results[0]["sportId"],
        "steps": {side: len(feet) for side, feet in by_foot.items()},
        "walk_steps": sum(g["pattern"] == "WALK" for g in steps),
        "run_steps": sum(g["pattern"] == "RUN" for g in steps),
        "duration_s": (results[-1]["timestamp"] - results[0]["timestamp"]) / 1000,
        "cadence_spm": cadence_spm([g["timestamp"] for g in steps]),
        "step_time_ms": step_time,
        "step_time_asymmetry_pct": _asymmetry_pct(step_time["left"], step_time["right"]),
        "load": load,
        "load_asymmetry_pct": _asymmetry_pct(load["left"], load["right"]),
        "abnormal_events": abnormal,
    }


def metrics(records: Sequence[Record]) -> dict[str, Any]:
    """The metrics of a decoded capture, as ``stridekit-report --json`` prints them.

    ``{"messages": n, "max_belt_speed": s, "sessions": [{...}, ...], "gaps": [...]}``:
    the number of messages, the largest belt ``real_speed`` seen (None without
    belt data), one dict per session (see :func:`session_metrics`) with its
    ``"stages"`` (see :func:`stridekit.gait.stage_metrics`), and every msg_id
    missing from the capture. A value that cannot be computed (a foot without
    steps) is None.
    """
    speeds = [r["tmData"].get("realSpeed", 0) for r in records if r.get("kind") == "SensorApp" and "tmData" in r]
    rows, lost = walk_capture(records)
    stages = stage_metrics(rows)
    split = sessions(records)
    found_sessions = [{**session_metrics(s), "stages": []} for s in split]
    ids = [{g["msgId"] for g in s} for s in split]
    j = 0
    for stage in stages:  # in order: a stage goes to the session holding its first step
        for k in range(j, len(split)):
            if stage["first_msg_id"] in ids[k]:
                found_sessions[k]["stages"].append({key: stage[key] for key in STAGE_KEYS})
                j = k
                break
    return {
        "messages": len(records),
        "max_belt_speed": max(speeds) if speeds else None,
        "sessions": found_sessions,
        "gaps": lost,
    }
