#!/usr/bin/env python3
"""The five functions on real frames beside their floors, at three sizes.

    python bench/bench_frames.py            # the full table, a few minutes
    python bench/bench_frames.py --quick    # fewer repeats, for a smoke run

The floor of a call is the least pandas work that gives the same frame (or
list), written out here and checked against the module's result before it is
timed:

  renaming      the frame's own `rename` with the same (prebuilt) map;
  translation   one C-level dict lookup per field (`operator.itemgetter`);
  daily index   normalise the DATE level's unique values, factorise them,
                remap that level's codes, keep the other levels and codes,
                then a shallow copy with the new index (and, for the whole
                `coerce_historical_ohlcv`, the metadata);
  intraday      a shallow copy with the metadata.

The frames, at each size (days x IDs; six fields):
  daily     (FLDS, DATE) x ID, one bar per business day stamped at the
            16:00 close, so that normalising has work to do;
  minute    (FLDS, DATETIME) x ID, as many one-minute bars;
  vendor    one row per (DATE, ID), the vendor's bar columns; `px` is the
            same with PX_* columns.
The middle size is time-zone-aware (America/New_York). The largest spans
nearly a thousand years of business days, beyond what nanoseconds can hold,
so every size is stamped in seconds.

Each figure is the median over the repeats of the time of one call, and each
ratio the median of the per-repeat ratios (module / floor), the variants timed
interleaved in a shuffled order. Renaming index labels (`columns=False`) is
left out: pandas maps a MultiIndex row by row, seconds at these sizes, and
what the module adds to it is measured in bench_coerce.py.
"""

from __future__ import annotations

import argparse
import gc
import operator
import platform
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_coerce import PX_TO_VENDOR, Row, Target, fmt_ns, print_verdicts, time_rows  # noqa: E402

from orvane_data import coerce  # noqa: E402
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX  # noqa: E402

FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
VENDOR_COLUMNS = list(VENDOR_BAR_TO_PX)
WITHIN_1_5 = Target(1.50, "<=1.50")


@dataclass
class Size:
    label: str
    days: int
    ids: int
    tz: str | None


SIZES = [
    Size("6 fields x 2,520 days x 500 IDs", 2_520, 500, None),
    Size("6 fields x 25,200 days x 50 IDs, tz-aware", 25_200, 50, "America/New_York"),
    Size("6 fields x 252,000 days x 10 IDs", 252_000, 10, None),
]


# ---------------------------------------------------------------------------
# Frames


def make_frames(size):
    rng = np.random.default_rng(20261223)
    ids = pd.Index([f"ID{i:03d}" for i in range(size.ids)], name="ID")
    closes = pd.bdate_range("1990-01-02 16:00", periods=size.days, tz=size.tz, unit="s", normalize=False)
    minutes = pd.date_range("2025-06-02 09:30", periods=size.days, freq="min", tz=size.tz, unit="s")

    def wide(level, stamps):
        rows = pd.MultiIndex.from_product([FIELDS, stamps], names=["FLDS", level])
        return pd.DataFrame(rng.random((len(rows), len(ids))), index=rows, columns=ids)

    rows = pd.MultiIndex.from_product([closes, ids], names=["DATE", "ID"])
    vendor = pd.DataFrame(rng.random((len(rows), len(VENDOR_COLUMNS))), index=rows, columns=VENDOR_COLUMNS)
    return {
        "daily": wide("DATE", closes),
        "minute": wide("DATETIME", minutes),
        "vendor": vendor,
        "px": vendor.rename(columns=VENDOR_BAR_TO_PX),
    }


# ---------------------------------------------------------------------------
# Floors


def floor_normalized(df):
    index = df.index
    codes = index.codes[1]
    # The bench frames have no missing codes, so the remap needs no slot for -1.
    level_codes, dates = index.levels[1].normalize().factorize()
    rows = pd.MultiIndex(
        levels=[index.levels[0], dates],
        codes=[index.codes[0], level_codes.astype(codes.dtype).take(codes)],
        names=index.names,
        verify_integrity=False,
    )
    out = df.copy(deep=False)
    out.index = rows
    return out


def _with_meta(df, freq, index_semantics):
    df.attrs = {**df.attrs, "orvane_meta": {
        "freq": freq, "index_semantics": index_semantics, "output_tz": None, "exchange_tz": None,
        "frame_schema": None,
    }}
    return df


def floor_coerced_daily(df):
    return _with_meta(floor_normalized(df), "1D", "calendar_date")


