#!/usr/bin/env bash
# The stress run: what the default test run is too quick for.
#
#   1. a debug interpreter: the reference-leak hunt (tools/refleak.py), the
#      whole test suite, and the allocation-failure sweeps, against an
#      extension built with the debug headers' reference accounting;
#   2. ASan + UBSan: a check that the extension is instrumented, the whole
#      test suite against it in an uninstrumented interpreter, with many
#      more generated examples and longer thread runs, and the call loops
#      (tools/callloops.py) with leak detection;
#   3. a release build: the allocation-failure sweeps (tools/nomemory.py),
#      the test suite, and the call loops under valgrind's memcheck, with
#      leak detection.
#
# From a clean clone on Debian 12, as root: installs what it needs with
# apt-get and pip, builds into virtual environments under $ORVANE_STRESS_DIR
# (default /tmp/orvane-stress), runs every step even after one fails, prints
# the figures, and exits non-zero if any step failed or any figure is
# missing (a step that checked nothing).
#
# The three builds do not depend on each other: each one's chain (its build
# and its checks, in the order above) runs in the background where the
# machine has 8 cores or more, and each chain's output is printed, in that
# order, once all three are done.
#
# The instrumented builds run the tests that reach the module. The batch,
# split, quality and typing tests are left out there: their conversions
# make the same calls of the module as the conversion tests do, only in
# worker processes, and CI runs them on every Python. The release build
# runs the property and thread tests, with their larger counts.
#
# ORVANE_HYPOTHESIS_EXAMPLES (default 5000) and ORVANE_THREAD_SECONDS
# (default 3) scale the generated examples and the thread runs.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${ORVANE_STRESS_DIR:-/tmp/orvane-stress}"
LOGS="$WORK/logs"
EXAMPLES="${ORVANE_HYPOTHESIS_EXAMPLES:-5000}"
THREAD_SECONDS="${ORVANE_THREAD_SECONDS:-3}"
STARTED=$(date +%s)

mkdir -p "$LOGS"
rm -f "$LOGS"/*
# The names of the failed steps, one a line: the chains run in subshells.
FAILED_STEPS="$LOGS/failed"
: >"$FAILED_STEPS"

say() { printf '\n=== %s (%ss)\n' "$*" "$(($(date +%s) - STARTED))"; }

# step NAME COMMAND...: runs the command with its output in $LOGS/NAME.log,
# and records the step as failed on a non-zero exit.
step() {
    local name="$1"
    shift
    say "$name"
    if "$@" >"$LOGS/$name.log" 2>&1; then
        tail -n 3 "$LOGS/$name.log"
    else
        local rc=$?
        tail -n 30 "$LOGS/$name.log"
        echo "--- $name FAILED (exit $rc); full log: $LOGS/$name.log"
        echo "$name" >>"$FAILED_STEPS"
    fi
}

# ---------------------------------------------------------------------------
# System packages

PACKAGES=(python3.11 python3.11-venv python3.11-dev python3.11-dbg g++ valgrind)
missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    say "apt-get install ${missing[*]}"
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing packages ${missing[*]}, and not root to install them" >&2
        exit 2
    fi
    export DEBIAN_FRONTEND=noninteractive
    # The lock is the one every apt-get of the CI scripts takes: they may run side by side.
    { flock /tmp/apt.lock apt-get update -qq && flock /tmp/apt.lock apt-get install -y -qq "${missing[@]}"; } \
        >"$LOGS/apt.log" 2>&1 || {
        tail -n 30 "$LOGS/apt.log"
        exit 2
    }
fi

# ---------------------------------------------------------------------------
# Virtual environments

# venv NAME PYTHON [pip install options for the package...]
venv() {
    local name="$1" python="$2"
    shift 2
    local dir="$WORK/$name"
    [[ -x "$dir/bin/python" ]] || "$python" -m venv "$dir" || return 1
    "$dir/bin/python" -m pip install --quiet --upgrade pip &&
        "$dir/bin/python" -m pip install --quiet scikit-build-core cmake ninja pandas pyarrow "dask[distributed]" exchange_calendars matplotlib pytest pytest-timeout hypothesis &&
        "$dir/bin/python" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall "$@" "$ROOT"
}

DBG="$WORK/dbg/bin/python"
ASAN="$WORK/asan/bin/python"
REL="$WORK/rel/bin/python"

# Run from outside the work tree, so the installed package is the one imported.
cd "$WORK"

# The test files that reach the module (see the top).
MODULE_TESTS=(-p no:cacheprovider --rootdir "$ROOT" "$ROOT/tests"
              --ignore="$ROOT/tests/test_batch.py" --ignore="$ROOT/tests/test_split.py"
              --ignore="$ROOT/tests/test_quality.py" --ignore="$ROOT/tests/test_typing.py"
              --ignore="$ROOT/tests/test_store.py" --ignore="$ROOT/tests/test_adjust.py"
              --ignore="$ROOT/tests/test_resample.py")

# leak_check REPORT COMMAND...: runs the command with its output in REPORT,
# then keeps the module's own leaks of the leak report in it
# (tools/leaks.py); fails if the command failed, the module leaked, or there
# was no leak report.
leak_check() {
    local report="$1" rc=0
    shift
    "$@" >"$report" 2>&1 || rc=$?
    grep -E "ERROR SUMMARY|SUMMARY: AddressSanitizer|changed outcomes" "$report"
    /usr/bin/python3.11 "$ROOT/tools/leaks.py" "$report" || return 1
    return "$rc"
}

# ---------------------------------------------------------------------------
# 1. Debug interpreter

debug_chain() {
    # The debug headers are symlinks into the release ones; GCC resolves
    # system headers' symlinks (and CMake passes them as system headers), so
    # without this flag the release pyconfig.h wins and the extension is
    # built without the debug reference accounting.
    step build-debug venv dbg /usr/bin/python3.11-dbg -Ccmake.define.CMAKE_CXX_FLAGS=-fno-canonical-system-headers
    step debug-refleak "$DBG" "$ROOT/tools/refleak.py"
    step debug-tests "$DBG" -m pytest -q "${MODULE_TESTS[@]}"
    step debug-nomemory-calls "$DBG" "$ROOT/tools/nomemory.py" calls
    step debug-nomemory-import "$DBG" "$ROOT/tools/nomemory.py" import
}

# ---------------------------------------------------------------------------
# 2. Sanitizers

# An instrumented extension calls into both sanitizer runtimes; a build
# option that never reached the compiler would leave the steps below quietly
# checking nothing.
instrumented() {
    local so asan ubsan
    so="$(ls "$WORK"/asan/lib/python3*/site-packages/orvane_data/coerce*.so)" || return 1
    asan="$(nm -D --undefined-only "$so" | grep -c " __asan_report_")"
    ubsan="$(nm -D --undefined-only "$so" | grep -c " __ubsan_handle_")"
    echo "{\"asan_checks\": $asan, \"ubsan_checks\": $ubsan}"
    ((asan > 0 && ubsan > 0))
}

