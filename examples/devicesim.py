"""A stand-in for the treadmill's side of the link: builds the bytes the
device sends, independently of the module.

A device message is a ``SensorApp`` (proto/treadmill.proto) encoded with the
official protobuf runtime, encrypted with AES-128-GCM under the fixed payload
key and nonce, sent without the nonce (ciphertext + 16-byte tag), and put into
a link frame: "KLMP", header version 2, project id 0x13, little-endian payload
length, source and destination module, payload version, payload, CRC-16/XMODEM
low byte first.

Needs the ``cryptography`` and ``protobuf`` packages (and ``grpcio-tools`` to
compile the schema on first use); the module under test is not used here.
"""

from __future__ import annotations

import importlib
import pathlib
import struct
import subprocess
import sys
from types import ModuleType

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCHEMA = ROOT / "proto" / "treadmill.proto"
GENERATED = ROOT / "build" / "pyproto"

HEADER_PREFIX = bytes.fromhex("4B4C4D500213")
NONCE = bytes.fromhex("5A1CE7309B44D26F08B371CE")
KEY = HKDF(hashes.SHA256(), 16, None, b"ZQWXPLTRNS.Walkbelt.CipherK.v1").derive(b"VRTQ-Walkline-07")

APP_MODULE = 1
ALGO_MODULE = 3
DFU_MODULE = 16


def load_schema() -> ModuleType:
    """The schema's message classes (``treadmill_pb2``), compiled on first use."""
    GENERATED.mkdir(parents=True, exist_ok=True)
    out = GENERATED / "treadmill_pb2.py"
    if not out.exists() or out.stat().st_mtime < SCHEMA.stat().st_mtime:
        subprocess.run(
            [sys.executable, "-m", "grpc_tools.protoc", f"-I{SCHEMA.parent}", f"--python_out={GENERATED}", str(SCHEMA)],
            check=True,
        )
    if str(GENERATED) not in sys.path:
        sys.path.insert(0, str(GENERATED))
    return importlib.import_module("treadmill_pb2")


def crc16_xmodem(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def frame(payload: bytes, source: int = ALGO_MODULE, destination: int = APP_MODULE, payload_version: int = 0) -> bytes:
    """A link frame around ``payload`` (not encrypted here)."""
    header = HEADER_PREFIX + struct.pack("<HBBB", len(payload), source, destination, payload_version)
    body = header + payload
    return body + struct.pack("<H", crc16_xmodem(body))


def seal(plaintext: bytes) -> bytes:
    """The encrypted payload as the device sends it: ciphertext + tag, no nonce."""
    return AESGCM(KEY).encrypt(NONCE, plaintext, None)


def device_payload(message) -> bytes:
    """The frame payload carrying a ``SensorApp`` message."""
    return seal(message.SerializeToString())


def device_frame(message, source: int = ALGO_MODULE, destination: int = APP_MODULE) -> bytes:
    """One complete frame carrying a ``SensorApp`` message."""
    return frame(device_payload(message), source, destination)
