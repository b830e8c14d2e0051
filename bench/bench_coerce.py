#!/usr/bin/env python3
"""Per-call cost of orvane_data.coerce beside its floors and a plain-Python peer.

    python bench/bench_coerce.py            # the full table, about a minute
    python bench/bench_coerce.py --quick    # fewer repeats, for a smoke run

Every figure is the mean time of one call over a repeat, in nanoseconds, with
the cost of the empty timing loop taken off: the minimum over the repeats on
stub frames, the median on realistic frames (whose pandas calls wander by a
per cent or more). The variants of a table are timed interleaved, in a
shuffled order each repeat, so that a drift of the machine's speed hits them
alike. On realistic frames the <1% target is judged on the module's own cost,
bounded by the same call's time on a stub frame: a wall-clock ratio of whole
pandas calls cannot resolve a difference that small.

Three kinds of reference:
  floor   the work the function must do anyway: the frame's own `rename` with
          the same map, or operator.itemgetter over the fields (one C-level
          lookup per field);
  peer    the same function in plain Python (bench/pure.py), the code a user
          would write instead;
  kw/pos  a call with keyword arguments beside the same call by position;
  r_w_m   rename_vendor_bars_to_px beside the call of rename_with_map it makes.

On stub frames (`rename` returns at once; stub companions bound in the module
namespace for coerce_historical_ohlcv, restored afterwards) what remains is
the module's own cost: binding, lookups, the loop, the calls it makes. The
stubs come twice: as Python functions, and as C callables (a Python callee
called from C enters a fresh interpreter loop, which the floor's call from
Python code does not: with Python stubs that entry is most of the ratio to
the floor).
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import gc
import operator
import platform
import random
import statistics
import sys
import timeit
import tracemalloc
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pure  # noqa: E402  (bench/pure.py, found through the path set above)

from orvane_data import coerce  # noqa: E402
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX  # noqa: E402

FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]
# PX_* names to the vendor's bar names, the translation table callers pass.
PX_TO_VENDOR = {px: vendor for vendor, px in VENDOR_BAR_TO_PX.items()}
EXTRA = {"NUM_TRDS": "num_trds"}


# ---------------------------------------------------------------------------
# Stub frames and stub companions


class StubIndex:
    __slots__ = ("names",)

    def __init__(self, names):
        self.names = names


class StubFrame:
    """Just enough of a frame: `rename` returns at once, `index.names` is a list."""

    __slots__ = ("index",)

    def __init__(self, names):
        self.index = StubIndex(names)

    def rename(self, columns=None, index=None):
        return self


class CStubFrame:
    """The same with a C callable as `rename` (the dict type: it takes the
    `columns` or `index` keyword and returns a new dict), so that no Python
    frame runs inside the call."""

    __slots__ = ("index",)
    rename = dict

    def __init__(self, names):
        self.index = StubIndex(names)


def stub_is_intraday_freq(freq):
    return freq != "1D"


def stub_normalize_daily_index(df, date_level="DATE"):
    return df


def stub_attach_orvane_meta(df, *, freq, index_semantics, output_tz, exchange_tz, frame_schema):
    return df


# Companions bound in the namespaces for the stub rows: Python functions, or
# C callables that take the same arguments and return at once (str.format of
# an empty format ignores its arguments).
STUB_COMPANIONS = {
    "python": {
        "is_intraday_freq": stub_is_intraday_freq,
        "normalize_daily_index": stub_normalize_daily_index,
        "attach_orvane_meta": stub_attach_orvane_meta,
    },
    "c": {
        "is_intraday_freq": functools.partial(operator.ne, "1D"),
        "normalize_daily_index": "".format,
        "attach_orvane_meta": "".format,
    },
}


@contextlib.contextmanager
def stub_companions(kind="python"):
    """Binds the stub companions of `kind` in the module's and the peer's namespaces."""
    companions = STUB_COMPANIONS[kind]
    saved = []
    for ns in (vars(coerce), vars(pure)):
        saved.append((ns, {name: ns[name] for name in companions}))
        ns.update(companions)
    try:
        yield
    finally:
        for ns, old in saved:
            ns.update(old)


def raise_count_error(df):
    """A Python function raising the module's count error itself (its frame is in the traceback)."""
    raise TypeError("rename_with_map() takes exactly 2 positional arguments (1 given)")