# sanitized ASAN_OPTIONS COMMAND...
sanitized() {
    local options="$1"
    shift
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
        PYTHONMALLOC=malloc \
        ASAN_OPTIONS="$options" \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ORVANE_HYPOTHESIS_EXAMPLES="$EXAMPLES" \
        ORVANE_THREAD_SECONDS="$THREAD_SECONDS" \
        "$@"
}

sanitizer_chain() {
    step build-sanitizers venv asan /usr/bin/python3.11 -Ccmake.define.ORVANE_SANITIZE=ON
    step sanitizer-instrumented instrumented
    # Leak detection stays off for the test suite: LeakSanitizer finds the
    # module's frames in the uninstrumented interpreter only with its slow
    # unwinder, which the whole suite cannot afford. The call loops run with it.
    step sanitizer-tests sanitized detect_leaks=0 "$ASAN" -m pytest -q "${MODULE_TESTS[@]}" \
        --hypothesis-show-statistics
    step sanitizer-leaks leak_check "$LOGS/sanitizer-leaks.report" \
        sanitized detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=100 \
        env LSAN_OPTIONS=exitcode=0 "$ASAN" "$ROOT/tools/callloops.py" 20
}

# ---------------------------------------------------------------------------
# 3. Release build

release_chain() {
    step build-release venv rel /usr/bin/python3.11
    step release-nomemory-calls "$REL" "$ROOT/tools/nomemory.py" calls
    step release-nomemory-import "$REL" "$ROOT/tools/nomemory.py" import
    step release-tests env ORVANE_HYPOTHESIS_EXAMPLES="$EXAMPLES" ORVANE_THREAD_SECONDS="$THREAD_SECONDS" \
        "$REL" -m pytest -q -p no:cacheprovider --rootdir "$ROOT" --hypothesis-show-statistics \
        "$ROOT/tests/test_reliability.py" "$ROOT/tests/test_reentry.py"
    # Leaks are reported, not counted as errors: tools/leaks.py tells the
    # module's apart from the interpreter's own (deep stacks, so that the
    # module's frames show under pandas' Python code).
    step valgrind leak_check "$LOGS/valgrind.report" \
        env PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=none --num-callers=100 \
        --suppressions="$ROOT/tools/valgrind.supp" "$REL" "$ROOT/tools/callloops.py" 20
}

# ---------------------------------------------------------------------------
# The chains side by side, each with a temporary directory of its own.

# On a machine of fewer than 8 cores they run one after another: three
# chains at once there only slow each other down.
source "$ROOT/tools/chains.sh"
rm -rf "$WORK/tmp"
for name in debug sanitizer release; do
    mkdir -p "$WORK/tmp/$name"
    TMPDIR="$WORK/tmp/$name" chain "$LOGS/$name.chain" "${name}_chain"
done
chains_done '\n##### %s\n'

# ---------------------------------------------------------------------------
# Figures

say "figures"
mapfile -t FAILED <"$FAILED_STEPS"
/usr/bin/python3.11 "$ROOT/tools/stress_figures.py" "$LOGS" || FAILED+=(figures)
echo "total: $(($(date +%s) - STARTED)) s"
if ((${#FAILED[@]})); then
    echo "FAILED: ${FAILED[*]}"
    exit 1
fi
echo "all steps passed"
