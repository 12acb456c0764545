"""Plots of a capture on one time axis, and the self-contained HTML report."""

from __future__ import annotations

import base64
import datetime
import html
import io
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import stridekit

from stridekit.gait import walk_capture

from ._decode import Record, gait_results
from ._metrics import ABNORMAL_KINDS, cadence_spm, metrics, sessions

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

CADENCE_WINDOW = 10  # steps
ASYMMETRY_WINDOW = 10  # steps
LOST_COLOUR = "#d62728"
LEFT_COLOUR, RIGHT_COLOUR = "#1f6fb4", "#e0702a"
ABNORMAL_LABELS = {"NO_LOAD": "no load", "HANDRAIL_SUPPORTED": "handrail supported", "UNILATERAL_DRAGGING": "unilateral dragging"}
ABNORMAL_STYLE = {"NO_LOAD": ("v", "#7a3db8"), "HANDRAIL_SUPPORTED": ("s", "#c0392b"), "UNILATERAL_DRAGGING": ("D", "#2a8c4a")}

# The plots, in the order of the report: name, title.
PLOTS = (
    ("belt", "Belt speed and gradient"),
    ("step_time", "Step duration per step, left and right"),
    ("step_load", "Step load per step, left and right"),
    ("cadence", f"Cadence over a rolling {CADENCE_WINDOW}-step window"),
    ("asymmetry", f"Step-time asymmetry over a rolling {ASYMMETRY_WINDOW}-step window"),
    ("abnormal", "Abnormal-gait events"),
)


def timeline(records: Sequence[Record]) -> list[float] | None:
    """The time of every record in seconds from the first gait result, on the
    device clock of the gait results. Messages without a clock of their own
    (belt reports, ...) are placed between the gait results received before
    and after them, in proportion to their position; before the first or
    after the last gait result they take its time. None without gait results."""
    anchors = [(i, r.get("timestamp", 0)) for i, r in enumerate(records) if r.get("kind") == "AnalysisResult"]
    if not anchors:
        return None
    origin = anchors[0][1]
    times: list[float] = []
    k = 0  # anchors[k] is the first anchor at or after index i
    for i in range(len(records)):
        while k < len(anchors) and anchors[k][0] < i:
            k += 1
        if k == len(anchors):
            t = anchors[-1][1]
        elif k == 0 or anchors[k][0] == i:
            t = anchors[k][1]
        else:
            (i0, t0), (i1, t1) = anchors[k - 1], anchors[k]
            t = t0 + (t1 - t0) * (i - i0) / (i1 - i0)
        times.append((t - origin) / 1000)
    return times


def lost_times(records: Sequence[Record], x: Sequence[float]) -> list[tuple[int, float]]:
    """Every msg_id missing from the capture, with the time of the message
    received just after it (on the axis ``x`` of the records)."""
    out = []
    last: int | None = None
    for i, r in enumerate(records):
        msg_id = r.get("msgId")
        if not msg_id:
            continue
        if last is not None and msg_id > last + 1:
            out += [(lost, x[i]) for lost in range(last + 1, msg_id)]
        last = msg_id
    return out


def _matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'stridekit[report]'") from None
    return matplotlib


