"""Captures to records: the bytes of a capture file, decoded by the module."""

from __future__ import annotations

import io
import json
import os
import re
import sys
from collections.abc import Iterable
from typing import Any

from stridekit._capture import stream_messages
from stridekit._feed import Feed

Record = dict[str, Any]

_HEX_PREFIX = re.compile(r"(?<![0-9A-Fa-f])0[xX]")
_HEX_RUN = re.compile(r"[0-9A-Fa-f]+")


class DecodeError(RuntimeError):
    """Kept for callers that catch it: decoding no longer loses messages, so
    nothing raises it."""


def parse_hex(text: str) -> bytes:
    """The bytes of a hex dump, read as ``stridekit-decode --hex`` reads it.

    Pairs of hex digits are bytes; anything else separates bytes ("4b4c",
    "4B 4C", "[4b, 4c]", "0x4b,0x4c"); a lone digit between separators is a
    byte of its own ("0x2" is 02).
    """
    out = bytearray()
    for run in _HEX_RUN.findall(_HEX_PREFIX.sub(" ", text)):
        even = len(run) - len(run) % 2
        out += bytes.fromhex(run[:even])
        if even < len(run):
            out.append(int(run[-1], 16))
    return bytes(out)


def read_capture(path: str | os.PathLike[str], *, hex: bool = False) -> bytes:
    """The bytes of a capture file (``"-"`` reads standard input); with
    ``hex=True`` the file is a hex dump (see :func:`parse_hex`)."""
    if os.fspath(path) == "-":
        raw = sys.stdin.buffer.read()
    else:
        with open(path, "rb") as f:
            raw = f.read()
    return parse_hex(raw.decode("ascii", errors="replace")) if hex else raw


def _record(item: bytes) -> Record:
    (kind, value), = json.loads(item)["Treadmill"].items()
    return {"kind": kind, **value}


def decode_with_count(data: bytes | bytearray | memoryview, *, device_id: str = "capture") -> tuple[list[Record], int]:
    """Like :func:`decode`, and the number of messages that had no JSON form
    (an enumeration value the schema does not name) and were left out."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")
    feeds: list[Feed] = []
    stream = io.BufferedReader(io.BytesIO(data))
    records = []
    unrendered = 0
    for message in stream_messages(stream, name=device_id, feeds=feeds):
        try:
            records.append(_record(message.json))
        except RuntimeError:  # an enumeration value the schema does not name: no JSON form
            unrendered += 1
    return records, unrendered


def decode(data: bytes | bytearray | memoryview, *, device_id: str = "capture") -> list[Record]:
    """Every message of a capture (raw bytes, or a pcapng recording: its inbound
    packets), in the order received, as a flat dict.

    Each record is the message's JSON form (as ``stridekit-decode`` writes it)
    with its kind added: ``{"kind": "AnalysisResult", "msgId": 10,
    "timestamp": 118618, "foot": "LEFT_FOOT", ...}``, ``{"kind": "SensorApp",
    "msgId": 5, "tmData": {...}}`` or ``{"kind": "DfuFrame", ...}``. Fields at
    their default value are absent, as in the JSON. Damaged frames and noise
    are skipped (and logged by the module), the rest is decoded.
    """
    return decode_with_count(data, device_id=device_id)[0]


def gait_results(records: Iterable[Record]) -> list[Record]:
    """The gait results among ``records``, every field present: ``timestamp``,
    ``sportId``, ``sportRuntime``, ``gaitDuration`` (ints, 0 when absent),
    ``stepLoad`` (float; None when the device sent NaN or infinity), ``foot`` (1 left, 2 right, 0 none), ``pattern``
    ("WALK", "RUN" or None), ``abnormalGait`` (its name or None) and ``step``
    (True when the result carries a step: a pattern or a gait duration)."""
    out = []
    for r in records:
        if r.get("kind") != "AnalysisResult":
            continue
        out.append(
            {
                "msgId": r.get("msgId", 0),
                "timestamp": r.get("timestamp", 0),
                "sportId": r.get("sportId", 0),
                "sportRuntime": r.get("sportRuntime", 0),
                "foot": {"LEFT_FOOT": 1, "RIGHT_FOOT": 2}.get(r.get("foot", ""), 0),
                "pattern": r.get("pattern"),
                "gaitDuration": r.get("gaitDuration", 0),
                # null when the device sent no number (NaN or infinity)
                "stepLoad": None if (load := r.get("stepLoad", 0.0)) is None else float(load),
                "abnormalGait": r.get("abnormalGait"),
                "step": "pattern" in r or "gaitDuration" in r,
            }
        )
    return out
