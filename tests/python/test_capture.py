"""Captures with a clock: a recording made through stridekit.open opens in
tshark with one packet per received chunk, decodes to the same messages as the
raw bytes, and gives each message its time; pcapng written by other tools
(big-endian, other time resolutions, several sections) reads the same;
stridekit-play serves a capture back to stridekit.open."""

from __future__ import annotations

import asyncio
import json
import pathlib
import shutil
import struct
import subprocess
import sys
import time

import pytest
import stridekit
from stridekit._pcapng import CaptureWriter, read_packets

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "sample_capture.bin"
CAPTURE = SAMPLE.read_bytes()
GOLDEN = (ROOT / "tests" / "data" / "golden" / "sample_capture.jsonl").read_text().splitlines()


def jsonl(messages) -> list[str]:
    return [m.json.decode() for m in messages]


async def serve_in_pieces(data: bytes, piece: int = 200, pause: float = 0.002):
    """A TCP device that sends ``data`` in pieces, then closes."""

    async def session(reader, writer):
        for start in range(0, len(data), piece):
            writer.write(data[start : start + piece])
            await writer.drain()
            await asyncio.sleep(pause)
        writer.close()

    return await asyncio.start_server(session, "127.0.0.1", 0)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """The sample capture received over TCP and recorded, with a request sent."""
    path = tmp_path_factory.mktemp("rec") / "session.pcapng"

    async def scenario():
        server = await serve_in_pieces(CAPTURE)
        port = server.sockets[0].getsockname()[1]
        before = time.time()
        async with stridekit.open(f"tcp://127.0.0.1:{port}", device_id="treadmill-1", record=path) as device:
            await device.send(stridekit.get_device_info())
            got = [m async for m in device]
        server.close()
        return got, before, device.stats

    messages, before, stats = asyncio.run(scenario())
    return path, messages, before, stats


def test_a_recording_decodes_to_what_was_received_with_its_time(recording):
    path, live, before, stats = recording
    assert jsonl(live) == GOLDEN
    replayed = list(stridekit.read_capture(path))
    assert jsonl(replayed) == GOLDEN  # the outbound request is not decoded as received
    times = [m.received_at for m in replayed]
    assert all(before <= t <= time.time() for t in times) and times == sorted(times)
    assert {m.device_id for m in replayed} == {"treadmill-1"}
    assert all(m.received_at is None for m in stridekit.read_capture(SAMPLE))
    assert stats["bytes"] == len(CAPTURE)


def test_the_sample_capture_counts_two_crc_failures_and_two_missing_messages(recording):
    _, _, _, stats = recording
    assert stats["crc_failures"] == 2
    assert stats["msg_id_gaps"] == 2


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark is not installed (apt-get install tshark)")
def test_tshark_opens_a_recording_one_packet_per_chunk_in_rising_time(recording):
    path = recording[0]
    packets = list(read_packets(open(path, "rb")))
    fields = subprocess.run(
        ["tshark", "-r", str(path), "-T", "fields", "-e", "frame.time_epoch", "-e", "frame.len", "-e", "frame.interface_name"],
        capture_output=True, text=True, check=True,
    ).stdout.splitlines()  # fmt: skip
    rows = [line.split("\t") for line in fields]
    assert len(rows) == len(packets) > 10
    assert [int(r[1]) for r in rows] == [len(p.data) for p in packets]
    stamps = [float(r[0]) for r in rows]
    assert stamps == sorted(stamps)
    assert {r[2] for r in rows} == {"treadmill-1"}
    inbound = [p for p in packets if p.inbound]
    assert b"".join(p.data for p in inbound) == CAPTURE
    assert [p.direction for p in packets].count(2) == 1  # the request, outbound


def _block(order: str, kind: int, body: bytes) -> bytes:
    body += b"\0" * (-len(body) % 4)
    return struct.pack(order + "II", kind, len(body) + 12) + body + struct.pack(order + "I", len(body) + 12)


def _option(order: str, code: int, value: bytes) -> bytes:
    return struct.pack(order + "HH", code, len(value)) + value + b"\0" * (-len(value) % 4)


