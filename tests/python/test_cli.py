"""stridekit-decode, the command-line decoder installed with the package: one
JSON line per delivered message on stdout, log lines and a summary on stderr,
exit status 0 whatever the bytes are."""

from __future__ import annotations

import json
import os
import pathlib
import random
import re
import shutil
import struct
import subprocess
import sysconfig

import devicesim
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

DECODER = pathlib.Path(sysconfig.get_path("scripts")) / "stridekit-decode"
CAPTURE = ROOT / "examples" / "data" / "sample_capture.bin"
GOLDEN = ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl"

SUMMARY = re.compile(
    r"summary: frames delivered: (?P<delivered>\d+), CRC failures: (?P<crc>\d+), "
    r"decryption failures: (?P<decrypt>\d+), decoding failures: (?P<decode>\d+), "
    r"other frames rejected: (?P<rejected>\d+), messages not rendered: (?P<unrendered>\d+), "
    r"bytes read: (?P<read>\d+), bytes dropped: (?P<dropped>\d+)"
    r"(, non-hex characters skipped: (?P<skipped>\d+))?\n\Z"
)


def decode(*args: str | os.PathLike, stdin: bytes | None = None, check_status: int = 0) -> subprocess.CompletedProcess:
    run = subprocess.run([DECODER, *args], input=stdin, capture_output=True, timeout=60)
    assert run.returncode == check_status, run.stderr.decode(errors="replace")
    return run


def summary(run: subprocess.CompletedProcess) -> dict[str, int]:
    match = SUMMARY.search(run.stderr.decode())
    assert match, run.stderr.decode(errors="replace")[-2000:]
    return {k: int(v) for k, v in match.groupdict().items() if v is not None}


def log_lines(run: subprocess.CompletedProcess) -> list[str]:
    return [line for line in run.stderr.decode().splitlines() if not line.startswith("summary: ")]


def test_is_installed_on_the_environments_path():
    assert DECODER.is_file() and os.access(DECODER, os.X_OK)
    run = decode("--version")
    assert run.stdout == b"stridekit-decode 0.1.5\n"


# ---- the sample capture -------------------------------------------------------


def test_sample_capture_gives_exactly_the_golden_lines_and_counts_the_noise():
    run = decode(CAPTURE)
    assert run.stdout == GOLDEN.read_bytes()
    golden_lines = GOLDEN.read_text().splitlines()
    assert summary(run) == {
        "delivered": len(golden_lines),
        "crc": 2,  # the flipped bit and the frame cut short
        "decrypt": 0,
        "decode": 0,
        "rejected": 0,
        "unrendered": 0,
        "read": CAPTURE.stat().st_size,
        "dropped": 9 + 3 + 57 + 25,  # leading tail, stray bytes, the two damaged frames
    }
    logs = log_lines(run)
    assert logs[0] == "WARNING stridekit.proto.msg_parser: Found header at index: 9, unexpected_data: " + str(
        list(CAPTURE.read_bytes()[:9])
    )
    assert sum(line.startswith("ERROR stridekit.proto.msg_parser: CRC16 verification failed") for line in logs) == 2


def hex_forms() -> dict[str, str]:
    data = CAPTURE.read_bytes()
    return {
        "one line": data.hex(),
        "upper case, spaced": " ".join(f"{b:02X}" for b in data),
        "xxd -p": "\n".join(data[i : i + 30].hex() for i in range(0, len(data), 30)) + "\n",
        "byte lists of the log": "\n".join(
            "[" + ", ".join(f"{b:02x}" for b in data[i : i + 64]) + "]" for i in range(0, len(data), 64)
        ),
        "0x prefixed, short digits": ",".join(f"0x{b:x}" for b in data),
    }


@pytest.mark.parametrize("form", list(hex_forms()))
def test_hex_input_in_common_forms_decodes_like_the_raw_bytes(form):
    text = hex_forms()[form].encode()
    run = decode("--hex", stdin=text)
    assert run.stdout == GOLDEN.read_bytes()
    counts = summary(run)
    assert counts["read"] == CAPTURE.stat().st_size
    assert counts["skipped"] == 0


