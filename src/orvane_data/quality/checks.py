"""The rules of one bar and of a run of bars: open, high, low and close, volumes, stale runs and jumps.

NaN is a missing value, never a fault; a bar is a cell with at least one
price. Each finder takes the check's :class:`~orvane_data.quality.bars.Context`
and gives the findings of its kind; :data:`FINDERS` names them by kind.

``repeated`` finds the same open, high, low, close and volume (those of them
the frame has) on ``repeats`` or more of an identifier's bars in a row: one
finding per run, at its first bar.

``jump`` is found in :mod:`~orvane_data.quality.jumps`.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from orvane_data.quality import jumps
from orvane_data.quality.bars import (
    SHORT,
    Context,
    Flags,
    Floats,
    Found,
    cells,
    listing,
    num,
    stamp_texts,
)
from orvane_data.quality.kinds import PRICE_FIELDS, REPEATED_FIELDS

__all__ = ["FINDERS"]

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


# The finder of each kind of finding that needs no calendar.
FINDERS: dict[str, Callable[[Context], list[Found]]] = {
    "high_below": _high_below,
    "low_above": _low_above,
    "price_not_positive": _price_not_positive,
    "volume_negative": _volume_negative,
    "repeated": _repeated,
    "jump": jumps.find,
}
