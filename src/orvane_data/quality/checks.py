"""The rules of one bar and of a run of bars: open, high, low and close, volumes, stale runs and jumps.

NaN is a missing value, never a fault; a bar is a cell with at least one
price. Each finder takes the check's :class:`~orvane_data.quality.bars.Context`
and gives the findings of its kind; :data:`FINDERS` names them by kind.

``repeated`` finds the same open, high, low, close and volume (those of them
the frame has) on ``repeats`` or more of an identifier's bars in a row: one
finding per run, at its first bar.

``jump`` finds a close whose log return from the identifier's previous close
lies more than ``jump`` robust deviations from the median of its log
returns. The robust deviation is 1.4826 times the median absolute deviation
of the identifier's log returns (the standard deviation, for returns drawn
from a normal distribution); where more than half the returns are equal, so
that it is 0, 1.2533 times their mean absolute deviation instead. An
identifier with fewer than :data:`MIN_RETURNS` returns is passed over.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from orvane_data.quality.bars import (
    SHORT,
    Context,
    Flags,
    Floats,
    Found,
    Ints,
    cells,
    listing,
    num,
    stamp_texts,
)
from orvane_data.quality.kinds import PRICE_FIELDS, REPEATED_FIELDS

__all__ = ["FINDERS", "MIN_RETURNS"]

# An identifier's returns are too few for a robust deviation below this many.
MIN_RETURNS = 10
# Scale factors that make the median and the mean absolute deviation
# estimate the standard deviation of normally distributed returns.
MAD_SCALE = 1.4826
MEAN_AD_SCALE = 1.2533


def _compare(
    context: Context, kind: str, base: str, others: tuple[str, ...], beyond: Callable[[Floats, Floats], Flags], word: str
) -> list[Found]:
    """The bars whose ``base`` price lies ``beyond`` one of the ``others``, each named in the detail."""
    bars = context.bars
    fields = bars.fields
    have = [other for other in others if other in fields]
    mask = np.zeros(bars.present.shape, dtype=bool)
    for other in have:
        mask |= beyond(fields[base], fields[other])
    if not mask.any():
        return []
    rows, columns = cells(mask)
    values = fields[base][rows, columns]
    parts = []
    for other in have:
        theirs = fields[other][rows, columns]
        parts.append((beyond(values, theirs), SHORT[other] + " " + num(theirs)))
    detail = SHORT[base] + " " + num(values) + f" {word} " + listing(parts, len(rows))
    return [Found(kind, bars.stamps.take(rows), columns, detail)]


def _high_below(context: Context) -> list[Found]:
    return _compare(context, "high_below", "PX_HIGH", ("PX_OPEN", "PX_LAST", "PX_LOW"), np.less, "below")


def _low_above(context: Context) -> list[Found]:
    return _compare(context, "low_above", "PX_LOW", ("PX_OPEN", "PX_LAST"), np.greater, "above")


def _price_not_positive(context: Context) -> list[Found]:
    bars = context.bars
    prices = [name for name in PRICE_FIELDS if name in bars.fields]
    mask = np.zeros(bars.present.shape, dtype=bool)
    for name in prices:
        mask |= bars.fields[name] <= 0
    if not mask.any():
        return []
    rows, columns = cells(mask)
    parts = []
    for name in prices:
        values = bars.fields[name][rows, columns]
        parts.append((values <= 0, SHORT[name] + " " + num(values)))
    return [Found("price_not_positive", bars.stamps.take(rows), columns, listing(parts, len(rows)))]


def _volume_negative(context: Context) -> list[Found]:
    bars = context.bars
    volume = bars.fields["PX_VOLUME"]
    mask = volume < 0
    if not mask.any():
        return []
    rows, columns = cells(mask)
    return [Found("volume_negative", bars.stamps.take(rows), columns, "volume " + num(volume[rows, columns]))]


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


def _equal(a: Floats, b: Floats) -> Flags:
    """Equal values, a missing value being equal to a missing value."""
    return np.asarray((a == b) | (np.isnan(a) & np.isnan(b)), dtype=bool)


def _repeated(context: Context) -> list[Found]:
    bars, repeats = context.bars, context.repeats
    names = [name for name in REPEATED_FIELDS if name in bars.fields]
    present, fields = bars.present, bars.fields
    if present.shape[0] < repeats:
        return []
    # The bars equal to the row above, by one field on the whole arrays and
    # by the others on those alone, the most telling first; then the bars
    # after a gap, against the identifier's bar before it. Cells are flat
    # positions (row * identifiers + column).
    telling = sorted(names, key=("PX_LAST", "PX_VOLUME", "PX_OPEN", "PX_HIGH", "PX_LOW").index)
    width = present.shape[1]
    first = fields[telling[0]]
    cells = np.flatnonzero(present[1:] & present[:-1] & _equal(first[1:], first[:-1])) + width
    earlier = cells - width
    gap_rows, gap_columns, gap_previous = context.previous_bars()
    has = gap_previous >= 0
    if has.any():
        cells = np.r_[cells, gap_rows[has] * width + gap_columns[has]]
        earlier = np.r_[earlier, gap_previous[has] * width + gap_columns[has]]
    for name in telling if has.any() else telling[1:]:
        flat = fields[name].reshape(-1)
        same = _equal(flat.take(cells), flat.take(earlier))
        cells, earlier = cells[same], earlier[same]
    if not len(cells):
        return []
    rows, columns, previous = cells // width, cells % width, earlier // width
    # Runs per identifier: an equal bar goes on the run of the one before it
    # when that is the bar it repeats.
    order = np.lexsort((rows, columns))
    c, r, repeated_of = columns[order], rows[order], previous[order]
    starts = np.flatnonzero(np.r_[True, (np.diff(c) != 0) | (repeated_of[1:] != r[:-1])])
    ends = np.r_[starts[1:], len(c)] - 1
    length = ends - starts + 2  # bars in the run: its equal bars and the one they repeat
    long = length >= repeats
    if not long.any():
        return []
    starts, ends, length = starts[long], ends[long], length[long]
    columns, first_rows, last_rows = c[starts], repeated_of[starts], r[ends]
    detail = num(length.astype(np.float64)) + " bars in a row, to " + stamp_texts(bars.stamps.take(last_rows), bars.daily)
    for name in names:
        detail = detail + f", {SHORT[name]} " + num(fields[name][first_rows, columns])
    order = np.lexsort((columns, first_rows))
    return [Found("repeated", bars.stamps.take(first_rows[order]), columns[order], detail[order])]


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


def _jumps(context: Context) -> list[Found]:
    bars, jump, gaps = context.bars, context.jump, context.previous_bars()
    close = bars.fields["PX_LAST"]
    n_stamps, n_ids = close.shape
    if n_stamps < 2:
        return []
    # returns[i]: the log return of the bar at row i + 1 from the row above.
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
    ordered, counts = _sorted_columns(returns)
    centre = _medians(ordered, counts)
    spread = MAD_SCALE * _median_deviations(ordered, counts, centre)
    del ordered
    flat = ~(spread > 0) & (counts > 0)
    if flat.any():
        # More than half the returns equal: their mean absolute deviation instead.
        spread[flat] = MEAN_AD_SCALE * np.nansum(np.abs(returns[:, flat] - centre[flat]), axis=0) / counts[flat]
    spread[counts < MIN_RETURNS] = np.nan
    with np.errstate(invalid="ignore"):
        mask = (returns < centre - jump * spread) | (returns > centre + jump * spread)
    if not mask.any():
        return []
    rows, columns = cells(mask)
    rows += 1
    found = returns[rows - 1, columns]
    before = close[_previous_of(rows, columns, bars.present, gaps), columns]
    detail = (
        "close " + num(close[rows, columns]) + " after " + num(before) + ": log return "
        + np.asarray(np.char.mod("%.3g", found), dtype=object) + ", "
        + np.asarray(np.char.mod("%.1f", np.abs(found - centre[columns]) / spread[columns]), dtype=object)
        + " robust deviations"
    )
    return [Found("jump", bars.stamps.take(rows), columns, detail)]


# The finder of each kind of finding that needs no calendar.
FINDERS: dict[str, Callable[[Context], list[Found]]] = {
    "high_below": _high_below,
    "low_above": _low_above,
    "price_not_positive": _price_not_positive,
    "volume_negative": _volume_negative,
    "repeated": _repeated,
    "jump": _jumps,
}
