"""Reliability: references and memory released on every path, binding that
follows its rules for any arguments, and calls from several threads at once.

The call cases (testkit/callcases.py) run on stand-in frames and companions;
the pandas-backed checks use real frames. The heavier runs (a debug
interpreter, sanitizers, allocation failures, many more generated examples)
are in tools/stress.sh; ORVANE_HYPOTHESIS_EXAMPLES and ORVANE_THREAD_SECONDS
scale the runs here.
"""

import builtins
import collections
import gc
import json
import os
import subprocess
import sys
import threading
import tracemalloc
from pathlib import Path

import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import orvane_data.coerce as coerce
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX

_testcapi = pytest.importorskip("_testcapi")

import callcases
from callcases import CASES, DATED, FRAME, Frame, Name, Refusing, Truthless
from signatures import SIGNATURES, model_bind

from conftest import entries_with_lines, switching_often

EXAMPLES = int(os.environ.get("ORVANE_HYPOTHESIS_EXAMPLES", "400"))
THREAD_SECONDS = float(os.environ.get("ORVANE_THREAD_SECONDS", "1.0"))


def python_call(case):
    """The same call written as a Python call, when Python syntax can make it:
    string names, none repeated (by their own ==, as the dict compares them)."""
    names = [name for name, _ in case.keywords]
    if not all(isinstance(name, str) for name in names):
        return None
    try:
        kwargs = dict(case.keywords)
    except Exception:  # noqa: BLE001 - a name whose == raises
        return None
    if len(kwargs) != len(names):
        return None
    function = getattr(coerce, case.function)
    return lambda: function(*case.args, **kwargs)


