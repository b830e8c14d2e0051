"""Reading a stamp column and settling the bar frequency against it.

Everything here works on the distinct stamps of a column (a few thousand
for a large file of minute bars), never row by row. A value that can be
read two ways, or a frequency that the stamps contradict, is refused with
what was seen and the option that settles it.
"""

from __future__ import annotations

import re
import warnings
import zoneinfo
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
import pandas as pd

from orvane_data._io import InputError
from orvane_data._time_utils import _offset, is_intraday_freq

EPOCH_UNITS = ("s", "ms", "us", "ns")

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

_DAY = pd.Timedelta(days=1)
_NS_PER_DAY = 86_400 * 10**9


def zone(name: str, option: str) -> str:
    """``name`` if it is a time zone this machine knows."""
    try:
        zoneinfo.ZoneInfo(name)
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        raise InputError(f"{option}: unknown time zone {name!r}") from None
    return name


@dataclass(frozen=True)
class Stamps:
    """The distinct stamps of a column, read: one entry per distinct value."""

    instants: pd.DatetimeIndex  # naive as written, or time-zone aware
    wall: pd.DatetimeIndex  # the clock time as written (naive): calendar dates come from it


def read_stamps(
    values: pd.Index,
    column: str,
    *,
    epoch_unit: str | None = None,
    dayfirst: bool | None = None,
    exchange_zone: str | None = None,
) -> Stamps:
    """Read the distinct values of a stamp column (no empty ones).

    Numbers are calendar dates when every one is a YYYYMMDD date, else
    epoch times (UTC instants); text is dates or date-times, with or without
    UTC offsets; datetime values (from Parquet) are taken as they are.
    ``exchange_zone`` gives the clock of epoch times' calendar dates.
    """
    if isinstance(values, pd.DatetimeIndex):
        if epoch_unit is not None:
            raise InputError(f"--epoch-unit {epoch_unit}: column {column!r} holds date-times, not numbers")
        wall = values.tz_localize(None) if values.tz is not None else values
        return Stamps(values, wall)
    numbers = _as_numbers(values, column)
    if numbers is not None:
        dates = _yyyymmdd(numbers, values, column, epoch_unit)
        if dates is not None:
            return Stamps(dates, dates)
        instants = _epoch(numbers, values, column, epoch_unit)
        local = instants.tz_convert(exchange_zone) if exchange_zone is not None else instants
        return Stamps(instants, local.tz_localize(None))
    if epoch_unit is not None:
        raise InputError(f"--epoch-unit {epoch_unit}: column {column!r} holds text such as {values[0]!r}, not numbers")
    return _read_text(values.astype(str), column, dayfirst)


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
        raise InputError(f"column {column!r} holds numbers (epoch times or YYYYMMDD dates) and also {values[bad[0]]!r}")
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
            f"{_shown(values[outside[0]])}, which in {unit} is not between 1990 and 2100; give --epoch-unit"
        )
    raise InputError(
        f"column {column!r} holds numbers such as {_shown(values[0])} that are neither YYYYMMDD dates nor "
        f"epoch times between 1990 and 2100 in any of the units {', '.join(EPOCH_UNITS)}; give --epoch-unit"
    )


