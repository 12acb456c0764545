# Sourced by the other scripts: system packages, a virtual environment with
# the build and test tools, and the module built and installed into it.
# Safe to run again; it only does what is missing.

_need=()
for pkg in g++ libssl-dev libgtest-dev clang-16 libclang-rt-16-dev libbenchmark-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || _need+=("$pkg")
done
if [ ${#_need[@]} -gt 0 ]; then
    echo "installing system packages: ${_need[*]}"
    _sudo=""; [ "$(id -u)" -ne 0 ] && _sudo="sudo"
    $_sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $_sudo apt-get install -y -qq "${_need[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
    "$PYTHON" -m venv .venv
fi
# shellcheck disable=SC1091
. .venv/bin/activate
if [ ! -f .venv/.tools-installed ] || [ pyproject.toml -nt .venv/.tools-installed ]; then
    python -m pip install -q --upgrade pip
    python -m pip install -q "scikit-build-core>=0.10" cmake ninja \
        pytest hypothesis cryptography "protobuf>=4.25" "grpcio-tools>=1.60" abi3audit mypy
    # stridekit-report's plots and the step table (the extras "report" and
    # "analysis" of pyproject.toml) with their type stubs for mypy, and the
    # serial link (the extra "serial"), and stridekit-live's web server and
    # plotting library (the extra "live").
    python -m pip install -q "matplotlib>=3.7" "pyarrow>=14" "pandas>=2" pyarrow-stubs pandas-stubs \
        "pyserial-asyncio-fast>=0.11" "aiohttp>=3.9" "plotly>=5.20"
    touch .venv/.tools-installed
fi
# Incremental: the CMake build directory under build/ is kept between runs.
python -m pip install -q --no-build-isolation --no-deps .
