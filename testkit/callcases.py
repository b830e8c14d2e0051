"""Calls of the five functions, one per success or error path, on stand-ins.

Shared by tests/test_reliability.py and the stress tools (tools/refleak.py,
tools/nomemory.py, tools/callloops.py), which put this directory on sys.path. Every frame and companion here is plain Python with a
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


class OddNamesFrame(Frame):
    """Index level names that cannot be searched."""

    def __init__(self):
        self.index = Index(())
        self.index.names = Truthless()


class IndexlessFrame:
    """Has no `index` at all."""


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class Name(str):
    """A str subclass: refused as a value where an exact str is required,
    accepted as a keyword name by its equality."""


def _name_class(label, eq):
    """A keyword-name class with `eq` as its ==."""
    return type(label, (Name,), {"__hash__": str.__hash__, "__eq__": eq})


def _no_comparison(self, other):
    raise ArithmeticError("keyword compared")


# Keyword names whose == is their own (it raises, always or never holds,
# leaves the answer to str's, answers with an object whose truth raises): the
# binder must take its answer, or its error, as it comes. Each == answers or
# raises in its own frame, calling no other Python function: 3.11.2 fails such
# a call without an exception when it cannot allocate the callee's frame (its
# debug build aborts), which the allocation sweeps would meet in the
# interpreter's own code.
ODD_NAMES = tuple(_name_class(label, eq) for label, eq in (
    ("EqRaises", _no_comparison), ("EqAlways", lambda self, other: True),
    ("EqNever", lambda self, other: False), ("EqDeferring", lambda self, other: NotImplemented),
    ("EqTruthless", lambda self, other: Truthless())))
EqRaises = ODD_NAMES[0]


class Fields:
    """An iterable that is neither a list nor a tuple: walked by its iterator."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Unwalkable:
    def __iter__(self):
        raise OSError("cannot walk")


class Minting:
    """An iterable that makes its one item anew for every walk, so that an
    item that changes as it is looked up starts afresh in each call."""

    def __init__(self, make):
        self.make = make

    def __iter__(self):
        return iter((self.make(),))


class Fleeting:
    """Hashes like "PX_LAST" and equals it only the first time it is
    compared: a key at the membership test, gone by the fetch after it."""

    def __init__(self):
        self.compared = False

    def __hash__(self):
        return hash("PX_LAST")

    def __eq__(self, other):
        first, self.compared = not self.compared, True
        return first

    def __repr__(self):
        return "Fleeting()"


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


def refusing_companion(*args, **kwargs):
    raise LookupError("companion refused")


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


# The module-level names that the bodies look up when they run.
LOOKED_UP = ("rename_with_map", "VENDOR_BAR_TO_PX", "PX_TO_OHLCV", "is_intraday_freq", "normalize_daily_index",
             "attach_orvane_meta")
# Small ints, bools and None are shared with the callers' own counters.
SHARED = (int, bool, type(None))


