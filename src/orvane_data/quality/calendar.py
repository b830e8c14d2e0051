"""An exchange's calendar compared with the bars: sessions and minutes without a bar, bars outside the hours.

The calendars are ``exchange_calendars``' (``orvane_data[calendars]``),
imported only when one is asked for. Daily bars are compared with the
sessions: ``missing_session`` is a session without a bar between the
identifier's first and last bar, ``off_session`` a bar on a day that is no
session. Intraday bars are compared with the trading minutes, in the
exchange's zone, stamps without an offset being wall-clock times in
``orvane_meta``'s ``exchange_tz`` when it names one zone, else in the
calendar's own: ``missing_minutes`` counts the minutes of a session in
which the identifier has no bar, between its first and last bar (one
finding per session, at the first such minute; a bar stamped ``t`` covers
``[t, t + freq)``), and ``outside_hours`` is a bar whose minute is no
trading minute: before the open, after the close (an early close is the
close), in a break, or on a day without a session.
"""

from __future__ import annotations

import difflib
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from orvane_data._time_utils import frequency
from orvane_data.errors import InputError
from orvane_data.quality.bars import (
    Bars,
    CalendarFound,
    Context,
    Flags,
    Found,
    Ints,
    Texts,
    cells,
    gap_table,
    no_gaps,
    num,
    step_ns,
)
from orvane_data.quality.kinds import CALENDARS_EXTRA

__all__ = ["FINDERS", "calendar_names", "exchange_calendar", "need_calendar", "not_for"]

_MINUTE_NS = 60 * 10**9

_CALENDARS: dict[str, Any] = {}  # code -> the calendar made last, covering the spans asked for so far


def _library() -> Any:
    try:
        import exchange_calendars
    except ImportError:
        raise InputError(f"--calendar needs exchange_calendars: {CALENDARS_EXTRA}") from None
    return exchange_calendars


def calendar_names() -> list[str]:
    """The calendar codes that ``calendar=`` takes (XNYS, XLON, ...), aliases included."""
    return sorted(_library().get_calendar_names(include_aliases=True))


def need_calendar(code: str) -> str:
    """``code`` if it names a calendar; InputError naming ``--calendar`` (and the extra, where it is missing)."""
    names = calendar_names()
    if code in names:
        return code
    near = difflib.get_close_matches(code.upper(), names, n=3, cutoff=0.5)
    hint = f"did you mean {' or '.join(near)}? " if near else ""
    raise InputError(
        f"--calendar {code}: unknown calendar code; {hint}give an exchange's code such as XNYS, XLON or XTKS "
        "(exchange_calendars.get_calendar_names() lists them)"
    )


def exchange_calendar(code: str, first: pd.Timestamp, last: pd.Timestamp) -> Any:
    """The calendar ``code`` with its sessions from before ``first`` to after ``last`` (naive dates)."""
    library = _library()
    start, end = first.normalize() - pd.Timedelta(days=7), last.normalize() + pd.Timedelta(days=7)
    made = _CALENDARS.get(code)
    if made is not None and made.first_session <= start and made.last_session >= end:
        return made
    if made is not None:  # one calendar for every span asked for in this process
        start, end = min(start, made.first_session), max(end, made.last_session)
    try:
        made = library.get_calendar(code, start=start.strftime("%Y-%m-%d"), end=end.strftime("%Y-%m-%d"))
    except (library.errors.CalendarError, ValueError) as exc:
        raise InputError(f"--calendar {code}: {str(exc).strip().splitlines()[0]}") from None
    _CALENDARS[code] = made
    return made


def _runs(columns: Ints, positions: Ints) -> tuple[Ints, Ints]:
    """Runs of consecutive ``positions`` per column, in (column, position) order: their first and last index."""
    starts = np.flatnonzero(np.r_[True, (np.diff(columns) != 0) | (np.diff(positions) != 1)])
    return starts.astype(np.intp), (np.r_[starts[1:], len(columns)] - 1).astype(np.intp)


