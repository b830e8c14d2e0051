"""The second stage: which of the header's names is which field.

Header names match whatever their letter case and surrounding blanks. The
date and identifier columns are the first of a few usual names, or the ones
the options name; the bar columns are the vendor names of
:mod:`orvane_data.fields`. A new column role or a new usual name goes here.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from orvane_data.errors import InputError
from orvane_data.fields import OPTIONAL_BARS, PRICES, REQUIRED_BARS
from orvane_data.options import Options
from orvane_data.source import Source, stem
from orvane_data.table import Table

__all__ = ["DATE_COLUMNS", "ID_COLUMNS", "Columns", "find_columns"]

# Header names tried, in order, when no column is named; matched whatever
# their letter case and surrounding blanks.
DATE_COLUMNS = ("date", "datetime", "timestamp", "time")
ID_COLUMNS = ("id", "ticker", "symbol")

FROM_FILE_NAME = "the file name"


class _Header:
    """The file's column names, looked up whatever their case and surrounding blanks."""

    def __init__(self, names: Sequence[str], label: str, sep: str) -> None:
        self.names, self.label, self.sep = list(names), label, sep
        self.by_key: dict[str, list[str]] = {}
        for name in self.names:
            self.by_key.setdefault(name.strip().lower(), []).append(name)

    def get(self, key: str) -> str | None:
        found = self.by_key.get(key.strip().lower())
        if found is None:
            return None
        if len(found) > 1:
            raise InputError(f"{self.label}: more than one column named {key!r} ({', '.join(map(repr, found))})")
        return found[0]

    def hint(self) -> str:
        """Why a column may be missing: the header looks split on another character."""
        if len(self.names) == 1:
            for other in ";\t|,":
                if other != self.sep and other in self.names[0]:
                    return f"; the header looks {other!r}-separated: give --sep {other!r}"
        return ""

    def find(self, candidates: Sequence[str]) -> str | None:
        for key in candidates:
            name = self.get(key)
            if name is not None:
                return name
        return None

    def pick(self, given: str | None, candidates: Sequence[str], what: str, option: str, hint: str = "") -> str:
        if given is not None:
            name = self.get(given)
            if name is None:
                raise InputError(f"{self.label}: no {what} column {given!r} ({option}){self.hint()}")
            return name
        name = self.find(candidates)
        if name is None:
            raise InputError(
                f"{self.label}: missing {what} column (one of {', '.join(candidates)}, or {option}){hint or self.hint()}"
            )
        return name


@dataclass(frozen=True)
class Columns:
    """The header's names for the fields of one input."""

    date: str
    id: str | None  # None: the file holds one instrument
    named_by: str | None  # where that instrument's name comes from ("--id", "the file name")
    one: str  # that instrument's name, for a file without an identifier column
    bars: dict[str, str]  # vendor field -> header name, for every bar column the file has
    kept: list[str]  # the vendor fields the frame keeps, in its order
    left_out: list[str] = field(default_factory=list)  # header names that are in no role
    # Columns left out of a file taken for one instrument by its name: each
    # is checked for holding several instrument names (see check_suspects).
    suspects: list[str] = field(default_factory=list)

    @property
    def time_column(self) -> str | None:
        """A column left out that is named as a time of day is ("Time", "<TIME>"), if any."""
        return next((name for name in self.left_out if name.strip().strip("<>").lower() == "time"), None)

    @property
    def unkept_prices(self) -> list[str]:
        """Prices that --fields leaves out, still read: whether a row is a bar does not depend on the kept fields."""
        return [key for key in PRICES if key not in self.kept]

    @property
    def text(self) -> tuple[str, ...]:
        """The columns read as text: the stamps and identifiers, and the suspects."""
        return (self.date, *([self.id] if self.id is not None else []), *self.suspects)

    @property
    def to_read(self) -> list[str]:
        return [
            self.date,
            *([self.id] if self.id is not None else []),
            *(self.bars[key] for key in self.kept + self.unkept_prices),
            *self.suspects,
        ]

    def check_suspects(self, table: Table) -> None:
        """Refuse a column left out of a one-instrument file that holds several texts that are not numbers."""
        for name in self.suspects:
            _not_an_identifier(table, name, self.one, table.label)


