"""One input converted: read, validate, reshape and coerce a long table of vendor bars.

The command line and the batch runner both go through :func:`convert_file`
and :func:`write_frame`, so one input gives the same frame either way.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from orvane_data import coerce
from orvane_data._io import InputError, Source, Table, first_line, stem, write_frame
from orvane_data._stamps import EPOCH_UNITS, checked_freq, read_stamps, settle_freq, zone
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX
from orvane_data.reshape import Grid, regroup, to_contract

__all__ = ["Converted", "InputError", "Options", "convert_file", "write_frame"]

# Header names tried, in order, when no column is named; matched whatever
# their letter case and surrounding blanks.
DATE_COLUMNS = ("date", "datetime", "timestamp", "time")
ID_COLUMNS = ("id", "ticker", "symbol")
REQUIRED_BARS = ("open", "high", "low", "close", "volume")
PRICES = ("open", "high", "low", "close")
OPTIONAL_BARS = ("num_trds",)

# PX field -> vendor column, for validating and translating a field list.
# Built from both tables so that a field named by either one is accepted.
PX_TO_VENDOR: dict[str, str] = {
    **{px: vendor for vendor, px in VENDOR_BAR_TO_PX.items()},
    **PX_TO_OHLCV,
}


@dataclass(frozen=True)
class Options:
    """Every per-input option of the command line, with its default."""

    freq: str | None = None
    output_tz: str | None = None
    exchange_tz: str | None = None  # one zone, or "ID=TZ,ID=TZ"
    schema: str | None = None
    fields: str | None = None  # "PX_OPEN,PX_LAST"
    date_column: str | None = None
    id_column: str | None = None
    id: str | None = None  # the one instrument of a file without an identifier column
    epoch_unit: str | None = None  # s, ms, us or ns; default: inferred where unambiguous
    dayfirst: bool | None = None  # None: as the dates prove, refused where they read both ways
    sep: str = ","


@dataclass
class Converted:
    """A converted input and what its summary line reports."""

    frame: pd.DataFrame  # (FLDS, DATE|DATETIME) x ID, attrs["orvane_meta"] set
    bars: int  # rows of the input that became bars (not the missing ones)
    identifiers: int
    fields: list[str] = field(default_factory=list)  # PX names, in frame order
    missing: int = 0  # empty values among the kept fields of the bars
    missing_bars: int = 0  # rows whose prices are all empty
    id_from: str | None = None  # where the one identifier of a file without an identifier column came from
    left_out: list[str] = field(default_factory=list)  # columns of the input that are not in the frame
    first: pd.Timestamp | None = None
    last: pd.Timestamp | None = None
    freq: str = "1D"  # as orvane_meta records it
    source: str = ""


def parse_exchange_tz(text: str | None) -> str | dict[str, str] | None:
    """One zone, or a zone per identifier from "ID=TZ,ID=TZ"."""
    if text is None or "=" not in text:
        return None if text is None else zone(text.strip(), "--exchange-tz")
    zones: dict[str, str] = {}
    for part in text.split(","):
        ident, sep, name = (piece.strip() for piece in part.partition("="))
        if not sep or not ident or not name:
            raise InputError(f"--exchange-tz: expected ID=TZ, got {part.strip()!r}")
        zones[ident] = zone(name, "--exchange-tz")
    return zones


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


def _separator(sep: str) -> str:
    sep = "\t" if sep in ("\\t", "tab") else sep
    if len(sep) != 1 or sep in "\r\n\"":
        raise InputError(f"--sep: expected one character such as ';' or '\\t', got {sep!r}")
    return sep


def check_options(options: Options) -> tuple[str | dict[str, str] | None, str]:
    """Refuse what no input could satisfy; the exchange zone(s) and the separator the options give."""
    if options.freq is not None:
        checked_freq(options.freq)
    if options.output_tz is not None:
        zone(options.output_tz, "--output-tz")
    if options.epoch_unit is not None and options.epoch_unit not in EPOCH_UNITS:
        raise InputError(f"--epoch-unit: expected one of {', '.join(EPOCH_UNITS)}, got {options.epoch_unit!r}")
    if options.id is not None:
        if not options.id.strip():
            raise InputError("--id: no identifier given")
        if options.id_column is not None:
            raise InputError(
                "--id names the instrument of a file without an identifier column and --id-column names that "
                "column: give one of them"
            )
    return parse_exchange_tz(options.exchange_tz), _separator(options.sep)


class _Header:
    """The file's column names, looked up whatever their case and surrounding blanks."""

    def __init__(self, names: Sequence[str], label: str, sep: str) -> None:
        self.names, self.label, self.sep = list(names), label, sep
        self.by_key: dict[str, list[str]] = {}
        for name in self.names:
            self.by_key.setdefault(name.strip().lower(), []).append(name)

    def get(self, key: str) -> str | None:
        found = self.by_key.get(key.strip().lower())
        if found is None:
            return None
        if len(found) > 1:
            raise InputError(f"{self.label}: more than one column named {key!r} ({', '.join(map(repr, found))})")
        return found[0]

    def hint(self) -> str:
        """Why a column may be missing: the header looks split on another character."""
        if len(self.names) == 1:
            for other in ";\t|,":
                if other != self.sep and other in self.names[0]:
                    return f"; the header looks {other!r}-separated: give --sep {other!r}"
        return ""

    def find(self, candidates: Sequence[str]) -> str | None:
        for key in candidates:
            name = self.get(key)
            if name is not None:
                return name
        return None

    def pick(self, given: str | None, candidates: Sequence[str], what: str, option: str, hint: str = "") -> str:
        if given is not None:
            name = self.get(given)
            if name is None:
                raise InputError(f"{self.label}: no {what} column {given!r} ({option}){self.hint()}")
            return name
        name = self.find(candidates)
        if name is None:
            raise InputError(
                f"{self.label}: missing {what} column (one of {', '.join(candidates)}, or {option}){hint or self.hint()}"
            )
        return name


