"""Bars rolled up to a coarser frequency: within sessions, to sessions, to weeks and months.

Every bar's bucket is found at once (a label per stamp), the stamps are cut
where the label changes, and each field is reduced over those runs with one
``reduceat`` per field: open the first bar's, high the largest, low the
smallest, close the last bar's, volume and trades summed. Buckets come only
from stamps that hold bars, so nights, weekends and holidays make none.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd
from pandas.tseries import offsets

from orvane_data._time_utils import Frequency, frequency
from orvane_data.errors import InputError
from orvane_data.transform._bars import Bars, Floats, bars_of, frame_of
from orvane_data.transform.sessions import Ints, Sessions, local_ns, sessions_of

__all__ = ["resample", "target_frequency"]

PRICES = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST")
SUMMED = ("PX_VOLUME", "NUM_TRDS")
_DAY = pd.Timedelta(days=1)
_PERIODS = (offsets.Week, offsets.MonthEnd, offsets.MonthBegin, offsets.QuarterEnd, offsets.YearEnd)


def target_frequency(to: str) -> Frequency:
    """The frequency ``to`` names, if bars can be rolled up to it; InputError naming --resample."""
    if not isinstance(to, str):
        raise InputError(f"--resample: expected a frequency such as 5MIN, 1H, 1D, W-FRI or ME, got {to!r}")
    try:
        found = frequency(to)
    except ValueError:
        raise InputError(f"--resample {to}: not a frequency; give one such as 5MIN, 1H, 1D, W-FRI or ME") from None
    if found.length is not None and found.length != _DAY and found.length > pd.Timedelta(0):
        if found.length < _DAY:
            return found
    elif found.length == _DAY or isinstance(found.offset, _PERIODS):
        return found
    raise InputError(f"--resample {to}: bars roll up within the day (5MIN, 1H), to sessions (1D), or to W-FRI, ME, QE, YE")


def _source(bars: Bars) -> Frequency | None:
    code = bars.meta.get("freq")
    try:
        return frequency(code) if isinstance(code, str) else None
    except ValueError:
        return None


def _runs(keys: Ints) -> tuple[np.ndarray[Any, np.dtype[np.intp]] | None, np.ndarray[Any, np.dtype[np.intp]]]:
    """The row order that puts equal keys together (None when they already are), and where each run starts."""
    order = None
    if len(keys) > 1 and (np.diff(keys) < 0).any():
        order = np.argsort(keys, kind="stable").astype(np.intp)
        keys = keys[order]
    return order, np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]]).astype(np.intp)


def _edge(by_id: Floats, starts: np.ndarray[Any, Any], ends: np.ndarray[Any, Any], last: bool) -> Floats:
    """Each run's first (or last) value that is not missing, per identifier (rows of ``by_id``).

    The run's first (last) stamp is taken whole; only the cells it leaves
    missing look one stamp further in, and again, so the work beyond one
    take follows the missing values, not the size of the runs.
    """
    out = by_id[:, ends - 1 if last else starts]
    ident, run = np.nonzero(np.isnan(out))
    step = 1
    while len(run):
        at = ends[run] - 1 - step if last else starts[run] + step
        inside = at >= starts[run] if last else at < ends[run]
        ident, run, at = ident[inside], run[inside], at[inside]
        found = by_id[ident, at]
        hit = ~np.isnan(found)
        out[ident[hit], run[hit]] = found[hit]
        ident, run = ident[~hit], run[~hit]
        step += 1
    return np.asarray(out)


def _rolled(name: str, by_id: Floats, starts: np.ndarray[Any, Any], ends: np.ndarray[Any, Any]) -> Floats:
    """One field reduced over the runs of stamps, identifiers by rows: each identifier's stamps are contiguous."""
    if name == "PX_OPEN":
        return _edge(by_id, starts, ends, last=False)
    if name == "PX_LAST":
        return _edge(by_id, starts, ends, last=True)
    if name == "PX_HIGH":
        return np.asarray(np.fmax.reduceat(by_id, starts, axis=1))
    if name == "PX_LOW":
        return np.asarray(np.fmin.reduceat(by_id, starts, axis=1))
    return _summed(by_id, starts, ends)


# The cells of one slice of identifiers that a sum fills in at a time: its
# temporaries stay a few MiB, made and let go in the cache, not the size of
# a whole field.
_SLICE_CELLS = 1 << 19


