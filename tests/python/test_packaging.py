"""What `pip install .` and `pip wheel .` give a user: one abi3 wheel that
uses only the stable ABI, the decoder on the PATH, type information that
matches the module, and documentation on every function and class."""

from __future__ import annotations

import inspect
import pathlib
import subprocess
import sys
import zipfile

import pytest
import stridekit

ROOT = pathlib.Path(__file__).resolve().parents[2]
PIP_LOCK = "/tmp/stridekit-pip.lock"  # the build directory is shared


def run(*args: str, timeout: float = 600, cwd: pathlib.Path = ROOT) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, cwd=cwd)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> pathlib.Path:
    out = tmp_path_factory.mktemp("wheel")
    build = run(
        "flock", PIP_LOCK, sys.executable, "-m", "pip", "wheel", "-q", ".",
        "--no-build-isolation", "--no-deps", "-w", str(out),
    )  # fmt: skip
    assert build.returncode == 0, build.stderr
    wheels = list(out.iterdir())
    assert len(wheels) == 1, wheels
    return wheels[0]


def test_one_abi3_wheel_for_every_python_from_3_10(wheel):
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, version, python_tag, abi_tag) == ("stridekit", "0.1.5", "cp310", "abi3")
    assert platform_tag.startswith(("linux_", "manylinux"))
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        wheel_meta = zf.read("stridekit-0.1.5.dist-info/WHEEL").decode()
    assert {
        "stridekit/__init__.py",
        "stridekit/_core.abi3.so",
        "stridekit/_core.pyi",
        "stridekit/py.typed",
        "stridekit/report/__init__.py",
        "stridekit-0.1.5.data/scripts/stridekit-decode",
    } <= names
    assert f"Tag: cp310-abi3-{platform_tag}" in wheel_meta.splitlines()


def test_extension_uses_only_the_stable_abi(wheel):
    audit = run("abi3audit", "--strict", "--assume-minimum-abi3", "3.10", "--verbose", str(wheel))
    assert audit.returncode == 0, audit.stdout + audit.stderr
    assert "1 extensions scanned" in audit.stdout + audit.stderr


def test_installed_stub_matches_the_module():
    installed = pathlib.Path(stridekit.__file__).parent
    stub = (ROOT / "src" / "binding" / "_core.pyi").read_text()
    assert (installed / "_core.pyi").read_text() == stub
    check = run(sys.executable, "-m", "mypy.stubtest", "stridekit._core", cwd=ROOT / "build")
    assert check.returncode == 0, check.stdout + check.stderr


def test_stub_lets_mypy_catch_wrong_calls(tmp_path):
    (tmp_path / "app.py").write_text(
        "import stridekit\n"
        "frame: bytes = stridekit.wrap_message(b'abc')\n"
        "stridekit.wrap_message('abc')\n"
        "stridekit.MessageParser('dev', 19)\n"
        "stridekit.set_gait_data_callback(lambda a, b: None)\n"
        "async def read(p: stridekit.MessageParser) -> None:\n"
        "    async for item in p.message_stream():\n"
        "        item.decode()\n"
    )
    check = run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", "app.py", cwd=tmp_path)
    errors = [line for line in check.stdout.splitlines() if ": error:" in line]
    assert sorted({int(line.split(":")[1]) for line in errors}) == [3, 4, 5], check.stdout


PUBLIC = [name for name in dir(stridekit) if not name.startswith("_")]


@pytest.mark.parametrize("name", PUBLIC)
def test_every_function_and_class_is_documented(name):
    obj = getattr(stridekit, name)
    doc = inspect.getdoc(obj) or ""
    assert len(doc) > 30, doc
    if inspect.isclass(obj):
        for member, value in vars(obj).items():
            if callable(value) and not member.startswith("_"):
                assert len(inspect.getdoc(value) or "") > 30, member


def test_help_shows_the_module_overview():
    text = run(sys.executable, "-c", "import stridekit; help(stridekit)").stdout
    assert "did_receive_data(data)" in text
    assert "message_stream()" in text
