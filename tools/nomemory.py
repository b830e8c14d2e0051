"""Fail each allocation point of the module once, and check that it recovers.

    python tools/nomemory.py import   # the module's import, point by point
    python tools/nomemory.py calls    # every call case (testkit/callcases.py), or: calls ID...
    python tools/nomemory.py import-tail 150 [import|exec_module]   # its last 150 points only
    python tools/nomemory.py import-lines   # where each line of its entry begins, loaded by hand

``_testcapi.set_nomemory(i, i + 1)`` fails the (i+1)-th allocation after it
is set, in every domain. For i = 0, 1, 2, ... the step runs with that one
failure; the sweep stops at the first i that the step no longer reaches (a
probe after the step meets the failure instead).

Import: every point runs in a forked child of a parent that has imported
pandas and the package's Python modules but never the extension, so each
child reaches its point of initialisation in a module that has never been
initialised. After the failure (hooks removed) the child imports again in
the same process: that must succeed, and the functions must work. The
parent reads each child's exit status: a signal is a crash.

Calls: one forked child per case sweeps all of that case's points in one
process, each followed by the same call without the failure, which must give
the undisturbed outcome (so no failure leaves anything broken behind), with
the reference counts of the arguments unchanged.

Accepted outcomes of a step that met its failure: MemoryError, or the outcome
of the undisturbed step (a failure that the module may absorb, such as a
traceback entry that could not be built). A SystemError, any other error, a
crash or an abort is a fault, and so is a sweep that reached no allocation
point at all. Prints one JSON line of figures at the end and exits 1 on any
fault.
"""

from __future__ import annotations

import functools
import json
import os
import signal
import sys
import tempfile
import traceback

import _testcapi

# The call cases, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testkit"))

MODULE = "orvane_data.coerce"
INIT_ENTRY = "init orvane_data.coerce"
LIMIT = 100_000  # no step here comes near this many allocations


def probe(depth=64):
    """Allocates up to `depth` times, to meet a pending failure. True if the
    step itself met it, False if the failure was still pending. The sweeps
    go point by point, so the first point past the step fails the probe's
    first allocation; a point further on needs a deeper probe."""
    try:
        for _ in range(depth):
            bytearray(64)
        return True
    except MemoryError:
        return False


def attempt(step, point, depth=64):
    """Runs `step` (a callable and its arguments, called from here so that no
    other Python frame lies between this one and the module) with allocation
    `point` failing: (met, outcome)."""
    sys._getframe()  # this frame's object exists now, off the failing path
    function, args = step
    _testcapi.set_nomemory(point, point + 1)
    try:
        value = function(*args)
        raised = False
    except BaseException as exc:  # noqa: BLE001
        value = exc
        raised = True
    met = probe(depth)
    _testcapi.remove_mem_hooks()
    return met, ("raised" if raised else "ok", value)


def run(step):
    function, args = step
    try:
        return ("ok", function(*args))
    except BaseException as exc:  # noqa: BLE001
        return ("raised", exc)


def describe(result):
    kind, value = result
    if kind == "ok":
        return ("ok", value)
    return ("raised", type(value), str(value))


@functools.cache
def ours():
    """The names of the module's functions: those that the call cases call."""
    import callcases

    return tuple(sorted({case.function for case in callcases.CASES}))


def ours_lost(exc):
    """Whether a SystemError says that the module itself broke the error
    protocol (NULL without an exception, a result with one, an initialisation
    step that failed silently). Other SystemErrors name the interpreter's own
    frames: 3.11 drops a pending exception when it cannot allocate a frame
    object or traceback entry while unwinding a Python frame, plain Python
    functions included."""
    text = str(exc)
    return any(f"<function {name} at" in text for name in ours()) or "module orvane_data.coerce" in text


def module_message(kind, text):
    """Whether the module itself writes this error's message: the binder's
    errors, the NameError of a lookup, the refusal of a field."""
    return (kind is TypeError and text.startswith(("Argument '", *(f"{name}()" for name in ours())))
            or kind is NameError or kind is ValueError and text.startswith("Unsupported field `"))


