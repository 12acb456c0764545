"""A stand-in for the treadmill's side of the link: builds the bytes the
device sends, and reads the frames the host sends, independently of the
module.

A device message is a ``SensorApp`` (proto/treadmill.proto) encoded with the
official protobuf runtime, encrypted with AES-128-GCM under the fixed payload
key and nonce, sent without the nonce (ciphertext + 16-byte tag), and put into
a link frame: "KLMP", header version 2, project id 0x13, little-endian payload
length, source and destination module, payload version, payload, CRC-16/XMODEM
low byte first. Frames to the firmware-update module (16) carry a DFU frame
instead, unencrypted.

It also builds, for tests, frames of the other device families (another
project id in the same layout, or the older version-0 layout with a
big-endian length and a word-wise CRC-32) and deliberately odd DFU frames.

Needs the ``cryptography`` and ``protobuf`` packages (the extra "sim":
``pip install 'stridekit[sim]'``); the module under test is not used here.
The schema's message classes are the generated module beside this file
(``treadmill_pb2.py``, made by scripts/make_schema_module.py), so nothing is
compiled or written at run time.
"""

from __future__ import annotations

import importlib
import pathlib
import struct
import sys
from types import ModuleType
from typing import Any, NamedTuple

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # treadmill_pb2 lies beside this file
    sys.path.insert(0, str(HERE))

MAGIC = b"KLMP"
TREADMILL_PROJECT = 0x13
SLATE_PROJECT = 0x0C  # another family of the same layout
FLINT_MAGIC = b"QwZD"  # a family of the version-0 layout
HEADER_PREFIX = MAGIC + bytes([2, TREADMILL_PROJECT])
HEADER_LENGTH = 11
NONCE = bytes.fromhex("5A1CE7309B44D26F08B371CE")
KEY = HKDF(hashes.SHA256(), 16, None, b"ZQWXPLTRNS.Walkbelt.CipherK.v1").derive(b"VRTQ-Walkline-07")

APP_MODULE = 1
BELT_MODULE = 2
ALGO_MODULE = 3
DFU_MODULE = 16

# DFU command values (the byte at offset 2 of a DFU frame).
DFU_COMMANDS = {
    "StartTransfer": 0x23,
    "TransferData": 0x24,
    "FinishTransfer": 0x25,
    "SetDfuMode": 0x41,
    "GetFirmwareInfo": 0x42,
}

# The value of HostRequest.command that asks for the device information.
DEVICE_INFO_COMMAND = 1


def load_schema() -> ModuleType:
    """The schema's message classes (``treadmill_pb2``, generated beside this file)."""
    return importlib.import_module("treadmill_pb2")


def crc16_xmodem(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def frame(
    payload: bytes,
    source: int = ALGO_MODULE,
    destination: int = APP_MODULE,
    payload_version: int = 0,
    project: int = TREADMILL_PROJECT,
) -> bytes:
    """A link frame around ``payload`` (not encrypted here); ``project``
    names another family of the same layout."""
    header = MAGIC + bytes([2, project]) + struct.pack("<HBBB", len(payload), source, destination, payload_version)
    body = header + payload
    return body + struct.pack("<H", crc16_xmodem(body))


def seal(plaintext: bytes) -> bytes:
    """The encrypted payload as the device sends it: ciphertext + tag, no nonce."""
    return AESGCM(KEY).encrypt(NONCE, plaintext, None)


def device_payload(message: Any) -> bytes:
    """The frame payload carrying a ``SensorApp`` message."""
    return seal(message.SerializeToString())


def device_frame(message: Any, source: int = ALGO_MODULE, destination: int = APP_MODULE) -> bytes:
    """One complete frame carrying a ``SensorApp`` message."""
    return frame(device_payload(message), source, destination)


def dfu_payload(command: str | int, data: bytes = b"", spare: int = 0, checksum: int | None = None) -> bytes:
    """A DFU frame: "DG", command (a name of DFU_COMMANDS or any byte), a
    spare byte, little-endian length, data, and the checksum (command +
    length + every data byte, modulo 65536, unless given)."""
    value = DFU_COMMANDS[command] if isinstance(command, str) else command
    if checksum is None:
        checksum = (value + len(data) + sum(data)) & 0xFFFF
    return b"DG" + bytes([value, spare]) + struct.pack("<H", len(data)) + bytes(data) + struct.pack("<H", checksum)


def dfu_frame(command: str | int, data: bytes = b"", source: int = APP_MODULE, **kwargs: int) -> bytes:
    """One complete frame to the firmware-update module carrying a DFU frame."""
    return frame(dfu_payload(command, data, **kwargs), source, DFU_MODULE)


def crc32_words(data: bytes) -> int:
    """CRC-32/MPEG-2 over little-endian 32-bit words (the bytes of each word
    reversed); trailing bytes that fill no whole word are ignored."""
    reg = 0xFFFFFFFF
    whole = len(data) - len(data) % 4
    for i in range(0, whole, 4):
        for byte in reversed(data[i : i + 4]):
            reg ^= byte << 24
            for _ in range(8):
                reg = ((reg << 1) ^ 0x04C11DB7) if reg & 0x80000000 else (reg << 1)
                reg &= 0xFFFFFFFF
    return reg


def frame_v0(content: bytes, head: bytes = MAGIC + b"\0\0", pad: int = 0xA5) -> bytes:
    """A frame of the version-0 layout (older families): six head bytes, a
    big-endian length N (up to the end of the content), padding to a
    multiple of four, a big-endian word-wise CRC-32."""
    n = 8 + len(content)
    body = bytes(head) + struct.pack(">H", n) + bytes(content)
    body += bytes([pad]) * ((4 - n % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


class HostFrame(NamedTuple):
    source: int
    destination: int
    payload: bytes


def split_frames(buffer: bytearray) -> list[HostFrame]:
    """Takes every complete, CRC-valid frame off the front of ``buffer`` (as
    the device reads what the host writes); bytes that cannot start a frame
    are skipped, a partial frame at the end stays for the next call."""
    frames: list[HostFrame] = []
    while True:
        start = buffer.find(HEADER_PREFIX)
        if start < 0:
            # Keep what may be the beginning of a prefix.
            keep = next((n for n in range(len(HEADER_PREFIX) - 1, 0, -1) if buffer.endswith(HEADER_PREFIX[:n])), 0)
            del buffer[: len(buffer) - keep]
            return frames
        del buffer[:start]
        if len(buffer) < HEADER_LENGTH:
            return frames
        length, source, destination, _version = struct.unpack_from("<HBBB", buffer, len(HEADER_PREFIX))
        end = HEADER_LENGTH + length + 2
        if len(buffer) < end:
            return frames
        body, (crc,) = bytes(buffer[: end - 2]), struct.unpack_from("<H", buffer, end - 2)
        if crc == crc16_xmodem(body):
            frames.append(HostFrame(source, destination, body[HEADER_LENGTH:]))
            del buffer[:end]
        else:
            del buffer[: len(HEADER_PREFIX)]
