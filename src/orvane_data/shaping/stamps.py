"""The stamp axis: each row's stamp read, as a code into the sorted distinct instants.

Reading works on the distinct values of the stamp column (a few thousand
for a large file of minute bars), never row by row. A value that can be
read two ways is refused with what was seen and the option that settles it.
Text stamps are read by the one layout their column is written in
(:mod:`orvane_data.stamp_formats`, where a new layout goes); a new kind of
stamp goes in :func:`read_stamps`.
"""

from __future__ import annotations

import re
import warnings
from collections.abc import Callable
from datetime import datetime
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
import pandas as pd
from dateutil import parser as dateutil_parser
from pandas.tseries.api import guess_datetime_format

from orvane_data.errors import AmbiguousDates, InputError, first_line
from orvane_data.reading.options import EPOCH_UNITS, StampRules
from orvane_data.reading.table import NA_VALUES, Codes
from orvane_data.shaping.stamp_formats import (
    Layout, century_shift, find_layout, moved, no_zone, read_by, suggested_format,
)

# Epoch times are read in the one unit that puts every value in this span;
# the spans of the four units are far apart, so at most one fits. Numbers
# outside them (row numbers, YYYYMMDD dates) are not taken for epoch times.
_EPOCH_SPAN = (pd.Timestamp("1990-01-01"), pd.Timestamp("2100-01-01"))
_UNIT_NS = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}

# Whole numbers of eight digits that are valid dates written YYYYMMDD
# (20040817, or 19991110.0 once a tool has made the column floats) are
# calendar dates. They are tried before epoch times and never read as
# those: as epoch times they would fall in 1970, where no export's bars are.
_EIGHT_DIGITS = (10_000_000, 99_999_999)

# A clock time followed by a UTC offset ("Z", "+01", "-05:00", "+0530").
# The time in front keeps the day of an ISO date ("2026-12-14") from
# passing for an offset.
_OFFSET = r"\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?\s*(?:Z|[+-]\d{2}(?::?\d{2})?)$"
_OFFSET_TAIL = r"\s*(?:Z|[+-]\d{2}(?::?\d{2})?)$"
# Dates written d/m/y or m/d/y (with /, ., - or a blank between the parts).
_NUMERIC_DATE = r"^\s*(\d{1,2})[/. -](\d{1,2})[/. -]\d{2,4}(?:\D|$)"



@dataclass(frozen=True)
class Stamps:
    """The distinct stamps of a column, read: one entry per distinct value."""

    instants: pd.DatetimeIndex  # naive as written, or time-zone aware
    wall: pd.DatetimeIndex  # the clock time as written (naive): calendar dates come from it


class Rows:
    """Where a column's distinct values stand in the file, so that a message can name a value's row.

    Rows are counted from 1, the header left out. The row named is the
    first in the file that holds a bad value, the same on every run.
    """

    def __init__(self, codes: Codes | None = None) -> None:
        self.codes = codes

    def first(self, bad: np.ndarray[Any, Any]) -> tuple[int, str]:
        """The position among the distinct values of the bad one that comes first in the file, and " in row N"."""
        if self.codes is None:
            return int(np.flatnonzero(bad)[0]), ""
        row = int(np.flatnonzero(bad[self.codes])[0])
        return int(self.codes[row]), f" in row {row + 1}"


def read_stamps(
    values: pd.Index,
    column: str,
    *,
    epoch_unit: str | None = None,
    dayfirst: bool | None = None,
    exchange_zone: str | None = None,
    pivot_year: int | None = None,
    date_format: str | None = None,
    rows: Rows | None = None,
) -> Stamps:
    """Read the distinct values of a stamp column (no empty ones).

    Numbers are calendar dates when every one is a YYYYMMDD date, else
    epoch times (UTC instants); text is dates or date-times, with or without
    UTC offsets; datetime values (from Parquet) are taken as they are.
    ``exchange_zone`` gives the clock of epoch times' calendar dates;
    ``pivot_year`` the century of two-digit years, which are refused
    without it. ``date_format`` (strptime codes), when given, reads every
    value, strictly, in place of the layout found from the column. ``rows``
    says where each value stands in the file.

    Every stamp must name one instant or one calendar day: text that reads
    as no date (NaT), a time of day alone or a word such as "now", and a
    leap second are refused. Nothing read depends on the day it is read.
    """
    rows = rows or Rows()
    given = None if date_format is None else Layout(date_format)
    return _no_missing(
        values, _read_stamps(values, column, epoch_unit, dayfirst, exchange_zone, pivot_year, given, rows), column, rows
    )