# ---------------------------------------------------------------------------
# Realistic frames: (FLDS, DATE) x ID and (FLDS, DATETIME) x ID


def make_frames():
    rng = np.random.default_rng(20261222)
    ids = pd.Index([f"ID{i:03d}" for i in range(50)], name="ID")
    dates = pd.bdate_range("2025-01-02", periods=252)  # a year of trading days
    daily = pd.DataFrame(
        rng.random((len(FIELDS) * len(dates), len(ids))),
        index=pd.MultiIndex.from_product([FIELDS, dates], names=["FLDS", "DATE"]),
        columns=ids,
    )
    minutes = pd.date_range("2025-06-02 09:30", periods=390, freq="min", tz="America/New_York")
    minute = pd.DataFrame(
        rng.random((len(FIELDS) * len(minutes), len(ids))),
        index=pd.MultiIndex.from_product([FIELDS, minutes], names=["FLDS", "DATETIME"]),
        columns=ids,
    )
    return daily, minute


# ---------------------------------------------------------------------------
# Timing


@dataclass
class Target:
    limit: float  # the ratio must not exceed this
    text: str

    def verdict(self, ratio):
        return "met" if ratio <= self.limit else "MISSED"


PEER_07 = Target(0.70, "<=0.70")
FASTER = Target(1.00, "<1.00")
NO_SLOWER = Target(1.00, "<=1.00")


@dataclass
class Row:
    case: str
    module: str
    ref_kind: str = ""  # "floor", "kw/pos", "r_w_m", "raise", or "" for none
    ref: str = ""
    ref_target: Target | None = None
    peer: str = ""
    peer_target: Target | None = None
    bound: str = ""  # realistic frames: the same call on a stub frame, which bounds the module's own cost
    results: dict = field(default_factory=dict)


def calibrate(timer, seconds):
    number = 1
    while True:
        if timer.timeit(number) >= seconds / 4 or number >= 1 << 24:
            return max(1, int(number * 4 * seconds / max(timer.timeit(number), 1e-9) / 4))
        number *= 4


def time_rows(rows, ns, seconds, repeats, paired=False):
    """Fills row.results with ns/call for module, ref and peer (loop cost removed).

    By default each figure is the minimum over the repeats. With `paired`
    (for calls into pandas, whose times wander by a few per cent from one
    repeat to the next) each figure is the median over the repeats, and each
    ratio the median of the ratios within one repeat, so that a slow repeat
    moves both sides of a ratio alike.
    """
    stmts = {"pass": "pass"}
    for i, row in enumerate(rows):
        for part in ("module", "ref", "peer"):
            if getattr(row, part):
                stmts[(i, part)] = getattr(row, part)
    timers = {key: timeit.Timer(stmt, globals=ns) for key, stmt in stmts.items()}
    numbers = {key: calibrate(t, seconds) for key, t in timers.items()}
    samples = {key: [] for key in timers}
    order = list(timers)
    shuffle = random.Random(20261222).shuffle
    for _ in range(repeats):
        shuffle(order)  # no variant always runs first, or always after the same one
        for key in order:
            samples[key].append(timers[key].timeit(numbers[key]) / numbers[key])
    loop = min(samples.pop("pass"))
    for (i, part), times in samples.items():
        net = [max(t - loop, 0.0) * 1e9 for t in times]
        rows[i].results[part] = statistics.median(net) if paired else min(net)
        rows[i].results[part + "_samples"] = net
    if paired:
        for row in rows:
            r = row.results
            for part in ("ref", "peer"):
                if part in r:
                    r["ratio_" + part] = statistics.median(
                        m / x if x else float("inf") for m, x in zip(r["module_samples"], r[part + "_samples"]))
    return loop * 1e9


def fmt_ns(value):
    if value >= 100_000:
        return f"{value / 1000:,.0f}k"
    if value >= 1000:
        return f"{value:,.0f}"
    return f"{value:.1f}"


