"""The command line of the store: ``orvane-data ingest|read|log|compact STORE ...``.

A thin layer over :class:`orvane_data.store.Store`. ``ingest`` takes every
conversion option of the single-file command, and ``--options-file``: its
parser is given the very arguments of that command's parser, so that an
option added there is an option here too.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import IO

from orvane_data import batch, extras
from orvane_data._cli import command as single
from orvane_data._cli import transform as _cli_transform
from orvane_data._cli.common import PROG, count, reader_gone, whole_number
from orvane_data.errors import InputError, printable
from orvane_data.reading.options import Options, applicable, options_from
from orvane_data.output import write_frame
from orvane_data.reading.formats import input_format
from orvane_data.store import Input, Store, said

__all__ = ["COMMANDS", "main"]

COMMANDS = ("ingest", "read", "log", "compact")

_positive = whole_number(1)


def _conversion_arguments() -> argparse.ArgumentParser:
    """A parser holding the single-file command's conversion options and --options-file, as that parser has them."""
    names = set(vars(Options()))
    names.add("options_file")
    holder = argparse.ArgumentParser(add_help=False)
    for action in single.build_parser()._actions:
        if action.dest in names:
            holder._add_action(action)
    return holder


def _parser(command: str, description: str, parents: Sequence[argparse.ArgumentParser] = ()) -> argparse.ArgumentParser:
    return single._Parser(prog=f"{PROG} {command}", description=description, parents=list(parents))


def _ingest_parser() -> argparse.ArgumentParser:
    parser = _parser(
        "ingest",
        parents=[_conversion_arguments()],
        description="Convert each input (a file, a directory of data files, or a quoted glob pattern) as the "
        "single-file command converts it, with the same options, and merge its bars into STORE on "
        "(identifier, stamp): new bars are inserted, revised ones replaced, the same ones left alone. A file "
        "already ingested with the same options is skipped. STORE is made by the first ingest.",
    )
    parser.add_argument("store", metavar="STORE", help="the store: a directory (made if missing)")
    parser.add_argument("input", nargs="+", metavar="INPUT", help="the bars, as the single-file command reads them")
    parser.add_argument(
        "--replace-period",
        action="store_true",
        help="replace the periods (partitions) the input covers with its bars: a vendor's complete re-delivery",
    )
    parser.add_argument(
        "--partition",
        choices=("year", "month", "day"),
        help="the period a new store is partitioned by; default: the finest whose file comes to 8 MiB or more by "
        "the first input's bars per day (daily bars: day, month or year; intraday bars: day or month)",
    )
    parser.add_argument("--workers", type=_positive, metavar="N", help="worker processes of the local cluster, "
                        "with several inputs; default: one per core, at most one per input")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="the Dask cluster to convert several inputs on")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only the failed inputs")
    return parser


def _read_parser() -> argparse.ArgumentParser:
    parser = _parser(
        "read",
        description="The bars kept in STORE as the frame in the contract, (FLDS, DATE|DATETIME) x ID with its "
        "orvane_meta: the frame that converting the ingested files together gives.",
    )
    parser.add_argument("store", metavar="STORE")
    parser.add_argument("--ids", metavar="LIST", help="these identifiers only, e.g. ORVA,ORVB")
    parser.add_argument("--start", metavar="DATE", help="from this date (or date and time) on, inclusive")
    parser.add_argument("--end", metavar="DATE", help="up to this date (the whole day) or time, inclusive")
    parser.add_argument("--fields", metavar="LIST", help="these fields, in this order, e.g. PX_OPEN,PX_LAST")
    parser.add_argument("--as-of", metavar="VERSION|TIME", help="the store as it was at a version (orvane-data log "
                        "lists them) or at a time (UTC unless it has an offset)")
    parser.add_argument("--out", metavar="PATH", help="also write the frame, as the single-file command's --out does")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not print the frame and its metadata")
    _cli_transform.add_arguments(parser)
    parser.add_argument(
        "--calendar", metavar="CODE",
        help="the exchange whose sessions --actions and --resample go by (XNYS, CMES, ...)",
    )
    return parser