def quietly(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:  # noqa: BLE001, S110 - error paths are what some cases run
            pass


# ---------------------------------------------------------------------------
# References and memory


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_every_path_gives_the_model_outcome_and_releases_what_it_holds(case):
    with callcases.companions(coerce, case.namespace):
        expected = model_outcome(case.function, case.args, case.keywords)
        function, args = case.prepare(coerce)
        calls = [lambda: function(*args)]
        python = python_call(case)
        if python:
            calls.append(python)
        for call in calls:
            assert callcases.outcome((call, ())) == expected
            objs = case.watched(coerce)
            # Cycles left by earlier calls (an exception, its traceback and
            # frame) may hold references; a collection that happened to free
            # them inside the loop would look like a release.
            gc.collect(1)  # the young generations, where those cycles are: quick
            before = [sys.getrefcount(o) for o in objs]
            quietly(call, 200)
            gc.collect(1)
            after = [sys.getrefcount(o) for o in objs]
            assert after == before, case


# What the calls allocate, and nothing else: their frames are this file's
# (the module's own allocations count against the frame that called it) and
# the stand-in companions'. A thread that an earlier test left running (a
# cluster still shutting down) allocates in other files, and is not counted.
OWN_FRAMES = [tracemalloc.Filter(True, __file__), tracemalloc.Filter(True, callcases.__file__)]


def traced_by_the_calls():
    return sum(stat.size for stat in tracemalloc.take_snapshot().filter_traces(OWN_FRAMES).statistics("filename"))


def test_memory_does_not_grow_with_the_calls():
    # Judged per case and per call: the smallest object the module could
    # keep by mistake (a one-item tuple, a short str) takes 48 bytes or more,
    # so one kept per call must break the bound of 8 bytes per call.
    calls, per_call = 400, 8
    grown = {}
    gc.collect()
    gc.freeze()  # what exists now is left out of the collections below, which stay quick
    tracemalloc.start()
    try:
        for case in CASES:
            with callcases.companions(coerce, case.namespace):
                function, args = case.prepare(coerce)
                call = lambda: function(*args)  # noqa: E731
                quietly(call, 20)
                gc.collect()
                start = traced_by_the_calls()
                quietly(call, calls)
                gc.collect()
                end = traced_by_the_calls()
            if end - start >= calls * per_call:
                grown[case.id] = end - start
    finally:
        tracemalloc.stop()
        gc.unfreeze()
    assert grown == {}


def test_traceback_entries_name_the_function_and_their_lines_tell_the_steps_apart():
    lines = collections.defaultdict(lambda: collections.defaultdict(set))  # function -> step -> lines
    for case in CASES:
        if not case.step:
            continue
        with callcases.companions(coerce, case.namespace):
            function, args = case.prepare(coerce)
            with pytest.raises(Exception) as excinfo:  # noqa: PT011 - every error case is here
                function(*args)
        found = entries_with_lines(excinfo.value)
        if case.step == "type":
            assert found == [], case.id
            continue
        expected = [f"orvane_data.coerce.{case.function}"]
        if case.step == "call":
            expected.append("orvane_data.coerce.rename_with_map")
        assert [name for name, _ in found] == expected, case.id
        lines[case.function][case.step].add(found[0][1])
    for function, steps in lines.items():
        assert all(len(seen) == 1 for seen in steps.values()), (function, dict(steps))
        each = [line for seen in steps.values() for line in seen]
        assert len(set(each)) == len(each), (function, dict(steps))


@pytest.fixture
def bars():
    return pd.DataFrame(
        {"open": [1.0, 2.0], "close": [1.5, 2.5], "volume": [10, 20]},
        index=pd.Index(pd.to_datetime(["2026-01-02 09:30", "2026-01-05 16:00"]), name="DATE"),
    )


def real_calls(bars):
    px = coerce.rename_vendor_bars_to_px(bars)
    extra = {"PX_VOLUME": "vol"}
    fields = ["PX_LAST", "PX_OPEN"]
    return [
        ("rename_with_map", lambda: coerce.rename_with_map(bars, {"open": "o"}), (bars,)),
        ("rename_with_map index", lambda: coerce.rename_with_map(bars, {}, columns=False), (bars,)),
        ("rename_vendor_bars_to_px", lambda: coerce.rename_vendor_bars_to_px(bars), (bars, VENDOR_BAR_TO_PX)),
        ("px_to_ohlcv_columns", lambda: coerce.px_to_ohlcv_columns(px, extra), (px, extra, PX_TO_OHLCV)),
        ("map_px_fields_to_vendor", lambda: coerce.map_px_fields_to_vendor(fields, PX_TO_OHLCV),
         (fields, PX_TO_OHLCV)),
        ("coerce_historical_ohlcv", lambda: coerce.coerce_historical_ohlcv(bars, freq="d", output_tz="UTC"),
         (bars,)),
        ("coerce_historical_ohlcv intraday", lambda: coerce.coerce_historical_ohlcv(bars, freq="5min"), (bars,)),
    ]


def test_real_frames_keep_their_reference_counts(bars):
    taken = [vars(coerce)[name] for name in callcases.LOOKED_UP]  # what the bodies look up
    for name, call, objs in real_calls(bars):
        objs = (*objs, *taken)
        for _ in range(5):
            call()
        gc.collect()
        before = [sys.getrefcount(o) for o in objs]
        for _ in range(100):
            call()
        gc.collect()
        after = [sys.getrefcount(o) for o in objs]
        assert after == before, name


# ---------------------------------------------------------------------------
# Failed allocations (the full sweeps are in tools/stress.sh)

NOMEMORY = Path(__file__).resolve().parents[1] / "tools" / "nomemory.py"


def sweep(*args):
    result = subprocess.run([sys.executable, str(NOMEMORY), *args], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.skipif(
    sys.version_info[:3] == (3, 13, 0),
    reason="3.13.0 itself crashes when an extension's import is retried after a failed allocation "
           "(its own _csv, _struct, array and _pickle do too)")
def test_the_last_steps_of_initialisation_fail_with_an_exception_and_leave_a_clean_retry():
    # The function type is made near the end: when 3.11 cannot allocate the
    # copy of its name it fails without an exception, which the module must
    # turn into a MemoryError rather than a SystemError.
    # Loaded by hand through importlib.util, as plugin loaders do, a failed
    # module must also be gone from sys.modules.
    figures = sweep("import-tail", "100", "exec_module")["exec_module"]
    # The sweep ends at the first point the import no longer reaches; where
    # the last object comes from an interpreter's free list (3.14: the empty
    # __test__ dict), the tail holds a point or two fewer.
    assert figures["points"] >= 95
    assert figures["faults"] == []


def test_calls_fail_cleanly_at_every_allocation():
    ids = ["rwm-columns", "rwm-too-few", "rwm-multiple", "rwm-truth-raises", "vendor-table-missing", "map-refused",
           "map-iterable", "hist-dated", "hist-freq-subclass", "px-extra", "px-update-raises"]
    figures = sweep("calls", *ids)["calls"]
    assert figures["cases"] == len(ids)
    assert figures["faults"] == []
    assert figures["points"] > 0


# ---------------------------------------------------------------------------
# Binding, against a model of its rules

def model_map(flds, mapping):
    out = []
    for f in flds:
        if f not in mapping:
            raise ValueError("Unsupported field `" + format(f, "") + "`. Allowed: " + format(sorted(mapping.keys()), ""))
        out.append(mapping[f])
    return out


OWN = {name: getattr(coerce, name) for name in SIGNATURES}


def model_global(name):
    """A module-level name as a body finds it when it runs: in the module
    namespace, then in builtins. One of the module's own functions stands for
    its model."""
    ns = vars(coerce)
    if name in ns:
        value = ns[name]
    elif hasattr(builtins, name):
        value = getattr(builtins, name)
    else:
        raise NameError(f"name '{name}' is not defined")
    own = next((own for own, function in OWN.items() if function is value), None)
    return (lambda *args: model_call(own, args)) if own else value


def model_rename_vendor_bars_to_px(b):
    return model_global("rename_with_map")(b["df"], model_global("VENDOR_BAR_TO_PX"))


def model_px_to_ohlcv_columns(b):
    mapping = dict(model_global("PX_TO_OHLCV"))
    if b["extra"]:
        mapping.update(b["extra"])
    return model_global("rename_with_map")(b["df"], mapping)


def model_coerce_historical_ohlcv(b):
    resolved = (b["freq"] or "1D").upper()
    resolved = "1D" if resolved == "D" else resolved
    df = b["df"]
    if not model_global("is_intraday_freq")(resolved):
        if "DATE" in (df.index.names or []):
            df = model_global("normalize_daily_index")(df, date_level="DATE")
        semantics = "calendar_date"
    else:
        semantics = "timestamp"
    return model_global("attach_orvane_meta")(df, freq=resolved, index_semantics=semantics,
                                              output_tz=b["output_tz"], exchange_tz=b["exchange_tz"],
                                              frame_schema=b["frame_schema"])


# The bodies' models, one per function, given the bound arguments.
MODEL_BODIES = {
    "rename_with_map": lambda b: b["df"].rename(**{"columns" if b["columns"] else "index": b["mapping"]}),
    "rename_vendor_bars_to_px": model_rename_vendor_bars_to_px,
    "map_px_fields_to_vendor": lambda b: model_map(b["flds"], b["mapping"]),
    "coerce_historical_ohlcv": model_coerce_historical_ohlcv,
    "px_to_ohlcv_columns": model_px_to_ohlcv_columns,
}


def model_call(name, args, keywords=()):
    return MODEL_BODIES[name](model_bind(name, args, keywords))


def model_outcome(name, args, keywords):
    try:
        return ("ok", model_call(name, args, keywords))
    except Exception as exc:  # noqa: BLE001
        return ("raised", type(exc), str(exc))


ALL_PARAMS = sorted({p for sig in SIGNATURES.values() for p in sig.names})
short_text = st.text(alphabet="abDdHMIN1 5", max_size=4)
values = st.one_of(
    st.none(), st.booleans(), st.integers(-2, 2), short_text, st.binary(max_size=2),
    st.dictionaries(short_text, short_text, max_size=3),
    st.dictionaries(st.sampled_from(sorted(PX_TO_OHLCV)), short_text, max_size=2),
    st.lists(st.sampled_from(["PX_LAST", "PX_OPEN", "a", "b"]), max_size=3),
    st.tuples(short_text), st.builds(collections.OrderedDict), st.builds(collections.Counter),
    st.builds(Name, short_text), st.builds(Truthless),
    st.sampled_from([FRAME, DATED, Frame("DATE"), Refusing()]),
)
frames = st.sampled_from([FRAME, DATED, Frame("DATE"), Frame("DATE"), Refusing()])


def mostly(good):
    """`good` two times in three, any value otherwise. (Not one_of, which
    flattens nested one_of branches and would draw `good` rarely.)"""
    return st.integers(0, 2).flatmap(lambda pick: good if pick else values)


LIKELY = {
    "df": mostly(frames),
    "flds": mostly(st.lists(st.sampled_from(["PX_LAST", "PX_OPEN", "a", "b", "NOPE"]), max_size=3)),
    "mapping": mostly(st.dictionaries(st.sampled_from(["PX_LAST", "PX_OPEN", "a", "b"]), short_text, max_size=3)),
    "extra": mostly(st.one_of(st.none(), st.dictionaries(st.sampled_from(sorted(PX_TO_OHLCV)), short_text,
                                                         max_size=2))),
    "freq": mostly(st.one_of(st.none(), st.sampled_from(["", "d", "1D", "5min", "1h", "W", "bad"]))),
    # A truth that raises is drawn often: it decides whether `columns` is
    # checked before `mapping`.
    "columns": st.integers(0, 2).flatmap(lambda pick: values if pick else st.builds(Truthless)),
    "output_tz": mostly(st.sampled_from([None, "UTC"])),
    "frame_schema": mostly(st.sampled_from([None, "wide"])),
}
odd_name = st.sampled_from(callcases.ODD_NAMES)
stray_names = st.one_of(
    st.sampled_from(ALL_PARAMS + ["bogus", "colums", "tz"]),
    st.builds(Name, st.sampled_from(ALL_PARAMS)),
    st.builds(lambda kind, text: kind(text), odd_name, st.sampled_from(ALL_PARAMS + ["bogus"])),
    # names that UTF-8 cannot encode (lone surrogates)
    st.sampled_from(["\udc80", "df\ud800", Name("col\udfffumns")]),
    st.integers(0, 1),  # only C callers can pass these
)


def spelled(name):
    """A parameter name as a caller may spell it: the same text (often not
    the interned object) or a str subclass equal to it; now and then a str
    subclass whose == is odd or raises."""
    plain = st.sampled_from([name, "".join(list(name)), Name(name)])
    odd = odd_name.map(lambda kind: kind(name))
    return st.integers(0, 5).flatmap(lambda pick: plain if pick else odd)


@st.composite
def calls(draw):
    """A function and arguments near its signature: mostly the right count
    and names, sometimes one too many, a stray or a repeated keyword."""
    name = draw(st.sampled_from(sorted(SIGNATURES)))
    sig = SIGNATURES[name]
    n = draw(st.one_of(st.integers(sig.required, sig.positional), st.integers(0, sig.positional + 1)))
    args = tuple(draw(LIKELY.get(sig.names[i], values) if i < len(sig.names) else values) for i in range(n))
    keywords = []
    required = {p.name for p in sig.params if p.required}
    for param in draw(st.permutations(sig.names[n:])):
        if draw(st.integers(0, 5 if param in required else 2)):
            keywords.append((draw(spelled(param)), draw(LIKELY.get(param, values))))
    if not draw(st.integers(0, 4)):
        at = draw(st.integers(0, len(keywords)))
        stray = draw(st.one_of(stray_names, st.sampled_from(sig.names)))
        keywords.insert(at, (stray, draw(values)))
    return name, args, tuple(keywords)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(call=calls())
def test_binding_follows_the_model(call):
    name, args, keywords = call
    with callcases.companions(coerce):
        expected = model_outcome(name, args, keywords)
        event(expected[0] if expected[0] == "ok" else f"{expected[1].__name__}: {expected[2][:30]}")
        case = callcases.Case("generated", name, args, keywords)
        assert callcases.outcome(case.prepare(coerce)) == expected
        python = python_call(case)
        if python is not None:
            assert callcases.outcome((python, ())) == expected


KEYS = ["PX_LAST", "PX_OPEN", "PX_HIGH", "x", ""]
# Mostly known items, so that most walks run to their end.
items = st.sampled_from(KEYS * 4 + ["nope", 1, None])


class Walk:
    """The list being walked, and how many more changes its items may make."""

    def __init__(self, budget):
        self.items, self.budget = [], budget


class Changing(str):
    """A field that changes the list it is in each time it is hashed, as
    long as the walk's budget lasts."""

    def __new__(cls, text, walk, change, item):
        self = super().__new__(cls, text)
        self.walk, self.change, self.item = walk, change, item
        return self

    def __hash__(self):
        walk = self.walk
        if walk.budget > 0:
            walk.budget -= 1
            if self.change == "append":
                walk.items.append(self.item)
            elif self.change == "insert":
                walk.items.insert(0, self.item)
            elif self.change == "pop" and walk.items:
                walk.items.pop()
            elif self.change == "clear":
                walk.items.clear()
        return str.__hash__(self)


changing = st.tuples(st.sampled_from(["PX_LAST", "x"]),
                     st.sampled_from(["append", "append", "insert", "pop", "clear"]), items)
fields = st.lists(st.one_of(items, changing), max_size=5)
# often a map that holds every key
maps = st.one_of(st.fixed_dictionaries(dict.fromkeys(KEYS, st.text(max_size=2))),
                 st.dictionaries(st.sampled_from(KEYS), st.text(max_size=2)))


def walked(specs, budget):
    """A new list of the drawn items: plain ones, and fields that change it."""
    walk = Walk(budget)
    walk.items.extend(Changing(spec[0], walk, *spec[1:]) if isinstance(spec, tuple) else spec for spec in specs)
    return walk.items


@settings(max_examples=EXAMPLES, deadline=None)
@given(
    specs=fields,
    budget=st.integers(0, 4),
    mapping=maps,
    shape=st.sampled_from(["list", "list", tuple, callcases.Fields, iter]),
)
def test_translation_follows_its_rules(specs, budget, mapping, shape):
    # The module and the model each walk a list of their own, built alike;
    # a list (or its iterator) changed during the walk must be followed as a
    # for-loop follows it.
    def flds():
        built = walked(specs, budget)
        if shape == "list":
            return built  # the very list that its items change
        return shape(*built) if shape is callcases.Fields else shape(built)

    expected = callcases.outcome((model_map, (flds(), mapping)))
    event(expected[0] if expected[0] == "ok" else expected[1].__name__)
    assert callcases.outcome((coerce.map_px_fields_to_vendor, (flds(), mapping))) == expected


# ---------------------------------------------------------------------------
# Threads


def run_in_threads(work, threads=6):
    errors = []
    stop = threading.Event()

    def loop():
        try:
            while not stop.is_set():
                work()
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)
            stop.set()

    pool = [threading.Thread(target=loop) for _ in range(threads)]
    with switching_often():
        for thread in pool:
            thread.start()
        stop.wait(THREAD_SECONDS)
        stop.set()
        for thread in pool:
            thread.join()
    assert errors == []


def same(result, expected):
    if isinstance(expected, pd.DataFrame):
        return (isinstance(result, pd.DataFrame) and result.equals(expected)
                and list(result.columns) == list(expected.columns) and result.attrs == expected.attrs)
    return result == expected


def test_threads_on_shared_frames_get_the_single_threaded_results(bars):
    calls = real_calls(bars)
    expected = [call() for _, call, _ in calls]

    def work():
        for (name, call, _), wanted in zip(calls, expected):
            result = call()
            assert same(result, wanted), name

    run_in_threads(work)


def test_threads_on_every_path_get_the_single_threaded_outcomes():
    prepared = [case.prepare(coerce) for case in CASES if not case.namespace]
    with callcases.companions(coerce):
        expected = [callcases.outcome(call) for call in prepared]

        def work():
            for call, wanted in zip(prepared, expected):
                assert callcases.outcome(call) == wanted

        run_in_threads(work)
