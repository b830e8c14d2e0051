"""The one layout a column of text stamps is written in, found from its first value and checked on every value.

A column of stamps comes from one program, which writes every stamp the
same way. So the layout is settled once: the layouts that read the first
value are tried, strictly, on every value, and the stamps are those of the
one layout that reads them all. What a stamp says then follows from the
layout's directives, the same for every value: whether the day or the
month comes first, whether the year has two digits, whether there is a
calendar day at all. A column that no single layout reads (stamps of
varying precision, or written several ways) is left to the reader's
general rules, in :mod:`orvane_data.shaping.stamps`.
"""

from __future__ import annotations

import re
import warnings
from dataclasses import dataclass
from datetime import datetime
from typing import Any

import numpy as np
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from orvane_data.errors import AmbiguousDates, InputError

__all__ = ["Layout", "century_shift", "find_layout", "moved", "no_zone", "read_by", "suggested_format"]

# The date part of the layouts that vendors and tools write. Only the
# entries that read a column's first value are tried on the others, so the
# order matters only between layouts that read every value alike.
_NUMERIC = [
    f"{first}{sep}{second}{sep}{year}"
    for year in ("%Y", "%y")
    for sep in "/.- "
    for first, second in (("%d", "%m"), ("%m", "%d"))
]
# Two-digit years come first only with dashes (26-01-05, a short ISO date);
# 14/12/26 and 14.12.26 are day-first or month-first.
_YEAR_FIRST = [f"%Y{sep}%m{sep}%d" for sep in "-/. "] + ["%Y%m%d", "%y-%m-%d"]
_NAMED = [
    form.replace("M", month)
    for month in ("%b", "%B")
    for form in (
        "%d-M-%Y", "%d-M-%y", "%d M %Y", "%d M %y", "M %d, %Y", "M %d, %y", "M %d %Y", "M-%d-%Y", "%dM%Y", "%dM%y",
        "%Y-M-%d", "%d M, %Y", "M %Y", "M-%Y",
    )
]
# Dates without a year, which a column may hold by mistake: found, so that
# they are refused rather than put in year 1.
_YEARLESS = [f"{a}{sep}{b}" for sep in "/.-" for a, b in (("%m", "%d"), ("%d", "%m"))] + [
    form.replace("M", month) for month in ("%b", "%B") for form in ("M %d", "%d M", "%d-M", "M-%d")
]
# Two-digit years first with other marks (72/01/03): read so only where no
# day-first or month-first layout reads the column, which those marks mostly mean.
_YEAR_FIRST_SHORT = [f"%y{sep}%m{sep}%d" for sep in "/. "]
_DATES = _YEAR_FIRST + _NUMERIC + _NAMED + _YEARLESS + _YEAR_FIRST_SHORT

# A clock time at the end of a value: its separator from the date ("T" or
# blanks), the time (09:30, 09:30:00, 09:30:00.5, 9am, 9:30 PM; compact only
# after a compact date, 20261214 0930, where it cannot be a year) and a UTC
# offset ("Z", "+01", "-05:00", "+0530").
_CLOCK = re.compile(
    r"(?P<sep>T|\s+)?"
    r"(?:(?P<hm>\d{1,2}:\d{2})(?::\d{2}(?P<frac>[.,]\d+)?(?P<sec>))?|(?P<hour>\d{1,2})"
    r"|(?<=\d{8}[T\s])(?P<compact>\d{4}(?P<seconds>\d{2}(?P<cfrac>[.,]\d+)?)?))"
    r"(?P<ampm>\s*[AaPp][Mm])?"
    r"(?P<zone>\s*(?:Z|[+-]\d{2}(?::?\d{2})?))?$"
)


@dataclass(frozen=True)
class Layout:
    """The layout of a column's stamps (a strptime format), and what its directives say."""

    format: str

    @property
    def aware(self) -> bool:
        """Whether the stamps carry a UTC offset."""
        return "%z" in self.format

    @property
    def dated(self) -> bool:
        """Whether the stamps write a calendar date at all (not a time of day alone)."""
        return any(part in self.format for part in ("%d", "%m", "%b", "%B", "%Y", "%y", "%j"))

    @property
    def clocked(self) -> bool:
        """Whether the stamps write a time of day (or an offset), not a calendar date alone."""
        return any(part in self.format for part in ("%H", "%I", "%M", "%S", "%f", "%p", "%z"))

    @property
    def has_year(self) -> bool:
        return "%Y" in self.format or "%y" in self.format

    @property
    def two_digit_year(self) -> bool:
        return "%y" in self.format

    @property
    def dayfirst(self) -> bool | None:
        """True where the day comes before the month, False where the month (or a two-digit year) comes first;
        None where neither (a four-digit year first, as ISO dates, or a month name)."""
        form = self.format
        if "%d" not in form or "%m" not in form:
            return None
        years = [at for at in (form.find("%Y"), form.find("%y")) if at >= 0]
        if years and years[0] < form.find("%m"):
            return None if "%Y" in form else False
        return form.find("%d") < form.find("%m")

    def reading(self) -> str:
        """How the layout reads a numeric date, as a message names it."""
        if re.match(r"%[Yy]", self.format):
            return "year-first"
        return "day-first" if self.format.find("%d") < self.format.find("%m") else "month-first"