def _daily_calendar(bars: Bars, code: str) -> CalendarFound:
    present, stamps = bars.present, bars.stamps
    days = pd.DatetimeIndex(stamps.tz_localize(None) if stamps.tz is not None else stamps).normalize()
    have = np.asarray(present.any(axis=0), dtype=bool)
    if not have.any():
        return CalendarFound([], no_gaps(bars))
    first = np.argmax(present, axis=0)
    last = present.shape[0] - 1 - np.argmax(present[::-1], axis=0)
    calendar = exchange_calendar(code, days[first[have]].min(), days[last[have]].max())
    sessions = pd.DatetimeIndex(calendar.sessions).as_unit("ns")
    day_ns = days.as_unit("ns").asi8
    found: list[Found] = []

    off = present & ~np.isin(day_ns, sessions.asi8)[:, None]
    if off.any():
        rows, columns = cells(off)
        on = days.take(rows)
        named = pd.Series(on).map(_holiday_names(calendar, on.unique())).astype(object)
        why = np.where(named.isna(), " on a " + np.asarray(on.strftime("%A"), dtype=object), ": " + np.asarray(named.fillna(""), dtype=object))
        found.append(Found("off_session", stamps.take(rows), columns, f"no {code} session" + why))

    span = sessions[(sessions >= days[first[have]].min()) & (sessions <= days[last[have]].max())]
    at = np.asarray(days.get_indexer(span), dtype=np.intp)
    got = np.zeros((len(span), present.shape[1]), dtype=bool)
    hit = at >= 0
    got[hit] = present[at[hit]]
    span_ns = span.asi8[:, None]
    inside = (span_ns >= day_ns[first][None, :]) & (span_ns <= day_ns[last][None, :]) & have[None, :]
    missing = inside & ~got
    start_at = end_at = np.array([], dtype=np.intp)
    gap_columns = np.array([], dtype=np.intp)
    if missing.any():
        rows, columns = cells(missing)
        label = span.take(rows)
        if stamps.tz is not None:
            label = label.tz_localize(stamps.tz)
        found.append(Found("missing_session", label.as_unit(stamps.unit), columns, np.full(len(rows), f"{code} session without a bar", dtype=object)))
        c, r = np.nonzero(missing.T)
        firsts, lasts = _runs(c.astype(np.intp), r.astype(np.intp))
        gap_columns, start_at, end_at = c[firsts].astype(np.intp), r[firsts], r[lasts]
    start = span.take(start_at).as_unit(stamps.unit)
    end = span.take(end_at).as_unit(stamps.unit)
    closed = _closed_days(sessions, days[first[have]].min(), days[last[have]].max(), stamps)
    return CalendarFound(found, gap_table(bars.ids, gap_columns, start, end), closed)


def _closed_days(sessions: pd.DatetimeIndex, first: pd.Timestamp, last: pd.Timestamp, stamps: pd.DatetimeIndex) -> pd.DataFrame:
    """The runs of days without a session from ``first`` to ``last``: weekends and holidays, as the frame's stamps."""
    days = pd.date_range(first, last, freq="D").as_unit("ns")
    shut = np.flatnonzero(~np.isin(days.asi8, sessions.asi8)).astype(np.intp)
    firsts, lasts = _runs(np.zeros(len(shut), dtype=np.intp), shut)
    start, end = days.take(shut[firsts]), days.take(shut[lasts])
    if stamps.tz is not None:
        start, end = start.tz_localize(stamps.tz), end.tz_localize(stamps.tz)
    return pd.DataFrame({"start": start.as_unit(stamps.unit), "end": end.as_unit(stamps.unit)})


def _holiday_names(calendar: Any, days: pd.DatetimeIndex) -> pd.Series:
    """The names of the regular holidays among ``days`` (Christmas, ...), by date."""
    rules = getattr(calendar, "regular_holidays", None)
    if rules is None or not len(days):
        return pd.Series([], dtype=object)
    try:
        named = rules.holidays(days.min(), days.max(), return_name=True)
    except (AttributeError, TypeError, ValueError):
        return pd.Series([], dtype=object)
    named = pd.Series(named)
    named.index = pd.DatetimeIndex(named.index).as_unit(days.unit)
    return named[~named.index.duplicated()].astype(str)


@dataclass
class _OnCalendar:
    """Intraday bars on the calendar's clock: their instants, and the calendar over their span."""

    bars: Bars
    code: str
    utc: pd.DatetimeIndex
    naive_zone: str | None  # the zone naive stamps are wall-clock times in; None for stamps with an offset
    valid: Flags  # a stamp that is one instant (a naive one in a change of the clocks is not)
    ns: np.ndarray[Any, np.dtype[np.int64]]
    with_bar: Flags
    step: int
    calendar: Any
    shift: int = 0  # what ``ns`` took off the stamps: a bar's length where they are its end, so ``ns`` are starts

    @property
    def zone(self) -> str:
        return str(self.calendar.tz)

    def as_frame_stamps(self, ns: np.ndarray[Any, Any]) -> pd.DatetimeIndex:
        utc = pd.DatetimeIndex(np.asarray(ns) + self.shift).tz_localize("UTC")
        return _as_frame_stamps(utc, self.bars.stamps, self.naive_zone)


