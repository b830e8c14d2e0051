"""The command line: vendor bars from a CSV file into the Orvane frame layout.

Reads a long table of bars (one row per identifier and date or time), renames
the vendor columns with :func:`orvane_data.coerce.rename_vendor_bars_to_px`,
reshapes it to rows ``(FLDS, DATE)`` (``DATETIME`` for intraday bars) by
columns ``ID``, runs :func:`orvane_data.coerce.coerce_historical_ohlcv` and
prints the frame and its ``orvane_meta``. Without a file it reads a sample
bundled with the package.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import zoneinfo
from collections.abc import Sequence
from importlib import resources
from typing import IO, NoReturn

import pandas as pd

from orvane_data import __version__, coerce
from orvane_data._time_utils import is_intraday_freq
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX

PROG = "orvane-data"
SAMPLE = "sample_bars.csv"

# Header names tried, in order, when --date-column / --id-column are not given.
DATE_COLUMNS = ("date", "datetime", "timestamp", "time")
ID_COLUMNS = ("id", "ticker", "symbol")
REQUIRED_BARS = ("open", "high", "low", "close", "volume")
OPTIONAL_BARS = ("num_trds",)

# Inputs with at least this many rows get a summary line on stderr even
# without --verbose, so a long run says what it did.
LARGE_INPUT_ROWS = 100_000

# PX field -> vendor column, for validating and translating --fields. Built
# from both tables so that a field named by either one is accepted.
PX_TO_VENDOR: dict[str, str] = {
    **{px: vendor for vendor, px in VENDOR_BAR_TO_PX.items()},
    **PX_TO_OHLCV,
}


class InputError(Exception):
    """Bad input: reported on one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    # argparse prints the usage and then the message; one line is easier to
    # read in a pipeline, and --help still has the usage.
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description=(
            "Read vendor bars from a CSV file (a date or datetime column, an identifier column, "
            "open/high/low/close/volume and optionally num_trds), lay them out as (FLDS, DATE|DATETIME) "
            "x ID, coerce them and print the frame and its orvane_meta."
        ),
    )
    parser.add_argument("csv", nargs="?", metavar="CSV", help="the bars to read; default: a bundled sample")
    parser.add_argument(
        "--freq",
        help='bar frequency such as 1D, B, 1H or 5MIN; default: inferred from the stamps ("1D" for dates)',
    )
    parser.add_argument("--output-tz", metavar="TZ", help="time zone recorded as the output zone")
    parser.add_argument(
        "--exchange-tz",
        metavar="TZ",
        help="the exchange time zone, or per identifier as ID=TZ,ID=TZ",
    )
    parser.add_argument("--schema", metavar="NAME", help="frame schema name recorded in orvane_meta")
    parser.add_argument("--fields", metavar="LIST", help="keep only these fields, e.g. PX_OPEN,PX_LAST")
    parser.add_argument("--date-column", metavar="NAME", help=f"default: the first of {', '.join(DATE_COLUMNS)}")
    parser.add_argument("--id-column", metavar="NAME", help=f"default: the first of {', '.join(ID_COLUMNS)}")
    parser.add_argument("--out", metavar="PATH", help="also write the result as CSV")
    parser.add_argument("-v", "--verbose", action="store_true", help="print a summary line on stderr")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


# ---------------------------------------------------------------------------
# Reading


def _pick(columns: Sequence[str], given: str | None, candidates: Sequence[str], what: str) -> str:
    if given is not None:
        if given not in columns:
            raise InputError(f"no {what} column {given!r}")
        return given
    for name in candidates:
        if name in columns:
            return name
    raise InputError(f"missing {what} column (one of {', '.join(candidates)})")


