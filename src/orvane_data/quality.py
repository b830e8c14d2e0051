"""The bars checked: rules of open, high, low and close, stale and jumping bars, and an exchange's calendar.

:func:`check` looks at a frame in the contract, ``(FLDS, DATE|DATETIME) x
ID`` (a conversion's result, or a Parquet output read back), and returns a
:class:`Report` with one row per finding. It changes nothing in the frame.
Each field is taken as one ``stamps x identifiers`` array, and every check is
a few array operations over all identifiers at once.

The kinds of finding, and their rules (NaN is a missing value, never a
fault; a bar is a cell with at least one price):

``high_below``
    the high is below the open, the close or the low;
``low_above``
    the low is above the open or the close;
``price_not_positive``
    an open, high, low or close of 0 or below;
``volume_negative``
    a volume below 0;
``repeated``
    the same open, high, low, close and volume (those of them the frame has)
    on ``repeats`` or more of an identifier's bars in a row: one finding per
    run, at its first bar;
``jump``
    a close whose log return from the identifier's previous close lies more
    than ``jump`` robust deviations from the median of its log returns. The
    robust deviation is 1.4826 times the median absolute deviation of the
    identifier's log returns (the standard deviation, for returns drawn from
    a normal distribution); where more than half the returns are equal, so
    that it is 0, 1.2533 times their mean absolute deviation instead. An
    identifier with fewer than :data:`MIN_RETURNS` returns is passed over;
``missing_session`` (daily bars, with a calendar)
    a session without a bar, between the identifier's first and last bar;
``off_session`` (daily bars, with a calendar)
    a bar on a day that is no session;
``missing_minutes`` (intraday bars, with a calendar)
    minutes of a session in which the identifier has no bar, between its
    first and last bar: one finding per session, at the first such minute,
    with their count. A bar stamped ``t`` covers ``[t, t + freq)``;
``outside_hours`` (intraday bars, with a calendar)
    a bar whose minute is no trading minute of the calendar: before the
    open, after the close (an early close is the close), in a break, or on a
    day without a session.

A check that needs a field the frame lacks is skipped and the report says
so. The calendar checks use ``exchange_calendars`` (``orvane_data[calendars]``),
imported only when a calendar is asked for; intraday stamps are compared in
the exchange's zone, stamps without an offset being wall-clock times in
``orvane_meta``'s ``exchange_tz`` when it names one zone, else in the
calendar's own.
"""

from __future__ import annotations

import difflib
import json
import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from orvane_data._time_utils import frequency
from orvane_data.errors import InputError

__all__ = [
    "CALENDARS_EXTRA",
    "KINDS",
    "MIN_RETURNS",
    "Report",
    "Settings",
    "calendar_names",
    "check",
    "need_calendar",
]

CALENDARS_EXTRA = "pip install 'orvane_data[calendars]'"

# Every kind of finding and its rule, in the order reports list them.
KINDS: dict[str, str] = {
    "high_below": "the high is below the open, the close or the low",
    "low_above": "the low is above the open or the close",
    "price_not_positive": "an open, high, low or close of 0 or below",
    "volume_negative": "a volume below 0",
    "repeated": "the same open, high, low, close and volume on `repeats` or more bars in a row",
    "jump": "a close more than `jump` robust deviations of the identifier's log returns from the previous close",
    "missing_session": "a session of the calendar without a bar (daily bars)",
    "off_session": "a bar on a day that is no session (daily bars)",
    "missing_minutes": "minutes of a session without a bar, counted per session (intraday bars)",
    "outside_hours": "a bar outside the session's hours (intraday bars)",
}

# An identifier's returns are too few for a robust deviation below this many.
MIN_RETURNS = 10
# Scale factors that make the median and the mean absolute deviation
# estimate the standard deviation of normally distributed returns.
MAD_SCALE = 1.4826
MEAN_AD_SCALE = 1.2533

PRICE_FIELDS = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST")
_SHORT = {"PX_OPEN": "open", "PX_HIGH": "high", "PX_LOW": "low", "PX_LAST": "close", "PX_VOLUME": "volume"}
_REPEATED_FIELDS = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME")
_MINUTE_NS = 60 * 10**9
_DAY_NS = 86_400 * 10**9