def _no_missing(values: pd.Index, stamps: Stamps, column: str, rows: Rows) -> Stamps:
    """Refuse a value that reads as no date (NaT, nan, None, ...), as an empty one is refused."""
    missing = np.asarray(stamps.instants.isna(), dtype=np.bool_) | np.asarray(stamps.wall.isna(), dtype=np.bool_)
    if missing.any():
        at, where = rows.first(missing)
        raise InputError(f"column {column!r} has empty dates: {values[at]!r}{where} reads as no date")
    return stamps


def _read_stamps(
    values: pd.Index,
    column: str,
    epoch_unit: str | None,
    dayfirst: bool | None,
    exchange_zone: str | None,
    pivot_year: int | None,
    given: Layout | None,
    rows: Rows,
) -> Stamps:
    if isinstance(values, pd.DatetimeIndex):
        return _datetimes(values, column, epoch_unit, given)
    if given is not None and pd.api.types.is_numeric_dtype(values.dtype):
        values = _as_text(values)  # digits such as 2019101709, which the format reads as text
    numbers = None if given is not None else _as_numbers(values, column)
    if numbers is not None:
        return _from_numbers(numbers, values, column, epoch_unit, exchange_zone)
    if epoch_unit is not None:
        raise InputError(f"--epoch-unit {epoch_unit}: column {column!r} holds text such as {values[0]!r}, not numbers")
    text = values.astype(str)
    stripped = text.str.strip()
    no_date = np.asarray(stripped.isin(_NO_DATE), dtype=bool)
    if no_date.any():
        at, where = rows.first(no_date)
        raise InputError(f"column {column!r} has empty dates: {text[at]!r}{where} reads as no date")
    _ascii_digits(text, column, rows)
    _no_leap_seconds(text, column, rows)
    _no_clock_words(text, stripped, column, rows)
    stripped = _utc_z(stripped)
    if given is not None:
        return _by_layout(text, stripped, given, _by_format(text, stripped, given, column, dayfirst, rows), column,
                          pivot_year, rows)
    found = find_layout(stripped, column, dayfirst)
    if found is not None:
        return _by_layout(text, stripped, *found, column, pivot_year, rows)
    # No one layout reads them all: each value as pandas reads it, then
    # what the values do not write (a day, a year, a century) looked for.
    stamps = _no_missing(text, _read_text(stripped, column, dayfirst, pivot_year), column, rows)
    return _written_out(text, stamps, column, dayfirst, pivot_year, rows)


def _datetimes(values: pd.DatetimeIndex, column: str, epoch_unit: str | None, given: Layout | None) -> Stamps:
    """Datetime values (from Parquet), taken as they are; an option that reads numbers or text is refused."""
    if given is not None:
        raise InputError(f"--date-format {given.format!r}: column {column!r} holds date-times, not text")
    if epoch_unit is not None:
        raise InputError(f"--epoch-unit {epoch_unit}: column {column!r} holds date-times, not numbers")
    wall = values.tz_localize(None) if values.tz is not None else values
    return Stamps(values, wall)


def _from_numbers(
    numbers: np.ndarray[Any, Any], values: pd.Index, column: str, epoch_unit: str | None, exchange_zone: str | None
) -> Stamps:
    """Numbers as YYYYMMDD calendar dates when every one is such a date, else as epoch times."""
    dates = _yyyymmdd(numbers, values, column, epoch_unit)
    if dates is not None:
        return Stamps(dates, dates)
    instants = _epoch(numbers, values, column, epoch_unit)
    local = instants.tz_convert(exchange_zone) if exchange_zone is not None else instants
    return Stamps(instants, local.tz_localize(None))


# A clock time whose seconds are 60: a leap second, which no timestamp
# holds (pandas would roll it over into the next minute unseen).
# Second 60, with colons or in a compact clock after a compact date (20160630 235960).
_LEAP_SECOND = r"(?:(?:^|\D)\d{1,2}:\d{2}:|\d{8}[T\s]\d{4})60(?:[.,]\d*)?(?:\D|$)"

# A digit of another script (full-width, Arabic-Indic): pandas and dateutil
# read some of them as digits and not others, and a date half read is no date.
_OTHER_DIGIT = r"(?![0-9])\d"