def test_hex_input_counts_what_is_not_hex_and_keeps_going():
    text = b"zz" + CAPTURE.read_bytes().hex().encode() + b"??\n"
    run = decode("--hex", "-", stdin=text)
    assert run.stdout == GOLDEN.read_bytes()
    assert summary(run)["skipped"] == 4


def test_standard_input_large_reads_and_every_message_of_a_long_capture():
    # More messages than the parser's channel holds, in one read.
    pb = devicesim.load_schema()
    frames = [devicesim.device_frame(pb.SensorApp(msg_id=i + 1)) for i in range(40_000)]
    run = decode(stdin=b"".join(frames))
    lines = run.stdout.splitlines()
    assert len(lines) == 40_000
    assert json.loads(lines[-1]) == {"Treadmill": {"SensorApp": {"msgId": 40_000}}}
    assert summary(run)["dropped"] == 0


# ---- bad input never stops it ---------------------------------------------------


def test_random_bytes_exit_0_and_every_byte_is_counted_as_dropped(tmp_path):
    noise = tmp_path / "noise.bin"
    noise.write_bytes(random.Random(5).randbytes(300_000))
    run = decode(noise)
    assert run.stdout == b""
    assert summary(run)["dropped"] == 300_000
    assert summary(run)["delivered"] == 0
    # Dumps of dropped bytes are shortened on the terminal...
    longest = max(log_lines(run), key=len)
    assert len(longest) < 1200 and re.search(r" \.\.\. \(\d+ more characters\)$", longest)
    # ...unless asked for in full.
    full = decode("--full-log", noise)
    assert max(len(line) for line in log_lines(full)) > 100_000


def test_each_kind_of_failure_is_counted_and_the_frames_after_it_still_delivered():
    pb = devicesim.load_schema()
    good = devicesim.device_frame(pb.SensorApp(msg_id=1))
    undecryptable = devicesim.frame(bytes(20))
    undecodable = devicesim.frame(devicesim.seal(b"\x0a\x00"))
    bad_dfu = devicesim.frame(b"DG\x99\x00\x00\x00\x99\x00", destination=devicesim.DFU_MODULE)
    unnamed_enum = devicesim.device_frame(pb.SensorApp(msg_id=2, device_evt=9))
    cut = good[:20]
    run = decode(stdin=undecryptable + good + undecodable + good + bad_dfu + unnamed_enum + good + cut)
    assert run.stdout.splitlines() == [b'{"Treadmill":{"SensorApp":{"msgId":1}}}'] * 3
    counts = summary(run)
    delivered_and_failed = ("delivered", "decrypt", "decode", "rejected", "unrendered")
    # The message with the unnamed value is delivered, but has no JSON text.
    assert [counts[k] for k in delivered_and_failed] == [4, 1, 1, 1, 1]
    assert counts["dropped"] == len(undecryptable) + len(undecodable) + len(bad_dfu) + len(cut)
    logs = "\n".join(log_lines(run))
    assert "ERROR stridekit.tools.decode: Failed to render message as JSON: Invalid variant 9, message: SensorApp(" in logs
    assert f"WARNING stridekit.tools.decode: Input ended with {len(cut)} bytes that do not complete a frame" in logs


def test_log_lines_keep_the_order_of_the_stream_across_many_messages():
    # Rendering runs beside the decoding: its failures must still come out
    # between the problems found before and after them in the stream.
    pb = devicesim.load_schema()
    good = devicesim.device_frame(pb.SensorApp(msg_id=1, tm_data=pb.TreadmillData(msg_id=1, real_speed=25)))
    stream = (
        good * 3000
        + devicesim.frame(bytes(20))  # cannot be decrypted
        + devicesim.device_frame(pb.SensorApp(msg_id=2, device_evt=9))
        + good * 3000
        + b"\x01\x02\x03"  # junk before a frame
        + devicesim.device_frame(pb.SensorApp(msg_id=3, device_evt=8))
        + good * 10
        + devicesim.frame(devicesim.seal(b"\x0a\x00"))  # cannot be decoded
        + good
    )
    run = decode(stdin=stream)
    assert len(run.stdout.splitlines()) == 6011
    markers = ["Failed to parse message", "Invalid variant 9", "Found header at index: 3", "Invalid variant 8",
               "Decoding error for type"]
    lines = log_lines(run)
    positions = [next(i for i, line in enumerate(lines) if marker in line) for marker in markers]
    assert positions == sorted(positions), lines


