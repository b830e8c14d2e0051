"""The grid: where each row falls among the stamps x identifiers, one bar to a cell.

The work is on integer codes: each row's stamp and identifier are positions
in the sorted distinct stamps and identifiers, and a row's cell is one
number. The identifier axis is made here too, from the identifier column or
the one instrument of a file without one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError
from orvane_data.memory import available_memory, size_text
from orvane_data.reading.table import Codes, Table

__all__ = ["Grid", "Identifiers", "Steps", "identifiers", "one_bar_per_cell", "regroup"]


# A time of day as a vendor's separate time column writes it (09:05, 09:05:00, 09:05:00.5).
TIME_OF_DAY = r"\d{1,2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?"


def regroup(codes: Codes, values: pd.Index) -> tuple[Codes, pd.Index]:
    """Codes into the sorted distinct ``values`` (``values[codes]`` unchanged, equal values merged)."""
    inner, level = pd.factorize(values, sort=True)
    return np.asarray(inner, dtype=np.int32).take(codes), pd.Index(level)


@dataclass(frozen=True)
class Identifiers:
    """Each row's position in the sorted distinct identifiers, those identifiers, and where a lone one came from."""

    codes: Codes
    names: pd.Index
    named_by: str | None = None  # for a file without an identifier column: "--id" or "the file name"


def identifiers(table: Table, column: str | None, one: str, named_by: str | None) -> Identifiers:
    """The identifier axis: from ``column``, or every row is the one instrument ``one`` (named by ``named_by``)."""
    if column is None:
        return Identifiers(np.zeros(table.rows, dtype=np.int32), pd.Index([one]), named_by)
    codes, values = table.filled_text(column, "identifiers")
    # Blanks around a name are the writer's, as around the header's names:
    # 'AAA ' is AAA.
    codes, names = regroup(codes, values.astype(str).str.strip())
    if names.str.fullmatch(TIME_OF_DAY).all():
        raise InputError(
            f"{table.label}: column {column!r} holds times of day such as {names[0]!r}, not instrument names: "
            "give --id-column naming the column of instruments, or --id NAME for a file of one instrument"
        )
    return Identifiers(codes, names)


@dataclass(frozen=True)
class Steps:
    """Consecutive bars of one identifier: positions into the sorted stamps, and the identifier.

    Every pair is listed, in identifier then stamp order; or, where
    ``adjacent`` is given, only the pairs across stamps without a bar are,
    and the pairs of neighbouring stamps k, k + 1 are counted: ``adjacent[k]``
    identifiers have a bar at both, which ``filled`` (stamps x identifiers)
    tells.
    """

    before: np.ndarray[Any, Any]
    after: np.ndarray[Any, Any]
    ident: np.ndarray[Any, Any]
    adjacent: np.ndarray[Any, Any] | None = None
    filled: np.ndarray[Any, Any] | None = None


class Grid:
    """Where each row falls in the stamps x identifiers grid."""

    def __init__(self, stamps: Codes, n_stamps: int, ids: Codes, n_ids: int) -> None:
        # A negative code would index the grid from its end: a bar on the
        # wrong cell, with nothing to tell. Every stamp and identifier has
        # been read by now, so one here is a fault of the program.
        if (stamps.size and int(stamps.min()) < 0) or (ids.size and int(ids.min()) < 0):
            raise ValueError("a row without a stamp or identifier reached the grid")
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

    def counted_steps(self) -> Steps:
        """Consecutive bars of each identifier, the pairs of neighbouring stamps counted rather than listed.

        Most pairs of a file of bars are of neighbouring stamps: counting them
        per stamp takes one pass over the grid's flags, where listing every
        pair takes several arrays of one number per bar.
        """
        filled = self.filled.reshape(self.n_stamps, self.n_ids)
        adjacent = np.count_nonzero(filled[1:] & filled[:-1], axis=1)
        # A pair across a gap runs from the last bar of a run to the first of
        # the next run of the same identifier: in identifier-major order, the
        # ends and starts of runs alternate.
        ends = np.flatnonzero((filled[:-1] & ~filled[1:]).T)
        starts = np.flatnonzero((filled[1:] & ~filled[:-1]).T)
        rows = self.n_stamps - 1
        end_id, end_at = np.divmod(ends, max(rows, 1))
        start_id, start_at = np.divmod(starts, max(rows, 1))
        start_at += 1
        # Each end is followed by the next start of its identifier, if any.
        following = np.searchsorted(start_id * self.n_stamps + start_at, end_id * self.n_stamps + end_at, side="right")
        has = following < len(starts)
        has[has] = start_id[following[has]] == end_id[has]
        return Steps(
            before=end_at[has].astype(np.int32), after=start_at[following[has]].astype(np.int32),
            ident=end_id[has].astype(np.int32), adjacent=adjacent, filled=filled,
        )


