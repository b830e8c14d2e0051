#!/usr/bin/env python3
"""Reading a column's distinct text stamps, beside the floor.

    python bench/bench_stamps.py                 # 10,000 distinct minutes per layout
    python bench/bench_stamps.py --stamps 1000

The column of a 2,000,000-row file of minute bars (200 identifiers x 10,000
minutes) has 10,000 distinct stamps, and those are what is read. The floor
is the least work that gives the same instants: pandas' strict parse with
the layout written out by hand (``pd.to_datetime(values, format=...)``).
Against it, ``stamps.read_stamps``, which finds the layout, checks it on
every value and reads what its directives say (a time alone, a missing
year, a two-digit year). Each figure is the median of --repeat runs.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

import numpy as np
import pandas as pd

from orvane_data.shaping.stamps import read_stamps


def layouts(count: int) -> list[tuple[str, list[str], str, dict[str, object]]]:
    minutes = pd.date_range("2026-01-02 09:30", periods=count, freq="min")
    offsets = pd.DatetimeIndex(minutes).tz_localize("America/New_York")
    return [
        ("ISO date-times", list(minutes.strftime("%Y-%m-%d %H:%M:%S")), "%Y-%m-%d %H:%M:%S", {}),
        ("ISO with T and Z", list(minutes.strftime("%Y-%m-%dT%H:%M:%SZ")), "%Y-%m-%dT%H:%M:%S%z", {}),
        ("one UTC offset", list(offsets.strftime("%Y-%m-%d %H:%M:%S%z")), "%Y-%m-%d %H:%M:%S%z", {}),
        ("d/m/y", list(minutes.strftime("%d/%m/%Y %H:%M")), "%d/%m/%Y %H:%M", {"dayfirst": True}),
        ("two-digit years", list(minutes.strftime("%d-%b-%y %H:%M")), "%d-%b-%y %H:%M", {"pivot_year": 1950}),
    ]


def median_time(work: Callable[[], object], repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stamps", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    print(f"{'layout':<18} {'floor ms':>9} {'read ms':>9} {'ratio':>6}")
    for name, texts, form, options in layouts(args.stamps):
        values = pd.Index(texts)
        floor = median_time(lambda: pd.to_datetime(values, format=form, utc="%z" in form), args.repeat)
        read = median_time(lambda: read_stamps(values, "datetime", **options), args.repeat)  # type: ignore[arg-type]
        got = read_stamps(values, "datetime", **options).instants  # type: ignore[arg-type]
        assert len(got) == len(values) and not np.asarray(got.isna()).any()
        print(f"{name:<18} {floor * 1e3:9.2f} {read * 1e3:9.2f} {read / floor:6.2f}")


if __name__ == "__main__":
    main()