# The arrays the checks work on.
_Floats = np.ndarray[Any, np.dtype[np.float64]]
_Flags = np.ndarray[Any, np.dtype[np.bool_]]
_Ints = np.ndarray[Any, np.dtype[np.intp]]
_Texts = np.ndarray[Any, np.dtype[np.object_]]


# ---------------------------------------------------------------------------
# The report


def _no_findings(stamps: pd.DatetimeIndex | None = None) -> pd.DataFrame:
    dtype = stamps.dtype if stamps is not None else np.dtype("datetime64[ns]")
    return pd.DataFrame(
        {
            "identifier": pd.Series([], dtype=object),
            "stamp": pd.Series([], dtype=dtype),
            "kind": pd.Series([], dtype=object),
            "detail": pd.Series([], dtype=object),
        }
    )


@dataclass(frozen=True)
class Report:
    """What :func:`check` found: one row of ``findings`` per finding, and what was looked for.

    ``findings`` has the columns ``identifier``, ``stamp`` (the frame's own
    stamp: a date for daily bars), ``kind`` and ``detail`` (a short text with
    the values), in the order of :data:`KINDS`, each kind by stamp and then
    identifier. ``gaps`` holds the runs of missing sessions or minutes
    (``identifier``, ``start``, ``end``, the first and last missing one),
    which a plot shades.
    """

    findings: pd.DataFrame
    checked: tuple[str, ...]  # the kinds looked for, in the order of KINDS
    skipped: dict[str, str]  # kind -> why it was not looked for
    bars: int
    identifiers: int
    first: pd.Timestamp | None  # the first and last stamp with a bar
    last: pd.Timestamp | None
    daily: bool
    calendar: str | None = None
    repeats: int = 5
    jump: float = 10.0
    gaps: pd.DataFrame = field(default_factory=pd.DataFrame)

    @property
    def counts(self) -> dict[str, int]:
        """The number of findings of each kind looked for (0 included), in the order of :data:`KINDS`."""
        found = self.findings["kind"].value_counts()
        return {kind: int(found.get(kind, 0)) for kind in self.checked}

    @property
    def total(self) -> int:
        return len(self.findings)

    @property
    def ok(self) -> bool:
        """Nothing was found."""
        return self.findings.empty

    def head(self, n: int = 5) -> pd.DataFrame:
        """The first ``n`` findings of each kind."""
        return self.findings.groupby("kind", sort=False).head(n)

    def stamp_texts(self, stamps: pd.Series | pd.DatetimeIndex | None = None) -> list[str]:
        """Stamps as the report writes them: dates for daily bars, else date, time and any UTC offset."""
        index = pd.DatetimeIndex(self.findings["stamp"] if stamps is None else stamps)
        return [str(text) for text in _stamp_texts(index, self.daily)]

    def to_dict(self) -> dict[str, Any]:
        """The whole report as plain values, every finding included (what ``--check-out`` writes)."""
        findings = self.findings.assign(stamp=self.stamp_texts())
        return {
            "bars": self.bars,
            "identifiers": self.identifiers,
            "first": None if self.first is None else self.stamp_texts(pd.DatetimeIndex([self.first]))[0],
            "last": None if self.last is None else self.stamp_texts(pd.DatetimeIndex([self.last]))[0],
            "daily": self.daily,
            "calendar": self.calendar,
            "repeats": self.repeats,
            "jump": self.jump,
            "counts": self.counts,
            "skipped": dict(self.skipped),
            "findings": findings[["identifier", "stamp", "kind", "detail"]].to_dict(orient="records"),
        }

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=1, ensure_ascii=False) + "\n"


def _stamp_texts(stamps: pd.DatetimeIndex, daily: bool) -> _Texts:
    if daily:
        return np.asarray(stamps.strftime("%Y-%m-%d"), dtype=object)
    fraction = bool(len(stamps)) and bool((stamps.as_unit("ns").asi8 % 10**9 != 0).any())
    texts = pd.Series(stamps.strftime("%Y-%m-%d %H:%M:%S" + (".%f" if fraction else "") + ("%z" if stamps.tz else "")))
    if stamps.tz is not None:  # -0500 as -05:00, as ISO 8601 writes it
        texts = texts.str.replace(r"([+-]\d\d)(\d\d)$", r"\1:\2", regex=True)
    return np.asarray(texts, dtype=object)


# ---------------------------------------------------------------------------
# The frame as arrays


