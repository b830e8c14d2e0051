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
from typing import IO, TYPE_CHECKING, NoReturn

from orvane_data import __version__, extras
from orvane_data._cli import batch as _cli_batch
from orvane_data._cli import quality as _cli_quality
from orvane_data._cli import transform as _cli_transform
from orvane_data._cli.common import PROG, count, reader_gone, whole_number
from orvane_data.atomic import Writes, refuse_overwriting, together
from orvane_data.errors import InputError, printable
from orvane_data.reading import options
from orvane_data.reading.formats import input_names
from orvane_data.reading.options import Options, options_from

if TYPE_CHECKING:
    from orvane_data.convert import Converted

# The conversion (and pandas with it) is imported when an input is
# converted: --help and --version answer without it.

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
        help=f"the bars: {input_names()}, or - for CSV on stdin (a named pipe is read so too); default: a "
        "bundled sample; several with --out-dir",
    )
    options.add_arguments(parser)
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
    parser.add_argument(
        "--threads", type=whole_number(1), metavar="N",
        help="threads for reading, the passes over the rows and writing; default: $OMP_NUM_THREADS, else the "
        "cores, at most 8 (with --out-dir: --threads-per-worker)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    for layer in (_cli_transform, _cli_quality, _cli_batch):
        layer.add_arguments(parser)
    return parser


def _convert(path: str | None, options: Options) -> Converted:
    from orvane_data.convert import convert_file

    if path is not None:
        return convert_file(path, options)
    with resources.as_file(resources.files("orvane_data").joinpath("data", SAMPLE)) as sample:
        converted = convert_file(sample, options)
    converted.source = SAMPLE
    return converted


def show(converted: Converted, out: IO[str]) -> None:
    """The frame within pandas' display limits, then its orvane_meta."""
    import pandas as pd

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
    from orvane_data.reading.columns import could_be

    first, last = (
        stamp.strftime("%Y-%m-%d") if converted.frame.index.names[1] == "DATE" else str(stamp)
        for stamp in (converted.first, converted.last)
        if stamp is not None
    )
    if converted.id_from is None:
        identifiers = count(converted.identifiers, "identifier")
    else:
        identifiers = f"identifier {printable(str(converted.frame.columns[0]))} from {converted.id_from}"
    left_out = converted.left_out
    names = printable(", ".join(repr(name if len(name) <= 60 else name[:57] + "...") for name in left_out))
    dropped = f", {count(len(left_out), 'column')} left out ({names})" if left_out else ""
    dropped += "".join(f", no {field} column{could_be(field, left_out)}" for field in converted.absent)
    dropped += "".join(f", {printable(repr(name))} as the {field}" for name, field in converted.synonyms)
    return (
        f"{PROG}: {count(converted.bars, 'bar')}, {identifiers}, "
        f"{first} to {last}, freq {converted.freq}, {count(len(converted.fields), 'field')}, "
        f"{count(converted.missing_bars, 'missing bar')}, {count(converted.missing, 'missing value')}"
        f"{dropped} in {seconds:.2f}s"
    )


def _one_input(args: argparse.Namespace) -> str | None:
    """The one input of a run without --out-dir (None: the sample), refusing what needs a batch."""
    if args.options_file is not None:
        raise InputError("--options-file sets the options of each input of a batch: give --out-dir DIR")
    if args.split is not None:
        raise InputError(f"--split {args.split} writes one output per period of each input: give --out-dir DIR")
    if len(args.input) > 1:
        raise InputError(f"{len(args.input)} inputs given: convert several with --out-dir DIR, one file each")
    source: str | None = args.input[0] if args.input else None
    if source is not None and os.path.isdir(source):
        raise InputError(f"{source}: is a directory; convert the files in it with --out-dir DIR")
    if source is not None and args.out is not None:
        refuse_overwriting(source, args.out)
    return source


def _write_and_show(converted: Converted, args: argparse.Namespace, out: IO[str], writes: Writes) -> None:
    from orvane_data.output import write_frame

    try:
        if args.out is not None:
            write_frame(converted.frame, args.out, writes=writes)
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


def run(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    """Run the parsed command line; the exit status."""
    if args.threads is not None:
        if args.out_dir is not None:
            raise InputError(f"--threads {args.threads} sets the threads of one conversion; with --out-dir each "
                             "worker's are --threads-per-worker N")
        extras.set_threads(args.threads)
    if args.out_dir is not None:
        return _cli_batch.run(args, options_from(args), err)
    source = _one_input(args)
    check = _cli_quality.settings(args, source)
    transform = _cli_transform.settings(args, source)
    started = time.perf_counter()
    converted = _convert(source, options_from(args))
    if transform is not None:
        converted.frame = transform.apply(converted.frame, err)
    # The output, the check's report and its pictures are renamed into place
    # together, once all are written: a run that fails part-way leaves none.
    with together() as writes:
        _write_and_show(converted, args, out, writes)
        # The check's report goes where the frame would: on stderr when stdout carries the CSV.
        shown = err if args.out == "-" else out
        status = 0 if check is None else _cli_quality.run(converted.frame, check, args, shown, err, writes)
    # What the command settled or dropped on its own (an identifier taken
    # from the file name, columns left out) is always said.
    settled = converted.id_from == "the file name" or bool(converted.left_out) or bool(converted.absent)
    if args.verbose or settled or converted.bars >= LARGE_INPUT_ROWS:
        print(summary(converted, time.perf_counter() - started), file=err)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """Convert the inputs the command line names; returns the exit status (2 for bad input)."""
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
    except MemoryError:
        # What the size check could not foresee; every output is written
        # under a temporary name, so none is left half made.
        print(f"{PROG}: error: out of memory; give --max-memory SIZE to refuse such an input up front, or convert "
              "it by periods with --out-dir DIR --split day", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        # Every output is written under a temporary name, removed on the way out.
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return reader_gone()
