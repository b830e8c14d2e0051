"""The command line: vendor bars from a file into the Orvane frame layout.

A thin layer over :mod:`orvane_data.convert`: the options, the printing and
the exit status. Without a file it reads a sample bundled with the package.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence
from importlib import resources
from typing import IO, NoReturn

import pandas as pd

from orvane_data import __version__, _cli_batch, _cli_quality, extras
from orvane_data._cli_common import PROG, count
from orvane_data.columns import DATE_COLUMNS, ID_COLUMNS
from orvane_data.convert import Converted, InputError, Options, convert_file, write_frame
from orvane_data.errors import printable
from orvane_data.options import options_from
from orvane_data.output import refuse_overwriting
from orvane_data.stamps import EPOCH_UNITS

SAMPLE = "sample_bars.csv"

# Inputs with at least this many rows get a summary line on stderr even
# without --verbose, so a long run says what it did.
LARGE_INPUT_ROWS = 100_000


class _Parser(argparse.ArgumentParser):
    # argparse prints the usage and then the message; one line is easier to
    # read in a pipeline, and --help still has the usage.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Read vendor bars (one row per identifier and date or time: a date column, an identifier\n"
            "column, open/high/low/close and optionally volume and num_trds), lay them out as\n"
            "(FLDS, DATE|DATETIME) x ID, coerce them and print the frame and its orvane_meta. A file\n"
            "without an identifier column holds one instrument, named by --id or the file's name."
        ),
        epilog=(
            "Time zones: stamps with a UTC offset are instants, read correctly across clock changes.\n"
            "Intraday stamps are converted to --output-tz; stamps without an offset are taken to be in\n"
            "--exchange-tz for that, which must then name one zone. Daily bars keep the exchange's\n"
            "calendar dates: no zone shifts them, and --output-tz is only recorded for them.\n\n"
            "Bad input prints one line on stderr, writes nothing and exits with status 2."
        ),
    )
    parser.add_argument(
        "input",
        nargs="*",
        metavar="FILE",
        help="the bars: CSV (.csv, .txt, .tsv, .dat, .prn, or compressed .gz .bz2 .xz .zst .zip), Parquet "
        "(.parquet), or - for CSV on stdin (a named pipe is read so too); default: a bundled sample; several "
        "with --out-dir",
    )
    parser.add_argument(
        "--freq",
        help="bar frequency such as 1D, B, W, 1H or 5MIN; default: what the stamps show (1D, or W-FRI, ME, QE, "
        "YE, ... for bars a week, month, quarter or year apart; else the most common step); refused when the "
        "stamps contradict it",
    )
    parser.add_argument(
        "--output-tz", metavar="TZ", help="convert intraday stamps to this zone; recorded only for daily bars"
    )
    parser.add_argument(
        "--exchange-tz",
        metavar="TZ",
        help="the exchange's zone (stamps without an offset are in it), or per identifier as ID=TZ,ID=TZ "
        "(recorded only)",
    )
    parser.add_argument("--schema", metavar="NAME", help="frame schema name recorded in orvane_meta")
    parser.add_argument("--fields", metavar="LIST", help="keep only these fields, in this order, e.g. PX_OPEN,PX_LAST")
    parser.add_argument(
        "--date-column", metavar="NAME", help=f"the stamp column; default: the first of {', '.join(DATE_COLUMNS)}"
    )
    parser.add_argument(
        "--id-column", metavar="NAME", help=f"the identifier column; default: the first of {', '.join(ID_COLUMNS)}"
    )
    parser.add_argument(
        "--time-column",
        metavar="NAME",
        help="a column of times of day, joined to a date column of dates alone; default: a column named time",
    )
    parser.add_argument(
        "--column",
        metavar="FIELD=NAME",
        help="the column of each field named, e.g. close=Last,volume=Vol (fields: date, time, id, open, high, "
        "low, close, volume, num_trds); default: the usual names of each, also in angle brackets (<CLOSE>)",
    )
    parser.add_argument(
        "--id",
        metavar="NAME",
        help="the instrument of a file without an identifier column (refused on a file with one); "
        "default: the file's name without its suffixes (ORVG.csv.gz: ORVG); needed on stdin",
    )
    parser.add_argument(
        "--epoch-unit",
        choices=EPOCH_UNITS,
        help="unit of a numeric stamp column (epoch times); default: the one unit that puts every value "
        "between 1990 and 2100, refused if none does; a column of YYYYMMDD numbers is calendar dates, "
        "and refused with this option",
    )
    parser.add_argument(
        "--dayfirst",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="read dates such as 01/12/2026 day-first (--no-dayfirst: month-first); default: as the "
        "dates prove, refused when they read both ways",
    )
    parser.add_argument(
        "--pivot-year",
        type=int,
        metavar="YYYY",
        help="read a two-digit year as the year in YYYY..YYYY+99 that ends in those digits (1950: 72 is 1972, "
        "10 is 2010); default: two-digit years are refused",
    )
    parser.add_argument(
        "--max-memory",
        metavar="SIZE",
        help="the most memory the frame may take, e.g. 8G; default: the memory available; a larger frame is "
        "refused before it is made",
    )
    parser.add_argument("--sep", metavar="CHAR", help="CSV delimiter, e.g. ';' or '\\t'; default ',' (a tab for .tsv)")
    parser.add_argument(
        "--names", metavar="LIST", help="the columns of a CSV file without a header, e.g. date,open,high,low,close,volume"
    )
    parser.add_argument(
        "--skip-rows", type=int, metavar="N", help="lines to skip before the header (before the data, with --names)"
    )
    parser.add_argument("--decimal", metavar="CHAR", help="the decimal mark of the numbers, e.g. ','; default '.'")
    parser.add_argument(
        "--thousands", metavar="CHAR", help="the thousands separator of the numbers, e.g. ',' or '.'; default: none"
    )
    parser.add_argument("--na-values", metavar="LIST", help="more texts that mean a missing value, e.g. '-,n.a.'")
    parser.add_argument(
        "--out",
        metavar="PATH",
        help="also write the result: .csv (or .csv.gz .csv.bz2 .csv.xz .csv.zst .csv.zip), .parquet "
        "(keeps orvane_meta), or - for CSV on stdout (then nothing else is printed there)",
    )
    parser.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="do not print the frame and its metadata (with --out-dir: the progress bar and the summary line)",
    )
    parser.add_argument(
        "-v", "--verbose", action="store_true", help=f"print a summary line on stderr (always for {LARGE_INPUT_ROWS:,} rows or more)"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    _cli_quality.add_arguments(parser)
    _cli_batch.add_arguments(parser)
    return parser


def _convert(path: str | None, options: Options) -> Converted:
    if path is not None:
        return convert_file(path, options)
    with resources.as_file(resources.files("orvane_data").joinpath("data", SAMPLE)) as sample:
        converted = convert_file(sample, options)
    converted.source = SAMPLE
    return converted


def show(converted: Converted, out: IO[str]) -> None:
    """The frame within pandas' display limits, then its orvane_meta."""
    frame = converted.frame
    max_rows, max_cols = pd.get_option("display.max_rows"), pd.get_option("display.max_columns")
    # A limit of 0 (or None) is none: pandas sets max_columns to 0 at a terminal.
    shortened = bool(max_rows and frame.shape[0] > max_rows) or bool(max_cols and frame.shape[1] > max_cols)
    print(
        frame.to_string(
            max_rows=max_rows,
            min_rows=pd.get_option("display.min_rows"),
            max_cols=max_cols,
            show_dimensions=shortened,
        ),
        file=out,
    )
    print("orvane_meta:", file=out)
    for key, value in frame.attrs["orvane_meta"].items():
        print(f"  {key}: {value}", file=out)