@dataclass
class _Bars:
    """The frame's fields as read-only ``stamps x identifiers`` arrays over its sorted stamps."""

    stamps: pd.DatetimeIndex
    ids: pd.Index
    fields: dict[str, _Floats]
    present: _Flags  # a bar: at least one price (any field, in a frame without prices)
    daily: bool
    meta: dict[str, Any]


def _as_stamps(level: pd.Index) -> pd.DatetimeIndex:
    if isinstance(level, pd.DatetimeIndex):
        return level
    try:
        return pd.DatetimeIndex(pd.to_datetime(level))
    except (TypeError, ValueError):
        raise ValueError(f"check(): the second row level holds {level.dtype} values, not stamps") from None


def _bars(frame: pd.DataFrame) -> _Bars:
    index = frame.index
    if not isinstance(index, pd.MultiIndex) or index.nlevels != 2:
        raise ValueError("check() takes a frame in the contract: rows (FLDS, DATE|DATETIME), one column per identifier")
    names, level = index.levels[0], _as_stamps(index.levels[1])
    field_codes, stamp_codes = np.asarray(index.codes[0]), np.asarray(index.codes[1])
    used = np.unique(stamp_codes[stamp_codes >= 0])
    order = np.argsort(level.take(used).as_unit("ns").asi8, kind="stable")
    stamps = pd.DatetimeIndex(level.take(used[order]))
    position = np.full(len(level), -1, dtype=np.intp)
    position[used[order]] = np.arange(len(used))
    values = frame.to_numpy(dtype=np.float64)  # a view of the frame's block, where it is one
    n_stamps, n_ids = len(stamps), frame.shape[1]
    fields: dict[str, _Floats] = {}
    for code, name in enumerate(names):
        if name not in (*PRICE_FIELDS, "PX_VOLUME", "NUM_TRDS"):
            continue
        rows = np.flatnonzero(field_codes == code)
        if not len(rows):
            continue
        at = position[stamp_codes[rows]]
        if len(rows) == n_stamps and rows[-1] - rows[0] + 1 == n_stamps and (at == np.arange(n_stamps)).all():
            block = values[rows[0] : rows[-1] + 1].view()
        else:  # rows out of order, or stamps some field lacks
            block = np.full((n_stamps, n_ids), np.nan)
            keep = at >= 0
            block[at[keep]] = values[rows[keep]]
        block.flags.writeable = False  # never written: the frame stays as it is
        fields[str(name)] = block
    present = np.zeros((n_stamps, n_ids), dtype=bool)
    for name in [f for f in PRICE_FIELDS if f in fields] or list(fields):
        present |= ~np.isnan(fields[name])
    meta = frame.attrs.get("orvane_meta")
    meta = dict(meta) if isinstance(meta, dict) else {}
    semantics = meta.get("index_semantics")
    if semantics in ("calendar_date", "timestamp"):
        daily = semantics == "calendar_date"
    elif index.names[1] in ("DATE", "DATETIME"):
        daily = index.names[1] == "DATE"
    else:
        daily = stamps.tz is None and bool((stamps == stamps.normalize()).all())
    return _Bars(stamps, frame.columns, fields, present, daily, meta)


# ---------------------------------------------------------------------------
# Findings


@dataclass
class _Found:
    """The findings of one kind: their stamps, the identifiers' positions and the details."""

    kind: str
    stamps: pd.DatetimeIndex
    columns: _Ints
    details: _Texts


def _num(values: _Floats) -> _Texts:
    """Numbers as short texts: 1725800, 48.3, 0.3."""
    return np.asarray(np.char.mod("%.10g", np.asarray(values, dtype=np.float64)), dtype=object)


def _at(mask: _Flags) -> tuple[_Ints, _Ints]:
    rows, columns = np.nonzero(mask)
    return rows.astype(np.intp), columns.astype(np.intp)


def _listing(parts: Iterable[tuple[_Flags, _Texts]], size: int) -> _Texts:
    """Per finding, the texts whose flag is set, joined by ", "."""
    out = np.full(size, "", dtype=object)
    for flag, text in parts:
        out = np.where(flag, np.where(out == "", text, out + ", " + text), out)
    return out