def figures(records: Sequence[Record]) -> dict[str, Figure]:
    """The report's plots as matplotlib figures, keyed by name ("belt",
    "step_time", "step_load", "cadence", "abnormal"), all on one time axis
    (seconds from the first gait result). Needs matplotlib; uses no pyplot
    state, so it is safe in notebooks and threads."""
    _matplotlib()
    from matplotlib.figure import Figure

    times = timeline(records)
    figs: dict[str, Figure] = {}
    axes: dict[str, Axes] = {}
    for name, title in PLOTS:
        fig = Figure(figsize=(10, 2.7), dpi=100)
        # The same margins in every plot: their time axes line up on the page.
        fig.subplots_adjust(left=0.15, right=0.92, top=0.88, bottom=0.18)
        ax = fig.add_subplot()
        ax.set_title(title, loc="left", fontsize=11)
        ax.grid(True, alpha=0.3)
        ax.set_xlabel("time (s)" if times is not None else "message number")
        figs[name], axes[name] = fig, ax

    x = times if times is not None else [float(i) for i in range(len(records))]

    # Belt speed (real_speed is in units of 10 m/h) and gradient.
    belt = [(x[i], r["tmData"]) for i, r in enumerate(records) if r.get("kind") == "SensorApp" and "tmData" in r]
    ax = axes["belt"]
    ax.set_ylabel("speed (km/h)")
    if belt:
        ax.plot([t for t, _ in belt], [d.get("realSpeed", 0) / 100 for _, d in belt], drawstyle="steps-post",
                color="#1d3557", label="belt speed")
        gradient_ax = ax.twinx()
        gradient_ax.plot([t for t, _ in belt], [d.get("gradient", 0) for _, d in belt], drawstyle="steps-post",
                         color="#8d99ae", linestyle="--", label="gradient")
        gradient_ax.set_ylabel("gradient (as sent)")
        lines = ax.get_lines() + gradient_ax.get_lines()
        ax.legend(lines, [str(line.get_label()) for line in lines], loc="upper right", fontsize=8)
    else:
        _no_data(ax, "no belt data")

    gait = gait_results(records)
    gait_x = [x[i] for i, r in enumerate(records) if r.get("kind") == "AnalysisResult"]
    steps = [(t, g) for t, g in zip(gait_x, gait) if g["step"]]
    for name, field, label in (("step_time", "gaitDuration", "step duration (ms)"), ("step_load", "stepLoad", "step load (as sent)")):
        ax = axes[name]
        ax.set_ylabel(label)
        for foot, side, colour in ((1, "left", LEFT_COLOUR), (2, "right", RIGHT_COLOUR)):
            points = [(t, g[field]) for t, g in steps if g["foot"] == foot and g[field] is not None]
            ax.plot([t for t, _ in points], [v for _, v in points], "o-", markersize=3, linewidth=0.8,
                    color=colour, label=side)
        if steps:
            ax.legend(loc="upper right", fontsize=8)
        else:
            _no_data(ax, "no steps")

    ax = axes["cadence"]
    ax.set_ylabel("steps/min")
    plotted = False
    gait_times = iter(gait_x)
    for session in sessions(records):
        session_x = [next(gait_times) for _ in session]
        stamps = [(t, g["timestamp"]) for t, g in zip(session_x, session) if g["step"]]
        points = []
        for k in range(1, len(stamps)):
            window = [ts for _, ts in stamps[max(0, k - CADENCE_WINDOW + 1) : k + 1]]
            value = cadence_spm(window)
            if value is not None:
                points.append((stamps[k][0], value))
        if points:
            ax.plot([t for t, _ in points], [v for _, v in points], color="#2a6f4a", linewidth=1.2)
            plotted = True
    if not plotted:
        _no_data(ax, "fewer than two steps")

    # Step-time asymmetry, 100 x |L - R| / ((L + R) / 2) of the means over the
    # last ASYMMETRY_WINDOW steps, within each stage.
    ax = axes["asymmetry"]
    ax.set_ylabel("asymmetry (%)")
    rows = walk_capture(records)[0]
    step_x = [t for t, g in zip(gait_x, gait) if g["foot"] in (1, 2)]  # the step table's rows
    plotted = False
    for stage in sorted({r["stage"] for r in rows}):
        points = []
        members = [(t, r) for t, r in zip(step_x, rows) if r["stage"] == stage]
        for k in range(len(members)):
            window = [r for _, r in members[max(0, k - ASYMMETRY_WINDOW + 1) : k + 1]]
            left = [r["step_time_ms"] for r in window if r["foot"] == "LEFT_FOOT"]
            right = [r["step_time_ms"] for r in window if r["foot"] == "RIGHT_FOOT"]
            if len(window) == ASYMMETRY_WINDOW and left and right:
                lm, rm = sum(left) / len(left), sum(right) / len(right)
                if lm + rm:
                    points.append((members[k][0], 100.0 * abs(lm - rm) / ((lm + rm) / 2)))
        if points:
            ax.plot([t for t, _ in points], [v for _, v in points], color="#6a3d9a", linewidth=1.2)
            plotted = True
    if not plotted:
        _no_data(ax, f"no stage with {ASYMMETRY_WINDOW} steps of both feet")

    # Abnormal-gait events also on the step plots, as marks along their top.
    for name in ("step_time", "step_load"):
        ax = axes[name]
        for kind in ABNORMAL_KINDS:
            marker, colour = ABNORMAL_STYLE[kind]
            when = [t for t, g in zip(gait_x, gait) if g["abnormalGait"] == kind]
            if when:
                ax.plot(when, [0.95] * len(when), linestyle="none", marker=marker, markersize=7, color=colour,
                        transform=ax.get_xaxis_transform(), label=ABNORMAL_LABELS[kind])
        if steps:
            ax.legend(loc="upper right", fontsize=8)

    ax = axes["abnormal"]
    ax.set_yticks(range(len(ABNORMAL_KINDS)), [ABNORMAL_LABELS[k] for k in ABNORMAL_KINDS])
    ax.set_ylim(-0.6, len(ABNORMAL_KINDS) - 0.4)
    for row, kind in enumerate(ABNORMAL_KINDS):
        marker, colour = ABNORMAL_STYLE[kind]
        when = [t for t, g in zip(gait_x, gait) if g["abnormalGait"] == kind]
        ax.plot(when, [row] * len(when), linestyle="none", marker=marker, markersize=8, color=colour)
    if not any(g["abnormalGait"] for g in gait):
        _no_data(ax, "no abnormal-gait events")

    # One time axis: the same range everywhere, and a line where a session starts.
    if x:
        low, high = min(x), max(x)
        pad = max((high - low) * 0.01, 0.5)
        starts = []
        gait_times = iter(gait_x)
        for session in sessions(records):
            starts.append((next(gait_times), session[0]["sportId"]))
            for _ in session[1:]:
                next(gait_times)
        for ax in axes.values():
            ax.set_xlim(low - pad, high + pad)
            for t, sport in starts:
                ax.axvline(t, color="#999999", linestyle=":", linewidth=1)
        # Lost messages (missing msg_ids) on every plot.
        lost = lost_times(records, x)
        for ax in axes.values():
            for _, t in lost:
                ax.axvline(t, color=LOST_COLOUR, linestyle="--", linewidth=1.2, alpha=0.8)
        for msg_id, t in lost:
            axes["belt"].annotate(f"lost msg {msg_id}", (t, 0.02), xycoords=("data", "axes fraction"),
                                  xytext=(3, 3), textcoords="offset points", fontsize=8, color=LOST_COLOUR)
        for t, sport in starts:
            axes["belt"].annotate(f"sport {sport}", (t, 1), xycoords=("data", "axes fraction"),
                                  xytext=(3, -3), textcoords="offset points", va="top", fontsize=8, color="#555555")
    return figs


