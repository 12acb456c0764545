"""Every field of every message set at once, encoded by the official protobuf
runtime: the JSON the module delivers holds each field under the runtime's JSON
name with the runtime's value, and the text form of a followed message names
every field in schema order. (The C++ wire vectors check the exact texts of
the same message, and that the encoder gives the runtime's bytes back.)"""

from __future__ import annotations

import asyncio
import json
import logging
import pathlib
import re
import struct
import sys

import pytest
from google.protobuf import json_format

import stridekit
from conftest import Records, attached

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "data"))
import devicesim  # noqa: E402  (on the path from conftest)
from make_wire_vectors import every_field, fields_in_order  # noqa: E402


@pytest.fixture(scope="module")
def full(pb):
    return every_field(pb.SensorApp())


def f32(x: float) -> bytes:
    return struct.pack("<f", x)


def check_same(got, want, where: str = "SensorApp") -> None:
    """`got` (the module's JSON) equals `want` (the runtime's), floats at
    single precision."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and sorted(got) == sorted(want), where
        for key in want:
            check_same(got[key], want[key], f"{where}.{key}")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            check_same(g, w, f"{where}[{i}]")
    elif isinstance(want, float):
        assert isinstance(got, (int, float)) and f32(got) == f32(want), f"{where}: {got!r} != {want!r}"
    else:
        assert type(got) is type(want) and got == want, f"{where}: {got!r} != {want!r}"


def every_name(message, names: list[str]) -> list[str]:
    """Field names of `message` and of the messages inside it, depth first, in
    number order: the order the text form writes them."""
    for f in fields_in_order(message):
        names.append(f.name)
        if f.message_type is not None and message.HasField(f.name):
            every_name(getattr(message, f.name), names)
    return names


def test_json_holds_every_field_as_the_runtime_renders_it(full, responses):
    stridekit.did_receive_data(devicesim.device_frame(full))
    assert len(responses) == 1
    want = json_format.MessageToDict(full)
    check_same(json.loads(responses[0]), want)
    # Every message of the schema took part.
    assert sorted(want) == sorted(f.json_name for f in full.DESCRIPTOR.fields)


def test_text_form_names_every_field_in_schema_order(full):
    # A message with a gait result is followed as that result alone: the
    # rest is sent again without it.
    rest = type(full)()
    rest.CopyFrom(full)
    rest.ClearField("ga_result")
    parser = stridekit.MessageParser("dev", stridekit.MsgType.Treadmill)

    async def follow():
        await parser.start_message_stream()
        parser.receive_data(devicesim.device_frame(full) + devicesim.device_frame(rest))

    with attached("stridekit", Records(), logging.DEBUG) as records:
        asyncio.run(follow())
    texts = [t for t in records.texts(logging.DEBUG) if t.startswith("Received message")]
    assert len(texts) == 2
    # No string value holds ", " or "{ ", so every name is found by what precedes it.
    names = [re.findall(r"(?:\{ |, )(\w+): ", text.partition(", message: ")[2]) for text in texts]
    assert names == [every_name(full.ga_result, []), every_name(rest, [])]
    assert "AnalysisResult(GaitAnalysisResult { " in texts[0] and "SensorApp(SensorApp { " in texts[1]
