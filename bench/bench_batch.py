#!/usr/bin/env python3
"""Batch conversion on a local Dask cluster beside a single-process loop over the same files.

    python bench/bench_batch.py                  # 48 files, 1, 2, 4 and 8 workers
    python bench/bench_batch.py --files 8 --workers 1 2 --repeat 1   # a smoke run

Each file is one day of minute bars (390 per identifier) for 500 identifiers,
as a CSV of about 15 MB. The floor is the least work that gives the same
outputs: one process calling convert_file and write_frame on each file in
turn, no cluster. Each batch is timed on a cluster that is already up, its
workers warmed by one conversion (the cluster's start is printed apart), and
the peak resident memory of every worker process is read from the workers
themselves afterwards. The loop and the one-file conversion run in fresh
processes of their own, so their peaks are theirs alone.

The loop runs twice: as a user would run it, where Arrow's thread pool
(CSV reading, Parquet writing) uses every core, and with that pool held to
one thread (OMP_NUM_THREADS=1), the work of one core. Speedups are against
the first. A local cluster gives each worker OMP_NUM_THREADS = cores //
workers, so one or two workers use spare cores the same way.

The machine may be shared: the load average is printed beside each figure.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

IDENTIFIERS = 500
MINUTES = 390  # 09:30 to 16:00


def make_files(directory: str, count: int) -> list[str]:
    """``count`` CSV files, one trading day of minute bars each, for IDENTIFIERS identifiers."""
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    ids = np.array([f"ID{i:04d}" for i in range(IDENTIFIERS)])
    days = pd.bdate_range("2026-10-01", periods=count)
    paths = []
    for number, day in enumerate(days):
        path = os.path.join(directory, f"bars-{day:%Y-%m-%d}.csv")
        paths.append(path)
        if os.path.exists(path):
            continue
        rng = np.random.default_rng(number)
        stamps = (day + pd.Timedelta(hours=9, minutes=30) + pd.to_timedelta(np.arange(MINUTES), unit="min"))
        rows = MINUTES * IDENTIFIERS
        close = (100 + rng.standard_normal(rows).cumsum() * 0.01).round(4)
        table = pa.table(
            {
                "datetime": np.repeat(stamps.strftime("%Y-%m-%d %H:%M:%S").to_numpy(dtype=object), IDENTIFIERS),
                "id": np.tile(ids, MINUTES),
                "open": close,
                "high": (close + 0.05).round(4),
                "low": (close - 0.05).round(4),
                "close": close,
                "volume": rng.integers(100, 100_000, rows),
                "num_trds": rng.integers(1, 500, rows),
            }
        )
        pa_csv.write_csv(table, path + ".tmp")
        os.replace(path + ".tmp", path)
    return paths


def peak_mib() -> float:
    """This process's peak resident memory (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def loop(paths: list[str], out_dir: str) -> None:
    """The floor, in this (fresh) process: one file after another; prints seconds and peak."""
    from orvane_data.reading.source import stem
    from orvane_data.batch import OUTPUT_SUFFIX
    from orvane_data.convert import convert_file, write_frame

    started = time.perf_counter()
    for path in paths:
        converted = convert_file(path)
        write_frame(converted.frame, os.path.join(out_dir, stem(path) + OUTPUT_SUFFIX))
        del converted
    print(json.dumps({"seconds": time.perf_counter() - started, "peak_mib": peak_mib()}))


def in_fresh_process(paths: list[str], out_dir: str, **env: str) -> dict[str, float]:
    command = [sys.executable, __file__, "--loop", out_dir, *paths]
    done = subprocess.run(command, check=True, capture_output=True, text=True, env={**os.environ, **env})
    return dict(json.loads(done.stdout.strip().splitlines()[-1]))


def load() -> str:
    return "/".join(f"{value:.1f}" for value in os.getloadavg())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=48)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each; the median is printed")
    parser.add_argument("--dir", help="where the inputs are made (and kept); default: a temporary directory")
    parser.add_argument("--loop", metavar="OUT_DIR", help=argparse.SUPPRESS)
    parser.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.loop is not None:
        loop(args.paths, args.loop)
        return

    from orvane_data import batch

    work = tempfile.mkdtemp(prefix="orvane-bench-batch-")
    try:
        inputs_dir = args.dir or os.path.join(work, "in")
        os.makedirs(inputs_dir, exist_ok=True)
        started = time.perf_counter()
        paths = make_files(inputs_dir, args.files)
        sizes = [os.path.getsize(path) for path in paths]
        print(
            f"{len(paths)} files of {MINUTES} minute bars x {IDENTIFIERS} identifiers "
            f"({MINUTES * IDENTIFIERS:,} rows, {statistics.mean(sizes) / 2**20:.1f} MiB each, "
            f"{sum(sizes) / 2**20:.0f} MiB in all), ready in {time.perf_counter() - started:.1f}s"
        )
        print(f"{os.cpu_count()} cores, {batch.cores()} usable; load average (1/5/15 min) {load()}")
        out_dir = os.path.join(work, "out")
        os.makedirs(out_dir)

        one = in_fresh_process(paths[:1], out_dir)
        floors = [in_fresh_process(paths, out_dir) for _ in range(args.repeat)]
        floor = statistics.median(run["seconds"] for run in floors)
        rows = [("loop, 1 process", "-", floor, 1.0, max(run["peak_mib"] for run in floors), "-", load())]
        # The same loop on one core: Arrow's pool held to one thread, as
        # Dask holds it in a worker that has no cores to spare.
        narrow = [in_fresh_process(paths, out_dir, OMP_NUM_THREADS="1") for _ in range(args.repeat)]
        seconds = statistics.median(run["seconds"] for run in narrow)
        rows.append(("loop, 1 process, 1 thread", "-", seconds, floor / seconds,
                     max(run["peak_mib"] for run in narrow), "-", load()))

        for workers in args.workers:
            began = time.perf_counter()
            with batch.open_client(workers=workers) as client:
                up = time.perf_counter() - began
                # Warm every worker (imports, first allocations) on one file.
                warm = batch.plan(paths[:1], out_dir, force=True).jobs[0]
                client.gather([client.submit(batch.run_job, warm, pure=False, workers=[address])
                               for address in client.scheduler_info()["workers"]])
                times = []
                for _ in range(args.repeat):
                    report = batch.convert(paths, out_dir, client=client, force=True)
                    assert report.ok, report.failed
                    times.append(report.seconds)
                peaks = client.run(peak_mib)
            seconds = statistics.median(times)
            rows.append((f"batch, {workers} worker{'s' if workers > 1 else ''}", f"{up:.1f}", seconds,
                         floor / seconds, max(peaks.values()), f"{statistics.mean(peaks.values()):.0f}", load()))

        print(f"one file alone, fresh process: {one['seconds']:.2f}s, peak {one['peak_mib']:.0f} MiB")
        print()
        print("| run | cluster start s | convert 48 files s (median) | speedup vs loop | peak MiB per process (max) "
              "| (mean) | load after |".replace("48", str(len(paths))))
        print("|---|---:|---:|---:|---:|---:|---|")
        for name, up_text, seconds, speedup, peak, mean, after in rows:
            print(f"| {name} | {up_text} | {seconds:.2f} | {speedup:.2f}x | {peak:.0f} | {mean} | {after} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
