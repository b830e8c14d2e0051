#!/usr/bin/env python3
"""Adjusting and resampling beside the least pandas work that gives the same frame, in the same run.

    python bench/bench_transform.py            # a year of minute bars x 500 ids, 20 years x 5,000 ids
    python bench/bench_transform.py --small    # a month x 50 ids, 2 years x 500 ids: a smoke run

The cases:
  5MIN   a year of XNYS minute bars (every trading minute, half days
         included) for 500 identifiers, to 5MIN with the XNYS calendar;
         floor: per field, pandas' groupby on the stamps floored to 5
         minutes (XNYS opens and closes on five-minute marks, so the floored
         clock is the session's own buckets), first/max/min/last/sum, the
         six fields put together into one frame as ours is;
  1D     the same bars to one bar per session with the calendar; floor: the
         same groupby on the stamps' dates in New York;
  adjust 20 years of business-day bars for 5,000 identifiers and 20,000
         actions (splits and dividends), back-adjusted; floor: the factors
         in pandas, the last close before each ex-date from a forward-filled
         close shifted by one row, the product of each day's factors by a
         groupby, a reversed cumulative product of their table, then each
         field scaled and the frame put back together.

Every result is checked equal to its floor's before the times are taken.
Each time is the best of the repeats; ratio = ours / pandas' (below 1 is
faster than pandas).
"""

from __future__ import annotations

import argparse
import gc
import platform
import sys
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

import orvane_data  # noqa: E402
from orvane_data.transform._bars import Bars, frame_of  # noqa: E402

FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
RULES = {"PX_OPEN": "first", "PX_HIGH": "max", "PX_LOW": "min", "PX_LAST": "last", "PX_VOLUME": "sum", "NUM_TRDS": "sum"}


