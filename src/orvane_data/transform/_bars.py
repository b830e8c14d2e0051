"""A frame in the contract as one ``stamps x identifiers`` array per field, and back.

Both transforms work on whole arrays: a field's rows are taken out of the
frame's one block as they stand (sorted by stamp), and the result is laid
out again as the converter lays out its own, one contiguous column per
identifier.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from orvane_data._time_utils import frequency, stamped_at
from orvane_data.errors import InputError

__all__ = ["Bars", "Floats", "bars_of", "frame_of"]

Floats = np.ndarray[Any, np.dtype[np.float64]]

META = "orvane_meta"


@dataclass
class Bars:
    """The fields of a frame over its sorted stamps; ``fields`` in the frame's order."""

    stamps: pd.DatetimeIndex
    ids: pd.Index
    fields: dict[str, Floats]
    level: str  # DATE or DATETIME
    meta: dict[str, Any]
    attrs: dict[str, Any]

    def to_open(self) -> int:
        """Nanoseconds from each stamp back to its bar's start: the bar's length where the stamps are bars'
        ends (``--stamp-at close``), else 0."""
        if self.daily or stamped_at(self.attrs) != "close":
            return 0
        code = self.meta.get("freq")
        try:
            length = frequency(code).length if isinstance(code, str) else None
        except ValueError:
            length = None
        if length is None or length <= pd.Timedelta(0):
            raise InputError(f"bars stamped at their close need their length: orvane_meta's freq is {code!r}")
        return int(length.value)

    @property
    def daily(self) -> bool:
        semantics = self.meta.get("index_semantics")
        if semantics in ("calendar_date", "timestamp"):
            return bool(semantics == "calendar_date")
        return self.level == "DATE"


def bars_of(frame: pd.DataFrame, what: str) -> Bars:
    """The bars of ``frame``; ValueError (naming ``what``, the caller) for a frame that is not in the contract."""
    index = frame.index
    if not isinstance(index, pd.MultiIndex) or index.nlevels != 2:
        raise ValueError(f"{what}() takes a frame in the contract: rows (FLDS, DATE|DATETIME), one column per identifier")
    meta = frame.attrs.get(META)
    if not isinstance(meta, dict):
        raise ValueError(f"{what}(): the frame has no attrs[{META!r}]; give a frame the converter made or read back")
    level = index.levels[1]
    if not isinstance(level, pd.DatetimeIndex):
        raise ValueError(f"{what}(): the second row level holds {level.dtype} values, not stamps")
    names = [str(name) for name in index.levels[0]]
    values = frame.to_numpy(dtype=np.float64)
    laid_out = _as_laid_out(index, level, values, names)
    if laid_out is not None:
        stamps, fields = laid_out
    else:
        stamps, fields = _gathered(index, level, values, names, what)
    attrs = {str(key): value for key, value in frame.attrs.items() if key != META}
    return Bars(stamps, frame.columns, fields, str(index.names[1] or "DATETIME"), dict(meta), attrs)


def _as_laid_out(
    index: pd.MultiIndex, level: pd.DatetimeIndex, values: Floats, names: list[str]
) -> tuple[pd.DatetimeIndex, dict[str, Floats]] | None:
    """Views of each field's rows where the frame is laid out as the converter lays it out (fields in turn,
    each over every stamp in order); None otherwise."""
    n_fields, n_stamps = len(names), len(level)
    if len(index) != n_fields * n_stamps or not level.is_monotonic_increasing or not level.is_unique:
        return None
    field_codes, stamp_codes = np.asarray(index.codes[0]), np.asarray(index.codes[1])
    shaped = stamp_codes.reshape(n_fields, n_stamps) if n_fields else stamp_codes.reshape(0, 0)
    if not (shaped == np.arange(n_stamps)).all() or not (field_codes.reshape(shaped.shape) == np.arange(n_fields)[:, None]).all():
        return None
    fields = {name: values[k * n_stamps : (k + 1) * n_stamps] for k, name in enumerate(names)}
    for block in fields.values():
        block.flags.writeable = False  # the frame's own memory: a transform copies what it changes
    return level, fields


def _gathered(
    index: pd.MultiIndex, level: pd.DatetimeIndex, values: Floats, names: list[str], what: str
) -> tuple[pd.DatetimeIndex, dict[str, Floats]]:
    """Each field's rows put in stamp order, a stamp some field lacks left missing."""
    field_codes, stamp_codes = np.asarray(index.codes[0]), np.asarray(index.codes[1])
    used = np.unique(stamp_codes)
    order = np.argsort(level.take(used).as_unit("ns").asi8, kind="stable")
    stamps = pd.DatetimeIndex(level.take(used[order]))
    position = np.full(len(level), -1, dtype=np.intp)
    position[used[order]] = np.arange(len(used))
    fields: dict[str, Floats] = {}
    for code in pd.unique(field_codes):
        rows = np.flatnonzero(field_codes == code)
        at = position[stamp_codes[rows]]
        if len(np.unique(at)) != len(at):
            raise ValueError(f"{what}(): field {names[code]} has two rows at one stamp")
        block = np.full((len(stamps), values.shape[1]), np.nan, order="F")
        block[at] = values[rows]
        fields[names[code]] = block
    return stamps, fields


def frame_of(bars: Bars) -> pd.DataFrame:
    """The frame of ``bars``: rows (FLDS, stamp), one column per identifier, the attrs as ``bars`` holds them."""
    names = list(bars.fields)
    n_fields, n_stamps, n_ids = len(names), len(bars.stamps), len(bars.ids)
    values = np.empty((n_ids, n_fields * n_stamps))
    for number, name in enumerate(names):
        values[:, number * n_stamps : (number + 1) * n_stamps] = bars.fields[name].T
    levels: list[Any] = [pd.Index(names), bars.stamps.rename(bars.level)]
    codes: list[Any] = [np.repeat(np.arange(n_fields), n_stamps), np.tile(np.arange(n_stamps), n_fields)]
    index = pd.MultiIndex(
        levels=levels,
        codes=codes,
        names=["FLDS", bars.level],
        verify_integrity=False,
    )
    frame = pd.DataFrame(values.T, index=index, columns=pd.Index(bars.ids, name="ID"), copy=False)
    attrs: dict[Any, Any] = {META: dict(bars.meta), **bars.attrs}
    frame.attrs = attrs
    return frame
