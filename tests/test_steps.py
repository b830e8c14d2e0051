"""Traceback lines: a call (or an initialisation) that fails reports, as the
line of its entry, the line that tests/steps.py gives its step, and every
step there is reached.

The call cases (testkit/callcases.py) fail at the steps that arguments or the
namespace can make fail; the starved ones at steps that only a failed
allocation can end; the recursion refusal is reached by calls made where the
recursion budget is spent. Initialisation runs in fresh interpreters.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import orvane_data.coerce as coerce

_testcapi = pytest.importorskip("_testcapi")

import callcases
from callcases import CASES, STARVED

from conftest import entries_with_lines
from steps import INIT_ENTRY, INIT_LINES, LINES, NO_ENTRY

FAILING = [case for case in CASES if case.step]
# The functions themselves, whatever a test binds their names to.
OWN = {name: getattr(coerce, name) for name in LINES}


def entry(function):
    return f"orvane_data.coerce.{function}"


def expected_entries(case):
    """The entries that the case's error must carry, outermost first."""
    if case.step == NO_ENTRY:
        return []
    found = [(entry(case.function), LINES[case.function][case.step])]
    if case.step == "call":
        # The nested rename_with_map fails at its own step, in its own entry.
        found.append((entry("rename_with_map"), LINES["rename_with_map"]["rename"]))
    return found


def raised(case):
    """The error of a failing case."""
    with callcases.companions(coerce, case.namespace):
        function, args = case.prepare(coerce)
        with pytest.raises(Exception) as excinfo:  # noqa: PT011 - every error case is here
            function(*args)
    return excinfo.value


def starved(case):
    """The error of a call whose first allocation fails."""
    with callcases.companions(coerce, case.namespace):
        function, args = case.prepare(coerce)
        sys._getframe()  # this frame's object exists now, off the failing path
        _testcapi.set_nomemory(0, 1)
        try:
            function(*args)
        except MemoryError as exc:
            return exc
        finally:
            _testcapi.remove_mem_hooks()
    raise AssertionError(f"{case.id}: no MemoryError")


@pytest.mark.parametrize("case", FAILING, ids=[case.id for case in FAILING])
def test_a_failing_call_reports_the_line_of_its_step(case):
    assert entries_with_lines(raised(case)) == expected_entries(case)


@pytest.mark.parametrize("case", STARVED, ids=[case.id for case in STARVED])
def test_a_failed_allocation_reports_the_line_of_its_step(case):
    with callcases.companions(coerce, case.namespace):
        function, args = case.prepare(coerce)
        assert callcases.outcome((function, args))[0] == "ok"  # the step fails by the allocation alone
    assert entries_with_lines(starved(case)) == expected_entries(case)


# ---------------------------------------------------------------------------
# The recursion refusal


class Renamer:
    """A frame whose rename is the dict type: a call of C code that does not
    count against the recursion limit."""

    def __init__(self):
        self.rename = dict


# For each function, arguments and namespace bindings with which a call that
# gets past the recursion guard returns without making any call that counts
# against the limit: so a call that raises RecursionError in an entry of its
# own was refused by the guard. (The dict, tuple and map types are called
# through vectorcall, which makes no such count.)
QUIET = {
    "rename_with_map": ((Renamer(), {}), {}),
    "rename_vendor_bars_to_px": (((),), {"rename_with_map": map}),
    "map_px_fields_to_vendor": (([], {}), {}),
    "coerce_historical_ohlcv": (({},), {"is_intraday_freq": tuple, "attach_orvane_meta": dict}),
    "px_to_ohlcv_columns": (((),), {"rename_with_map": map}),
}

# How many list-and-map layers the attempts nest a call in: C frames that
# count nothing, but take stack, which is what the guard measures from 3.14.
LAYERS = tuple((None,) * n for n in (0, 1, 2, 4, 8))


def calls_at_the_limit(function, args):
    """The outcomes of calls of function(*args) made where the recursion
    budget is spent: at the bottom of a cycle through rename_with_map, whose
    levels count against it on every version (and take C stack). The bottom
    may lie one count short of the limit, or on 3.14 a few bytes of stack
    short: the call is made there at once, beneath C frames that count
    nothing, and beneath a call that counts one."""
    cycle, counting = OWN["rename_with_map"], OWN["map_px_fields_to_vendor"]
    spread = tuple([arg] for arg in args)  # for map(), which hands them on as one call's arguments

    class Descent:
        outcomes = None

        def rename(self, columns):
            # At the bottom, no call but those being made: a call of Python
            # code, or of a builtin, would itself be refused.
            try:
                return cycle(self, columns)
            except RecursionError:
                if Descent.outcomes is not None:
                    raise
                Descent.outcomes = ()
                try:
                    function(*args)
                    Descent.outcomes += (None,)
                except BaseException as exc:  # noqa: BLE001 - each outcome is looked at below
                    Descent.outcomes += (exc,)
                for layers in LAYERS:
                    nest = map(function, *spread)
                    for _ in layers:
                        nest = map(list, [nest])
                    try:
                        list(nest)
                        Descent.outcomes += (None,)
                    except BaseException as exc:  # noqa: BLE001
                        Descent.outcomes += (exc,)
                try:
                    counting(map(function, *spread), {})
                    Descent.outcomes += (None,)
                except BaseException as exc:  # noqa: BLE001
                    Descent.outcomes += (exc,)
                raise

    limit = sys.getrecursionlimit()
    if sys.version_info >= (3, 12):
        # Python calls no longer count against the C budget: the bottom is
        # where that runs out, not the Python limit.
        sys.setrecursionlimit(max(limit, 100_000))
    try:
        with pytest.raises(RecursionError):
            cycle(Descent(), {"a": "b"})
    finally:
        sys.setrecursionlimit(limit)
    return Descent.outcomes


