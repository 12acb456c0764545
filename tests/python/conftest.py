"""Shared fixtures: the schema compiled with the official protobuf runtime,
frames built the way the device builds them, and log capture."""

from __future__ import annotations

import contextlib
import logging
import pathlib

import devicesim  # examples/devicesim.py: builds frames as the device does, compiles the schema
import pytest
import stridekit

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def pb():
    """The generated message classes (SensorApp, HostRequest, ...)."""
    return devicesim.load_schema()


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


@contextlib.contextmanager
def attached(logger_name, handler, level=1):
    """`handler` receives the logger's records at `level` and above while inside."""
    logger = logging.getLogger(logger_name)
    old_level = logger.level
    logger.setLevel(level)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)


@pytest.fixture
def records():
    with attached("stridekit", Records()) as handler:
        yield handler


@pytest.fixture
def responses():
    """JSON texts handed to the message-response callback."""
    got: list[str] = []
    stridekit.set_msg_resp_callback(lambda _empty, json: got.append(json))
    yield got
    stridekit.set_msg_resp_callback(lambda *_: None)


def hex_list(data: bytes) -> str:
    """Bytes as log lines list them: [4b, 4c, 02]."""
    return "[" + ", ".join(f"{b:02x}" for b in data) + "]"


def dec_list(data: bytes) -> str:
    """[75, 76, 2]"""
    return "[" + ", ".join(str(b) for b in data) + "]"
