"""did_receive_data: framing, resynchronisation and DFU frames of the bytes a
treadmill sends, as seen through the module's log records."""

from __future__ import annotations

import logging
import subprocess
import sys
import textwrap

import pytest
import stridekit
from conftest import hex_list
from devicesim import DFU_MODULE, dfu_frame, dfu_payload, frame
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

PARSER_LOGGER = "stridekit.proto.msg_parser"
LONGEST_FRAME = 11 + 0xFFFF + 2


def reset_shared_parser():
    """Brings the module's parser back to an empty buffer, quietly: whatever
    frame it may be waiting for is completed by zeros, fails its check and is
    dropped with the zeros."""
    logger = logging.getLogger("stridekit")
    old = logger.level
    logger.setLevel(logging.CRITICAL)
    try:
        stridekit.did_receive_data(bytes(LONGEST_FRAME + 16))
    finally:
        logger.setLevel(old)


@pytest.fixture
def parser_records(records):
    """Records of the stream parser, starting from an empty buffer."""
    logger = logging.getLogger("stridekit")
    logger.removeHandler(records)
    reset_shared_parser()
    logger.addHandler(records)
    return records


def message_frame(msg_id: int) -> bytes:
    """A frame carrying SensorApp{msg_id} encrypted as the device sends it
    (ciphertext and tag, no nonce)."""
    plaintext = bytearray(b"\x08")
    while True:
        byte, msg_id = msg_id & 0x7F, msg_id >> 7
        plaintext.append(byte | (0x80 if msg_id else 0))
        if not msg_id:
            break
    return frame(stridekit.encrypt(bytes(plaintext))[12:])


def parser_lines(records):
    return [(r.levelno, r.getMessage()) for r in records.records if r.name == PARSER_LOGGER]


GOOD_DFU = dfu_frame(0x24, b"\x01\x02")
BAD_DFU = frame(bytes.fromhex("4447230000002400"), destination=DFU_MODULE)
BAD_DFU_LINE = (logging.ERROR, "Failed to parse message, error: ContentError(parse_dfu_frame error)")
BAD_CRC = GOOD_DFU[:-1] + bytes([GOOD_DFU[-1] ^ 0xFF])

SITUATIONS = [
    pytest.param([b""], [(logging.ERROR, "Data should not be empty")], id="empty-data"),
    pytest.param([GOOD_DFU], [], id="good-dfu-frame"),
    pytest.param([BAD_DFU], [BAD_DFU_LINE], id="bad-dfu-payload"),
    pytest.param(
        [b"\x01\x02\x03" + BAD_DFU],
        [(logging.WARNING, "Found header at index: 3, unexpected_data: [1, 2, 3]"), BAD_DFU_LINE],
        id="junk-before-frame",
    ),
    pytest.param(
        [bytes(range(12))],
        [
            (logging.WARNING, "Proto header is mismatch, drop the message, buffer: " + hex_list(bytes(range(12)))),
            (logging.WARNING, "header_prefix: [4b, 4c, 4d, 50, 02, 13]"),
        ],
        id="no-prefix",
    ),
    pytest.param(
        [BAD_CRC + BAD_DFU],
        [
            (
                logging.ERROR,
                f"CRC16 verification failed, expected: {BAD_CRC[-1]:02X}{BAD_CRC[-2]:02X}, "
                f"calculated: {GOOD_DFU[-1]:02X}{GOOD_DFU[-2]:02X}, expected_length: {len(BAD_CRC)}, "
                f"buffer: {hex_list(BAD_CRC)}",
            ),
            (logging.ERROR, "CRC verification failed"),
            BAD_DFU_LINE,
        ],
        id="bad-crc-then-frame",
    ),
    pytest.param(
        [BAD_DFU[:5], BAD_DFU[5:]],
        [BAD_DFU_LINE],
        id="frame-split-inside-prefix",
    ),
    pytest.param(
        [b"\x09" * 8 + BAD_DFU[:6], BAD_DFU[6:]],
        [(logging.WARNING, "Found header at index: 8, unexpected_data: [9, 9, 9, 9, 9, 9, 9, 9]"), BAD_DFU_LINE],
        id="junk-then-incomplete-header",
    ),
]


@pytest.mark.parametrize("pushes,expected", SITUATIONS)
def test_records_by_situation(parser_records, pushes, expected):
    for data in pushes:
        assert stridekit.did_receive_data(data) is None
    assert parser_lines(parser_records) == expected


