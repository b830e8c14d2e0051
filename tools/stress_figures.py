"""The figures of a stress run, from the logs that tools/stress.sh leaves.

    python tools/stress_figures.py LOGDIR
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path


def last_json(path):
    if not path.exists():
        return None
    for line in reversed(path.read_text(errors="replace").splitlines()):
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                return None
    return None


def tests_line(path):
    if not path.exists():
        return "not run"
    found = re.findall(r"^=*\s*(\d+ passed.*?)\s*=*$|^(\d+ failed.*?)$", path.read_text(errors="replace"), re.M)
    return (found[-1][0] or found[-1][1]) if found else "no summary (crashed?)"


def generated(path):
    """Examples that hypothesis ran, summed over the property tests."""
    if not path.exists():
        return 0
    return sum(int(n) for n in re.findall(r"- (\d+) passing", path.read_text(errors="replace")))


def sanitizer_reports(path):
    if not path.exists():
        return "not run"
    text = path.read_text(errors="replace")
    asan = len(re.findall(r"ERROR: AddressSanitizer", text))
    ubsan = len(re.findall(r"runtime error:", text))
    return f"{asan} AddressSanitizer, {ubsan} UndefinedBehaviorSanitizer"


def sweep(label, figures):
    if figures is None:
        print(f"  {label}: no figures (the sweep did not finish)")
        return
    for mode, part in figures.items():
        extra = ""
        if "interpreter_aborts" in part and part["interpreter_aborts"]:
            extra = f", {part['interpreter_aborts']} aborts inside the interpreter's own code"
        if part.get("interpreter"):
            extra += f", {part['interpreter']} errors degraded by the interpreter"
        print(f"  {label} {mode}: {part['points']} allocation points, {part['failed_cleanly']} failed cleanly "
              f"(MemoryError or the step's error), {part['absorbed']} absorbed with the undisturbed outcome"
              f"{extra}, {len(part['faults'])} faults")


def main(logs):
    logs = Path(logs)
    print("Generated examples (hypothesis):")
    for name in ("sanitizer-tests", "release-tests"):
        print(f"  {name}: {generated(logs / (name + '.log'))}")
    print("Test suite:")
    for name in ("debug-tests", "sanitizer-tests", "release-tests"):
        print(f"  {name}: {tests_line(logs / (name + '.log'))}")
    print("Allocation failures:")
    for name in ("debug-nomemory-import", "debug-nomemory-calls", "release-nomemory-import",
                 "release-nomemory-calls"):
        sweep(name, last_json(logs / (name + ".log")))
    refleak = last_json(logs / "debug-refleak.log")
    print("Reference totals on the debug interpreter:")
    if refleak is None:
        print("  no figures")
    else:
        print(f"  {refleak['cases']} cases x {refleak['calls_per_case']} calls: largest delta of a measured run "
              f"{refleak['largest_reference_delta']}, {len(refleak['leaks'])} leaking")
        print(f"  pandas rename, without the module: {refleak['pandas_control_deltas']}")
        print(f"  pandas rename, through the module: {refleak['pandas_module_deltas']}")
    print(f"Sanitizers: {sanitizer_reports(logs / 'sanitizer-tests.log')}")
    valgrind = logs / "valgrind.log"
    summary = re.findall(r"ERROR SUMMARY: .*", valgrind.read_text(errors="replace")) if valgrind.exists() else []
    print(f"Valgrind memcheck: {summary[-1] if summary else 'not run'}")


if __name__ == "__main__":
    main(sys.argv[1])
