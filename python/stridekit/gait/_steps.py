"""The step table: one row per gait result that names a foot, with the belt
state it was taken at, its session's stage and the messages lost around it."""

from __future__ import annotations

import datetime
import os
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    import pyarrow as pa

# A message as the report's decoder gives it: the JSON item with its kind
# added ({"kind": "AnalysisResult", "msgId": 10, "foot": "LEFT_FOOT", ...}).
Record = Mapping[str, Any]
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, Iterable[Any]]

FEET = ("LEFT_FOOT", "RIGHT_FOOT")
PATTERNS = ("WALK", "RUN")
ABNORMAL_KINDS = ("NO_LOAD", "HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING")
# A run of fewer consecutive steps of one pattern is no stage of its own.
MIN_STAGE_STEPS = 4

# The columns of the step table, in order, with what they hold. The last
# three carry what happened between a step and the one before it, so that
# the table alone is enough to compute every stage figure.
COLUMNS = {
    "device_id": "the device (for a capture file: its name without the extension)",
    "msg_id": "the gait result's msg_id",
    "timestamp_ms": "the gait result's timestamp: milliseconds on the device clock",
    "received_at": "when the host received it (UTC), from the capture; null for raw captures",
    "sport_id": "the session's sport id",
    "sport_runtime_s": "seconds since the session started, as the device counts them",
    "foot": "LEFT_FOOT or RIGHT_FOOT",
    "pattern": "WALK, RUN, or null when the device sent none",
    "step_time_ms": "gait_duration: the duration of this step in milliseconds",
    "step_load": "step_load as the device sends it (no unit given by the device); null when not a number",
    "belt_speed_kmh": "real_speed of the last belt report before the step, in km/h; null before the first",
    "gradient": "gradient of the last belt report before the step, as sent; null before the first",
    "stage": "the stage (1, 2, ... over the whole capture) this step belongs to",
    "gap_before": "true when a msg_id is missing between the previous message received and this one",
    "abnormal_gait": "the abnormal-gait kind this gait result carries, or null",
    "events_before": "abnormal-gait kinds of gait results without a foot received since the previous step",
    "missing_before": "msg_ids not received between the previous step and this one",
}


def schema() -> pa.Schema:
    """The Arrow schema of the step table."""
    import pyarrow as pa

    fields: list[pa.Field[Any]] = [
        pa.field("device_id", pa.string()),
        pa.field("msg_id", pa.int64()),
        pa.field("timestamp_ms", pa.int64()),
        pa.field("received_at", pa.timestamp("us", tz="UTC")),
        pa.field("sport_id", pa.int64()),
        pa.field("sport_runtime_s", pa.int64()),
        pa.field("foot", pa.string()),
        pa.field("pattern", pa.string()),
        pa.field("step_time_ms", pa.int64()),
        pa.field("step_load", pa.float64()),
        pa.field("belt_speed_kmh", pa.float64()),
        pa.field("gradient", pa.int64()),
        pa.field("stage", pa.int64()),
        pa.field("gap_before", pa.bool_()),
        pa.field("abnormal_gait", pa.string()),
        pa.field("events_before", pa.list_(pa.string())),
        pa.field("missing_before", pa.list_(pa.int64())),
    ]
    return pa.schema(fields)


@dataclass
class _Walk:
    """What the walk through a capture's messages carries from one message to the next."""

    last_msg_id: int | None = None  # of any message received
    missing: list[int] = field(default_factory=list)  # since the previous step
    lost: list[int] = field(default_factory=list)  # every msg_id missing so far
    events: list[str] = field(default_factory=list)  # foot-less events since the previous step
    belt: Record | None = None  # the last belt report
    restarted: bool = False  # msg_id went back since the previous step: the device restarted


def _as_record(message: Any) -> tuple[Record, float | None]:
    """A message (a decoded record, or a typed message with ``kind`` and
    ``to_dict()``) as a record, and when it was received (epoch seconds)."""
    if isinstance(message, Mapping):
        return message, message.get("received_at")
    item = message.to_dict()
    if isinstance(item, Mapping) and "Treadmill" in item:  # the stream envelope
        ((kind, item),) = item["Treadmill"].items()
    else:
        kind = message.kind
    return {"kind": kind, **item}, getattr(message, "received_at", None)


def step_row(record: Record, received_at: float | None, walk: _Walk, device_id: str) -> dict[str, Any] | None:
    """The step row of one message, or None when it is not a gait result
    that names a foot. Keeps ``walk`` up to date: lost msg_ids, belt state,
    events between steps. The one place that reads a message's fields."""
    kind = record.get("kind")
    msg_id = record.get("msgId")
    gap = False
    if msg_id:  # 0 (absent) carries no order; DFU frames have none
        last = walk.last_msg_id
        if last is not None and msg_id > last + 1:
            walk.missing += range(last + 1, msg_id)
            walk.lost += range(last + 1, msg_id)
            gap = True
        elif last is not None and msg_id < last:
            walk.missing.clear()  # the device restarted: its numbering starts afresh
            walk.restarted = True
        walk.last_msg_id = msg_id
    if kind == "SensorApp" and "tmData" in record:
        walk.belt = record["tmData"]
        return None
    if kind != "AnalysisResult":
        return None
    abnormal = record.get("abnormalGait")
    foot = record.get("foot")
    if foot not in FEET:
        if abnormal is not None:
            walk.events.append(abnormal)
        return None
    belt = walk.belt
    row = {
        "device_id": device_id,
        "msg_id": msg_id or 0,
        "timestamp_ms": record.get("timestamp", 0),
        "received_at": (
            None if received_at is None else datetime.datetime.fromtimestamp(received_at, datetime.timezone.utc)
        ),
        "sport_id": record.get("sportId", 0),
        "sport_runtime_s": record.get("sportRuntime", 0),
        "foot": foot,
        "pattern": record.get("pattern"),
        "step_time_ms": record.get("gaitDuration", 0),
        # A load that is not a number (NaN, infinite) has no JSON form: null, left out of the means.
        "step_load": None if (load := record.get("stepLoad", 0.0)) is None else float(load),
        "belt_speed_kmh": None if belt is None else belt.get("realSpeed", 0) / 100,
        "gradient": None if belt is None else belt.get("gradient", 0),
        "stage": 0,  # set once the session's steps are known
        "gap_before": gap,
        "abnormal_gait": abnormal,
        "events_before": walk.events,
        "missing_before": walk.missing,
        "_restarted": walk.restarted,
    }
    walk.events, walk.missing, walk.restarted = [], [], False
    return row


