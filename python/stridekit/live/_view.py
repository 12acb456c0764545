"""What the live page shows of one device: the last minutes of its belt,
steps, cadence, abnormal-gait events, lost messages and link changes, and its
current figures (belt, last steps, the session, the current stage as in the
report, link health). Built as messages arrive; handed to the page in batches."""

from __future__ import annotations

import asyncio
import contextlib
import math
import time
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from stridekit._core import Message, get_device_info
from stridekit._links import DeviceError
from stridekit.gait import ABNORMAL_KINDS, stage_figures, step_row
from stridekit.gait._steps import _as_record, _stages_of_session, _Walk

if TYPE_CHECKING:
    from stridekit._device import Device

# The last steps that the running cadence is computed over.
CADENCE_STEPS = 10
# A belt point is kept when speed, gradient or state change, or this many seconds after the last one.
BELT_REPEAT_S = 1.0
SIDES = {"LEFT_FOOT": "L", "RIGHT_FOOT": "R"}

# The series of the page, each a list of points whose first item is the time
# the host received it (seconds since the epoch):
#   belt     [t, speed km/h, gradient (as sent), belt state, target speed km/h]
#   steps    [t, "L" or "R", step time ms, step load (as sent), msg_id, pattern]
#   cadence  [t, steps/min over the last CADENCE_STEPS steps]
#   events   [t, abnormal-gait kind, "L", "R" or None, msg_id]
#   lost     [t, [msg_ids missing just before the message received at t]]
#   link     [t, link state]
SERIES = ("belt", "steps", "cadence", "events", "lost", "link")
LINK_STATES = ("connecting", "connected", "down", "ended")


