#!/usr/bin/env python3
"""Where a conversion's time goes: each stage of the command's data path timed in one process.

    python bench/stages.py IN.csv [--repeat 3]

The stages are the ones convert_file runs, in its order, then the write of
the Parquet output; each figure is the best of --repeat runs in this
process (warm: the imports are timed once, apart), beside the floor of the
same run, pyarrow's CSV read and Parquet write of the file's own table.
Make an input with `python bench/bench_peers.py --make 2m IN.csv`.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from collections.abc import Callable
from typing import Any

started = time.perf_counter()
import pyarrow.csv as pa_csv  # noqa: E402
import pyarrow.parquet as pq  # noqa: E402

from orvane_data import extras  # noqa: E402
from orvane_data.convert import read_stamp_axis  # noqa: E402
from orvane_data.output import write_frame  # noqa: E402
from orvane_data.reading.plan import plan_input  # noqa: E402
from orvane_data.shaping.frame import coerced  # noqa: E402
from orvane_data.shaping.frequency import settle_freq  # noqa: E402
from orvane_data.shaping.grid import identifiers, one_bar_per_cell  # noqa: E402

IMPORTS = time.perf_counter() - started


def stages(source: str, target: str) -> dict[str, float]:
    """One conversion and its write, each stage's seconds."""
    took: dict[str, float] = {}
    last = time.perf_counter()

    def mark(name: str) -> None:
        nonlocal last
        now = time.perf_counter()
        took[name] = now - last
        last = now

    plan = plan_input(source, _options())
    mark("plan (options, header, columns)")
    columns = plan.columns
    table = plan.reader.read(columns.to_read, text=columns.text)
    mark("read (pyarrow's CSV reader)")
    columns, stamps = read_stamp_axis(table, columns, plan.stamps)
    mark("stamps (text codes, parsed)")
    ids = identifiers(table, columns.id, columns.one, columns.named_by)
    mark("identifiers")
    grid = one_bar_per_cell(stamps.codes, stamps.instants, ids, plan.label, columns.unjoined_time)
    mark("grid (one bar per cell)")
    freq = settle_freq(plan.run.options.freq, stamps.instants, stamps.wall, grid.counted_steps(), ids.names)
    mark("frequency")
    if freq.intraday:
        level_name, level = "DATETIME", stamps.in_zone(plan.run.options.output_tz, plan.stamps.exchange_zone)
    else:
        level_name, (date_codes, level) = "DATE", stamps.dates()
        if date_codes is not stamps.codes:
            grid = one_bar_per_cell(date_codes, level, ids, plan.label, columns.unjoined_time)
    mark("stamp level")
    converted = coerced(table, columns, grid, level, level_name, ids, plan.coercion(freq.code))
    mark("frame (numbers, scatter, coerce)")
    write_frame(converted.frame, target)
    mark("write (Arrow table, Parquet)")
    return took


def _options() -> Any:
    from orvane_data.reading.options import Options

    return Options()


def floor(source: str, target: str) -> dict[str, float]:
    took: dict[str, float] = {}
    began = time.perf_counter()
    table = pa_csv.read_csv(source)
    took["read"] = time.perf_counter() - began
    began = time.perf_counter()
    pq.write_table(table, target)
    took["write"] = time.perf_counter() - began
    return took


def best(run: Callable[[str, str], dict[str, float]], source: str, target: str, repeat: int) -> dict[str, float]:
    runs = [run(source, target) for _ in range(repeat)]
    return {name: min(figures[name] for figures in runs) for name in runs[0]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    extras.use_system_allocator()  # as the command runs
    with tempfile.TemporaryDirectory() as scratch:
        ours = best(stages, args.source, os.path.join(scratch, "ours.parquet"), args.repeat)
        least = best(floor, args.source, os.path.join(scratch, "floor.parquet"), args.repeat)
    total, floor_total = sum(ours.values()), sum(least.values())
    print(f"{args.source}: {os.path.getsize(args.source) / 2**20:,.0f} MiB; imports {IMPORTS:.2f}s (once, apart)")
    print(f"{'stage':<36} {'seconds':>8} {'share':>6}")
    for name, seconds in ours.items():
        print(f"{name:<36} {seconds:>8.3f} {seconds / total:>6.0%}")
    print(f"{'all':<36} {total:>8.3f}")
    print(f"{'floor: read, write':<36} {floor_total:>8.3f}  ({least['read']:.3f} + {least['write']:.3f})")
    print(f"command's stages / floor: {total / floor_total:.2f}")


if __name__ == "__main__":
    main()
