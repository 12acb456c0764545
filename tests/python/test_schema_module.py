"""The generated schema module beside the simulator (examples/treadmill_pb2.py)
matches proto/treadmill.proto, the protobuf floor the package declares lets
it load, and the simulator's asyncio example runs without the protobuf
compiler and writes nothing beside itself."""

from __future__ import annotations

import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCHEMA = ROOT / "proto" / "treadmill.proto"
GENERATED = ROOT / "examples" / "treadmill_pb2.py"
HINT = "proto/treadmill.proto changed: run python scripts/make_schema_module.py"


def compiled(schema: pathlib.Path, tmp_path: pathlib.Path) -> descriptor_pb2.FileDescriptorProto:
    """The schema as the protobuf compiler reads it now."""
    out = tmp_path / "schema.desc"
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{schema.parent}", f"--descriptor_set_out={out}", str(schema)],
        check=True,
    )
    (only,) = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes()).file
    # A generated module leaves out the JSON names the compiler derives from
    # the field names.
    messages = list(only.message_type)
    while messages:
        message = messages.pop()
        messages.extend(message.nested_type)
        for field in message.field:
            field.ClearField("json_name")
    return only


def committed() -> descriptor_pb2.FileDescriptorProto:
    import devicesim

    return descriptor_pb2.FileDescriptorProto.FromString(devicesim.load_schema().DESCRIPTOR.serialized_pb)


def version(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in re.findall(r"\d+", text)[:3])


def test_generated_module_matches_the_schema(tmp_path):
    pytest.importorskip("grpc_tools")
    assert committed() == compiled(SCHEMA, tmp_path), HINT


def test_a_changed_schema_is_told_apart(tmp_path):
    pytest.importorskip("grpc_tools")
    changed = tmp_path / SCHEMA.name
    field = "  AbnormalGait abnormal_gait = 10;\n"
    assert field in SCHEMA.read_text()
    changed.write_text(SCHEMA.read_text().replace(field, field + "  uint32 cadence = 11;\n"))
    assert committed() != compiled(changed, tmp_path)


def test_declared_protobuf_floor_loads_the_generated_module():
    made_for = re.search(r"^# Protobuf Python Version: (\S+)$", GENERATED.read_text(), re.MULTILINE)
    assert made_for is not None
    floors = [
        re.search(r">=\s*([\d.]+)", requirement)
        for requirement in importlib.metadata.requires("stridekit") or []
        if re.match(r"protobuf\b", requirement) and 'extra == "sim"' in requirement
    ]
    assert len(floors) == 1 and floors[0] is not None, "the extra 'sim' names no protobuf floor"
    assert version(floors[0].group(1)) >= version(made_for.group(1)), (
        f"examples/treadmill_pb2.py was made by protobuf {made_for.group(1)}: raise the floor of 'protobuf' "
        "in the extra 'sim' of pyproject.toml to it"
    )


def files(folder: pathlib.Path) -> dict[str, int]:
    return {str(p.relative_to(folder)): p.stat().st_mtime_ns for p in folder.rglob("*")}


def test_asyncio_app_runs_without_the_compiler_and_writes_nothing(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(ROOT / "examples", tree / "examples", ignore=shutil.ignore_patterns("__pycache__", "data"))
    shutil.copytree(ROOT / "proto", tree / "proto")
    # A grpc_tools that cannot be imported, here and in any child process.
    blocked = tmp_path / "blocked" / "grpc_tools"
    blocked.mkdir(parents=True)
    (blocked / "__init__.py").write_text("raise ImportError('the protobuf compiler is not installed')\n")
    env = {**os.environ, "PYTHONPATH": str(blocked.parent), "PYTHONDONTWRITEBYTECODE": "1"}
    before = files(tree)
    run = subprocess.run(
        [sys.executable, str(tree / "examples" / "treadmill_app.py")],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == "done: 15 messages, 12 steps"
    assert files(tree) == before
