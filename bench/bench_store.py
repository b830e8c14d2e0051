#!/usr/bin/env python3
"""The store of bars: ingest, a re-delivery's merge, and reads, beside one Parquet file of the same bars.

    python bench/bench_store.py            # 1,000 identifiers x 20 days of minute bars (7.8M bars)
    python bench/bench_store.py --small    # 100 identifiers x 20 days, a smoke run

The inputs are Parquet files of long bars, one per trading day (390 minutes
per identifier, stamps in UTC). Measured in the same run:

- ingest: the 20 files into a new store, on a local Dask cluster already up,
  beside the least work that gives the same bars on disk: converting each
  file (convert_file, in one process) and writing their long rows as one
  Parquet file;
- merge: a re-delivery of the last 3 days with 1 % of the closes revised,
  beside rewriting that one Parquet file with the revised bars in place;
- reads of 10 identifiers x 5 days and of 1 identifier x 20 days
  (Store.read, the frame in the contract) beside reading the whole set's
  frame from one Parquet file (pandas.read_parquet of the frame a
  conversion of every file writes) and beside the same identifiers read
  from that file (its columns are the identifiers), then the dates sliced.

Each figure is the median of --repeat runs; ratio = the store's time / the
other's (below 1 the store is faster). The machine may be shared: the load
average is printed.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

MINUTES = 390


def make_files(directory: str, ids: int, days: int) -> list[str]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    names = np.array([f"ID{i:04d}" for i in range(ids)], dtype=object)
    paths = []
    for number, day in enumerate(pd.bdate_range("2026-10-01", periods=days)):
        rng = np.random.default_rng(number)
        start = day + pd.Timedelta(hours=13, minutes=30)
        stamps = (start + pd.to_timedelta(np.arange(MINUTES), unit="min")).tz_localize("UTC")
        close = 100 + rng.standard_normal(MINUTES * ids).cumsum() / 100
        table = pa.table({
            "datetime": pa.array(np.tile(stamps.as_unit("us").asi8, ids)).cast(pa.timestamp("us", tz="UTC")),
            "id": pa.array(np.repeat(names, MINUTES), pa.string()),
            "open": close, "high": close + 0.05, "low": close - 0.05, "close": close,
            "volume": rng.integers(100, 10_000, MINUTES * ids).astype(np.float64),
        })
        path = os.path.join(directory, f"bars-{day:%Y-%m-%d}.parquet")
        pq.write_table(table, path)
        paths.append(path)
    return paths


def redelivery(paths: list[str], directory: str) -> str:
    """The last 3 days again in one file, with 1 % of the closes revised."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.concat_tables(pq.read_table(path) for path in paths[-3:])
    close = table["close"].to_numpy().copy()
    rng = np.random.default_rng(99)
    close[rng.choice(close.size, close.size // 100, replace=False)] += 0.01
    path = os.path.join(directory, "redelivery.parquet")
    pq.write_table(table.set_column(table.column_names.index("close"), "close", pa.array(close)), path)
    return path


def timed(work: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    times, result = [], None
    for _ in range(repeat):
        started = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - started)
    return statistics.median(times), result


def floor_ingest(paths: list[str], target: str) -> None:
    """Each file converted, and the long rows of all written as one Parquet file."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from orvane_data.convert import convert_file
    from orvane_data.store.layout import layout_of, long_rows

    parts = []
    for path in paths:
        frame = convert_file(path).frame
        parts.append(long_rows(frame, layout_of(frame, "month"), path, "", pd.Timestamp(0, tz="UTC")))
    pq.write_table(pa.concat_tables(parts), target, compression="zstd")


def floor_merge(long_file: str, source: str) -> None:
    """The one file rewritten with the re-delivery's bars in place of those it had."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    from orvane_data.convert import convert_file
    from orvane_data.store.layout import layout_of, long_rows

    frame = convert_file(source).frame
    new = long_rows(frame, layout_of(frame, "month"), source, "", pd.Timestamp(0, tz="UTC"))
    old = pq.read_table(long_file)
    kept = old.filter(pc.invert(pc.is_in(old["stamp"], pc.unique(new["stamp"]))))
    pq.write_table(pa.concat_tables([kept, new]).sort_by([("id", "ascending"), ("stamp", "ascending")]),
                   long_file + ".new", compression="zstd")
    os.replace(long_file + ".new", long_file)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--small", action="store_true", help="100 identifiers instead of 1,000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--partition", choices=("month", "day"), help="default: as the store chooses it")
    # Two workers: the committer of a partition holds its rows (the whole
    # month here) beside the conversions it merges.
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    from orvane_data import batch
    from orvane_data.convert import convert_file, write_frame
    from orvane_data.store import Store

    ids, days = (100 if args.small else 1000), 20
    work = tempfile.mkdtemp(prefix="bench-store-")
    try:
        paths = make_files(work, ids, days)
        again = redelivery(paths, work)
        print(f"{ids:,} identifiers x {days} days of minute bars: {ids * days * MINUTES:,} bars; "
              f"load average {os.getloadavg()[0]:.1f}")
        with batch.open_client(workers=args.workers, quiet=True) as client:
            def ingest() -> None:
                shutil.rmtree(os.path.join(work, "store"), ignore_errors=True)
                Store(os.path.join(work, "store")).ingest(paths, client=client, partition=args.partition)

            ingest_s, _ = timed(ingest, args.repeat)
        long_file = os.path.join(work, "long.parquet")
        floor_s, _ = timed(lambda: floor_ingest(paths, long_file), args.repeat)
        print(f"ingest               {ingest_s:7.2f} s   convert + one Parquet file {floor_s:7.2f} s   "
              f"ratio {ingest_s / floor_s:5.2f}")

        store = Store(os.path.join(work, "store"))
        from orvane_data.store import open_store

        print(f"(a cluster of {args.workers} workers; the store partitioned by {open_store(store.path)[1].partition})")
        before = os.path.join(work, "store-before")
        shutil.copytree(store.path, before)

        def merge() -> None:
            shutil.rmtree(store.path)
            shutil.copytree(before, store.path)
            started = time.perf_counter()
            [outcome] = store.ingest(again)
            merge.seconds.append(time.perf_counter() - started)  # type: ignore[attr-defined]
            merge.outcome = outcome  # type: ignore[attr-defined]

        merge.seconds = []  # type: ignore[attr-defined]
        timed(merge, args.repeat)
        merge_s = statistics.median(merge.seconds)  # type: ignore[attr-defined]
        counts = merge.outcome.counts  # type: ignore[attr-defined]
        rewrite_s, _ = timed(lambda: floor_merge(long_file, again), args.repeat)
        print(f"merge re-delivery    {merge_s:7.2f} s   rewrite the one file      {rewrite_s:7.2f} s   "
              f"ratio {merge_s / rewrite_s:5.2f}   ({counts.new:,} new, {counts.revised:,} revised, "
              f"{counts.unchanged:,} unchanged)")

        whole_file = os.path.join(work, "whole.parquet")
        whole = store.read()
        write_frame(whole, whole_file)
        whole_s, _ = timed(lambda: pd.read_parquet(whole_file), args.repeat)
        store_whole_s, _ = timed(store.read, args.repeat)
        print(f"read the whole set   {store_whole_s:7.3f} s   from one file            {whole_s:7.3f} s   "
              f"ratio {store_whole_s / whole_s:5.2f}")
        stamps = whole.index.levels[1]
        dates = stamps.normalize().unique()
        for label, wanted, first, last in (
            ("10 ids x 5 days", [f"ID{i:04d}" for i in range(0, ids, ids // 10)], dates[-5], dates[-1]),
            ("1 id x 20 days", ["ID0007"], dates[0], dates[-1]),
        ):
            start, end = f"{first:%Y-%m-%d}", f"{last:%Y-%m-%d}"
            read_s, frame = timed(lambda: store.read(ids=wanted, start=start, end=end), args.repeat)

            def from_file() -> pd.DataFrame:
                part = pd.read_parquet(whole_file, columns=wanted)
                level = part.index.get_level_values(1)
                return part[(level >= first) & (level < last + pd.Timedelta(days=1))]

            columns_s, same = timed(from_file, args.repeat)
            assert frame.shape == same.shape, (frame.shape, same.shape)
            print(f"read {label:16s}{read_s:7.3f} s   vs the whole set: from the store {read_s / store_whole_s:5.2f}, "
                  f"from one file {read_s / whole_s:5.2f}   vs its columns from that file ({columns_s:.3f} s) "
                  f"{read_s / columns_s:5.2f}")
        del convert_file
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
