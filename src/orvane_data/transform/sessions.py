"""Which session each bar belongs to, and where a calendar's sessions open, pause and close.

The calendars are ``exchange_calendars``' (``orvane_data[calendars]``),
made as the check of the bars makes them. Intraday stamps are compared as
UTC instants: stamps without an offset are wall-clock times in
``orvane_meta``'s ``exchange_tz`` where it names one zone, else in the
calendar's own.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from orvane_data.quality.calendar import exchange_calendar, need_calendar
from orvane_data.errors import InputError
from orvane_data.transform._bars import Bars

__all__ = ["Ints", "Sessions", "local_ns", "session_dates", "sessions_of", "utc_ns"]

Ints = np.ndarray[Any, np.dtype[np.int64]]
_NAT = np.iinfo(np.int64).min


class Sessions:
    """A calendar's sessions over a span: labels (naive dates) and their hours as UTC nanoseconds."""

    def __init__(self, code: str, first: pd.Timestamp, last: pd.Timestamp) -> None:
        need_calendar(code)
        calendar = exchange_calendar(code, first, last)
        schedule = calendar.schedule
        self.code = code
        self.zone = str(calendar.tz)
        self.labels = pd.DatetimeIndex(schedule.index).as_unit("ns")
        self.opens = self._ns(schedule["open"])
        self.closes = self._ns(schedule["close"])
        pauses, resumes = self._ns(schedule["break_start"]), self._ns(schedule["break_end"])
        marks = np.concatenate([self.opens, self.closes, pauses[pauses != _NAT], resumes[resumes != _NAT]])
        self.marks = np.unique(marks)  # every open, pause, resume and close, in order

    @staticmethod
    def _ns(column: pd.Series) -> Ints:
        stamps = pd.DatetimeIndex(column)
        if stamps.tz is None:
            stamps = stamps.tz_localize("UTC")
        return np.asarray(stamps.tz_convert("UTC").as_unit("ns").asi8, dtype=np.int64)

    def of(self, ns: Ints) -> np.ndarray[Any, np.dtype[np.intp]]:
        """The session of each instant: the next to close after it (a bar outside the hours joins the next)."""
        return np.searchsorted(self.closes, ns, side="right").astype(np.intp)


def _naive_zone(bars: Bars, sessions: Sessions | None) -> str | None:
    recorded = bars.meta.get("exchange_tz")
    if isinstance(recorded, str):
        return recorded
    return None if sessions is None else sessions.zone


def utc_ns(bars: Bars, zone: str | None) -> Ints:
    """The start of each bar as UTC nanoseconds; naive stamps read as wall-clock times in ``zone`` (as UTC
    without one). A bar stamped at its close starts a bar's length before its stamp."""
    stamps = bars.stamps
    if stamps.tz is None:
        if zone is None:
            return np.asarray(stamps.as_unit("ns").asi8 - bars.to_open(), dtype=np.int64)
        stamps = stamps.tz_localize(zone, ambiguous="NaT", nonexistent="NaT")
        if stamps.isna().any():
            bad = bars.stamps[int(np.flatnonzero(stamps.isna())[0])]
            raise InputError(f"{bad} is no single time in {zone}: give the bars' stamps with their UTC offset")
    return np.asarray(stamps.tz_convert("UTC").as_unit("ns").asi8 - bars.to_open(), dtype=np.int64)


def local_ns(bars: Bars, zone: str | None = None) -> Ints:
    """The start of each bar as wall-clock nanoseconds in ``zone`` (default: the stamps' own zone)."""
    stamps = bars.stamps
    if stamps.tz is not None:
        stamps = (stamps.tz_convert(zone) if zone is not None else stamps).tz_localize(None)
    return np.asarray(stamps.as_unit("ns").asi8 - bars.to_open(), dtype=np.int64)


def sessions_of(bars: Bars, code: str | None) -> tuple[Sessions | None, Ints]:
    """The calendar ``code`` over the bars' span (None without a code), and the stamps as UTC nanoseconds."""
    if code is None:
        return None, utc_ns(bars, _naive_zone(bars, None))
    if bars.stamps.tz is None and not isinstance(bars.meta.get("exchange_tz"), str):
        zone = Sessions(code, bars.stamps[0].normalize(), bars.stamps[-1].normalize()).zone
        ns = utc_ns(bars, zone)
    else:
        ns = utc_ns(bars, _naive_zone(bars, None))
    first, last = pd.Timestamp(int(ns[0])).normalize(), pd.Timestamp(int(ns[-1])).normalize()
    return Sessions(code, first, last), ns


def session_dates(bars: Bars, code: str | None) -> np.ndarray[Any, np.dtype[np.datetime64]]:
    """The date of the session each row's bars belong to (datetime64[D]), in stamp order.

    Daily bars are their own dates. Intraday bars belong to the calendar's
    session (an overnight session's evening bars to the next day's label);
    without a calendar, to their date in the exchange's zone (the recorded
    ``exchange_tz``, else the stamps' own).
    """
    if bars.daily or not len(bars.stamps):
        return np.asarray(bars.stamps.tz_localize(None).values.astype("datetime64[D]"))
    sessions, ns = sessions_of(bars, code)
    if sessions is None:
        recorded = bars.meta.get("exchange_tz")
        zone = recorded if isinstance(recorded, str) and bars.stamps.tz is not None else None
        return np.asarray(local_ns(bars, zone).astype("datetime64[ns]").astype("datetime64[D]"))
    at = sessions.of(ns)
    if (at >= len(sessions.labels)).any():
        raise InputError(f"--calendar {sessions.code}: a bar after the last session the calendar knows")
    return np.asarray(sessions.labels.values[at].astype("datetime64[D]"))
