"""The long-to-contract reshape: one row per bar in, (FLDS, DATE|DATETIME) x ID out.

The work is on integer codes: each row's stamp and identifier become
positions in the sorted distinct stamps and identifiers, and every field is
scattered into one preallocated array in a single pass. No per-field
pivots, no intermediate frames.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from orvane_data._io import Codes
from orvane_data._stamps import Steps


def regroup(codes: Codes, values: pd.Index) -> tuple[Codes, pd.Index]:
    """Codes into the sorted distinct ``values`` (``values[codes]`` unchanged, equal values merged)."""
    inner, level = pd.factorize(values, sort=True)
    return np.asarray(inner, dtype=np.int32).take(codes), pd.Index(level)


class Grid:
    """Where each row falls in the stamps x identifiers grid."""

    def __init__(self, stamps: Codes, n_stamps: int, ids: Codes, n_ids: int) -> None:
        self.n_stamps, self.n_ids = n_stamps, n_ids
        self.cells = stamps.astype(np.int64)
        self.cells *= n_ids
        self.cells += ids
        self.filled = np.zeros(n_stamps * n_ids, dtype=bool)
        self.filled[self.cells] = True

    def duplicate(self) -> tuple[int, int] | None:
        """(stamp, identifier) of a cell that more than one row falls in; None if there is none."""
        if int(np.count_nonzero(self.filled)) == self.cells.size:
            return None
        ordered = np.sort(self.cells)
        cell = int(ordered[np.flatnonzero(ordered[1:] == ordered[:-1])[0]])
        return divmod(cell, self.n_ids)

    def steps(self) -> Steps:
        """Consecutive bars of each identifier, in stamp order."""
        # Filled cells in identifier-major order, as (identifier, stamp);
        # int32 halves the transient memory per row.
        cells = np.flatnonzero(self.filled.reshape(self.n_stamps, self.n_ids).T)
        ident = (cells // self.n_stamps).astype(np.int32)
        cells %= self.n_stamps
        stamp = cells.astype(np.int32)
        del cells
        same = ident[1:] == ident[:-1]
        return Steps(before=stamp[:-1][same], after=stamp[1:][same], ident=ident[1:][same])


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
    n_fields, n_stamps = len(fields), grid.n_stamps
    values = np.full((n_fields, n_stamps * grid.n_ids), np.nan)
    for row, column in zip(values, columns):
        row[grid.cells] = column
    levels: list[Any] = [pd.Index(list(fields)), stamps]
    codes: list[Any] = [np.repeat(np.arange(n_fields), n_stamps), np.tile(np.arange(n_stamps), n_fields)]
    index = pd.MultiIndex(
        levels=levels,
        codes=codes,
        names=["FLDS", level],
        verify_integrity=False,
    )
    return pd.DataFrame(
        values.reshape(n_fields * n_stamps, grid.n_ids), index=index, columns=pd.Index(ids, name="ID"), copy=False
    )
