"""The payload cipher as Python callers see it, checked against an independent
implementation (the `cryptography` package)."""

from __future__ import annotations

import pytest
import stridekit
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from hypothesis import given, settings
from hypothesis import strategies as st

NONCE = bytes.fromhex("5A1CE7309B44D26F08B371CE")
KEY = HKDF(hashes.SHA256(), 16, None, b"ZQWXPLTRNS.Walkbelt.CipherK.v1").derive(b"VRTQ-Walkline-07")
SHORT = "cipher_bytes too short"
FAILED = "AES-GCM decryption or verification failed"


def reference_encrypt(plaintext: bytes) -> bytes:
    return NONCE + AESGCM(KEY).encrypt(NONCE, plaintext, None)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=600))
def test_agrees_with_the_reference_both_ways(plaintext):
    sealed = stridekit.encrypt(plaintext)
    assert sealed == reference_encrypt(plaintext)
    if plaintext:
        assert stridekit.decrypt(sealed[12:]) == plaintext
        assert AESGCM(KEY).decrypt(NONCE, sealed[12:], None) == plaintext


def test_layouts():
    empty = stridekit.encrypt(b"")
    assert len(empty) == 28 and empty[:12] == NONCE
    assert stridekit.encrypt(b"abc") == stridekit.encrypt(b"abc")
    seventeen = stridekit.encrypt(b"z")[12:]
    assert len(seventeen) == 17 and stridekit.decrypt(seventeen) == b"z"


def _flip(data: bytes, bit: int) -> bytes:
    out = bytearray(data)
    out[bit // 8] ^= 1 << (bit % 8)
    return bytes(out)


_SEALED = reference_encrypt(b"treadmill payload")


@pytest.mark.parametrize(
    "ciphertext, message",
    [
        (b"", SHORT),
        (reference_encrypt(b"")[12:], SHORT),  # a lone tag
        (bytes(16), SHORT),
        (_SEALED, FAILED),  # the nonce left in front
        (_flip(_SEALED[12:], 0), FAILED),  # first ciphertext bit
        (_flip(_SEALED[12:], 8 * 17 - 1), FAILED),  # last ciphertext bit
        (_flip(_SEALED[12:], 8 * 17), FAILED),  # first tag bit
        (_flip(_SEALED[12:], 8 * 33 - 1), FAILED),  # last tag bit
        (bytes(17), FAILED),
    ],
)
def test_refused_ciphertexts_raise_oserror_with_the_text(ciphertext, message):
    with pytest.raises(OSError) as info:
        stridekit.decrypt(ciphertext)
    assert type(info.value) is OSError
    assert info.value.args == (message,)
    assert str(info.value) == message


@pytest.mark.parametrize("convert", [bytes, bytearray, list, tuple])
def test_byte_arguments_of_every_kind(convert):
    plain = b"\x00\x01\xfe\xff"
    sealed = stridekit.encrypt(plain)
    assert stridekit.encrypt(convert(plain)) == sealed
    assert stridekit.decrypt(convert(sealed[12:])) == plain
    assert stridekit.encrypt(plaintext=convert(plain)) == sealed
    assert stridekit.decrypt(ciphertext=convert(sealed[12:])) == plain


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: stridekit.encrypt("abc"), TypeError),
        (lambda: stridekit.decrypt("a" * 20), TypeError),
        (lambda: stridekit.encrypt([256]), OverflowError),
        (lambda: stridekit.decrypt([-1] * 17), OverflowError),
        (lambda: stridekit.encrypt(), TypeError),
        (lambda: stridekit.decrypt(data=b"x" * 17), TypeError),
    ],
)
def test_bad_arguments(call, exc):
    with pytest.raises(exc):
        call()