def _no_data(ax: Axes, text: str) -> None:
    ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center", va="center", color="#888888")


def _png(fig: Figure) -> bytes:
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    return buf.getvalue()


def _fmt(value: Any, digits: int = 1) -> str:
    if value is None:
        return "–"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def _pair(pair: dict[str, Any], digits: int = 1) -> str:
    return f"{_fmt(pair['left'], digits)} / {_fmt(pair['right'], digits)}"


def _metric_rows(found: dict[str, Any]) -> list[tuple[str, list[str]]]:
    s = found["sessions"]
    return [
        ("sport id", [str(m["sport_id"]) for m in s]),
        ("steps, left / right", [_pair(m["steps"]) for m in s]),
        ("walk / run steps", [f"{m['walk_steps']} / {m['run_steps']}" for m in s]),
        ("duration (s)", [_fmt(m["duration_s"]) for m in s]),
        ("cadence (steps/min)", [_fmt(m["cadence_spm"]) for m in s]),
        ("step time, left / right (ms)", [_pair(m["step_time_ms"]) for m in s]),
        ("step time asymmetry (%)", [_fmt(m["step_time_asymmetry_pct"]) for m in s]),
        ("load, left / right (as sent)", [_pair(m["load"]) for m in s]),
        ("load asymmetry (%)", [_fmt(m["load_asymmetry_pct"]) for m in s]),
        *(
            (f"{ABNORMAL_LABELS[k]} events", [str(m["abnormal_events"][k]) for m in s])
            for k in ABNORMAL_KINDS
        ),
    ]


