"""Module-level names looked up at call time: the module keeps what it found,
and every change that could alter a lookup is seen by the very next call.

Each case binds a table for `VENDOR_BAR_TO_PX` (or the callee
`rename_with_map`) in the module namespace or in builtins, calls
rename_vendor_bars_to_px once so that the lookups are remembered, makes one
change, and checks what the next call finds. Lookups whose own comparisons
run Python code (a key that is not an exact str) must run at every call.
"""

import builtins
import sys
import threading

import pytest

import orvane_data.coerce as coerce

from conftest import Counted, Stub, collide_before, compared_by, switching_often

V = "VENDOR_BAR_TO_PX"
A, B, C = {"a": "A"}, {"b": "B"}, {"c": "C"}
ABSENT = object()


def found():
    """The table that rename_vendor_bars_to_px finds now, or its NameError."""
    try:
        result = coerce.rename_vendor_bars_to_px(Stub())
    except NameError as exc:
        return str(exc)
    if result[0] != "renamed":
        return result  # a callee bound in place of rename_with_map
    return result[2]["columns"]


MISSING = f"name '{V}' is not defined"


def same(result, expected):
    """A table must be the very object; a message equal."""
    return result is expected if isinstance(expected, dict) else result == expected


@pytest.fixture
def builtins_ns():
    """The builtins module's dict, with every key this test adds, removes or
    rebinds put back afterwards (and the module's class)."""
    ns = vars(builtins)
    saved = dict(ns)
    yield ns
    builtins.__class__ = type(sys)
    for key in [key for key in ns if key not in saved or ns[key] is not saved[key]]:
        del ns[key]
    for key, value in saved.items():
        if key not in ns:
            ns[key] = value


def bind(ns, name, value):
    if value is ABSENT:
        ns.pop(name, None)
    else:
        ns[name] = value


def through_module_setattr(ns, b):
    setattr(coerce, V, B)


def through_code_run_in_the_namespace(ns, b):
    """An assignment to the global in a function defined in the namespace."""
    exec(f"def set_table(value):\n    global {V}\n    {V} = value\n", ns)
    ns["set_table"](B)


# (id, in the namespace, in builtins, change(ns, builtins), what the next call finds)
CASES = [
    ("rebound", A, ABSENT, lambda ns, b: ns.__setitem__(V, B), B),
    ("rebound-by-setattr", A, ABSENT, through_module_setattr, B),
    ("rebound-by-code", A, ABSENT, through_code_run_in_the_namespace, B),
    ("rebound-by-update", A, ABSENT, lambda ns, b: ns.update({V: B}), B),
    ("deleted-to-builtins", A, B, lambda ns, b: ns.__delitem__(V), B),
    ("popped-to-builtins", A, B, lambda ns, b: ns.pop(V), B),
    ("deleted-to-nothing", A, ABSENT, lambda ns, b: ns.__delitem__(V), MISSING),
    ("builtin-rebound", ABSENT, A, lambda ns, b: b.__setitem__(V, B), B),
    ("builtin-rebound-by-setattr", ABSENT, A, lambda ns, b: setattr(builtins, V, B), B),
    ("builtin-deleted", ABSENT, A, lambda ns, b: b.__delitem__(V), MISSING),
    ("namespace-gains-it", ABSENT, A, lambda ns, b: ns.__setitem__(V, B), B),
    ("namespace-gains-it-by-setdefault", ABSENT, A, lambda ns, b: ns.setdefault(V, B), B),
    ("builtin-added", ABSENT, ABSENT, lambda ns, b: b.__setitem__(V, B), B),
    # the lookups use the interpreter's builtins module, never `__builtins__`
    ("dunder-builtins-rebound", ABSENT, A, lambda ns, b: ns.__setitem__("__builtins__", {V: B}), A),
    ("dunder-builtins-rebound-nowhere", ABSENT, ABSENT, lambda ns, b: ns.__setitem__("__builtins__", {V: B}),
     MISSING),
    # no dict changes: the builtins module's class decides how it is read
    ("builtins-class-answers", ABSENT, A,
     lambda ns, b: setattr(builtins, "__class__",
                           type("Answering", (type(sys),), {"__getattribute__": lambda self, name: (
                               C if name == V else type(sys).__getattribute__(self, name))})), C),
    ("unrelated-name-bound", A, ABSENT, lambda ns, b: ns.__setitem__("unrelated", 1), A),
    ("same-value-again", A, ABSENT, lambda ns, b: ns.__setitem__(V, A), A),
]


