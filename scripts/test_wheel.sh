#!/usr/bin/env bash
# The wheel that travels: builds the abi3 wheel, repairs it with auditwheel
# into a manylinux wheel that carries its own libcrypto, and for every CPython
# from 3.10 on that this machine has (one per minor version: pyenv's, then
# those on the PATH) installs it into a fresh virtual environment, checks that
# nothing of it loads the system's libcrypto, and runs the Python tests there.
#
# Run by scripts/test.sh --all after scripts/setup.sh test (it needs the
# .venv's build tools and auditwheel). WHEEL_PYTHONS="3.10 3.13" limits the
# versions tried.
# The two tests that build a wheel from the source tree are left out in the
# wheel's environments (the main run has them).
set -euo pipefail
cd "$(dirname "$0")/.."

work=build/wheel
rm -rf "$work/dist" "$work/repaired"
mkdir -p "$work"
python -m pip wheel -q . --no-build-isolation --no-deps -w "$work/dist"
auditwheel repair "$work"/dist/stridekit-*.whl -w "$work/repaired" >"$work/auditwheel.log" 2>&1 || { cat "$work/auditwheel.log"; exit 1; }
wheel=$(ls "$work"/repaired/stridekit-*manylinux*.whl)
echo "repaired: ${wheel##*/}"

# Every CPython >= 3.10 found, one per minor version.
declare -A seen=()
pythons=()
for py in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3 \
          $(compgen -c python3. | grep -E '^python3\.[0-9]+$' | sort -u); do
    exe=$(command -v "$py" 2>/dev/null) || continue
    version=$("$exe" -c 'import sys; print("%d.%d" % sys.version_info[:2] if sys.implementation.name == "cpython" and sys.version_info >= (3, 10) else "")' 2>/dev/null) || continue
    [ -n "$version" ] && [ -z "${seen[$version]:-}" ] || continue
    if [ -n "${WHEEL_PYTHONS:-}" ] && [[ " $WHEEL_PYTHONS " != *" $version "* ]]; then continue; fi
    seen[$version]=1
    pythons+=("$version=$exe")
done
if [ ${#pythons[@]} -eq 0 ]; then
    echo "no CPython 3.10 or newer found for the wheel check"
    exit 1
fi

for entry in "${pythons[@]}"; do
    version=${entry%%=*}
    exe=${entry#*=}
    venv=$work/venv-$version
    echo "-- CPython $version ($exe)"
    rm -rf "$venv"
    "$exe" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "$wheel[test,ble,serial,report,analysis,duckdb,spark,live]"
    # The module and the decoder use the libcrypto in the wheel, not the system's.
    module=$("$venv/bin/python" -c 'import stridekit; print(stridekit._core.__file__)')
    site=${module%/*/*}
    case "$module" in "$PWD/$venv"/*) ;; *) echo "stridekit imported from $module, not from $venv"; exit 1 ;; esac
    site=${site#"$PWD/"}
    for binary in "$module" "$site/stridekit.scripts/stridekit-decode"; do
        crypto=$(ldd "$binary" | awk '/libcrypto/ { print $3 }')
        if [ -z "$crypto" ] || [[ "$(readlink -f "$crypto")" != "$PWD/$site/stridekit.libs/"* ]]; then
            ldd "$binary"
            echo "$binary does not load the wheel's libcrypto"
            exit 1
        fi
    done
    "$venv/bin/python" -m pytest -q -n 2 -p no:cacheprovider tests/python \
        --deselect tests/python/test_packaging.py::test_one_abi3_wheel_for_every_python_from_3_10 \
        --deselect tests/python/test_packaging.py::test_extension_uses_only_the_stable_abi
done
echo "the wheel passed on CPython $(printf '%s\n' "${!seen[@]}" | sort -V | paste -sd " ")"