def _on_calendar(bars: Bars, code: str) -> _OnCalendar:
    stamps = bars.stamps
    naive_zone = None
    if stamps.tz is None:
        recorded = bars.meta.get("exchange_tz")
        if isinstance(recorded, str):
            naive_zone = recorded
        else:
            naive_zone = str(exchange_calendar(code, stamps[0].normalize(), stamps[-1].normalize()).tz)
        utc = stamps.tz_localize(naive_zone, ambiguous="NaT", nonexistent="NaT").tz_convert("UTC")
    else:
        utc = stamps.tz_convert("UTC")
    valid = ~np.asarray(utc.isna())
    step = step_ns(bars)
    # Bars stamped at their end are compared with the calendar by their start:
    # the bar stamped 09:31 is the minute from 09:30.
    shift = step if bars.at_close else 0
    ns = utc.as_unit("ns").asi8 - shift
    known = ns[valid]
    calendar = exchange_calendar(code, pd.Timestamp(known.min()).normalize(), pd.Timestamp(known.max() + step).normalize())
    return _OnCalendar(bars, code, utc, naive_zone, valid, ns, bars.present & valid[:, None], step, calendar, shift)


def _intraday_calendar(bars: Bars, code: str, extended_hours: bool) -> CalendarFound:
    if not bars.present.any():
        return CalendarFound([], no_gaps(bars))
    on = _on_calendar(bars, code)
    minute_ns = pd.DatetimeIndex(on.calendar.minutes).as_unit("ns").asi8
    found = _outside_hours(on, minute_ns, extended_hours)
    missing = _missing_minutes(on, minute_ns)
    closed = _closed_hours(on)
    if missing is None:
        return CalendarFound(found, no_gaps(bars), closed)
    return CalendarFound(found + missing.found, missing.gaps, closed)


def _closed_hours(on: _OnCalendar) -> pd.DataFrame:
    """From each close to the next open, and each break, between the first bar and the end of the last."""
    schedule = on.calendar.schedule
    opens, closes = (pd.DatetimeIndex(schedule[name]).as_unit("ns").asi8 for name in ("open", "close"))
    pauses, resumes = (pd.DatetimeIndex(schedule[name]).as_unit("ns") for name in ("break_start", "break_end"))
    paused = ~(np.asarray(pauses.isna(), dtype=bool) | np.asarray(resumes.isna(), dtype=bool))
    start = np.r_[closes[:-1], pauses.asi8[paused]]
    end = np.r_[opens[1:], resumes.asi8[paused]]
    known = on.ns[on.valid]
    start, end = np.maximum(start, known.min()), np.minimum(end, known.max() + on.step)
    keep = np.argsort(start[start < end], kind="stable")
    start, end = start[start < end][keep], end[start < end][keep]
    return pd.DataFrame({"start": on.as_frame_stamps(start), "end": on.as_frame_stamps(end)})


def _outside_hours(on: _OnCalendar, minute_ns: np.ndarray[Any, Any], extended_hours: bool) -> list[Found]:
    """The bars outside the hours: each stamp's minute looked up among the trading minutes.

    With ``extended_hours`` a bar before the open or after the close on a
    day with a session is expected (pre- and post-market trading); one in a
    break or on a day without a session is still outside.
    """
    bars, ns = on.bars, on.ns
    floor = ns - ns % _MINUTE_NS
    at = np.searchsorted(minute_ns, floor)
    inside = on.valid & (at < len(minute_ns)) & (minute_ns[np.minimum(at, len(minute_ns) - 1)] == floor)
    if extended_hours:
        inside |= on.valid & _extended(on)
    outside = bars.present & ~inside[:, None]
    if not outside.any():
        return []
    rows, columns = cells(outside)
    where = np.unique(rows)
    texts = _outside_texts(
        on.calendar, on.code, on.zone, bars.stamps.take(where), on.utc.take(where), on.valid[where], on.naive_zone
    )
    lookup = np.full(len(bars.stamps), "", dtype=object)
    lookup[where] = texts
    return [Found("outside_hours", bars.stamps.take(rows), columns, lookup[rows])]


