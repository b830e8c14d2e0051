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
from orvane_data._io import InputError, Source, first_line, write_frame
from orvane_data._stamps import EPOCH_UNITS, checked_freq, read_stamps, settle_freq, zone
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX
from orvane_data.reshape import Grid, regroup, to_contract

__all__ = ["Converted", "InputError", "Options", "convert_file", "write_frame"]

# Header names tried, in order, when no column is named; matched whatever
# their letter case and surrounding blanks.
DATE_COLUMNS = ("date", "datetime", "timestamp", "time")
ID_COLUMNS = ("id", "ticker", "symbol")
REQUIRED_BARS = ("open", "high", "low", "close", "volume")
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
    epoch_unit: str | None = None  # s, ms, us or ns; default: inferred where unambiguous
    dayfirst: bool | None = None  # None: as the dates prove, refused where they read both ways
    sep: str = ","


@dataclass
class Converted:
    """A converted input and what its summary line reports."""

    frame: pd.DataFrame  # (FLDS, DATE|DATETIME) x ID, attrs["orvane_meta"] set
    bars: int  # rows of the input that became bars
    identifiers: int
    fields: list[str] = field(default_factory=list)  # PX names, in frame order
    missing: int = 0  # empty values among the kept fields of the input's rows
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


def _check_options(options: Options) -> None:
    if options.freq is not None:
        checked_freq(options.freq)
    if options.output_tz is not None:
        zone(options.output_tz, "--output-tz")
    if options.epoch_unit is not None and options.epoch_unit not in EPOCH_UNITS:
        raise InputError(f"--epoch-unit: expected one of {', '.join(EPOCH_UNITS)}, got {options.epoch_unit!r}")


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

    def pick(self, given: str | None, candidates: Sequence[str], what: str, option: str) -> str:
        if given is not None:
            name = self.get(given)
            if name is None:
                raise InputError(f"{self.label}: no {what} column {given!r} ({option}){self.hint()}")
            return name
        for key in candidates:
            name = self.get(key)
            if name is not None:
                return name
        raise InputError(
            f"{self.label}: missing {what} column (one of {', '.join(candidates)}, or {option}){self.hint()}"
        )


def _no_empties(codes: np.ndarray[Any, Any], values: pd.Index, name: str, what: str, label: str) -> None:
    empty = np.asarray(values.isna(), dtype=bool)
    if values.dtype == object or pd.api.types.is_string_dtype(values.dtype):
        empty |= np.asarray(values.astype(str).str.strip() == "", dtype=bool)
    if (codes < 0).any() or empty[codes].any():
        raise InputError(f"{label}: column {name!r} has empty {what}")


def convert_file(source: str | os.PathLike[str], options: Options = Options()) -> Converted:
    """Read, validate, reshape and coerce one input ("-" is stdin). Raises InputError."""
    _check_options(options)
    exchange_tz = parse_exchange_tz(options.exchange_tz)
    sep = _separator(options.sep)
    reader = Source(os.fspath(source), sep)
    label = reader.label

    header = _Header(reader.header(), label, sep)
    date_col = header.pick(options.date_column, DATE_COLUMNS, "date", "--date-column")
    id_col = header.pick(options.id_column, ID_COLUMNS, "identifier", "--id-column")
    bars = {key: name for key in REQUIRED_BARS + OPTIONAL_BARS if (name := header.get(key)) is not None}
    missing = [key for key in REQUIRED_BARS if key not in bars]
    if missing:
        raise InputError(f"{label}: missing column{'s' if len(missing) > 1 else ''} {', '.join(missing)}{header.hint()}")
    kept = parse_fields(options.fields, list(bars))

    table = reader.read([date_col, id_col, *(bars[key] for key in kept)], text=(date_col, id_col))
    if table.rows == 0:
        raise InputError(f"{label}: no bars")
    stamp_codes, stamp_values = table.text(date_col)
    id_codes, id_values = table.text(id_col)
    _no_empties(stamp_codes, stamp_values, date_col, "dates", label)
    _no_empties(id_codes, id_values, id_col, "identifiers", label)
    id_codes, ids = regroup(id_codes, id_values.astype(str))

    single_zone = exchange_tz if isinstance(exchange_tz, str) else None
    stamps = read_stamps(
        stamp_values, date_col, epoch_unit=options.epoch_unit, dayfirst=options.dayfirst, exchange_zone=single_zone
    )
    # Sorted distinct instants; equal instants written differently (other
    # offsets) merge, and each keeps the clock time of one of its spellings.
    inner, sorted_instants = pd.factorize(stamps.instants, sort=True)
    instants = pd.DatetimeIndex(sorted_instants)
    raw_codes = inner.astype(np.int32).take(stamp_codes)
    del stamp_codes
    spelling = np.empty(len(instants), dtype=np.intp)
    spelling[inner] = np.arange(len(inner))
    wall = pd.DatetimeIndex(stamps.wall.take(spelling))
    grid = Grid(raw_codes, len(instants), id_codes, len(ids))
    duplicate = grid.duplicate()
    if duplicate is not None:
        raise InputError(f"{label}: more than one bar for {ids[duplicate[1]]} at {instants[duplicate[0]]}")

    freq, intraday = settle_freq(options.freq, instants, wall, grid.steps(), ids)
    if intraday:
        level_name = "DATETIME"
        level = _convert_zone(instants, options.output_tz, single_zone, date_col)
    else:
        # Calendar dates as the exchange wrote them; no zone shifts them.
        level_name = "DATE"
        date_codes, dates = regroup(np.arange(len(wall), dtype=np.int32), wall.normalize())
        level = pd.DatetimeIndex(dates)
        grid = Grid(date_codes.take(raw_codes), len(level), id_codes, len(ids))

    # The package's own renaming gives the field names (PX_*, NUM_TRDS).
    px = coerce.rename_vendor_bars_to_px(pd.DataFrame(columns=kept)).columns.tolist()
    missing_values = 0

    def columns() -> Iterator[np.ndarray[Any, np.dtype[np.float64]]]:
        nonlocal missing_values
        for key in kept:
            column = table.numbers(bars[key])
            missing_values += int(np.count_nonzero(np.isnan(column)))
            yield column

    frame = to_contract(px, columns(), grid, level, level_name, ids)
    try:
        result = coerce.coerce_historical_ohlcv(
            frame, freq=freq, output_tz=options.output_tz, exchange_tz=exchange_tz, frame_schema=options.schema
        )
    except ValueError as exc:
        raise InputError(f"{label}: {first_line(exc)}") from None
    return Converted(
        frame=result,
        bars=table.rows,
        identifiers=len(ids),
        fields=px,
        missing=missing_values,
        first=level[0],
        last=level[-1],
        freq=result.attrs["orvane_meta"]["freq"],
        source=label,
    )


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