def finite(value: Any) -> Any:
    """``value`` with every float that is not finite (NaN, infinity) as None,
    through dicts, lists and tuples: what JSON can carry to the page."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


class DeviceView:
    """One device on the page. ``on_message`` for each message received;
    ``poll`` once per batch reads the link; ``take_update`` and ``snapshot``
    give what the page needs."""

    def __init__(self, key: str, url: str, *, history_s: float, clock: Callable[[], float] = time.time) -> None:
        self.key = key
        self.url = url
        self.history_s = history_s
        self.clock = clock
        self.series: dict[str, deque[list[Any]]] = {name: deque() for name in SERIES}
        self.fresh: dict[str, list[list[Any]]] = {name: [] for name in SERIES}
        self.device: Device | None = None
        # The step table of the current session, from the first step of its current stage on.
        self._walk = _Walk()
        self._session: list[dict[str, Any]] = []
        self._stages_before = 0  # stages of the session already complete (their rows dropped)
        self._recent: deque[dict[str, Any]] = deque(maxlen=CADENCE_STEPS)
        self._stage_stale = False
        self._stage: dict[str, Any] | None = None
        self._sessions = 0
        self._totals = self._no_totals(None)
        self._belt: dict[str, Any] | None = None
        self._last_belt_point: list[Any] | None = None
        self._last_step: dict[str, dict[str, Any] | None] = {"L": None, "R": None}
        self._cadence: float | None = None
        self._events = dict.fromkeys(ABNORMAL_KINDS, 0)
        self._last_event: list[Any] | None = None
        self._lost = 0
        self._info: dict[str, str] | None = None
        self._messages = 0
        self._last_message_at: float | None = None
        self._state = "connecting"
        self._state_since = clock()
        self._error: str | None = None
        self._stats: dict[str, int] = {}
        self._connections_asked = 0
        self._asking: asyncio.Task[None] | None = None
        self._figures_changed = True
        self._mark_link(self._state_since)

    @staticmethod
    def _no_totals(sport_id: int | None) -> dict[str, Any]:
        return {"sport_id": sport_id, "steps_left": 0, "steps_right": 0, "walk_steps": 0, "run_steps": 0,
                "first_timestamp_ms": None, "last_timestamp_ms": None}  # fmt: skip

    # ---- messages ------------------------------------------------------------------

    def _add(self, name: str, point: list[Any]) -> None:
        point = finite(point)
        self.series[name].append(point)
        self.fresh[name].append(point)

    def on_message(self, message: Message) -> None:
        now = message.received_at if message.received_at is not None else self.clock()
        self._messages += 1
        self._last_message_at = now
        self._figures_changed = True
        kind = message.kind
        if message.device_info is not None:
            info = message.device_info
            self._info = {"serial": info.serial_number, "firmware": info.firmware_revision}
        if kind == "AnalysisResult" or message.tm_data is not None:
            try:
                record, _ = _as_record(message)
            except RuntimeError:  # an enumeration value without a name: left out, as from the step table
                return
        else:
            record = {"kind": kind, "msgId": message.msg_id or 0}
        row = step_row(record, now, self._walk, self.key)
        if self._walk.lost:
            self._add("lost", [now, list(self._walk.lost)])
            self._lost += len(self._walk.lost)
            self._walk.lost.clear()
        if "tmData" in record:
            self._on_belt(now, record["tmData"])
        if kind == "AnalysisResult":
            abnormal = record.get("abnormalGait")
            if abnormal is not None:
                event = [now, abnormal, SIDES.get(record.get("foot", "")), record.get("msgId")]
                self._add("events", event)
                self._events[abnormal] = self._events.get(abnormal, 0) + 1
                self._last_event = event
        if row is not None:
            self._on_step(now, row)

    def _on_belt(self, now: float, belt: dict[str, Any]) -> None:
        self._belt = belt
        point = [now, belt.get("realSpeed", 0) / 100, belt.get("gradient", 0), belt.get("st"),
                 belt.get("targetSpeed", 0) / 100]  # fmt: skip
        last = self._last_belt_point
        if last is None or last[1:] != point[1:] or now - last[0] >= BELT_REPEAT_S:
            self._add("belt", point)
            self._last_belt_point = point

    def _on_step(self, now: float, row: dict[str, Any]) -> None:
        restarted = row.pop("_restarted")
        if self._sessions == 0 or restarted or self._totals["sport_id"] != row["sport_id"]:
            self._session, self._stages_before, self._stage = [], 0, None
            self._recent.clear()
            self._sessions += 1
            self._totals = self._no_totals(row["sport_id"])
        self._session.append(row)
        self._recent.append(row)
        side = SIDES[row["foot"]]
        totals = self._totals
        totals["steps_left" if side == "L" else "steps_right"] += 1
        if row["pattern"] == "WALK":
            totals["walk_steps"] += 1
        elif row["pattern"] == "RUN":
            totals["run_steps"] += 1
        if totals["first_timestamp_ms"] is None:
            totals["first_timestamp_ms"] = row["timestamp_ms"]
        totals["last_timestamp_ms"] = row["timestamp_ms"]
        self._last_step[side] = {"step_time_ms": row["step_time_ms"], "step_load": row["step_load"],
                                 "pattern": row["pattern"], "t": now}  # fmt: skip
        self._add("steps", [now, side, row["step_time_ms"], row["step_load"], row["msg_id"], row["pattern"]])
        cadence = stage_figures(list(self._recent))["cadence_spm"] if len(self._recent) > 1 else None
        self._cadence = cadence
        if cadence is not None:
            self._add("cadence", [now, cadence])
        self._stage_stale = True

    def _current_stage(self) -> dict[str, Any] | None:
        """The figures of the session's current stage, as the report computes them."""
        if self._stage_stale and self._session:
            stages = _stages_of_session(self._session)
            if len(stages) > 1:  # the stages before the last one are complete: their rows go
                self._stages_before += len(stages) - 1
                self._session = list(stages[-1])
            figures = stage_figures(stages[-1])
            self._stage = {"number": self._stages_before + 1, **figures}
            self._stage_stale = False
        return self._stage

    # ---- the link --------------------------------------------------------------------

    def _mark_link(self, now: float) -> None:
        self._add("link", [now, self._state])

    def _set_state(self, state: str, now: float) -> None:
        if state != self._state:
            self._state, self._state_since = state, now
            self._figures_changed = True
            self._mark_link(now)

    def attach(self, device: Device) -> None:
        """The device is open (connected)."""
        self.device = device
        self._connections_asked = 0
        self._error = None
        self.poll()

    def failed(self, problem: str) -> None:
        """Connecting failed (the device could not be opened): the link is down while it is tried again."""
        self._error = problem
        self._figures_changed = True
        self._set_state("down", self.clock())

    def ended(self, problem: str | None) -> None:
        """The device's source ended (or it stopped for ``problem``): no more messages."""
        self._error = problem
        if self.device is not None:
            self._stats = self.device.stats
        self._figures_changed = True
        self._set_state("ended", self.clock())

    def poll(self) -> None:
        """Reads the device's link state and counters; asks a newly connected device for its information."""
        device = self.device
        if device is None or self._state == "ended":
            return
        now = self.clock()
        state = {"connected": "connected", "connecting": "down", "closed": "ended"}[device.state]
        self._set_state(state, now)
        stats = device.stats
        if stats != self._stats:
            self._stats = stats
            self._figures_changed = True
        if state == "connected" and device.connections > self._connections_asked and self._asking is None:
            self._connections_asked = device.connections
            self._asking = asyncio.get_running_loop().create_task(self._ask_info(device))

    async def _ask_info(self, device: Device) -> None:
        try:
            with contextlib.suppress(DeviceError):  # a capture or a link that just went down takes no request
                await device.send(get_device_info())
        finally:
            self._asking = None

    async def aclose(self) -> None:
        task = self._asking
        if task is not None:
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task

    # ---- what the page gets -----------------------------------------------------------

    def _trim(self, now: float) -> None:
        oldest = now - self.history_s
        for name, points in self.series.items():
            keep_last = name in ("belt", "link")  # the value in effect at the window's start
            while points and points[0][0] < oldest and (not keep_last or (len(points) > 1 and points[1][0] < oldest)):
                points.popleft()

    def figures(self) -> dict[str, Any]:
        """The current figures: every number with its unit in its key."""
        belt = self._belt
        totals = self._totals
        duration = None
        if totals["first_timestamp_ms"] is not None:
            duration = (totals["last_timestamp_ms"] - totals["first_timestamp_ms"]) / 1000
        stats = self._stats
        figures: dict[str, Any] = finite({
            "info": self._info,
            "belt": None if belt is None else {
                "speed_kmh": belt.get("realSpeed", 0) / 100,
                "target_kmh": belt.get("targetSpeed", 0) / 100,
                "gradient": belt.get("gradient", 0),
                "state": belt.get("st"),
            },
            "last_step": self._last_step,
            "cadence_spm": self._cadence,
            "session": None if self._sessions == 0 else {**totals, "duration_s": duration, "number": self._sessions},
            "stage": self._current_stage(),
            "events": self._events,
            "last_event": self._last_event,
            "link": {
                "state": self._state,
                "since": self._state_since,
                "error": self._error,
                "connections": self.device.connections if self.device is not None else 0,
                "messages": self._messages,
                "last_message_at": self._last_message_at,
                "lost_messages": self._lost,
                "frames": stats.get("frames", 0),
                "crc_failures": stats.get("crc_failures", 0),
                "decode_failures": stats.get("decode_failures", 0),
                "bytes": stats.get("bytes", 0),
                "bytes_skipped": stats.get("bytes_skipped", 0),
            },
        })  # fmt: skip
        return figures

    def take_update(self, now: float) -> dict[str, Any] | None:
        """What changed since the last call (new points, and the figures when
        any changed), or None when nothing did."""
        self._trim(now)
        fresh = {name: points for name, points in self.fresh.items() if points}
        if not fresh and not self._figures_changed:
            return None
        self.fresh = {name: [] for name in SERIES}
        self._figures_changed = False
        return {"key": self.key, "append": fresh, "figures": self.figures()}

    def snapshot(self, now: float) -> dict[str, Any]:
        """Everything the page shows of the device: the last ``history_s`` seconds and the figures."""
        self._trim(now)
        return {"key": self.key, "url": self.url, "series": {name: list(points) for name, points in self.series.items()},
                "figures": self.figures()}  # fmt: skip
