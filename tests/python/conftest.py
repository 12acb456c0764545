"""Shared fixtures: the schema compiled with the official protobuf runtime,
frames built the way the device builds them, and log capture."""

from __future__ import annotations

import importlib
import logging
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATED = ROOT / "build" / "pyproto"


def _compile_schema():
    GENERATED.mkdir(parents=True, exist_ok=True)
    proto = ROOT / "proto" / "treadmill.proto"
    out = GENERATED / "treadmill_pb2.py"
    if not out.exists() or out.stat().st_mtime < proto.stat().st_mtime:
        subprocess.run(
            [sys.executable, "-m", "grpc_tools.protoc", f"-I{proto.parent}", f"--python_out={GENERATED}", str(proto)],
            check=True,
        )
    if str(GENERATED) not in sys.path:
        sys.path.insert(0, str(GENERATED))
    return importlib.import_module("treadmill_pb2")


@pytest.fixture(scope="session")
def pb():
    """The generated message classes (SensorApp, HostRequest, ...)."""
    return _compile_schema()


class Records(logging.Handler):
    """Collects every record of the module's loggers."""

    def __init__(self):
        super().__init__(level=1)
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)

    def texts(self, level=None, name=None):
        return [
            r.getMessage()
            for r in self.records
            if (level is None or r.levelno == level) and (name is None or r.name == name)
        ]


@pytest.fixture
def records():
    logger = logging.getLogger("stridekit")
    handler = Records()
    old_level = logger.level
    logger.setLevel(1)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