@dataclass(frozen=True)
class Case:
    id: str
    function: str
    args: tuple = ()
    keywords: tuple = ()  # (name, value) pairs, in call order
    namespace: dict = field(default_factory=dict)
    # The step that fails, for an error case: the traceback entry's line
    # must tell it apart from the function's other steps. "type" is the
    # binder's exact-type check, which adds no entry; "call" an error raised
    # inside the nested rename_with_map, which adds its own. For a call of
    # STARVED, which succeeds, the step that its first allocation lies in.
    step: str = ""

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

    def watched(self, module):
        """The objects whose reference counts the call must leave as they
        were: the function, its arguments and keyword names, and what the
        bodies take from the module namespace (as bound at the time)."""
        ns = vars(module)
        objs = [getattr(module, self.function), *self.values, *(name for name, _ in self.keywords)]
        objs += [ns[name] for name in LOOKED_UP if name in ns]
        return [o for o in objs if type(o) not in SHARED]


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
        Case("rwm-too-few", R, (FRAME,), step="count"),
        Case("rwm-too-many", R, (FRAME, MAP, True), step="count"),
        Case("rwm-too-many-with-keyword", R, (FRAME, MAP, True), (("bogus", 1),), step="count"),
        Case("rwm-multiple", R, (FRAME, MAP), (("df", FRAME),), step="keywords"),
        Case("rwm-unexpected", R, (FRAME, MAP), (("colums", False),), step="keywords"),
        Case("rwm-missing-after-keywords", R, (), (("mapping", MAP),), step="keywords"),
        Case("rwm-keyword-not-str", R, (FRAME, MAP), ((7, 5),), step="keywords"),
        Case("rwm-keyword-eq-raises", R, (FRAME,), ((EqRaises("mapping"), MAP),), step="keywords"),
        Case("rwm-keyword-unencodable", R, (FRAME, MAP), (("col\udcffumns", False),), step="keywords"),
        Case("rwm-keyword-repeated", R, (FRAME,), (("mapping", MAP), ("mapping", MAP)), step="keywords"),
        Case("rwm-mapping-none", R, (FRAME, None), step="type"),
        Case("rwm-mapping-subclass", R, (FRAME, collections.OrderedDict(a="b")), step="type"),
        Case("rwm-truth-raises", R, (FRAME, None), (("columns", Truthless()),), step="columns"),
        Case("rwm-rename-raises", R, (Refusing(), MAP), step="rename"),
        # rename_vendor_bars_to_px
        Case("vendor-ok", V, (FRAME,)),
        Case("vendor-keyword", V, (), (("df", FRAME),)),
        Case("vendor-none-given", V, (), step="count"),
        Case("vendor-unexpected", V, (FRAME,), (("mapping", MAP),), step="keywords"),
        Case("vendor-rename-raises", V, (Refusing(),), step="call"),
        Case("vendor-table-missing", V, (FRAME,), namespace={"VENDOR_BAR_TO_PX": DELETE}, step="table"),
        Case("vendor-callee-missing", V, (FRAME,), namespace={"rename_with_map": DELETE}, step="callee"),
        # map_px_fields_to_vendor
        Case("map-list", M, (["PX_LAST", "PX_OPEN", "PX_LAST"], PX)),
        Case("map-tuple", M, (("PX_VOLUME",), PX)),
        Case("map-iterable", M, (Fields("PX_OPEN", "PX_LAST"), PX)),
        Case("map-str", M, ("ab", {"a": 1, "b": 2})),
        Case("map-empty", M, ([], {})),
        Case("map-refused", M, (["PX_LAST", "NOPE", "ALSO_NOPE"], PX), step="refuse"),
        Case("map-refused-iterable", M, (Fields("PX_LAST", 3.5), PX), step="refuse"),
        Case("map-refused-unsortable", M, (("z",), {1: "a", "b": "c"}), step="refuse"),
        Case("map-unhashable", M, ([["PX_LAST"]], PX), step="contains"),
        Case("map-key-gone-at-fetch", M, (Minting(Fleeting), PX), step="fetch"),
        Case("map-not-iterable", M, (5, PX), step="iterate"),
        Case("map-iter-raises", M, (Unwalkable(), PX), step="iterate"),
        Case("map-mapping-list", M, ([], ["PX_LAST"]), step="type"),
        Case("map-keywords", M, (), (("mapping", PX), ("flds", ["PX_OPEN"]))),
        Case("map-too-few", M, ([],), step="count"),
        Case("map-unexpected", M, (["PX_OPEN"], PX), (("fields", ["PX_LAST"]),), step="keywords"),
        # coerce_historical_ohlcv
        Case("hist-dated", H, (DATED,)),
        Case("hist-undated", H, (FRAME,)),
        Case("hist-intraday", H, (DATED,), (("freq", "5min"),)),
        Case("hist-folded-day", H, (DATED,),
             (("freq", "d"), ("output_tz", "UTC"), ("exchange_tz", {"XNYS": "America/New_York"}),
              ("frame_schema", "wide"))),
        Case("hist-empty-freq", H, (FRAME,), (("freq", ""),)),
        Case("hist-freq-int", H, (FRAME,), (("freq", 1),), step="type"),
        Case("hist-freq-subclass", H, (FRAME,), (("freq", Name("1D")),), step="type"),
        Case("hist-schema-bytes", H, (FRAME,), (("frame_schema", b"wide"),), step="type"),
        Case("hist-classifier-missing", H, (FRAME,), namespace={"is_intraday_freq": DELETE}, step="classifier"),
        Case("hist-classify-raises", H, (FRAME,), (("freq", "bad"),), step="classify"),
        Case("hist-no-index", H, (IndexlessFrame(),), step="index"),
        Case("hist-names-raise", H, (NamelessFrame(),), step="names"),
        Case("hist-names-unsearchable", H, (OddNamesFrame(),), step="search"),
        Case("hist-normalizer-missing", H, (DATED,), namespace={"normalize_daily_index": DELETE}, step="normalizer"),
        Case("hist-normalize-raises", H, (DATED,), namespace={"normalize_daily_index": refusing_companion},
             step="normalize"),
        Case("hist-no-frame", H, (), step="count"),
        Case("hist-positional-freq", H, (FRAME, "1D"), step="count"),
        Case("hist-unexpected", H, (FRAME,), (("tz", None),), step="keywords"),
        Case("hist-attach-missing", H, (FRAME,), namespace={"attach_orvane_meta": DELETE}, step="attacher"),
        Case("hist-attach-raises", H, (FRAME,), namespace={"attach_orvane_meta": refusing_companion},
             step="attach"),
        # px_to_ohlcv_columns
        Case("px-default", P, (FRAME,)),
        Case("px-extra", P, (FRAME, {"PX_LAST": "c", "NUM_TRDS": "n"})),
        Case("px-extra-empty", P, (FRAME,), (("extra", {}),)),
        Case("px-none-given", P, (), step="count"),
        Case("px-too-many", P, (FRAME, None, None), step="count"),
        Case("px-multiple", P, (FRAME, None), (("extra", None),), step="keywords"),
        Case("px-extra-list", P, (FRAME, [("PX_LAST", "c")]), step="type"),
        Case("px-extra-counter", P, (FRAME, collections.Counter()), step="type"),
        Case("px-table-missing", P, (FRAME,), namespace={"PX_TO_OHLCV": DELETE}, step="table"),
        Case("px-table-not-a-map", P, (FRAME,), namespace={"PX_TO_OHLCV": Unwalkable()}, step="copy"),
        Case("px-update-raises", P, (FRAME, {Clash(): "c"}), step="update"),
        Case("px-callee-missing", P, (FRAME,), namespace={"rename_with_map": DELETE}, step="callee"),
        Case("px-rename-raises", P, (Refusing(),), step="call"),
    ]


CASES = _cases()

# Steps that no argument can make fail, only an allocation: each of these
# calls succeeds, and fails at its step when its first allocation fails
# (_testcapi.set_nomemory(0, 1) around the call).
STARVED = [
    Case("map-start-starved", "map_px_fields_to_vendor", (["PX_LAST", "PX_OPEN"], PX), step="start"),
    Case("hist-resolve-starved", "coerce_historical_ohlcv", (DATED,), (("freq", "5min"),), step="resolve"),
]


def outcome(call):
    """What a prepared call gives: ("ok", result) or ("raised", type, message)."""
    function, args = call
    try:
        return ("ok", function(*args))
    except Exception as exc:  # noqa: BLE001 - every error is an outcome here
        return ("raised", type(exc), str(exc))