def _refused_where(text: pd.Index, pattern: str, rows: Rows, said: Callable[[str, str], str]) -> None:
    """InputError for the first value ``pattern`` is found in, in the words ``said(value, where)`` gives."""
    found = np.asarray(text.str.contains(pattern, regex=True), dtype=bool)
    if found.any():
        at, where = rows.first(found)
        raise InputError(said(repr(text[at]), where))


def _ascii_digits(text: pd.Index, column: str, rows: Rows) -> None:
    _refused_where(text, _OTHER_DIGIT, rows, lambda value, where: (
        f"column {column!r} holds {value}{where}, written with digits other than 0-9: write its dates in ASCII digits"
    ))


def _no_leap_seconds(text: pd.Index, column: str, rows: Rows) -> None:
    _refused_where(text, _LEAP_SECOND, rows, lambda value, where: (
        f"column {column!r} holds a leap second, {value}{where}, which no timestamp can hold; write it as the "
        "second before or after"
    ))


# The spellings of a missing value, which name no date.
_NO_DATE = [*(word for word in NA_VALUES if word), "NaT", "nat", "NAT"]

# Words that pandas reads as the moment or the day they are read on.
_CLOCK_WORDS = ["now", "today"]


def _undated(column: str, text: pd.Index, at: int, where: str) -> InputError:
    return InputError(
        f"column {column!r} holds {text[at]!r}{where}, which has no calendar day (a time of day alone, or "
        "a word such as now): give a date column that has one, or --date-column naming it"
    )


def _yearless(column: str, text: pd.Index, at: int, where: str) -> InputError:
    return InputError(
        f"column {column!r} holds {text[at]!r}{where}, a date without a year: give a date column that has "
        "one, or --date-column naming it"
    )


def _two_digits(column: str, text: pd.Index, at: int, where: str, digits: int) -> InputError:
    return InputError(
        f"column {column!r} holds {text[at]!r}{where}, whose year has two digits and no century; "
        f"give --pivot-year YYYY (--pivot-year 1950 reads {digits:02d} as {1950 + (digits - 1950) % 100})"
    )


def _no_clock_words(text: pd.Index, stripped: pd.Index, column: str, rows: Rows) -> None:
    """Refuse "now" and "today", which would be read on the clock."""
    words = np.asarray(stripped.isin(_CLOCK_WORDS), dtype=bool)
    if words.any():
        raise _undated(column, text, *rows.first(words))


def _utc_z(text: pd.Index) -> pd.Index:
    """A lower-case "z" after a clock time as the "Z" of UTC, which is what it means."""
    if not text.str.endswith("z").any():
        return text
    return pd.Index(text.str.replace(r"(?<=\d)z$", "Z", regex=True))


def _as_text(values: pd.Index) -> pd.Index:
    """Numbers as the digits they were written with: whole floats (a tool's 2019101709.0) without the fraction."""
    numbers = np.asarray(values)
    if numbers.dtype.kind == "f" and np.isfinite(numbers).all() and (numbers == np.floor(numbers)).all():
        numbers = numbers.astype(np.int64)
    text: pd.Index = pd.Index(list(numbers.astype(str)), dtype=object)
    return text


def _by_format(
    text: pd.Index, stripped: pd.Index, layout: Layout, column: str, dayfirst: bool | None, rows: Rows
) -> pd.DatetimeIndex:
    """Every value read by the layout --date-format gives, strictly; the first it does not read is refused."""
    if dayfirst is not None and layout.dayfirst not in (None, dayfirst):
        raise InputError(
            f"--date-format {layout.format!r} reads {layout.reading()} dates and "
            f"{'--dayfirst' if dayfirst else '--no-dayfirst'} the other way: leave out one of them"
        )
    parsed = read_by(stripped, layout)
    unread = np.asarray(parsed.isna(), dtype=bool)
    if unread.any():
        at, where = rows.first(unread)
        raise InputError(
            f"column {column!r} holds {text[at]!r}{where}, which --date-format {layout.format!r} does not read; "
            "give the format every stamp is written in"
        )
    return parsed