def _ohlc(bars: _Bars, skipped: dict[str, str]) -> list[_Found]:
    fields, stamps = bars.fields, bars.stamps
    found: list[_Found] = []

    def compare(kind: str, base: str, others: tuple[str, ...], beyond: Callable[[_Floats, _Floats], _Flags], word: str) -> None:
        have = [other for other in others if other in fields]
        if base not in fields or not have:
            needs = base if base not in fields else " or ".join(others)
            skipped[kind] = f"no {needs}"
            return
        mask = np.zeros(bars.present.shape, dtype=bool)
        for other in have:
            mask |= beyond(fields[base], fields[other])
        if not mask.any():
            return
        rows, columns = _at(mask)
        values = fields[base][rows, columns]
        parts = []
        for other in have:
            theirs = fields[other][rows, columns]
            parts.append((beyond(values, theirs), _SHORT[other] + " " + _num(theirs)))
        detail = _SHORT[base] + " " + _num(values) + f" {word} " + _listing(parts, len(rows))
        found.append(_Found(kind, stamps.take(rows), columns, detail))

    compare("high_below", "PX_HIGH", ("PX_OPEN", "PX_LAST", "PX_LOW"), np.less, "below")
    compare("low_above", "PX_LOW", ("PX_OPEN", "PX_LAST"), np.greater, "above")

    prices = [name for name in PRICE_FIELDS if name in fields]
    if not prices:
        skipped["price_not_positive"] = "no price field"
    else:
        mask = np.zeros(bars.present.shape, dtype=bool)
        for name in prices:
            mask |= fields[name] <= 0
        if mask.any():
            rows, columns = _at(mask)
            parts = []
            for name in prices:
                values = fields[name][rows, columns]
                parts.append((values <= 0, _SHORT[name] + " " + _num(values)))
            found.append(_Found("price_not_positive", stamps.take(rows), columns, _listing(parts, len(rows))))

    if "PX_VOLUME" not in fields:
        skipped["volume_negative"] = "no PX_VOLUME"
    else:
        volume = fields["PX_VOLUME"]
        mask = volume < 0
        if mask.any():
            rows, columns = _at(mask)
            found.append(_Found("volume_negative", stamps.take(rows), columns, "volume " + _num(volume[rows, columns])))
    return found


def _previous_bars(present: _Flags) -> tuple[_Ints, _Ints, _Ints]:
    """The bars whose previous bar is not the row just above: (rows, columns, the previous bar's row or -1).

    Everywhere else a bar's previous bar is the row above it (or none, in the
    first row); these are the bars after rows without a bar, in row-major order.
    """
    after_gap = present[1:] & ~present[:-1]
    rows, columns = _at(after_gap)
    rows += 1
    if not len(rows):
        return rows, columns, rows
    last = np.where(present, np.arange(present.shape[0])[:, None], -1)
    np.maximum.accumulate(last, axis=0, out=last)
    return rows, columns, last[rows - 1, columns].astype(np.intp)


def _previous_of(rows: _Ints, columns: _Ints, present: _Flags, gaps: tuple[_Ints, _Ints, _Ints]) -> _Ints:
    """The row of the previous bar of each of these bars (-1 for an identifier's first)."""
    previous = rows - 1
    jumped = (rows > 0) & ~present[np.maximum(rows - 1, 0), columns]
    if jumped.any():
        gap_rows, gap_columns, gap_previous = gaps
        width = present.shape[1]
        keys = gap_rows * width + gap_columns  # sorted: the gaps are in row-major order
        previous[jumped] = gap_previous[np.searchsorted(keys, rows[jumped] * width + columns[jumped])]
    return previous


def _equal(a: _Floats, b: _Floats) -> _Flags:
    """Equal values, a missing value being equal to a missing value."""
    return np.asarray((a == b) | (np.isnan(a) & np.isnan(b)), dtype=bool)


def _repeated(bars: _Bars, repeats: int, skipped: dict[str, str], gaps: tuple[_Ints, _Ints, _Ints]) -> list[_Found]:
    names = [name for name in _REPEATED_FIELDS if name in bars.fields]
    if not names:
        skipped["repeated"] = "no open, high, low, close or volume"
        return []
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
    gap_rows, gap_columns, gap_previous = gaps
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
    detail = _num(length.astype(np.float64)) + " bars in a row, to " + _stamp_texts(bars.stamps.take(last_rows), bars.daily)
    for name in names:
        detail = detail + f", {_SHORT[name]} " + _num(fields[name][first_rows, columns])
    order = np.lexsort((columns, first_rows))
    return [_Found("repeated", bars.stamps.take(first_rows[order]), columns[order], detail[order])]


