"""Re-entry: calls that come back into the module, and objects reshaped under it.

A cycle of calls that passes only through C has no Python frame to stop it,
so each function counts its calls against the interpreter's recursion limit.
Whatever a caller composes out of the five functions, builtins and the module
namespace ends in a result or an ordinary exception. The cases that crashed
the interpreter before run in a fresh one, so that a crash fails the test and
not the run.
"""

import contextlib
import gc
import itertools
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import textwrap

import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

import orvane_data.coerce as coerce
from callcases import Truthless
from conftest import entries
from signatures import NAMES

EXAMPLES = max(25, int(os.environ.get("ORVANE_HYPOTHESIS_EXAMPLES", "400")) // 4)
# From 3.14 the guard measures the C stack itself instead of counting calls,
# and its message says how much of the stack was used.
RECURSION = (
    r"RecursionError: Stack overflow \(used \d+ kB\)" if sys.version_info >= (3, 14)
    else "RecursionError: maximum recursion depth exceeded"
) + " while calling a Python object"


def run_fresh(code):
    """Runs `code` after PREAMBLE in a fresh interpreter; returns its output lines, failing on a crash."""
    proc = subprocess.run([sys.executable, "-c", PREAMBLE + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return proc.stdout.splitlines()


# A fresh interpreter's preamble: outcome() prints one line, how a call
# ended and the functions whose traceback entries its exception carries.
PREAMBLE = """
import functools, itertools, sys
import orvane_data.coerce as coerce

def outcome(thunk):
    try:
        thunk()
    except Exception as e:
        tb, names = e.__traceback__, set()
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == "orvane_data/coerce":
                names.add(tb.tb_frame.f_code.co_name.rpartition(".")[2])
            tb = tb.tb_next
        print(f"{type(e).__name__}: {e} {sorted(names)}")
    else:
        print("no error")
"""

CYCLES = {
    "companion bound to the caller": (
        """
        coerce.is_intraday_freq = coerce.coerce_historical_ohlcv
        outcome(lambda: coerce.coerce_historical_ohlcv(None))
        """, ["coerce_historical_ohlcv"]),
    "rename is a partial of rename_with_map over the frame": (
        """
        class Frame:
            pass
        frame = Frame()
        frame.rename = functools.partial(coerce.rename_with_map, frame, {"a": "b"})
        outcome(lambda: coerce.rename_with_map(frame, {"a": "b"}))
        """, ["rename_with_map"]),
    "map fed back into itself": (
        """
        m, holder = {}, []
        fields = map(coerce.map_px_fields_to_vendor, itertools.cycle(holder), itertools.repeat(m))
        holder.append(fields)
        outcome(lambda: coerce.map_px_fields_to_vendor(fields, m))
        """, ["map_px_fields_to_vendor"]),
    "the direct call between the module's own functions": (
        """
        class Frame:
            def rename(self, columns):
                return self
        coerce.rename_with_map = coerce.px_to_ohlcv_columns
        outcome(lambda: coerce.rename_vendor_bars_to_px(Frame()))
        """, ["px_to_ohlcv_columns", "rename_vendor_bars_to_px"]),
}


@pytest.mark.parametrize("cycle", CYCLES)
def test_call_cycles_through_c_raise_recursion_error(cycle):
    code, functions = CYCLES[cycle]
    (line,) = run_fresh(code)
    assert re.fullmatch(f"{RECURSION} {re.escape(str(functions))}", line), line


def test_the_function_type_cannot_be_reshaped():
    lines = run_fresh("""
        function = coerce.rename_with_map
        kind = type(function)

        def set_new():
            kind.__new__ = lambda cls: object.__new__(cls)

        class Other:
            pass

        def change_class():
            function.__class__ = Other

        def set_call():
            kind.__call__ = lambda self, *args: None

        def drop_repr():
            del kind.__repr__

        for attempt in (set_new, lambda: object.__new__(kind), lambda: kind.__new__(kind), change_class, set_call,
                        drop_repr):
            outcome(attempt)
        outcome(lambda: coerce.rename_vendor_bars_to_px(None))
    """)
    assert len(lines) == 7 and all(line.startswith("TypeError: ") for line in lines[:6]), lines
    # nothing changed: the next call goes its ordinary way
    assert lines[6] == ("AttributeError: 'NoneType' object has no attribute 'rename' "
                        "['rename_vendor_bars_to_px', 'rename_with_map']")


def test_a_function_cleared_by_the_collector_refuses_calls():
    # The collector clears a function only once it is garbage; the entry it
    # leaves behind must not be reached with the globals gone. The type's own
    # tp_clear is called directly here, as the collector would call it.
    lines = run_fresh("""
        import copy, ctypes, pickle
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(coerce.rename_with_map), 51))

        class Frame:
            def rename(self, columns):
                return "renamed"

        for name in ("rename_with_map", "px_to_ohlcv_columns"):
            tp_clear(getattr(coerce, name))
        outcome(lambda: coerce.px_to_ohlcv_columns(Frame()))
        outcome(lambda: coerce.rename_vendor_bars_to_px(Frame()))  # the direct call to a cleared rename_with_map
        outcome(lambda: coerce.rename_with_map(Frame(), {}))
        for look in (repr, pickle.dumps, copy.copy, lambda f: f.__qualname__, lambda f: f.__globals__):
            outcome(lambda: look(coerce.rename_with_map))
        outcome(lambda: coerce.map_px_fields_to_vendor(["A"], {"A": "a"}))  # the others still work
    """)
    refusal = "TypeError: 'orvane_data.coerce.function' object does not support vectorcall"
    assert lines[:3] == [f"{refusal} []", f"{refusal} ['rename_vendor_bars_to_px']", f"{refusal} []"]
    assert len(lines) == 9 and not any(line.startswith("SystemError") for line in lines), lines
    assert lines[-1] == "no error"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator aborts on an allocation it cannot make")
def test_a_keyword_too_long_to_copy_raises_memory_error():
    # The address space is limited to a little more than the process holds,
    # so that the keyword fits once but its copy in the message does not.
    lines = run_fresh("""
        import resource

        def address_space():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

        class Frame:
            def rename(self, columns):
                return self

        keyword = "k" * (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (48 << 20), resource.RLIM_INFINITY))
        outcome(lambda: coerce.rename_with_map(Frame(), {}, **{keyword: 1}))
    """)
    assert lines == ["MemoryError:  ['rename_with_map']"]


# ---------------------------------------------------------------------------
# The recursion guard in the running interpreter


class Nested:
    """A frame whose rename renames another one, `depth` levels down."""

    def __init__(self, depth):
        self.depth = depth

    def rename(self, columns):
        return "bottom" if not self.depth else coerce.rename_with_map(Nested(self.depth - 1), columns)


def nested_fields(depth, mapping):
    """Fields whose every item comes out of `depth` nested calls, with no Python frame between them."""
    fields = ["A"]
    for _ in range(depth):
        fields = itertools.chain.from_iterable(map(coerce.map_px_fields_to_vendor, [fields], [mapping]))
    return fields


def depth_reached():
    """How deep a cycle through a Python rename gets before RecursionError."""

    class Deep:
        depth = 0

        def rename(self, columns):
            Deep.depth += 1
            return coerce.rename_with_map(self, columns)

    with pytest.raises(RecursionError) as excinfo:
        coerce.rename_with_map(Deep(), {"a": "b"})
    assert set(entries(excinfo)) == {"orvane_data.coerce.rename_with_map"}
    return Deep.depth


def test_ordinary_nesting_a_few_hundred_levels_deep_still_works():
    assert coerce.rename_with_map(Nested(300), {"a": "b"}) == "bottom"
    assert coerce.map_px_fields_to_vendor(nested_fields(300, {"A": "A"}), {"A": "A"}) == ["A"]


def test_every_path_leaves_the_guard_as_it_entered(namespace, stub):
    # A path that entered the guard and did not leave it would lower the
    # depth reachable afterwards by one for each call, and one that left it
    # without entering would raise it.
    paths = [
        lambda: coerce.rename_with_map(stub, {}),                       # a result
        lambda: coerce.rename_with_map(stub),                           # count error, with the entry
        lambda: coerce.rename_with_map(stub, None),                     # type error, without
        lambda: coerce.rename_with_map(stub, {}, colums=1),             # keyword error
        lambda: coerce.rename_with_map(stub, {}, columns=Truthless()),  # truth error
        lambda: coerce.map_px_fields_to_vendor(["B"], {}),              # an error in the body
        lambda: coerce.coerce_historical_ohlcv(stub),                   # a call refused at the limit
    ]
    before = depth_reached()
    namespace["is_intraday_freq"] = coerce.coerce_historical_ohlcv
    for path in paths:
        for _ in range(20 if path is paths[-1] else 2000):
            with contextlib.suppress(Exception):
                path()
    assert depth_reached() == before


def test_type_check_failures_past_the_recursion_limit_leave_the_guard_as_they_found_it():
    # An exact-type check fails after the guard is entered and adds no
    # traceback entry, so it leaves the guard by a path of its own: far more
    # of them in a row than the limit allows nested calls (on every version's
    # count), and each must have given back what it took. In a fresh
    # interpreter, which a guard left unbalanced could crash.
    lines = run_fresh("""
        class Frame:
            def rename(self, columns):
                return "renamed"

        class Deep:
            def rename(self, columns):
                Deep.depth += 1
                return coerce.rename_with_map(self, columns)

        def depth_reached():
            Deep.depth = 0
            try:
                coerce.rename_with_map(Deep(), {"a": "b"})
            except RecursionError:
                return Deep.depth

        def down(depth):
            return 0 if depth == 0 else 1 + down(depth - 1)

        limit = sys.getrecursionlimit()
        before = depth_reached()
        frame, failures, refused = Frame(), 20 * limit, 0
        for _ in range(failures):
            try:
                coerce.rename_with_map(frame, None)
            except TypeError as exc:
                refused += exc.__traceback__.tb_next is None  # no entry of the module's
        print(refused == failures)
        outcome(lambda: coerce.rename_with_map(frame, {"a": "b"}))
        print(down(limit - 50) == limit - 50)
        print(depth_reached() == before)
    """)
    assert lines == ["True", "no error", "True", "True"]


@pytest.mark.parametrize("builtins", [42, None, [], "deleted"])
def test_errors_keep_their_entry_whatever_the_namespace_holds_as_builtins(namespace, builtins):
    if builtins == "deleted":
        del namespace["__builtins__"]
    else:
        namespace["__builtins__"] = builtins
    with pytest.raises(TypeError) as count:
        coerce.rename_with_map(None)
    with pytest.raises(ValueError) as refusal:
        coerce.map_px_fields_to_vendor(["B"], {})
    assert entries(count) == ["orvane_data.coerce.rename_with_map"]
    assert entries(refusal) == ["orvane_data.coerce.map_px_fields_to_vendor"]


def test_the_collector_never_sees_a_result_before_it_is_filled():
    value = object()

    class Looking:
        # Looks, while the result is being filled, for every container that
        # holds the first translated value, and reads each of them.
        def __hash__(self):
            for holder in gc.get_referrers(value):
                repr(holder)
            return 1

        def __eq__(self, other):
            return self is other

    item = Looking()
    mapping = {"A": value, item: value}
    assert coerce.map_px_fields_to_vendor(["A", item, item], mapping) == [value] * 3
    assert coerce.map_px_fields_to_vendor(("A", item), mapping) == [value] * 2


# ---------------------------------------------------------------------------
# Random compositions, run in a worker interpreter

# The function attributes that compositions may set, restored after each one.
ATTRS = ["__name__", "__qualname__", "__module__", "__doc__", "__code__", "__defaults__", "__kwdefaults__",
         "__annotations__"]


WORKER = r'''
import collections, copy, functools, itertools, json, operator, pickle, sys, types, weakref
import pandas as pd
import orvane_data.coerce as c

NAMES, ATTRS = %(names)r, %(attrs)r
functions = {name: getattr(c, name) for name in NAMES}
saved_namespace = dict(vars(c))
saved_attrs = {name: {a: getattr(f, a) for a in ATTRS} for name, f in functions.items()}
DF = pd.DataFrame({"open": [1.0], "A": [2.0]},
                  index=pd.MultiIndex.from_tuples([("PX_OPEN", pd.Timestamp("2026-01-02 16:00"))],
                                                  names=["FLDS", "DATE"]))
PRELUDE = """
class Frame:
    index = types.SimpleNamespace(names=["FLDS", "DATE"])
    def rename(self, **kwargs):
        return self
class Via(Frame):
    pass
fr, via, holder, m, df = Frame(), Via(), [], {"PX_OPEN": "open", "A": "a", "a": "A"}, DF.copy()
"""

def drain(value):
    return list(itertools.islice(value, 100)) if isinstance(value, collections.abc.Iterator) else value

for line in sys.stdin:
    env = dict(c=c, collections=collections, copy=copy, functools=functools, itertools=itertools,
               operator=operator, pickle=pickle, types=types, weakref=weakref, DF=DF, drain=drain)
    exec(PRELUDE, env)
    outcomes = []
    for statement in json.loads(line):
        try:
            exec(statement, env)
            outcomes.append("ok")
        except Exception as e:
            outcomes.append(type(e).__name__)
    vars(c).clear()
    vars(c).update(saved_namespace)
    for name, f in functions.items():
        for a, v in saved_attrs[name].items():
            setattr(f, a, v)
        f.__dict__.clear()
    env.clear()
    print(json.dumps(outcomes), flush=True)
'''


class Worker:
    """One interpreter that runs compositions until one of them kills it."""

    def __init__(self):
        self.proc = None

    def run(self, program, timeout=60):
        if self.proc is None or self.proc.poll() is not None:
            if self.proc is not None:
                self.stderr.close()
            self.stderr = tempfile.TemporaryFile("w+")
            self.proc = subprocess.Popen([sys.executable, "-c", WORKER % {"names": NAMES, "attrs": ATTRS}], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.proc.stdin.write(json.dumps(program) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.proc.kill()
            self.close()
            self.stderr.seek(0)
            pytest.fail(f"the composition {'killed' if ready else 'hung'} the interpreter "
                        f"(status {self.proc.returncode}):\n" + "\n".join(program) + "\n" + self.stderr.read()[-3000:])
        return json.loads(line)

    def close(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
            self.proc.stdout.close()


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.close()
    w.stderr.close()


COMPANIONS = ["rename_with_map", "is_intraday_freq", "normalize_daily_index", "attach_orvane_meta",
              "VENDOR_BAR_TO_PX", "PX_TO_OHLCV"]


def render(template):
    return lambda parts: template.format(*parts)


functions = st.sampled_from(NAMES).map("c.{}".format)
builtin_callables = st.sampled_from(["dict", "list", "len", "str.upper", "fr.rename", "via.rename", "vars(c).update",
                                     "vars(c).pop", "vars(c).clear", "operator.itemgetter('A')"])
# No value refers to `holder` but through one of the five functions: the
# interpreter's own iterators fed back into themselves (a chain over a list
# that holds the chain) overflow the C stack without this module's help.
atoms = st.sampled_from(["fr", "via", "df", "m", "{}", "None", "'5MIN'", "'1D'", "['A']", "('PX_OPEN', 'A')",
                         "c.VENDOR_BAR_TO_PX", "collections.OrderedDict(m)", "'Aa'"])
finite = st.sampled_from(["['A']", "('PX_OPEN', 'A')", "'Aa'", "m", "df"])


def callables(depth):
    if not depth:
        return st.one_of(functions, builtin_callables)
    inner, value = callables(depth - 1), values(depth - 1)
    return st.one_of(
        functions, builtin_callables,
        st.tuples(inner, value).map(render("functools.partial({}, {})")),
        st.tuples(inner, value, value).map(render("functools.partial({}, {}, {})")),
        st.tuples(inner, value).map(render("types.MethodType({}, {})")),
        functions.map("weakref.proxy({})".format),  # the namespace keeps the referent alive
    )


def iterables(depth):
    """Iterables that end: every one is bounded by a finite one underneath."""
    bounded = st.tuples(finite, st.integers(1, 20)).map(render("itertools.islice(itertools.cycle({}), {})"))
    if not depth:
        return st.one_of(finite, bounded)
    function, inner, value = callables(depth - 1), iterables(depth - 1), values(depth - 1)
    return st.one_of(
        finite, bounded,
        st.tuples(function, inner, value).map(render("map({}, {}, itertools.repeat({}))")),
        st.tuples(function, inner).map(render("map({}, {})")),
        inner.map("itertools.chain.from_iterable({})".format),
        st.tuples(function, value, value).map(render("itertools.starmap({}, [({}, {})])")),
    )


def values(depth):
    if not depth:
        return atoms
    return st.one_of(
        atoms, iterables(depth),
        st.tuples(callables(depth - 1), values(depth - 1), values(depth - 1)).map(render("{}({}, {})")),
    )


DEPTH = 2
keywords = st.lists(
    st.tuples(st.sampled_from(["columns", "freq", "extra", "mapping", "df", "flds", "date_level"]), values(DEPTH)),
    max_size=2, unique_by=lambda kv: kv[0],
).map(lambda kvs: [f"{k}={v}" for k, v in kvs])
frames = st.sampled_from(["fr", "via"])
maps = st.sampled_from(["m", "{'a': 'b'}", "{}", "c.VENDOR_BAR_TO_PX"])
statements = st.one_of(
    st.tuples(frames, callables(DEPTH)).map(render("{}.rename = {}")),
    callables(DEPTH).map("Via.rename = {}".format),
    st.tuples(st.sampled_from(COMPANIONS), st.one_of(callables(DEPTH), values(DEPTH))).map(render("c.{} = {}")),
    st.sampled_from(COMPANIONS).map("del c.{}".format),
    values(DEPTH).map("holder.append({})".format),
    st.tuples(functions, st.sampled_from(ATTRS), values(DEPTH)).map(render("{}.{} = {}")),
)
calls = st.tuples(callables(DEPTH), st.lists(values(DEPTH), max_size=3), keywords).map(
    lambda t: f"drain({t[0]}({', '.join(t[1] + t[2])}))")
others = st.one_of(
    callables(DEPTH).map("repr({})".format),
    callables(DEPTH).map("pickle.loads(pickle.dumps({}))".format),
    callables(DEPTH).map("copy.copy({})".format),
)


# The companion names that each function calls.
REACHED = {
    "rename_vendor_bars_to_px": ["rename_with_map"],
    "coerce_historical_ohlcv": ["is_intraday_freq", "normalize_daily_index", "attach_orvane_meta"],
    "px_to_ohlcv_columns": ["rename_with_map"],
}
# How each function is called when a program calls it: (frame, map) shapes.
SHAPES = {
    "rename_with_map": ["{f}, {m}"],
    "rename_vendor_bars_to_px": ["{f}"],
    "map_px_fields_to_vendor": ["holder[-1], {m}", "iter(holder), {m}"],
    "coerce_historical_ohlcv": ["{f}", "{f}, freq='5MIN'"],
    "px_to_ohlcv_columns": ["{f}", "{f}, {m}"],
}


@st.composite
def programs(draw):
    """Statements that compose, then calls and inspections.

    Each program picks one function, may route calls back to it (a companion
    name, a frame's rename, an iterator of its own results), and calls it,
    so that cycles come far more often than by chance."""
    name, frame = draw(st.sampled_from(NAMES)), draw(frames)
    target = f"c.{name}"
    loops = st.one_of(
        st.sampled_from(REACHED.get(name, COMPANIONS)).map(lambda companion: f"c.{companion} = {target}"),
        st.sampled_from(COMPANIONS).map(lambda companion: f"c.{companion} = {target}"),
        maps.map(lambda m: f"{frame}.rename = functools.partial({target}, {frame}, {m})"),
        maps.map(lambda m: f"holder.append(map({target}, itertools.cycle(holder), itertools.repeat({m})))"),
    )
    into_target = st.tuples(st.sampled_from(SHAPES[name]), maps).map(
        lambda t: f"drain({target}({t[0].format(f=frame, m=t[1])}))")
    program = draw(st.permutations(draw(st.lists(loops, min_size=1, max_size=2))
                                   + draw(st.lists(statements, max_size=3))))
    return program + [draw(into_target)] + draw(st.lists(st.one_of(calls, others), max_size=1))


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(program=programs())
@example(program=["c.is_intraday_freq = c.coerce_historical_ohlcv", "drain(c.coerce_historical_ohlcv(None))"])
@example(program=["fr.rename = functools.partial(c.rename_with_map, fr, m)", "drain(c.rename_with_map(fr, m))"])
@example(program=["holder.append(map(c.map_px_fields_to_vendor, itertools.cycle(holder), itertools.repeat(m)))",
                  "drain(c.map_px_fields_to_vendor(holder[0], m))"])
def test_compositions_end_in_a_result_or_an_ordinary_exception(worker, program):
    outcomes = worker.run(program)
    for outcome in outcomes:
        event(outcome)
    # SystemError is the interpreter's report of an extension that broke the
    # calling rules (a null result without an exception, or the reverse).
    assert "SystemError" not in outcomes, program
