"""How the five functions bind their arguments, and the errors when they cannot."""

import collections
import json
import subprocess
import sys

import pytest

import orvane_data.coerce as coerce
from orvane_data.fields import PX_TO_OHLCV

from conftest import Stub, build_variant, entries, refcounts
from signatures import (PROBE, count_error as count, keywords_not_strings, missing_keyword_only, model_bind,
                        multiple_values, unexpected_keyword, wrong_type)


class Loud(str):
    """A str subclass, refused where an exact str is required."""


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


FRAME = Stub()
MAP = {"a": "b"}


# (function, args, kwargs, message, traceback entry expected)
TYPE_ERRORS = [
    ("rename_with_map", (FRAME,), {}, count("rename_with_map", "exactly", 2, 1), True),
    ("rename_with_map", (FRAME, MAP, True), {}, count("rename_with_map", "exactly", 2, 3), True),
    ("rename_with_map", (), {"mapping": MAP, "columns": True}, count("rename_with_map", "exactly", 2, 0), True),
    ("rename_with_map", (), {"df": FRAME}, count("rename_with_map", "exactly", 2, 1), True),
    ("rename_with_map", (FRAME, MAP, 1, 2), {"bogus": 1}, count("rename_with_map", "exactly", 2, 4), True),
    ("rename_with_map", (FRAME, MAP), {"df": FRAME}, multiple_values("rename_with_map", "df"), True),
    ("rename_with_map", (FRAME, MAP), {"colums": False}, unexpected_keyword("rename_with_map", "colums"), True),
    # keywords are examined before a missing positional is reported
    ("rename_with_map", (FRAME,), {"bogus": 1}, unexpected_keyword("rename_with_map", "bogus"), True),
    ("rename_with_map", (), {"columns": 1, "df": FRAME, "mapping": MAP, "x": 0},
     unexpected_keyword("rename_with_map", "x"), True),
    ("rename_with_map", (FRAME, None), {}, wrong_type("mapping", "dict", "NoneType"), False),
    ("rename_with_map", (FRAME, [("a", "b")]), {}, wrong_type("mapping", "dict", "list"), False),
    ("rename_vendor_bars_to_px", (), {}, count("rename_vendor_bars_to_px", "exactly", 1, 0), True),
    ("rename_vendor_bars_to_px", (FRAME, MAP), {}, count("rename_vendor_bars_to_px", "exactly", 1, 2), True),
    ("rename_vendor_bars_to_px", (FRAME,), {"mapping": MAP},
     unexpected_keyword("rename_vendor_bars_to_px", "mapping"), True),
    ("map_px_fields_to_vendor", ([],), {}, count("map_px_fields_to_vendor", "exactly", 2, 1), True),
    ("map_px_fields_to_vendor", ([], MAP), {"flds": []}, multiple_values("map_px_fields_to_vendor", "flds"), True),
    ("map_px_fields_to_vendor", (), {"flds": [], "mapping": ["a"]}, wrong_type("mapping", "dict", "list"), False),
    ("coerce_historical_ohlcv", (), {}, count("coerce_historical_ohlcv", "exactly", 1, 0), True),
    ("coerce_historical_ohlcv", (FRAME, "1D"), {}, count("coerce_historical_ohlcv", "exactly", 1, 2), True),
    ("coerce_historical_ohlcv", (), {"freq": "1D"}, count("coerce_historical_ohlcv", "exactly", 1, 0), True),
    ("coerce_historical_ohlcv", (FRAME,), {"freq": 1}, wrong_type("freq", "str", "int"), False),
    ("coerce_historical_ohlcv", (FRAME,), {"output_tz": b"UTC"}, wrong_type("output_tz", "str", "bytes"), False),
    ("coerce_historical_ohlcv", (FRAME,), {"frame_schema": ["x"]}, wrong_type("frame_schema", "str", "list"), False),
    ("coerce_historical_ohlcv", (FRAME,), {"tz": None}, unexpected_keyword("coerce_historical_ohlcv", "tz"), True),
    ("px_to_ohlcv_columns", (), {}, count("px_to_ohlcv_columns", "at least", 1, 0), True),
    ("px_to_ohlcv_columns", (), {"extra": None}, count("px_to_ohlcv_columns", "at least", 1, 0), True),
    ("px_to_ohlcv_columns", (FRAME, None, None), {}, count("px_to_ohlcv_columns", "at most", 2, 3), True),
    ("px_to_ohlcv_columns", (FRAME, None), {"extra": None}, multiple_values("px_to_ohlcv_columns", "extra"), True),
    ("px_to_ohlcv_columns", (FRAME,), {"extra": [("PX_LAST", "c")]}, wrong_type("extra", "dict", "list"), False),
]


