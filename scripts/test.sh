#!/usr/bin/env bash
# The test command. It does its own set-up (scripts/setup.sh test).
#
#   ./scripts/test.sh [PYTEST-ARGS]        what a change needs before it is
#       trusted, 6 to 7 minutes from a fresh clone on 2 idle cores: the C++
#       tests (built with the module, in its build tree), the same under
#       AddressSanitizer and UndefinedBehaviorSanitizer, the broadcast channel
#       and the decoder's two threads under ThreadSanitizer, every fuzz corpus
#       replayed under the sanitizers, every Python test (module, device layer,
#       examples, report, packaging) with every extra, and a short run of each
#       fuzz target (FUZZ_SECONDS, default 10 s each).
#   ./scripts/test.sh --all [PYTEST-ARGS]  everything, as CI runs it
#       (.ci/run): the same with longer fuzz runs (FUZZ_SECONDS, default 60 s
#       each), then the repaired manylinux wheel on every CPython from 3.10
#       on (scripts/test_wheel.sh). Nothing it needs may be missing: no clang
#       with libFuzzer, no chromium, tshark or java, or no CPython for the
#       wheel fails the run rather than skipping.
#
# Arguments other than --all go to pytest as they are (./scripts/test.sh -k
# cipher -x); without any, pytest runs the suite in two processes (-n 2).
# FUZZ_SECONDS=N sets the length of each fuzz run (0: none, the corpora are
# still replayed); WHEEL_PYTHONS="3.10 3.13" limits the CPythons of the wheel
# check.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL=0
pytest_args=()
for arg in "$@"; do
    if [ "$arg" = --all ]; then ALL=1; else pytest_args+=("$arg"); fi
done
if [ "$ALL" = 1 ]; then
    FUZZ_SECONDS=${FUZZ_SECONDS:-60}
    # The tests that would skip for a missing tool fail instead.
    export CI=${CI:-true}
else
    FUZZ_SECONDS=${FUZZ_SECONDS:-10}
fi

