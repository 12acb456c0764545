"""The step table: one row per gait result that names a foot, with the belt
state it was taken at, its session's stage and the messages lost around it."""

from __future__ import annotations

import datetime
import math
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


# The names of the enumeration values a step row holds (0, the default, is none).
FOOT_NAMES = {1: "LEFT_FOOT", 2: "RIGHT_FOOT"}
PATTERN_NAMES = {1: "WALK", 2: "RUN"}
ABNORMAL_NAMES = {1: "NO_LOAD", 2: "HANDRAIL_SUPPORTED", 3: "UNILATERAL_DRAGGING"}


@dataclass
class _Walk:
    """What the walk through a capture's messages carries from one message to the next."""

    last_msg_id: int | None = None  # of any message received
    missing: list[int] = field(default_factory=list)  # since the previous step
    lost: list[int] = field(default_factory=list)  # every msg_id missing so far
    events: list[str] = field(default_factory=list)  # foot-less events since the previous step
    belt: tuple[float, int] | None = None  # the last belt report: speed in km/h, gradient
    restarted: bool = False  # msg_id went back since the previous step: the device restarted
    keep: bool = False  # keep rows and gait results (a walk over a whole capture; a live view keeps none)
    rows: list[dict[str, Any]] = field(default_factory=list)  # the step rows
    # Every gait result in the order received: the step rows and, with foot None, those without a foot.
    gait: list[dict[str, Any]] = field(default_factory=list)


def _as_record(message: Any) -> tuple[Record, float | None]:
    """A message (a decoded record, or an object with ``kind`` and
    ``to_dict()``) as a record, and when it was received (epoch seconds)."""
    if isinstance(message, Mapping):
        return message, message.get("received_at")
    item = message.to_dict()
    if isinstance(item, Mapping) and "Treadmill" in item:  # the stream envelope
        ((kind, item),) = item["Treadmill"].items()
    else:
        kind = message.kind
    return {"kind": kind, **item}, getattr(message, "received_at", None)


def _order(walk: _Walk, msg_id: int) -> bool:
    """Notes a received msg_id; True when msg_ids are missing just before it."""
    last = walk.last_msg_id
    gap = False
    if last is not None and msg_id > last + 1:
        walk.missing += range(last + 1, msg_id)
        walk.lost += range(last + 1, msg_id)
        gap = True
    elif last is not None and msg_id < last:
        walk.missing.clear()  # the device restarted: its numbering starts afresh
        walk.restarted = True
    walk.last_msg_id = msg_id
    return gap


def _gait(walk: _Walk, device_id: str, received_at: float | None, gap: bool, msg_id: int, foot: str | None,
          pattern: str | None, abnormal: str | None, timestamp: int, sport_id: int, runtime: int, duration: int,
          load: float | None) -> dict[str, Any] | None:  # fmt: skip
    """The step row of a gait result (None without a foot), kept in ``walk``."""
    if foot is None:
        if abnormal is not None:
            walk.events.append(abnormal)
        if walk.keep:
            walk.gait.append({"msg_id": msg_id, "timestamp_ms": timestamp, "sport_id": sport_id, "foot": None,
                              "pattern": pattern, "step_time_ms": duration, "step_load": load,
                              "abnormal_gait": abnormal})  # fmt: skip
        return None
    belt = walk.belt
    row = {
        "device_id": device_id,
        "msg_id": msg_id,
        "timestamp_ms": timestamp,
        "received_at": (
            None if received_at is None else datetime.datetime.fromtimestamp(received_at, datetime.timezone.utc)
        ),
        "sport_id": sport_id,
        "sport_runtime_s": runtime,
        "foot": foot,
        "pattern": pattern,
        "step_time_ms": duration,
        "step_load": load,
        "belt_speed_kmh": None if belt is None else belt[0],
        "gradient": None if belt is None else belt[1],
        "stage": 0,  # set once the session's steps are known
        "gap_before": gap,
        "abnormal_gait": abnormal,
        "events_before": walk.events,
        "missing_before": walk.missing,
        "_restarted": walk.restarted,
    }
    walk.events, walk.missing, walk.restarted = [], [], False
    if walk.keep:
        walk.rows.append(row)
        walk.gait.append(row)
    return row