def judge(got, expected):
    """'failed_cleanly', 'absorbed', 'interpreter' or 'fault'."""
    if got == expected:
        return "absorbed"
    if got[0] == "raised" and got[1] is MemoryError:
        return "failed_cleanly"
    if got[0] == "raised" and got[1] is SystemError and not ours_lost(got[2]):
        return "interpreter"
    if (got[0] == "raised" == expected[0] and got[1] is expected[1] and got[2] == "" != expected[2]
            and sys.version_info < (3, 11, 5) and not module_message(expected[1], expected[2])):
        # PyErr_Format and PyErr_SetString before 3.11.5 (Debian's 3.11.2,
        # say) raise the intended error without its message when the message
        # cannot be allocated, instead of passing the MemoryError on. Only the
        # interpreter's own errors are excused: the module formats its
        # messages before it raises them.
        return "interpreter"
    return "fault"


def child_exit(code):
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


# ---------------------------------------------------------------------------
# Import

IMPORT_DONE, IMPORT_FAILED, IMPORT_ABSORBED, IMPORT_FAULT = 10, 11, 12, 13


def smoke(module):
    """The functions of a freshly imported module work on a real frame."""
    import pandas as pd

    bars = pd.DataFrame({"open": [1.0], "close": [2.0]})
    px = module.rename_vendor_bars_to_px(bars)
    assert list(px.columns) == ["PX_OPEN", "PX_LAST"], px.columns
    assert list(module.px_to_ohlcv_columns(px).columns) == ["open", "close"]
    assert module.map_px_fields_to_vendor(["PX_LAST"], {"PX_LAST": "close"}) == ["close"]
    daily = module.coerce_historical_ohlcv(bars, freq="1d")
    assert daily.attrs["orvane_meta"]["freq"] == "1D"
    try:
        module.rename_with_map(bars, None)
    except TypeError:
        pass
    else:
        raise AssertionError("mapping=None accepted")


def import_child(point, how, depth=64):
    import importlib
    import importlib.util

    def load_by_hand():
        # The way a plugin loader does it: the module is not in sys.modules
        # while it runs, and is put there only on success.
        found = importlib.util.find_spec(MODULE)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        sys.modules[MODULE] = module
        return module

    step = (importlib.import_module, (MODULE,)) if how == "import" else (load_by_hand, ())
    met, result = attempt(step, point, depth)
    try:
        if result[0] == "raised":
            exc = result[1]
            if not isinstance(exc, Exception) or (isinstance(exc, SystemError) and ours_lost(exc)):
                raise AssertionError(f"import raised {exc!r}") from exc
            # The import system may fail after the module was initialised
            # (binding it in its package, say) and keep it registered; then it
            # must be the whole module. A half-initialised one must be gone.
            left = sys.modules.get(MODULE)
            if left is not None:
                try:
                    smoke(left)
                except Exception as broken:  # noqa: BLE001
                    raise AssertionError(f"a failed import left a broken {left!r} in sys.modules") from broken
            lines = [line for frame, line in traceback.walk_tb(exc.__traceback__) if frame.f_code.co_name == INIT_ENTRY]
            print(json.dumps({"point": point, "error": type(exc).__name__, "entry": bool(lines),
                              "line": lines[0] if lines else None}))
            if not isinstance(exc, MemoryError):
                print(f"  point {point}: {type(exc).__name__}: {exc}", file=sys.stderr)
        module = importlib.import_module(MODULE)
        smoke(module)
    except BaseException:  # noqa: BLE001
        traceback.print_exc()
        child_exit(IMPORT_FAULT)
    if not met:
        child_exit(IMPORT_DONE)
    child_exit(IMPORT_FAILED if result[0] == "raised" else IMPORT_ABSORBED)


def in_child(function, *args):
    """Runs function(*args) in a forked child: (exit status, stdout lines,
    stderr text). The child's stderr is also passed on to ours."""
    read, write = os.pipe()
    with tempfile.TemporaryFile(mode="w+") as errors:
        pid = os.fork()
        if pid == 0:
            os.close(read)
            os.dup2(write, 1)
            os.dup2(errors.fileno(), 2)
            try:
                function(*args)
            except BaseException:  # noqa: BLE001
                traceback.print_exc()
            child_exit(1)
        os.close(write)
        with os.fdopen(read) as pipe:
            lines = pipe.read().splitlines()
        _, status = os.waitpid(pid, 0)
        errors.seek(0)
        text = errors.read()
    sys.stderr.write(text)
    return status, lines, text


def interpreter_abort(errors):
    """Whether a fatal error was raised by the interpreter's own code, away
    from the module: a debug interpreter checks its own slots and aborts when
    one of them succeeds with a MemoryError pending (os.stat's result, for
    one). The module runs only inside the import system's create_module and
    exec_module steps, so a fatal error whose Python stack has neither is not
    in the module."""
    if "Fatal Python error" not in errors:
        return False
    stack = errors.split("most recent call first", 1)[-1]
    return " in exec_module" not in stack and " in create_module" not in stack


