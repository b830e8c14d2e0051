"""A wide file (Date,BTC:open,...,ETH:open,...): its header read, in one row or two (symbols over fields).

Each symbol's columns are found by :mod:`~orvane_data.reading.columns`; the
long table the later stages take is made from the wide one by
:mod:`~orvane_data.shaping.long`.
"""

from __future__ import annotations

import dataclasses

from orvane_data.fields import PRICES
from orvane_data.reading.columns import NAMES
from orvane_data.reading.formats import CSV
from orvane_data.reading.options import CsvLayout
from orvane_data.reading.readers import Reader

__all__ = ["WIDE_ID", "two_row_header"]

# The long table's identifier column, which holds each row's symbol.
WIDE_ID = "symbol"

# The names a field of the second header row is told by (prices, volume, ...).
_FIELD_NAMES = {name for key in ("open", "high", "low", "close", "volume", "num_trds") for name in NAMES[key]}
_PRICE_NAMES = {name for key in PRICES for name in NAMES[key]}


def two_row_header(reader: Reader, sep: str | None) -> CsvLayout | None:
    """The layout that reads a header of symbols over fields as one row of SYMBOL:field names, or None.

    pandas' to_csv of a frame with two column levels writes the symbols on
    the first line (``,BTC,BTC,...``), the fields on the second and, for a
    named index, a line of its name alone (``Date,,,``); other tools write
    the date column's name beside the fields. The names are joined with
    ``sep`` (--wide), or ':'.
    """
    layout = reader.layout
    if reader.format is not CSV or layout.names is not None:
        return None
    rows = [reader.header(), *reader.first_rows(2)]
    if len(rows) < 2:
        return None
    symbols, fields = (list(map(str.strip, row)) for row in rows[:2])
    if not _symbols_over_fields(symbols, fields):
        return None
    named_index = len(rows) > 2 and rows[2][0].strip() != "" and not any(cell.strip() for cell in rows[2][1:])
    date = rows[2][0].strip() if named_index else _date_name(symbols[0], fields[0])
    names = [date, *_joined(symbols[1:], fields[1:], sep or ":")]
    return dataclasses.replace(layout, names=names, skip_rows=layout.skip_rows + (3 if named_index else 2))


def _symbols_over_fields(symbols: list[str], fields: list[str]) -> bool:
    """Whether two header rows are symbols (no field among them) over fields (two prices or more)."""
    keys = {field.lower() for field in fields[1:]}
    return (
        len(fields) == len(symbols) and any(symbols[1:]) and len(keys & _PRICE_NAMES) >= 2
        and not any(symbol.lower() in _FIELD_NAMES for symbol in symbols)
    )


def _date_name(above: str, below: str) -> str:
    """The date column's name from the first cells of the two rows (a level's name, or the date's)."""
    for name in (below, above):
        if name.lower() in NAMES["date"]:
            return name
    return below or above


def _joined(symbols: list[str], fields: list[str], sep: str) -> list[str]:
    """SYMBOL<sep>field names, a symbol written once over its fields (cells merged in a spreadsheet) carried on."""
    names, symbol = [], ""
    for above, below in zip(symbols, fields):
        symbol = above or symbol
        names.append(f"{symbol}{sep}{below}" if symbol and below else below or symbol)
    return names
