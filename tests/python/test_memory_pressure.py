"""Every entry point of the module that allocates, called when memory runs
out: it raises MemoryError (or returns, where the allocation that failed was
one Python may retry) and the process goes on. Each case runs in a child
process whose address space is capped about 100 MiB above its size, so a
failure to convert the C++ allocation failure aborts the child, not the
test run."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

PRELUDE = """
import asyncio, ctypes, resource, sys
import devicesim, stridekit
from stridekit import MessageParser, MsgType

pb = devicesim.load_schema()
BIG = 300 << 20

def frame(**fields):
    return devicesim.device_frame(pb.SensorApp(msg_id=1, **fields))

# Blocks taken from malloc, kept in a C array: filling it and reading it
# back make no Python objects (which would need the memory being taken).
libc = ctypes.CDLL(None)
take = libc.posix_memalign
take.restype, take.argtypes = ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
libc.free.restype, libc.free.argtypes = None, [ctypes.c_void_p]
SLOTS = 1 << 16
held = (ctypes.c_void_p * SLOTS)()
addresses = [ctypes.addressof(held) + i * ctypes.sizeof(ctypes.c_void_p) for i in range(SLOTS)]
indexes = list(range(SLOTS))
# From 64 MiB down by halves, then every small size: malloc keeps small
# blocks of each size apart, so each is taken until none is left.
sizes = [(64 << 20) >> i for i in range(17)] + list(range(1016, 0, -8))
spare = None

def cap():
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (100 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))

def exhaust():
    # Takes every block malloc can give, so the next C++ allocation fails
    # whatever its size. A little is kept aside to report with afterwards.
    global spare
    # The first C++ exception of a thread needs memory for the C++ runtime's
    # thread-local data, which the C library allocates on first use and
    # aborts without: one is thrown (and raised as MemoryError) while there
    # is room for that.
    try:
        stridekit.encrypt(bytes(60 << 20))
    except MemoryError:
        pass
    spare = (bytes(1 << 20), [i * 1000003 for i in range(1000)])
    slots = iter(addresses)
    try:
        for size in sizes:
            for slot in slots:
                if take(slot, 16, size):
                    break
    except MemoryError:
        pass

def release():
    global spare
    spare = None
    for i in indexes:
        if held[i]:
            libc.free(held[i])
            held[i] = None

def outcome(call):
    try:
        call()
    except MemoryError:
        return "MemoryError"
    finally:
        release()
    return "returned"
"""

# Each case: the set-up (run before the cap, with room), the call made with
# memory exhausted or with data too big for the room left, and what it may
# end in. `exhaust()` is called right before the call where it is needed.
CASES = {
    "encrypt": ("data = bytes(BIG)", "stridekit.encrypt(data)", {"MemoryError"}),
    "decrypt": ("data = bytes(BIG)", "stridekit.decrypt(data)", {"MemoryError"}),
    "wrap_message": ("data = bytearray(BIG)", "stridekit.wrap_message(data)", {"MemoryError"}),
    "did_receive_data": ("data = bytearray(BIG)", "stridekit.did_receive_data(data)", {"MemoryError"}),
    "get_device_info": (
        "stridekit.get_device_info()",
        "exhaust(); stridekit.get_device_info()",
        {"MemoryError"},
    ),
    "MessageParser": (
        "device_id = 'd' * BIG",
        "MessageParser(device_id, MsgType.Treadmill)",
        {"MemoryError"},
    ),
    "receive_data": (
        "parser = MessageParser('dev', MsgType.Treadmill); data = bytearray(BIG)",
        "parser.receive_data(data)",
        {"MemoryError"},
    ),
    "parse": (
        "parser = MessageParser('dev', MsgType.Treadmill); data = bytearray(BIG)",
        "parser.parse(data)",
        {"MemoryError"},
    ),
    # The bytes go in, the messages they complete find no room in the list.
    "parse's list": (
        "parser = MessageParser('dev', MsgType.Treadmill); data = frame() * 50",
        "exhaust(); parser.parse(data)",
        {"MemoryError"},
    ),
    # The same for typed messages.
    "parse_messages' list": (
        "parser = MessageParser('dev', MsgType.Treadmill); data = frame() * 50",
        "exhaust(); parser.parse_messages(data)",
        {"MemoryError"},
    ),
    # A typed message decodes its whole message when first read, and builds
    # the values asked for.
    "typed attributes": (
        textwrap.dedent(
            """
            parser = MessageParser('dev', MsgType.Treadmill)
            (msg,) = parser.parse_messages(frame(device_info=pb.DeviceInfo(serial_number='s' * 4000)))
            """
        ),
        "exhaust(); msg.device_info.serial_number",
        {"MemoryError"},
    ),
    "messages": (
        "parser = MessageParser('dev', MsgType.Treadmill)",
        "exhaust(); parser.messages()",
        {"MemoryError", "returned"},
    ),
    "messages' __anext__": (
        textwrap.dedent(
            """
            parser = MessageParser('dev', MsgType.Treadmill)
            stream = parser.messages()
            parser.receive_data(frame() * 3)

            async def next_under_pressure():
                exhaust()
                try:
                    await stream.__anext__()
                finally:
                    release()
            """
        ),
        "asyncio.run(next_under_pressure())",
        {"MemoryError", "returned"},
    ),
    # Makes a Python object only, which may still find room.
    "message_stream": (
        "parser = MessageParser('dev', MsgType.Treadmill)",
        "exhaust(); parser.message_stream()",
        {"MemoryError", "returned"},
    ),
    # The item's JSON text outgrows what the first await left: no room for
    # it fails the await, and the item is still there for the next one.
    "__anext__": (
        textwrap.dedent(
            """
            parser = MessageParser('dev', MsgType.Treadmill)
            stream = parser.message_stream()
            parser.receive_data(frame())
            parser.receive_data(frame(device_info=pb.DeviceInfo(serial_number='s' * 4000)))

            async def next_under_pressure():
                assert await stream.__anext__() == b'{"Treadmill":{"SensorApp":{"msgId":1}}}'
                exhaust()
                try:
                    future = stream.__anext__()
                finally:
                    release()
                try:
                    await future
                finally:
                    assert b"s" * 4000 in await stream.__anext__(), "the item is kept"
            """
        ),
        "asyncio.run(next_under_pressure())",
        {"MemoryError"},
    ),
    # A callback that fails, with no room for its arguments or its record:
    # that is the callback's failure, or a MemoryError of the push.
    "callback arguments": (
        textwrap.dedent(
            """
            def fail(*args):
                raise ValueError(args)
            stridekit.set_gait_data_callback(fail)
            stridekit.set_abnormal_event_callback(fail)
            stridekit.set_msg_resp_callback(fail)
            gait = frame(ga_result=pb.GaitAnalysisResult(timestamp=1, pattern=1, abnormal_gait=2))
            parser = MessageParser('dev', MsgType.Treadmill)
            parser.receive_data(gait)
            """
        ),
        "exhaust(); parser.receive_data(gait)",
        {"MemoryError", "returned"},
    ),
}


@pytest.mark.parametrize("setup, call, allowed", CASES.values(), ids=CASES.keys())
def test_entry_point_raises_memory_error_instead_of_aborting(setup, call, allowed, request):
    script = "\n".join([PRELUDE, setup, f"def call():\n    {call}", "cap()", "print(outcome(call))"])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(EXAMPLES), os.environ.get("PYTHONPATH", "")]))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert "terminate called" not in child.stderr
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() in allowed, child.stderr