@pytest.mark.parametrize("name, args, kwargs, message, with_entry", TYPE_ERRORS)
def test_binding_errors(name, args, kwargs, message, with_entry):
    function = getattr(coerce, name)
    with pytest.raises(TypeError) as excinfo:
        function(*args, **kwargs)
    assert str(excinfo.value) == message
    assert entries(excinfo) == ([f"orvane_data.coerce.{name}"] if with_entry else [])


@pytest.mark.parametrize(
    "name, args, kwargs, param, expected, got",
    [
        ("rename_with_map", (FRAME, collections.OrderedDict()), {}, "mapping", "dict", "collections.OrderedDict"),
        ("map_px_fields_to_vendor", ([], collections.defaultdict(str)), {}, "mapping", "dict",
         "collections.defaultdict"),
        ("coerce_historical_ohlcv", (FRAME,), {"freq": Loud("1D")}, "freq", "str", "Loud"),
        ("coerce_historical_ohlcv", (FRAME,), {"frame_schema": Loud("x")}, "frame_schema", "str", "Loud"),
        ("px_to_ohlcv_columns", (FRAME, collections.Counter()), {}, "extra", "dict", "Counter"),
    ],
)
def test_subclasses_are_refused_with_a_note(name, args, kwargs, param, expected, got):
    with pytest.raises(TypeError) as excinfo:
        getattr(coerce, name)(*args, **kwargs)
    assert str(excinfo.value) == wrong_type(param, expected, got, subclass=True)
    assert entries(excinfo) == []


def test_keyword_names_bind_by_value_and_str_subclass_equality(stub):
    # neither name is the interned parameter name itself
    df_name = "".join(["d", "f"])
    assert coerce.rename_with_map(**{df_name: stub, Loud("mapping"): MAP}) == (
        "renamed", (), {"columns": MAP})


def test_keywords_in_any_order_and_defaults(stub):
    assert coerce.rename_with_map(mapping=MAP, df=stub) == ("renamed", (), {"columns": MAP})
    assert coerce.px_to_ohlcv_columns(df=stub, extra=None)[2]["columns"] == PX_TO_OHLCV


@pytest.mark.parametrize("columns", [False, None, 0, 0.0, "", [], {}, set()])
def test_false_columns_renames_the_index(stub, columns):
    assert coerce.rename_with_map(stub, MAP, columns=columns) == ("renamed", (), {"index": MAP})


@pytest.mark.parametrize("columns", [True, 1, "no", [0], object()])
def test_true_columns_renames_the_columns(stub, columns):
    assert coerce.rename_with_map(stub, MAP, columns=columns) == ("renamed", (), {"columns": MAP})


def test_columns_truth_error_comes_first_and_carries_the_entry():
    # the truth of `columns` is taken before `mapping` is checked
    with pytest.raises(ZeroDivisionError, match="no truth here") as excinfo:
        coerce.rename_with_map(FRAME, None, columns=Truthless())
    assert entries(excinfo) == ["orvane_data.coerce.rename_with_map"]


def test_columns_truth_is_taken_once():
    calls = []

    class Counted:
        def __bool__(self):
            calls.append(1)
            return False

    stub = Stub()
    coerce.rename_with_map(stub, MAP, columns=Counted())
    assert calls == [1]
    assert stub.calls == [((), {"index": MAP})]


@pytest.mark.parametrize("args, kwargs", [((), {}), ((None,), {}), ((), {"extra": None})],
                         ids=["omitted", "positional", "keyword"])
def test_px_extra_binds_to_none_in_every_spelling(stub, args, kwargs):
    assert coerce.px_to_ohlcv_columns(stub, *args, **kwargs) == ("renamed", (), {"columns": PX_TO_OHLCV})


def test_exchange_tz_accepts_any_object(namespace):
    seen = []
    namespace["attach_orvane_meta"] = lambda frame, **kw: seen.append(kw["exchange_tz"]) or frame
    namespace["is_intraday_freq"] = lambda freq: True
    zones = {"XNYS": "America/New_York"}
    for value in (zones, 3, None, b"x"):
        coerce.coerce_historical_ohlcv(FRAME, exchange_tz=value)
    assert seen[0] is zones and seen[1:] == [3, None, b"x"]


_testcapi = pytest.importorskip("_testcapi")


# Only C callers reach the module with a name that is not a str: a call with a
# dict of keywords is refused by the interpreter before the module is entered.
@pytest.mark.parametrize(
    "args, kwnames, exc, message",
    [
        ((FRAME, MAP, 5), (7,), TypeError, keywords_not_strings("rename_with_map")),
        ((FRAME, MAP, 1, 2), ("columns", "columns"), TypeError,
         multiple_values("rename_with_map", "columns")),
    ],
)
def test_keyword_tuples_from_c_callers(args, kwnames, exc, message):
    with pytest.raises(exc) as excinfo:
        _testcapi.pyobject_vectorcall(coerce.rename_with_map, args, kwnames)
    assert str(excinfo.value) == message
    assert entries(excinfo) == ["orvane_data.coerce.rename_with_map"]