def _frame(stamps: pd.DatetimeIndex, n_ids: int, meta: dict[str, object], level: str, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    shape = (len(stamps), n_ids)
    close = 50.0 * np.exp(np.cumsum(rng.normal(0, 0.001, shape), axis=0))
    open_ = close * (1 + rng.normal(0, 0.0005, shape))
    fields = {
        "PX_OPEN": open_,
        "PX_HIGH": np.maximum(open_, close) * 1.001,
        "PX_LOW": np.minimum(open_, close) * 0.999,
        "PX_LAST": close,
        "PX_VOLUME": rng.integers(100, 10_000, shape).astype(np.float64),
        "NUM_TRDS": rng.integers(1, 100, shape).astype(np.float64),
    }
    missing = rng.random(shape) < 0.02  # a few bars missing, as in real data
    for block in fields.values():
        block[missing] = np.nan
    ids = pd.Index([f"ID{n:05d}" for n in range(n_ids)], name="ID")
    return frame_of(Bars(stamps, ids, fields, level, dict(meta), {}))


def minute_frame(days: int, n_ids: int) -> pd.DataFrame:
    import exchange_calendars as xc

    calendar = xc.get_calendar("XNYS", start="2025-01-01", end="2026-12-31")
    sessions = calendar.sessions[-days - 30 : -30]
    minutes = calendar.sessions_minutes(sessions[0], sessions[-1]).tz_convert("America/New_York").as_unit("us")
    meta = {"freq": "1MIN", "index_semantics": "timestamp", "output_tz": "America/New_York", "exchange_tz": None,
            "frame_schema": None}
    return _frame(pd.DatetimeIndex(minutes, name="DATETIME"), n_ids, meta, "DATETIME", 1)


def daily_frame(years: int, n_ids: int) -> pd.DataFrame:
    days = pd.bdate_range(end="2026-12-24", periods=252 * years, name="DATE").as_unit("us")
    meta = {"freq": "1D", "index_semantics": "calendar_date", "output_tz": None, "exchange_tz": None,
            "frame_schema": None}
    return _frame(days, n_ids, meta, "DATE", 2)


def actions_for(frame: pd.DataFrame, count: int) -> pd.DataFrame:
    rng = np.random.default_rng(3)
    dates = frame.index.levels[1]
    ids = frame.columns
    picks = np.unique(np.stack([rng.integers(0, len(ids), count * 2), rng.integers(1, len(dates), count * 2)]), axis=1)
    picks = picks[:, rng.permutation(picks.shape[1])[:count]]
    split = rng.random(picks.shape[1]) < 0.3
    value = np.where(split, rng.choice(["2:1", "3:2", "3:1", "1:2"], picks.shape[1]),
                     np.round(rng.uniform(0.01, 0.3, picks.shape[1]), 2).astype(str))
    return pd.DataFrame({"id": ids[picks[0]], "ex_date": dates[picks[1]].strftime("%Y-%m-%d"),
                         "kind": np.where(split, "split", "dividend"), "value": value})


def pandas_roll(frame: pd.DataFrame, key: Callable[[pd.DatetimeIndex], pd.Index]) -> pd.DataFrame:
    """The same frame by pandas: a groupby per field on a key per stamp, the fields put together."""
    out = {}
    for field in FIELDS:
        grouped = frame.xs(field).groupby(key(frame.xs(field).index))
        rule = RULES[field]
        out[field] = grouped.sum(min_count=1) if rule == "sum" else getattr(grouped, rule)()
    return pd.concat(out, names=["FLDS"])


def pandas_adjust(frame: pd.DataFrame, actions: pd.DataFrame) -> pd.DataFrame:
    dates = frame.xs("PX_LAST").index
    close = frame.xs("PX_LAST")
    before = close.ffill().shift(1)  # the last close before each day
    ex = pd.to_datetime(actions["ex_date"]).to_numpy().astype(f"datetime64[{dates.unit}]")
    row = dates.searchsorted(ex)
    kept = actions[row > 0].reset_index(drop=True)
    row = row[row > 0]
    value = kept["value"].map(lambda text: eval(text.replace(":", "/"))).to_numpy()  # noqa: S307 (bench input)
    split = (kept["kind"] == "split").to_numpy()
    closes = before.to_numpy()[row, before.columns.get_indexer(kept["id"])]
    factor = np.where(split, 1 / value, 1 - value / closes)

    def table(which: np.ndarray) -> pd.DataFrame:
        steps = pd.DataFrame({"row": row[which] - 1, "id": kept["id"][which].to_numpy(), "f": factor[which]})
        by_day = steps.groupby(["row", "id"])["f"].prod().unstack()
        by_day = by_day.reindex(index=range(len(dates)), columns=close.columns).fillna(1.0)
        return by_day.iloc[::-1].cumprod().iloc[::-1].set_axis(dates)

    price, shares = table(np.ones(len(row), bool)), table(split)
    parts = {field: frame.xs(field) * price if field.startswith("PX_") and field != "PX_VOLUME" else frame.xs(field)
             for field in FIELDS}
    parts["PX_VOLUME"] = frame.xs("PX_VOLUME") / shares
    return pd.concat(parts, names=["FLDS"])


def best(run: Callable[[], object], repeats: int) -> float:
    times = []
    for _ in range(repeats):
        gc.collect()
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def check_roll(ours: pd.DataFrame, theirs: pd.DataFrame) -> None:
    # Every bucket of these bars has a bar, so the two frames have the same rows.
    assert ours.shape == theirs.shape, (ours.shape, theirs.shape)
    np.testing.assert_allclose(ours.to_numpy(), theirs.to_numpy(), rtol=1e-12)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="a month x 50 ids and 2 years x 500 ids")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    days, minute_ids, years, daily_ids, count = (21, 50, 2, 500, 2_000) if args.small else (252, 500, 20, 5_000, 20_000)
    print(f"Python {platform.python_version()}, pandas {pd.__version__}, numpy {np.__version__}")
    rows = []

    minutes = minute_frame(days, minute_ids)
    print(f"minute bars: {len(minutes.index.levels[1]):,} stamps x {minute_ids} ids")
    floor_5 = lambda: pandas_roll(minutes, lambda index: index.floor("5min"))  # noqa: E731
    ours_5 = lambda: orvane_data.resample(minutes, "5MIN", calendar="XNYS")  # noqa: E731
    check_roll(ours_5(), floor_5())
    rows.append(("5MIN, XNYS", best(ours_5, args.repeats), best(floor_5, args.repeats)))
    floor_d = lambda: pandas_roll(minutes, lambda index: index.tz_localize(None).normalize())  # noqa: E731
    ours_d = lambda: orvane_data.resample(minutes, "1D", calendar="XNYS")  # noqa: E731
    check_roll(ours_d(), floor_d())
    rows.append(("1D, XNYS", best(ours_d, args.repeats), best(floor_d, args.repeats)))
    del minutes, floor_5, ours_5, floor_d, ours_d
    gc.collect()

    daily = daily_frame(years, daily_ids)
    actions = actions_for(daily, count)
    print(f"daily bars: {len(daily.index.levels[1]):,} days x {daily_ids:,} ids, {len(actions):,} actions")
    ours_a = lambda: orvane_data.adjust(daily, actions)  # noqa: E731
    floor_a = lambda: pandas_adjust(daily, actions)  # noqa: E731
    np.testing.assert_allclose(ours_a().to_numpy(), floor_a().to_numpy(), rtol=1e-9)
    rows.append((f"adjust, {count:,} actions", best(ours_a, args.repeats), best(floor_a, args.repeats)))

    print(f"\n{'case':<24} {'ours, s':>9} {'pandas, s':>10} {'ratio':>7}")
    for name, ours, theirs in rows:
        print(f"{name:<24} {ours:>9.3f} {theirs:>10.3f} {ours / theirs:>7.2f}")


if __name__ == "__main__":
    main()
