"""Calls of the five functions, one per success or error path, on stand-ins.

Shared by tests/test_reliability.py and the stress tools (refleak.py,
nomemory.py). Every frame and companion here is plain Python with a
predictable result: pandas is neither robust to failed allocations nor quiet
in the reference totals, and what these calls check is the module's own
reference and error handling, not pandas'.

A call goes through ``_testcapi.pyobject_vectorcall`` with a prepared
argument tuple and keyword-name tuple, so that nothing between the caller and
the module allocates, and so that keyword tuples only C can build (repeated
names, names that are not strings) are covered too.
"""

from __future__ import annotations

import collections
import contextlib
from dataclasses import dataclass, field

import _testcapi


class Index:
    def __init__(self, names):
        self.names = list(names)


class Frame:
    """A frame stand-in: `rename` hands back how it was called."""

    def __init__(self, *names):
        self.index = Index(names)

    def rename(self, *args, **kwargs):
        return ("renamed", args, kwargs)

    def __repr__(self):
        return f"Frame{tuple(self.index.names)!r}"


class Refusing(Frame):
    def rename(self, *args, **kwargs):
        raise LookupError("rename refused")


class BadIndex:
    @property
    def names(self):
        raise RuntimeError("no names")


class NamelessFrame(Frame):
    def __init__(self):
        self.index = BadIndex()


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class Name(str):
    """A str subclass: refused as a value where an exact str is required,
    accepted as a keyword name by its equality."""