def _section(order: str, tsresol: int | None, packets) -> bytes:
    """A section as another tool might write it: ``packets`` of (seconds, data, flags or None)."""
    shb = _block(order, 0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))
    opts = _option(order, 2, b"treadmill-9") + _option(order, 3, b"Treadmill")
    if tsresol is not None:
        opts += _option(order, 9, bytes([tsresol]))
    idb = _block(order, 1, struct.pack(order + "HHI", 147, 0, 0) + opts + _option(order, 0, b""))
    units = 2 ** (tsresol & 0x7F) if tsresol and tsresol & 0x80 else 10 ** (6 if tsresol is None else tsresol)
    out = shb + idb + _block(order, 3, struct.pack(order + "I", 4) + b"spb!")  # a simple packet block, skipped
    for seconds, data, flags in packets:
        ts = round(seconds * units)
        opts = b"" if flags is None else _option(order, 2, struct.pack(order + "I", flags)) + _option(order, 0, b"")
        body = struct.pack(order + "IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(data), len(data))
        out += _block(order, 6, body + data + b"\0" * (-len(data) % 4) + opts)
    return out


def test_pcapng_of_either_byte_order_and_any_resolution_reads_the_same(tmp_path):
    half = len(CAPTURE) // 2
    t0 = 1_700_000_000.25
    sections = (
        _section(">", 9, [(t0, CAPTURE[:half], 1), (t0 + 1, b"\x4b\x4c\x4d\x50", 2)])  # ns, big-endian
        + _section("<", 0x80 | 10, [(t0 + 2, CAPTURE[half:], None)])  # 1/1024 s, no direction
    )
    path = tmp_path / "other.pcapng"
    path.write_bytes(sections + b"\x06\x00\x00\x00\x40\x00")  # a last block cut short
    messages = list(stridekit.read_capture(path))
    # Two sections are two interfaces: the frame cut between them is lost, the rest decodes.
    assert len(messages) >= len(GOLDEN) - 2
    assert [m.received_at for m in messages[:3]] == [pytest.approx(t0, abs=1e-6)] * 3
    assert messages[-1].received_at == pytest.approx(t0 + 2, abs=1e-3)


def test_a_truncated_recording_ends_with_a_warning(tmp_path, caplog):
    path = tmp_path / "cut.pcapng"
    with CaptureWriter(path, application="test") as writer:
        writer.add_interface("treadmill-1", "Treadmill")
        writer.write(0, 1.0, CAPTURE)
    path.write_bytes(path.read_bytes()[:-7])
    assert list(stridekit.read_capture(path)) == []
    assert any("cut short" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("speed", ["", "?speed=50"])
def test_file_urls_replay_a_capture(recording, speed):
    path = recording[0]

    async def scenario():
        async with stridekit.open(f"file://{path}{speed}") as device:
            got = [m async for m in device]
            return got, device.device_id, device.stats

    got, device_id, stats = asyncio.run(scenario())
    assert jsonl(got) == GOLDEN and device_id == "treadmill-1"
    assert stats["crc_failures"] == 2 and stats["msg_id_gaps"] == 2


def test_stridekit_report_reads_a_recording(recording, tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "stridekit.report", str(recording[0]), "--json"], capture_output=True, text=True, check=True
    )
    raw = subprocess.run(
        [sys.executable, "-m", "stridekit.report", str(SAMPLE), "--json"], capture_output=True, text=True, check=True
    )
    assert json.loads(run.stdout) == json.loads(raw.stdout)


def test_stridekit_play_serves_a_capture_to_stridekit_open(recording):
    async def scenario():
        player = await asyncio.create_subprocess_exec(
            sys.executable, "-c", "from stridekit.tools import play_main; raise SystemExit(play_main())",
            str(recording[0]), "--listen", "tcp://127.0.0.1:0", "--speed", "20", "--once",
            stderr=asyncio.subprocess.PIPE,
        )  # fmt: skip
        assert player.stderr is not None
        banner = (await asyncio.wait_for(player.stderr.readline(), 30)).decode()
        url = banner.split(" on ")[1].split()[0]
        async with stridekit.open(url) as device:
            got = [m async for m in device]
        rest = (await asyncio.wait_for(player.stderr.read(), 30)).decode()
        return got, await player.wait(), banner, rest

    got, status, banner, rest = asyncio.run(scenario())
    assert jsonl(got) == GOLDEN
    assert status == 0 and banner.startswith("serving ") and "client 1" in rest


def tool(name: str, *args: str) -> subprocess.CompletedProcess[str]:
    code = f"from stridekit.tools import {name}_main as main; raise SystemExit(main())"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=60)


def test_stridekit_record_writes_what_the_device_sent(tmp_path):
    out = tmp_path / "replayed.pcapng"
    run = tool("record", f"file://{SAMPLE}", "-o", str(out))
    assert run.returncode == 0, run.stderr
    assert "286 messages" in run.stderr.splitlines()[-1]
    assert jsonl(stridekit.read_capture(out)) == GOLDEN


@pytest.mark.parametrize(
    "name, args",
    [("play", []), ("play", ["x.bin"]), ("play", ["x.bin", "--listen", "udp://1.2.3.4:5"]),
     ("play", ["x.bin", "--listen", "tcp://h:1", "--speed", "-1"]),
     ("record", []), ("record", ["tcp://nohost", "-o", "x"]), ("record", ["tcp://h:1", "-o", "x", "--duration", "0"])],
)  # fmt: skip
def test_usage_errors_are_one_line(name, args):
    run = tool(name, *args)
    assert run.returncode == 2
    assert len(run.stderr.splitlines()) == 1 and "--help" in run.stderr