def build_parser(command: str) -> argparse.ArgumentParser:
    """The parser of one of :data:`COMMANDS`."""
    if command == "ingest":
        return _ingest_parser()
    if command == "read":
        return _read_parser()
    if command == "log":
        parser = _parser("log", "List the store's versions: when, which files, and what each did to the bars.")
        parser.add_argument("store", metavar="STORE")
        return parser
    parser = _parser("compact", "Rewrite the partitions held in several files as one file each, sorted by "
                     "(identifier, stamp), in a transaction of its own.")
    parser.add_argument("store", metavar="STORE")
    parser.add_argument("--vacuum", metavar="RETENTION", help="then remove the files no version of the last "
                        "RETENTION needs (168h, 7d, 0h); as-of reads of older versions then fail")
    return parser


def _items(args: argparse.Namespace) -> list[Input]:
    options = batch.checked_options(vars(options_from(args)))
    sections = batch.read_options_file(args.options_file) if args.options_file is not None else ()
    sources = batch.expand(args.input)
    if not sections:
        batch._refuse_unused(options, sources)
    return [
        Input(source, applicable(batch.own_options(source, options, sections), input_format(source).name), args.replace_period)
        for source in sources
    ]


def _ingest(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    store = Store(args.store)
    items = _items(args)
    # A cluster only for the inputs to convert: a run again over a folder
    # already ingested starts none.
    if len(store.pending(items)) > 1:
        with batch.cluster(None, args.scheduler, args.workers, None, True, tasks=len(items)) as client:
            outcomes = store.ingest(items, client=client, partition=args.partition)
    else:
        outcomes = store.ingest(items, partition=args.partition)
    failed = 0
    for outcome in outcomes:
        if outcome.ok:
            if not args.quiet:
                print(printable(said(outcome)), file=out)
        else:
            failed += 1
            print(f"{PROG}: error: {printable(said(outcome))}", file=err)
    if failed and len(outcomes) > 1:
        print(f"{PROG}: {count(failed, 'input')} of {len(outcomes):,} failed; the others are in the store", file=err)
    return 2 if failed else 0


def _read(args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    from orvane_data.convert import Converted

    # The actions file and the resampling are checked before the store is read.
    transform = _cli_transform.settings(args)
    frame = Store(args.store).read(ids=args.ids, start=args.start, end=args.end, fields=args.fields, as_of=args.as_of)
    if transform is not None:
        frame = transform.apply(frame, err)
    if args.out is not None:
        write_frame(frame, args.out)
    if not args.quiet and args.out != "-":
        single.show(Converted(frame=frame, bars=0, identifiers=frame.shape[1]), out)
    return 0


def _upkeep(args: argparse.Namespace, out: IO[str]) -> int:
    from orvane_data.store.history import hours

    store = Store(args.store)
    retention = hours(args.vacuum) if args.vacuum is not None else None
    periods = store.compact()
    said = ", ".join(periods) if periods else "none held in several files"
    print(f"{PROG}: compacted {count(len(periods), 'partition')} ({said})", file=out)
    if retention is not None:
        removed = store.vacuum(retention)
        print(f"{PROG}: removed {count(len(removed), 'file')} that no version of the last {args.vacuum} needs", file=out)
    return 0


def run(command: str, args: argparse.Namespace, out: IO[str], err: IO[str]) -> int:
    if command == "ingest":
        return _ingest(args, out, err)
    if command == "read":
        return _read(args, out, err)
    if command == "log":
        for version in Store(args.store).log():
            for line in version.line().splitlines():
                print(printable(line), file=out)
        return 0
    return _upkeep(args, out)


def main(argv: Sequence[str]) -> int:
    """Run ``orvane-data ingest|read|log|compact ...``; the exit status (2 for bad input)."""
    try:
        args = build_parser(argv[0]).parse_intermixed_args(argv[1:])
    except SystemExit as exc:
        return exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 2
    extras.use_system_allocator()
    try:
        return run(argv[0], args, sys.stdout, sys.stderr)
    except InputError as exc:
        print(f"{PROG}: error: {printable(str(exc))}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        return reader_gone()