def _identify(header: _Header, options: Options, reader: Source) -> tuple[str | None, str | None]:
    """The identifier column, or else the one instrument of the file and where its name came from.

    --id is for files without an identifier column only: on a file with
    one it would either hide the file's own identifiers or, as a filter,
    drop rows unseen, so it is refused there.
    """
    if options.id is not None:
        column = header.find(ID_COLUMNS)
        if column is not None:
            raise InputError(
                f"{reader.label}: --id {options.id} is for a file without an identifier column, and this one has "
                f"{column!r}; leave out --id"
            )
        return None, "--id"
    if options.id_column is None and reader.path != "-" and header.find(ID_COLUMNS) is None:
        return None, "the file name"
    hint = "; stdin has no file name to name its one instrument: give --id NAME" if reader.path == "-" else ""
    return header.pick(options.id_column, ID_COLUMNS, "identifier", "--id-column", hint), None


def _not_an_identifier(table: Table, name: str, ident: str, label: str) -> None:
    """Refuse a column left out of a one-instrument file when it holds several texts that are not numbers."""
    _, values = table.text(name)
    texts = pd.Series(values[np.asarray(values.notna(), dtype=bool)].astype(str)).str.strip()
    texts = texts[texts != ""]
    if len(texts) < 2:
        return
    # Numbers (an adjusted close, an amount) and dates or times (a second
    # stamp column) name no instrument.
    words = texts[pd.to_numeric(texts, errors="coerce").isna()]
    words = words[pd.to_datetime(words, errors="coerce", format="mixed").isna()]
    if len(words) < 2:
        return
    raise InputError(
        f"{label}: the file has no identifier column, so it is read as one instrument ({ident}, from the file "
        f"name), but column {name!r} holds {len(texts):,} different texts such as {words.iloc[0]!r} and "
        f"{words.iloc[1]!r}: give --id-column {name!r} if it names the instruments, or --id NAME if the file "
        "is one instrument"
    )


def _no_empties(codes: np.ndarray[Any, Any], values: pd.Index, name: str, what: str, label: str) -> None:
    empty = np.asarray(values.isna(), dtype=bool)
    if values.dtype == object or pd.api.types.is_string_dtype(values.dtype):
        empty |= np.asarray(values.astype(str).str.strip() == "", dtype=bool)
    if (codes < 0).any() or empty[codes].any():
        raise InputError(f"{label}: column {name!r} has empty {what}")


