"""Frequency, date-index and metadata helpers for :mod:`orvane_data.coerce` and the data path.

The compiled core resolves the caller's frequency string, decides from
:func:`is_intraday_freq` whether the frame's time axis is dates or
timestamps, and calls :func:`normalize_daily_index` and
:func:`attach_orvane_meta`. The calendar arithmetic stays here, with pandas,
which already knows every offset's length and how to normalise
time-zone-aware timestamps.

The frequency rule lives here once: :func:`resolve_freq` spells a frequency
as the compiled core does, and :func:`frequency` gives its pandas offset,
its fixed length where it has one, and whether it is intraday. The data path
settles its frequency with these, and the compiled core's classification
asks the same function.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import dataclass
from functools import lru_cache
from typing import Any

import numpy as np
import pandas as pd
from pandas.tseries.frequencies import to_offset
from pandas.tseries.offsets import BaseOffset

# Callers hand us frequencies already upper-cased, but pandas spells its
# aliases case-sensitively and has dropped (or deprecated, with a warning)
# the old upper-case unit codes. This table is also the whitelist: an
# upper-case code pandas accepts as-is maps to itself, and anything missing
# here is rejected before pandas can guess (or warn) at it. Business hours
# ("bh") are left out on purpose: they are not a fixed length, and the
# upper-case "BH" is not a code pandas has ever kept.
_UNIT_ALIASES: dict[str, str] = {
    # Fixed-length units shorter than a day (pandas 3 wants these lower-case).
    "H": "h",
    "T": "min",
    "MIN": "min",
    "S": "s",
    "L": "ms",
    "U": "us",
    "US": "us",
    "N": "ns",
    "NS": "ns",
    # Legacy period-end codes pandas renamed to "...E".
    "M": "ME",
    "BM": "BME",
    "CBM": "CBME",
    "SM": "SME",
    "Q": "QE",
    "BQ": "BQE",
    "Y": "YE",
    "A": "YE",
    "BY": "BYE",
    "BA": "BYE",
    "AS": "YS",
    "BAS": "BYS",
    # Codes that are already upper-case in pandas. "MS" is pandas' month
    # start; the old lower-case milliseconds "ms" cannot survive upper-casing.
    "D": "D",
    "B": "B",
    "C": "C",
    "W": "W",
    "ME": "ME",
    "MS": "MS",
    "BME": "BME",
    "BMS": "BMS",
    "CBME": "CBME",
    "CBMS": "CBMS",
    "SME": "SME",
    "SMS": "SMS",
    "QE": "QE",
    "QS": "QS",
    "BQE": "BQE",
    "BQS": "BQS",
    "YE": "YE",
    "YS": "YS",
    "BYE": "BYE",
    "BYS": "BYS",
}

_NUMBER = r"(?:[0-9]+(?:\.[0-9]+)?)?"
_CODE = re.compile(rf"(?:{_NUMBER}[A-Z]+)+")
_PART = re.compile(rf"({_NUMBER})([A-Z]+)")
_ONE_DAY = pd.Timedelta(days=1)


def _pandas_alias(freq: str) -> str | None:
    """Translate an upper-cased code such as "1H30MIN" or "Q-DEC" to pandas'
    spelling ("1h30min", "QE-DEC"); None if it is not made of known units."""
    code, dash, anchor = freq.partition("-")
    if not _CODE.fullmatch(code):
        return None
    pieces = []
    for multiple, unit in _PART.findall(code):
        alias = _UNIT_ALIASES.get(unit)
        if alias is None:
            return None
        pieces.append(multiple + alias)
    # The anchor ("MON", "DEC", ...) is upper-case in pandas too; pandas
    # itself rejects anchors that do not fit the offset.
    return "".join(pieces) + dash + anchor


@dataclass(frozen=True)
class Frequency:
    """A frequency code, classified once: its pandas offset and its fixed length, if any."""

    code: str  # upper-case, "1D" for one day
    offset: BaseOffset
    length: pd.Timedelta | None  # None for calendar and business offsets (weeks, month ends, ...)

    @property
    def intraday(self) -> bool:
        """A fixed length shorter than one day."""
        return self.length is not None and self.length < _ONE_DAY


def resolve_freq(freq: str | None) -> str:
    """The canonical spelling of ``freq``, as :mod:`orvane_data.coerce` resolves it.

    "1D" for None or the empty string, otherwise ``freq`` upper-cased, with
    "D" folded into "1D"; nothing else is changed.
    """
    code = (freq or "1D").upper()
    return "1D" if code == "D" else code


def _classify(code: str) -> Frequency:
    alias = _pandas_alias(code)
    if alias is None:
        raise ValueError(f"cannot interpret frequency {code!r}")
    try:
        offset = to_offset(alias)
    except ValueError as exc:
        raise ValueError(f"cannot interpret frequency {code!r}") from exc
    if offset.n <= 0:
        raise ValueError(f"frequency {code!r} must have a positive multiple")
    try:
        # The type stubs admit only fixed-length (Tick) offsets here; pandas
        # takes any offset and raises ValueError for the others, as we want.
        length: pd.Timedelta | None = pd.Timedelta(offset)  # type: ignore[call-overload]
    except ValueError:
        # Calendar and business offsets have no fixed length, and none of
        # them is shorter than a day.
        length = None
    return Frequency(code, offset, length)


# A conversion asks about its frequency several times (its option check, the
# stamps' check, the compiled core's classification): the answer for a code
# never changes, so it is worked out once. Only exact str codes are kept, as
# a subclass may hash or compare as it likes.
_classify_cached = lru_cache(maxsize=64)(_classify)


def classify_freq(code: str) -> Frequency:
    """The :class:`Frequency` of an upper-cased code ("5MIN", "1D", "W-MON"); ValueError if it cannot be
    interpreted or its multiple is not positive."""
    return _classify_cached(code) if type(code) is str else _classify(code)


def frequency(freq: str | None) -> Frequency:
    """The :class:`Frequency` of ``freq`` as the caller wrote it, resolved first (None is one day)."""
    return classify_freq(resolve_freq(freq))


def is_intraday_freq(freq: str) -> bool:
    """Whether the upper-cased frequency ``freq`` is a fixed length shorter
    than one day.

    "5MIN", "1H", "30S", "500L" and "1H30MIN" are intraday; "1D", "24H",
    "36H", "B", "W-MON", "ME"/"M", "QE"/"Q" and "YE"/"Y"/"A" are not.
    Upper-casing makes "MS" ambiguous (milliseconds used to be "ms"); it is
    read as pandas reads it, month start, so it is not intraday. Use "L" for
    milliseconds.

    Raises ``TypeError`` for a non-str and ``ValueError`` for a code that
    cannot be interpreted or whose multiple is not positive.
    """
    if not isinstance(freq, str):
        raise TypeError(f"frequency must be a str, not {type(freq).__name__}")
    return classify_freq(freq).intraday


def _at_midnight(values: pd.Index) -> pd.DatetimeIndex:
    if not isinstance(values, pd.DatetimeIndex):
        values = pd.DatetimeIndex(pd.to_datetime(values))
    return values.normalize()


def _merge_error(date_level: str, first: object, second: object) -> ValueError:
    return ValueError(
        f"normalising level {date_level!r} would merge rows: {first} and {second} fall on one date; "
        "these look like intraday bars; pass their frequency"
    )


def _normalize_level(index: pd.MultiIndex, pos: int, date_level: str) -> pd.MultiIndex:
    """``index`` with level ``pos`` at midnight, rebuilt from levels and codes.

    Only the level's unique values are converted; the other levels and all
    codes but this level's are kept as they are.
    """
    level = index.levels[pos]
    codes = index.codes[pos]
    # Factorising the converted values gives each date one code, and NaT the
    # missing code -1, as a frame built from the dates would have.
    level_codes, dates = _at_midnight(level).factorize()
    # A missing code (-1) takes the appended -1 and stays missing. The remap
    # has the codes' own dtype, so the taken codes need no pass to narrow them.
    remap = np.append(level_codes, -1).astype(codes.dtype, copy=False)
    # Any: the stubs ask for plain sequences where pandas takes (and itself
    # hands out) Index objects and arrays.
    new_codes: list[Any] = list(index.codes)
    new_codes[pos] = remap.take(codes)
    levels: list[Any] = list(index.levels)
    levels[pos] = dates
    # Levels and codes agree by construction; checking them would cost a pass
    # over every row.
    out = pd.MultiIndex(levels=levels, codes=new_codes, names=index.names, verify_integrity=False)
    # While every value of the level keeps a date of its own, the new labels
    # are as distinct as the old ones, and no row needs to be looked at.
    if len(dates) < len(level):
        merged = out.duplicated() & ~index.duplicated() & (new_codes[pos] >= 0)
        if merged.any():
            second = int(merged.argmax())
            same = np.ones(len(out), dtype=bool)
            for row_codes in new_codes:
                same &= row_codes == row_codes[second]
            first = int(same.argmax())
            raise _merge_error(date_level, level[int(codes[first])], level[int(codes[second])])
    return out


def _normalize_flat(index: pd.Index, date_level: str) -> pd.DatetimeIndex:
    dates = _at_midnight(index)
    if not dates.is_unique:
        merged = dates.duplicated() & ~index.duplicated() & dates.notna()
        if merged.any():
            second = int(merged.argmax())
            first = int((dates == dates[second]).argmax())
            raise _merge_error(date_level, index[first], index[second])
    return dates


def normalize_daily_index(df: pd.DataFrame, date_level: str = "DATE") -> pd.DataFrame:
    """Return a new frame whose ``date_level`` dates sit at midnight.

    ``df`` may carry a MultiIndex with a ``date_level`` level (the usual
    (FLDS, DATE) layout) or a plain index named ``date_level``. Time-zone-aware
    dates keep their zone; values that are not datetimes go through
    ``pd.to_datetime`` first. ``df`` itself is left untouched.

    Raises ``ValueError`` when normalising would give two rows the same labels
    that were distinct before, as bars of one day at different times would
    be: such bars are not daily. Rows that already shared their labels stay as
    they are, and so do rows without a date (NaT).
    """
    index = df.index
    new_index: pd.Index
    if isinstance(index, pd.MultiIndex) and date_level in index.names:
        pos = index.names.index(date_level)
        # Dates already at midnight (as the data path builds them) are kept
        # as they are: normalising them again would change nothing.
        level = index.levels[pos]
        done = isinstance(level, pd.DatetimeIndex) and level.is_normalized
        new_index = index if done else _normalize_level(index, pos, date_level)
    elif not isinstance(index, pd.MultiIndex) and index.name == date_level:
        done = isinstance(index, pd.DatetimeIndex) and index.is_normalized
        new_index = index if done else _normalize_flat(index, date_level)
    else:
        raise KeyError(f"frame index has no level {date_level!r}")
    return df.set_axis(new_index, axis="index")


def attach_orvane_meta(
    df: pd.DataFrame,
    *,
    freq: str | None,
    index_semantics: str,
    output_tz: str | None,
    exchange_tz: str | dict[str, str] | None,
    frame_schema: str | None,
) -> pd.DataFrame:
    """Return a shallow copy of ``df`` whose ``attrs["orvane_meta"]`` records
    how the frame was built. Other ``attrs`` entries are kept; ``df`` and its
    ``attrs`` are left untouched."""
    out = df.copy(deep=False)
    # Assign a fresh attrs dict rather than writing into the one we got, so
    # nothing here can reach the caller's dict.
    out.attrs = {
        **out.attrs,
        "orvane_meta": {
            "freq": freq,
            "index_semantics": index_semantics,
            "output_tz": output_tz,
            "exchange_tz": exchange_tz,
            "frame_schema": frame_schema,
        },
    }
    return out


# Which end of its interval a bar's stamp is, recorded in the frame's attrs
# beside orvane_meta (whose keys stay as they are) when the converter is told
# (--stamp-at): "open", the default and what a frame without the record
# means, or "close", as some platforms stamp a minute bar at its minute's end.
STAMPS_KEY = "orvane_stamps"


def stamped_at(attrs: Mapping[Any, Any]) -> str:
    """"open" or "close": which end of its interval each bar of a frame with these attrs is stamped at."""
    record = attrs.get(STAMPS_KEY)
    return "close" if isinstance(record, dict) and record.get("at") == "close" else "open"