def test_empty_keyword_tuple_counts_as_no_keywords(stub):
    assert _testcapi.pyobject_vectorcall(coerce.rename_with_map, (stub, MAP), ()) == (
        "renamed", (), {"columns": MAP})
    with pytest.raises(TypeError, match=r"\(1 given\)"):
        _testcapi.pyobject_vectorcall(coerce.rename_with_map, (stub,), ())


@pytest.mark.parametrize("name, args, kwargs, message, with_entry", TYPE_ERRORS)
def test_failed_binding_releases_every_reference(name, args, kwargs, message, with_entry):
    function = getattr(coerce, name)
    # None, True and the small ints are everybody's: their counts move with
    # whatever else the process runs (the threads a cluster of an earlier
    # test leaves behind), so they are left out of the comparison.
    values = [value for value in [*args, *kwargs.values()] if not _shared(value)]
    keys = list(kwargs)
    before = refcounts(function, *values, *keys)
    for _ in range(200):
        try:
            function(*args, **kwargs)
        except TypeError:
            pass
    after = refcounts(function, *values, *keys)
    assert after == before


def _shared(value):
    return value is None or isinstance(value, bool) or (type(value) is int and -5 <= value <= 256)


# ---------------------------------------------------------------------------
# The binder beyond the five: binding_probe, which test builds add

PROBE_CALLS = [
    ((1,), {"need": {}}),
    ((1, 0), {"need": {}, "flag": [1]}),
    ((), {"flag": "", "need": {"a": 1}, "second": "", "first": 2}),
    ((1,), {}),  # the required keyword-only parameter missing, without keywords
    ((1, 2), {"flag": 1}),  # and with them
    ((), {"need": {}}),
    ((1, 2, 3), {}),
    ((1,), {"need": []}),
    ((1,), {"need": None, "flag": True}),
    ((1,), {"need": {}, "first": 2}),
    ((1,), {"need": {}, "nee": 1}),
]

PROBE_RUN = """
import importlib.util, inspect, json, sys, traceback
spec = importlib.util.spec_from_file_location("orvane_data.coerce", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
probe = module.binding_probe
outcomes = []
for args, kwargs in json.loads(sys.argv[2]):
    try:
        outcomes.append(["ok", probe(*args, **kwargs)])
    except TypeError as exc:
        names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(exc.__traceback__)
                 if frame.f_code.co_filename == "orvane_data/coerce"]
        outcomes.append(["raised", str(exc), names])
code = probe.__code__
print(json.dumps({"outcomes": outcomes, "doc": probe.__doc__, "signature": str(inspect.signature(probe)),
                  "attributes": [probe.__defaults__, probe.__kwdefaults__, code.co_varnames,
                                 list(probe.__annotations__)],
                  "counts": [code.co_argcount, code.co_kwonlyargcount]}))
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    path = build_variant(tmp_path_factory, "ORVANE_TEST_FUNCTIONS=ON")
    result = subprocess.run([sys.executable, "-c", PROBE_RUN, path, json.dumps(PROBE_CALLS)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def probe_model(args, kwargs):
    try:
        bound = model_bind("binding_probe", args, tuple(kwargs.items()), PROBE)
    except TypeError as exc:
        # the exact-type check alone adds no traceback entry
        entry = [] if str(exc).startswith("Argument '") else ["orvane_data.coerce.binding_probe"]
        return ["raised", str(exc), entry]
    return ["ok", [bound[name] for name in PROBE.names]]


def test_a_function_of_other_parameter_kinds_binds_by_the_same_rules(probe):
    # a required keyword-only parameter, a False default, and two truth
    # values, each bound on its own
    assert probe["outcomes"] == [probe_model(args, kwargs) for args, kwargs in PROBE_CALLS]
    assert probe["outcomes"][3] == ["raised", missing_keyword_only("binding_probe", "need"),
                                    ["orvane_data.coerce.binding_probe"]]


def test_a_function_of_other_parameter_kinds_reports_its_signature(probe):
    defaults, kwdefaults, varnames, annotated = PROBE.attributes()
    assert probe["doc"] == PROBE.doc
    assert probe["signature"] == str(PROBE.inspect())
    assert probe["attributes"] == [list(defaults), kwdefaults, list(varnames), annotated]
    assert probe["counts"] == [PROBE.positional, len(PROBE.params) - PROBE.positional]
