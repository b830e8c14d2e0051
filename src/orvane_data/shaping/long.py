"""A wide file (Date,BTC:open,...,ETH:open,...) as the long table the later stages take.

The wide table is read as any other, and its stamps once, on its own rows:
a bad value or stamp is refused with its own column and row in the file.
Each symbol's rows whose prices are all empty are no bar of that symbol
(the symbol had not started trading, or had stopped): they are left out of
the long table, so that the frame is the one the same bars written long give.
The long table's columns are the symbols' columns stacked, one symbol after
another; a symbol without an optional field (volume) has it empty.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError
from orvane_data.fields import PRICES
from orvane_data.reading.columns import Columns
from orvane_data.reading.table import Codes, Table
from orvane_data.reading.wide import WIDE_ID
from orvane_data.shaping.stamps import StampAxis

__all__ = ["StackedTable", "to_long"]

Floats = np.ndarray[Any, np.dtype[np.float64]]


class StackedTable(Table):
    """The long table of a wide one: each symbol's bars in turn, read from the wide table as they are asked for."""

    def __init__(self, wide: Table, columns: Columns, bars: list[np.ndarray[Any, Any]], prices: dict[str, list[Floats]]):
        super().__init__(sum(len(rows) for rows in bars), wide.label, wide.decimal, wide.thousands, wide.missing)
        assert columns.wide is not None
        self.wide, self.symbols, self.bars, self.prices = wide, columns.wide.symbols, bars, prices
        self.ident = np.repeat(np.arange(len(bars), dtype=np.int32), [len(rows) for rows in bars])

    def _text(self, name: str) -> tuple[Codes, pd.Index]:
        if name != WIDE_ID:
            raise KeyError(name)
        return self.ident, pd.Index(list(self.symbols), dtype=object)

    def _numbers(self, name: str) -> Floats:
        if name in self.prices:
            parts = self.prices.pop(name)
        else:
            parts = [
                self.wide.numbers(named[name])[rows] if name in named else np.full(len(rows), np.nan)
                for named, rows in zip(self.symbols.values(), self.bars)
            ]
        return np.concatenate(parts) if parts else np.empty(0)


def to_long(table: Table, columns: Columns, stamps: StampAxis) -> tuple[Table, Columns, StampAxis]:
    """The long table of the wide ``table``, its columns, and the stamp axis of its rows."""
    assert columns.wide is not None
    bars: list[np.ndarray[Any, Any]] = []
    prices: dict[str, list[Floats]] = {key: [] for key in PRICES}
    for named in columns.wide.symbols.values():
        values = {key: table.numbers(named[key]) for key in PRICES}
        empty = np.logical_and.reduce([np.isnan(column) for column in values.values()])
        rows = np.flatnonzero(~empty)
        bars.append(rows)
        whole = len(rows) == table.rows
        for key, column in values.items():
            prices[key].append(column if whole else column[rows])
        del values
    long = StackedTable(table, columns, bars, prices)
    if long.rows == 0:
        raise InputError(f"{table.label}: no bars (the prices of every row are empty)")
    taken = np.concatenate(bars)
    codes, instants, wall = _used(stamps.codes.take(taken), stamps.instants, stamps.wall)
    written, written_wall, _ = _used(stamps.written.take(taken), stamps.written_wall, stamps.written_wall)
    stacked = dataclasses.replace(
        stamps, codes=codes, instants=instants, wall=wall, written=written, written_wall=written_wall
    )
    return long, dataclasses.replace(columns, id=WIDE_ID, wide=None), stacked


def _used(codes: Codes, values: pd.DatetimeIndex, beside: pd.DatetimeIndex) -> tuple[Codes, Any, Any]:
    """``codes`` into the ``values`` they use (a date on which no symbol has a bar is no stamp), and ``beside`` so."""
    used = np.zeros(len(values), dtype=bool)
    used[codes] = True
    if used.all():
        return codes, values, beside
    remap = (np.cumsum(used) - 1).astype(np.int32)
    return remap.take(codes), values[used], beside[used]
