"""The last stage: the frame in the contract, (FLDS, DATE|DATETIME) x ID, coerced.

Every field is scattered into one preallocated array in a single pass over
its rows: no per-field pivots, no intermediate frames. The counts the
summary line reports (missing bars, missing values) are taken on the way.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from orvane_data import coerce, extras
from orvane_data._fill import scatter_field
from orvane_data.reading.columns import Columns
from orvane_data.errors import InputError, first_line
from orvane_data.fields import PRICES, VENDOR_BAR_TO_PX
from orvane_data.shaping.grid import Grid, Identifiers
from orvane_data.reading.options import Coercion
from orvane_data.reading.table import Table

__all__ = ["Converted", "Gaps", "coerced", "to_contract"]


@dataclass
class Converted:
    """A converted input and what its summary line reports."""

    frame: pd.DataFrame  # (FLDS, DATE|DATETIME) x ID, attrs["orvane_meta"] set
    bars: int  # rows of the input that became bars (not the missing ones)
    identifiers: int
    fields: list[str] = field(default_factory=list)  # PX names, in frame order
    missing: int = 0  # empty values among the kept fields of the bars
    missing_bars: int = 0  # rows whose prices are all empty
    id_from: str | None = None  # where the one identifier of a file without an identifier column came from
    left_out: list[str] = field(default_factory=list)  # columns of the input that are not in the frame
    absent: list[str] = field(default_factory=list)  # optional bar fields the input has no column for (volume)
    synonyms: list[tuple[str, str]] = field(default_factory=list)  # (header name, field) taken by another name
    first: pd.Timestamp | None = None
    last: pd.Timestamp | None = None
    freq: str = "1D"  # as orvane_meta records it
    source: str = ""


class Gaps:
    """Missing bars (rows whose prices are all empty) and the empty values of the other rows.

    Fed one column at a time, as the reshape takes them, it keeps one flag
    per row for the prices, never the columns themselves. The empty values
    of a field that comes before the last price (--fields PX_VOLUME,PX_LAST)
    can only be told apart from missing bars once every price is in, so
    their flags are kept until then.
    """

    def __init__(self, rows: int) -> None:
        self.no_price = np.ones(rows, dtype=bool)
        self.pending = set(PRICES)
        self.empty_prices = 0  # empty values among the kept prices, missing bars included
        self.kept_prices = 0
        self.empty_others = 0
        self.waiting: list[np.ndarray[Any, np.dtype[np.bool_]]] = []

    def add(self, key: str, column: np.ndarray[Any, np.dtype[np.float64]], kept: bool = True) -> None:
        empty = np.isnan(column)
        if key not in PRICES:
            if self.pending:
                self.waiting.append(empty)
            else:
                self.empty_others += self._outside_missing_bars(empty)
            return
        self.no_price &= empty
        self.pending.discard(key)
        if kept:
            self.empty_prices += int(np.count_nonzero(empty))
            self.kept_prices += 1
        if not self.pending:
            self.empty_others += sum(self._outside_missing_bars(waiting) for waiting in self.waiting)
            self.waiting.clear()

    def _outside_missing_bars(self, empty: np.ndarray[Any, np.dtype[np.bool_]]) -> int:
        count = int(np.count_nonzero(empty))
        empty &= self.no_price  # in place: the flags are not needed after this
        return count - int(np.count_nonzero(empty))

    def missing_bars(self) -> int:
        return int(np.count_nonzero(self.no_price))

    def missing_values(self) -> int:
        # Every kept price of a missing bar is empty; those are counted as
        # the missing bar, not again as missing values.
        return self.empty_prices - self.kept_prices * self.missing_bars() + self.empty_others


def _taken_as_written(shape: tuple[int, int]) -> np.ndarray[Any, np.dtype[np.float64]]:
    """An empty array whose memory is taken page by page as it is first written.

    numpy asks the system for huge pages (2 MiB) for a large array, and then
    the first write anywhere in one takes all of it: each field's cells,
    spread over every identifier's column, would take the whole frame at
    the first field, beside the input's columns still held.
    """
    hint = getattr(getattr(np, "_core", None), "multiarray", None)
    set_hint = getattr(hint, "_set_madvise_hugepage", None)
    if set_hint is None:
        return np.empty(shape)
    was = set_hint(False)
    try:
        return np.empty(shape)
    finally:
        set_hint(was)


def to_contract(
    fields: Sequence[str],
    columns: Iterable[np.ndarray[Any, np.dtype[np.float64]]],
    grid: Grid,
    stamps: pd.Index,
    level: str,
    ids: pd.Index,
) -> pd.DataFrame:
    """Rows (FLDS, ``level``) by columns ID, from one value per row for each field.

    ``columns`` is taken one at a time, so a caller can hand over each
    field's values and let go of them. A cell without a bar (or whose value
    was missing) is NaN.
    """
    n_fields, n_stamps, n_ids = len(fields), grid.n_stamps, grid.n_ids
    # One row per identifier, each the frame's column for it: (FLDS, stamp)
    # in order. A column of the frame is then one contiguous run of memory,
    # which Arrow takes as it is when the frame is written.
    values = _taken_as_written((n_ids, n_fields * n_stamps))
    # Where each input row's value of the first field goes; the next
    # field's is n_stamps further on.
    target, ident = np.divmod(grid.cells, n_ids)  # each row's stamp, and its identifier
    ident *= n_fields * n_stamps
    target += ident
    del ident
    target = np.ascontiguousarray(target, dtype=np.int64)
    # Where every cell has its bar, the scatter writes each one: there is
    # nothing to fill first.
    gaps = len(grid.cells) < n_stamps * n_ids
    threads = extras.threads()
    filled = 0
    for column in columns:
        # Each field's cells are written only when its column comes: the
        # pages of the fields to come are not touched before then, so the
        # frame grows as the input's columns are let go, not beside them.
        scatter_field(values, target, np.ascontiguousarray(column, dtype=np.float64), filled, n_stamps, gaps, threads)
        filled += 1
        del column  # before the next one is made
    del target
    values[:, filled * n_stamps :] = np.nan  # never memory left as it was found
    levels: list[Any] = [pd.Index(list(fields)), stamps]
    codes: list[Any] = [np.repeat(np.arange(n_fields), n_stamps), np.tile(np.arange(n_stamps), n_fields)]
    index = pd.MultiIndex(
        levels=levels,
        codes=codes,
        names=["FLDS", level],
        verify_integrity=False,
    )
    return pd.DataFrame(values.T, index=index, columns=pd.Index(ids, name="ID"), copy=False)


def coerced(
    table: Table, columns: Columns, grid: Grid, level: pd.DatetimeIndex, level_name: str, ids: Identifiers,
    coercion: Coercion,
) -> Converted:
    """The frame of ``table``'s bar columns on ``grid``, coerced into the contract, with its counts."""
    label = table.label
    px = [VENDOR_BAR_TO_PX[key] for key in columns.kept]
    gaps = Gaps(table.rows)

    def values() -> Iterator[np.ndarray[Any, np.dtype[np.float64]]]:
        # One column at a time: the table lets go of each as it is taken.
        for key in columns.kept:
            column = table.numbers(columns.bars[key])
            gaps.add(key, column)
            yield column
            del column

    frame = to_contract(px, values(), grid, level, level_name, ids.names)
    for key in columns.unkept_prices:
        gaps.add(key, table.numbers(columns.bars[key]), kept=False)
    missing_bars = gaps.missing_bars()
    if missing_bars == table.rows:
        raise InputError(f"{label}: no bars (the prices of every row are empty)")
    try:
        result = coerce.coerce_historical_ohlcv(
            frame,
            freq=coercion.freq,
            output_tz=coercion.output_tz,
            exchange_tz=coercion.exchange_tz,
            frame_schema=coercion.frame_schema,
        )
    except ValueError as exc:
        raise InputError(f"{label}: {first_line(exc)}") from None
    return Converted(
        frame=result,
        bars=table.rows - missing_bars,
        identifiers=len(ids.names),
        fields=px,
        missing=gaps.missing_values(),
        missing_bars=missing_bars,
        id_from=ids.named_by,
        left_out=columns.left_out,
        absent=columns.absent,
        synonyms=columns.synonyms,
        first=level[0],
        last=level[-1],
        freq=result.attrs["orvane_meta"]["freq"],
        source=label,
    )