# Stamps, the usual larger axis, are split by period in the batch mode.
_SPLIT_HINT = " (a text input by periods of its stamps: --out-dir DIR --split day, month or year)"


# What each identifier costs beyond its cells, measured: its column's own
# objects in pandas and Arrow, and the writer's buffers and metadata of its
# column in the output (about 10 to 16 KiB each at 2,000 to 20,000
# identifiers of one bar). A file of many identifiers of a bar or two each
# takes far more than its cells.
IDENTIFIER_BYTES = 16 * 2**10


def check_size(n_stamps: int, n_ids: int, n_fields: int, limit: int | None, label: str) -> None:
    """Refuse a frame larger than ``limit`` bytes (None: the memory available) before any of it is made.

    The frame holds one float64 per cell and field, and the grid one flag
    per cell: the stamps and the identifiers, once coded, tell its size.
    Each identifier's column costs :data:`IDENTIFIER_BYTES` more.
    """
    cells = n_stamps * n_ids
    need = cells * (8 * n_fields + 1)
    columns = n_ids * IDENTIFIER_BYTES
    given = limit is not None
    limit = limit if given else available_memory()
    if limit is None or need + columns <= limit:
        return
    larger = f"{n_ids:,} identifiers" if n_ids >= n_stamps else f"{n_stamps:,} stamps"
    also = "" if need > limit else f", and its {n_ids:,} columns about {size_text(columns)} more"
    raise InputError(
        f"{label}: the frame would have {cells:,} cells ({n_stamps:,} stamps x {n_ids:,} identifiers) of "
        f"{n_fields} field{'s' if n_fields != 1 else ''}, {size_text(need)}{also}, more than the "
        f"{size_text(limit)} {'that --max-memory allows' if given else 'of memory available'}; its larger axis is "
        f"the {larger}: convert fewer of them at a time{_SPLIT_HINT if n_stamps > n_ids else ''}, or give "
        "--max-memory SIZE"
    )


def one_bar_per_cell(
    stamps: Codes, level: pd.Index, ids: Identifiers, label: str, time_column: str | None = None
) -> Grid:
    """The grid of ``stamps`` (positions in ``level``) by ``ids``, refusing a cell that two rows fall in.

    ``time_column`` is a column left out that may hold the bars' times of
    day, for the refusal to name.
    """
    grid = Grid(stamps, len(level), ids.codes, len(ids.names))
    duplicate = grid.duplicate()
    if duplicate is not None:
        if ids.named_by is None:
            named = ""
        elif time_column is not None:
            # Date,Time,... files: the bars of one day differ by a column
            # this command does not read as stamps, not by an instrument.
            named = (
                f" (column {time_column!r}, left out, may hold the bars' times of day: the stamp is read from "
                "one column, the date column alone)"
            )
        else:
            named = (
                f" (the one identifier of the file comes from {ids.named_by}; a file of several instruments needs "
                "its identifier column: give --id-column)"
            )
        raise InputError(f"{label}: more than one bar for {ids.names[duplicate[1]]} at {level[duplicate[0]]}{named}")
    return grid
