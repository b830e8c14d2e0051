"""The command line's batch mode: several inputs, one Parquet file each in --out-dir.

A thin layer over the runs' driver (:func:`orvane_data.runs.driver.drive`): its options, the
progress bar, the list of failed inputs and the summary line.
"""

from __future__ import annotations

import argparse
import os
import time
from typing import IO, TYPE_CHECKING

from orvane_data._cli import quality as _cli_quality
from orvane_data._cli import transform as _cli_transform
from orvane_data._cli.common import PROG, count, whole_number
from orvane_data.errors import InputError, printable
from orvane_data.runs.periods import PERIODS

if TYPE_CHECKING:
    from orvane_data import batch
    from orvane_data.reading.options import Options

BAR_WIDTH = 30
# Redraws of the bar at most this often; a batch of many small inputs
# finishes tasks faster than a terminal is worth updating.
REDRAW_SECONDS = 0.1


_positive = whole_number(1)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "batch mode",
        "With --out-dir every input (a file, a directory of text and Parquet files, or a quoted glob\n"
        "pattern) is converted by one task on a Dask cluster into DIR/<input stem>.parquet, the frame\n"
        "the single-file command writes for it, with its orvane_meta. A bad input fails alone: the\n"
        "others are written and the run exits with status 2, listing each failed input.",
    )
    group.add_argument("--out-dir", metavar="DIR", help="convert every input into DIR/<input stem>.parquet")
    group.add_argument(
        "--workers",
        type=_positive,
        metavar="N",
        help="worker processes of the local cluster; default: one per core, at most one per input (with "
        "--split, one per core)",
    )
    group.add_argument("--threads-per-worker", type=_positive, metavar="N", help="threads per worker process; default 1")
    group.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster at this address (tcp://HOST:PORT), whose workers see the same paths; "
        "default: $DASK_SCHEDULER_ADDRESS, else a local cluster",
    )
    group.add_argument(
        "--options-file",
        metavar="FILE",
        help="options per input, as TOML: [[inputs]] tables, each a glob (glob = \"eu/*.csv\") and the options "
        "for the inputs it matches (sep = \";\"); the first table that matches an input sets its options over the "
        "command line's, which still give it every option the table does not set",
    )
    group.add_argument(
        "--split",
        choices=tuple(PERIODS),
        help="for inputs larger than memory: read each text input once, by lines, and convert the rows of each "
        "day, month or year as a task of its own into DIR/<input stem>/<period>.parquet",
    )
    group.add_argument(
        "--force",
        action="store_true",
        help="convert every input again (default: skip those whose output was made from the input as it is, "
        "with the same options)",
    )


class _Bar:
    """done/total and the failures so far, redrawn in place on a terminal."""

    def __init__(self, err: IO[str]) -> None:
        self.err = err
        self.drawn = 0.0
        self.shown = False

    def __call__(self, done: int, total: int, failed: int) -> None:
        now = time.monotonic()
        if done < total and now - self.drawn < REDRAW_SECONDS:
            return
        self.drawn = now
        filled = BAR_WIDTH * done // total if total else BAR_WIDTH
        bar = "#" * filled + "." * (BAR_WIDTH - filled)
        self.err.write(f"\r{PROG}: [{bar}] {done}/{total} inputs, {failed} failed")
        self.err.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.err.write("\r\x1b[K")
            self.err.flush()
            self.shown = False


# How the summary line says why existing outputs were made again.
_REDONE = {
    "changed": "changed",
    "other options": "with other options",
    "another version": "made by another version",
    "no record": "without a record of their input",
    "unreadable": "unreadable",
}


def summary(report: batch.Report) -> str:
    said = []
    if report.skipped:
        said.append(f"{len(report.skipped):,} up to date, skipped")
    said += [f"{number:,} {_REDONE.get(why, why)}" for why, number in report.redone.items()]
    if report.ignored:
        shown = printable(", ".join(os.path.basename(path) for path in report.ignored[:3]))
        more = ", ..." if len(report.ignored) > 3 else ""
        said.append(
            f"{count(len(report.ignored), 'other file')} in the directories not read ({shown}{more}): not "
            ".csv, .txt, .tsv, .dat, .prn or .parquet"
        )
    up_to_date = f" ({'; '.join(said)})" if said else ""
    checked = any(result.findings is not None for result in report.results)
    found = f", {_cli_quality.found(report.findings)}" if checked else ""
    return (
        f"{PROG}: {count(len(report.results), 'input')}{up_to_date}, {count(report.bars, 'bar')}, "
        f"{count(len(report.failed), 'failure')}{found} in {report.seconds:.2f}s"
    )


def run(args: argparse.Namespace, options: Options, err: IO[str]) -> int:
    """Convert every input of the command line; the exit status (2 when any input failed)."""
    if args.out is not None:
        raise InputError("--out writes one input's result; with --out-dir each input gets its own file")
    from orvane_data import batch, split
    from orvane_data.runs import driver

    check = _cli_quality.settings(args)
    steps = _cli_transform.for_batch(args, err)
    planner = batch.Inputs(steps) if args.split is None else split.Periods(args.split)
    bar = _Bar(err) if not args.quiet and err.isatty() else None
    settings = driver.Settings(
        force=args.force,
        scheduler=args.scheduler,
        workers=args.workers,
        threads_per_worker=args.threads_per_worker,
        progress=bar,
        # Dask's own log lines only when asked for: the failed inputs and
        # the summary say what became of each input.
        quiet=not args.verbose,
        options_file=args.options_file,
        check=check,
    )
    try:
        report = driver.drive(args.input, args.out_dir, options, planner, settings)
    except KeyboardInterrupt:
        if bar is not None:
            bar.clear()
        print(f"{PROG}: interrupted; the same command resumes where this run stopped", file=err)
        return 130
    finally:
        if bar is not None:
            bar.clear()
    return _told(report, args.quiet, err)


def _told(report: batch.Report, quiet: bool, err: IO[str]) -> int:
    """The failed inputs, the findings and the summary line on ``err``; the exit status."""
    for result in report.failed:
        print(f"{PROG}: error: {printable(result.error or '')}", file=err)
    found = [result for result in report.results if result.findings and any(result.findings.values())]
    if not quiet:
        for result in found:
            print(f"{PROG}: {printable(result.source)}: {_cli_quality.found(result.findings or {})}", file=err)
        print(summary(report), file=err)
    return 2 if not report.ok else 1 if found else 0