def _extended(on: _OnCalendar) -> Flags:
    """The stamps on an exchange day with a session that are not in its break."""
    schedule = on.calendar.schedule
    local = on.utc.tz_convert(on.zone).tz_localize(None).normalize()
    at = pd.DatetimeIndex(schedule.index).as_unit("ns").get_indexer(local.as_unit("ns"))
    pauses = pd.DatetimeIndex(schedule["break_start"]).as_unit("ns").asi8
    resumes = pd.DatetimeIndex(schedule["break_end"]).as_unit("ns").asi8
    nat = np.iinfo(np.int64).min
    pause, resume = pauses[np.maximum(at, 0)], resumes[np.maximum(at, 0)]
    in_break = (pause != nat) & (resume != nat) & (on.ns >= pause) & (on.ns < resume)
    return np.asarray((at >= 0) & ~in_break, dtype=bool)


def _covered(on: _OnCalendar, minute_ns: np.ndarray[Any, Any]) -> Flags:
    """Which of these trading minutes each identifier has a bar in (minutes x identifiers)."""
    ns, with_bar, step = on.ns, on.with_bar, on.step
    if step == _MINUTE_NS and not (ns[on.valid] % _MINUTE_NS).any():
        # Whole-minute bars a minute long: a minute has a bar where its own stamp does.
        at = np.searchsorted(ns, minute_ns)
        hit = (at < len(ns)) & (ns[np.minimum(at, len(ns) - 1)] == minute_ns)
        covered = np.zeros((len(minute_ns), with_bar.shape[1]), dtype=bool)
        covered[hit] = with_bar[at[hit]]
        return covered
    # A minute [m, m + 1min) has a bar where one starts in (m - step, m + 1min).
    ordered = np.argsort(ns, kind="stable")
    counts = np.zeros((len(ns) + 1, with_bar.shape[1]), dtype=np.int32)
    np.cumsum(with_bar[ordered], axis=0, out=counts[1:])
    sorted_ns = ns[ordered]
    low = np.searchsorted(sorted_ns, minute_ns - step, side="right")
    high = np.searchsorted(sorted_ns, minute_ns + _MINUTE_NS, side="left")
    return np.asarray(counts[high] > counts[low], dtype=bool)


def _missing_minutes(on: _OnCalendar, minute_ns: np.ndarray[Any, Any]) -> CalendarFound | None:
    """Minutes without a bar, within each identifier's first and last bar; None when there are none."""
    with_bar = on.with_bar
    have = np.asarray(with_bar.any(axis=0), dtype=bool)
    if not have.any():
        return None
    first = np.argmax(with_bar, axis=0)
    last = with_bar.shape[0] - 1 - np.argmax(with_bar[::-1], axis=0)
    begin, finish = on.ns[first], on.ns[last] + on.step  # per identifier; its window is [begin, finish)
    minute_ns = minute_ns[(minute_ns + _MINUTE_NS > begin[have].min()) & (minute_ns < finish[have].max())]
    if not len(minute_ns):
        return None
    window = (minute_ns[:, None] + _MINUTE_NS > begin[None, :]) & (minute_ns[:, None] < finish[None, :]) & have[None, :]
    missing = window & ~_covered(on, minute_ns)
    if not missing.any():
        return None
    # Each minute's session: the last that opened at or before it.
    opens = pd.DatetimeIndex(on.calendar.schedule["open"]).as_unit("ns").asi8
    session_code = (np.searchsorted(opens, minute_ns, side="right") - 1).astype(np.intp)
    c, r = np.nonzero(missing.T)  # by identifier, then minute
    c, r = c.astype(np.intp), r.astype(np.intp)
    key = c * (int(session_code.max()) + 1) + session_code[r]
    starts = np.flatnonzero(np.r_[True, np.diff(key) != 0]).astype(np.intp)
    count = np.diff(np.r_[starts, len(c)])
    columns, rows = c[starts], r[starts]
    block_starts = np.flatnonzero(np.r_[True, np.diff(session_code) != 0])
    block_of = np.cumsum(np.r_[False, np.diff(session_code) != 0])  # each minute's block
    totals = np.add.reduceat(window, block_starts, axis=0)[block_of[rows], columns]
    label = on.as_frame_stamps(minute_ns.take(rows))
    detail = num(count.astype(np.float64)) + " of " + num(totals.astype(np.float64)) + " minutes without a bar"
    order = np.lexsort((columns, rows))
    found = Found("missing_minutes", label.take(order), columns[order], detail[order])
    # Runs of minutes in a row, for shading: consecutive minutes are a minute apart.
    firsts = np.flatnonzero(np.r_[True, (np.diff(c) != 0) | (np.diff(minute_ns[r]) != _MINUTE_NS)])
    lasts = np.r_[firsts[1:], len(c)] - 1
    start, end = on.as_frame_stamps(minute_ns[r[firsts]]), on.as_frame_stamps(minute_ns[r[lasts]])
    return CalendarFound([found], gap_table(on.bars.ids, c[firsts], start, end))