def print_rows(title, rows, verdicts):
    print()
    print(title)
    header = f"  {'case':<58} {'module':>9} | {'ref':<6} {'ns':>9} {'ratio':>6} {'target':>7} {'':<6} | {'peer':>9} {'ratio':>6} {'target':>7}"
    print(header)
    print("  " + "-" * (len(header) - 2))
    for row in rows:
        r = row.results
        m = r["module"]
        line = f"  {row.case:<58} {fmt_ns(m):>9} |"
        if row.ref:
            ratio = r.get("ratio_ref") or (m / r["ref"] if r["ref"] else float("inf"))
            verdict = row.ref_target.verdict(ratio) if row.ref_target else ""
            line += f" {row.ref_kind:<6} {fmt_ns(r['ref']):>9} {ratio:6.3f} {row.ref_target.text if row.ref_target else '':>7} {verdict:<6} |"
            if row.ref_target:
                verdicts.append((verdict, f"{row.case}: module/{row.ref_kind} {ratio:.3f} (target {row.ref_target.text})"))
        else:
            line += " " * 47 + "|"
        if row.peer:
            ratio = r.get("ratio_peer") or (m / r["peer"] if r["peer"] else float("inf"))
            verdict = row.peer_target.verdict(ratio)
            line += f" {fmt_ns(r['peer']):>9} {ratio:6.3f} {row.peer_target.text:>7} {verdict}"
            verdicts.append((verdict, f"{row.case}: module/peer {ratio:.3f} (target {row.peer_target.text})"))
        print(line)


def print_verdicts(verdicts):
    print()
    missed = [text for verdict, text in verdicts if verdict != "met"]
    print(f"Targets: {len(verdicts) - len(missed)} met, {len(missed)} missed")
    for text in missed:
        print(f"  MISSED  {text}")


# ---------------------------------------------------------------------------
# Sanity: the variants of a row compute the same thing


def same_error(call_a, call_b, message=True):
    errors = []
    for call in (call_a, call_b):
        try:
            call()
        except Exception as exc:  # noqa: BLE001  (any error: compared below)
            errors.append(exc)
        else:
            raise AssertionError("expected an error")
    a, b = errors
    assert type(a) is type(b) and (str(a) == str(b) or not message), (a, b)
    return a


def module_entries(exc):
    names = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "orvane_data/coerce":
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def check_like_for_like(daily, minute):
    fields = (FIELDS + ["NUM_TRDS"]) * 200
    assert coerce.map_px_fields_to_vendor(fields, PX_TO_VENDOR) == pure.map_px_fields_to_vendor(fields, PX_TO_VENDOR)
    assert list(operator.itemgetter(*fields)(PX_TO_VENDOR)) == pure.map_px_fields_to_vendor(fields, PX_TO_VENDOR)
    for df in (daily, minute):
        assert coerce.rename_with_map(df, PX_TO_OHLCV, columns=False).equals(df.rename(index=PX_TO_OHLCV))
        assert coerce.px_to_ohlcv_columns(df).equals(pure.px_to_ohlcv_columns(df))
        assert coerce.rename_vendor_bars_to_px(df).equals(pure.rename_vendor_bars_to_px(df))
    for df, kw in ((daily, {}), (minute, {"freq": "1min"})):
        a = coerce.coerce_historical_ohlcv(df, **kw)
        b = pure.coerce_historical_ohlcv(df, **kw)
        assert a.equals(b) and a.attrs == b.attrs and a.index.equals(b.index)
    stub = StubFrame(["FLDS", "DATE"])
    # The interpreter words its count error for a Python function its own way.
    exc = same_error(lambda: coerce.rename_with_map(stub), lambda: pure.rename_with_map(stub), message=False)
    assert module_entries(exc) == ["orvane_data.coerce.rename_with_map"], module_entries(exc)
    exc = same_error(lambda: coerce.rename_with_map(stub), lambda: raise_count_error(stub))
    assert module_entries(exc) == ["orvane_data.coerce.rename_with_map"], module_entries(exc)
    exc = same_error(
        lambda: coerce.map_px_fields_to_vendor(["PX_OPEN", "PX_BOGUS"], PX_TO_VENDOR),
        lambda: pure.map_px_fields_to_vendor(["PX_OPEN", "PX_BOGUS"], PX_TO_VENDOR),
    )
    assert module_entries(exc) == ["orvane_data.coerce.map_px_fields_to_vendor"], module_entries(exc)
    exc = same_error(lambda: coerce.rename_with_map(stub, None), lambda: pure.rename_with_map(stub, None))
    assert module_entries(exc) == []


