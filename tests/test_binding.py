"""How the five functions bind their arguments, and the errors when they cannot."""

import collections

import pytest

import orvane_data.coerce as coerce
from orvane_data.fields import PX_TO_OHLCV

from conftest import Stub, entries, refcounts


class Loud(str):
    """A str subclass, refused where an exact str is required."""


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


FRAME = Stub()
MAP = {"a": "b"}
NOTE_START = ". "


def count(name, how, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {how} {expected} positional argument{plural} ({given} given)"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# (function, args, kwargs, message, traceback entry expected)
TYPE_ERRORS = [
    ("rename_with_map", (FRAME,), {}, count("rename_with_map", "exactly", 2, 1), True),
    ("rename_with_map", (FRAME, MAP, True), {}, count("rename_with_map", "exactly", 2, 3), True),
    ("rename_with_map", (), {"mapping": MAP, "columns": True}, count("rename_with_map", "exactly", 2, 0), True),
    ("rename_with_map", (), {"df": FRAME}, count("rename_with_map", "exactly", 2, 1), True),
    ("rename_with_map", (FRAME, MAP, 1, 2), {"bogus": 1}, count("rename_with_map", "exactly", 2, 4), True),
    ("rename_with_map", (FRAME, MAP), {"df": FRAME},
     "rename_with_map() got multiple values for keyword argument 'df'", True),
    ("rename_with_map", (FRAME, MAP), {"colums": False},
     "rename_with_map() got an unexpected keyword argument 'colums'", True),
    # keywords are examined before a missing positional is reported
    ("rename_with_map", (FRAME,), {"bogus": 1}, "rename_with_map() got an unexpected keyword argument 'bogus'", True),
    ("rename_with_map", (), {"columns": 1, "df": FRAME, "mapping": MAP, "x": 0},
     "rename_with_map() got an unexpected keyword argument 'x'", True),
    ("rename_with_map", (FRAME, None), {}, wrong_type("mapping", "dict", "NoneType"), False),
    ("rename_with_map", (FRAME, [("a", "b")]), {}, wrong_type("mapping", "dict", "list"), False),
    ("rename_vendor_bars_to_px", (), {}, count("rename_vendor_bars_to_px", "exactly", 1, 0), True),
    ("rename_vendor_bars_to_px", (FRAME, MAP), {}, count("rename_vendor_bars_to_px", "exactly", 1, 2), True),
    ("rename_vendor_bars_to_px", (FRAME,), {"mapping": MAP},
     "rename_vendor_bars_to_px() got an unexpected keyword argument 'mapping'", True),
    ("map_px_fields_to_vendor", ([],), {}, count("map_px_fields_to_vendor", "exactly", 2, 1), True),
    ("map_px_fields_to_vendor", ([], MAP), {"flds": []},
     "map_px_fields_to_vendor() got multiple values for keyword argument 'flds'", True),
    ("map_px_fields_to_vendor", (), {"flds": [], "mapping": ["a"]}, wrong_type("mapping", "dict", "list"), False),
    ("coerce_historical_ohlcv", (), {}, count("coerce_historical_ohlcv", "exactly", 1, 0), True),
    ("coerce_historical_ohlcv", (FRAME, "1D"), {}, count("coerce_historical_ohlcv", "exactly", 1, 2), True),
    ("coerce_historical_ohlcv", (), {"freq": "1D"}, count("coerce_historical_ohlcv", "exactly", 1, 0), True),
    ("coerce_historical_ohlcv", (FRAME,), {"freq": 1}, wrong_type("freq", "str", "int"), False),
    ("coerce_historical_ohlcv", (FRAME,), {"output_tz": b"UTC"}, wrong_type("output_tz", "str", "bytes"), False),
    ("coerce_historical_ohlcv", (FRAME,), {"frame_schema": ["x"]}, wrong_type("frame_schema", "str", "list"), False),
    ("coerce_historical_ohlcv", (FRAME,), {"tz": None},
     "coerce_historical_ohlcv() got an unexpected keyword argument 'tz'", True),
    ("px_to_ohlcv_columns", (), {}, count("px_to_ohlcv_columns", "at least", 1, 0), True),
    ("px_to_ohlcv_columns", (), {"extra": None}, count("px_to_ohlcv_columns", "at least", 1, 0), True),
    ("px_to_ohlcv_columns", (FRAME, None, None), {}, count("px_to_ohlcv_columns", "at most", 2, 3), True),
    ("px_to_ohlcv_columns", (FRAME, None), {"extra": None},
     "px_to_ohlcv_columns() got multiple values for keyword argument 'extra'", True),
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
    message = str(excinfo.value)
    head = wrong_type(param, expected, got)
    assert message.startswith(head + NOTE_START)
    note = message[len(head) + len(NOTE_START):]
    assert "PEP 484" in note and "subclasses of built-in types" in note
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
        ((FRAME, MAP, 5), (7,), TypeError, "rename_with_map() keywords must be strings"),
        ((FRAME, MAP, 1, 2), ("columns", "columns"), TypeError,
         "rename_with_map() got multiple values for keyword argument 'columns'"),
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
    values = list(args) + list(kwargs.values())
    keys = list(kwargs)
    before = refcounts(function, *values, *keys)
    for _ in range(200):
        try:
            function(*args, **kwargs)
        except TypeError:
            pass
    after = refcounts(function, *values, *keys)
    assert after == before
