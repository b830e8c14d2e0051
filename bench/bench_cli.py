#!/usr/bin/env python3
"""The command line's conversion on a 2,000,000-row file of minute bars, beside the floor.

    python bench/bench_cli.py                  # 200 identifiers x 10,000 minutes
    python bench/bench_cli.py --rows 200000    # a smaller file, for a smoke run

The floor is the least pandas work that gives the same frame: read the CSV
(pandas with the pyarrow engine, which also parses the ISO stamps), make the
stamps datetimes, and pivot the long table to (FLDS, DATETIME) x ID. It
writes nothing. Against it:

  to Parquet   convert_file + write_frame("....parquet")   target: within 2x
  to CSV       convert_file + write_frame("....csv")       target: within 3x
  memory       the peak resident size a conversion adds, beside the input's
               in-memory size (the long table as pandas reads it)
                                                           target: within 3x
  --check      convert + write .parquet + quality.check, without and with
               the XNYS calendar (the calendar library's import and the
               calendar's making included), beside convert + write .parquet
                                                           target: 1.2x, and 1.2x more
                                                           with the calendar

Each timing is the median of --repeat runs, each run in a fresh process
(so that one run's memory and caches do not help the next), timed inside
that process from the start of the work to its end. The old CSV writer
(DataFrame.to_csv of the wide frame) is shown for reference.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import Any

FIELDS = ["open", "high", "low", "close", "volume", "num_trds"]


def make_input(path: Path, rows: int, identifiers: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    minutes = rows // identifiers
    rng = np.random.default_rng(7)
    # Trading minutes 09:30-15:59 on consecutive weekdays.
    days = np.busday_offset("2026-01-02", np.arange(minutes // 390 + 1), roll="forward")
    stamps = (days.astype("datetime64[m]")[:, None] + np.timedelta64(570, "m") + np.arange(390)).ravel()[:minutes]
    text = np.datetime_as_string(stamps, unit="s")
    text = np.char.replace(text, "T", " ")
    ids = np.array([f"ID{i:04d}" for i in range(identifiers)])
    close = np.round(50 + rng.standard_normal((minutes, identifiers)).cumsum(axis=0) * 0.05, 2)
    table = pa.table(
        {
            "datetime": np.repeat(text, identifiers),
            "id": np.tile(ids, minutes),
            "open": np.round(close.ravel() + 0.01, 2),
            "high": np.round(close.ravel() + 0.05, 2),
            "low": np.round(close.ravel() - 0.05, 2),
            "close": close.ravel(),
            "volume": rng.integers(100, 10_000, minutes * identifiers),
            "num_trds": rng.integers(1, 100, minutes * identifiers),
        }
    )
    pa_csv.write_csv(table, str(path), write_options=pa_csv.WriteOptions(quoting_style="none"))


# Each case runs in its own process and prints one JSON line.
CASE = textwrap.dedent(
    """
    import json, sys, time
    import pandas as pd
    from orvane_data.convert import convert_file, write_frame
    case, source, target = sys.argv[1:4]

    def status_kib(key):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])

    def rss_kib():
        return status_kib("VmRSS")

    import pyarrow, pyarrow.csv, pyarrow.parquet  # imported by every case; not part of its memory
    if case != "floor":
        from orvane_data import extras
        extras.use_system_allocator()  # as the command does in its own process
    before = rss_kib()
    started = time.perf_counter()
    if case == "floor":
        long = pd.read_csv(source, engine="pyarrow")
        long["datetime"] = pd.to_datetime(long["datetime"])
        wide = long.pivot(index="datetime", columns="id")
        fields = list(dict.fromkeys(wide.columns.get_level_values(0)))
        frame = pd.concat({f: wide[f] for f in fields}, names=["FLDS"])
        extra = {"input_bytes": int(long.memory_usage(deep=True).sum()), "shape": list(frame.shape)}
    elif case == "pandas_csv":
        frame = convert_file(source).frame
        extra = {"shape": list(frame.shape)}
        started = time.perf_counter()
        frame.to_csv(target)
    elif case in ("check", "check_calendar"):
        from orvane_data import quality
        converted = convert_file(source)
        write_frame(converted.frame, target)
        checking = time.perf_counter()
        report = quality.check(converted.frame, calendar="XNYS" if case == "check_calendar" else None)
        extra = {"shape": list(converted.frame.shape), "check_seconds": time.perf_counter() - checking,
                 "findings": report.counts}
    else:
        converted = convert_file(source)
        write_frame(converted.frame, target)
        extra = {"shape": list(converted.frame.shape)}
    seconds = time.perf_counter() - started
    # This process's own peak: ru_maxrss would also count the image of the
    # process that forked it, as it was before the exec.
    peak = status_kib("VmHWM")
    print(json.dumps({"seconds": seconds, "added_bytes": (peak - before) * 1024, **extra}))
    """
)


def run_case(case: str, source: Path, target: Path) -> dict[str, Any]:
    proc = subprocess.run(
        [sys.executable, "-c", CASE, case, str(source), str(target)], capture_output=True, text=True, check=True
    )
    return json.loads(proc.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--identifiers", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", type=Path, help="keep the input here (made once) instead of a temporary directory")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        directory = args.dir or Path(scratch)
        directory.mkdir(parents=True, exist_ok=True)
        source = directory / f"minutes-{args.rows}x{args.identifiers}.csv"
        if not source.exists():
            make_input(source, args.rows, args.identifiers)
        print(f"input: {source.name}, {source.stat().st_size / 2**20:.0f} MiB on disk")
        # The checks right after the conversion they are compared with, and
        # the frame's to_csv (the heaviest, by far) last.
        cases = {
            "floor": directory / "unused",
            "parquet": directory / "out.parquet",
            "check": directory / "out-check.parquet",
            "check_calendar": directory / "out-check-calendar.parquet",
            "csv": directory / "out.csv",
            "pandas_csv": directory / "out-pandas.csv",
        }
        results: dict[str, list[dict[str, Any]]] = {case: [] for case in cases}
        for _ in range(args.repeat):
            # interleaved, so that a drift of the machine's speed hits every case alike
            for case, target in cases.items():
                results[case].append(run_case(case, source, target))

    def median(case: str, key: str) -> float:
        return float(statistics.median(run[key] for run in results[case]))

    floor = median("floor", "seconds")
    input_bytes = results["floor"][0]["input_bytes"]
    print(f"output frame: {results['parquet'][0]['shape']} (rows x identifiers)")
    print(f"input in memory (the long table as pandas reads it): {input_bytes / 2**20:.0f} MiB\n")
    print(f"{'case':<34} {'seconds':>8} {'x floor':>8} {'target':>7} {'peak added':>11} {'x input':>8}")
    rows = [
        ("floor: read, parse stamps, pivot", "floor", None),
        ("convert + write .parquet", "parquet", 2.0),
        ("convert + write .csv", "csv", 3.0),
        ("(DataFrame.to_csv of the frame alone)", "pandas_csv", None),
    ]
    for label, case, target in rows:
        seconds = median(case, "seconds")
        added = median(case, "added_bytes")
        print(
            f"{label:<34} {seconds:>8.2f} {seconds / floor:>8.2f} {'' if target is None else f'{target:.0f}x':>7} "
            f"{added / 2**20:>8.0f} MiB {added / input_bytes:>8.2f}"
        )
    print("\nmemory target: within 3x the input's in-memory size, for the conversions")

    # The checks beside the conversion they follow (convert + write .parquet).
    converting = median("parquet", "seconds")
    print(f"\n{'check':<34} {'seconds':>8} {'x convert':>10} {'target':>7} {'check alone':>12}")
    for label, case, target in (
        ("convert + write .parquet", "parquet", None),
        ("... + check", "check", 1.2),
        ("... + check --calendar XNYS", "check_calendar", 1.44),
    ):
        seconds = median(case, "seconds")
        alone = "" if case == "parquet" else f"{median(case, 'check_seconds'):.3f} s"
        print(f"{label:<34} {seconds:>8.2f} {seconds / converting:>10.2f} {'' if target is None else f'{target:.2f}x':>7} {alone:>12}")
    found = results["check_calendar"][0]["findings"]
    print("findings with the calendar:", ", ".join(f"{number:,} {kind}" for kind, number in found.items() if number) or "none")
    print(f"cores: {os.cpu_count()}, python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
