"""The figures of a stress run, from the logs that tools/stress.sh leaves.

    python tools/stress_figures.py LOGDIR

Exits 1 when a figure is missing or shows that its step checked nothing (no
generated examples, no allocation points, no leak report, an uninstrumented
sanitizer build): a step that passed without checking anything must not
pass the run.
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

MISSING = []


def missing(what):
    MISSING.append(what)
    return f"MISSING ({what})"


def read(path):
    return path.read_text(errors="replace") if path.exists() else None


def last_json(path):
    text = read(path)
    for line in reversed(text.splitlines() if text else []):
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                return None
    return None


def tests_line(path):
    text = read(path)
    if text is None:
        return missing(f"{path.stem} not run")
    found = re.findall(r"^=*\s*(\d+ passed.*?)\s*=*$|^(\d+ failed.*?)$", text, re.M)
    return (found[-1][0] or found[-1][1]) if found else missing(f"{path.stem}: no summary (crashed?)")


def generated(path):
    """Examples that hypothesis ran, summed over the property tests."""
    text = read(path)
    count = sum(int(n) for n in re.findall(r"- (\d+) passing", text or ""))
    return count if count else missing(f"{path.stem}: no generated examples")


def sanitizer_reports(path):
    text = read(path)
    if text is None:
        return missing("sanitizer-tests not run")
    asan = len(re.findall(r"ERROR: AddressSanitizer", text))
    ubsan = len(re.findall(r"runtime error:", text))
    return f"{asan} AddressSanitizer, {ubsan} UndefinedBehaviorSanitizer"


def sweep(label, figures):
    if figures is None:
        print(f"  {label}: {missing(f'{label}: no figures (the sweep did not finish)')}")
        return
    for mode, part in figures.items():
        extra = ""
        if "interpreter_aborts" in part and part["interpreter_aborts"]:
            extra = f", {part['interpreter_aborts']} aborts inside the interpreter's own code"
        if part.get("interpreter"):
            extra += f", {part['interpreter']} errors degraded by the interpreter"
        if not part["points"]:
            extra += ", " + missing(f"{label} {mode}: no allocation points")
        print(f"  {label} {mode}: {part['points']} allocation points, {part['failed_cleanly']} failed cleanly "
              f"(MemoryError or the step's error), {part['absorbed']} absorbed with the undisturbed outcome"
              f"{extra}, {len(part['faults'])} faults")


def leaks(label, figures):
    if figures is None or not figures.get("reported"):
        return missing(f"{label}: no leak report")
    return (f"{figures['module_leak_records']} leaks of the module, "
            f"{figures['leak_records'] - figures['module_leak_records']} of the interpreter and other extensions")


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
        print(f"  {missing('debug-refleak: no figures')}")
    else:
        print(f"  {refleak['cases']} cases x {refleak['calls_per_case']} calls: largest delta of a measured run "
              f"{refleak['largest_reference_delta']}, {len(refleak['leaks'])} leaking")
        print(f"  pandas rename, without the module: {refleak['pandas_control_deltas']}")
        print(f"  pandas rename, through the module: {refleak['pandas_module_deltas']} "
              f"(smallest {refleak['pandas_excess']:+d} against the control)")
    instrumented = last_json(logs / "sanitizer-instrumented.log")
    if instrumented is None or not (instrumented["asan_checks"] and instrumented["ubsan_checks"]):
        checks = missing("sanitizer-instrumented: the extension is not instrumented")
    else:
        checks = (f"{instrumented['asan_checks']} kinds of AddressSanitizer checks, "
                  f"{instrumented['ubsan_checks']} of UndefinedBehaviorSanitizer")
    print(f"Sanitizer build: {checks}")
    print(f"Sanitizers: {sanitizer_reports(logs / 'sanitizer-tests.log')}")
    print(f"Sanitizer leaks (call loops): {leaks('sanitizer-leaks', last_json(logs / 'sanitizer-leaks.log'))}")
    summary = re.findall(r"ERROR SUMMARY: .*", read(logs / "valgrind.report") or "")
    print(f"Valgrind memcheck: {summary[-1] if summary else missing('valgrind: no error summary')}")
    print(f"Valgrind leaks (call loops): {leaks('valgrind', last_json(logs / 'valgrind.log'))}")
    for what in MISSING:
        print(f"MISSING: {what}")
    return 1 if MISSING else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
