#!/usr/bin/env bash
# Runs every test: the C++ core tests, then the Python tests of the module.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/setup.sh

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DSTRIDEKIT_EXTENSION=OFF -DSTRIDEKIT_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/cpp -j2
build/cpp/stridekit_tests --gtest_brief=1

echo "== Python tests"
python -m pytest -q "$@"
