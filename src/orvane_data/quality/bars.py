"""The frame as arrays, the findings as they are made, and what the finders of one check share.

:func:`read_bars` takes each field of a frame in the contract as one
read-only ``stamps x identifiers`` array over its sorted stamps; every
finder is a few array operations over all identifiers at once, and gives
its findings as :class:`Found` pieces.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from orvane_data._time_utils import frequency, stamped_at
from orvane_data.quality.kinds import PRICE_FIELDS

SHORT = {"PX_OPEN": "open", "PX_HIGH": "high", "PX_LOW": "low", "PX_LAST": "close", "PX_VOLUME": "volume"}
_CHECKED_FIELDS = (*PRICE_FIELDS, "PX_VOLUME", "NUM_TRDS")
MINUTE_NS = 60 * 10**9

# The arrays the checks work on.
Floats = np.ndarray[Any, np.dtype[np.float64]]
Flags = np.ndarray[Any, np.dtype[np.bool_]]
Ints = np.ndarray[Any, np.dtype[np.intp]]
Texts = np.ndarray[Any, np.dtype[np.object_]]

# Nanoseconds in one tick of a stamp unit: the frame's stamps keep a coarser
# unit for dates that nanoseconds cannot hold (before 1677, after 2262), so
# the stamps are taken in their own unit and only their differences in ns.
NS_PER = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}


def elapsed_ns(stamps: pd.DatetimeIndex) -> npt.NDArray[np.int64]:
    """The stamps in nanoseconds from the first, whatever their unit (so that no date overflows)."""
    ticks = stamps.asi8
    return np.asarray((ticks - (ticks[0] if len(ticks) else 0)) * NS_PER[stamps.unit], dtype=np.int64)


@dataclass
class Bars:
    """The frame's fields as read-only ``stamps x identifiers`` arrays over its sorted stamps."""

    stamps: pd.DatetimeIndex
    ids: pd.Index
    fields: dict[str, Floats]
    present: Flags  # a bar: at least one price (any field, in a frame without prices)
    daily: bool
    meta: dict[str, Any]
    at_close: bool = False  # each stamp is its bar's end (--stamp-at close), not its start


def _as_stamps(level: pd.Index) -> pd.DatetimeIndex:
    if isinstance(level, pd.DatetimeIndex):
        return level
    try:
        return pd.DatetimeIndex(pd.to_datetime(level))
    except (TypeError, ValueError):
        raise ValueError(f"check(): the second row level holds {level.dtype} values, not stamps") from None


def read_bars(frame: pd.DataFrame) -> Bars:
    """The frame's bars; ValueError for a frame that is not in the contract."""
    index = frame.index
    if not isinstance(index, pd.MultiIndex) or index.nlevels != 2:
        raise ValueError("check() takes a frame in the contract: rows (FLDS, DATE|DATETIME), one column per identifier")
    level = _as_stamps(index.levels[1])
    stamp_codes = np.asarray(index.codes[1])
    used = np.unique(stamp_codes[stamp_codes >= 0])
    order = np.argsort(level.take(used).asi8, kind="stable")  # in the level's own unit, which holds any date
    stamps = pd.DatetimeIndex(level.take(used[order]))
    position = np.full(len(level), -1, dtype=np.intp)
    position[used[order]] = np.arange(len(used))
    fields = _field_blocks(frame, position[stamp_codes], len(stamps))
    present = np.zeros((len(stamps), frame.shape[1]), dtype=bool)
    for name in [f for f in PRICE_FIELDS if f in fields] or list(fields):
        present |= ~np.isnan(fields[name])
    meta = frame.attrs.get("orvane_meta")
    meta = dict(meta) if isinstance(meta, dict) else {}
    daily = _is_daily(meta, index.names[1], stamps)
    at_close = not daily and stamped_at(frame.attrs) == "close"
    return Bars(stamps, frame.columns, fields, present, daily, meta, at_close)


def _field_blocks(frame: pd.DataFrame, row_at: Ints, n_stamps: int) -> dict[str, Floats]:
    """Each checked field's ``stamps x identifiers`` block; ``row_at`` is each row's position among the stamps."""
    index = frame.index
    assert isinstance(index, pd.MultiIndex)
    field_codes = np.asarray(index.codes[0])
    values = frame.to_numpy(dtype=np.float64)  # a view of the frame's block, where it is one
    fields: dict[str, Floats] = {}
    for code, name in enumerate(index.levels[0]):
        if name not in _CHECKED_FIELDS:
            continue
        rows = np.flatnonzero(field_codes == code)
        if not len(rows):
            continue
        at = row_at[rows]
        if len(rows) == n_stamps and rows[-1] - rows[0] + 1 == n_stamps and (at == np.arange(n_stamps)).all():
            block = values[rows[0] : rows[-1] + 1].view()
        else:  # rows out of order, or stamps some field lacks
            block = np.full((n_stamps, frame.shape[1]), np.nan)
            keep = at >= 0
            block[at[keep]] = values[rows[keep]]
        block.flags.writeable = False  # never written: the frame stays as it is
        fields[str(name)] = block
    return fields


