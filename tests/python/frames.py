"""Link frames and DFU frames built the way the device builds them, written
independently of the module so tests check the module against the wire
format rather than against itself."""

from __future__ import annotations

import binascii
import struct

MAGIC = b"KLMP"
FLINT_MAGIC = b"QwZD"
TREADMILL = 0x13
SLATE = 0x0C
TREADMILL_PREFIX = MAGIC + bytes([2, TREADMILL])
DFU_MODULE = 16


def crc16(data: bytes) -> int:
    """CRC-16/XMODEM."""
    return binascii.crc_hqx(bytes(data), 0)


def crc32_words(data: bytes) -> int:
    """CRC-32/MPEG-2 over little-endian 32-bit words (bytes of each word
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


def frame_v2(payload: bytes, src: int = 2, dst: int = 1, project: int = TREADMILL, payload_version: int = 0) -> bytes:
    """A version-2 frame: prefix, LE length, modules, payload, LE CRC-16."""
    head = MAGIC + bytes([2, project]) + struct.pack("<H", len(payload)) + bytes([src, dst, payload_version])
    body = head + bytes(payload)
    return body + struct.pack("<H", crc16(body))


def frame_v0(content: bytes, head: bytes = MAGIC + b"\0\0", pad: int = 0xA5) -> bytes:
    """A version-0 frame: six head bytes, BE length N (up to the end of the
    content), padding to a multiple of four, BE word-wise CRC-32."""
    n = 8 + len(content)
    body = bytes(head) + struct.pack(">H", n) + bytes(content)
    body += bytes([pad]) * ((4 - n % 4) % 4)
    return body + struct.pack(">I", crc32_words(body))


def dfu_payload(cmd: int, data: bytes = b"", spare: int = 0, checksum: int | None = None) -> bytes:
    """A DFU frame: 44 47, command, free byte, LE length, data, LE checksum."""
    if checksum is None:
        checksum = (cmd + len(data) + sum(data)) & 0xFFFF
    return bytes([0x44, 0x47, cmd, spare]) + struct.pack("<H", len(data)) + bytes(data) + struct.pack("<H", checksum)


def dfu_frame(cmd: int, data: bytes = b"", **kwargs) -> bytes:
    """A link frame to the DFU module carrying a DFU frame."""
    return frame_v2(dfu_payload(cmd, data, **kwargs), src=2, dst=DFU_MODULE)


def hex_list(data: bytes) -> str:
    """[4b, 4c, 02]"""
    return "[" + ", ".join(f"{b:02x}" for b in data) + "]"


def dec_list(data: bytes) -> str:
    """[75, 76, 2]"""
    return "[" + ", ".join(str(b) for b in data) + "]"