def prepare_import():
    import orvane_data._time_utils  # noqa: F401 - everything the module imports, imported beforehand
    import orvane_data.fields  # noqa: F401
    import pandas  # noqa: F401
    import typing  # noqa: F401

    assert MODULE not in sys.modules


def import_points(how):
    """How many allocation points the import has: the first one it no longer
    reaches (reaching is monotonic in the point, so a bisection finds it).
    The points tried lie anywhere up to twice that count, so each child
    probes deep enough to meet any of them."""
    prepare_import()

    def reaches(point):
        status, _, _ = in_child(import_child, point, how, LIMIT)
        return not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == IMPORT_DONE)

    low, high = 0, 1
    while reaches(high):
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if reaches(middle):
            low = middle
        else:
            high = middle
    return high


def import_lines(how):
    """The first point at which a failed import's init entry reports each
    of its lines. Initialisation takes its steps in order, and the entry comes
    once the constants exist, so the line (none before that) never falls as
    the point grows: halving each span whose ends differ finds every change
    in a few children per step instead of one per point."""
    prepare_import()
    end = import_points(how)
    figures = {"points": end, "first": {}, "untold": [], "faults": []}
    seen = {}
    # No line to tell: the import succeeded, because something caught the
    # failed allocation, or because this child's import ended before the
    # point (free lists make the count vary by a few between processes).
    untold = -1

    def line(point):
        if point not in seen:
            status, lines, _ = in_child(import_child, point, how)
            records = [json.loads(text) for text in lines if text.startswith("{")]
            code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
            if code not in (IMPORT_FAILED, IMPORT_ABSORBED, IMPORT_DONE):
                figures["faults"].append(f"point {point}: status {status}")
            if records:
                seen[point] = records[0]["line"] or 0  # 0: no entry
            else:
                seen[point] = untold if code in (IMPORT_ABSORBED, IMPORT_DONE) else 0
        return seen[point]

    spans = [(0, end - 1)]
    while spans:
        low, high = spans.pop()
        if line(low) == line(high):
            continue
        if high - low == 1:
            # An untold point has no line; a line met again after one keeps its first point.
            if line(high) == untold:
                figures["untold"].append(high)
            else:
                key = str(line(high))
                figures["first"][key] = min(high, figures["first"].get(key, high))
        else:
            middle = (low + high) // 2
            spans += [(low, middle), (middle, high)]
    if line(0) > 0:
        figures["first"][str(line(0))] = 0
    figures["first"] = dict(sorted(figures["first"].items(), key=lambda item: item[1]))
    figures["untold"].sort()
    return figures


def sweep_import(how, points=None):
    prepare_import()
    figures = {"points": 0, "failed_cleanly": 0, "absorbed": 0, "faults": [], "errors": {}, "with_entry": 0,
               "interpreter_aborts": 0, "interpreter_abort_kinds": []}
    for point in points if points is not None else range(LIMIT):
        status, lines, errors = in_child(import_child, point, how)
        for line in lines:
            if line.startswith("{"):
                record = json.loads(line)
                figures["errors"][record["error"]] = figures["errors"].get(record["error"], 0) + 1
                figures["with_entry"] += record["entry"]
        if os.WIFSIGNALED(status):
            figures["points"] += 1
            sig = signal.Signals(os.WTERMSIG(status)).name
            if sig == "SIGABRT" and interpreter_abort(errors):
                figures["interpreter_aborts"] += 1
                first = errors.splitlines()[0] if errors else ""
                if first not in figures["interpreter_abort_kinds"]:
                    figures["interpreter_abort_kinds"].append(first)
            else:
                figures["faults"].append(f"point {point}: killed by {sig}")
            continue
        code = os.WEXITSTATUS(status)
        if code == IMPORT_DONE:
            break
        figures["points"] += 1
        if code == IMPORT_FAILED:
            figures["failed_cleanly"] += 1
        elif code == IMPORT_ABSORBED:
            figures["absorbed"] += 1
        else:
            figures["faults"].append(f"point {point}: exit {code}")
    if not figures["points"]:
        figures["faults"].append("reached no allocation point: the sweep checked nothing")
    return figures


# ---------------------------------------------------------------------------
# Calls


