"""Traceback lines: a call that fails reports, as the line of its entry, the
line that tests/steps.py gives its step, and every step there is reached.

The call cases (testkit/callcases.py) fail at the steps that arguments or the
namespace can make fail; the starved ones at steps that only a failed
allocation can end; the recursion refusal is reached by calls made where the
recursion budget is spent.
"""

import sys

import pytest

import orvane_data.coerce as coerce

_testcapi = pytest.importorskip("_testcapi")

import callcases
from callcases import CASES, STARVED

from conftest import entries_with_lines
from steps import LINES, NO_ENTRY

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
# The table and the cases


def test_every_step_of_the_table_has_its_cases():
    claimed = {(case.function, case.step) for case in FAILING + STARVED if case.step != NO_ENTRY}
    claimed |= {(name, "recursion") for name in QUIET}
    assert claimed == {(function, step) for function, steps in LINES.items() for step in steps}
    # no two steps of a function share a line
    for function, steps in LINES.items():
        assert len(set(steps.values())) == len(steps), function