def _summed(by_id: Floats, starts: np.ndarray[Any, Any], ends: np.ndarray[Any, Any]) -> Floats:
    """Each run's sum of the values that are not missing (missing where none is), per identifier."""
    total = np.empty((by_id.shape[0], len(starts)))
    rows = max(1, _SLICE_CELLS // max(1, by_id.shape[1]))
    for first in range(0, by_id.shape[0], rows):
        part = by_id[first : first + rows]
        empty = np.isnan(part)
        into = total[first : first + rows]
        np.add.reduceat(np.where(empty, 0.0, part), starts, axis=1, out=into)
        into[np.logical_and.reduceat(empty, starts, axis=1)] = np.nan  # a sum of no values is missing
    return total


def _roll_up(bars: Bars, keys: Ints) -> tuple[dict[str, Floats], np.ndarray[Any, np.dtype[np.intp]]]:
    """The fields reduced over runs of equal keys (rows without a bar in any column left out), and each run's first row.

    The frame holds each identifier's column contiguous, so the fields are
    reduced as ``identifiers x stamps`` (their transposes, no copies) and
    handed back transposed again, each in the layout the frame is made of.
    """
    order, starts = _runs(keys)
    ends = np.r_[starts[1:], len(keys)].astype(np.intp)
    out: dict[str, Floats] = {}
    for name, block in bars.fields.items():
        if name not in PRICES and name not in SUMMED:
            raise InputError(f"--resample: no rule to roll up field {name}; keep {', '.join(PRICES + SUMMED)}")
        out[name] = _rolled(name, (block if order is None else block[order]).T, starts, ends)
    prices = [out[name] for name in PRICES if name in out] or list(out.values())
    present = np.zeros((len(bars.ids), len(starts)), dtype=bool)
    for block in prices:
        present |= ~np.isnan(block)
    kept = np.flatnonzero(present.any(axis=0))
    absent = ~present
    some_absent, all_kept = bool(absent.any()), len(kept) == len(starts)
    for name, block in out.items():
        if some_absent:
            block[absent] = np.nan  # a bucket without a price is no bar, whatever else it holds
        out[name] = (block if all_kept else block[:, kept]).T
    first = starts[kept] if order is None else order[starts[kept]]
    return out, first


def _intraday_labels(bars: Bars, step: int, sessions: Sessions | None, ns: Ints) -> Ints:
    """Each bar's bucket as the UTC nanoseconds of its start."""
    if sessions is not None:
        # Anchored at the last open, pause, resume or close at or before the bar: a bucket never
        # crosses a close or a break, and one after an early close starts afresh at the next open.
        anchor = sessions.marks[np.maximum(np.searchsorted(sessions.marks, ns, side="right") - 1, 0)]
        return np.asarray(anchor + (ns - anchor) // step * step, dtype=np.int64)
    wall = local_ns(bars)
    offset = wall - ns  # the zone's offset at each bar: a bucket is whole in the zone's own clock
    return np.asarray(wall // step * step - offset, dtype=np.int64)


def _stamps_from_utc(labels: Ints, bars: Bars, naive_zone: str | None) -> pd.DatetimeIndex:
    utc = pd.DatetimeIndex(labels.astype("datetime64[ns]")).tz_localize("UTC")
    if bars.stamps.tz is not None:
        return utc.tz_convert(bars.stamps.tz).as_unit(bars.stamps.unit)
    if naive_zone is None:
        return utc.tz_localize(None).as_unit(bars.stamps.unit)
    return utc.tz_convert(naive_zone).tz_localize(None).as_unit(bars.stamps.unit)


def _naive_zone(bars: Bars, sessions: Sessions | None) -> str | None:
    recorded = bars.meta.get("exchange_tz")
    if bars.stamps.tz is not None:
        return None
    if isinstance(recorded, str):
        return recorded
    return None if sessions is None else sessions.zone


def _within_day(bars: Bars, target: Frequency, source: Frequency | None, calendar: str | None) -> Bars:
    assert target.length is not None
    step = target.length
    length = source.length if source is not None else None
    if bars.daily or (length is not None and length >= _DAY):
        raise InputError(f"--resample {target.code}: finer than the bars' {bars.meta.get('freq')}; give 1D or coarser")
    if length is not None and (step < length or step.value % length.value):
        raise InputError(
            f"--resample {target.code}: not a multiple of the bars' {source.code if source else length}; "
            f"give a multiple of it such as {_multiples(length)}"
        )
    sessions, ns = sessions_of(bars, calendar)
    labels = _intraday_labels(bars, int(step.value), sessions, ns)
    fields, first = _roll_up(bars, labels)
    starts = labels[first]
    # Bars stamped at their close roll up into bars stamped at theirs: a
    # bucket's end, where a close or a break cuts it short, or a step on.
    ends = starts + int(step.value) if bars.to_open() else starts
    if bars.to_open() and sessions is not None:
        cut = sessions.marks[np.minimum(np.searchsorted(sessions.marks, starts, side="right"), len(sessions.marks) - 1)]
        ends = np.where(cut > starts, np.minimum(ends, cut), ends)
    stamps = _stamps_from_utc(ends, bars, _naive_zone(bars, sessions))
    meta = {**bars.meta, "freq": target.code}
    return Bars(stamps, bars.ids, fields, bars.level, meta, dict(bars.attrs))


def _multiples(length: pd.Timedelta) -> str:
    minutes = length // pd.Timedelta(minutes=1)
    if minutes < 1:
        return "5MIN"
    return ", ".join(f"{minutes * n}MIN" for n in (2, 3, 6))


def _daily_bars(fields: dict[str, Floats], dates: pd.DatetimeIndex, bars: Bars, code: str) -> Bars:
    meta = {**bars.meta, "freq": code, "index_semantics": "calendar_date"}
    return Bars(dates.rename("DATE"), bars.ids, fields, "DATE", meta, dict(bars.attrs))


def _to_sessions(bars: Bars, calendar: str | None) -> Bars:
    """Intraday bars to one bar per session (with a calendar) or per day in the frame's zone."""
    sessions, ns = sessions_of(bars, calendar)
    if sessions is None:
        days = local_ns(bars) // _DAY.value
        fields, first = _roll_up(bars, days)
        dates = pd.DatetimeIndex((days[first] * _DAY.value).astype("datetime64[ns]"))
    else:
        at = sessions.of(ns).astype(np.int64)
        if (at >= len(sessions.labels)).any():
            raise InputError(f"--calendar {sessions.code}: a bar after the last session the calendar knows")
        fields, first = _roll_up(bars, at)
        dates = pd.DatetimeIndex(sessions.labels.values[at[first]])
    unit = bars.stamps.unit
    return _daily_bars(fields, dates.as_unit(unit), bars, "1D")


def _period_code(offset: Any) -> str:
    if isinstance(offset, offsets.Week):
        return str(offset.rule_code)
    if isinstance(offset, (offsets.MonthEnd, offsets.MonthBegin)):
        return "M"
    return str(offset.rule_code).replace("QE", "Q").replace("YE", "Y")


def _to_periods(bars: Bars, target: Frequency, calendar: str | None) -> Bars:
    """Bars of one per session to weeks, months, quarters or years: labelled by the period's last session."""
    source = _source(bars)
    if source is not None and source.length != _DAY and source.code not in ("B", "C"):
        raise InputError(f"--resample {target.code}: the bars are {source.code}, not one per session; give daily bars")
    dates = bars.stamps.tz_localize(None)
    period = _period_code(target.offset)
    keys = np.asarray(dates.to_period(period).asi8, dtype=np.int64)
    fields, first = _roll_up(bars, keys)
    spans = pd.PeriodIndex.from_ordinals(keys[first], freq=period)
    start_labelled = isinstance(target.offset, offsets.MonthBegin)
    labels = pd.DatetimeIndex(spans.start_time if start_labelled else spans.end_time.normalize())
    if calendar is not None and len(labels):
        days = Sessions(calendar, spans[0].start_time, spans[-1].end_time.normalize()).labels
        session_keys = np.asarray(days.to_period(period).asi8)
        pick = np.searchsorted(session_keys, keys[first], side="left" if start_labelled else "right")
        pick = pick if start_labelled else pick - 1
        inside = (pick >= 0) & (pick < len(days))
        inside[inside] &= session_keys[pick[inside]] == keys[first][inside]
        labels = pd.DatetimeIndex(np.where(inside, days.values[np.clip(pick, 0, len(days) - 1)], labels.values))
    return _daily_bars(fields, labels.as_unit(bars.stamps.unit), bars, target.code)


def resample(frame: pd.DataFrame, to: str, *, calendar: str | None = None) -> pd.DataFrame:
    """The bars of ``frame`` (in the contract) rolled up to ``to``: 5MIN, 1H, ... within the day, 1D, W-FRI, ME.

    With ``calendar`` (an exchange's code, ``"XNYS"``, ``"CMES"``), buckets
    start at each session's open (and again after a break) and end at its
    close, and ``1D`` is one bar per session, dated by its label; without
    one, buckets are anchored at midnight in the frame's zone. A target finer
    than the bars, or not a multiple of them, raises InputError.
    """
    bars = bars_of(frame, "resample")
    target = target_frequency(to)
    source = _source(bars)
    if not len(bars.stamps):
        return frame.copy()
    if target.length is not None and target.length < _DAY:
        return frame_of(_within_day(bars, target, source, calendar))
    if not bars.daily:
        bars = _to_sessions(bars, calendar)
        if target.length == _DAY:
            return frame_of(bars)
    elif target.length == _DAY:
        if source is not None and source.length != _DAY and source.code not in ("B", "C"):
            raise InputError(f"--resample {target.code}: finer than the bars' {source.code}")
        return frame_of(bars)
    return frame_of(_to_periods(bars, target, calendar))