@pytest.mark.parametrize("name", sorted(QUIET))
def test_a_call_refused_at_the_recursion_limit_reports_the_refusal_line(name, namespace):
    args, bindings = QUIET[name]
    namespace.update(bindings)
    function = OWN[name]
    function(*args)  # quiet: it succeeds
    refusals = []
    for outcome in calls_at_the_limit(function, args):
        found = entries_with_lines(outcome) if isinstance(outcome, RecursionError) else []
        if found and found[-1][0] == entry(name):
            refusals.append(found[-1])
    assert refusals, f"no call of {name} refused"
    assert set(refusals) == {(entry(name), LINES[name]["recursion"])}


# ---------------------------------------------------------------------------
# Initialisation

NOMEMORY = Path(__file__).resolve().parents[1] / "tools" / "nomemory.py"

# A fresh interpreter loads the module by hand, as a plugin loader does:
# load() prints the lines of the init entry of the error, or None.
LOADING = f"""
import importlib.util, sys, traceback
found = importlib.util.find_spec("orvane_data.coerce")

def load():
    try:
        found.loader.exec_module(importlib.util.module_from_spec(found))
    except Exception as exc:
        print([line for frame, line in traceback.walk_tb(exc.__traceback__) if frame.f_code.co_name == {INIT_ENTRY!r}])
    else:
        print(None)
"""

# A fault that makes one step fail, and its undoing, after which the load
# must succeed.
INIT_FAULTS = {
    # sys.modules holds a key that clashes with the module's name and cannot be compared
    "modules": ("""
        class Clash:
            def __hash__(self):
                return hash("orvane_data.coerce")

            def __eq__(self, other):
                raise LookupError("no comparison")

        clash = Clash()
        sys.modules[clash] = None
    """, "del sys.modules[clash]"),
    # a companion module that cannot be imported
    "import": ('sys.modules["orvane_data._time_utils"] = None', 'del sys.modules["orvane_data._time_utils"]'),
}

# The steps that only a failed allocation can make fail.
INIT_STARVED = ("code", "functions", "test")


@pytest.mark.parametrize("step", sorted(INIT_FAULTS))
def test_a_failed_initialisation_reports_the_line_of_its_step(step):
    fault, undo = INIT_FAULTS[step]
    code = LOADING + textwrap.dedent(fault) + "\nload()\n" + undo + "\nload()\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == [str([INIT_LINES[step]]), "None"]


@pytest.mark.skipif(
    sys.version_info[:3] == (3, 13, 0),
    reason="3.13.0 itself crashes when an extension's import is retried after a failed allocation")
def test_failed_allocations_in_initialisation_report_the_lines_of_their_steps():
    result = subprocess.run([sys.executable, str(NOMEMORY), "import-lines"], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    figures = json.loads(result.stdout.splitlines()[-1])["exec_module"]
    first = {int(line): point for line, point in figures["first"].items()}  # line -> the first point of it
    assert set(first) <= set(INIT_LINES.values())
    # The last step's one new object, the empty __test__ dict, may come from
    # the interpreter's free list of dicts, which no failed allocation
    # reaches; whether it does depends on what the imports before it freed.
    # Where it is reached, its line is the table's (checked just above).
    reached = {INIT_LINES[step] for step in INIT_STARVED} - {INIT_LINES["test"]}
    assert reached <= set(first)
    assert sorted(first, key=first.get) == sorted(first)  # in the order of the steps


# ---------------------------------------------------------------------------
# The table and the cases


def test_every_step_of_the_table_has_its_cases():
    claimed = {(case.function, case.step) for case in FAILING + STARVED if case.step != NO_ENTRY}
    claimed |= {(name, "recursion") for name in QUIET}
    assert claimed == {(function, step) for function, steps in LINES.items() for step in steps}
    assert set(INIT_FAULTS) | set(INIT_STARVED) == set(INIT_LINES)
    # no two steps share a line
    for steps in (*LINES.values(), INIT_LINES):
        assert len(set(steps.values())) == len(steps), steps
