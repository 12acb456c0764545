"""The module as a Python user meets it: import, functions, arguments, frames."""

import inspect
import subprocess
import sys
import textwrap

import pytest
import stridekit

FUNCTIONS = [
    ("get_sdk_version", "()"),
    ("get_device_info", "()"),
    ("did_receive_data", "(data)"),
    ("encrypt", "(plaintext)"),
    ("decrypt", "(ciphertext)"),
    ("wrap_message", "(payload)"),
    ("set_gait_data_callback", "(func)"),
    ("set_abnormal_event_callback", "(func)"),
    ("set_msg_resp_callback", "(func)"),
]

ABC_FRAME = bytes.fromhex("4B4C4D50021303000201006162637314")
EMPTY_FRAME = bytes.fromhex("4B4C4D5002130000020100 9D28".replace(" ", ""))


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize("name,signature", FUNCTIONS)
def test_functions_carry_their_text_signature(name, signature):
    func = getattr(stridekit, name)
    assert func.__text_signature__ == signature
    assert str(inspect.signature(func)) == signature


def test_classes_then_functions_in_registration_order():
    names = [n for n in vars(stridekit._core) if not n.startswith("__")]
    expected_functions = [n for n, _ in FUNCTIONS]
    assert [n for n in names if n in expected_functions] == expected_functions
    assert names.index("MsgType") < names.index("get_sdk_version")


def test_sdk_version_logs_nothing(records):
    assert stridekit.get_sdk_version() == "0.1.5"
    assert stridekit.get_sdk_version() == "0.1.5"
    assert records.texts() == []


def test_import_logs_the_version_once_and_reinit_returns_the_same_module():
    proc = run_python(
        """
        import importlib.machinery, importlib.util, logging
        seen = []
        class H(logging.Handler):
            def emit(self, r): seen.append((r.name, r.levelno, r.getMessage()))
        logging.getLogger().addHandler(H()); logging.getLogger().setLevel(1)
        import stridekit
        print(seen)
        loader = importlib.machinery.ExtensionFileLoader("stridekit._core", stridekit._core.__file__)
        again = loader.create_module(importlib.util.spec_from_loader("stridekit._core", loader))
        print(again is stridekit._core)
        """
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "[('stridekit.python.py_mod', 20, 'stridekit version: 0.1.5')]"
    assert lines[1] == "True"


@pytest.mark.parametrize(
    "payload", [b"abc", bytearray(b"abc"), [0x61, 0x62, 0x63], (0x61, 0x62, 0x63)], ids=type
)
def test_wrap_message_accepts_every_byte_sequence(payload):
    assert stridekit.wrap_message(payload) == ABC_FRAME
    assert stridekit.wrap_message(payload=payload) == ABC_FRAME


def test_wrap_message_frames():
    assert stridekit.wrap_message(b"") == EMPTY_FRAME
    first, second = stridekit.wrap_message(b"xy"), stridekit.wrap_message(b"xy")
    assert first == second and first is not second


def test_wrap_message_refuses_a_payload_longer_than_the_length_field():
    assert len(stridekit.wrap_message(bytes(65535))) == 65535 + 13
    with pytest.raises(ValueError, match="payload too long for one frame: 65536 bytes, at most 65535"):
        stridekit.wrap_message(bytes(65536))


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("no")


@pytest.mark.parametrize(
    "func,arg,exc,message",
    [
        ("wrap_message", "abc", TypeError, "argument 'payload'"),
        ("wrap_message", None, TypeError, "argument 'payload'"),
        ("wrap_message", 5, TypeError, "argument 'payload'"),
        ("wrap_message", [256], OverflowError, "argument 'payload'"),
        ("wrap_message", [-1], OverflowError, "argument 'payload'"),
        ("wrap_message", [2**70], OverflowError, "argument 'payload'"),
        ("wrap_message", [1.0], TypeError, "argument 'payload'"),
        ("wrap_message", ["a"], TypeError, "argument 'payload'"),
        ("wrap_message", [BadIndex()], ZeroDivisionError, "no"),
        ("did_receive_data", "abc", TypeError, "argument 'data'"),
        ("encrypt", "abc", TypeError, "argument 'plaintext'"),
        ("decrypt", "abc", TypeError, "argument 'ciphertext'"),
    ],
)
def test_byte_arguments_are_checked(func, arg, exc, message):
    with pytest.raises(exc, match=message):
        getattr(stridekit, func)(arg)


def test_items_convert_through_index():
    assert stridekit.wrap_message([Index(0x61), 0x62, 0x63]) == ABC_FRAME


@pytest.mark.parametrize(
    "call",
    [
        lambda: stridekit.wrap_message(),
        lambda: stridekit.wrap_message(b"a", b"b"),
        lambda: stridekit.wrap_message(data=b"a"),
        lambda: stridekit.get_sdk_version(1),
        lambda: stridekit.set_msg_resp_callback(),
    ],
)
def test_argument_count_and_keyword_errors(call):
    with pytest.raises(TypeError):
        call()


def test_device_info_requests_take_consecutive_ids_in_a_fresh_process():
    proc = run_python(
        """
        import stridekit
        print(stridekit.get_device_info().hex())
        print(stridekit.get_device_info().hex())
        """
    )
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.split()
    assert first == "4b4c4d50021304000103000801100169e6"
    assert second[22:30] == "08021001"  # payload of the second request: id 2
    assert second[16:18] == "01" and second[18:20] == "03"  # module 1 to module 3


def test_panic_exception_is_not_an_exception():
    assert issubclass(stridekit.PanicException, BaseException)
    assert not issubclass(stridekit.PanicException, Exception)
