#!/usr/bin/env python3
"""The command beside what a user would write instead, as whole processes on the same inputs.

    python bench/bench_peers.py                      # 2M minute rows; about two minutes
    python bench/bench_peers.py --cases 2m,20m,daily # also 20M minute rows and 5,000 ids x 2,520 days
    python bench/bench_peers.py --dir /var/tmp/bench # keep the inputs (made once) between runs

The command is `orvane-data IN --out OUT.parquet`. Its peers, each a script
under bench/peers/ that writes the same frame (read back, every peer's
Parquet is checked equal to the command's, metadata included):

  pandas, plain    read_csv, to_datetime, one unstack of the long table
  pandas, best     pyarrow's reader, factorised codes, one scatter per field, no checks
  polars           one pivot per field (only where polars is installed)
  duckdb           one PIVOT per field (only where duckdb is installed)

and, for the larger inputs, the command with --out-dir DIR --split day (each
day's rows converted by a task of a local cluster, 4 workers). The floor,
timed beside them, is the least work any of them does: pyarrow's
multithreaded CSV read and a Parquet write of that table, with their
imports (bench/peers/floor.py); "command / floor" is the command's time
over it. bench/stages.py times the command's stages in one process, for
where the rest goes.

The runs are interleaved (the command, then each peer, over and over), so
that a machine's drift touches them alike; each figure is the median of
--repeat runs. ratio = peer's time / the command's: below 1 the peer is
faster. Peak memory is each process's largest resident size (for --split,
its largest worker), less that of a process that only imports pandas and
pyarrow, beside the CSV's size.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_cli import make_input  # noqa: E402  (the minute bars of the CLI bench)

PEERS = {
    "pandas, plain": ("pandas_plain.py", None),
    "pandas, best": ("pandas_best.py", None),
    "polars": ("polars_pivot.py", "polars"),
    "duckdb": ("duckdb_pivot.py", "duckdb"),
}


def make_daily(path: Path, identifiers: int, days: int) -> None:
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    rng = np.random.default_rng(11)
    dates = np.busday_offset("2016-01-04", np.arange(days), roll="forward")
    text = np.datetime_as_string(dates, unit="D")
    ids = np.array([f"ID{i:05d}" for i in range(identifiers)])
    close = np.round(50 + rng.standard_normal((days, identifiers)).cumsum(axis=0) * 0.5, 2).ravel()
    table = pa.table(
        {
            "date": np.repeat(text, identifiers),
            "id": np.tile(ids, days),
            "open": np.round(close + 0.01, 2),
            "high": np.round(close + 0.5, 2),
            "low": np.round(close - 0.5, 2),
            "close": close,
            "volume": rng.integers(100, 100_000, days * identifiers),
        }
    )
    pa_csv.write_csv(table, str(path), write_options=pa_csv.WriteOptions(quoting_style="none"))


CASES: dict[str, tuple[str, Callable[[Path], None]]] = {
    "2m": ("2,000,000 minute rows (200 ids)", lambda path: make_input(path, 2_000_000, 200)),
    "20m": ("20,000,000 minute rows (2,000 ids)", lambda path: make_input(path, 20_000_000, 2_000)),
    "daily": ("12,600,000 daily rows (5,000 ids x 2,520 days)", lambda path: make_daily(path, 5_000, 2_520)),
}


def timed(command: list[str]) -> tuple[float, int]:
    """Wall seconds and the peak resident size (bytes) of the largest process the command ran."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    assert process.stderr is not None
    error = process.stderr.read().decode()
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{error}")
    return seconds, usage.ru_maxrss * 1024


# Compared in a process of its own: this one stays small, for a process it
# starts reports at least this one's peak as its own (Linux keeps the
# forking process's high-water mark across exec).
COMPARE = """
import sys
import pandas as pd
a, b = pd.read_parquet(sys.argv[1]), pd.read_parquet(sys.argv[2])
try:
    pd.testing.assert_frame_equal(a, b)
except AssertionError as exc:
    print(" ".join(str(exc).split())[:200])
else:
    print("" if a.attrs == b.attrs else f"metadata {b.attrs} instead of {a.attrs}")
"""