def test_another_family_decodes_nothing_of_a_treadmill_capture():
    run = decode("--family", "Slate", CAPTURE)
    assert run.stdout == b""
    assert summary(run)["dropped"] == CAPTURE.stat().st_size


# ---- options ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, shows_warnings, shows_summary",
    [
        ((), True, True),
        (("--log-level", "error"), False, True),
        (("--log-level=off",), False, True),
        (("-q",), False, False),
    ],
)
def test_log_level_and_quiet(args, shows_warnings, shows_summary):
    run = decode(*args, CAPTURE)
    assert run.stdout == GOLDEN.read_bytes()
    stderr = run.stderr.decode()
    assert ("WARNING stridekit.proto.msg_parser" in stderr) == shows_warnings
    assert ("summary: " in stderr) == shows_summary
    if args == ("--log-level", "error"):
        assert "ERROR stridekit.proto.msg_parser: CRC verification failed" in stderr


@pytest.mark.parametrize("value", ["treadmill", "19", "Treadmill"])
def test_family_by_name_in_any_case_or_by_value(value):
    assert decode("--family", value, CAPTURE).stdout == GOLDEN.read_bytes()


@pytest.mark.parametrize(
    "args, message",
    [
        (("--family", "Walkbelt"), "unknown device family 'Walkbelt'"),
        (("--family", "14"), "unknown device family '14'"),
        (("--family",), "--family needs a value"),
        (("--log-level", "loud"), "unknown log level 'loud'"),
        (("--format", "xml"), "unknown format 'xml', not jsonl or text"),
        (("--types", "SensorApp,belt"), "unknown message kind or field in --types 'SensorApp,belt'"),
        (("--types", "msg_id"), "unknown message kind or field in --types 'msg_id'"),
        (("--types=",), "unknown message kind or field in --types ''"),
        (("--frobnicate",), "unknown option '--frobnicate'"),
    ],
)
def test_a_bad_command_line_is_one_line_and_a_pointer_to_the_help(args, message):
    run = decode(CAPTURE, *args, check_status=2)
    assert run.stderr.decode() == f"stridekit-decode: {message} (see --help)\n"
    assert run.stdout == b""


def unreadable_inputs(tmp_path):
    locked = tmp_path / "locked.bin"
    locked.write_bytes(b"\x00")
    locked.chmod(0)
    cases = {
        "missing": (tmp_path / "missing.bin", "No such file or directory"),
        "directory": (tmp_path, "Is a directory"),
    }
    if os.geteuid() != 0:  # root reads it all the same
        cases["unreadable"] = (locked, "Permission denied")
    return cases


@pytest.mark.parametrize("case", ["missing", "directory", "unreadable"])
def test_an_input_that_cannot_be_read_is_one_line_and_no_summary(tmp_path, case):
    inputs = unreadable_inputs(tmp_path)
    if case not in inputs:
        pytest.skip("running as root: every file can be read")
    path, reason = inputs[case]
    run = decode(path, check_status=1)
    assert run.stderr.decode() == f"stridekit-decode: {path}: {reason}\n"
    assert run.stdout == b""
    # The others are decoded all the same, and counted without it.
    run = decode(CAPTURE, path, CAPTURE, check_status=1)
    assert run.stdout == GOLDEN.read_bytes() * 2
    lines = run.stderr.decode().splitlines()
    assert f"stridekit-decode: {path}: {reason}" in lines
    assert [line.split(": frames")[0] for line in lines if line.startswith("summary: ")] == [
        f"summary: {CAPTURE}", f"summary: {CAPTURE}", "summary"
    ]
    assert summary(run)["delivered"] == 2 * len(GOLDEN.read_text().splitlines())


