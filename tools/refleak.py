"""Reference-leak hunt on a debug interpreter, judged the way CPython's own
test runner judges its ``-R`` runs.

    python3.11-dbg tools/refleak.py [--warmups 3] [--runs 6] [--reps 100]

Every call case of testkit/callcases.py runs ``reps`` times per run; the
interpreter's reference total (``sys.gettotalrefcount()``) and its count of
allocated blocks are read after each run. The first ``warmups`` runs fill
the caches (interned strings, method caches, free lists); of the measured
runs, a case leaks references when every delta is positive, and leaks memory
blocks when its deltas are not mostly zeros or are anything other than
-1, 0 and 1.

The cases run on stand-in frames, since release-built pandas moves the totals
by thousands on its own (its own reference counting is invisible to the
total, the interpreter's is not). The same pandas work then runs with and
without the module (``df.rename`` directly, as the control, beside the
module's renames of the same frame). The drift of these runs repeats in a
short cycle of a few values, which the module's runs share when it adds
nothing; so its runs leak when their smallest delta lies above the control's
smallest by half a reference per call or more.

Prints one JSON line of figures at the end; exits 1 on a leak.
"""

from __future__ import annotations

import argparse
import array
import gc
import json
import os
import sys

# The call cases, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testkit"))

import callcases  # noqa: E402
import orvane_data.coerce as module  # noqa: E402


# 3.13 deprecated sys._clear_type_cache for sys._clear_internal_caches.
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def measure(work, warmups, runs):
    """Deltas of the reference total and of the allocated blocks over `runs`
    measured runs of `work`, after `warmups` runs."""
    # Preallocated C arrays: storing a reading creates and frees the int at
    # once, so the readings do not show up in the next one.
    refs = array.array("q", [0] * (warmups + runs + 1))
    blocks = array.array("q", [0] * (warmups + runs + 1))
    gc.collect()
    refs[0] = sys.gettotalrefcount()
    blocks[0] = sys.getallocatedblocks()
    for i in range(1, warmups + runs + 1):
        work()
        clear_caches()
        gc.collect()
        refs[i] = sys.gettotalrefcount()
        blocks[i] = sys.getallocatedblocks()
    ref_deltas = [refs[i] - refs[i - 1] for i in range(warmups + 1, warmups + runs + 1)]
    block_deltas = [blocks[i] - blocks[i - 1] for i in range(warmups + 1, warmups + runs + 1)]
    return ref_deltas, block_deltas


def leaks_refs(deltas):
    return all(delta >= 1 for delta in deltas)


def drifts_down(deltas):
    # References released that were never counted: the extension was built
    # without the debug headers' reference accounting (its increments do not
    # count, the interpreter's decrements do), and its figures mean nothing.
    return all(delta <= -1 for delta in deltas)


def leaks_blocks(deltas):
    return 3 * deltas.count(0) < len(deltas) or not set(deltas) <= {-1, 0, 1}


def case_work(case, reps):
    function, args = case.prepare(module)

    def work():
        for _ in range(reps):
            try:
                function(*args)
            except Exception:  # noqa: BLE001, S110 - the error paths are what runs here
                pass

    return work


def pandas_work(reps):
    import pandas as pd

    frame = pd.DataFrame({"open": [1.0, 2.0], "close": [1.5, 2.5], "DATE": ["2026-01-02", "2026-01-05"]})
    mapping = {"open": "PX_OPEN", "close": "PX_LAST"}

    def control():
        for _ in range(reps):
            frame.rename(columns=mapping)
            frame.rename(index=mapping)

    def with_module():
        for _ in range(reps):
            module.rename_with_map(frame, mapping)
            module.rename_with_map(frame, mapping, columns=False)

    return control, with_module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--reps", type=int, default=100)
    options = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        raise SystemExit("refleak.py needs a debug interpreter (sys.gettotalrefcount)")

    leaks = []
    largest = 0
    for case in callcases.CASES:
        with callcases.companions(module, case.namespace):
            refs, blocks = measure(case_work(case, options.reps), options.warmups, options.runs)
        largest = max([largest] + [abs(d) for d in refs])
        verdict = []
        if leaks_refs(refs):
            verdict.append("LEAKS REFERENCES")
        if drifts_down(refs):
            verdict.append("UNCOUNTED REFERENCES")
        if leaks_blocks(blocks):
            verdict.append("LEAKS BLOCKS")
        print(f"  {case.id}: references {refs}, blocks {blocks} {' '.join(verdict)}", file=sys.stderr)
        if verdict:
            leaks.append(f"{case.id}: references {refs}, blocks {blocks}")

    control, with_module = pandas_work(options.reps)
    # Twice the runs: the drift's cycle must come round in each measurement.
    control_refs, _ = measure(control, options.warmups, 2 * options.runs)
    module_refs, _ = measure(with_module, options.warmups, 2 * options.runs)
    # 2 * reps calls per run: half a reference per call is reps.
    excess = min(module_refs) - min(control_refs)
    verdict = "LEAKS REFERENCES" if excess >= options.reps else ""
    print(f"  pandas control (df.rename): references {control_refs}", file=sys.stderr)
    print(f"  pandas through the module:  references {module_refs} {verdict}", file=sys.stderr)
    if verdict:
        leaks.append(f"pandas through the module: references {module_refs}, control {control_refs}")

    figures = {
        "cases": len(callcases.CASES),
        "calls_per_case": (options.warmups + options.runs) * options.reps,
        "largest_reference_delta": largest,
        "leaks": leaks,
        "pandas_control_deltas": control_refs,
        "pandas_module_deltas": module_refs,
        "pandas_excess": excess,
    }
    print(json.dumps(figures))
    return 1 if leaks else 0


if __name__ == "__main__":
    sys.exit(main())