# ---------------------------------------------------------------------------
# The cases


def stub_rows(kind):
    """The calls on stub frames, with `rename` and the companions Python
    functions (kind "python") or C callables (kind "c"). A Python callee
    that the module calls from C enters a fresh interpreter loop, which the
    same callee called from Python code does not; with Python stubs that
    entry decides the ratios to the floor, so the targets on the floor are
    judged with C callables."""
    c = kind == "c"
    s, stub = ("cs", "cstub") if c else ("s", "stub")
    hist = f'coerce_historical_ohlcv({s}, freq="5min", output_tz="UTC", exchange_tz="America/New_York", frame_schema="px")'
    return [
        Row(f"rename_with_map({stub}, m)", f"c.rename_with_map({s}, m)",
            "floor", f"{s}.rename(columns=m)", Target(1.15, "<=1.15") if c else None,
            f"p.rename_with_map({s}, m)", PEER_07),
        Row(f"rename_with_map({stub}, m, columns=False)", f"c.rename_with_map({s}, m, columns=False)",
            "floor", f"{s}.rename(index=m)", None, f"p.rename_with_map({s}, m, columns=False)", PEER_07),
        Row(f"rename_with_map(df={stub}, mapping=m)", f"c.rename_with_map(df={s}, mapping=m)",
            "kw/pos", f"c.rename_with_map({s}, m)", Target(1.10, "<=1.10"),
            f"p.rename_with_map(df={s}, mapping=m)", PEER_07),
        Row(f"rename_vendor_bars_to_px({stub})", f"c.rename_vendor_bars_to_px({s})",
            "floor", f"{s}.rename(columns=VENDOR_BAR_TO_PX)", None, f"p.rename_vendor_bars_to_px({s})", PEER_07),
        # what the two lookups and the second entry add to the call it makes
        Row(f"rename_vendor_bars_to_px({stub})  [beside rename_with_map]", f"c.rename_vendor_bars_to_px({s})",
            "r_w_m", f"c.rename_with_map({s}, VENDOR_BAR_TO_PX)", Target(1.10, "<=1.10") if c else None),
        Row(f"px_to_ohlcv_columns({stub})", f"c.px_to_ohlcv_columns({s})",
            "floor", f"{s}.rename(columns=dict(PX_TO_OHLCV))", None, f"p.px_to_ohlcv_columns({s})", PEER_07),
        Row(f"px_to_ohlcv_columns({stub}, extra)", f"c.px_to_ohlcv_columns({s}, extra)",
            "floor", f"d = dict(PX_TO_OHLCV); d.update(extra); {s}.rename(columns=d)", None,
            f"p.px_to_ohlcv_columns({s}, extra)", PEER_07),
        Row(f"px_to_ohlcv_columns({stub}, extra=extra)", f"c.px_to_ohlcv_columns({s}, extra=extra)",
            "kw/pos", f"c.px_to_ohlcv_columns({s}, extra)", Target(1.10, "<=1.10"),
            f"p.px_to_ohlcv_columns({s}, extra=extra)", PEER_07),
        Row(f'coerce_historical_ohlcv({stub}, freq="5min")', f'c.coerce_historical_ohlcv({s}, freq="5min")',
            "", "", None, f'p.coerce_historical_ohlcv({s}, freq="5min")', FASTER),
        Row(f"coerce_historical_ohlcv({stub})  [daily: DATE level]", f"c.coerce_historical_ohlcv({s})",
            "", "", None, f"p.coerce_historical_ohlcv({s})", FASTER),
        Row(f"coerce_historical_ohlcv({stub}, all four keywords)", "c." + hist, "", "", None, "p." + hist, FASTER),
    ]