def _as_frame_stamps(utc: pd.DatetimeIndex, stamps: pd.DatetimeIndex, naive_zone: str | None) -> pd.DatetimeIndex:
    """UTC instants as the frame writes its stamps: in its zone, or as wall-clock times in ``naive_zone``."""
    if stamps.tz is not None:
        return utc.tz_convert(stamps.tz).as_unit(stamps.unit)
    return utc.tz_convert(naive_zone).tz_localize(None).as_unit(stamps.unit)


def _outside_texts(
    calendar: Any, code: str, zone: str, stamps: pd.DatetimeIndex, utc: pd.DatetimeIndex, valid: Flags,
    naive_zone: str | None,
) -> Texts:
    """Why each of these stamps is outside the hours: the session's hours that day, or that there is none."""
    local = utc.tz_convert(zone)
    day = local.tz_localize(None).normalize()
    schedule = calendar.schedule
    at = pd.DatetimeIndex(schedule.index).as_unit("ns").get_indexer(day.as_unit("ns"))

    def clock(column: str) -> Texts:
        return np.asarray(pd.DatetimeIndex(schedule[column]).tz_convert(zone).strftime("%H:%M").fillna(""), dtype=object)

    opens, closes, pauses, resumes = clock("open"), clock("close"), clock("break_start"), clock("break_end")
    hours = np.where(pauses == "", opens + "-" + closes, opens + "-" + pauses + " and " + resumes + "-" + closes)
    times = np.asarray(local.strftime("%H:%M").fillna(""), dtype=object)
    dates = np.asarray(day.strftime("%Y-%m-%d (%A)").fillna(""), dtype=object)
    texts = np.where(
        at >= 0, times + f" {zone}, outside the {code} session " + hours[np.maximum(at, 0)], f"no {code} session on " + dates
    )
    if not valid.all():
        wall = np.asarray(stamps.strftime("%Y-%m-%d %H:%M"), dtype=object)
        texts = np.where(valid, texts, wall + f" is no single time in {naive_zone}")
    return np.asarray(texts, dtype=object)


def not_for(bars: Bars) -> str | None:
    """Why these bars are not compared with a calendar's sessions; None when they are."""
    freq = bars.meta.get("freq")
    if bars.daily and isinstance(freq, str) and not _one_per_session(freq):
        return f"the bars are {freq}, not one per session"
    return None


def _one_per_session(freq: str) -> bool:
    """Whether daily bars of this frequency come once a session (1D, B), not once a week or month."""
    try:
        found = frequency(freq)
    except ValueError:
        return True
    return found.code in ("1D", "B", "1B", "C", "1C") or found.length == pd.Timedelta(days=1)


def _compared(context: Context) -> CalendarFound:
    """The bars compared with the calendar, once for all the calendar's kinds."""
    if context.compared is None:
        assert context.calendar is not None
        if context.bars.daily:
            context.compared = _daily_calendar(context.bars, context.calendar)
        else:
            context.compared = _intraday_calendar(context.bars, context.calendar, context.extended_hours)
    return context.compared


def _finder(kind: str) -> Callable[[Context], list[Found]]:
    def find(context: Context) -> list[Found]:
        return [piece for piece in _compared(context).found if piece.kind == kind]

    return find


# The finder of each kind of finding a calendar brings.
FINDERS: dict[str, Callable[[Context], list[Found]]] = {
    kind: _finder(kind) for kind in ("missing_session", "off_session", "missing_minutes", "outside_hours")
}
