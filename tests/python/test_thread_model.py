"""The module at the Python boundary, as real applications reach it: every
entry point from inside every kind of callback and log handler, first use
and later use; daemon threads inside the module when the interpreter exits;
threads racing the first use; forks; a reader slower than its writer; Ctrl-C.
Each scenario runs in a fresh interpreter with a timeout, so a crash or a
hang shows as a failure rather than taking the test run down."""

from __future__ import annotations

import concurrent.futures
import json
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

PRELUDE = f"""
import asyncio, json, logging, os, sys, threading, time
sys.path.insert(0, {str(ROOT / "examples")!r})
import devicesim
pb = devicesim.load_schema()
import stridekit
from stridekit import MessageParser, MsgType
# A gait result that reaches all three callbacks.
FRAME = devicesim.device_frame(
    pb.SensorApp(msg_id=1, ga_result=pb.GaitAnalysisResult(timestamp=5, pattern=1, gait_duration=600, abnormal_gait=2)))
PLAIN = devicesim.device_frame(pb.SensorApp(msg_id=2))
"""


def run_child(code: str, timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
    source = PRELUDE + textwrap.dedent(code)
    try:
        proc = subprocess.run(
            [sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout, **kwargs
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"hung (no exit within {timeout} s); stderr: {(e.stderr or b'')[-2000:]!r}")
    assert "Fatal Python error" not in proc.stderr, proc.stderr[-3000:]
    return proc


def run_many(codes: list[str], timeout: float = 60) -> list[subprocess.CompletedProcess]:
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(lambda code: run_child(code, timeout), codes))


# ---- Every entry point from every context -------------------------------------------

# Each returns what the call gave, for the parent to compare.
ENTRIES = """
def read_on_a_new_loop():
    parser = MessageParser("reader", MsgType.Treadmill)
    parser.receive_data(PLAIN)
    got = []
    async def read():
        got.append(await parser.message_stream().__anext__())
    thread = threading.Thread(target=lambda: asyncio.run(read()))
    thread.start()
    thread.join()
    return got[0]

ENTRIES = {
    "did_receive_data": lambda: stridekit.did_receive_data(PLAIN),
    "another parser's receive_data": lambda: MessageParser("other", MsgType.Treadmill).receive_data(PLAIN),
    "MessageParser()": lambda: type(MessageParser("new", MsgType.Treadmill)).__name__,
    "message_stream": lambda: type(MessageParser("s", MsgType.Treadmill).message_stream()).__name__,
    "start_message_stream": lambda: MessageParser("f", MsgType.Treadmill).start_message_stream().done(),
    "wrap_message": lambda: len(stridekit.wrap_message(b"abc")),
    "get_device_info": lambda: len(stridekit.get_device_info()),
    "encrypt/decrypt": lambda: stridekit.decrypt(stridekit.encrypt(b"abc")[12:]),
    "set_msg_resp_callback": lambda: stridekit.set_msg_resp_callback(lambda *a: None),
    "set_gait_data_callback": lambda: stridekit.set_gait_data_callback(lambda *a: None),
    "set_abnormal_event_callback": lambda: stridekit.set_abnormal_event_callback(lambda *a: None),
    "MsgType": lambda: int(MsgType(19)),
    "a stream read on a new loop": read_on_a_new_loop,
}

def outcome(name):
    try:
        value = ENTRIES[name]()
    except Exception as e:
        return type(e).__name__
    return value.decode() if isinstance(value, bytes) else repr(value)
"""

EXPECTED = {
    "did_receive_data": "None",
    "another parser's receive_data": "None",
    "MessageParser()": "'MessageParser'",
    "message_stream": "'MessageStream'",
    "start_message_stream": "False",
    "wrap_message": "16",
    "get_device_info": "17",
    "encrypt/decrypt": "abc",
    "set_msg_resp_callback": "None",
    "set_gait_data_callback": "None",
    "set_abnormal_event_callback": "None",
    "MsgType": "19",
    "a stream read on a new loop": '{"Treadmill":{"SensorApp":{"msgId":2}}}',
}

# How each context is armed to run one entry point once, and what sets it off.
CONTEXTS = """
class Once:
    def __init__(self, name):
        self.name, self.result = name, None
    def __call__(self):
        name, self.name = self.name, None
        if name is not None:
            self.result = outcome(name)

def callback_of(kind, once):
    def callback(*args):
        once()
    return callback

class Raising(Exception):
    def __init__(self, once):
        self.once = once
    def __str__(self):
        self.once()
        return "from a callback"

def raising_gait_callback(once):
    def callback(*args):
        raise Raising(once)
    return callback

class Handler(logging.Handler):
    def __init__(self, once, text):
        super().__init__(level=1)
        self.once, self.text = once, text
    def emit(self, record):
        if self.text in record.getMessage():
            self.once()

def with_handler(once, text):
    logger = logging.getLogger("stridekit")
    logger.setLevel(logging.DEBUG)
    handler = Handler(once, text)
    logger.addHandler(handler)
    return lambda: logger.removeHandler(handler)

def module_push():
    stridekit.did_receive_data(FRAME)

def parser_push():
    MessageParser("feeder", MsgType.Treadmill).receive_data(FRAME)

NOISE = b"\\x00"

SETTER = {"message response": stridekit.set_msg_resp_callback, "abnormal event": stridekit.set_abnormal_event_callback,
          "gait data": stridekit.set_gait_data_callback}

def arm(context, once):
    where, what = context.split(": ")
    push = module_push if where == "module parser" else parser_push
    if what in SETTER:
        SETTER[what](callback_of(what, once))
        return push
    if what == "text of a gait callback's exception":
        stridekit.set_gait_data_callback(raising_gait_callback(once))
        return push
    if what == "log handler during a push":
        remove = with_handler(once, "Found header at index")
        if where == "module parser":
            return lambda: (stridekit.did_receive_data(NOISE + FRAME), remove())
        return lambda: (MessageParser("feeder", MsgType.Treadmill).receive_data(NOISE + FRAME), remove())
    if what == "log handler during construction":
        remove = with_handler(once, "ParserType")
        return lambda: (MessageParser("constructed", MsgType.Treadmill), remove())
    if what == "log handler during the first frame build":
        remove = with_handler(once, "BuilderType")
        return lambda: (stridekit.wrap_message(b"x"), remove())
    raise ValueError(context)

def run_in(context, names, warm):
    if warm:
        for name in ENTRIES:
            outcome(name)
    results = {}
    async def main():
        for name in names:
            once = Once(name)
            fire = arm(context, once)
            fire()
            for setter in SETTER.values():
                setter(lambda *a: None)
            results[name] = once.result if once.name is None else "not run"
    asyncio.run(main())
    print(json.dumps(results))
"""

CONTEXT_NAMES = [
    f"{where}: {what}"
    for where in ("module parser", "MessageParser")
    for what in (
        "message response",
        "abnormal event",
        "gait data",
        "text of a gait callback's exception",
        "log handler during a push",
    )
] + ["MessageParser: log handler during construction", "module parser: log handler during the first frame build"]


def expected(context: str, name: str) -> str:
    # The module's parser refuses to be fed from inside its own push.
    if name == "did_receive_data" and context.startswith("module parser") and "first frame" not in context:
        return "RuntimeError"
    return EXPECTED[name]


@pytest.mark.parametrize("warm", [False, True], ids=["first use", "after warm-up"])
@pytest.mark.parametrize("context", CONTEXT_NAMES)
def test_every_entry_point_from_every_context(context, warm):
    if warm and "first frame build" in context:
        pytest.skip("the first frame build happens once, during the warm-up")
    program = ENTRIES + CONTEXTS
    names = list(EXPECTED)
    # First use: one interpreter per entry point, so that each meets the
    # context as the first thing it does.
    groups = [names] if warm else [[name] for name in names]
    codes = [program + f"run_in({context!r}, {group!r}, {warm!r})\n" for group in groups]
    got = {}
    for proc in run_many(codes):
        assert proc.returncode == 0, proc.stderr[-3000:]
        got.update(json.loads(proc.stdout.strip().splitlines()[-1]))
    assert got == {name: expected(context, name) for name in names}


# ---- Daemon threads inside the module at exit --------------------------------------

DAEMONS = {
    "module parser, a sleeping callback": """
        stridekit.set_gait_data_callback(lambda *a: time.sleep(0.001))
        def feed():
            while True:
                stridekit.did_receive_data(FRAME * 20)
        start(feed, 1)
    """,
    "module parser, two threads, a computing callback": """
        stridekit.set_msg_resp_callback(lambda _, text: sum(range(2000)))
        def feed():
            while True:
                stridekit.did_receive_data(FRAME * 20)
        start(feed, 2)
    """,
    "own parsers, a logging callback": """
        logging.basicConfig(stream=open(os.devnull, "w"), level=logging.DEBUG)
        stridekit.set_abnormal_event_callback(lambda *a: logging.getLogger("app").info("abnormal %s", a))
        def feed():
            parser = MessageParser("dev", MsgType.Treadmill)
            while True:
                parser.receive_data(FRAME * 20)
        start(feed, 2)
    """,
    "own parsers with followers and a slow log handler": """
        class Slow(logging.Handler):
            def emit(self, record):
                time.sleep(0.0005)
        logging.getLogger("stridekit").addHandler(Slow())
        logging.getLogger("stridekit").setLevel(logging.DEBUG)
        def feed():
            parser = MessageParser("dev", MsgType.Treadmill)
            async def follow():
                await parser.start_message_stream()
            asyncio.run(follow())
            while True:
                parser.receive_data(FRAME * 5)
        start(feed, 1)
    """,
    "asyncio readers on daemon threads": """
        parser = MessageParser("dev", MsgType.Treadmill)
        stream = parser.message_stream()
        def read():
            async def main():
                while True:
                    await stream.__anext__()
                    stridekit.set_msg_resp_callback(lambda *a: None)
            asyncio.run(main())
        def feed():
            while True:
                parser.receive_data(FRAME * 20)
                time.sleep(0.0005)
        start(read, 2)
        start(feed, 1)
    """,
}

DAEMON_PRELUDE = """
delivered = threading.Event()
stridekit.set_msg_resp_callback(lambda *a: delivered.set())
def start(target, count):
    for _ in range(count):
        threading.Thread(target=target, daemon=True).start()
"""

RUNS = 20


@pytest.mark.parametrize("body", DAEMONS.values(), ids=DAEMONS.keys())
def test_the_interpreter_exits_cleanly_while_daemon_threads_are_inside_the_module(body):
    code = DAEMON_PRELUDE + textwrap.dedent(body) + "delivered.wait(10)\ntime.sleep(0.05)\nprint('bye')\n"
    for proc in run_many([code] * RUNS, timeout=60):
        assert (proc.returncode, proc.stdout.strip()) == (0, "bye"), proc.stderr[-3000:]


def test_exit_keeps_the_status_the_program_chose():
    code = DAEMON_PRELUDE + textwrap.dedent(DAEMONS["module parser, a sleeping callback"])
    proc = run_child(code + "delivered.wait(10)\nsys.exit(7)\n")
    assert proc.returncode == 7, proc.stderr[-3000:]


# ---- Threads racing the first use ---------------------------------------------------

RACE = """
class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(0.002)
logging.getLogger("stridekit").addHandler(Slow())
logging.getLogger("stridekit").setLevel(logging.DEBUG)
go = threading.Barrier({threads})
frames = []
def race(i):
    go.wait()
    frames.append(stridekit.wrap_message(b"x") if i % 3 == 0 else stridekit.get_device_info())
    stridekit.did_receive_data(PLAIN)
threads = [threading.Thread(target=race, args=(i,)) for i in range({threads})]
for t in threads: t.start()
for t in threads: t.join()
print(len(frames))
"""


def test_threads_racing_the_first_frame_build_and_the_first_receive_never_hang():
    counts = [2 + run % 7 for run in range(50)]  # 2 to 8 threads
    for threads, proc in zip(counts, run_many([RACE.format(threads=n) for n in counts], timeout=30)):
        assert (proc.returncode, proc.stdout.strip()) == (0, str(threads)), proc.stderr[-3000:]


# ---- Fork ---------------------------------------------------------------------------

FORK_PARENT = """
logging.getLogger("stridekit.proto.enums").setLevel(logging.DEBUG)
records = []
class Collect(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("stridekit.proto.enums").addHandler(Collect())
stridekit.did_receive_data(PLAIN)
parser = MessageParser("dev", MsgType.Treadmill)
stream = parser.message_stream()

async def use_in_parent():
    await parser.start_message_stream()
    parser.receive_data(PLAIN)
    assert await stream.__anext__() == ITEM
    return stream.__anext__()  # left waiting across the fork

ITEM = b'{"Treadmill":{"SensorApp":{"msgId":2}}}'
loop = asyncio.new_event_loop()
pending = loop.run_until_complete(use_in_parent())

def use_in_child():
    async def main():
        records.clear()
        assert await parser.start_message_stream() == ()
        stridekit.did_receive_data(PLAIN)
        parser.receive_data(PLAIN)
        assert await asyncio.wait_for(stream.__anext__(), 10) == ITEM
        fresh = MessageParser("child", MsgType.Treadmill)
        reader = asyncio.ensure_future(fresh.message_stream().__anext__())
        await asyncio.sleep(0)
        fresh.receive_data(PLAIN)
        assert await asyncio.wait_for(reader, 10) == ITEM
        assert len(records) == 2, records  # two followers of `parser` now
    asyncio.run(main())
"""

FORKS = {
    "os.fork": """
        pid = os.fork()
        if pid == 0:
            try:
                use_in_child()
            except BaseException as e:
                print("child failed:", repr(e), flush=True)
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """,
    "multiprocessing with fork": """
        import multiprocessing
        process = multiprocessing.get_context("fork").Process(target=use_in_child)
        process.start()
        process.join(30)
        print(process.exitcode)
    """,
}


@pytest.mark.parametrize("body", FORKS.values(), ids=FORKS.keys())
def test_a_forked_child_can_use_streams_and_followers_the_parent_used(body):
    proc = run_child(FORK_PARENT + textwrap.dedent(body))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().splitlines()[-1] == "0", proc.stdout + proc.stderr[-3000:]


def test_a_parser_fed_by_another_thread_at_the_fork_works_in_the_child():
    proc = run_child(
        """
        parser = MessageParser("dev", MsgType.Treadmill)
        inside = threading.Event()
        def slow(*args):
            inside.set()
            time.sleep(0.5)
        stridekit.set_msg_resp_callback(slow)
        threading.Thread(target=stridekit.did_receive_data, args=(PLAIN,), daemon=True).start()
        threading.Thread(target=parser.receive_data, args=(PLAIN,), daemon=True).start()
        inside.wait(10)
        pid = os.fork()  # both parsers are in use by other threads
        if pid == 0:
            got = []
            stridekit.set_msg_resp_callback(lambda _, text: got.append(text))
            stridekit.did_receive_data(PLAIN)
            parser.receive_data(PLAIN)
            os._exit(0 if got == ['{"msgId":2}'] * 2 else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert proc.stdout.strip() == "0", proc.stdout + proc.stderr[-3000:]


# ---- A reader slower than its writer ------------------------------------------------


def test_a_reader_slower_than_its_writer_gets_items_between_lag_notices():
    proc = run_child(
        """
        parser = MessageParser("dev", MsgType.Treadmill)
        stream = parser.message_stream()
        batch = PLAIN * 3000
        async def main():
            items = notices = 0
            previous_was_notice = False
            for _ in range(300):
                parser.receive_data(batch)  # the writer outruns the reader
                try:
                    await stream.__anext__()
                    items += 1
                    previous_was_notice = False
                except RuntimeError as e:
                    assert str(e).startswith("Lagged("), e
                    assert not previous_was_notice, "two notices in a row"
                    notices += 1
                    previous_was_notice = True
            print(items, notices)
        asyncio.run(main())
        """
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    items, notices = map(int, proc.stdout.split())
    print(f"items per lag notice: {items / max(notices, 1):.2f} ({items} items, {notices} notices)")
    assert items > 0 and notices > 0


# ---- Ctrl-C -------------------------------------------------------------------------

INTERRUPTED = {
    "a sleeping message-response callback": "stridekit.set_msg_resp_callback(lambda *a: time.sleep(0.01))",
    "a computing gait callback": "stridekit.set_gait_data_callback(lambda *a: sum(range(200000)))",
}


@pytest.mark.parametrize("setup", INTERRUPTED.values(), ids=INTERRUPTED.keys())
def test_ctrl_c_while_callbacks_run_ends_the_program(setup):
    code = PRELUDE + setup + textwrap.dedent(
        """
        print("running", flush=True)
        while True:
            stridekit.did_receive_data(FRAME * 5)
        """
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert child.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt"), err[-2000:]


# ---- No thread of the module's own --------------------------------------------------


def test_using_the_module_starts_no_thread():
    proc = run_child(
        """
        def threads():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        before = threads()
        async def main():
            parser = MessageParser("dev", MsgType.Treadmill)
            await parser.start_message_stream()
            stream = parser.message_stream()
            waiting = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)
            parser.receive_data(PLAIN * 10)
            await waiting
            for _ in range(9):
                await stream.__anext__()
            stridekit.did_receive_data(FRAME)
            stridekit.get_device_info()
        asyncio.run(main())
        print(before, threads())
        """
    )
    before, after = proc.stdout.split()
    assert before == after