def _read_text(values: pd.Index, column: str, dayfirst: bool | None) -> Stamps:
    text = values.str.strip()
    # The first value says whether the stamps carry offsets; a column that
    # mixes both fails to parse, and only then is every value looked at.
    aware = re.search(_OFFSET, str(text[0])) is not None
    try:
        if aware:
            return _read_offsets(text, column, dayfirst)
        instants = _to_datetime(text, column, _dayfirst(text, column, dayfirst))
        return Stamps(instants, instants)
    except InputError:
        _all_or_no_offsets(text, column)
        raise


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
    return text[int(found.index[np.flatnonzero(np.asarray(found))[0]])]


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
    raise InputError(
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
                return pd.DatetimeIndex(pd.to_datetime(text, utc=utc, dayfirst=bool(dayfirst), format=form))
            except (ValueError, TypeError, OverflowError) as exc:
                if raise_mixed and "Mixed timezones" in str(exc):
                    raise _MixedOffsets from None
        parsed = pd.to_datetime(text, errors="coerce", utc=utc, dayfirst=bool(dayfirst))
    bad = np.flatnonzero(np.asarray(pd.isna(parsed)))
    example = text[bad[0]] if bad.size else text[0]
    hint = " (give --dayfirst for day-first dates)" if dayfirst is None and "/" in example else ""
    raise InputError(
        f"column {column!r} cannot be read as dates: {example!r} is not a date or time like {text[0]!r}{hint}"
    )


# ---------------------------------------------------------------------------
# Frequency


def duration(nanoseconds: int) -> str:
    """A step in words: "1 minute", "5 minutes", "1 day", "1 hour 30 minutes"."""
    rest = int(nanoseconds)
    parts = []
    for name, size in (("day", _NS_PER_DAY), ("hour", 3_600 * 10**9), ("minute", 60 * 10**9)):
        count, rest = divmod(rest, size)
        if count:
            parts.append(f"{count} {name}{'s' if count != 1 else ''}")
    if rest or not parts:
        seconds = rest / 10**9
        parts.append(f"{seconds:g} second{'s' if seconds != 1 else ''}")
    return " ".join(parts)


def checked_freq(freq: str) -> str:
    """``freq`` if it is a frequency the coercion understands ("" for the default)."""
    try:
        is_intraday_freq((freq or "1D").upper())
    except ValueError as exc:
        raise InputError(f"--freq: {exc}") from None
    return freq


def freq_code(step_ns: int) -> str | None:
    """The frequency code of an intraday step ("5MIN", "1H", "30S"); None for a step that is no whole second."""
    seconds, rest = divmod(int(step_ns), 10**9)
    if rest or seconds <= 0:
        return None
    for unit, size in (("H", 3600), ("MIN", 60), ("S", 1)):
        if seconds % size == 0:
            return f"{seconds // size}{unit}"
    raise AssertionError("unreachable: every whole number of seconds is a multiple of 1")


def _attr(offset: object, name: str) -> Any:
    # The anchors of the offsets (weekday, month, ...), which the type stubs leave out.
    return getattr(offset, name)


def _periods(wall: pd.DatetimeIndex, freq: str) -> tuple[np.ndarray[Any, Any], int]:
    """The period of a calendar frequency that each date falls in (as a number), and the multiple."""
    offset = _offset(freq.upper())
    days = np.asarray(wall.normalize().values.astype("datetime64[D]").astype(np.int64))
    months = np.asarray(wall.year * 12 + wall.month - 1, dtype=np.int64)
    offsets = pd.offsets
    if isinstance(offset, offsets.Day):
        return days, offset.n
    if isinstance(offset, offsets.Tick):  # 24H, 36H: a fixed length of a day or more
        return days, max(1, pd.Timedelta(offset) // _DAY)
    if isinstance(offset, (offsets.BusinessDay, offsets.CustomBusinessDay)):
        return np.busday_count(np.datetime64("1970-01-01"), days.astype("datetime64[D]")), offset.n
    if isinstance(offset, offsets.Week):
        # Weeks end on the anchor day (Sunday unless named); 1969-12-29, day -3, was a Monday.
        weekday = _attr(offset, "weekday")
        start = ((6 if weekday is None else weekday) + 1) % 7
        return (days + 3 - start) // 7, offset.n
    if isinstance(offset, (offsets.SemiMonthEnd, offsets.SemiMonthBegin)):
        day = np.asarray(wall.day)
        middle = _attr(offset, "day_of_month")
        second_half = day > middle if isinstance(offset, offsets.SemiMonthEnd) else day >= middle
        return months * 2 + second_half, offset.n
    if isinstance(offset, (offsets.QuarterEnd, offsets.BQuarterEnd)):
        return (months - _attr(offset, "startingMonth")) // 3, offset.n
    if isinstance(offset, (offsets.QuarterBegin, offsets.BQuarterBegin)):
        return (months - (_attr(offset, "startingMonth") - 2) % 12 - 1) // 3, offset.n
    if isinstance(offset, (offsets.YearEnd, offsets.BYearEnd)):
        return (months - _attr(offset, "month")) // 12, offset.n
    if isinstance(offset, (offsets.YearBegin, offsets.BYearBegin)):
        return (months - (_attr(offset, "month") - 2) % 12 - 1) // 12, offset.n
    month_kinds = (
        offsets.MonthEnd,
        offsets.MonthBegin,
        offsets.BusinessMonthEnd,
        offsets.BusinessMonthBegin,
        offsets.CustomBusinessMonthEnd,
        offsets.CustomBusinessMonthBegin,
    )
    if isinstance(offset, month_kinds):
        return months, offset.n
    return days, 1


@dataclass(frozen=True)
class Steps:
    """Consecutive bars of one identifier: positions into the sorted stamps, and the identifier."""

    before: np.ndarray[Any, Any]
    after: np.ndarray[Any, Any]
    ident: np.ndarray[Any, Any]


def settle_freq(
    given: str | None, instants: pd.DatetimeIndex, wall: pd.DatetimeIndex, steps: Steps, ids: pd.Index
) -> tuple[str, bool]:
    """The frequency to run with and whether it is intraday.

    ``instants`` and ``wall`` are the sorted distinct stamps. Without
    ``given`` the frequency is "1D" when every stamp sits at midnight, else
    the most common step between consecutive bars of one identifier. Either
    way it must fit the stamps: no daily or calendar frequency on bars that
    come more than once per period, no intraday one on dates or on bars
    closer together than it.
    """
    gaps = _nanoseconds(instants, steps)
    midnight = bool((wall == wall.normalize()).all())
    common = _most_common(gaps)
    if given is None:
        if midnight or (common is not None and common >= _DAY.value):
            freq = "1D"
        elif common is None:
            raise InputError("cannot infer the bar frequency from a single bar per identifier; give --freq")
        else:
            code = freq_code(common)
            if code is None:
                raise InputError(f"cannot infer the bar frequency from a step of {duration(common)}; give --freq")
            freq = code
    else:
        freq = given
    intraday = is_intraday_freq((freq or "1D").upper())
    told = f"--freq {given} does not fit the stamps" if given is not None else "cannot settle the bar frequency"
    seen = f"bars come every {duration(common)}" if common is not None else "one bar per identifier"
    if intraday:
        if midnight:
            raise InputError(
                f"{told}: every stamp is at midnight, so the bars are daily ({seen}); give --freq 1D or leave it out"
            )
        length = pd.Timedelta(_offset(freq.upper())).value  # type: ignore[call-overload]
        close = np.flatnonzero(gaps < length)
        if close.size:
            at = close[np.argmin(gaps[close])]
            raise InputError(
                f"{told}: {seen}, {_pair(at, wall, steps, ids)} are {duration(gaps[at])} apart, "
                f"closer than {freq.upper()}{_suggest(gaps, given)}"
            )
        return freq, True
    periods, multiple = _periods(wall, freq)
    apart = periods[steps.after] - periods[steps.before]
    close = np.flatnonzero(apart < multiple)
    if close.size:
        at = close[0]
        raise InputError(
            f"{told}: {seen}, more than once per period of {(freq or '1D').upper()} "
            f"({_pair(at, wall, steps, ids)}){_suggest(gaps, given)}"
        )
    return freq, False


def _nanoseconds(instants: pd.DatetimeIndex, steps: Steps) -> np.ndarray[Any, Any]:
    values = instants.as_unit("ns").asi8
    return np.asarray(values[steps.after] - values[steps.before], dtype=np.int64)


def _most_common(gaps: np.ndarray[Any, Any]) -> int | None:
    if gaps.size == 0:
        return None
    values, counts = np.unique(gaps, return_counts=True)
    # ties go to the shorter step (np.unique sorts)
    return int(values[np.argmax(counts)])


def _pair(at: int, stamps: pd.DatetimeIndex, steps: Steps, ids: pd.Index) -> str:
    return f"{ids[steps.ident[at]]} at {stamps[steps.before[at]]} and {stamps[steps.after[at]]}"


def _suggest(gaps: np.ndarray[Any, Any], given: str | None) -> str:
    shortest = freq_code(int(gaps.min())) if gaps.size else None
    if shortest is None or shortest == (given or "").upper():
        return "; give --freq"
    return f"; give --freq {shortest}" + (" or leave it out" if given is not None else "")