# Each step's time, shown at the end.
timings=()
step_start=$SECONDS
step_name=""
step() {
    [ -n "$step_name" ] && timings+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$step_name")")
    step_name=$1
    step_start=$SECONDS
    [ -n "$step_name" ] && echo "== $step_name"
    return 0
}
show_timings() {
    step ""
    [ ${#timings[@]} -gt 0 ] || return 0
    echo "== Time per step"
    printf '%s\n' "${timings[@]}"
    printf '%5d s  in all\n' "$SECONDS"
}
trap show_timings EXIT

# A GoogleTest run passes only when it ran tests: a filter that matches
# nothing passes in GoogleTest itself.
check_gtest_log() { # log, what
    local ran
    ran=$(grep -Eo '^\[  PASSED  \] [0-9]+ tests?' "$1" | grep -Eo '[0-9]+' | tail -n 1)
    if [ -z "$ran" ] || [ "$ran" -eq 0 ]; then
        tail -n 40 "$1"
        echo "$2 ran no test (log: $1)"
        exit 1
    fi
}

step "Set-up: system packages, .venv, the module with the C++ tests"
# shellcheck source=scripts/setup.sh
. scripts/setup.sh test
MODULE_BUILD=$(ls -td build/cp3*-abi3-*/ | head -n 1)
MODULE_BUILD=${MODULE_BUILD%/}

step "C++ tests ($MODULE_BUILD)"
"$MODULE_BUILD"/stridekit_tests --gtest_brief=1 | tee "$MODULE_BUILD/tests.log"
check_gtest_log "$MODULE_BUILD/tests.log" "stridekit_tests"

# A clang that builds libFuzzer targets of this C++20 code base (clang 14
# lacks what <source_location> needs), or nothing.
fuzz_compiler() {
    local probe='#include <source_location>
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) {
    return static_cast<int>(std::source_location::current().line()) * 0; }'
    local cxx out
    out=$(mktemp)
    for cxx in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15; do
        command -v "$cxx" >/dev/null || continue
        if printf '%s\n' "$probe" | "$cxx" -std=c++20 -fsanitize=fuzzer,address,undefined -x c++ - \
            -o "$out" >/dev/null 2>&1; then
            echo "$cxx"
            break
        fi
    done
    rm -f "$out"
}

# Build trees are kept between runs: a later run configures again (a second
# or two) and builds only what changed.
configure() { # build dir, cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# One sanitizer build holds the C++ tests and the fuzz targets: with clang
# they are libFuzzer targets, with another compiler corpus replayers.
FUZZ_CXX=$(fuzz_compiler)
if [ -z "$FUZZ_CXX" ] && [ "$ALL" = 1 ]; then
    echo "no clang with libFuzzer found (scripts/setup.sh test installs clang-16): --all needs the fuzz runs"
    exit 1
fi
SAN_CXX=${FUZZ_CXX:-${CXX:-c++}}
SAN_DIR=build/sanitize-$(basename "$SAN_CXX")
step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer ($SAN_CXX)"
# -O1 with line tables only (-g1): stack traces with file and line, at a fraction
# of the compile time of full debug information.
configure "$SAN_DIR" -DCMAKE_CXX_COMPILER="$SAN_CXX" -DSTRIDEKIT_EXTENSION=OFF -DSTRIDEKIT_TOOLS=OFF \
    -DSTRIDEKIT_TESTS=ON -DSTRIDEKIT_FUZZ=ON -DSTRIDEKIT_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
cmake --build "$SAN_DIR" -j2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$SAN_DIR"/stridekit_tests --gtest_brief=1 | tee "$SAN_DIR/tests.log"
check_gtest_log "$SAN_DIR/tests.log" "stridekit_tests under AddressSanitizer"

step "Fuzz corpora, replayed under the sanitizers"
for target in "$SAN_DIR"/fuzz_*; do
    name=${target##*/fuzz_}
    log=$SAN_DIR/fuzz-$name.log
    inputs=$(find "fuzz/corpus/$name" -type f 2>/dev/null | wc -l)
    if [ "$inputs" -eq 0 ]; then
        echo "fuzz/corpus/$name holds no input"
        exit 1
    fi
    if ! "$target" -runs=0 "fuzz/corpus/$name" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "replay of fuzz/corpus/$name failed (log: $log)"
        exit 1
    fi
    echo "fuzz_$name: corpus replayed ($inputs inputs)"
done

step "Broadcast channel and the decoder's two threads under ThreadSanitizer"
# The thread tests alone (stridekit_thread_tests) and the decoder: not the
# whole test suite.
configure build/tsan -DSTRIDEKIT_EXTENSION=OFF -DSTRIDEKIT_TOOLS=ON -DSTRIDEKIT_TESTS=ON \
    -DSTRIDEKIT_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
cmake --build build/tsan -j2 --target stridekit_thread_tests stridekit-decode
# Repeated: an interleaving that goes wrong may need many runs to show.
if ! TSAN_OPTIONS=halt_on_error=1 build/tsan/stridekit_thread_tests --gtest_brief=1 --gtest_repeat=20 \
    >build/tsan/tests.log 2>&1; then
    tail -n 80 build/tsan/tests.log
    echo "ThreadSanitizer run failed (log: build/tsan/tests.log)"
    exit 1
fi
check_gtest_log build/tsan/tests.log "stridekit_thread_tests under ThreadSanitizer"
echo "$(tail -n 1 build/tsan/tests.log) (in each of 20 runs)"
# Many batches pass between the decoder's reading and writing threads, with
# log lines among them.
golden_lines=$(wc -l <tests/data/golden/sample_capture.jsonl)
for _ in $(seq 30); do cat examples/data/sample_capture.bin; done >build/tsan/capture30.bin
if ! TSAN_OPTIONS=halt_on_error=1 build/tsan/stridekit-decode --log-level debug build/tsan/capture30.bin \
    >build/tsan/decode.out 2>build/tsan/decode.log; then
    tail -n 80 build/tsan/decode.log
    echo "ThreadSanitizer run of stridekit-decode failed (log: build/tsan/decode.log)"
    exit 1
fi
if [ "$(wc -l <build/tsan/decode.out)" -ne $((30 * golden_lines)) ]; then
    echo "stridekit-decode under ThreadSanitizer wrote $(wc -l <build/tsan/decode.out) lines, not $((30 * golden_lines))"
    exit 1
fi
echo "stridekit-decode: $(wc -l <build/tsan/decode.out) messages, no report"

step "Python tests"
if [ "$ALL" = 1 ]; then
    # Tests that need these skip without them; --all runs every one.
    for tool in chromium tshark java; do
        command -v "$tool" >/dev/null || { echo "--all needs $tool (scripts/setup.sh test installs it)"; exit 1; }
    done
fi
if [ ${#pytest_args[@]} -eq 0 ]; then
    # Two processes (pytest-xdist): the suite waits much of its time on
    # child interpreters, Spark and a browser.
    python -m pytest -q -rs -n 2
else
    python -m pytest -q -rs "${pytest_args[@]}"
fi

if [ "$ALL" = 1 ] && [ "$FUZZ_SECONDS" -le 0 ]; then
    echo "--all runs every fuzz target: FUZZ_SECONDS must be more than 0"
    exit 1
fi
if [ "$FUZZ_SECONDS" -gt 0 ]; then
    if [ -z "$FUZZ_CXX" ]; then
        echo "(no clang with libFuzzer: fuzz runs skipped)"
    else
        step "Fuzz runs, $FUZZ_SECONDS s per target"
        # New inputs go to build/, never into the committed corpus; a crash is
        # written to build/.../artifacts/ and fails the run.
        for target in "$SAN_DIR"/fuzz_*; do
            name=${target##*/fuzz_}
            work=$SAN_DIR/fuzz-work/$name
            mkdir -p "$work" "$SAN_DIR/artifacts"
            log=$SAN_DIR/fuzz-$name.log
            if ! "$target" -max_total_time="$FUZZ_SECONDS" -timeout=30 -rss_limit_mb=2048 \
                -artifact_prefix="$SAN_DIR/artifacts/$name-" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
                tail -n 40 "$log"
                echo "fuzz_$name found a failure (log: $log)"
                exit 1
            fi
            echo "fuzz_$name: $(grep -Eo 'Done [0-9]+ runs' "$log" | tail -n 1) in ${FUZZ_SECONDS} s," \
                "$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1)"
        done
    fi
fi

if [ "$ALL" = 1 ]; then
    step "The manylinux wheel on every CPython from 3.10 on"
    scripts/test_wheel.sh
fi
if [ "$ALL" = 0 ]; then
    echo "(quick run: ./scripts/test.sh --all adds longer fuzz runs and the wheel on every CPython)"
fi