def _identify(header: _Header, options: Options, source: Source) -> tuple[str | None, str | None]:
    """The identifier column, or else where the one instrument of the file gets its name.

    --id is for files without an identifier column only: on a file with
    one it would either hide the file's own identifiers or, as a filter,
    drop rows unseen, so it is refused there.
    """
    if options.id is not None:
        column = header.find(ID_COLUMNS)
        if column is not None:
            raise InputError(
                f"{source.label}: --id {options.id} is for a file without an identifier column, and this one has "
                f"{column!r}; leave out --id"
            )
        return None, "--id"
    if options.id_column is None and source.named and header.find(ID_COLUMNS) is None:
        return None, FROM_FILE_NAME
    hint = "" if source.named else "; stdin has no file name to name its one instrument: give --id NAME"
    return header.pick(options.id_column, ID_COLUMNS, "identifier", "--id-column", hint), None


def find_columns(source: Source, options: Options, fields: list[tuple[str, str]] | None) -> Columns:
    """Each field's column in ``source``'s header; ``fields`` are the (field, vendor) pairs asked for, None for all."""
    header = _Header(source.header(), source.label, source.sep)
    date = header.pick(options.date_column, DATE_COLUMNS, "date", "--date-column")
    ident, named_by = _identify(header, options, source)
    bars = _bars(header)
    for role, name, option in (("date", date, "--date-column"), ("identifier", ident, "--id-column")):
        field = next((key for key, bar in bars.items() if bar == name), None)
        if field is not None:
            raise InputError(f"{source.label}: {option} {name!r} names the {field} column, which cannot also be the {role}")
    if ident is not None and ident == date:
        raise InputError(f"{source.label}: --id-column {ident!r} names the date column, which cannot also be the identifier")
    kept = _kept(bars, fields)
    used = [date, *([ident] if ident is not None else []), *bars.values()]
    left_out = [name for name in header.names if name not in used]
    # A name that the header has twice cannot be read by its name: such a
    # column is left out unread.
    once = [name for name in dict.fromkeys(left_out) if header.names.count(name) == 1]
    return Columns(
        date=date,
        id=ident,
        named_by=named_by,
        one=options.id if options.id is not None else stem(source.path),
        bars=bars,
        kept=kept,
        left_out=left_out,
        suspects=once if named_by == FROM_FILE_NAME else [],
    )


def _bars(header: _Header) -> dict[str, str]:
    """The header name of each bar field the file has, refusing a file without a required one."""
    bars = {key: name for key in REQUIRED_BARS + OPTIONAL_BARS if (name := header.get(key)) is not None}
    missing = [key for key in REQUIRED_BARS if key not in bars]
    if missing:
        plural = "s" if len(missing) > 1 else ""
        raise InputError(f"{header.label}: missing column{plural} {', '.join(missing)}{header.hint()}")
    return bars


def _kept(bars: dict[str, str], fields: list[tuple[str, str]] | None) -> list[str]:
    """The vendor fields the frame keeps: those asked for, in order, or every one the file has."""
    if fields is None:
        return list(bars)
    absent = [px for px, vendor in fields if vendor not in bars]
    if absent:
        raise InputError(f"--fields: not in the input: {', '.join(absent)}")
    return list(dict.fromkeys(vendor for _, vendor in fields))


def _not_an_identifier(table: Table, name: str, ident: str, label: str) -> None:
    _, values = table.text(name)
    texts = pd.Series(values[np.asarray(values.notna(), dtype=bool)].astype(str)).str.strip()
    texts = texts[texts != ""]
    if len(texts) < 2:
        return
    # Numbers (an adjusted close, an amount) and dates or times (a second
    # stamp column) name no instrument.
    words = texts[pd.to_numeric(texts, errors="coerce").isna()]
    words = words[pd.to_datetime(words, errors="coerce", format="mixed").isna()]
    if len(words) < 2:
        return
    raise InputError(
        f"{label}: the file has no identifier column, so it is read as one instrument ({ident}, from the file "
        f"name), but column {name!r} holds {len(texts):,} different texts such as {words.iloc[0]!r} and "
        f"{words.iloc[1]!r}: give --id-column {name!r} if it names the instruments, or --id NAME if the file "
        "is one instrument"
    )