def _by_layout(
    text: pd.Index, stripped: pd.Index, layout: Layout, parsed: pd.DatetimeIndex, column: str,
    pivot_year: int | None, rows: Rows,
) -> Stamps:
    """The stamps read by the column's one layout, whose directives say what every value writes."""
    if not (layout.dated and layout.has_year):
        at, where = rows.first(np.ones(len(text), dtype=bool))
        raise (_undated if not layout.dated else _yearless)(column, text, at, where)
    instants, wall = parsed, parsed.tz_localize(None) if layout.aware else parsed
    if layout.aware and str(parsed.tz) == "UTC" and not stripped.str.endswith("Z").all():
        # Offsets that change, read as UTC instants: the clock times as written, for the calendar dates.
        wall = _wall(stripped, layout)
    if not layout.two_digit_year:
        return Stamps(instants, wall)
    if pivot_year is None:
        at, where = rows.first(np.ones(len(text), dtype=bool))
        raise _two_digits(column, text, at, where, int(wall[at].year) % 100)
    shift = century_shift(wall, np.ones(len(text), dtype=bool), pivot_year)
    return Stamps(moved(instants, shift, column), moved(wall, shift, column))


def _wall(stripped: pd.Index, layout: Layout) -> pd.DatetimeIndex:
    """The clock times as written of stamps whose offsets change."""
    bare = no_zone(layout)
    if "%z" not in bare.format:
        return pd.DatetimeIndex(pd.to_datetime(stripped.str.replace(_OFFSET_TAIL, "", regex=True), format=bare.format))
    # The offset inside the stamp (a format of one's own): each value read on its own, its offset dropped.
    return pd.DatetimeIndex([datetime.strptime(str(value), layout.format).replace(tzinfo=None) for value in stripped])


def _written_out(
    text: pd.Index, stamps: Stamps, column: str, dayfirst: bool | None, pivot_year: int | None, rows: Rows
) -> Stamps:
    """Refuse a stamp read by pandas that writes no calendar day or no year; put two-digit years in the
    century ``pivot_year`` gives, refused without it."""
    # A value that writes its year with four digits writes its day too;
    # only the others are taken apart, each on its own.
    years = np.asarray(stamps.wall.year, dtype=np.int64)
    written = np.char.find(np.asarray(text, dtype=str), np.char.zfill(years.astype(str), 4)) >= 0
    if written.all():
        return stamps
    kinds = np.full(len(text), "year", dtype=object)
    for at in np.flatnonzero(~written).tolist():
        kinds[at] = _what_is_missing(str(text[at]).strip(), dayfirst)
    for kind, refusal in (("day", _undated), ("no year", _yearless)):
        if (kinds == kind).any():
            raise refusal(column, text, *rows.first(kinds == kind))
    short = kinds == "two digits"
    if pivot_year is None:
        at, where = rows.first(short)
        raise _two_digits(column, text, at, where, int(years[at]) % 100)
    shift = century_shift(stamps.wall, short, pivot_year)
    return Stamps(moved(stamps.instants, shift, column), moved(stamps.wall, shift, column))


class _Written(dateutil_parser.parserinfo):
    """dateutil's names and words, with a two-digit year kept in one century, not the one around today."""

    def convertyear(self, year: int, century_specified: bool = False) -> int:
        return year + 2000 if year < 100 and not century_specified else year


# dateutil's parser, with the names and words above; it keeps nothing between calls.
_PARSER = dateutil_parser.parser(_Written())


def _what_is_missing(text: str, dayfirst: bool | None) -> str:
    """What ``text`` leaves out: "day" (a time of day alone), "no year", or "two digits" of its year."""
    # A part the text leaves out is taken from the default: two defaults
    # that differ in every part tell which parts were written.
    try:
        one = _PARSER.parse(text, default=datetime(1904, 1, 1), dayfirst=bool(dayfirst))
        other = _PARSER.parse(text, default=datetime(1908, 2, 2), dayfirst=bool(dayfirst))
    except (ValueError, OverflowError):
        return "two digits"  # read by pandas alone, in a form that writes its date out
    if (one.month, one.day) != (other.month, other.day):
        return "day"
    return "no year" if one.year != other.year else "two digits"


