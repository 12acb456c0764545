"""Metrics of a capture: per session step counts, cadence, step times and
loads per foot, their asymmetry, abnormal-gait events, and the figures of
every stage; all computed by stridekit.gait from the capture's gait results."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

from stridekit.gait import STAGE_KEYS, cadence_spm, session_figures, stage_metrics, walk_messages

from ._decode import Record, gait_results

__all__ = ["ABNORMAL_KINDS", "cadence_spm", "metrics", "session_metrics", "sessions"]

ABNORMAL_KINDS = ("NO_LOAD", "HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING")
FEET = {1: "LEFT_FOOT", 2: "RIGHT_FOOT"}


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


def _split(gait: Sequence[dict[str, Any]]) -> list[list[dict[str, Any]]]:
    """Gait results (rows of the walk) split into sessions, as :func:`sessions`."""
    out: list[list[dict[str, Any]]] = []
    for g in gait:
        if out and out[-1][-1]["sport_id"] == g["sport_id"]:
            out[-1].append(g)
        else:
            out.append([g])
    return out


def session_metrics(results: Sequence[Record]) -> dict[str, Any]:
    """The metrics of one session (a non-empty list of gait results as
    :func:`gait_results` gives them): :func:`stridekit.gait.session_figures`."""
    return session_figures(
        [
            {"msg_id": g["msgId"], "timestamp_ms": g["timestamp"], "sport_id": g["sportId"],
             "foot": FEET.get(g["foot"]), "pattern": g["pattern"],
             "step_time_ms": g["gaitDuration"] if g["step"] else 0, "step_load": g["stepLoad"],
             "abnormal_gait": g["abnormalGait"]}
            for g in results
        ]
    )  # fmt: skip


def metrics(records: Sequence[Record]) -> dict[str, Any]:
    """The metrics of a decoded capture, as ``stridekit-report --json`` prints them.

    ``{"messages": n, "max_belt_speed": s, "sessions": [{...}, ...], "gaps": [...]}``:
    the number of messages, the largest belt ``real_speed`` seen (None without
    belt data), one dict per session (see :func:`stridekit.gait.session_figures`)
    with its ``"stages"`` (see :func:`stridekit.gait.stage_metrics`), and every
    msg_id missing from the capture. A value that cannot be computed (a foot
    without steps) is None.
    """
    # Every belt report counts, also those after the last step: the step table holds only the belt state at a step.
    speeds = [r["tmData"].get("realSpeed", 0) for r in records if r.get("kind") == "SensorApp" and "tmData" in r]
    walk = walk_messages(records)
    stages = stage_metrics(walk.rows)
    split = _split(walk.gait)
    found_sessions = [{**session_figures(s), "stages": []} for s in split]
    ids = [{g["msg_id"] for g in s} for s in split]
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
        "gaps": walk.lost,
    }