def floor_coerced_intraday(df):
    return _with_meta(df.copy(deep=False), "1MIN", "timestamp")


# ---------------------------------------------------------------------------
# Cases


def rows_for(size):
    return [
        Row(f"rename_with_map(daily, {size.ids:,}-ID map)", "c.rename_with_map(daily, id_map)",
            "floor", "daily.rename(columns=id_map)"),
        Row("rename_vendor_bars_to_px(vendor)", "c.rename_vendor_bars_to_px(vendor)",
            "floor", "vendor.rename(columns=VENDOR_BAR_TO_PX)"),
        Row("px_to_ohlcv_columns(px)", "c.px_to_ohlcv_columns(px)", "floor", "px.rename(columns=ohlcv)"),
        Row(f"map_px_fields_to_vendor({6 * size.ids:,} fields, m)", "c.map_px_fields_to_vendor(flds, m)",
            "floor", "getter(m)"),
        Row("normalize_daily_index(daily)", "c.normalize_daily_index(daily)",
            "floor", "floor_normalized(daily)", WITHIN_1_5),
        Row('coerce_historical_ohlcv(daily, freq="1D")', 'c.coerce_historical_ohlcv(daily, freq="1D")',
            "floor", "floor_coerced_daily(daily)", WITHIN_1_5),
        Row('coerce_historical_ohlcv(minute, freq="1min")', 'c.coerce_historical_ohlcv(minute, freq="1min")',
            "floor", "floor_coerced_intraday(minute)"),
    ]


def namespace(frames, size):
    return {
        **frames,
        "c": coerce,
        "id_map": {name: f"{name} EQUITY" for name in frames["daily"].columns},
        "VENDOR_BAR_TO_PX": VENDOR_BAR_TO_PX,
        "ohlcv": dict(PX_TO_OHLCV),
        "flds": FIELDS * size.ids,
        "getter": operator.itemgetter(*FIELDS * size.ids),
        "m": {**PX_TO_VENDOR, "NUM_TRDS": "num_trds"},
        "floor_normalized": floor_normalized,
        "floor_coerced_daily": floor_coerced_daily,
        "floor_coerced_intraday": floor_coerced_intraday,
    }


def check_like_for_like(rows, ns):
    """Every floor gives what the module gives, index, values and attrs."""
    for row in rows:
        got, want = eval(row.module, ns), eval(row.ref, ns)  # noqa: S307  (the statements above)
        if isinstance(got, list):
            assert got == list(want), row.case
            continue
        pd.testing.assert_frame_equal(got, want, check_index_type=True)
        assert got.index.equals(want.index) and got.attrs == want.attrs, row.case


# ---------------------------------------------------------------------------


def print_size(size, frames, rows, verdicts):
    daily = frames["daily"]
    print()
    print(f"{size.label}: daily {daily.shape[0]:,} x {daily.shape[1]:,}, "
          f"vendor {frames['vendor'].shape[0]:,} x {frames['vendor'].shape[1]}")
    header = f"  {'case':<46} {'module':>9} {'floor':>9} {'ratio':>6} {'target':>7}"
    print(header)
    print("  " + "-" * (len(header) - 2))
    for row in rows:
        r = row.results
        line = f"  {row.case:<46} {fmt_ns(r['module']):>9} {fmt_ns(r['ref']):>9} {r['ratio_ref']:6.3f}"
        if row.ref_target:
            verdict = row.ref_target.verdict(r["ratio_ref"])
            verdicts.append((verdict, f"{size.label}, {row.case}: module/floor {r['ratio_ref']:.3f} "
                                      f"(target {row.ref_target.text})"))
            line += f" {row.ref_target.text:>7} {verdict}"
        print(line)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats (a smoke run)")
    args = parser.parse_args(argv)
    repeats, seconds = (3, 0.005) if args.quick else (15, 0.02)

    print(f"orvane_data.coerce on real frames - Python {platform.python_version()}, pandas {pd.__version__}, "
          f"{platform.machine()}")
    print("ns per call (median of the repeats), ratio = module / floor (median of the per-repeat ratios)")
    verdicts = []
    for size in SIZES:
        frames = make_frames(size)
        ns = namespace(frames, size)
        rows = rows_for(size)
        check_like_for_like(rows, ns)
        time_rows(rows, ns, seconds, repeats, paired=True)
        print_size(size, frames, rows, verdicts)
        del frames, ns
        gc.collect()

    print_verdicts(verdicts)


if __name__ == "__main__":
    main()
