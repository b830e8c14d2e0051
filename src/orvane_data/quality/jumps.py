"""Jumps of the close: a move by more than a plain factor, or far beyond the spread of the returns like it.

A close is a ``jump`` when its log return from the identifier's previous
close

* moves it by a factor beyond ``jump_factor`` (10: to more than 10 times
  the previous close or less than a tenth of it), whatever the spread: a
  unit error is found in any series, a flat one included; or
* lies more than ``jump`` robust deviations from the centre of the returns
  it is judged with.

The robust deviation is 1.4826 times the median absolute deviation (the
standard deviation, for returns drawn from a normal distribution). Where
more than half the returns are equal, so that it is 0, 1.2533 times their
mean absolute deviation stands in, taken over the other returns, so that a
spike in a flat series does not widen the spread that judges it; and no
spread is taken as finer than the series' own price resolution: one tick
of the last decimal the closes are written to, relative to their median
(0.5 % at most), so that a one-tick move in a quiet series is no jump. Returns are judged in groups of at least :data:`MIN_RETURNS`;
a return in a smaller group is judged by the factor alone.

Daily bars are judged with all of the identifier's returns. Intraday
returns are judged with their own kind: a return across a break in trading
(more than 30 minutes and 3 bars since the previous bar) with the
identifier's other returns across a night, or across a weekend (36 hours or
more), apart from the returns within sessions; and a return within a
session against the widest of three spreads: the identifier's within
sessions, that of the same time of day on the other days (a data release
at 08:30 moves every day's 08:30 bar; the mean absolute deviation of the
others), and that of its own day (its median absolute deviation). A bad
tick stands out against all three; a release or a busy day does not.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.quality.bars import MINUTE_NS, NS_PER, Context, Flags, Floats, Found, Ints, cells, elapsed_ns, num, step_ns

__all__ = ["MIN_RETURNS", "find"]

# A group of returns too small for a robust deviation: fewer than this many.
MIN_RETURNS = 10
# Scale factors that make the median and the mean absolute deviation
# estimate the standard deviation of normally distributed returns.
MAD_SCALE = 1.4826
MEAN_AD_SCALE = 1.2533

_HOUR_NS = 60 * MINUTE_NS
_DAY_NS = 24 * _HOUR_NS
_WEEKEND_NS = 36 * _HOUR_NS
# The floor a price's resolution puts under the spread is at most this: a
# coarse grid of prices does not excuse a move of more than jump x 0.5 %.
_FLOOR_CAP = 0.005
# What judged each return, in its finding's detail: daily bars say nothing more.
_BASES = (
    "",
    " of returns within sessions",
    " of returns at this time of day",
    " of returns on this day",
    " of returns across a night",
    " of returns across a weekend",
)


@dataclass
class _Judge:
    """Per return (``returns``' shape): the centre and spread it is judged by, and which spread that is."""

    centre: Floats
    spread: Floats  # NaN: not judged by a spread
    basis: np.ndarray[Any, np.dtype[np.int8]]  # an index into _BASES


def find(context: Context) -> list[Found]:
    """The jumps of each identifier's close."""
    bars = context.bars
    close = bars.fields["PX_LAST"]
    if close.shape[0] < 2:
        return []
    gaps = context.previous_bars()
    returns = _log_returns(close, gaps)
    judge = _by_identifier(returns) if bars.daily else _intraday(context, returns, gaps)
    deviations = _deviations(returns, judge, close, context.jump)
    with np.errstate(invalid="ignore"):
        by_spread = deviations > context.jump
        by_factor = np.abs(returns) > math.log(context.jump_factor)
    mask = by_spread | by_factor
    if not mask.any():
        return []
    at, columns = cells(mask)
    rows = at + 1
    found = returns[at, columns]
    before = close[_previous_of(rows, columns, bars.present, gaps), columns]
    factor = np.where(
        by_factor[at, columns],
        ", a move by a factor of " + np.asarray(np.char.mod("%.3g", np.exp(np.abs(found))), dtype=object)
        + f" (beyond {context.jump_factor:g})",
        "",
    )
    deviation = np.where(
        by_spread[at, columns],
        ", " + np.asarray(np.char.mod("%.1f", deviations[at, columns]), dtype=object) + " robust deviations"
        + np.asarray(_BASES, dtype=object)[judge.basis[at, columns]],
        "",
    )
    detail = (
        "close " + num(close[rows, columns]) + " after " + num(before) + ": log return "
        + np.asarray(np.char.mod("%.3g", found), dtype=object) + factor + deviation
    )
    return [Found("jump", bars.stamps.take(rows), columns, detail)]


def _log_returns(close: Floats, gaps: tuple[Ints, Ints, Ints]) -> Floats:
    """``returns[i]``: the log return of the bar at row i + 1 from the identifier's previous bar."""
    n_stamps, n_ids = close.shape
    returns = np.empty((n_stamps - 1, n_ids))
    with np.errstate(invalid="ignore", divide="ignore"):
        np.divide(close[1:], close[:-1], out=returns)
        np.log(returns, out=returns)
        if (close <= 0).any():  # no return from or to a price of 0 or below
            bad = close <= 0
            returns[bad[1:] | bad[:-1]] = np.nan
        rows, columns, previous = gaps
        if len(rows):
            # After rows without a bar: the return from the identifier's last bar before them.
            now, before = close[rows, columns], close[np.maximum(previous, 0), columns]
            ok = (previous >= 0) & (now > 0) & (before > 0)
            returns[rows - 1, columns] = np.where(ok, np.log(now / np.where(ok, before, 1.0)), np.nan)
    return returns


def _deviations(returns: Floats, judge: _Judge, close: Floats, jump: float) -> Floats:
    """Each return's distance from its centre in robust deviations (NaN where no spread judges it).

    The spread's floor from the price resolution is worked out only for the
    identifiers with a return beyond ``jump`` without it: it can only take
    findings away.
    """
    with np.errstate(invalid="ignore", divide="ignore"):
        deviations: Floats = np.abs(returns - judge.centre) / judge.spread
        beyond = np.flatnonzero((deviations > jump).any(axis=0))
        if len(beyond):
            some = close[:, beyond]
            scale = np.nanmedian(np.abs(some), axis=0)
            floor = np.minimum(_resolution(some) / scale, _FLOOR_CAP)
            spread = np.fmax(judge.spread[:, beyond], floor[None, :])
            spread[np.isnan(judge.spread[:, beyond])] = np.nan
            deviations[:, beyond] = np.abs(returns[:, beyond] - judge.centre[:, beyond]) / spread
    return deviations


def _resolution(values: Floats) -> Floats:
    """Per column, the coarsest power of ten (1 at most) that every value is a whole multiple of; 0 for none."""
    out = np.zeros(values.shape[1])
    todo = np.arange(values.shape[1])
    for exponent in range(0, -10, -1):
        if not len(todo):
            break
        x = values[:, todo] / 10.0**exponent
        whole = np.isnan(x) | (np.abs(x - np.rint(x)) <= 1e-6 + 1e-9 * np.abs(x))
        done = whole.all(axis=0)
        out[todo[done]] = 10.0**exponent
        todo = todo[~done]
    return out


def _by_identifier(returns: Floats) -> _Judge:
    """Every return judged with all of its identifier's."""
    ordered, counts = _sorted_columns(returns)
    centre = _medians(ordered, counts)
    column_spread = MAD_SCALE * _median_deviations(ordered, counts, centre)
    del ordered
    spread = np.repeat(column_spread[None, :], returns.shape[0], axis=0)
    flat = ~(column_spread > 0) & (counts > 0)
    if flat.any():
        # More than half the returns equal: the mean absolute deviation of the others instead.
        deviation = np.abs(returns[:, flat] - centre[flat])
        total = np.nansum(deviation, axis=0)
        spread[:, flat] = MEAN_AD_SCALE * (total - np.nan_to_num(deviation)) / np.maximum(counts[flat] - 1, 1)
    spread[:, counts < MIN_RETURNS] = np.nan
    centres = np.repeat(centre[None, :], returns.shape[0], axis=0)
    return _Judge(centres, spread, np.zeros(returns.shape, dtype=np.int8))


def _intraday(context: Context, returns: Floats, gaps: tuple[Ints, Ints, Ints]) -> _Judge:
    """Returns across a night, across a weekend and within sessions judged apart; those within by the widest spread."""
    bars = context.bars
    step = step_ns(bars)
    # The returns across a break: from a bar more than 30 minutes and 3 bars before.
    instants = elapsed_ns(bars.stamps)
    long = np.flatnonzero(np.diff(instants) > max(30 * MINUTE_NS, 3 * step))
    across = np.zeros(returns.shape, dtype=bool)
    across[long] = True
    rows, columns, _ = gaps  # after rows without a bar the break may be longer than the step above
    across[rows - 1, columns] = True
    at, columns = cells(across & np.isfinite(returns))
    elapsed = instants[at + 1] - instants[_previous_of(at + 1, columns, bars.present, gaps)]
    crossing = elapsed > max(30 * MINUTE_NS, 3 * step)
    at, columns, elapsed = at[crossing], columns[crossing], elapsed[crossing]
    within = returns.copy()
    within[at, columns] = np.nan
    judge = _by_identifier(within)
    judge.basis[:] = 1
    # A wider spread only takes findings away: it is worked out for the identifiers that have a return
    # beyond the identifier's own spread alone.
    with np.errstate(invalid="ignore"):
        beyond = np.flatnonzero((np.abs(within - judge.centre) > context.jump * judge.spread).any(axis=0))
    if len(beyond):
        some = _Judge(judge.centre[:, beyond], judge.spread[:, beyond], judge.basis[:, beyond])
        _within_sessions(some, bars.stamps, step, within[:, beyond])
        judge.spread[:, beyond], judge.basis[:, beyond] = some.spread, some.basis
    if len(at):
        kind = np.where(elapsed < _WEEKEND_NS, 1, 2)
        values = returns[at, columns]
        keys = [columns, kind]
        centre = _group_median(keys, values)
        judge.centre[at, columns] = centre
        judge.spread[at, columns] = _group_spread(keys, np.abs(values - centre))
        judge.basis[at, columns] = 3 + kind
    return judge


def _within_sessions(judge: _Judge, stamps: pd.DatetimeIndex, step: int, within: Floats) -> None:
    """Widen each return's spread to that of its time of day, or of its day, where either is wider.

    The time of day's is the mean absolute deviation of the other days'
    returns at that time from the identifier's centre, the return judged
    left out: a release at the same minute on most days widens its minute's.
    The day's is the median absolute deviation of its returns: a busy day
    widens it, and a bad tick and the return back from it do not.
    """
    local = stamps if stamps.tz is None else stamps.tz_localize(None)
    # The time of day of each stamp, in nanoseconds, counted in its own unit first.
    per = NS_PER[local.unit]
    wall = local.asi8 % (_DAY_NS // per) * per
    when = wall[1:]  # returns[i] is the bar at row i + 1's
    deviation = np.abs(within - judge.centre)
    for number, spread in (
        (2, _left_out_spread(when % _DAY_NS // max(step, 1), deviation)),
        (3, _day_spread(when // _DAY_NS, deviation)),
    ):
        with np.errstate(invalid="ignore"):
            wider = spread > judge.spread
        np.copyto(judge.spread, spread, where=wider)
        judge.basis[wider] = number


def _day_spread(day: np.ndarray[Any, Any], deviation: Floats) -> Floats:
    """Per return, 1.4826 x the median of its day's absolute deviations (``day`` ascending); NaN for few or 0."""
    starts = np.flatnonzero(np.r_[True, np.diff(day) != 0])
    spread = np.full(deviation.shape, np.nan)
    for first, end in zip(starts, np.r_[starts[1:], len(day)]):
        block = deviation[first:end]
        counts = np.count_nonzero(~np.isnan(block), axis=0).astype(np.intp)
        median = MAD_SCALE * _medians(np.sort(block, axis=0), counts)
        median[(counts < MIN_RETURNS) | ~(median > 0)] = np.nan
        spread[first:end] = median
    spread[np.isnan(deviation)] = np.nan
    return spread


def _left_out_spread(period: np.ndarray[Any, Any], deviation: Floats) -> Floats:
    """Per return, 1.2533 x the mean absolute deviation of the others of its identifier and period; NaN for few.

    ``period`` numbers each row; ``deviation`` is NaN where a return is not
    one of those judged.
    """
    _, where = np.unique(period, return_inverse=True)
    where = where.reshape(-1)
    order = np.argsort(where, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(where[order]) != 0])
    known = ~np.isnan(deviation)
    filled = np.where(known, deviation, 0.0)
    total = np.add.reduceat(filled[order], starts, axis=0)[where]
    count = np.add.reduceat(known[order].astype(np.int32), starts, axis=0)[where]
    spread: Floats = MEAN_AD_SCALE * (total - filled) / np.maximum(count - 1, 1)
    spread[(count < MIN_RETURNS) | ~known] = np.nan
    return spread


def _group_median(keys: list[Ints], values: Floats) -> Floats:
    """Each value's group's median."""
    table = pd.DataFrame({f"k{n}": key for n, key in enumerate(keys)} | {"v": values})
    return np.asarray(table.groupby([f"k{n}" for n in range(len(keys))], sort=False)["v"].transform("median"), dtype=np.float64)


def _group_spread(keys: list[Ints], deviation: Floats) -> Floats:
    """Each value's group's robust spread, from the absolute deviations from the centre; NaN for a small group.

    The median absolute deviation, unless it is 0: then the mean absolute
    deviation of the group's other values, the value judged left out.
    """
    table = pd.DataFrame({f"k{n}": key for n, key in enumerate(keys)} | {"d": deviation})
    group = table.groupby([f"k{n}" for n in range(len(keys))], sort=False)["d"]
    count = np.asarray(group.transform("size"), dtype=np.float64)
    total = np.asarray(group.transform("sum"), dtype=np.float64)
    spread: Floats = MEAN_AD_SCALE * (total - deviation) / np.maximum(count - 1, 1)
    median = MAD_SCALE * np.asarray(group.transform("median"), dtype=np.float64)
    spread = np.where(median > 0, median, spread)
    spread[count < MIN_RETURNS] = np.nan
    return spread


def _previous_of(rows: Ints, columns: Ints, present: Flags, gaps: tuple[Ints, Ints, Ints]) -> Ints:
    """The row of the previous bar of each of these bars (-1 for an identifier's first)."""
    previous = rows - 1
    jumped = (rows > 0) & ~present[np.maximum(rows - 1, 0), columns]
    if jumped.any():
        gap_rows, gap_columns, gap_previous = gaps
        width = present.shape[1]
        keys = gap_rows * width + gap_columns  # sorted: the gaps are in row-major order
        previous[jumped] = gap_previous[np.searchsorted(keys, rows[jumped] * width + columns[jumped])]
    return previous


def _sorted_columns(values: Floats) -> tuple[Floats, Ints]:
    """Each column sorted (missing values last), and its count of values."""
    return np.sort(values, axis=0), np.count_nonzero(~np.isnan(values), axis=0).astype(np.intp)


def _medians(ordered: Floats, counts: Ints) -> Floats:
    """The median of each sorted column of ``counts`` values (NaN for a column without values)."""
    columns = np.arange(ordered.shape[1])
    low = np.maximum((counts - 1) // 2, 0)
    high = np.minimum(counts // 2, max(ordered.shape[0] - 1, 0))
    with np.errstate(invalid="ignore"):
        medians: Floats = (ordered[low, columns] + ordered[high, columns]) / 2
    medians[counts == 0] = np.nan
    return medians


def _median_deviations(ordered: Floats, counts: Ints, medians: Floats) -> Floats:
    """The median absolute deviation from ``medians`` of each sorted column, without sorting the deviations.

    In a sorted column the values up to the middle lie at or below the
    median and the rest at or above it, so the deviations are two sorted
    runs: the first half read backwards, and the second half. The k-th
    smallest deviation is found in both at once by a binary search on how
    many of it come from the first run, for every column together.
    """
    columns = np.arange(ordered.shape[1])
    split = (counts + 1) // 2  # values at or below the median
    n_low, n_high = split, counts - split
    last = max(ordered.shape[0] - 1, 0)

    def low_run(i: Ints) -> Floats:  # deviations of the first half, ascending: median - ordered[split-1-i]
        return np.asarray(medians - ordered[np.clip(split - 1 - i, 0, last), columns], dtype=np.float64)

    def high_run(i: Ints) -> Floats:  # and of the second: ordered[split+i] - median
        return np.asarray(ordered[np.clip(split + i, 0, last), columns] - medians, dtype=np.float64)

    def smallest(k: Ints) -> Floats:
        # The least a in [lo, hi] (taken from the first run among the k+1
        # smallest) whose next value in the first run is not below the
        # last one taken from the second.
        lo = np.maximum(0, k + 1 - n_high)
        hi = np.minimum(k + 1, n_low)
        while (lo < hi).any():
            mid = (lo + hi) // 2
            enough = low_run(mid) >= high_run(k - mid)
            open_ = lo < hi
            hi = np.where(open_ & enough, mid, hi)
            lo = np.where(open_ & ~enough, mid + 1, lo)
        taken = k + 1 - lo
        from_low = np.where(lo > 0, low_run(lo - 1), -np.inf)
        from_high = np.where(taken > 0, high_run(taken - 1), -np.inf)
        return np.asarray(np.maximum(from_low, from_high), dtype=np.float64)

    with np.errstate(invalid="ignore"):
        deviations: Floats = (smallest(np.maximum((counts - 1) // 2, 0)) + smallest(counts // 2)) / 2
    deviations[counts == 0] = np.nan
    return deviations