def convert_file(source: str | os.PathLike[str], options: Options = Options()) -> Converted:
    """Read, validate, reshape and coerce one input ("-" is stdin). Raises InputError."""
    exchange_tz, sep = check_options(options)
    reader = Source(os.fspath(source), sep)
    label = reader.label

    header = _Header(reader.header(), label, sep)
    date_col = header.pick(options.date_column, DATE_COLUMNS, "date", "--date-column")
    id_col, id_from = _identify(header, options, reader)
    bars = {key: name for key in REQUIRED_BARS + OPTIONAL_BARS if (name := header.get(key)) is not None}
    missing = [key for key in REQUIRED_BARS if key not in bars]
    if missing:
        raise InputError(f"{label}: missing column{'s' if len(missing) > 1 else ''} {', '.join(missing)}{header.hint()}")
    kept = parse_fields(options.fields, list(bars))
    # Prices that --fields leaves out are still read: whether a row is a
    # bar at all does not depend on which fields are kept.
    unkept_prices = [key for key in PRICES if key not in kept]
    used = [date_col, *([id_col] if id_col is not None else []), *bars.values()]
    left_out = [name for name in header.names if name not in used]

    text = (date_col,) if id_col is None else (date_col, id_col)
    # A file taken for one instrument by its name is checked for a column
    # that names several, which would otherwise be merged into one unseen.
    suspects = left_out if id_from == "the file name" else []
    table = reader.read(
        [*text, *(bars[key] for key in kept + unkept_prices), *suspects], text=(*text, *suspects)
    )
    if table.rows == 0:
        raise InputError(f"{label}: no bars")
    for name in suspects:
        _not_an_identifier(table, name, stem(reader.path), label)
    stamp_codes, stamp_values = table.text(date_col)
    _no_empties(stamp_codes, stamp_values, date_col, "dates", label)
    if id_col is not None:
        id_codes, id_values = table.text(id_col)
        _no_empties(id_codes, id_values, id_col, "identifiers", label)
        # Blanks around a name are the writer's, as around the header's names:
        # 'AAA ' is AAA.
        id_codes, ids = regroup(id_codes, id_values.astype(str).str.strip())
    else:
        id_codes = np.zeros(table.rows, dtype=np.int32)
        ids = pd.Index([options.id if options.id is not None else stem(reader.path)])

    single_zone = exchange_tz if isinstance(exchange_tz, str) else None
    stamps = read_stamps(
        stamp_values, date_col, epoch_unit=options.epoch_unit, dayfirst=options.dayfirst, exchange_zone=single_zone
    )
    # Sorted distinct instants; equal instants written differently (other
    # offsets) merge, and each keeps the clock time of one of its spellings.
    inner, sorted_instants = pd.factorize(stamps.instants, sort=True)
    instants = pd.DatetimeIndex(sorted_instants)
    raw_codes = inner.astype(np.int32).take(stamp_codes)
    spelling = np.empty(len(instants), dtype=np.intp)
    spelling[inner] = np.arange(len(inner))
    wall = pd.DatetimeIndex(stamps.wall.take(spelling))

    def one_bar_per_cell(grid: Grid, level: pd.Index) -> Grid:
        duplicate = grid.duplicate()
        if duplicate is not None:
            named = (
                f" (the one identifier of the file comes from {id_from}; a file of several instruments needs "
                "its identifier column: give --id-column)"
                if id_from is not None
                else ""
            )
            raise InputError(f"{label}: more than one bar for {ids[duplicate[1]]} at {level[duplicate[0]]}{named}")
        return grid

    grid = one_bar_per_cell(Grid(raw_codes, len(instants), id_codes, len(ids)), instants)

    freq, intraday = settle_freq(options.freq, instants, wall, grid.steps(), ids)
    if intraday:
        level_name = "DATETIME"
        level = _convert_zone(instants, options.output_tz, single_zone, date_col)
    else:
        # Calendar dates as the exchange wrote them, each row's own: no zone
        # shifts them, and an instant written with two offsets (by two
        # identifiers) may fall on two dates.
        level_name = "DATE"
        date_codes, dates = regroup(stamp_codes, pd.DatetimeIndex(stamps.wall).normalize())
        level = pd.DatetimeIndex(dates)
        grid = one_bar_per_cell(Grid(date_codes, len(level), id_codes, len(ids)), level)

    # The package's own renaming gives the field names (PX_*, NUM_TRDS).
    px = coerce.rename_vendor_bars_to_px(pd.DataFrame(columns=kept)).columns.tolist()
    gaps = _Gaps(table.rows)

    def columns() -> Iterator[np.ndarray[Any, np.dtype[np.float64]]]:
        for key in kept:
            column = table.numbers(bars[key])
            gaps.add(key, column)
            yield column

    frame = to_contract(px, columns(), grid, level, level_name, ids)
    for key in unkept_prices:
        gaps.add(key, table.numbers(bars[key]), kept=False)
    missing_bars = gaps.missing_bars()
    if missing_bars == table.rows:
        raise InputError(f"{label}: no bars (the prices of every row are empty)")
    try:
        result = coerce.coerce_historical_ohlcv(
            frame, freq=freq, output_tz=options.output_tz, exchange_tz=exchange_tz, frame_schema=options.schema
        )
    except ValueError as exc:
        raise InputError(f"{label}: {first_line(exc)}") from None
    return Converted(
        frame=result,
        bars=table.rows - missing_bars,
        identifiers=len(ids),
        fields=px,
        missing=gaps.missing_values(),
        missing_bars=missing_bars,
        id_from=id_from,
        left_out=left_out,
        first=level[0],
        last=level[-1],
        freq=result.attrs["orvane_meta"]["freq"],
        source=label,
    )