def translation_rows():
    """map_px_fields_to_vendor, which calls nothing: the floor is one C-level lookup per field."""
    return [
        Row("map_px_fields_to_vendor(list of 1000, m)", "c.map_px_fields_to_vendor(flds_list, m)",
            "floor", "getter(m)", Target(1.00, "<=1.00"), "p.map_px_fields_to_vendor(flds_list, m)", PEER_07),
        Row("map_px_fields_to_vendor(tuple of 1000, m)", "c.map_px_fields_to_vendor(flds_tuple, m)",
            "floor", "getter(m)", Target(1.00, "<=1.00"), "p.map_px_fields_to_vendor(flds_tuple, m)", PEER_07),
        # a map as large as the request, each field asked once: the keys' check is as long as the walk
        Row("map_px_fields_to_vendor(list of 1000 distinct, m_1000)",
            "c.map_px_fields_to_vendor(flds_distinct, m_1000)", "floor", "getter_distinct(m_1000)",
            Target(1.00, "<=1.00"), "p.map_px_fields_to_vendor(flds_distinct, m_1000)", PEER_07),
        Row("map_px_fields_to_vendor(list of 5, m)", "c.map_px_fields_to_vendor(flds_5, m)",
            "floor", "getter_5(m)", None, "p.map_px_fields_to_vendor(flds_5, m)", PEER_07),
        Row("map_px_fields_to_vendor(flds=list of 5, mapping=m)", "c.map_px_fields_to_vendor(flds=flds_5, mapping=m)",
            "kw/pos", "c.map_px_fields_to_vendor(flds_5, m)", Target(1.10, "<=1.10"),
            "p.map_px_fields_to_vendor(flds=flds_5, mapping=m)", PEER_07),
        # an iterable that is neither a list nor a tuple keeps the membership test and the fetch
        Row("map_px_fields_to_vendor(iter(list of 1000), m)", "c.map_px_fields_to_vendor(iter(flds_list), m)",
            "floor", "getter(m)", None, "p.map_px_fields_to_vendor(iter(flds_list), m)", PEER_07),
    ]


def error_rows():
    def guarded(call, error):
        return f"try:\n    {call}\nexcept {error}:\n    pass"

    return [
        Row("rename_with_map(stub)  [count error, entry]", guarded("c.rename_with_map(s)", "TypeError"),
            # for comparison only: a Python function raising the same message itself
            "raise", guarded("raise_count_error(s)", "TypeError"), None,
            peer=guarded("p.rename_with_map(s)", "TypeError"), peer_target=NO_SLOWER),
        Row("map_px_fields_to_vendor([.., bogus], m)  [refusal, entry]",
            guarded("c.map_px_fields_to_vendor(flds_bad, m)", "ValueError"),
            peer=guarded("p.map_px_fields_to_vendor(flds_bad, m)", "ValueError"), peer_target=NO_SLOWER),
        Row("rename_with_map(stub, None)  [type error, no entry]", guarded("c.rename_with_map(s, None)", "TypeError"),
            peer=guarded("p.rename_with_map(s, None)", "TypeError"), peer_target=NO_SLOWER),
        Row("rename_with_map(stub, m, colums=1)  [unexpected keyword]",
            guarded("c.rename_with_map(s, m, colums=1)", "TypeError"),
            peer=guarded("p.rename_with_map(s, m, colums=1)", "TypeError"), peer_target=NO_SLOWER),
    ]


def frame_rows(kind):
    under_1pct = Target(1.01, "<1.01")
    rows = [
        Row(f"rename_with_map({kind}, id_map)  [columns]", "c.rename_with_map(df, id_map)",
            "floor", "df.rename(columns=id_map)", under_1pct, "p.rename_with_map(df, id_map)", FASTER,
            bound="c.rename_with_map(s, id_map)"),
        Row(f"rename_with_map({kind}, PX_TO_OHLCV, columns=False)", "c.rename_with_map(df, PX_TO_OHLCV, columns=False)",
            "floor", "df.rename(index=PX_TO_OHLCV)", under_1pct,
            "p.rename_with_map(df, PX_TO_OHLCV, columns=False)", FASTER,
            bound="c.rename_with_map(s, PX_TO_OHLCV, columns=False)"),
        Row(f"rename_vendor_bars_to_px({kind})", "c.rename_vendor_bars_to_px(df)",
            "floor", "df.rename(columns=VENDOR_BAR_TO_PX)", under_1pct, "p.rename_vendor_bars_to_px(df)", FASTER,
            bound="c.rename_vendor_bars_to_px(s)"),
        Row(f"px_to_ohlcv_columns({kind})", "c.px_to_ohlcv_columns(df)",
            "floor", "df.rename(columns=dict(PX_TO_OHLCV))", under_1pct, "p.px_to_ohlcv_columns(df)", FASTER,
            bound="c.px_to_ohlcv_columns(s)"),
    ]
    if kind == "daily":
        rows.append(Row("coerce_historical_ohlcv(daily)", "c.coerce_historical_ohlcv(df)",
                        "floor", "attach(normalize(df, date_level='DATE'), freq='1D', index_semantics='calendar_date', "
                        "output_tz=None, exchange_tz=None, frame_schema=None) if not is_intraday('1D') else None",
                        under_1pct, "p.coerce_historical_ohlcv(df)", FASTER, bound="c.coerce_historical_ohlcv(s)"))
    else:
        rows.append(Row('coerce_historical_ohlcv(minute, freq="1min")', 'c.coerce_historical_ohlcv(df, freq="1min")',
                        "floor", "attach(df, freq='1MIN', index_semantics='timestamp', output_tz=None, "
                        "exchange_tz=None, frame_schema=None) if is_intraday('1MIN') else None",
                        under_1pct, 'p.coerce_historical_ohlcv(df, freq="1min")', FASTER,
                        bound='c.coerce_historical_ohlcv(s, freq="1min")'))
    return rows