def differs(ours: Path, theirs: Path) -> str | None:
    """How a peer's frame differs from the command's, None when it does not."""
    said = subprocess.run([sys.executable, "-c", COMPARE, str(ours), str(theirs)], capture_output=True, text=True,
                          check=True).stdout.strip()
    return said or None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="2m", help="comma-separated: 2m, 20m, daily (default 2m)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", type=Path, help="keep the inputs here (made once) instead of a temporary directory")
    parser.add_argument("--split", action="store_true", help="also time --split day (always for 20m)")
    parser.add_argument("--make", nargs=2, metavar=("CASE", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        CASES[args.make[0]][1](Path(args.make[1]))
        return
    script = Path(sys.executable).parent / "orvane-data"
    python = sys.executable
    baseline = timed([python, "-c", "import pandas, pyarrow, pyarrow.csv, pyarrow.parquet"])[1]
    peers = {name: file for name, (file, module) in PEERS.items() if module is None or importlib.util.find_spec(module)}
    missing = [name for name in PEERS if name not in peers]

    with tempfile.TemporaryDirectory() as scratch:
        directory = args.dir or Path(scratch)
        directory.mkdir(parents=True, exist_ok=True)
        for case in args.cases.split(","):
            title = CASES[case][0]
            source = directory / f"{case}.csv"
            if not source.exists():
                # Made by a process of its own too, for the same reason as COMPARE.
                subprocess.run([python, __file__, "--make", case, str(source)], check=True)
            size = source.stat().st_size
            out = Path(scratch) / case
            out.mkdir(exist_ok=True)
            commands = {
                "orvane-data": [str(script), str(source), "--out", str(out / "ours.parquet"), "-q"],
                "floor": [python, str(HERE / "peers" / "floor.py"), str(source), str(out / "floor.parquet")],
            }
            for name, file in peers.items():
                commands[name] = [python, str(HERE / "peers" / file), str(source), str(out / f"{file}.parquet")]
            if args.split or case == "20m":
                commands["orvane-data --split day"] = [
                    str(script), str(source), "--out-dir", str(out / "split"), "--split", "day", "--workers", "4",
                    "--force", "-q",
                ]
            runs: dict[str, list[tuple[float, int]]] = {name: [] for name in commands}
            for _ in range(args.repeat):
                for name, command in commands.items():
                    runs[name].append(timed(command))
            wrong = {name: differs(out / "ours.parquet", out / f"{file}.parquet") for name, file in peers.items()}
            ours = statistics.median(seconds for seconds, _ in runs["orvane-data"])
            equal = "every peer's frame equal to the command's" if not any(wrong.values()) else "NOT ALL EQUAL"
            print(f"\n{title}: {size / 2**20:,.0f} MiB of CSV; {equal}")
            print(f"{'':<26} {'seconds':>8} {'ratio':>6} {'peak MiB':>9} {'x CSV':>6}")
            for name, figures in runs.items():
                seconds = statistics.median(s for s, _ in figures)
                peak = max(p for _, p in figures) - baseline
                ratio = seconds / ours
                print(f"{name:<26} {seconds:>8.2f} {ratio:>6.2f} {peak / 2**20:>9,.0f} {peak / size:>6.2f}")
            floor = statistics.median(seconds for seconds, _ in runs["floor"])
            best = min(statistics.median(s for s, _ in runs[name]) for name in peers)
            print(f"command / floor: {ours / floor:.2f}; the command ahead of the best peer by {best / ours:.2f}x")
            for name, why in wrong.items():
                if why is not None:
                    print(f"  {name} differs: {why}")
    if missing:
        print(f"\nnot installed, not run: {', '.join(missing)}")
    print(f"imports alone: {baseline / 2**20:.0f} MiB (taken off each peak); cores: {os.cpu_count()}, "
          f"python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