class _Gaps:
    """Missing bars (rows whose prices are all empty) and the empty values of the other rows.

    Fed one column at a time, as the reshape takes them, it keeps one flag
    per row for the prices, never the columns themselves. The empty values
    of a field that comes before the last price (--fields PX_VOLUME,PX_LAST)
    can only be told apart from missing bars once every price is in, so
    their flags are kept until then.
    """

    def __init__(self, rows: int) -> None:
        self.no_price = np.ones(rows, dtype=bool)
        self.pending = set(PRICES)
        self.empty_prices = 0  # empty values among the kept prices, missing bars included
        self.kept_prices = 0
        self.empty_others = 0
        self.waiting: list[np.ndarray[Any, np.dtype[np.bool_]]] = []

    def add(self, key: str, column: np.ndarray[Any, np.dtype[np.float64]], kept: bool = True) -> None:
        empty = np.isnan(column)
        if key not in PRICES:
            if self.pending:
                self.waiting.append(empty)
            else:
                self.empty_others += self._outside_missing_bars(empty)
            return
        self.no_price &= empty
        self.pending.discard(key)
        if kept:
            self.empty_prices += int(np.count_nonzero(empty))
            self.kept_prices += 1
        if not self.pending:
            self.empty_others += sum(self._outside_missing_bars(waiting) for waiting in self.waiting)
            self.waiting.clear()

    def _outside_missing_bars(self, empty: np.ndarray[Any, np.dtype[np.bool_]]) -> int:
        count = int(np.count_nonzero(empty))
        empty &= self.no_price  # in place: the flags are not needed after this
        return count - int(np.count_nonzero(empty))

    def missing_bars(self) -> int:
        return int(np.count_nonzero(self.no_price))

    def missing_values(self) -> int:
        # Every kept price of a missing bar is empty; those are counted as
        # the missing bar, not again as missing values.
        return self.empty_prices - self.kept_prices * self.missing_bars() + self.empty_others


def _convert_zone(instants: pd.DatetimeIndex, output_tz: str | None, exchange: str | None, column: str) -> pd.DatetimeIndex:
    if output_tz is None:
        return instants
    if instants.tz is None:
        if exchange is None:
            raise InputError(
                f"--output-tz {output_tz}: the stamps in column {column!r} have no UTC offset; "
                "give --exchange-tz with the one zone they are in"
            )
        try:
            instants = instants.tz_localize(exchange, ambiguous="raise", nonexistent="raise")
        except ValueError as exc:
            raise InputError(
                f"--exchange-tz {exchange}: {first_line(exc)} (a clock change); give stamps with UTC offsets"
            ) from None
    return instants.tz_convert(output_tz)