def print_frame_rows(title, rows, bounds, verdicts):
    """Wall-clock figures of calls into pandas, and the bound on what the module adds to them.

    Whole pandas calls wander by a per cent or more between repeats (more on a
    busy machine), so a wall-clock ratio cannot show a difference well under
    1%. The module's own cost does not depend on the frame, and is at most the
    whole time of the same call on a stub frame (binding, lookups and the
    calls it makes, with a `rename` and companions that return at once); the
    target is judged on that bound.
    """
    print()
    print(title)
    header = (f"  {'case':<52} {'module':>9} {'floor':>9} {'ratio':>6} {'peer':>9} {'ratio':>6} |"
              f" {'own cost':>8} {'of floor':>8} {'target':>6}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    for row in rows:
        r = row.results
        bound = bounds[row.bound]
        share = bound / r["ref"]
        verdict = "met" if share < 0.01 else "MISSED"
        verdicts.append((verdict, f"{row.case}: module's own cost {bound:.0f} ns = {share:.3%} of the floor (target <1%)"))
        print(f"  {row.case:<52} {fmt_ns(r['module']):>9} {fmt_ns(r['ref']):>9} {r['ratio_ref']:6.3f}"
              f" {fmt_ns(r['peer']):>9} {r['ratio_peer']:6.3f} | {bound:>6.0f}ns {share:>8.3%}  <1% {verdict}")
    spread = max(statistics.quantiles(row.results["ref_samples"], n=4)[2] / row.results["ref"] - 1 for row in rows)
    print(f"  (wall-clock noise: the floor's upper quartile lies up to {spread:.1%} above its median)")


def _noop(flds, mapping):
    return None


def memory_figure(flds):
    """Bytes that one map_px_fields_to_vendor call leaves allocated and at most holds, beside the result's size.

    A no-op call measured the same way gives what the measuring itself
    allocates (the tuple and ints that tracemalloc hands back); that is taken off.
    """
    raw = {}
    tracemalloc.start()
    try:
        for name, fn in (("noop", _noop), ("module", coerce.map_px_fields_to_vendor),
                         ("peer", pure.map_px_fields_to_vendor)):
            for _ in range(2):  # the first round warms what is built lazily on a first call
                gc.collect()
                tracemalloc.reset_peak()
                before = tracemalloc.get_traced_memory()[0]
                result = fn(flds, PX_TO_VENDOR)
                after, peak = tracemalloc.get_traced_memory()
                raw[name] = (after - before, peak - before, sys.getsizeof(result) if result is not None else 0)
                del result
    finally:
        tracemalloc.stop()
    base_kept, base_peak, _ = raw.pop("noop")
    return {name: (kept - base_kept, peak - base_peak, size) for name, (kept, peak, size) in raw.items()}


def bench_namespace(daily):
    """The names the timed statements use."""
    flds_list = (FIELDS + ["NUM_TRDS"]) * 166 + FIELDS[:4]  # 1,000 fields
    assert len(flds_list) == 1000
    flds_distinct = [f"PX_FIELD_{i}" for i in range(1000)]
    return {
        "c": coerce,
        "p": pure,
        "s": StubFrame(["FLDS", "DATE"]),
        "cs": CStubFrame(["FLDS", "DATE"]),
        "m": PX_TO_VENDOR,
        "extra": EXTRA,
        "PX_TO_OHLCV": PX_TO_OHLCV,
        "VENDOR_BAR_TO_PX": VENDOR_BAR_TO_PX,
        "flds_list": flds_list,
        "flds_tuple": tuple(flds_list),
        "getter": operator.itemgetter(*flds_list),
        "flds_5": list(FIELDS),
        "getter_5": operator.itemgetter(*FIELDS),
        "flds_distinct": flds_distinct,
        "m_1000": {name: name.lower() for name in flds_distinct},
        "getter_distinct": operator.itemgetter(*flds_distinct),
        "flds_bad": ["PX_OPEN", "PX_LAST", "PX_BOGUS"],
        "id_map": {name: f"{name} EQUITY" for name in daily.columns},
        "attach": pure.attach_orvane_meta,
        "normalize": pure.normalize_daily_index,
        "is_intraday": pure.is_intraday_freq,
        "raise_count_error": raise_count_error,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter repeats (a smoke run)")
    args = parser.parse_args(argv)
    repeats, seconds = (3, 0.005) if args.quick else (9, 0.02)
    frame_repeats, frame_seconds = (3, 0.01) if args.quick else (25, 0.012)

    daily, minute = make_frames()
    check_like_for_like(daily, minute)

    ns = bench_namespace(daily)
    flds_list = ns["flds_list"]

    print(f"orvane_data.coerce benchmark - Python {platform.python_version()}, pandas {pd.__version__}, "
          f"{platform.machine()}")
    print("ns per call, empty-loop cost removed; ratio = module / reference. Stub frames: minimum of the repeats;")
    print("realistic frames: median of the repeats, ratio = median of the per-repeat ratios")
    verdicts = []

    for kind, title in (("python", "Stub frames, Python stubs: the module's own cost"),
                        ("c", "Stub frames, C callables as `rename` and companions (CStubFrame)")):
        with stub_companions(kind):
            rows = stub_rows(kind)
            loop = time_rows(rows, ns, seconds, repeats)
            if kind == "python":
                print(f"(empty timing loop: {loop:.1f} ns per iteration, taken off every figure)")
            print_rows(title, rows, verdicts)
    rows = translation_rows()
    time_rows(rows, ns, seconds, repeats)
    print_rows("Translation: map_px_fields_to_vendor (the floor: one lookup per field, operator.itemgetter)",
               rows, verdicts)
    with stub_companions():
        rows = error_rows()
        time_rows(rows, ns, seconds, repeats)
        print_rows("Error paths on stub frames (raise and catch)", rows, verdicts)
        bound_rows = [Row(row.bound, row.bound) for kind in ("daily", "minute") for row in frame_rows(kind)]
        time_rows(bound_rows, ns, seconds, repeats)
        bounds = {row.module: row.results["module"] for row in bound_rows}

    for kind, df in (("daily", daily), ("minute", minute)):
        rows = frame_rows(kind)
        time_rows(rows, {**ns, "df": df}, frame_seconds, frame_repeats, paired=True)
        shape = "(FLDS, DATE) x ID" if kind == "daily" else "(FLDS, DATETIME) x ID"
        print_frame_rows(f"Realistic frame '{kind}': {df.shape[0]} rows {shape}, {df.shape[1]} IDs", rows, bounds,
                         verdicts)

    print()
    print("Memory: map_px_fields_to_vendor over 1,000 fields (tracemalloc, bytes)")
    for name, (kept, peak, size) in memory_figure(flds_list).items():
        verdict = "met" if kept <= size and peak <= size else "MISSED"
        verdicts.append((verdict, f"{name} map_px_fields_to_vendor allocates {kept} B kept, {peak} B peak, "
                                  f"result list {size} B"))
        print(f"  {name:<7} kept {kept:>6}  peak {peak:>6}  sys.getsizeof(result) {size:>6}  "
              f"{'only the result list' if verdict == 'met' else 'more than the result list'}")

    print_verdicts(verdicts)


if __name__ == "__main__":
    main()