@pytest.mark.parametrize("in_namespace, in_builtins, change, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_every_change_is_seen_by_the_next_call(namespace, builtins_ns, in_namespace, in_builtins, change,
                                               expected):
    bind(namespace, V, in_namespace)
    bind(builtins_ns, V, in_builtins)
    before = in_namespace if in_namespace is not ABSENT else in_builtins if in_builtins is not ABSENT else MISSING
    for _ in range(3):  # remembered by now
        assert same(found(), before)
    change(namespace, builtins_ns)
    assert same(found(), expected)
    assert same(found(), expected)


def test_a_rebound_callee_is_called_by_the_next_call(namespace):
    assert found() is coerce.VENDOR_BAR_TO_PX
    namespace["rename_with_map"] = lambda df, table: ("callee", table)
    assert found() == ("callee", coerce.VENDOR_BAR_TO_PX)


def test_a_rebound_companion_is_called_by_the_next_call(namespace):
    namespace["is_intraday_freq"] = lambda freq: True
    namespace["attach_orvane_meta"] = lambda df, **meta: "first"
    assert coerce.coerce_historical_ohlcv(Stub()) == "first"
    namespace["attach_orvane_meta"] = lambda df, **meta: "second"
    assert coerce.coerce_historical_ohlcv(Stub()) == "second"


def test_a_module_getattr_in_builtins_runs_at_every_call(namespace, builtins_ns):
    asked = []

    def __getattr__(name):
        if name != V:
            raise AttributeError(name)
        asked.append(name)
        return tables[-1]

    tables = [A]
    del namespace[V]
    builtins_ns["__getattr__"] = __getattr__
    assert [found() for _ in range(3)] == [A, A, A]
    tables.append(B)  # no dict changes: only the function knows
    assert found() is B
    assert len(asked) == 4


# Each call compares as often as the same lookup made in Python.
@pytest.mark.parametrize("where", ["namespace", "builtins"])
def test_keys_whose_comparison_runs_python_code_are_compared_at_every_call(namespace, builtins_ns, where):
    if where == "builtins":
        del namespace[V]
        builtins_ns[V] = A
    ns = namespace if where == "namespace" else builtins_ns
    collider = collide_before(ns, V)
    count = lambda: collider.compared  # noqa: E731
    one = compared_by(count, lambda: ns.get(V))
    assert one >= 1
    for _ in range(4):
        assert compared_by(count, found) == one


def test_a_str_subclass_key_is_compared_at_every_call(namespace):
    table = namespace.pop(V)
    namespace[Counted(V)] = table
    count = lambda: Counted.compared  # noqa: E731
    one = compared_by(count, lambda: namespace.get(V))
    assert one >= 1
    for _ in range(4):
        results = []
        assert compared_by(count, lambda: results.append(found())) == one
        assert results[0] is table


# The namespace or the builtins dict given to map_px_fields_to_vendor as its
# map, then another map: the lookups still see every change of the first.
@pytest.mark.parametrize("where", ["namespace", "builtins"])
def test_a_namespace_translated_through_is_still_followed(namespace, builtins_ns, where):
    ns = namespace if where == "namespace" else builtins_ns
    if where == "builtins":
        del namespace[V]
        builtins_ns[V] = A
    else:
        namespace[V] = A
    assert found() is A
    flds = [V] * len(ns)  # enough fields for the map's keys to be checked
    assert coerce.map_px_fields_to_vendor(flds, ns) == [A] * len(flds)
    assert coerce.map_px_fields_to_vendor(["a"], {"a": 1}) == [1]
    ns[V] = B
    assert found() is B


def test_threads_see_each_rebinding_by_the_next_call(namespace, builtins_ns):
    # One thread rebinds the name (sometimes deleting it, so that builtins
    # applies) and checks its own next call; the others only call, and must
    # never find a table older than one they have found already.
    tables = [{"step": step} for step in range(3000)]
    builtins_ns[V] = fallback = {"step": -1}
    errors = []
    done = threading.Event()

    def write():
        try:
            for step, table in enumerate(tables):
                if step % 3 == 0:
                    namespace.pop(V, None)
                    assert found() is fallback
                namespace[V] = table
                assert found() is table
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)
        finally:
            done.set()

    def read():
        latest = -1
        try:
            while not done.is_set():
                table = found()
                if table is not fallback:
                    assert table["step"] >= latest, (table, latest)
                    latest = table["step"]
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)
            done.set()

    threads = [threading.Thread(target=write)] + [threading.Thread(target=read) for _ in range(4)]
    with switching_often():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert errors == []
