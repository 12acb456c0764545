"""Treadmill sessions as records, metrics and a report with plots.

The Python side of ``stridekit-report``, for notebooks and scripts::

    import stridekit.report as sr

    records = sr.decode(sr.read_capture("session.bin"))  # every message, as dicts
    found = sr.metrics(records)                            # the metrics, as a dict
    found["sessions"][0]["cadence_spm"]
    sr.figures(records)["cadence"]                         # a matplotlib Figure
    sr.write_html(records, "report.html")                  # the whole report
    sr.write_comparison([("a.bin", records), ("b.bin", other)], "compare.html")  # stages side by side

Decoding and metrics need only the ``stridekit`` module; the plots and the
report need matplotlib (``pip install 'stridekit[report]'``).
"""

from __future__ import annotations

from ._decode import DecodeError, Record, decode, decode_with_count, gait_results, parse_hex, read_capture
from ._metrics import ABNORMAL_KINDS, cadence_spm, metrics, session_metrics, sessions
from ._report import PLOTS, comparison_figure, figures, render_comparison, render_html, timeline, write_comparison, write_html

__all__ = [
    "ABNORMAL_KINDS",
    "PLOTS",
    "DecodeError",
    "Record",
    "cadence_spm",
    "comparison_figure",
    "decode",
    "decode_with_count",
    "figures",
    "gait_results",
    "metrics",
    "parse_hex",
    "read_capture",
    "render_comparison",
    "render_html",
    "session_metrics",
    "sessions",
    "timeline",
    "write_comparison",
    "write_html",
]