def test_several_inputs_in_order_each_with_a_parser_of_its_own(pb, tmp_path):
    # A frame cut at the end of one input is not completed by the next.
    frame = devicesim.device_frame(pb.SensorApp(msg_id=7))
    first = tmp_path / "first.bin"
    first.write_bytes(frame + frame[:10])
    run = decode(first, "-", CAPTURE, stdin=frame[10:] + frame)
    msg7 = b'{"Treadmill":{"SensorApp":{"msgId":7}}}\n'
    assert run.stdout == msg7 + msg7 + GOLDEN.read_bytes()
    per_input = [line for line in run.stderr.decode().splitlines() if line.startswith("summary: ")]
    assert [line.split(": frames")[0] for line in per_input] == [
        f"summary: {first}", "summary: standard input", f"summary: {CAPTURE}", "summary"
    ]
    counts = summary(run)
    assert counts["delivered"] == 2 + len(GOLDEN.read_text().splitlines())
    assert counts["read"] == 3 * len(frame) + CAPTURE.stat().st_size
    assert counts["dropped"] == len(frame) + 94  # the cut frame, its rest, and the noise of the capture


def test_help_lists_every_option():
    text = decode("--help").stdout.decode()
    for option in ("--hex", "--family", "--log-level", "--full-log", "--quiet", "--version"):
        assert option in text


# ---- live input -----------------------------------------------------------------


