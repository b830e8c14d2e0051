"""Settling the bar frequency against the stamps: given or inferred, it must fit them.

Without ``--freq`` the frequency is "1D" when every stamp is at midnight (or
the bars come a day or more apart), otherwise the most common step between
consecutive bars of one identifier. Either way a frequency that the stamps
contradict is refused with the step measured. The frequency itself (its
spelling, its pandas offset, whether it is intraday) is the companion's
:func:`orvane_data._time_utils.frequency`, asked once here.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from orvane_data._time_utils import Frequency, frequency
from orvane_data.errors import InputError
from orvane_data.shaping.grid import Steps

__all__ = ["duration", "freq_code", "settle_freq"]

_DAY = pd.Timedelta(days=1)
_UNIT_NS = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}
_NS_PER_DAY = 86_400 * 10**9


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


def _periods(wall: pd.DatetimeIndex, freq: Frequency) -> tuple[np.ndarray[Any, Any], int]:
    """The period of a calendar frequency that each date falls in (as a number), and the multiple."""
    offset = freq.offset
    days = np.asarray(wall.normalize().values.astype("datetime64[D]").astype(np.int64))
    months = np.asarray(wall.year * 12 + wall.month - 1, dtype=np.int64)
    offsets = pd.offsets
    if isinstance(offset, offsets.Day):
        return days, offset.n
    if isinstance(offset, offsets.Tick):  # 24H, 36H: a fixed length of a day or more
        return days, max(1, (freq.length or _DAY) // _DAY)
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


def settle_freq(
    given: str | None, instants: pd.DatetimeIndex, wall: pd.DatetimeIndex, steps: Steps, ids: pd.Index
) -> Frequency:
    """The frequency to run with.

    ``instants`` and ``wall`` are the sorted distinct stamps. Without
    ``given`` the frequency is what the stamps show: for bars that come a
    day or more apart (or stamps all at midnight), "1D", or the calendar
    frequency of bars that come about once a week, month, quarter or year
    ("W-FRI", "ME", "QE", "YE", ...); otherwise the most common step between
    consecutive bars of one identifier. Either way it must fit the stamps:
    no daily or calendar frequency on bars that come more than once per
    period, no intraday one on dates or on bars closer together than it.
    """
    stamps = _Stamps(instants, wall, steps, ids)
    if given is not None:
        return stamps.fitting(given, given)
    if stamps.common is None and not stamps.midnight:
        raise InputError("cannot infer the bar frequency from a single bar per identifier; give --freq")
    inferred = stamps.shown()
    if inferred is None:
        raise InputError(f"cannot infer the bar frequency from a step of {duration(stamps.common or 0)}; give --freq")
    if inferred != "1D":
        try:
            return stamps.fitting(inferred, None)
        except InputError:
            # Bars a week (a month, ...) apart on most days but not on all:
            # daily, as they always were taken.
            pass
    return stamps.fitting("1D" if stamps.daily else inferred, None)


_WEEKDAYS = ("MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN")
_MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")


def _most(values: np.ndarray[Any, Any]) -> int:
    """The most common of some small whole numbers (ties to the smallest)."""
    found, counts = np.unique(values, return_counts=True)
    return int(found[np.argmax(counts)])


def _calendar(wall: pd.DatetimeIndex, days: float) -> str:
    """The calendar frequency of bars ``days`` apart (the median step) on the dates ``wall``: "1D" if none fits."""
    if days <= 4:
        return "1D"
    if days <= 10:
        return f"W-{_WEEKDAYS[_most(np.asarray(wall.day_of_week))]}"
    # Bars in the second half of their months are month (quarter, year)
    # ends, those in the first half starts.
    ends = float(np.median(np.asarray(wall.day))) >= 15
    month = _most(np.asarray(wall.month))  # 1..12
    if 25 <= days <= 35:
        return "ME" if ends else "MS"
    if 80 <= days <= 100:
        # Quarters end in the month of the bars, and the year's last one
        # in October, November or December; they start in January, February
        # or March.
        anchor = (month - 1) % 3 + (10 if ends else 1)
        default = 12 if ends else 1
        return ("QE" if ends else "QS") + ("" if anchor == default else f"-{_MONTHS[anchor - 1]}")
    if 340 <= days <= 390:
        default = 12 if ends else 1
        return ("YE" if ends else "YS") + ("" if month == default else f"-{_MONTHS[month - 1]}")
    return "1D"


class _Stamps:
    """The distinct stamps and each identifier's consecutive bars, measured once."""

    def __init__(self, instants: pd.DatetimeIndex, wall: pd.DatetimeIndex, steps: Steps, ids: pd.Index) -> None:
        self.instants, self.wall, self.steps, self.ids = instants, wall, steps, ids
        self.gaps = _Gaps(instants, steps)
        self.midnight = bool((wall == wall.normalize()).all())
        self.common = self.gaps.common()
        if self.common is not None and not self.midnight and self.common < _DAY.value:
            drifted = _on_whole_units(instants, self.common)
            if drifted is not None:
                # Stamps a few seconds off a whole minute (or second): the
                # bars are measured on the grid they drift around.
                self.gaps = _Gaps(drifted, steps)
                self.common = self.gaps.common()
        # Dates, or bars a day or more apart: a daily or calendar frequency.
        self.daily = self.midnight or (self.common is not None and self.common >= _DAY.value)

    def shown(self) -> str | None:
        """The frequency the stamps show; None for an intraday step that is no whole number of seconds."""
        if self.daily:
            days = self.gaps.median() / _NS_PER_DAY if self.gaps.size else 1.0
            return _calendar(self.wall, days)
        return freq_code(self.common) if self.common is not None else None

    def fitting(self, freq: str, given: str | None) -> Frequency:
        """``freq``, refused where the stamps contradict it (``given``: as the option wrote it, else None)."""
        settled = frequency(freq)
        gaps, common, wall, steps, ids = self.gaps, self.common, self.wall, self.steps, self.ids
        # As the option was written, for the messages below.
        shown = given.upper() if given else settled.code
        told = f"--freq {given} does not fit the stamps" if given is not None else "cannot settle the bar frequency"
        seen = f"bars come every {duration(common)}" if common is not None else "one bar per identifier"
        if settled.intraday:
            if self.midnight:
                raise InputError(
                    f"{told}: every stamp is at midnight, so the bars are daily ({seen}); give --freq 1D or leave it out"
                )
            length = settled.length.value if settled.length is not None else 0
            if gaps.size and gaps.shortest() < length:
                # The closest pair of all: of the shortest step, the first.
                shortest = gaps.shortest()
                pair = gaps.first_pair(gaps.near == shortest, gaps.jump == shortest)
                # As written: stamps that drift around whole minutes are measured on those minutes.
                apart = int(_in_nanoseconds(self.instants, np.array([pair[1]]), np.array([pair[2]]))[0])
                raise InputError(
                    f"{told}: {seen}, {_pair(pair, wall, ids)} are {duration(apart)} apart, "
                    f"closer than {shown}{self._suggest(given)}"
                )
            return settled
        periods, multiple = _periods(wall, settled)
        near = (periods[1:] - periods[:-1] < multiple) if len(periods) > 1 else np.zeros(0, dtype=bool)
        across = periods[steps.after] - periods[steps.before] < multiple
        if near[gaps.weight > 0].any() or across.any():
            raise InputError(
                f"{told}: {seen}, more than once per period of {shown} "
                f"({_pair(gaps.first_pair(near, across), wall, ids)}){self._suggest(given)}"
            )
        return settled

    def _suggest(self, given: str | None) -> str:
        """The frequency to give instead: the shortest intraday step, or what daily and calendar bars show."""
        if not self.gaps.size:
            return "; give --freq"
        shortest = self.gaps.shortest()
        suggestion = freq_code(shortest) if shortest < _DAY.value else self.shown()
        if suggestion is None or suggestion == (given or "").upper():
            return "; give --freq" if given is None else "; give another --freq"
        return f"; give --freq {suggestion}" + (" or leave it out" if given is not None else "")