def no_zone(layout: Layout) -> Layout:
    """The layout without its UTC offset, for the clock times as written."""
    return Layout(re.sub(r"\s*%z$", "", layout.format))


def _candidates(first: str) -> tuple[str, ...]:
    """The layouts that can have written ``first``, most likely first."""
    found = _reads(first)
    clock = _CLOCK.search(first)
    if clock is not None and (clock["hm"] or clock["ampm"] or clock["compact"]):
        date_part = first[: clock.start()]
        time = _clock_format(clock)
        found += [f"{date}{time}" for date in _reads(date_part)] if date_part else [time]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pandas' advice on dayfirst, which is settled here
        guessed = guess_datetime_format(first)
    # A zone name (%Z) is left to the general rules, which read it as pandas does.
    if guessed is not None and guessed not in found and "%Z" not in guessed:
        found.append(guessed)
    return tuple(found)


def _clock_format(clock: re.Match[str]) -> str:
    sep = clock["sep"] or ""
    hour = "%I" if clock["ampm"] else "%H"
    if clock["hm"]:
        time = f"{hour}:%M"
        if clock["sec"] is not None:
            time += ":%S" + (clock["frac"][0] + "%f" if clock["frac"] else "")
    elif clock["compact"]:
        time = "%H%M" + ("%S" if clock["seconds"] else "") + (clock["cfrac"][0] + "%f" if clock["cfrac"] else "")
    else:
        time = hour
    if clock["ampm"]:
        time += clock["ampm"][: len(clock["ampm"]) - 2] + "%p"
    if clock["zone"]:
        time += clock["zone"][: len(clock["zone"]) - len(clock["zone"].lstrip())] + "%z"
    return sep + time


# A day without a year is read in 1900, which has no 29 February, and newer
# Pythons warn of such a format (3.13) or refuse it (3.15), in strptime and
# in pandas, which compiles its formats with it. Stamps written without their
# year are refused; to find that they are, and which value shows it, they
# are read with a leap year put in front.
_LEAP_YEAR = "2000 "


def _with_a_year(form: str) -> tuple[str, str]:
    """The format to read by, and what goes in front of each value, so that a day always has its year."""
    if "%d" in form and "%Y" not in form and "%y" not in form:
        return "%Y " + form, _LEAP_YEAR
    return form, ""


def _reads(date_part: str) -> list[str]:
    """The date layouts of the table that read ``date_part``."""
    found = []
    for form in _DATES:
        read_as, before = _with_a_year(form)
        try:
            datetime.strptime(before + date_part, read_as)
        except ValueError:
            continue
        found.append(form)
    return found


def read_by(text: pd.Index, layout: Layout) -> pd.DatetimeIndex:
    """Each value read by ``layout``, strictly (offsets that change as UTC instants); NaT where one is not."""
    read_as, before = _with_a_year(layout.format)
    if before:
        text = pd.Index(before + text.astype(str), dtype=object)
    try:
        parsed = pd.to_datetime(text, format=read_as, errors="coerce")
    except ValueError:  # more than one UTC offset
        parsed = pd.to_datetime(text, format=read_as, errors="coerce", utc=True)
    return pd.DatetimeIndex(parsed)


def _read_all(text: pd.Index, layout: Layout) -> pd.DatetimeIndex | None:
    """Every value read by ``layout``, strictly; None if one is not."""
    parsed = read_by(text, layout)
    return None if parsed.isna().any() else parsed


# Layouts that exports write and that neither the table above nor pandas'
# guess finds, offered in the hint of a column the reader cannot read: an
# hour with AM/PM and a dash (a crypto data site's hourly files), dotted
# day-first dates with a time, compact dates with a clock.
_VENDOR = [
    "%Y-%m-%d %I-%p", "%Y-%m-%d %I-%M-%p", "%Y-%m-%d %I%p", "%Y-%m-%d %H-%M", "%Y-%m-%d-%H-%M-%S",
    "%d.%m.%Y %H:%M", "%d.%m.%Y %H:%M:%S", "%Y.%m.%d %H:%M", "%Y.%m.%d %H:%M:%S", "%Y%m%d %H:%M:%S",
    "%Y%m%d %H:%M", "%Y%m%d%H%M%S", "%Y%m%d%H%M", "%d/%m/%Y %H:%M", "%m/%d/%Y %I:%M:%S %p", "%m/%d/%Y %I:%M %p",
]