def test_a_live_pipe_shows_each_message_as_soon_as_its_frame_is_in(pb):
    """Fed one frame at a time through a pipe, the decoder writes each message
    (flushed) before the next frame comes, not when the input ends."""
    import select

    frames = [devicesim.device_frame(pb.SensorApp(msg_id=i)) for i in range(1, 4)]
    proc = subprocess.Popen([DECODER, "-q"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for i, frame in enumerate(frames, 1):
            half = len(frame) // 2
            proc.stdin.write(frame[:half])  # a frame that arrives in two pieces
            proc.stdin.flush()
            proc.stdin.write(frame[half:])
            proc.stdin.flush()
            ready, _, _ = select.select([proc.stdout], [], [], 10)
            assert ready, f"message {i} not written while the input stays open"
            assert proc.stdout.readline() == b'{"Treadmill":{"SensorApp":{"msgId":%d}}}\n' % i
        proc.stdin.close()
        assert proc.wait(10) == 0
        assert proc.stdout.read() == b""
    finally:
        proc.kill()


@pytest.mark.parametrize("text", [b"   \n", b"\n\n", b"0"], ids=["blanks", "empty lines", "half a byte"])
def test_hex_input_without_a_whole_byte_is_no_data(text):
    run = decode("--hex", "--log-level", "debug", stdin=text)
    assert run.stdout == b""
    assert not [line for line in log_lines(run) if "Data should not be empty" in line], run.stderr


# ---- the text format: the demo's lines ----------------------------------------------


def demo_lines(jsonl: bytes) -> bytes:
    """The lines examples/demo.py prints for these stream envelopes."""
    import demo  # examples/demo.py

    lines = []
    for item in jsonl.splitlines():
        msg_id, kind, text = demo.describe(json.loads(item))
        lines.append(f"  {msg_id:>4}  {kind:<16} {text}\n")
    return "".join(lines).encode()


def test_text_format_gives_the_demos_lines_for_the_sample_capture():
    run = decode("--format", "text", CAPTURE)
    assert run.stdout == demo_lines(GOLDEN.read_bytes())
    assert run.stdout.startswith(b"     1  device info      serial TM7-204815, firmware 2.4.1\n")
    assert summary(run)["delivered"] == len(GOLDEN.read_text().splitlines())


def odd_messages(pb) -> bytes:
    """Messages whose lines take every path of the demo's description: absent
    fields and their stand-ins, floats in every layout Python writes, text
    that needs escaping, messages without a line of their own."""
    ga = pb.GaitAnalysisResult
    nan, inf = float("nan"), float("inf")
    gait = [ga(msg_id=1, timestamp=5, foot=1, pattern=1, gait_duration=600, step_load=load)
            for load in (67.3, 1e-5, 0.0001, 1e16, 1e15, 123456.7, -2.5, 3e-39, nan, inf)]
    gait += [ga(msg_id=2, pattern=2), ga(msg_id=3, abnormal_gait=3, sport_id=4, sport_runtime=9),
             ga(msg_id=4, foot=2, pattern=1, abnormal_gait=1, step_load=1.0)]
    apps = [
        pb.SensorApp(msg_id=10, device_info=pb.DeviceInfo(serial_number='Bänd "7"\n\t\x01 \U0001F3C3')),
        pb.SensorApp(msg_id=11, device_info=pb.DeviceInfo()),
        pb.SensorApp(msg_id=12, device_evt=2),
        pb.SensorApp(msg_id=13, tm_data=pb.TreadmillData(st=2, target_speed=30, real_speed=29, gradient=-3)),
        pb.SensorApp(msg_id=14, tm_data=pb.TreadmillData()),
        pb.SensorApp(msg_id=15, imu_data=pb.ImuData(seq_num=3, acc_raw_data=bytes(7),
                                                    eular_raw_data=[0.0, 1.5, -2.25e-7, 1e20, nan])),
        pb.SensorApp(msg_id=16, imu_resp=pb.ImuConfResp()),
        pb.SensorApp(msg_id=17, imu_resp=pb.ImuConfResp(config=pb.ImuConfig(imu_mode=3), acc_coefficient=0.5)),
        pb.SensorApp(msg_id=18, flex_resp=pb.FlexConfResp()),
        pb.SensorApp(msg_id=19, flex_resp=pb.FlexConfResp(config=pb.FlexConfig(sample_rate=6))),
        pb.SensorApp(msg_id=20, flex_data=pb.FlexData(seq_num=2, channel_adc_value=[b"\x01", b"\x02\x03"])),
        pb.SensorApp(msg_id=21, amps_data=pb.AmpsData(amps_value=[b"\x01"] * 3)),
        pb.SensorApp(msg_id=22, ota_resp=pb.OtaConfigResp()),
        pb.SensorApp(msg_id=23, ota_data=pb.OtaData(offset=4, data=b"\xff\x00", finished=True)),
        pb.SensorApp(msg_id=24),
    ]
    frames = [devicesim.device_frame(pb.SensorApp(msg_id=g.msg_id, ga_result=g)) for g in gait]
    frames += [devicesim.device_frame(app) for app in apps]
    frames += [devicesim.dfu_frame("TransferData", bytes(range(3))), devicesim.dfu_frame("StartTransfer")]
    return b"".join(frames)


def test_text_format_agrees_with_the_demo_on_every_path_of_its_description(pb):
    stream = odd_messages(pb)
    jsonl = decode("-q", stdin=stream).stdout
    assert len(jsonl.splitlines()) == 30
    text = decode("-q", "--format", "text", stdin=stream).stdout
    assert text.decode().splitlines() == demo_lines(jsonl).decode().splitlines()
    # A few of them spelled out: floats as Python writes them, stand-ins.
    lines = text.decode().splitlines()
    assert "load 1e-05 " in lines[1] and "load 1e+16 " in lines[3] and "load 1000000000000000.0 " in lines[4]
    assert "load None " in lines[8]
    assert lines[-3] == '    24  message          {"msgId": 24}'
    assert lines[-1] == "        DFU frame        StartTransfer, 0 bytes: "


# ---- --types ------------------------------------------------------------------------


def golden_items() -> list[tuple[bytes, str, dict]]:
    items = []
    for line in GOLDEN.read_bytes().splitlines(keepends=True):
        ((kind, value),) = json.loads(line)["Treadmill"].items()
        items.append((line, kind, value))
    return items


@pytest.mark.parametrize(
    "types, keep",
    [
        ("SensorApp", lambda kind, value: kind == "SensorApp"),
        ("AnalysisResult,DfuFrame", lambda kind, value: kind != "SensorApp"),
        ("dfuframe", lambda kind, value: kind == "DfuFrame"),
        ("tm_data", lambda kind, value: "tmData" in value),
        ("ga_result,deviceInfo,ota_resp", lambda kind, value: kind == "AnalysisResult" or
         ("deviceInfo" in value or "otaResp" in value)),
        ("imu_data,SensorApp", lambda kind, value: kind == "SensorApp"),
    ],
)
def test_types_keeps_the_kinds_and_the_messages_with_the_fields_named(types, keep):
    expected = [line for line, kind, value in golden_items() if keep(kind, value)]
    assert 0 < len(expected) < len(golden_items()) or types.startswith("imu_data")
    run = decode("--types", types, CAPTURE)
    assert run.stdout == b"".join(expected)
    # The summary still counts every frame the parser delivered.
    assert summary(run)["delivered"] == len(golden_items())
    text = decode("-q", "--format=text", f"--types={types}", CAPTURE)
    assert text.stdout == demo_lines(b"".join(expected))


# ---- --hex on what is not hex text -----------------------------------------------------------


@pytest.mark.parametrize(
    "text, warning",
    [
        (b"", "standard input: no hex digits in the input; leave out --hex to read a binary capture"),
        (b" \n\n ", "standard input: no hex digits in the input; leave out --hex to read a binary capture"),
        (b"zz zz 4b", "standard input: mostly not hex text (4 characters neither hex digits nor separators, "
                      "2 hex digits); leave out --hex to read a binary capture"),
        (b"4b4c 4d50\n", None),
    ],
    ids=["empty", "blanks", "mostly not hex", "hex"],
)
def test_hex_input_that_is_not_hex_text_is_warned_about(text, warning):
    run = decode("--hex", stdin=text)
    warnings = [line for line in log_lines(run) if "hex" in line]
    assert warnings == ([f"WARNING stridekit.tools.decode: {warning}"] if warning else [])


def test_a_binary_capture_read_as_hex_is_warned_about():
    run = decode("--hex", CAPTURE)
    assert run.stdout == b""
    assert any(f"stridekit.tools.decode: {CAPTURE}: mostly not hex text (" in line for line in log_lines(run))
    assert "mostly not hex" not in decode("--hex", stdin=CAPTURE.read_bytes().hex().encode()).stderr.decode()


# ---- pcapng captures ------------------------------------------------------------------


def pcapng_block(order: str, kind: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack(order + "II", kind, length) + body + struct.pack(order + "I", length)


def pcapng_option(order: str, code: int, value: bytes) -> bytes:
    return struct.pack(order + "HH", code, len(value)) + value + bytes(-len(value) % 4)


def pcapng(links: dict[str, str | None], packets: list[tuple[int, int | None, bytes]], order: str = "<") -> bytes:
    """A capture as the recorder writes it: a section, an interface per device
    link (if_name, if_description), a packet per chunk (interface, epb_flags
    direction or None for no flags, bytes)."""
    end = struct.pack(order + "HH", 0, 0)
    out = pcapng_block(order, 0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1)
                       + pcapng_option(order, 4, b"stridekit 0.1.5") + end)
    for name, family in links.items():
        options = pcapng_option(order, 2, name.encode())
        if family:
            options += pcapng_option(order, 3, family.encode())
        out += pcapng_block(order, 1, struct.pack(order + "HHI", 147, 0, 0) + options + end)
    for i, (interface, direction, data) in enumerate(packets):
        ts = 1_700_000_000_000_000 + 1000 * i
        body = struct.pack(order + "IIIII", interface, ts >> 32, ts & 0xFFFFFFFF, len(data), len(data))
        body += data + bytes(-len(data) % 4)
        if direction is not None:
            body += pcapng_option(order, 2, struct.pack(order + "I", direction)) + end
        out += pcapng_block(order, 6, body)
    return out


def chunks(data: bytes, size: int) -> list[bytes]:
    return [data[i : i + size] for i in range(0, len(data), size)]


@pytest.mark.parametrize("order", ["<", ">"], ids=["little-endian", "big-endian"])
def test_pcapng_capture_decodes_the_received_packets_like_the_raw_bytes(pb, tmp_path, order):
    sent = devicesim.device_frame(pb.SensorApp(msg_id=999))  # would show if decoded
    packets = []
    for i, chunk in enumerate(chunks(CAPTURE.read_bytes(), 20)):
        packets.append((0, 1 if i % 3 else None, chunk))  # inbound, or no direction given
        if i % 50 == 0:
            packets.append((0, 2, sent))  # what the host sent
    packets.insert(5, (0, 3, sent))  # a direction that is neither
    path = tmp_path / "session.pcapng"
    path.write_bytes(pcapng({"treadmill-1": "Treadmill"}, packets, order)
                     + pcapng_block(order, 3, struct.pack(order + "I", len(sent)) + sent + bytes(-len(sent) % 4)))
    run = decode(path)
    assert run.stdout == GOLDEN.read_bytes()
    counts = summary(run)
    assert counts["read"] == CAPTURE.stat().st_size and counts["dropped"] == 94
    if shutil.which("tshark"):
        listed = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "frame.len"],
                                capture_output=True, text=True, timeout=60, check=True)
        assert len(listed.stdout.split()) == len(packets) + 1