def _spread(values: dict[str, Any], unit: str) -> str:
    if values["mean"] is None:
        return "–"
    if values["sd"] is None:
        return f"{values['mean']:.0f} {unit}"
    return f"{values['mean']:.0f} ± {values['sd']:.1f} {unit} (CV {values['cv']:.1f} %)"


def _stage_rows(stages: list[tuple[int, dict[str, Any]]]) -> list[tuple[str, list[str]]]:
    s = [stage for _, stage in stages]
    return [
        ("session (sport id)", [str(sport) for sport, _ in stages]),
        ("pattern", [str(m["pattern"]).lower() if m["pattern"] else "not sent" for m in s]),
        ("messages (msg_id)", [f"{m['first_msg_id']}–{m['last_msg_id']}" for m in s]),
        ("steps, left / right", [f"{m['steps_left']} / {m['steps_right']}" for m in s]),
        ("duration (s)", [_fmt(m["duration_s"]) for m in s]),
        ("lost messages", [", ".join(map(str, m["gaps"])) or "none" for m in s]),
        ("cadence (steps/min)", [_fmt(m["cadence_spm"]) for m in s]),
        ("step time, left (mean ± SD)", [_spread(m["step_time_ms"]["left"], "ms") for m in s]),
        ("step time, right (mean ± SD)", [_spread(m["step_time_ms"]["right"], "ms") for m in s]),
        ("stride time, left (mean ± SD)", [_spread(m["stride_time_ms"]["left"], "ms") for m in s]),
        ("stride time, right (mean ± SD)", [_spread(m["stride_time_ms"]["right"], "ms") for m in s]),
        ("step time asymmetry (%)", [_fmt(m["step_time_asymmetry_pct"]) for m in s]),
        ("load, left / right (as sent)", [_pair(m["load"]) for m in s]),
        ("load asymmetry (%)", [_fmt(m["load_asymmetry_pct"]) for m in s]),
        *(
            (f"{ABNORMAL_LABELS[k]} events", [str(m["abnormal_events"].get(k, 0)) for m in s])
            for k in ABNORMAL_KINDS
        ),
        ("max belt speed (km/h)", [_fmt(m["max_belt_speed_kmh"], 2) for m in s]),
    ]


def _table(css: str, heads: Sequence[str], rows: Sequence[tuple[str, list[str]]]) -> list[str]:
    e = html.escape
    parts = [f'<table class="{css}"><thead><tr><th>metric</th>']
    parts += [f"<th>{e(h)}</th>" for h in heads]
    parts.append("</tr></thead><tbody>")
    for label, cells in rows:
        parts.append(f"<tr><td>{e(label)}</td>" + "".join(f"<td>{e(c)}</td>" for c in cells) + "</tr>")
    parts.append("</tbody></table>")
    return parts


FOOTNOTES = (
    "Times are on the device clock of the gait results (timestamp, in ms); belt reports, which carry no clock, are "
    "placed between the gait results received around them. A session is a run of gait results with one sport id; a "
    "stage is a run of at least 4 consecutive steps of one pattern (walk, run) within a session, shorter runs being "
    "counted with the stage before them (after them at the start).",
    "Step time is the device's gait_duration of each step, in ms. Stride time is the time between two consecutive "
    "steps of the same foot, in ms. Cadence is 60000 / the mean time between consecutive steps of both feet, in "
    "steps per minute. SD is the sample standard deviation (n − 1), CV = 100 × SD / mean in %. Asymmetry is "
    "100 × |L − R| / ((L + R) / 2) of the two means, in %.",
    "Lost messages are msg_ids missing from the capture (red dashed lines): intervals that span one are left out "
    "of cadence and stride times. Load is step_load as the device sends it (the device states no unit). Belt speed "
    "is real_speed / 100, in km/h; gradient is shown as the device sends it.",
)


STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 24px auto; max-width: 1040px;
       color: #1b1f24; padding: 0 12px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 18px 0 6px; }
p.meta { color: #555; margin: 0 0 16px; font-size: 14px; }
table { border-collapse: collapse; font-size: 14px; margin-bottom: 20px; }
th, td { border-bottom: 1px solid #e3e3e3; padding: 4px 12px; text-align: right; }
th:first-child, td:first-child { text-align: left; color: #444; }
thead th { border-bottom: 2px solid #bbb; }
figure { margin: 0 0 12px; }
figure img { width: 100%; height: auto; display: block; }
p.note { color: #777; font-size: 12px; }
ul.captures { font-size: 14px; color: #444; padding-left: 18px; }
th.capture { text-align: center; border-bottom: 1px solid #bbb; }
div.wide { overflow-x: auto; }
table.compare td { white-space: nowrap; }
"""


def _meta(records: Sequence[Record], found: dict[str, Any]) -> list[str]:
    """The header line of a capture: when it was recorded, the device and its
    last firmware revision, what was lost, the top belt speed."""
    infos = [r["deviceInfo"] for r in records if r.get("kind") == "SensorApp" and "deviceInfo" in r]
    meta = [f"{found['messages']} messages", f"{len(found['sessions'])} session(s)"]
    received = [r["received_at"] for r in records if r.get("received_at") is not None]
    if received:
        start = datetime.datetime.fromtimestamp(min(received), datetime.timezone.utc)
        meta.insert(0, f"recorded {start:%Y-%m-%d %H:%M} UTC")
    if infos:
        revisions = list(dict.fromkeys(i.get("firmwareRevision", "?") for i in infos))
        firmware = revisions[-1] + (f" (earlier {', '.join(revisions[:-1])})" if len(revisions) > 1 else "")
        meta.append(f"device {infos[-1].get('serialNumber', '?')}, firmware {firmware}")
    if found["gaps"]:
        meta.append(f"{len(found['gaps'])} message(s) lost: msg_id {', '.join(map(str, found['gaps']))}")
    if found["max_belt_speed"] is not None:
        meta.append(f"max belt speed {found['max_belt_speed'] / 100:.2f} km/h (real_speed {found['max_belt_speed']})")
    return meta


def _head(title: str) -> list[str]:
    e = html.escape
    return [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{e(title)}</title>",
        f"<style>{STYLE}</style></head><body>",
        f"<h1>{e(title)}</h1>",
    ]


def _foot() -> list[str]:
    e = html.escape
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    parts = [f'<p class="note">{e(note)}</p>' for note in FOOTNOTES]
    parts.append(f'<p class="note">Made by stridekit-report {e(stridekit.get_sdk_version())} on {generated}.</p>')
    parts.append("</body></html>")
    return parts


def _figure(figure_id: str, alt: str, fig: Figure) -> str:
    data = base64.b64encode(_png(fig)).decode("ascii")
    return f'<figure id="{html.escape(figure_id)}"><img alt="{html.escape(alt)}" src="data:image/png;base64,{data}"></figure>'


def render_html(records: Sequence[Record], *, title: str = "capture", notes: Sequence[str] = ()) -> str:
    """The report as one self-contained HTML page: a table of the metrics per
    session and every plot, embedded as PNG (no scripts, nothing fetched).
    ``notes`` are lines shown under the title (for example what the decoder
    skipped). Needs matplotlib."""
    found = metrics(records)
    e = html.escape
    parts = _head(f"Treadmill session report: {title}")
    parts.append(f'<p class="meta">{e(" · ".join(_meta(records, found)))}</p>')
    parts += [f'<p class="meta">{e(note)}</p>' for note in notes]
    stages = [(m["sport_id"], stage) for m in found["sessions"] for stage in m["stages"]]
    if stages:
        parts.append("<h2>Stages</h2>")
        parts += _table("stages", [f"stage {n}" for n in range(1, len(stages) + 1)], _stage_rows(stages))
    if found["sessions"]:
        parts.append("<h2>Sessions</h2>")
        parts += _table("metrics", [f"session {n}" for n in range(1, len(found["sessions"]) + 1)],
                        _metric_rows(found))
    else:
        parts.append('<p class="meta">No gait results in this capture.</p>')
    titles = dict(PLOTS)
    parts += [_figure(f"plot-{name}", titles[name], fig) for name, fig in figures(records).items()]
    return "\n".join(parts + _foot()) + "\n"


# The comparison figure's panels: name, title, unit.
COMPARE_PLOTS = (
    ("cadence", "Cadence per stage", "steps/min"),
    ("step_time", "Step time per stage, mean ± SD", "ms"),
    ("asymmetry", "Step-time asymmetry per stage", "%"),
)
CAPTURE_COLOURS = ("#1d3557", "#e0702a", "#2a8c4a", "#7a3db8", "#c0392b", "#8c6d31", "#17becf", "#7f7f7f")


def comparison_figure(captures: Sequence[tuple[str, dict[str, Any]]]) -> Figure:
    """The stages of several captures side by side (``captures``: each
    capture's name and :func:`metrics`): cadence, step time per foot with its
    SD and step-time asymmetry of every stage, one colour per capture. A
    figure that cannot be computed is left out of its panel."""
    _matplotlib()
    from matplotlib.figure import Figure

    labels, colours, stages = [], [], []
    for k, (name, found) in enumerate(captures):
        number = 0
        for session in found["sessions"]:
            for stage in session["stages"]:
                number += 1
                pattern = str(stage["pattern"]).lower() if stage["pattern"] else "no pattern"
                labels.append(f"{name}\nstage {number}: {pattern}")
                colours.append(CAPTURE_COLOURS[k % len(CAPTURE_COLOURS)])
                stages.append(stage)
    fig = Figure(figsize=(10, 3.2 * len(COMPARE_PLOTS)), dpi=100)
    fig.subplots_adjust(left=0.1, right=0.97, top=0.95, bottom=0.12, hspace=0.55)
    x = list(range(len(stages)))
    for row, (name, title, unit) in enumerate(COMPARE_PLOTS):
        ax = fig.add_subplot(len(COMPARE_PLOTS), 1, row + 1)
        ax.set_title(title, loc="left", fontsize=11)
        ax.set_ylabel(unit)
        ax.grid(True, axis="y", alpha=0.3)
        ax.set_xticks(x, labels if row == len(COMPARE_PLOTS) - 1 else [""] * len(x), fontsize=8)
        ax.set_xlim(-0.6, max(len(x), 1) - 0.4)
        if not stages:
            _no_data(ax, "no stages")
            continue
        if name == "cadence":
            points = [(i, s["cadence_spm"]) for i, s in enumerate(stages) if s["cadence_spm"] is not None]
            ax.bar([i for i, _ in points], [v for _, v in points], width=0.6, color=[colours[i] for i, _ in points])
        elif name == "asymmetry":
            points = [(i, s["step_time_asymmetry_pct"]) for i, s in enumerate(stages)
                      if s["step_time_asymmetry_pct"] is not None]  # fmt: skip
            ax.bar([i for i, _ in points], [v for _, v in points], width=0.6, color=[colours[i] for i, _ in points])
        else:
            for side, shift, colour in (("left", -0.15, LEFT_COLOUR), ("right", 0.15, RIGHT_COLOUR)):
                spreads = [(i, s["step_time_ms"][side]) for i, s in enumerate(stages)
                           if s["step_time_ms"][side]["mean"] is not None]  # fmt: skip
                ax.errorbar([i + shift for i, _ in spreads], [v["mean"] for _, v in spreads],
                            yerr=[v["sd"] or 0.0 for _, v in spreads], fmt="o", color=colour, capsize=3,
                            label=side)  # fmt: skip
            ax.legend(loc="upper right", fontsize=8)
    bounds = [i - 0.5 for i in range(1, len(colours)) if colours[i] != colours[i - 1]]
    for ax in fig.axes:
        for b in bounds:  # between two captures
            ax.axvline(b, color="#999999", linestyle=":", linewidth=1)
    for i, s in enumerate(stages):  # a figure that cannot be computed is said so, not drawn as 0
        for ax, value in zip(fig.axes[::2], (s["cadence_spm"], s["step_time_asymmetry_pct"])):
            if value is None:
                ax.text(i, 0, "n/a", ha="center", va="bottom", fontsize=8, color="#888888")
    for label, colour in zip(fig.axes[-1].get_xticklabels(), colours):
        label.set_color(colour)
    return fig


def _comparison_table(captures: Sequence[tuple[str, dict[str, Any]]]) -> list[str]:
    """Every stage of every capture, one column each, under its capture's name."""
    e = html.escape
    stages = [(session["sport_id"], stage) for _, found in captures for session in found["sessions"]
              for stage in session["stages"]]  # fmt: skip
    rows = _stage_rows(stages)
    parts = ['<div class="wide"><table class="stages compare"><thead><tr><th rowspan="2">metric</th>']
    widths = [sum(len(s["stages"]) for s in found["sessions"]) for _, found in captures]
    parts += [f'<th colspan="{w}" class="capture">{e(name)}</th>' for (name, _), w in zip(captures, widths) if w]
    parts.append("</tr><tr>")
    for width in widths:
        parts += [f"<th>stage {n}</th>" for n in range(1, width + 1)]
    parts.append("</tr></thead><tbody>")
    for label, cells in rows:
        parts.append(f"<tr><td>{e(label)}</td>" + "".join(f"<td>{e(c)}</td>" for c in cells) + "</tr>")
    parts.append("</tbody></table></div>")
    return parts


def render_comparison(captures: Sequence[tuple[str, Sequence[Record]]], *, notes: Sequence[str] = ()) -> str:
    """Several captures on one self-contained HTML page: their stages side by
    side (a table and a figure), then each capture's header and plots.
    ``captures`` are (name, records) pairs in the order to show them. Needs
    matplotlib."""
    found = [(name, metrics(records)) for name, records in captures]
    e = html.escape
    parts = _head(f"Treadmill session comparison: {len(captures)} captures")
    parts.append("<ul class=\"captures\">")
    parts += [f"<li><b>{e(name)}</b>: {e(' · '.join(_meta(records, m)))}</li>"
              for (name, records), (_, m) in zip(captures, found)]  # fmt: skip
    parts.append("</ul>")
    parts += [f'<p class="meta">{e(note)}</p>' for note in notes]
    parts.append("<h2>Stages side by side</h2>")
    if any(s["stages"] for _, m in found for s in m["sessions"]):
        parts += _comparison_table(found)
    else:
        parts.append('<p class="meta">No gait results in these captures.</p>')
    parts.append(_figure("compare-stages", "Cadence, step time and asymmetry of every stage",
                         comparison_figure(found)))
    titles = dict(PLOTS)
    for k, (name, records) in enumerate(captures, start=1):
        parts.append(f'<section id="capture-{k}"><h2>{e(name)}</h2>')
        parts += [_figure(f"plot-{k}-{plot}", f"{name}: {titles[plot]}", fig)
                  for plot, fig in figures(records).items()]  # fmt: skip
        parts.append("</section>")
    return "\n".join(parts + _foot()) + "\n"


def write_comparison(captures: Sequence[tuple[str, Sequence[Record]]], path: str | os.PathLike[str], *,
                     notes: Sequence[str] = ()) -> None:
    """Writes :func:`render_comparison` to ``path``."""
    text = render_comparison(captures, notes=notes)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_html(records: Sequence[Record], path: str | os.PathLike[str], *, title: str = "capture",
               notes: Sequence[str] = ()) -> None:
    """Writes :func:`render_html` to ``path``."""
    text = render_html(records, title=title, notes=notes)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