def _stages_of_session(rows: list[dict[str, Any]]) -> list[list[dict[str, Any]]]:
    """The session's steps split into stages: maximal runs of one pattern,
    a run of fewer than MIN_STAGE_STEPS steps merged into the stage before
    it (into the one after it at the start of the session), and neighbours
    of one pattern joined (a blip inside a walk does not split the walk)."""
    runs: list[list[dict[str, Any]]] = []
    for row in rows:
        if runs and runs[-1][-1]["pattern"] == row["pattern"]:
            runs[-1].append(row)
        else:
            runs.append([row])
    stages: list[list[dict[str, Any]]] = []
    leading: list[dict[str, Any]] = []  # short runs before the first stage
    for run in runs:
        if len(run) < MIN_STAGE_STEPS:
            if stages:
                stages[-1] += run
            else:
                leading += run
        elif stages and stages[-1][0]["pattern"] == run[0]["pattern"]:
            stages[-1] += run
        else:
            stages.append(leading + run)
            leading = []
    if leading:  # no run is long enough: the session is one stage
        stages.append(leading)
    return stages


def stage_pattern(rows: list[Mapping[str, Any]]) -> str | None:
    """A stage's pattern: that of its longest run of one pattern (the first
    of equal ones); a merged blip does not change it."""
    best, best_len, current, current_len = None, 0, None, 0
    for row in rows:
        if current_len and row["pattern"] == current:
            current_len += 1
        else:
            current, current_len = row["pattern"], 1
        if current_len > best_len:
            best, best_len = current, current_len
    return best


def step_rows(messages: Iterable[Any], *, device_id: str = "capture") -> list[dict[str, Any]]:
    """The rows of the step table (see :data:`COLUMNS`) of messages in the
    order received, as plain dicts: what :func:`steps` makes a table of,
    without needing pyarrow."""
    return walk_capture(messages, device_id=device_id)[0]


def walk_capture(messages: Iterable[Any], *, device_id: str = "capture") -> tuple[list[dict[str, Any]], list[int]]:
    """The step rows of messages in the order received, and every msg_id
    missing among them (a smaller msg_id than the last starts the count
    afresh: the device restarted)."""
    walk = _Walk()
    rows = []
    for message in messages:
        try:
            record, received_at = _as_record(message)
        except RuntimeError:  # an enumeration value the schema does not name: no JSON form
            continue
        row = step_row(record, received_at, walk, device_id)
        if row is not None:
            rows.append(row)
    # Sessions: runs of one sport id, cut where the device restarted.
    sessions: list[list[dict[str, Any]]] = []
    for row in rows:
        if sessions and sessions[-1][-1]["sport_id"] == row["sport_id"] and not row["_restarted"]:
            sessions[-1].append(row)
        else:
            sessions.append([row])
    number = 0
    for session in sessions:
        for stage in _stages_of_session(session):
            number += 1
            for row in stage:
                row["stage"] = number
    for row in rows:
        del row["_restarted"]
    return rows, walk.lost


def _messages(source: Source, device_id: str | None) -> tuple[Iterable[Any], str]:
    if isinstance(source, (str, os.PathLike)):
        from stridekit._capture import read_capture

        # A pcapng capture gives each message's time of arrival.
        name = device_id or os.path.splitext(os.path.basename(os.fspath(source)))[0]
        return read_capture(source), name
    if isinstance(source, (bytes, bytearray, memoryview)):
        from stridekit.report._decode import decode

        return decode(source, device_id=device_id or "capture"), device_id or "capture"
    return source, device_id or "capture"


def steps(source: Source, *, device_id: str | None = None) -> pa.Table:
    """The step table of a capture: a ``pyarrow.Table`` with one row per gait
    result that names a foot, in the order received (``.to_pandas()`` gives a
    DataFrame).

    ``source`` is a capture file (its path), the bytes of one, or messages in
    the order received (records of :func:`stridekit.report.decode`). The
    columns and their units are in :data:`COLUMNS`; ``device_id`` names the
    device in every row (default: the file's name without its extension).
    """
    import pyarrow as pa

    messages, name = _messages(source, device_id)
    return pa.Table.from_pylist(step_rows(messages, device_id=name), schema=schema())


def iter_devices(rows: Iterable[Mapping[str, Any]]) -> Iterator[list[Mapping[str, Any]]]:
    """Rows grouped by device, in the order each device first appears."""
    groups: dict[Any, list[Mapping[str, Any]]] = {}
    for row in rows:
        groups.setdefault(row["device_id"], []).append(row)
    yield from groups.values()