def _read_table(source: IO[str], label: str, args: argparse.Namespace) -> tuple[pd.DataFrame, str, str]:
    try:
        header = list(pd.read_csv(source, nrows=0).columns)
        source.seek(0)
    except (pd.errors.EmptyDataError, pd.errors.ParserError, UnicodeDecodeError) as exc:
        raise InputError(f"{label}: not a CSV table ({_first_line(exc)})") from None
    date_col = _pick(header, args.date_column, DATE_COLUMNS, "date")
    id_col = _pick(header, args.id_column, ID_COLUMNS, "identifier")
    missing = [name for name in REQUIRED_BARS if name not in header]
    if missing:
        raise InputError(f"{label}: missing column{'s' if len(missing) > 1 else ''} {', '.join(missing)}")
    bars = [name for name in REQUIRED_BARS + OPTIONAL_BARS if name in header]
    try:
        frame = pd.read_csv(source, usecols=[date_col, id_col, *bars], dtype={id_col: str})
    except (pd.errors.ParserError, UnicodeDecodeError, ValueError) as exc:
        raise InputError(f"{label}: {_first_line(exc)}") from None
    for name in bars:
        if not pd.api.types.is_numeric_dtype(frame[name]):
            try:
                frame[name] = pd.to_numeric(frame[name])
            except (ValueError, TypeError):
                raise InputError(f"{label}: column {name!r} holds values that are not numbers") from None
    if frame.empty:
        raise InputError(f"{label}: no bars")
    if frame[id_col].isna().any():
        raise InputError(f"{label}: column {id_col!r} has empty identifiers")
    try:
        frame[date_col] = pd.to_datetime(frame[date_col])
    except (ValueError, TypeError) as exc:
        raise InputError(f"{label}: column {date_col!r} cannot be read as dates ({_first_line(exc)})") from None
    if frame[date_col].isna().any():
        raise InputError(f"{label}: column {date_col!r} has empty dates")
    return frame, date_col, id_col


def read_bars(path: str | None, args: argparse.Namespace) -> tuple[pd.DataFrame, str, str]:
    """The long table of bars, its date column and its identifier column."""
    if path is None:
        with resources.files("orvane_data").joinpath("data", SAMPLE).open("r", encoding="utf-8") as source:
            return _read_table(source, SAMPLE, args)
    try:
        # utf-8-sig: spreadsheet exports often start with a byte-order mark,
        # which would otherwise become part of the first column's name.
        with open(path, encoding="utf-8-sig", newline="") as source:
            return _read_table(source, path, args)
    except OSError as exc:
        raise InputError(f"{path}: {exc.strerror or exc}") from None


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


# ---------------------------------------------------------------------------
# Frequency, fields and time zones


def resolve_freq(freq: str | None, stamps: pd.Series, ids: pd.Series) -> str:
    """The frequency to run with: the one given (checked), or one inferred
    from the stamps: "1D" when they all sit at midnight, else the most common
    step between consecutive bars of one identifier."""
    if freq is not None:
        resolved = (freq or "1D").upper()
        try:
            is_intraday_freq(resolved)
        except ValueError as exc:
            raise InputError(f"--freq: {exc}") from None
        return freq
    if (stamps == stamps.dt.normalize()).all():
        return "1D"
    order = pd.DataFrame({"id": ids, "t": stamps}).sort_values(["id", "t"])
    steps = order.groupby("id")["t"].diff().dropna()
    steps = steps[steps > pd.Timedelta(0)]
    if steps.empty:
        raise InputError("cannot infer the bar frequency from a single bar per identifier; give --freq")
    step = steps.mode().min()
    if step >= pd.Timedelta(days=1):
        return "1D"
    seconds, rest = divmod(step.value, 1_000_000_000)
    if rest:
        raise InputError(f"cannot infer the bar frequency from a step of {step}; give --freq")
    for unit, size in (("H", 3600), ("MIN", 60), ("S", 1)):
        if seconds % size == 0:
            return f"{seconds // size}{unit}"
    raise AssertionError("unreachable: every whole number of seconds is a multiple of 1")