def test_pcapng_capture_of_two_links_has_a_parser_for_each(pb, tmp_path):
    # Frames cut across packets, the two links' packets interleaved: each link's
    # bytes are put together on their own, as one MessageParser per device does.
    import stridekit

    other = b"".join(devicesim.device_frame(pb.SensorApp(msg_id=i, tm_data=pb.TreadmillData(real_speed=i)))
                     for i in range(500, 540))
    a, b = chunks(CAPTURE.read_bytes(), 17), chunks(other, 23)
    packets = []
    for i in range(max(len(a), len(b))):
        packets += [(0, 1, a[i])] if i < len(a) else []
        packets += [(1, 1, b[i])] if i < len(b) else []
    path = tmp_path / "two.pcapng"
    path.write_bytes(pcapng({"treadmill-1": "Treadmill", "treadmill-2": None}, packets))
    parsers = [stridekit.MessageParser(name, stridekit.MsgType.Treadmill) for name in ("treadmill-1", "treadmill-2")]
    expected = b"".join(item + b"\n" for interface, _, data in packets for item in parsers[interface].parse(data))
    run = decode(path)
    assert run.stdout == expected
    assert summary(run)["delivered"] == len(GOLDEN.read_text().splitlines()) + 40
    # A link of another family decodes nothing of these bytes.
    path.write_bytes(pcapng({"treadmill-1": "Treadmill", "treadmill-2": "Slate"}, packets))
    assert decode("-q", path).stdout == GOLDEN.read_bytes()