def _in_nanoseconds(instants: pd.DatetimeIndex, earlier: np.ndarray[Any, Any], later: np.ndarray[Any, Any]
                    ) -> np.ndarray[Any, Any]:
    """The steps from the stamps at ``earlier`` to those at ``later``, in nanoseconds.

    Taken in the stamps' own unit, which holds dates that nanoseconds cannot
    (before 1677, after 2262); a step longer than nanoseconds can hold (292
    years) is counted as that long.
    """
    per = _UNIT_NS[instants.unit]
    values = instants.asi8
    steps_in_unit = np.asarray(values[later] - values[earlier], dtype=np.int64)
    return np.minimum(steps_in_unit, np.iinfo(np.int64).max // per) * per


class _Gaps:
    """The steps between each identifier's consecutive bars, counted without listing every pair.

    The pairs of neighbouring stamps (k, k + 1) are counted per stamp: one
    length each, weighted by how many identifiers have a bar at both
    (``steps.adjacent``). The pairs across stamps without a bar are listed one
    by one (``steps.before``, ``steps.after``). Steps that list every pair
    have no weights, and all their pairs are listed.
    """

    def __init__(self, instants: pd.DatetimeIndex, steps: Steps) -> None:
        self.steps = steps
        self.jump = _in_nanoseconds(instants, steps.before, steps.after)
        if steps.adjacent is not None and len(instants) > 1:
            positions = np.arange(len(instants) - 1)
            self.near = _in_nanoseconds(instants, positions, positions + 1)
            self.weight = np.asarray(steps.adjacent, dtype=np.int64)
        else:
            self.near = np.zeros(max(len(instants) - 1, 0), dtype=np.int64)
            self.weight = np.zeros(len(self.near), dtype=np.int64)
        used = self.weight > 0
        lengths = np.concatenate([self.near[used], self.jump])
        self.values, inverse = np.unique(lengths, return_inverse=True)
        self.counts = np.bincount(
            inverse, weights=np.concatenate([self.weight[used], np.ones(len(self.jump), dtype=np.int64)]),
            minlength=len(self.values),
        ).astype(np.int64)
        self.size = int(self.counts.sum())

    def common(self) -> int | None:
        """The most common step (ties to the shorter); None without any."""
        return int(self.values[np.argmax(self.counts)]) if self.size else None

    def shortest(self) -> int:
        return int(self.values[0])

    def median(self) -> float:
        """The median step, as numpy's median of every pair's step would give it."""
        cumulative = np.cumsum(self.counts)
        low = int(self.values[np.searchsorted(cumulative, (self.size - 1) // 2, side="right")])
        high = int(self.values[np.searchsorted(cumulative, self.size // 2, side="right")])
        return (low + high) / 2

    def first_pair(self, near: np.ndarray[Any, Any], across: np.ndarray[Any, Any]) -> tuple[int, int, int]:
        """(identifier, earlier stamp, later stamp) of the first pair, by identifier then stamp, among the pairs
        of neighbouring stamps where ``near`` holds and the pairs across a gap where ``across`` holds."""
        steps = self.steps
        found: list[tuple[int, int, int]] = []
        listed = np.flatnonzero(across)
        if listed.size:
            at = listed[0]  # the listed pairs are in that order
            found.append((int(steps.ident[at]), int(steps.before[at]), int(steps.after[at])))
        stamps = np.flatnonzero(near & (self.weight > 0))
        if stamps.size and steps.filled is not None:
            both = steps.filled[stamps] & steps.filled[stamps + 1]
            first = np.argmax(both, axis=1)
            best = np.lexsort((stamps, first))[0]
            found.append((int(first[best]), int(stamps[best]), int(stamps[best]) + 1))
        return min(found)


# How far a stamp may lie from a whole minute (a whole second, for bars
# shorter than a minute) and still be a bar of that grid: 5 % of the unit,
# 3 seconds for minute bars. Stamps further off are steps of their own.
DRIFT = 0.05


def _on_whole_units(instants: pd.DatetimeIndex, common: int) -> pd.DatetimeIndex | None:
    """The stamps rounded to whole minutes (or seconds) when every one lies within DRIFT of one and some do not
    sit on one; None when they all do, or some lie further off."""
    # In the stamps' own unit: stamps before 1677 or after 2262 have no nanoseconds.
    tick = _UNIT_NS[instants.unit]
    unit = (60 * 10**9 if common >= 30 * 10**9 else 10**9) // tick
    values = (instants if instants.tz is None else instants.tz_convert("UTC")).asi8
    off = (values + unit // 2) % unit - unit // 2
    if not off.any() or np.abs(off).max() > DRIFT * unit:
        return None
    return pd.DatetimeIndex((values - off).astype(f"datetime64[{instants.unit}]"))



def _pair(pair: tuple[int, int, int], stamps: pd.DatetimeIndex, ids: pd.Index) -> str:
    ident, before, after = pair
    return f"{ids[ident]} at {stamps[before]} and {stamps[after]}"