def summary(converted: Converted, seconds: float) -> str:
    first, last = (
        stamp.strftime("%Y-%m-%d") if converted.frame.index.names[1] == "DATE" else str(stamp)
        for stamp in (converted.first, converted.last)
        if stamp is not None
    )
    if converted.id_from is None:
        identifiers = count(converted.identifiers, "identifier")
    else:
        identifiers = f"identifier {converted.frame.columns[0]} from {converted.id_from}"
    left_out = converted.left_out
    names = ", ".join(repr(name if len(name) <= 60 else name[:57] + "...") for name in left_out)
    dropped = f", {count(len(left_out), 'column')} left out ({names})" if left_out else ""
    dropped += "".join(f", no {field} column" for field in converted.absent)
    return (
        f"{PROG}: {count(converted.bars, 'bar')}, {identifiers}, "
        f"{first} to {last}, freq {converted.freq}, {count(len(converted.fields), 'field')}, "
        f"{count(converted.missing_bars, 'missing bar')}, {count(converted.missing, 'missing value')}"
        f"{dropped} in {seconds:.2f}s"
    )


def run(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    """Run the parsed command line; the exit status."""
    if args.out_dir is not None:
        return _cli_batch.run(args, options_from(args), err)
    if args.options_file is not None:
        raise InputError("--options-file sets the options of each input of a batch: give --out-dir DIR")
    if args.split is not None:
        raise InputError(f"--split {args.split} writes one output per period of each input: give --out-dir DIR")
    if len(args.input) > 1:
        raise InputError(f"{len(args.input)} inputs given: convert several with --out-dir DIR, one file each")
    source = args.input[0] if args.input else None
    if source is not None and os.path.isdir(source):
        raise InputError(f"{source}: is a directory; convert the files in it with --out-dir DIR")
    if source is not None and args.out is not None:
        refuse_overwriting(source, args.out)
    check = _cli_quality.settings(args, source)
    started = time.perf_counter()
    converted = _convert(source, options_from(args))
    try:
        if args.out is not None:
            write_frame(converted.frame, args.out)
        if not args.quiet and args.out != "-":
            show(converted, out)
            out.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        if args.out not in (None, "-"):
            raise
        # What is left in the buffer goes nowhere: the interpreter's own
        # flush at exit would fail on it again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        raise InputError(f"cannot write to standard output: {exc.strerror or exc}") from None
    # The check's report goes where the frame would: on stderr when stdout carries the CSV.
    status = 0 if check is None else _cli_quality.run(converted.frame, check, args, err if args.out == "-" else out, err)
    # What the command settled or dropped on its own (an identifier taken
    # from the file name, columns left out) is always said.
    settled = converted.id_from == "the file name" or bool(converted.left_out) or bool(converted.absent)
    if args.verbose or settled or converted.bars >= LARGE_INPUT_ROWS:
        print(summary(converted, time.perf_counter() - started), file=err)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (2 for bad input)."""
    words = sys.argv[1:] if argv is None else list(argv)
    if words and words[0] in ("ingest", "read", "log", "compact"):
        from orvane_data import _cli_store

        return _cli_store.main(words)
    try:
        # Intermixed: inputs may follow options (IN... --out-dir DIR IN...).
        args = build_parser().parse_intermixed_args(argv)
    except SystemExit as exc:  # --help, --version, or a usage error (status 2)
        return exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 2
    extras.use_system_allocator()
    try:
        return run(args, sys.stdout, sys.stderr)
    except InputError as exc:
        print(f"{PROG}: error: {printable(str(exc))}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (`... | head`); say nothing more on stdout.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