def suggested_format(text: pd.Index, example: str) -> Layout | None:
    """A layout that reads every value of ``text`` (stripped) and writes a day and a year, for the hint of
    a column the general rules do not read; None where none of pandas' guesses or the vendors' layouts does."""
    guesses = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # pandas' advice on dayfirst: both readings are tried
        for value in dict.fromkeys((example, str(text[0]))):
            guesses += [guess_datetime_format(value, dayfirst=first) for first in (False, True)]
    for form in dict.fromkeys([guess for guess in guesses if guess is not None] + _VENDOR):
        layout = Layout(form)
        if "%Z" in form or not (layout.dated and layout.has_year):
            continue
        # The value shown first, on its own: only a layout that reads it is tried on the whole column.
        if _read_all(pd.Index([example]), layout) is not None and _read_all(text, layout) is not None:
            return layout
    return None


def find_layout(text: pd.Index, column: str, dayfirst: bool | None) -> tuple[Layout, pd.DatetimeIndex] | None:
    """The one layout that reads every value of ``text`` (stripped), and the values read by it; None
    where no single layout reads them all, or where the only question left is one the general rules
    answer in their own words (day-first or month-first).

    The values come back with their one UTC offset, or as UTC instants
    where the offset changes. ``dayfirst``, when given, leaves out the
    layouts that read the other way. Layouts that read every value alike
    are one reading; two readings that differ are refused.
    """
    readers, other_way = _readers(text, dayfirst)
    if not readers and any(layout.reading() == "year-first" for layout in other_way):
        # Two-digit years first, which --dayfirst leaves out: the general
        # rules would take them apart as year, day, month.
        raise InputError(f"column {column!r}: {str(text[0])!r} can only be year-first; give --no-dayfirst")
    if len(readers) <= 1:
        return readers[0] if readers else None
    if all(layout.reading() != "year-first" for layout, _ in readers):
        return None
    (one, first), (other, second) = readers[:2]
    example = text[int(np.flatnonzero(np.asarray(first != second))[0])]
    settled = "day-first" in (one.reading(), other.reading())
    hint = "give --dayfirst or --no-dayfirst" if settled else "write their years with four digits"
    raise (AmbiguousDates if settled else InputError)(
        f"column {column!r}: dates such as {example!r} read both {one.reading()} and {other.reading()}, "
        f"and their years have two digits; {hint}"
    )


def _readers(text: pd.Index, dayfirst: bool | None) -> tuple[list[tuple[Layout, pd.DatetimeIndex]], list[Layout]]:
    """The layouts that read every value, each reading once (with the values read by it), and those that
    do but read the other way than ``dayfirst`` says."""
    readers: list[tuple[Layout, pd.DatetimeIndex]] = []
    other_way: list[Layout] = []
    for form in _candidates(str(text[0])):
        layout = Layout(form)
        parsed = _read_all(text, layout)
        if parsed is None:
            continue
        if dayfirst is not None and layout.dayfirst not in (None, dayfirst):
            other_way.append(layout)
        elif not any(_alike(parsed, seen) for _, seen in readers):
            readers.append((layout, parsed))
    # Two-digit years first with slashes, dots or blanks only where nothing else reads the values.
    if any(layout.format not in _YEAR_FIRST_SHORT for layout, _ in readers):
        readers = [(layout, parsed) for layout, parsed in readers if layout.format not in _YEAR_FIRST_SHORT]
    return readers, other_way


def _alike(one: pd.DatetimeIndex, other: pd.DatetimeIndex) -> bool:
    return one.tz == other.tz and bool(one.equals(other))


def century_shift(wall: pd.DatetimeIndex, short: np.ndarray[Any, Any], pivot_year: int) -> np.ndarray[Any, Any]:
    """The years by which to move the stamps where ``short`` holds (years written with two digits) into
    the year in ``pivot_year``..``pivot_year``+99 that ends in the same two digits."""
    years = np.asarray(wall.year, dtype=np.int64)
    return np.where(short, pivot_year + (years % 100 - pivot_year) % 100 - years, 0)


def moved(stamps: pd.DatetimeIndex, shift: np.ndarray[Any, Any], column: str) -> pd.DatetimeIndex:
    """The stamps moved by ``shift`` years each (multiples of 100); 29 February into a year without one is refused."""
    if not shift.any():
        return stamps
    target = np.asarray(stamps.year, dtype=np.int64) + shift
    leap = (target % 4 == 0) & ((target % 100 != 0) | (target % 400 == 0))
    lost = (shift != 0) & (np.asarray(stamps.month) == 2) & (np.asarray(stamps.day) == 29) & ~leap
    if lost.any():
        at = int(np.flatnonzero(lost)[0])
        raise InputError(f"column {column!r}: {stamps[at].date()} moved by --pivot-year is no date")
    result = stamps
    for years in np.unique(shift[shift != 0]).tolist():
        result = result.where(shift != years, stamps + pd.DateOffset(years=years))
    return pd.DatetimeIndex(result)