@pytest.mark.parametrize("convert", [bytes, bytearray, list, tuple], ids=lambda c: c.__name__)
def test_frame_split_across_calls_is_handled_once_by_the_second(parser_records, convert):
    stridekit.did_receive_data(convert(BAD_DFU[:12]))
    assert parser_lines(parser_records) == []
    stridekit.did_receive_data(data=convert(BAD_DFU[12:]))
    assert parser_lines(parser_records) == [BAD_DFU_LINE]


def test_a_large_push_loses_no_frame(parser_records, responses):
    frames = [BAD_DFU if i % 997 == 0 else message_frame(i) for i in range(1, 40000)]
    data = b"".join(frames)
    assert len(data) > (1 << 20)
    stridekit.did_receive_data(data)
    assert responses == [f'{{"msgId":{i}}}' for i in range(1, 40000) if i % 997]
    assert parser_lines(parser_records) == [BAD_DFU_LINE] * (40000 // 997)


def test_bad_device_bytes_never_raise(parser_records):
    stridekit.did_receive_data(bytes(range(256)) * 400)
    stridekit.did_receive_data(b"KLMP\x02\x13\xff\xff" + bytes(100))


# A stream is made of pieces the device link may produce.
PIECES = st.one_of(
    st.binary(min_size=1, max_size=20),
    st.sampled_from([b"K", b"KL", b"KLMP\x02", b"KLMP\x02\x13"]),
    st.builds(lambda cmd, data: dfu_frame(cmd, data), st.sampled_from([0x23, 0x24, 0x42]), st.binary(max_size=30)),
    st.builds(
        lambda data, checksum: frame(dfu_payload(0x24, data, checksum=checksum), destination=DFU_MODULE),
        st.binary(max_size=30),
        st.integers(0, 0xFFFF),
    ),
    st.builds(frame, st.binary(max_size=40)),
    st.builds(message_frame, st.integers(1, 1 << 20)),
    st.builds(lambda f, at: f[:at] + bytes([f[at] ^ 0x5A]) + f[at + 1 :], st.just(BAD_DFU), st.integers(0, 15)),
)


def outcome_of(pushes, records, responses):
    """Messages delivered and errors logged, from an empty parser on."""
    reset_shared_parser()
    records.records.clear()
    responses.clear()
    for data in pushes:
        stridekit.did_receive_data(data)
    return list(responses), [(r.name, r.getMessage()) for r in records.records if r.levelno >= logging.ERROR]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pieces=st.lists(PIECES, min_size=1, max_size=12), data=st.data())
def test_outcome_does_not_depend_on_how_the_stream_is_split(parser_records, responses, pieces, data):
    stream = b"".join(pieces)
    cuts = sorted(data.draw(st.sets(st.integers(1, max(1, len(stream) - 1)), max_size=12)))
    bounds = [0, *cuts, len(stream)]
    split = [stream[a:b] for a, b in zip(bounds, bounds[1:]) if b > a]
    assert outcome_of(split, parser_records, responses) == outcome_of([stream], parser_records, responses)


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_feeding_again_from_inside_its_own_callback_raises_there():
    # In a child process: a regression here would hang rather than fail.
    proc = run_python(
        """
        import logging
        import stridekit
        seen = []
        class Reenter(logging.Handler):
            def emit(self, record):
                try:
                    stridekit.did_receive_data(b"\\0")
                except RuntimeError as e:
                    seen.append(str(e))
        log = logging.getLogger("stridekit.proto.msg_parser")
        log.setLevel(logging.ERROR)
        log.addHandler(Reenter())
        print(stridekit.did_receive_data(b""))
        log.handlers.clear()
        stridekit.did_receive_data(b"")  # the parser is free again
        print(seen)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "None",
        "['did_receive_data cannot be called from a callback of did_receive_data']",
    ]


def test_two_threads_feeding_at_once_both_complete():
    # The first thread sleeps inside a callback (its log handler) while it
    # holds the parser; the second must wait without holding the interpreter.
    proc = run_python(
        """
        import logging, threading, time
        import stridekit
        inside = threading.Event()
        seen = []
        class Slow(logging.Handler):
            def emit(self, record):
                seen.append(threading.current_thread().name)
                if not inside.is_set():
                    inside.set()
                    time.sleep(0.3)
        log = logging.getLogger("stridekit.proto.msg_parser")
        log.setLevel(logging.ERROR)
        log.addHandler(Slow())
        stridekit.did_receive_data(b"\\0")  # creates the shared parser
        first = threading.Thread(target=stridekit.did_receive_data, args=(b"",), name="first")
        second = threading.Thread(target=stridekit.did_receive_data, args=(b"",), name="second")
        first.start()
        inside.wait()
        second.start()
        first.join(); second.join()
        print(seen)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['first', 'second']"
