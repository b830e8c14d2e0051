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
from orvane_data.grid import Steps

__all__ = ["duration", "freq_code", "settle_freq"]

_DAY = pd.Timedelta(days=1)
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
    settled = frequency(freq)
    # As the option was written, for the messages below.
    shown = given.upper() if given else settled.code
    told = f"--freq {given} does not fit the stamps" if given is not None else "cannot settle the bar frequency"
    seen = f"bars come every {duration(common)}" if common is not None else "one bar per identifier"
    if settled.intraday:
        if midnight:
            raise InputError(
                f"{told}: every stamp is at midnight, so the bars are daily ({seen}); give --freq 1D or leave it out"
            )
        length = settled.length.value if settled.length is not None else 0
        close = np.flatnonzero(gaps < length)
        if close.size:
            at = close[np.argmin(gaps[close])]
            raise InputError(
                f"{told}: {seen}, {_pair(at, wall, steps, ids)} are {duration(gaps[at])} apart, "
                f"closer than {shown}{_suggest(gaps, given)}"
            )
        return settled
    periods, multiple = _periods(wall, settled)
    apart = periods[steps.after] - periods[steps.before]
    close = np.flatnonzero(apart < multiple)
    if close.size:
        at = close[0]
        raise InputError(
            f"{told}: {seen}, more than once per period of {shown} "
            f"({_pair(at, wall, steps, ids)}){_suggest(gaps, given)}"
        )
    return settled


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