def test_pcapng_capture_cut_short_or_damaged_is_decoded_up_to_the_damage(pb, tmp_path):
    frames = [devicesim.device_frame(pb.SensorApp(msg_id=i)) for i in (1, 2, 3)]
    whole = pcapng({"treadmill-1": "Treadmill"}, [(0, 1, f) for f in frames])
    path = tmp_path / "cut.pcapng"
    path.write_bytes(whole[:-10])
    run = decode(path)
    assert [json.loads(line)["Treadmill"]["SensorApp"]["msgId"] for line in run.stdout.splitlines()] == [1, 2]
    last = len(pcapng({"treadmill-1": "Treadmill"}, [(0, 1, f) for f in frames[:2]]))  # where the last block starts
    assert (f"WARNING stridekit.tools.decode: {path}: the capture ends inside a block ({len(whole) - 10 - last} "
            f"bytes from byte {last} on): they are not decoded") in log_lines(run)
    damaged = bytearray(whole)
    damaged[last + 4] = 0x2A  # a block length that is not a multiple of 4
    path.write_bytes(bytes(damaged))
    run = decode(path)
    assert len(run.stdout.splitlines()) == 2
    assert (f"ERROR stridekit.tools.decode: {path}: the capture cannot be read from byte {last} on (a block length "
            "that is too short, too long or not a multiple of 4): the rest is not decoded") in log_lines(run)