def _sorted_columns(values: _Floats) -> tuple[_Floats, _Ints]:
    """Each column sorted (missing values last), and its count of values."""
    return np.sort(values, axis=0), np.count_nonzero(~np.isnan(values), axis=0).astype(np.intp)


def _medians(ordered: _Floats, counts: _Ints) -> _Floats:
    """The median of each sorted column of ``counts`` values (NaN for a column without values)."""
    columns = np.arange(ordered.shape[1])
    low = np.maximum((counts - 1) // 2, 0)
    high = np.minimum(counts // 2, max(ordered.shape[0] - 1, 0))
    with np.errstate(invalid="ignore"):
        medians: _Floats = (ordered[low, columns] + ordered[high, columns]) / 2
    medians[counts == 0] = np.nan
    return medians


def _median_deviations(ordered: _Floats, counts: _Ints, medians: _Floats) -> _Floats:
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

    def low_run(i: _Ints) -> _Floats:  # deviations of the first half, ascending: median - ordered[split-1-i]
        return np.asarray(medians - ordered[np.clip(split - 1 - i, 0, last), columns], dtype=np.float64)

    def high_run(i: _Ints) -> _Floats:  # and of the second: ordered[split+i] - median
        return np.asarray(ordered[np.clip(split + i, 0, last), columns] - medians, dtype=np.float64)

    def smallest(k: _Ints) -> _Floats:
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
        deviations: _Floats = (smallest(np.maximum((counts - 1) // 2, 0)) + smallest(counts // 2)) / 2
    deviations[counts == 0] = np.nan
    return deviations


def _jumps(bars: _Bars, jump: float, skipped: dict[str, str], gaps: tuple[_Ints, _Ints, _Ints]) -> list[_Found]:
    if "PX_LAST" not in bars.fields:
        skipped["jump"] = "no PX_LAST"
        return []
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
    rows, columns = _at(mask)
    rows += 1
    found = returns[rows - 1, columns]
    before = close[_previous_of(rows, columns, bars.present, gaps), columns]
    detail = (
        "close " + _num(close[rows, columns]) + " after " + _num(before) + ": log return "
        + np.asarray(np.char.mod("%.3g", found), dtype=object) + ", "
        + np.asarray(np.char.mod("%.1f", np.abs(found - centre[columns]) / spread[columns]), dtype=object)
        + " robust deviations"
    )
    return [_Found("jump", bars.stamps.take(rows), columns, detail)]


# ---------------------------------------------------------------------------
# The calendar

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


def _calendar(code: str, first: pd.Timestamp, last: pd.Timestamp) -> Any:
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


def _naive_ns(stamps: pd.DatetimeIndex) -> npt.NDArray[np.int64]:
    if stamps.tz is not None:
        stamps = stamps.tz_localize(None)
    return stamps.as_unit("ns").asi8


def _runs(columns: _Ints, positions: _Ints) -> tuple[_Ints, _Ints]:
    """Runs of consecutive ``positions`` per column, in (column, position) order: their first and last index."""
    starts = np.flatnonzero(np.r_[True, (np.diff(columns) != 0) | (np.diff(positions) != 1)])
    return starts.astype(np.intp), (np.r_[starts[1:], len(columns)] - 1).astype(np.intp)


@dataclass
class _CalendarFound:
    found: list[_Found]
    gaps: pd.DataFrame


def _gap_table(ids: pd.Index, columns: _Ints, start: pd.DatetimeIndex, end: pd.DatetimeIndex) -> pd.DataFrame:
    return pd.DataFrame(
        {"identifier": np.asarray(ids.take(columns), dtype=object), "start": start, "end": end}
    )


def _daily_calendar(bars: _Bars, code: str) -> _CalendarFound:
    present, stamps = bars.present, bars.stamps
    days = pd.DatetimeIndex(stamps.tz_localize(None) if stamps.tz is not None else stamps).normalize()
    have = np.asarray(present.any(axis=0), dtype=bool)
    if not have.any():
        return _CalendarFound([], _gap_table(bars.ids, np.array([], np.intp), stamps[:0], stamps[:0]))
    first = np.argmax(present, axis=0)
    last = present.shape[0] - 1 - np.argmax(present[::-1], axis=0)
    calendar = _calendar(code, days[first[have]].min(), days[last[have]].max())
    sessions = pd.DatetimeIndex(calendar.sessions).as_unit("ns")
    day_ns = days.as_unit("ns").asi8
    found: list[_Found] = []

    off = present & ~np.isin(day_ns, sessions.asi8)[:, None]
    if off.any():
        rows, columns = _at(off)
        on = days.take(rows)
        named = pd.Series(on).map(_holiday_names(calendar, on.unique()))
        why = np.where(named.isna(), "on a " + np.asarray(on.strftime("%A"), dtype=object), ": " + np.asarray(named.fillna(""), dtype=object))
        found.append(_Found("off_session", stamps.take(rows), columns, f"no {code} session" + why))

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
        rows, columns = _at(missing)
        label = span.take(rows)
        if stamps.tz is not None:
            label = label.tz_localize(stamps.tz)
        found.append(_Found("missing_session", label.as_unit(stamps.unit), columns, np.full(len(rows), f"{code} session without a bar", dtype=object)))
        c, r = np.nonzero(missing.T)
        firsts, lasts = _runs(c.astype(np.intp), r.astype(np.intp))
        gap_columns, start_at, end_at = c[firsts].astype(np.intp), r[firsts], r[lasts]
    start = span.take(start_at).as_unit(stamps.unit)
    end = span.take(end_at).as_unit(stamps.unit)
    return _CalendarFound(found, _gap_table(bars.ids, gap_columns, start, end))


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


def _step_ns(bars: _Bars) -> int:
    """The length of one bar: the recorded frequency's, else the most common step between stamps."""
    code = bars.meta.get("freq")
    if isinstance(code, str):
        try:
            length = frequency(code).length
        except ValueError:
            length = None
        if length is not None and length > pd.Timedelta(0):
            return int(length.value)
    steps = np.diff(bars.stamps.as_unit("ns").asi8)
    steps = steps[steps > 0]
    if not len(steps):
        return _MINUTE_NS
    values, counts = np.unique(steps, return_counts=True)
    return int(values[np.argmax(counts)])


def _intraday_calendar(bars: _Bars, code: str) -> _CalendarFound:
    present, stamps = bars.present, bars.stamps
    empty = _CalendarFound([], _gap_table(bars.ids, np.array([], np.intp), stamps[:0], stamps[:0]))
    if not present.any():
        return empty
    library_zone = None
    if stamps.tz is None:
        recorded = bars.meta.get("exchange_tz")
        if isinstance(recorded, str):
            library_zone = recorded
        else:
            library_zone = str(_calendar(code, stamps[0].normalize(), stamps[-1].normalize()).tz)
        utc = stamps.tz_localize(library_zone, ambiguous="NaT", nonexistent="NaT").tz_convert("UTC")
    else:
        utc = stamps.tz_convert("UTC")
    valid = ~np.asarray(utc.isna())
    ns = utc.as_unit("ns").asi8
    with_bar = present & valid[:, None]
    have = np.asarray(with_bar.any(axis=0), dtype=bool)
    step = _step_ns(bars)
    known = ns[valid]
    calendar = _calendar(
        code, pd.Timestamp(known.min()).normalize(), pd.Timestamp(known.max() + step).normalize()
    )
    zone = str(calendar.tz)
    minutes = pd.DatetimeIndex(calendar.minutes).as_unit("ns")
    minute_ns = minutes.asi8
    found: list[_Found] = []

    # Bars outside the hours: each stamp's minute looked up among the trading minutes.
    floor = ns - ns % _MINUTE_NS
    at = np.searchsorted(minute_ns, floor)
    inside = valid & (at < len(minute_ns)) & (minute_ns[np.minimum(at, len(minute_ns) - 1)] == floor)
    outside = present & ~inside[:, None]
    if outside.any():
        rows, columns = _at(outside)
        where = np.unique(rows)
        texts = _outside_texts(calendar, code, zone, stamps.take(where), utc.take(where), valid[where], library_zone)
        lookup = np.full(len(stamps), "", dtype=object)
        lookup[where] = texts
        found.append(_Found("outside_hours", stamps.take(rows), columns, lookup[rows]))

    # Minutes without a bar, within each identifier's first and last bar.
    if not have.any():
        return _CalendarFound(found, empty.gaps)
    first = np.argmax(with_bar, axis=0)
    last = with_bar.shape[0] - 1 - np.argmax(with_bar[::-1], axis=0)
    begin, finish = ns[first], ns[last] + step  # per identifier; its window is [begin, finish)
    span = (minute_ns + _MINUTE_NS > begin[have].min()) & (minute_ns < finish[have].max())
    minute_ns = minute_ns[span]
    minutes = minutes[span]
    if not len(minute_ns):
        return _CalendarFound(found, empty.gaps)
    window = (minute_ns[:, None] + _MINUTE_NS > begin[None, :]) & (minute_ns[:, None] < finish[None, :]) & have[None, :]
    if step == _MINUTE_NS and not (known % _MINUTE_NS).any():
        # Whole-minute bars a minute long: a minute has a bar where its own stamp does.
        at = np.searchsorted(ns, minute_ns)
        hit = (at < len(ns)) & (ns[np.minimum(at, len(ns) - 1)] == minute_ns)
        covered = np.zeros(window.shape, dtype=bool)
        covered[hit] = with_bar[at[hit]]
    else:
        # A minute [m, m + 1min) has a bar where one starts in (m - step, m + 1min).
        ordered = np.argsort(ns, kind="stable")
        counts = np.zeros((len(ns) + 1, with_bar.shape[1]), dtype=np.int32)
        np.cumsum(with_bar[ordered], axis=0, out=counts[1:])
        sorted_ns = ns[ordered]
        low = np.searchsorted(sorted_ns, minute_ns - step, side="right")
        high = np.searchsorted(sorted_ns, minute_ns + _MINUTE_NS, side="left")
        covered = counts[high] > counts[low]
    missing = window & ~covered
    if not missing.any():
        return _CalendarFound(found, empty.gaps)
    # Each minute's session: the last that opened at or before it.
    opens = pd.DatetimeIndex(calendar.schedule["open"]).as_unit("ns").asi8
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
    label = _as_frame_stamps(pd.DatetimeIndex(minute_ns.take(rows)).tz_localize("UTC"), stamps, library_zone)
    detail = _num(count.astype(np.float64)) + " of " + _num(totals.astype(np.float64)) + " minutes without a bar"
    order = np.lexsort((columns, rows))
    found.append(_Found("missing_minutes", label.take(order), columns[order], detail[order]))
    # Runs of minutes in a row, for shading: consecutive minutes are a minute apart.
    firsts = np.flatnonzero(np.r_[True, (np.diff(c) != 0) | (np.diff(minute_ns[r]) != _MINUTE_NS)])
    lasts = np.r_[firsts[1:], len(c)] - 1
    start = _as_frame_stamps(pd.DatetimeIndex(minute_ns[r[firsts]]).tz_localize("UTC"), stamps, library_zone)
    end = _as_frame_stamps(pd.DatetimeIndex(minute_ns[r[lasts]]).tz_localize("UTC"), stamps, library_zone)
    return _CalendarFound(found, _gap_table(bars.ids, c[firsts], start, end))


def _as_frame_stamps(utc: pd.DatetimeIndex, stamps: pd.DatetimeIndex, naive_zone: str | None) -> pd.DatetimeIndex:
    """UTC instants as the frame writes its stamps: in its zone, or as wall-clock times in ``naive_zone``."""
    if stamps.tz is not None:
        return utc.tz_convert(stamps.tz).as_unit(stamps.unit)
    return utc.tz_convert(naive_zone).tz_localize(None).as_unit(stamps.unit)


def _outside_texts(
    calendar: Any, code: str, zone: str, stamps: pd.DatetimeIndex, utc: pd.DatetimeIndex, valid: _Flags,
    naive_zone: str | None,
) -> _Texts:
    """Why each of these stamps is outside the hours: the session's hours that day, or that there is none."""
    local = utc.tz_convert(zone)
    day = local.tz_localize(None).normalize()
    schedule = calendar.schedule
    at = pd.DatetimeIndex(schedule.index).as_unit("ns").get_indexer(day.as_unit("ns"))

    def clock(column: str) -> _Texts:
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


# ---------------------------------------------------------------------------
# The check


def _findings(pieces: list[_Found], bars: _Bars) -> pd.DataFrame:
    pieces = [piece for piece in pieces if len(piece.columns)]
    if not pieces:
        return _no_findings(bars.stamps)
    order = {kind: number for number, kind in enumerate(KINDS)}
    pieces.sort(key=lambda piece: order[piece.kind])
    stamps = pieces[0].stamps.append([piece.stamps for piece in pieces[1:]]) if len(pieces) > 1 else pieces[0].stamps
    columns = np.concatenate([piece.columns for piece in pieces])
    return pd.DataFrame(
        {
            "identifier": np.asarray(bars.ids.take(columns), dtype=object),
            "stamp": pd.DatetimeIndex(stamps).as_unit(bars.stamps.unit),
            "kind": np.repeat(np.array([piece.kind for piece in pieces], dtype=object), [len(p.columns) for p in pieces]),
            "detail": np.concatenate([np.asarray(piece.details, dtype=object) for piece in pieces]),
        }
    )


def check(frame: pd.DataFrame, *, calendar: str | None = None, repeats: int = 5, jump: float = 10.0) -> Report:
    """Check the bars of ``frame`` (in the contract), changing nothing; the :class:`Report` of what was found.

    ``repeats`` is the shortest run of equal bars that is a finding (2 or
    more), ``jump`` the robust deviations beyond which a close is a jump;
    ``calendar`` an exchange's calendar code (``"XNYS"``), for the sessions
    and their hours. Raises InputError for a bad ``repeats``, ``jump`` or
    ``calendar`` (naming the command line's option), ValueError for a frame
    that is not in the contract.
    """
    if isinstance(repeats, bool) or not isinstance(repeats, int) or repeats < 2:
        raise InputError(f"--repeats: expected a whole number of 2 or more, got {repeats!r}")
    if isinstance(jump, bool) or not isinstance(jump, (int, float)) or not math.isfinite(jump) or jump <= 0:
        raise InputError(f"--jump: expected a number above 0, got {jump!r}")
    if calendar is not None:
        need_calendar(calendar)
    bars = _bars(frame)
    skipped: dict[str, str] = {}
    pieces = _ohlc(bars, skipped)
    gaps = _previous_bars(bars.present)
    pieces += _repeated(bars, repeats, skipped, gaps)
    pieces += _jumps(bars, float(jump), skipped, gaps)
    kinds = ["high_below", "low_above", "price_not_positive", "volume_negative", "repeated", "jump"]
    shaded = _no_gaps(bars)
    if calendar is not None:
        calendar_kinds = ("missing_session", "off_session") if bars.daily else ("missing_minutes", "outside_hours")
        freq = bars.meta.get("freq")
        if bars.daily and isinstance(freq, str) and not _one_per_session(freq):
            for kind in calendar_kinds:
                skipped[kind] = f"the bars are {freq}, not one per session"
        else:
            done = _daily_calendar(bars, calendar) if bars.daily else _intraday_calendar(bars, calendar)
            pieces += done.found
            shaded = done.gaps
            kinds += calendar_kinds
    with_bars = np.flatnonzero(bars.present.any(axis=1))
    return Report(
        findings=_findings(pieces, bars),
        checked=tuple(kind for kind in kinds if kind not in skipped),
        skipped=skipped,
        bars=int(np.count_nonzero(bars.present)),
        identifiers=len(bars.ids),
        first=bars.stamps[with_bars[0]] if len(with_bars) else None,
        last=bars.stamps[with_bars[-1]] if len(with_bars) else None,
        daily=bars.daily,
        calendar=calendar,
        repeats=repeats,
        jump=float(jump),
        gaps=shaded,
    )


@dataclass(frozen=True)
class Settings:
    """What a check is asked for, as :func:`check` takes it; the command line and the batch mode pass one along."""

    calendar: str | None = None
    repeats: int = 5
    jump: float = 10.0

    def check(self, frame: pd.DataFrame) -> Report:
        return check(frame, calendar=self.calendar, repeats=self.repeats, jump=self.jump)


def _no_gaps(bars: _Bars) -> pd.DataFrame:
    return _gap_table(bars.ids, np.array([], dtype=np.intp), bars.stamps[:0], bars.stamps[:0])


def _one_per_session(freq: str) -> bool:
    """Whether daily bars of this frequency come once a session (1D, B), not once a week or month."""
    try:
        found = frequency(freq)
    except ValueError:
        return True
    return found.code in ("1D", "B", "1B", "C", "1C") or found.length == pd.Timedelta(days=1)