def step_row(record: Record, received_at: float | None, walk: _Walk, device_id: str) -> dict[str, Any] | None:
    """The step row of one message given as a record (the JSON item with its
    kind), or None when it is not a gait result that names a foot. Keeps
    ``walk`` up to date: lost msg_ids, belt state, events between steps."""
    kind = record.get("kind")
    msg_id = record.get("msgId")
    gap = _order(walk, msg_id) if msg_id else False  # 0 (absent) carries no order; DFU frames have none
    if kind == "SensorApp" and "tmData" in record:
        belt = record["tmData"]
        walk.belt = (belt.get("realSpeed", 0) / 100, belt.get("gradient", 0))
        return None
    if kind != "AnalysisResult":
        return None
    foot = record.get("foot")
    # A load that is not a number (NaN, infinite) has no JSON form: null, left out of the means.
    load = record.get("stepLoad", 0.0)
    return _gait(walk, device_id, received_at, gap, msg_id or 0, foot if foot in FEET else None,
                 record.get("pattern"), record.get("abnormalGait"), record.get("timestamp", 0),
                 record.get("sportId", 0), record.get("sportRuntime", 0), record.get("gaitDuration", 0),
                 None if load is None else float(load))  # fmt: skip


def _typed_step_row(message: Any, walk: _Walk, device_id: str) -> dict[str, Any] | None:
    """:func:`step_row` of a typed message (:class:`stridekit.Message`), read
    from its attributes. A gait result with a value the schema does not name
    (a plain int) is left out as a record has it (it has no JSON form): its
    msg_id is missing, so no interval across it enters cadence or stride time
    (it may be a step)."""
    kind = message.kind
    msg_id = message.msg_id
    if kind == "AnalysisResult":
        ga = message.ga_result
        foot, pattern, abnormal = ga.foot, ga.pattern, ga.abnormal_gait
        if type(foot) is int or type(pattern) is int or type(abnormal) is int:
            return None
        gap = _order(walk, msg_id) if msg_id else False
        load = ga.step_load
        return _gait(walk, device_id, message.received_at, gap, msg_id or 0, FOOT_NAMES.get(foot),
                     PATTERN_NAMES.get(pattern), ABNORMAL_NAMES.get(abnormal), ga.timestamp, ga.sport_id,
                     ga.sport_runtime, ga.gait_duration, load if math.isfinite(load) else None)  # fmt: skip
    if msg_id:
        _order(walk, msg_id)
    if kind == "SensorApp":
        belt = message.tm_data
        if belt is not None:
            walk.belt = (belt.real_speed / 100, belt.gradient)
    return None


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
    walk = walk_messages(messages, device_id=device_id)
    return walk.rows, walk.lost


def walk_messages(messages: Iterable[Any], *, device_id: str = "capture") -> _Walk:
    """The walk through messages in the order received: ``.rows`` the step
    rows, ``.lost`` every msg_id missing, ``.gait`` every gait result (the
    step rows and, with ``foot`` None, those without a foot). Messages are
    records (:func:`stridekit.report.decode`), typed messages (read from
    their attributes) or objects with ``kind`` and ``to_dict()``."""
    walk = _Walk(keep=True)
    for message in messages:
        if isinstance(message, Mapping):
            step_row(message, message.get("received_at"), walk, device_id)
        elif hasattr(message, "ga_result"):
            _typed_step_row(message, walk, device_id)
        else:
            try:
                record, received_at = _as_record(message)
            except RuntimeError:  # an enumeration value the schema does not name: no JSON form
                continue
            step_row(record, received_at, walk, device_id)
    rows = walk.rows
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
    return walk


def _messages(source: Source, device_id: str | None) -> tuple[Iterable[Any], str]:
    if isinstance(source, (str, os.PathLike)):
        from stridekit._capture import read_capture

        # A pcapng capture gives each message's time of arrival.
        name = device_id or os.path.splitext(os.path.basename(os.fspath(source)))[0]
        return read_capture(source), name
    if isinstance(source, (bytes, bytearray, memoryview)):
        import io

        from stridekit._capture import stream_messages

        # Typed messages, read from their attributes (raw bytes or a pcapng recording).
        name = device_id or "capture"
        return stream_messages(io.BufferedReader(io.BytesIO(source)), name=name, feeds=[]), name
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