def _is_daily(meta: dict[str, Any], level_name: object, stamps: pd.DatetimeIndex) -> bool:
    """Daily bars: as the metadata records, else as the row level is named, else stamps that are all midnights."""
    semantics = meta.get("index_semantics")
    if semantics in ("calendar_date", "timestamp"):
        return bool(semantics == "calendar_date")
    if level_name in ("DATE", "DATETIME"):
        return level_name == "DATE"
    return stamps.tz is None and bool((stamps == stamps.normalize()).all())


def step_ns(bars: Bars) -> int:
    """The length of one bar: the recorded frequency's, else the most common step between stamps."""
    code = bars.meta.get("freq")
    if isinstance(code, str):
        try:
            length = frequency(code).length
        except ValueError:
            length = None
        if length is not None and length > pd.Timedelta(0):
            return int(length.value)
    steps = np.diff(bars.stamps.asi8) * NS_PER[bars.stamps.unit]
    steps = steps[steps > 0]
    if not len(steps):
        return MINUTE_NS
    values, counts = np.unique(steps, return_counts=True)
    return int(values[np.argmax(counts)])


@dataclass
class Found:
    """The findings of one kind: their stamps, the identifiers' positions and the details."""

    kind: str
    stamps: pd.DatetimeIndex
    columns: Ints
    details: Texts


def num(values: Floats) -> Texts:
    """Numbers as short texts: 1725800, 48.3, 0.3."""
    return np.asarray(np.char.mod("%.10g", np.asarray(values, dtype=np.float64)), dtype=object)


def cells(mask: Flags) -> tuple[Ints, Ints]:
    """The rows and columns of the set cells, in row-major order."""
    rows, columns = np.nonzero(mask)
    return rows.astype(np.intp), columns.astype(np.intp)


def listing(parts: Iterable[tuple[Flags, Texts]], size: int) -> Texts:
    """Per finding, the texts whose flag is set, joined by ", "."""
    out = np.full(size, "", dtype=object)
    for flag, text in parts:
        out = np.where(flag, np.where(out == "", text, out + ", " + text), out)
    return out


def stamp_texts(stamps: pd.DatetimeIndex, daily: bool) -> Texts:
    """Stamps as reports write them: dates for daily bars, else date, time and any UTC offset."""
    if daily:
        return np.asarray(stamps.strftime("%Y-%m-%d"), dtype=object)
    fraction = bool(len(stamps)) and bool((stamps.asi8 % (10**9 // NS_PER[stamps.unit]) != 0).any())
    texts = pd.Series(stamps.strftime("%Y-%m-%d %H:%M:%S" + (".%f" if fraction else "") + ("%z" if stamps.tz else "")))
    if stamps.tz is not None:  # -0500 as -05:00, as ISO 8601 writes it
        texts = texts.str.replace(r"([+-]\d\d)(\d\d)$", r"\1:\2", regex=True)
    return np.asarray(texts, dtype=object)


def gap_table(ids: pd.Index, columns: Ints, start: pd.DatetimeIndex, end: pd.DatetimeIndex) -> pd.DataFrame:
    """Runs of missing sessions or minutes: ``identifier``, ``start``, ``end`` (the first and last missing one)."""
    return pd.DataFrame({"identifier": np.asarray(ids.take(columns), dtype=object), "start": start, "end": end})


def no_gaps(bars: Bars) -> pd.DataFrame:
    return gap_table(bars.ids, np.array([], dtype=np.intp), bars.stamps[:0], bars.stamps[:0])


@dataclass
class CalendarFound:
    """What one comparison with a calendar found: the findings of its kinds, and the runs a picture shades."""

    found: list[Found]
    gaps: pd.DataFrame
    closed: pd.DataFrame = field(default_factory=lambda: pd.DataFrame({"start": [], "end": []}))


@dataclass
class Context:
    """One check's bars and parameters, and what its finders work out once and share."""

    bars: Bars
    calendar: str | None
    repeats: int
    jump: float
    jump_factor: float
    extended_hours: bool
    previous: tuple[Ints, Ints, Ints] | None = None  # see previous_bars
    compared: CalendarFound | None = None  # the comparison with the calendar, once made

    def previous_bars(self) -> tuple[Ints, Ints, Ints]:
        """The bars whose previous bar is not the row just above: (rows, columns, the previous bar's row or -1).

        Everywhere else a bar's previous bar is the row above it (or none, in
        the first row); these are the bars after rows without a bar, in
        row-major order.
        """
        if self.previous is None:
            present = self.bars.present
            rows, columns = cells(present[1:] & ~present[:-1])
            rows += 1
            if not len(rows):
                self.previous = rows, columns, rows
            else:
                last = np.where(present, np.arange(present.shape[0])[:, None], -1)
                np.maximum.accumulate(last, axis=0, out=last)
                self.previous = rows, columns, last[rows - 1, columns].astype(np.intp)
        return self.previous