def case_child(case):
    import gc

    import callcases
    import orvane_data.coerce as module

    with callcases.companions(module, case.namespace):
        step = case.prepare(module)
        expected = describe(run(step))
        watched = case.watched(module)
        gc.collect()
        before = [sys.getrefcount(o) for o in watched]
        points = 0
        tally = dict.fromkeys(("failed_cleanly", "absorbed", "interpreter", "fault"), 0)
        faults, lost = [], []
        for point in range(LIMIT):
            met, result = attempt(step, point)
            if not met:
                break
            points += 1
            got = describe(result)
            verdict = judge(got, expected)
            tally[verdict] += 1
            if verdict == "fault":
                faults.append(f"point {point}: {got!r}, undisturbed {expected!r}")
            elif verdict == "interpreter" and len(lost) < 3:
                lost.append(f"point {point}: {got[1].__name__}: {got[2]!r}")
            del result, got
            again = describe(run(step))
            if again != expected:
                faults.append(f"after point {point}: {again!r}, undisturbed {expected!r}")
            del again
            gc.collect()  # a caught error and its traceback's frames form a cycle
            after = [sys.getrefcount(o) for o in watched]
            if after != before:
                faults.append(f"point {point}: reference counts {before} -> {after}")
                before = after
    print(json.dumps({"case": case.id, "points": points, **tally, "faults": faults, "lost": lost}))
    child_exit(0)


def sweep_calls(only=None):
    import callcases
    import orvane_data.coerce  # noqa: F401 - once here, not in every child

    figures = {"cases": 0, "points": 0, "failed_cleanly": 0, "absorbed": 0, "interpreter": 0, "faults": [],
               "lost_examples": []}
    for case in callcases.CASES:
        if only and case.id not in only:
            continue
        status, lines, _ = in_child(case_child, case)
        figures["cases"] += 1
        if os.WIFSIGNALED(status):
            figures["faults"].append(f"{case.id}: killed by {signal.Signals(os.WTERMSIG(status)).name}")
            continue
        if os.WEXITSTATUS(status) != 0 or not lines or not lines[-1].startswith("{"):
            figures["faults"].append(f"{case.id}: exit {os.WEXITSTATUS(status)}")
            continue
        record = json.loads(lines[-1])
        if not record["points"]:
            record["faults"].append("reached no allocation point: the sweep checked nothing")
        print(f"  {case.id}: {record['points']} points, {record['failed_cleanly']} MemoryError, "
              f"{record['absorbed']} absorbed, {record['interpreter']} lost by the interpreter", file=sys.stderr)
        for key in ("points", "failed_cleanly", "absorbed", "interpreter"):
            figures[key] += record[key]
        figures["lost_examples"] += [f"{case.id}: {text}" for text in record["lost"]][:1]
        figures["faults"] += [f"{case.id}: {fault}" for fault in record["faults"]]
    if not figures["cases"]:
        figures["faults"].append("no case swept")
    return figures


def main(argv):
    what = argv[1] if len(argv) > 1 else "calls"
    if what == "import":
        # A point number or two after "import" reruns only those points (to see their tracebacks).
        only = [int(arg) for arg in argv[2:]] or None
        figures = {"import": sweep_import("import", only), "exec_module": sweep_import("exec_module", only)}
        faults = figures["import"]["faults"] + figures["exec_module"]["faults"]
    elif what == "import-tail":
        # Only the last K points of each import: initialisation's final
        # steps (the function type, the functions, the namespace), quickly.
        tail = int(argv[2]) if len(argv) > 2 else 150
        figures = {}
        for how in argv[3:] or ("import", "exec_module"):
            end = import_points(how)
            figures[how] = sweep_import(how, range(max(0, end - tail), end))
        faults = [fault for part in figures.values() for fault in part["faults"]]
    elif what == "import-lines":
        # The first point of each line of the init entry, by halving, with
        # the module loaded by hand: the import system's own steps after
        # initialisation fail too, with no entry, where nothing is in order.
        figures = {"exec_module": import_lines("exec_module")}
        faults = figures["exec_module"]["faults"]
    elif what == "calls":
        # Case ids after "calls" sweep only those cases.
        figures = {"calls": sweep_calls(set(argv[2:]))}
        faults = figures["calls"]["faults"]
    else:
        raise SystemExit(f"usage: {argv[0]} import [POINT...] | import-tail [K] | import-lines | calls")
    for fault in faults:
        print("FAULT", fault, file=sys.stderr)
    for part in figures.values():  # the figures line stays readable however many faults
        if len(part["faults"]) > 10:
            part["faults"] = part["faults"][:10] + [f"... {len(part['faults']) - 10} more"]
    print(json.dumps(figures))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