def _as_numbers(values: pd.Index, column: str) -> np.ndarray[Any, Any] | None:
    """The values as int64 or float64 if they are numbers (or text that is all numbers), else None."""
    if pd.api.types.is_bool_dtype(values.dtype):
        return None
    if pd.api.types.is_numeric_dtype(values.dtype):
        return _exact(np.asarray(values))
    # One look at the first value decides; a column that starts with a
    # number and goes on with dates is refused at its first date.
    first = pd.to_numeric(pd.Index([values[0]]), errors="coerce")
    if pd.isna(first[0]):
        return None
    numbers = np.asarray(pd.to_numeric(values.to_numpy(), errors="coerce"))
    bad = np.flatnonzero(np.isnan(numbers)) if numbers.dtype.kind == "f" else np.empty(0, dtype=np.intp)
    if bad.size:
        raise InputError(f"column {column!r} holds numbers (epoch times or YYYYMMDD dates) and also {values[int(bad[0])]!r}")
    return _exact(numbers)


def _exact(numbers: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    # Whole numbers stay integers: a nanosecond epoch time does not fit a
    # float exactly.
    return numbers.astype(np.int64) if numbers.dtype.kind in "iub" else numbers.astype(np.float64)


def _shown(value: object) -> str:
    """A value as a message shows it: text quoted, numbers as they are."""
    return repr(value) if isinstance(value, str) else str(value)


def _yyyymmdd(
    numbers: np.ndarray[Any, Any], values: pd.Index, column: str, epoch_unit: str | None
) -> pd.DatetimeIndex | None:
    """The numbers as calendar dates if every one is a YYYYMMDD date; None if they are to be epoch times.

    A column that starts with such a date is one of dates, and refused at
    the first value that is none; so is a column of them given an epoch unit.
    """
    low, high = _EIGHT_DIGITS
    fits = (numbers >= low) & (numbers <= high)
    if numbers.dtype.kind == "f":
        fits &= numbers == np.floor(numbers)  # 20040817.5 is no date
    if not fits[0]:
        return None
    digits = np.where(fits, numbers, low).astype(np.int64).astype(str)
    dates = pd.DatetimeIndex(pd.to_datetime(digits, format="%Y%m%d", errors="coerce"))
    fits &= np.asarray(dates.notna())
    if not fits[0]:
        return None
    if fits.all():
        if epoch_unit is not None:
            raise InputError(
                f"--epoch-unit {epoch_unit}: column {column!r} holds YYYYMMDD dates such as {_shown(values[0])}, "
                "which as epoch times would fall in 1970; leave out --epoch-unit"
            )
        return dates
    if epoch_unit is not None:
        return None  # epoch times as the option says, a few of which look like dates
    bad = int(np.flatnonzero(~fits)[0])
    raise InputError(
        f"column {column!r} holds YYYYMMDD dates such as {_shown(values[0])} and also {_shown(values[bad])}, "
        "which is no such date"
    )


def _epoch(numbers: np.ndarray[Any, Any], values: pd.Index, column: str, unit: str | None) -> pd.DatetimeIndex:
    if unit is None:
        unit = _epoch_unit(numbers, values, column)
    try:
        return pd.DatetimeIndex(pd.to_datetime(numbers, unit=cast(Any, unit), utc=True))
    except (ValueError, OverflowError, pd.errors.OutOfBoundsDatetime):
        raise InputError(
            f"--epoch-unit {unit}: column {column!r} holds {float(numbers.max()):g}, out of range for epoch times in {unit}"
        ) from None


def _epoch_unit(numbers: np.ndarray[Any, Any], values: pd.Index, column: str) -> str:
    """The one unit that puts every value between 1990 and 2100, taken from the first value."""
    start, end = (float(stamp.value) for stamp in _EPOCH_SPAN)  # nanoseconds
    scaled = numbers.astype(np.float64)
    for unit in EPOCH_UNITS:
        size = _UNIT_NS[unit]
        if not start <= scaled[0] * size < end:
            continue
        outside = np.flatnonzero((scaled * size < start) | (scaled * size >= end))
        if outside.size == 0:
            return unit
        raise InputError(
            f"column {column!r} holds epoch times in {unit} such as {_shown(values[0])} and also "
            f"{_shown(values[int(outside[0])])}, which in {unit} is not between 1990 and 2100; give --epoch-unit"
        )
    raise InputError(
        f"column {column!r} holds numbers such as {_shown(values[0])} that are neither YYYYMMDD dates nor "
        f"epoch times between 1990 and 2100 in any of the units {', '.join(EPOCH_UNITS)}; give --epoch-unit"
    )


def _read_text(values: pd.Index, column: str, dayfirst: bool | None, pivot_year: int | None) -> Stamps:
    text = values.str.strip()
    # The first value says whether the stamps carry offsets; a column that
    # mixes both fails to parse, and only then is every value looked at.
    aware = re.search(_OFFSET, str(text[0])) is not None
    try:
        if aware:
            return _read_offsets(text, column, dayfirst)
        instants = _to_datetime(text, column, _dayfirst(text, column, dayfirst))
        return Stamps(instants, instants)
    except InputError as exc:
        _all_or_no_offsets(text, column)
        if isinstance(exc, _Unread):
            raise InputError(f"{exc}{_format_hint(text, exc.example, pivot_year)}") from None
        raise


def _format_hint(text: pd.Index, example: str, pivot_year: int | None) -> str:
    """"; give --date-format ..." with a format that reads every value, where one is found; else nothing."""
    layout = suggested_format(text, example)
    if layout is None:
        return ""
    century = " and --pivot-year YYYY" if layout.two_digit_year and pivot_year is None else ""
    return f"; give --date-format {layout.format!r}{century}"


class _Unread(InputError):
    """The general rules' refusal of a value they do not read (``example``)."""

    def __init__(self, message: str, example: str) -> None:
        super().__init__(message)
        self.example = example


def _all_or_no_offsets(text: pd.Index, column: str) -> None:
    offsets = np.asarray(text.str.contains(_OFFSET, regex=True), dtype=bool)
    if offsets.any() and not offsets.all():
        with_offset, without = text[offsets][0], text[~offsets][0]
        raise InputError(
            f"column {column!r} mixes stamps with a UTC offset ({with_offset!r}) and without one ({without!r})"
        )


def _read_offsets(text: pd.Index, column: str, dayfirst: bool | None) -> Stamps:
    first = _dayfirst(text, column, dayfirst)
    try:
        # One offset throughout: the stamps keep it.
        instants = _to_datetime(text, column, first, raise_mixed=True)
        return Stamps(instants, instants.tz_localize(None))
    except _MixedOffsets:
        # Read in UTC below, where a stamp without an offset would pass
        # for UTC: refuse those first.
        _all_or_no_offsets(text, column)
    # Offsets that change (a clock change): the instants in UTC, and the
    # clock time as written, for the calendar dates of daily bars.
    instants = _to_datetime(text, column, first, utc=True)
    wall = _to_datetime(text.str.replace(_OFFSET_TAIL, "", regex=True), column, first)
    return Stamps(instants, wall)


class _MixedOffsets(Exception):
    pass


def _first_where(text: pd.Index, found: pd.Series) -> Any:
    """The value of ``text`` at the first row where ``found`` holds (its labels are positions in ``text``)."""
    return text[int(found.index[int(np.flatnonzero(np.asarray(found))[0])])]


def _dayfirst(text: pd.Index, column: str, given: bool | None) -> bool | None:
    """How to read d/m/y-or-m/d/y dates: as given, or as the values prove; None for other formats."""
    # The first value tells whether the column is written this way at all;
    # only then is every value taken apart.
    if re.match(_NUMERIC_DATE, str(text[0])) is None:
        return None
    parts = text.str.extract(_NUMERIC_DATE).dropna().astype(int)
    first, second = parts[0], parts[1]
    if given is not None:
        proof = first if not given else second
        if (proof > 12).any():
            example = _first_where(text, proof > 12)
            reading = "day-first" if not given else "month-first"
            option = "--dayfirst" if not given else "--no-dayfirst"
            raise InputError(f"column {column!r}: {example!r} can only be {reading}; give {option}")
        return given
    if (first > 12).any():
        return True
    if (second > 12).any() or (first == second).all():
        return False
    example = _first_where(text, first != second)
    raise AmbiguousDates(
        f"column {column!r}: dates such as {example!r} read both day-first and month-first; "
        "give --dayfirst or --no-dayfirst"
    )


def _to_datetime(
    text: pd.Index, column: str, dayfirst: bool | None, *, utc: bool = False, raise_mixed: bool = False
) -> pd.DatetimeIndex:
    # ISO 8601 with varying precision ("09:30" beside "09:30:00.5") is
    # tried second; it does not apply to d/m/y dates.
    formats: tuple[str | None, ...] = (None,) if dayfirst is not None else (None, "ISO8601")
    with warnings.catch_warnings():
        # pandas warns when it falls back to reading each value on its own;
        # the result is checked below either way.
        warnings.simplefilter("ignore", UserWarning)
        for form in formats:
            try:
                return _pandas(text, dayfirst, utc, form)
            except (ValueError, TypeError, OverflowError) as exc:
                if raise_mixed and "Mixed timezones" in str(exc):
                    raise _MixedOffsets from None
        parsed = _pandas(text, dayfirst, utc, None, coerce=True)
    bad = np.flatnonzero(np.asarray(pd.isna(parsed)))
    example = text[int(bad[0])] if bad.size else text[0]
    hint = " (give --dayfirst for day-first dates)" if dayfirst is None and "/" in example else ""
    raise _Unread(
        f"column {column!r} cannot be read as dates: {example!r} is not a date or time like {text[0]!r}{hint}",
        str(example),
    )


def _pandas(
    text: pd.Index, dayfirst: bool | None, utc: bool, form: str | None, coerce: bool = False
) -> pd.DatetimeIndex:
    """pandas' reading of ``text`` by ``form`` (None: the layout pandas guesses from the first value).

    Where pandas finds no layout, it reads each value on its own with
    dateutil, taking what a value leaves out from today; that is done here
    instead, from a fixed day, so that nothing read depends on the day.
    """
    if form is None and guess_datetime_format(str(text[0]), dayfirst=bool(dayfirst)) is None:
        return _each(text, dayfirst, utc, coerce)
    return pd.DatetimeIndex(
        pd.to_datetime(text, utc=utc, dayfirst=bool(dayfirst), format=form, errors="coerce" if coerce else "raise")
    )


# "Z" and the names of UTC as UTC, never as the machine's own zone (which
# dateutil takes a zone name for when it is the local one).
_UTC_NAMES = {name: 0 for name in ("Z", "UTC", "GMT")}


def _each(text: pd.Index, dayfirst: bool | None, utc: bool, coerce: bool) -> pd.DatetimeIndex:
    """Each value read by dateutil on its own, on 1 January 1904 for what it leaves out (found afterwards)."""
    read: list[Any] = []
    for value in text:
        try:
            stamp = _PARSER.parse(str(value), default=datetime(1904, 1, 1), dayfirst=bool(dayfirst),
                                    tzinfos=_UTC_NAMES)
            stamp.utcoffset()  # an offset of a day or more ("09-30" as 09:00 at -30 hours) is no offset
            read.append(stamp)
        except (ValueError, OverflowError):
            if not coerce:
                raise ValueError(f"{value!r} is not a date") from None
            read.append(pd.NaT)
    offsets = {stamp.utcoffset() for stamp in read if stamp is not pd.NaT}
    if len(offsets) > 1 and not utc:
        raise ValueError("Mixed timezones" if None not in offsets else "tz-aware and tz-naive values")
    return pd.DatetimeIndex(pd.to_datetime(read, utc=utc))


@dataclass(frozen=True)
class StampAxis:
    """Each row's stamp as a position in the sorted distinct instants, and how the stamps were written.

    Equal instants written differently (other offsets) are one instant,
    which keeps the clock time of one of its spellings. The spellings are
    kept too: each row's calendar date is the one it was written with.
    """

    column: str
    codes: Codes  # each row's position in ``instants``
    instants: pd.DatetimeIndex  # sorted, distinct
    wall: pd.DatetimeIndex  # the clock time of each instant, as written
    written: Codes  # each row's position in ``written_wall``
    written_wall: pd.DatetimeIndex  # the clock time of each distinct value of the column

    def dates(self) -> tuple[Codes, pd.DatetimeIndex]:
        """Each row's position in the sorted distinct calendar dates, and those dates.

        The dates are the exchange's, as each row wrote them: no zone shifts
        them, and an instant written with two offsets (by two identifiers)
        may fall on two dates.
        """
        walls = self.written_wall
        days = walls.normalize()
        if self.instants.tz is None and bool((walls == days).all()):
            # Dates alone, without an offset (a daily file as most are
            # written): each instant is its date, and each row's date code
            # its instant's code, which is kept rather than made again.
            return self.codes, self.instants
        inner, dates = pd.factorize(days, sort=True)
        return np.asarray(inner, dtype=np.int32).take(self.written), pd.DatetimeIndex(dates)

    def in_zone(self, output_tz: str | None, exchange_zone: str | None) -> pd.DatetimeIndex:
        """The instants in ``output_tz`` (as they are without it); stamps without an offset are in ``exchange_zone``."""
        instants = self.instants
        if output_tz is None:
            return instants
        if instants.tz is None:
            if exchange_zone is None:
                raise InputError(
                    f"--output-tz {output_tz}: the stamps in column {self.column!r} have no UTC offset; "
                    "give --exchange-tz with the one zone they are in"
                )
            try:
                instants = instants.tz_localize(exchange_zone, ambiguous="raise", nonexistent="raise")
            except ValueError as exc:
                raise InputError(
                    f"--exchange-tz {exchange_zone}: {first_line(exc)} (a clock change); give stamps with UTC offsets"
                ) from None
        return instants.tz_convert(output_tz)


def stamp_axis(
    written: Codes,
    values: pd.Index,
    column: str,
    *,
    epoch_unit: str | None = None,
    dayfirst: bool | None = None,
    exchange_zone: str | None = None,
    pivot_year: int | None = None,
    date_format: str | None = None,
) -> StampAxis:
    """The stamp axis of a column given as each row's code into its distinct ``values`` (none empty)."""
    try:
        stamps = read_stamps(
            values,
            column,
            epoch_unit=epoch_unit,
            dayfirst=dayfirst,
            exchange_zone=exchange_zone,
            pivot_year=pivot_year,
            date_format=date_format,
            rows=Rows(written),
        )
    except (pd.errors.OutOfBoundsDatetime, OverflowError) as exc:
        raise InputError(f"column {column!r} holds a date that no timestamp can hold ({first_line(exc)})") from None
    inner, distinct = pd.factorize(stamps.instants, sort=True)
    instants = pd.DatetimeIndex(distinct)
    spelling = np.empty(len(instants), dtype=np.intp)
    spelling[inner] = np.arange(len(inner))
    return StampAxis(
        column=column,
        codes=inner.astype(np.int32).take(written),
        instants=instants,
        wall=pd.DatetimeIndex(stamps.wall.take(spelling)),
        written=written,
        written_wall=pd.DatetimeIndex(stamps.wall),
    )


def formatted_dates(written: Codes, values: pd.Index, column: str, rules: StampRules) -> pd.Index:
    """The calendar dates that ``rules.date_format`` reads from a column of dates alone, written YYYY-MM-DD, for
    the times of a time column to be joined to; a value it does not read is refused with its row."""
    stamps = read_stamps(values, column, dayfirst=rules.dayfirst, pivot_year=rules.pivot_year,
                         date_format=rules.date_format, rows=Rows(written))
    dates: pd.Index = pd.Index(list(stamps.wall.strftime("%Y-%m-%d")), dtype=object)
    return dates


# A time of day alone: 09:05, 09:05:00, 09:05:00.5, or compact 0905, 090500.
_TIME_ALONE = re.compile(r"\d{1,2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?|\d{3,6}")
# A calendar date alone: no clock time in it.
_DATE_ALONE = re.compile(r"[^:]*\d[^:]*")


def _clock(text: str) -> str:
    """A time of day with colons: 0905 is 09:05, 90500 is 09:05:00."""
    if ":" in text:
        return text
    digits = text.zfill(4 if len(text) <= 4 else 6)
    return ":".join(digits[at : at + 2] for at in range(0, len(digits), 2))


def date_and_time(
    dates: tuple[Codes, pd.Index], times: tuple[Codes, pd.Index]
) -> tuple[Codes, pd.Index] | None:
    """Each row's stamp as its date and its time of day joined (codes into the distinct joined texts), when
    the dates are calendar dates alone and the times are times of day alone; None otherwise."""
    date_codes, date_values = dates
    time_codes, time_values = times
    date_text = pd.Index(date_values.astype(str)).str.strip()
    time_text = pd.Index(time_values.astype(str)).str.strip()
    if not (date_text.str.fullmatch(_DATE_ALONE).all() and time_text.str.fullmatch(_TIME_ALONE).all()):
        return None
    # YYYYMMDD dates from a column of numbers may carry a fraction (20110301.0).
    date_text = date_text.str.replace(r"^(\d{8})\.0*$", r"\1", regex=True)
    clocks = np.asarray([_clock(text) for text in time_text], dtype=object)
    pairs = date_codes.astype(np.int64) * len(time_text) + time_codes
    distinct, codes = np.unique(pairs, return_inverse=True)
    joined = np.asarray(date_text, dtype=object)[distinct // len(time_text)] + " " + clocks[distinct % len(time_text)]
    return codes.astype(np.int32), pd.Index(joined.astype(str))