def parse_fields(text: str | None, available: Sequence[str]) -> list[str]:
    """The vendor columns for the requested PX fields (all available when None)."""
    if text is None:
        return list(available)
    requested = [part.strip() for part in text.split(",") if part.strip()]
    if not requested:
        raise InputError("--fields: no field named")
    try:
        vendor = coerce.map_px_fields_to_vendor(requested, PX_TO_VENDOR)
    except ValueError as exc:
        raise InputError(f"--fields: {exc}") from None
    absent = [px for px, name in zip(requested, vendor) if name not in available]
    if absent:
        raise InputError(f"--fields: not in the input: {', '.join(absent)}")
    return list(dict.fromkeys(vendor))


def _zone(name: str, option: str) -> str:
    try:
        zoneinfo.ZoneInfo(name)
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        raise InputError(f"{option}: unknown time zone {name!r}") from None
    return name


def parse_exchange_tz(text: str | None) -> str | dict[str, str] | None:
    if text is None or "=" not in text:
        return None if text is None else _zone(text, "--exchange-tz")
    zones: dict[str, str] = {}
    for part in text.split(","):
        ident, sep, zone = (piece.strip() for piece in part.partition("="))
        if not sep or not ident or not zone:
            raise InputError(f"--exchange-tz: expected ID=TZ, got {part.strip()!r}")
        zones[ident] = _zone(zone, "--exchange-tz")
    return zones


# ---------------------------------------------------------------------------
# Layout


def to_layout(bars: pd.DataFrame, date_col: str, id_col: str, level: str) -> pd.DataFrame:
    """Rows (FLDS, level) by columns ID, from a long table with PX columns."""
    fields = [name for name in bars.columns if name not in (date_col, id_col)]
    long = bars.set_index([date_col, id_col])
    long.index = long.index.set_names([level, "ID"])
    if long.index.has_duplicates:
        dup = long.index[long.index.duplicated()][0]
        raise InputError(f"more than one bar for {dup[1]} at {dup[0]}")
    pieces = {field: long[field].unstack("ID") for field in fields}
    wide = pd.concat(pieces, names=["FLDS"])
    wide.columns.name = "ID"
    return wide


# ---------------------------------------------------------------------------
# Running


def run(args: argparse.Namespace, out: IO[str], err: IO[str]) -> None:
    started = time.perf_counter()
    output_tz = None if args.output_tz is None else _zone(args.output_tz, "--output-tz")
    exchange_tz = parse_exchange_tz(args.exchange_tz)
    table, date_col, id_col = read_bars(args.csv, args)
    columns = parse_fields(args.fields, [c for c in table.columns if c not in (date_col, id_col)])
    freq = resolve_freq(args.freq, table[date_col], table[id_col])
    level = "DATETIME" if is_intraday_freq((freq or "1D").upper()) else "DATE"

    renamed = coerce.rename_vendor_bars_to_px(table[[date_col, id_col, *columns]])
    frame = to_layout(renamed, date_col, id_col, level)
    result = coerce.coerce_historical_ohlcv(
        frame, freq=freq, output_tz=output_tz, exchange_tz=exchange_tz, frame_schema=args.schema
    )

    if args.out is not None:
        try:
            result.to_csv(args.out)
        except OSError as exc:
            raise InputError(f"--out {args.out}: {exc.strerror or exc}") from None
    print(result, file=out)
    print("orvane_meta:", file=out)
    for key, value in result.attrs["orvane_meta"].items():
        print(f"  {key}: {value}", file=out)

    if args.verbose or len(table) >= LARGE_INPUT_ROWS:
        stamps = table[date_col]
        print(
            f"{PROG}: {len(table):,} bars, {table[id_col].nunique():,} identifiers, "
            f"{stamps.min()} to {stamps.max()}, freq {freq}, {len(columns)} fields "
            f"in {time.perf_counter() - started:.2f}s",
            file=err,
        )


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (2 for bad input)."""
    try:
        args = build_parser().parse_args(argv)
    except SystemExit as exc:  # --help, --version, or a usage error (status 2)
        return exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 2
    try:
        run(args, sys.stdout, sys.stderr)
    except InputError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (`... | head`); say nothing more on stdout.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    return 0