class Fields:
    """An iterable that is neither a list nor a tuple: walked by its iterator."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Unwalkable:
    def __iter__(self):
        raise OSError("cannot walk")


class Clash:
    """Hashes like "PX_LAST" but cannot be compared, so merging it into a map
    that holds "PX_LAST" fails."""

    def __hash__(self):
        return hash("PX_LAST")

    def __eq__(self, other):
        raise ArithmeticError("no comparison")


# Companions bound in the module namespace in place of the pandas-backed ones.
def is_intraday_freq(freq):
    if freq == "BAD":
        raise ValueError(f"cannot interpret frequency {freq!r}")
    return freq.endswith(("MIN", "H", "S"))


def normalize_daily_index(df, date_level="DATE"):
    return ("normalized", df, date_level)


def attach_orvane_meta(df, **meta):
    return ("meta", df, meta)


COMPANIONS = {
    "is_intraday_freq": is_intraday_freq,
    "normalize_daily_index": normalize_daily_index,
    "attach_orvane_meta": attach_orvane_meta,
}

DELETE = object()


@contextlib.contextmanager
def companions(module, overrides=None):
    """Binds the stand-in companions (and `overrides`; DELETE removes a name)
    in the module namespace, and restores the namespace afterwards."""
    ns = vars(module)
    saved = dict(ns)
    ns.update(COMPANIONS)
    for name, value in (overrides or {}).items():
        if value is DELETE:
            ns.pop(name, None)
        else:
            ns[name] = value
    try:
        yield
    finally:
        ns.clear()
        ns.update(saved)


FRAME = Frame()
DATED = Frame("FLDS", "DATE")
MAP = {"open": "PX_OPEN", "x": "y"}
PX = {"PX_OPEN": "open", "PX_LAST": "close", "PX_VOLUME": "volume"}


@dataclass(frozen=True)
class Case:
    id: str
    function: str
    args: tuple = ()
    keywords: tuple = ()  # (name, value) pairs, in call order
    namespace: dict = field(default_factory=dict)

    @property
    def values(self):
        return self.args + tuple(value for _, value in self.keywords)

    @property
    def kwnames(self):
        return tuple(name for name, _ in self.keywords) if self.keywords else None

    def prepare(self, module):
        """This call, as a C callable and its arguments."""
        function = getattr(module, self.function)
        return _testcapi.pyobject_vectorcall, (function, self.values, self.kwnames)

    def watched(self):
        """The objects whose reference counts the call must leave as they were."""
        objs = list(self.values) + [name for name, _ in self.keywords]
        objs += [value for value in self.namespace.values() if value is not DELETE]
        return objs


def _cases():
    R, V, M, H, P = (
        "rename_with_map",
        "rename_vendor_bars_to_px",
        "map_px_fields_to_vendor",
        "coerce_historical_ohlcv",
        "px_to_ohlcv_columns",
    )
    return [
        # rename_with_map
        Case("rwm-columns", R, (FRAME, MAP)),
        Case("rwm-index", R, (FRAME, MAP), (("columns", False),)),
        Case("rwm-truthy-int", R, (FRAME, MAP), (("columns", 7),)),
        Case("rwm-all-keywords", R, (), (("mapping", MAP), ("df", FRAME), ("columns", [0]))),
        Case("rwm-keyword-by-equality", R, (), ((Name("df"), FRAME), ("".join(["map", "ping"]), MAP))),
        Case("rwm-too-few", R, (FRAME,)),
        Case("rwm-too-many", R, (FRAME, MAP, True)),
        Case("rwm-too-many-with-keyword", R, (FRAME, MAP, True), (("bogus", 1),)),
        Case("rwm-multiple", R, (FRAME, MAP), (("df", FRAME),)),
        Case("rwm-unexpected", R, (FRAME, MAP), (("colums", False),)),
        Case("rwm-missing-after-keywords", R, (), (("mapping", MAP),)),
        Case("rwm-keyword-not-str", R, (FRAME, MAP), ((7, 5),)),
        Case("rwm-keyword-repeated", R, (FRAME,), (("mapping", MAP), ("mapping", MAP))),
        Case("rwm-mapping-none", R, (FRAME, None)),
        Case("rwm-mapping-subclass", R, (FRAME, collections.OrderedDict(a="b"))),
        Case("rwm-truth-raises", R, (FRAME, None), (("columns", Truthless()),)),
        Case("rwm-rename-raises", R, (Refusing(), MAP)),
        # rename_vendor_bars_to_px
        Case("vendor-ok", V, (FRAME,)),
        Case("vendor-keyword", V, (), (("df", FRAME),)),
        Case("vendor-none-given", V, ()),
        Case("vendor-unexpected", V, (FRAME,), (("mapping", MAP),)),
        Case("vendor-rename-raises", V, (Refusing(),)),
        Case("vendor-table-missing", V, (FRAME,), namespace={"VENDOR_BAR_TO_PX": DELETE}),
        Case("vendor-callee-missing", V, (FRAME,), namespace={"rename_with_map": DELETE}),
        # map_px_fields_to_vendor
        Case("map-list", M, (["PX_LAST", "PX_OPEN", "PX_LAST"], PX)),
        Case("map-tuple", M, (("PX_VOLUME",), PX)),
        Case("map-iterable", M, (Fields("PX_OPEN", "PX_LAST"), PX)),
        Case("map-str", M, ("ab", {"a": 1, "b": 2})),
        Case("map-empty", M, ([], {})),
        Case("map-refused", M, (["PX_LAST", "NOPE", "ALSO_NOPE"], PX)),
        Case("map-refused-iterable", M, (Fields("PX_LAST", 3.5), PX)),
        Case("map-refused-unsortable", M, (("z",), {1: "a", "b": "c"})),
        Case("map-unhashable", M, ([["PX_LAST"]], PX)),
        Case("map-not-iterable", M, (5, PX)),
        Case("map-iter-raises", M, (Unwalkable(), PX)),
        Case("map-mapping-list", M, ([], ["PX_LAST"])),
        Case("map-keywords", M, (), (("mapping", PX), ("flds", ["PX_OPEN"]))),
        Case("map-too-few", M, ([],)),
        # coerce_historical_ohlcv
        Case("hist-dated", H, (DATED,)),
        Case("hist-undated", H, (FRAME,)),
        Case("hist-intraday", H, (DATED,), (("freq", "5min"),)),
        Case("hist-folded-day", H, (DATED,),
             (("freq", "d"), ("output_tz", "UTC"), ("exchange_tz", {"XNYS": "America/New_York"}),
              ("frame_schema", "wide"))),
        Case("hist-empty-freq", H, (FRAME,), (("freq", ""),)),
        Case("hist-freq-int", H, (FRAME,), (("freq", 1),)),
        Case("hist-freq-subclass", H, (FRAME,), (("freq", Name("1D")),)),
        Case("hist-schema-bytes", H, (FRAME,), (("frame_schema", b"wide"),)),
        Case("hist-classify-raises", H, (FRAME,), (("freq", "bad"),)),
        Case("hist-names-raise", H, (NamelessFrame(),)),
        Case("hist-no-frame", H, ()),
        Case("hist-positional-freq", H, (FRAME, "1D")),
        Case("hist-unexpected", H, (FRAME,), (("tz", None),)),
        Case("hist-attach-missing", H, (FRAME,), namespace={"attach_orvane_meta": DELETE}),
        # px_to_ohlcv_columns
        Case("px-default", P, (FRAME,)),
        Case("px-extra", P, (FRAME, {"PX_LAST": "c", "NUM_TRDS": "n"})),
        Case("px-extra-empty", P, (FRAME,), (("extra", {}),)),
        Case("px-none-given", P, ()),
        Case("px-too-many", P, (FRAME, None, None)),
        Case("px-multiple", P, (FRAME, None), (("extra", None),)),
        Case("px-extra-list", P, (FRAME, [("PX_LAST", "c")])),
        Case("px-extra-counter", P, (FRAME, collections.Counter())),
        Case("px-update-raises", P, (FRAME, {Clash(): "c"})),
        Case("px-rename-raises", P, (Refusing(),)),
        Case("px-table-missing", P, (FRAME,), namespace={"PX_TO_OHLCV": DELETE}),
    ]


CASES = _cases()


def outcome(call):
    """What a prepared call gives: ("ok", result) or ("raised", type, message)."""
    function, args = call
    try:
        return ("ok", function(*args))
    except Exception as exc:  # noqa: BLE001 - every error is an outcome here
        return ("raised", type(exc), str(exc))
