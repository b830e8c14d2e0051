"""The second stage: which of the header's names is which field.

Header names match whatever their letter case and surrounding blanks. The
date and identifier columns are the first of a few usual names, or the ones
the options name; the bar columns are the vendor names of
:mod:`orvane_data.fields`. A new column role or a new usual name goes here.
"""

from __future__ import annotations

import dataclasses
import re
import shlex
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from orvane_data.errors import InputError, printable
from orvane_data.fields import OPTIONAL_BARS, PRICES, REQUIRED_BARS
from orvane_data import coerce
from orvane_data.fields import PX_TO_VENDOR, USUAL_NAMES
from orvane_data.reading.formats import PARQUET, stem
from orvane_data.reading.options import ColumnRules
from orvane_data.reading.readers import Reader
from orvane_data.reading.table import DECIMAL, Table

__all__ = ["DATE_COLUMNS", "ID_COLUMNS", "NAMES", "Columns", "WideColumns", "find_columns", "requested_fields"]

# The names tried for each role (the date, the identifier, each bar field).
NAMES = USUAL_NAMES
DATE_COLUMNS = NAMES["date"]
ID_COLUMNS = NAMES["id"]

FROM_FILE_NAME = "the file name"

# The header cell pandas' to_csv writes for an unnamed index (empty), and
# the name pandas' read_csv gives such a column.
_UNNAMED = re.compile(r"|Unnamed: 0")


def _key(name: str) -> str:
    """A header name as it is matched: without case, surrounding blanks and angle brackets."""
    key = name.strip().lower()
    if len(key) > 2 and key[0] == "<" and key[-1] == ">":
        key = key[1:-1].strip()
    return key


class _Header:
    """The file's column names, looked up whatever their case, surrounding blanks and angle brackets."""

    def __init__(self, names: Sequence[str], label: str, sep: str, skip: int = 0,
                 rows: Sequence[Sequence[str]] = (), text: bool = True) -> None:
        self.names, self.label, self.sep = list(names), label, sep
        self.text = text  # a text file, whose header --skip-rows and --names can replace
        # The lines skipped before the header, and the rows after it, for the hints.
        self.skip, self.rows = skip, [list(row) for row in rows]
        self.by_key: dict[str, list[str]] = {}
        for name in self.names:
            self.by_key.setdefault(_key(name), []).append(name)

    def get(self, key: str, option: str | None = None, given: bool = False) -> str | None:
        """The column ``key`` names, whatever its case; a name ``given`` as the file writes it picks that one
        of several that differ only so. ``option`` names such a column, for the refusal's hint."""
        found = self.by_key.get(_key(key))
        if found is None:
            return None
        if len(found) > 1:
            if given and key in found:
                return key
            ways = []
            if option is not None and len(set(found)) == len(found):  # names that differ in case or blanks
                ways.append(f"{_naming(option, found[0])} or {_naming(option, found[1])}, the one to read")
            if self.text:
                ways.append(f"--skip-rows {self.skip + 1} --names with a name for each of its {len(self.names)} columns")
            raise InputError(
                f"{self.label}: more than one column named {key!r} ({', '.join(map(repr, found))}); "
                + ("give " + ", or ".join(ways) if ways else "give one of them another name in the file")
            )
        return found[0]

    def shown(self) -> str:
        """The header as read, for a message (long names cut)."""
        cells = [repr(name if len(name) <= 40 else name[:37] + "...") for name in self.names[:12]]
        more = f", ... ({len(self.names)} columns)" if len(self.names) > 12 else ""
        return f"the header: {', '.join(cells)}{more}"

    def hint(self) -> str:
        """Why a column may be missing: the header looks split on another character, or is data."""
        if len(self.names) == 1:
            for other in ";\t|,":
                if other != self.sep and other in self.names[0]:
                    return f"; the header looks {other!r}-separated: give --sep {other!r}"
        if "FLDS" in self.names and ({"DATE", "DATETIME"} & set(self.names)):
            return (
                "; this is a frame already converted, (FLDS, DATE|DATETIME) x ID, which pandas reads as it is: "
                "give the vendor's long file"
            )
        below = self._header_below()
        if below:
            return f"; the header looks to be on line {self.skip + below + 1}: give --skip-rows {self.skip + below}"
        cells = [name for name in self.names if name.strip()]
        # A data row of a long table has one text cell, its identifier: every
        # other cell a number or a date is no header.
        looks = sum(_looks_like_data(name) for name in cells)
        if cells and (looks == len(cells) or (looks >= 2 and looks >= len(cells) - 1)):
            return (
                "; the first row looks like data, not a header: give --names with the columns in order, "
                "such as --names date,open,high,low,close,volume"
            )
        return ""

    def _header_below(self) -> int:
        """How many lines below this one a line names the date and the prices, as a header does (0: none)."""
        wanted = [USUAL_NAMES[role] for role in ("date", *REQUIRED_BARS)]
        for at, row in enumerate(self.rows, 1):
            keys = {_key(cell) for cell in row}
            if all(keys & set(names) for names in wanted):
                return at
        return 0

    def find(self, candidates: Sequence[str], option: str | None = None) -> str | None:
        for key in candidates:
            name = self.get(key, option)
            if name is not None:
                return name
        return None

    def pick(self, given: str | None, candidates: Sequence[str], what: str, option: str, hint: str = "") -> str:
        name = self.pick_or_none(given, candidates, what, option)
        if name is None:
            raise InputError(
                f"{self.label}: missing {what} column (one of {', '.join(candidates)}, or {option}; "
                f"{self.shown()}){hint or self.hint()}"
            )
        return name

    def pick_or_none(self, given: str | None, candidates: Sequence[str], what: str, option: str) -> str | None:
        if given is not None:
            name = self.get(given, option, given=True)
            if name is None:
                raise InputError(f"{self.label}: no {what} column {given!r} ({option}; {self.shown()}){self.hint()}")
            return name
        return self.find(candidates, option)


def _naming(option: str, name: str) -> str:
    """The option that names column ``name``: --date-column NAME, --column close=NAME."""
    quoted = shlex.quote(name)
    return option.replace("NAME", quoted) if "NAME" in option else f"{option} {quoted}"


def _looks_like_data(cell: str) -> bool:
    """Whether a header cell is a number or a date, as the cells of a data row are."""
    text = cell.strip()
    # A decimal comma too: a header cell holds one only where commas do not separate the fields.
    if re.fullmatch(DECIMAL, text) or (text.count(",") == 1 and re.fullmatch(DECIMAL, text.replace(",", "."))):
        return True
    dated = r"(?:\d{1,4}[-/.]\d{1,2}[-/.]\d{1,4}|\d{8})"
    return re.fullmatch(dated + r"(?:[ T](?:\d{1,2}:\d{2}(?::\d{2}(?:\.\d+)?)?|\d{4,6}))?", text) is not None


@dataclass(frozen=True)
class WideColumns:
    """The columns of a wide file: several instruments side by side, each field's column named by its symbol."""

    sep: str  # between the symbol and the field (BTC:open, BTC_open, open_BTC)
    symbols: dict[str, dict[str, str]]  # symbol -> vendor field -> header name, in the header's order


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
    synonyms: list[tuple[str, str]] = field(default_factory=list)  # (header name, field) taken by another name
    time: str | None = None  # a column of times of day, to be joined to dates alone
    time_given: bool = False  # named by the options, not found by its name
    unnamed_date: bool = False  # the date column is pandas' unnamed index column
    # A wide file's columns of each symbol; ``bars`` then names the fields of
    # the long table that :mod:`orvane_data.reading.wide` makes of it.
    wide: WideColumns | None = None

    @property
    def unjoined_time(self) -> str | None:
        """A column left out that is named as a time of day is ("Time", "<TIME>"), if any."""
        return next((name for name in self.left_out if _key(name) == "time"), None)

    @property
    def absent(self) -> list[str]:
        """The optional bar fields the file has no column for (volume, for FX rates and indices)."""
        return [key for key in OPTIONAL_BARS if key not in self.bars and key != "num_trds"]

    @property
    def unkept_prices(self) -> list[str]:
        """Prices that --fields leaves out, still read: whether a row is a bar does not depend on the kept fields."""
        return [key for key in PRICES if key not in self.kept]

    @property
    def text(self) -> tuple[str, ...]:
        """The columns read as text: the stamps and identifiers, and the suspects."""
        return (
            self.date,
            *([self.time] if self.time is not None else []),
            *([self.id] if self.id is not None else []),
            *self.suspects,
        )

    @property
    def to_read(self) -> list[str]:
        if self.wide is not None:
            wanted = self.kept + self.unkept_prices
            return [
                self.date,
                *([self.time] if self.time is not None else []),
                *(name for named in self.wide.symbols.values() for key, name in named.items() if key in wanted),
            ]
        return [
            self.date,
            *([self.time] if self.time is not None else []),
            *([self.id] if self.id is not None else []),
            *(self.bars[key] for key in self.kept + self.unkept_prices),
            *self.suspects,
        ]

    def check_suspects(self, table: Table) -> None:
        """Refuse a column left out of a one-instrument file that holds several texts that are not numbers."""
        for name in self.suspects:
            _not_an_identifier(table, name, self.one, table.label)

    def check_unnamed_date(self, values: pd.Index, label: str) -> None:
        """Refuse pandas' unnamed index column as the dates when it holds row numbers (0, 1, 2, ...)."""
        if self.unnamed_date and pd.Index(values.astype(str)).str.fullmatch(r"\d+").all():
            raise InputError(
                f"{label}: missing date column (one of {', '.join(DATE_COLUMNS)}, or --date-column); the unnamed "
                f"first column {self.date!r} holds row numbers"
            )

    def without_time(self) -> Columns:
        """These columns with the time column left out (its values are no times of day, or the dates have them)."""
        if self.time is None:
            return self
        return dataclasses.replace(self, time=None, left_out=[*self.left_out, self.time])


def requested_fields(names: list[str] | None) -> list[tuple[str, str]] | None:
    """(field, vendor column) for each field ``--fields`` names, in order; None for every field."""
    if names is None:
        return None
    try:
        vendor = coerce.map_px_fields_to_vendor(names, PX_TO_VENDOR)
    except ValueError as exc:
        raise InputError(f"--fields: {exc}") from None
    return list(zip(names, vendor))


def _identify(header: _Header, rules: ColumnRules, given: str | None, source: Reader) -> tuple[str | None, str | None]:
    """The identifier column, or else where the one instrument of the file gets its name.

    --id is for files without an identifier column only: on a file with
    one it would either hide the file's own identifiers or, as a filter,
    drop rows unseen, so it is refused there.
    """
    if rules.id is not None:
        column = header.find(ID_COLUMNS)
        if column is not None:
            raise InputError(
                f"{source.label}: --id {rules.id} is for a file without an identifier column, and this one has "
                f"{column!r}; leave out --id"
            )
        return None, "--id"
    if given is None and source.named and header.find(ID_COLUMNS) is None:
        return None, FROM_FILE_NAME
    hint = "" if source.named else "; stdin has no file name to name its one instrument: give --id NAME"
    return header.pick(given, ID_COLUMNS, "identifier", "--id-column", hint), None


def find_columns(
    source: Reader, rules: ColumnRules, fields: list[tuple[str, str]] | None, wide: str | None = None
) -> Columns:
    """Each field's column in ``source``'s header, as the options name them or by the usual names.

    ``fields`` are the fields asked for with their vendor columns, as
    :func:`requested_fields` gives them (None: every field); ``wide`` is the
    separator ``--wide`` gives a wide file's names.
    """
    given = rules.given
    header = _Header(source.header(), source.label, source.sep, source.layout.skip_rows, source.first_rows(20),
                     text=source.format is not PARQUET)
    _names_fit(source, header)
    date, unnamed = _date(header, given)
    found = _wide(header, rules, date, wide)
    if found is not None:
        return _wide_columns(header, found, date, unnamed, given, fields)
    ident, named_by = _identify(header, rules, given.get("id"), source)
    bars = _bars(header, given)
    time = header.pick_or_none(given.get("time"), NAMES["time"], "time", "--time-column")
    if time == date:
        time = None
    _one_role_each(source.label, bars, date, time, ident)
    kept = _kept(bars, fields, header.names)
    used = [date, *([time] if time is not None else []), *([ident] if ident is not None else []), *bars.values()]
    left_out = [name for name in header.names if name not in used]
    # A name that the header has twice cannot be read by its name: such a
    # column is left out unread.
    once = [name for name in dict.fromkeys(left_out) if header.names.count(name) == 1]
    return Columns(
        date=date,
        id=ident,
        named_by=named_by,
        one=rules.id if rules.id is not None else stem(source.path),
        bars=bars,
        kept=kept,
        left_out=left_out,
        suspects=once if named_by == FROM_FILE_NAME else [],
        synonyms=[(name, key) for key, name in bars.items() if key not in given and _key(name) != key],
        time=time,
        time_given="time" in given,
        unnamed_date=unnamed,
    )


def _names_fit(source: Reader, header: _Header) -> None:
    """Refuse --names of another length than the file's rows, showing the first row."""
    names = source.layout.names
    if names is None or not header.rows or len(header.rows[0]) == len(names):
        return
    row = header.rows[0]
    shown = ", ".join(repr(cell if len(cell) <= 20 else cell[:17] + "...") for cell in row[:12])
    raise InputError(
        f"{source.label}: --names gives {len(names)} names, and the file's first row has {len(row)} columns "
        f"({shown}{', ...' if len(row) > 12 else ''}); give --names with {len(row)} names"
    )


def _date(header: _Header, given: dict[str, str]) -> tuple[str, bool]:
    """The date column, and whether it is pandas' unnamed index column."""
    date = header.pick_or_none(given.get("date"), DATE_COLUMNS, "date", "--date-column")
    if date is None and header.names and _UNNAMED.fullmatch(header.names[0].strip()) is not None:
        # pandas' to_csv of a frame indexed by date: the first header cell
        # is empty. The column is the dates when no other column is.
        return header.names[0], True
    return date or header.pick(None, DATE_COLUMNS, "date", "--date-column"), False


def _one_role_each(label: str, bars: dict[str, str], date: str, time: str | None, ident: str | None) -> None:
    """Refuse a column named for two roles (--id-column open, --time-column Date, ...)."""
    for role, name, option in (("date", date, "--date-column"), ("identifier", ident, "--id-column"),
                               ("time", time, "--time-column")):
        taken = next((key for key, bar in bars.items() if bar == name), None)
        if taken is not None:
            raise InputError(f"{label}: {option} {name!r} names the {taken} column, which cannot also be the {role}")
    for role, name in (("date", date), ("time", time)):
        if ident is not None and ident == name:
            raise InputError(f"{label}: --id-column {ident!r} names the {role} column, which cannot also be the identifier")


def _bars(header: _Header, given: dict[str, str]) -> dict[str, str]:
    """The header name of each bar field the file has, refusing a file without a required one."""
    bars: dict[str, str] = {}
    for key in REQUIRED_BARS + OPTIONAL_BARS:
        name = header.pick_or_none(given.get(key), NAMES[key], key, f"--column {key}=NAME")
        if name is not None:
            bars[key] = name
    _one_column_each(header.label, bars, given)
    missing = [key for key in REQUIRED_BARS if key not in bars]
    if missing:
        plural = "s" if len(missing) > 1 else ""
        raise InputError(
            f"{header.label}: missing column{plural} {', '.join(missing)} ({header.shown()}; give --column "
            f"{missing[0]}=NAME){header.hint() or _wide_hint(header)}"
        )
    return bars


def _one_column_each(label: str, bars: dict[str, str], given: dict[str, str]) -> None:
    """Refuse two bar fields read from one column (--column open=close): one of them would be wrong."""
    taken: dict[str, str] = {}
    for key, name in bars.items():
        other = taken.setdefault(name, key)
        if other != key:
            named = key if key in given else other
            raise InputError(
                f"{label}: the {other} and {key} fields would both be column {name!r} (--column {named}={given.get(named, name)}); "
                "give each field a column of its own"
            )


def _kept(bars: dict[str, str], fields: list[tuple[str, str]] | None, names: Sequence[str] = ()) -> list[str]:
    """The vendor fields the frame keeps: those asked for, in order, or every one the file has (``names``:
    the header's, for the columns that could be a field asked for)."""
    if fields is None:
        return list(bars)
    absent = [(px, vendor) for px, vendor in fields if vendor not in bars]
    if absent:
        unread = [name for name in names if name not in bars.values()]
        raise InputError(f"--fields: not in the input: {', '.join(px for px, _ in absent)}"
                         f"{could_be(absent[0][1], unread)}")
    return list(dict.fromkeys(vendor for _, vendor in fields))


def could_be(field: str, names: Sequence[str]) -> str:
    """The columns among ``names`` that could be ``field`` ("VolumeFrom" for the volume), with the option that
    takes one, as a message's aside; "" where none could."""
    near = [name for name in names if field[:3] in name.lower()]
    if not near:
        return ""
    shown = printable(" or ".join(repr(name) for name in near[:3]))
    return f" ({shown} could be it: --column {printable(shlex.quote(f'{field}={near[0]}'))})"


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


# ---------------------------------------------------------------------------
# Wide files: Date,BTC:open,BTC:high,...,ETH:open,... (one instrument per symbol)

# The separators a wide file's names are looked for with, in turn, where --wide gives none.
WIDE_SEPARATORS = (":", "_")
_WIDE_FIELDS = REQUIRED_BARS + OPTIONAL_BARS


def _wide_name(name: str, sep: str, symbol_first: bool) -> tuple[str, str, int] | None:
    """(symbol, vendor field, rank of the usual name) of a header name SYMBOL<sep>field (or field<sep>SYMBOL)."""
    text = name.strip()
    lower = text.lower()
    best: tuple[str, str, int] | None = None
    length = 0
    for key in _WIDE_FIELDS:
        for rank, usual in enumerate(NAMES[key]):
            affix = sep + usual if symbol_first else usual + sep
            matched = lower.endswith(affix) if symbol_first else lower.startswith(affix)
            if not matched or len(lower) <= len(affix) or len(affix) <= length:
                continue
            symbol = text[: -len(affix)] if symbol_first else text[len(affix):]
            if symbol.strip():
                best, length = (symbol.strip(), key, rank), len(affix)
    return best


def _wide_matches(names: list[str], sep: str, symbol_first: bool) -> dict[str, tuple[str, str, int]]:
    found = {name: _wide_name(name, sep, symbol_first) for name in names}
    return {name: match for name, match in found.items() if match is not None}


def _wide(header: _Header, rules: ColumnRules, date: str, sep: str | None) -> WideColumns | None:
    """The symbols of a wide file and each one's columns, or None for a long table (or one instrument).

    Without --wide, a header is wide only when it names no identifier and
    no plain price column, and some symbol has two prices or more under
    one separator: a plain file's `Adj_Close` makes no wide file.
    """
    if sep is None and _plain(header, rules):
        return None
    if sep is not None:
        _wide_allowed(header.label, rules, sep)
    names = [name for name in header.names if name != date and _key(name) not in NAMES["time"]]
    best, chosen = _best_matches(names, (sep,) if sep is not None else WIDE_SEPARATORS)
    if sep is not None and not best:
        raise InputError(
            f"{header.label}: --wide {sep!r}: no column is named SYMBOL{sep}field or field{sep}SYMBOL with a field "
            f"such as open or close ({header.shown()})"
        )
    symbols = _grouped(best, header)
    if sep is None and not any(len(set(named) & set(PRICES)) >= 2 for named in symbols.values()):
        return None
    return WideColumns(chosen, symbols)


def _grouped(matches: dict[str, tuple[str, str, int]], header: _Header) -> dict[str, dict[str, str]]:
    """Each symbol's column of each field, the first usual name first (BTC:close before BTC:last)."""
    symbols: dict[str, dict[str, tuple[str, int]]] = {}
    for name, (symbol, key, rank) in matches.items():
        taken = symbols.setdefault(symbol, {})
        if key in taken and rank == taken[key][1] or header.names.count(name) > 1:
            other = taken[key][0] if key in taken else name
            raise InputError(
                f"{header.label}: more than one {key} column of symbol {symbol!r} ({other!r} and {name!r}); give "
                f"--skip-rows {header.skip + 1} --names with a name for each of its {len(header.names)} columns"
            )
        if key not in taken or rank < taken[key][1]:
            taken[key] = (name, rank)
    return {symbol: {key: name for key, (name, _) in taken.items()} for symbol, taken in symbols.items()}


def _plain(header: _Header, rules: ColumnRules) -> bool:
    """Whether the options or the header make a file long or one instrument: an identifier, a plain price, --column."""
    return (
        rules.id is not None or bool(set(rules.given) - {"date", "time"}) or header.find(ID_COLUMNS) is not None
        or any(header.find(NAMES[key]) is not None for key in PRICES)
    )


def _best_matches(names: list[str], seps: Sequence[str]) -> tuple[dict[str, tuple[str, str, int]], str]:
    """The separator and order (SYMBOL first or the field first) under which most names are a symbol's field."""
    best: dict[str, tuple[str, str, int]] = {}
    chosen = ""
    for candidate in seps:
        for symbol_first in (True, False):
            matches = _wide_matches(names, candidate, symbol_first)
            if len(matches) > len(best):
                best, chosen = matches, candidate
    return best, chosen


def _wide_allowed(label: str, rules: ColumnRules, sep: str) -> None:
    """Refuse --wide with options that read the file as one instrument or a long table."""
    if not sep:
        raise InputError(f"--wide: expected the separator of the header's SYMBOL:field names, such as '.', got {sep!r}")
    if rules.id is not None:
        raise InputError(f"{label}: --wide reads one instrument per symbol of the header: leave out --id")
    named = [role for role in rules.given if role not in ("date", "time")]
    if named:
        option = "--id-column" if named[0] == "id" else f"--column {named[0]}"
        raise InputError(f"{label}: --wide reads each symbol's fields from the header's names: leave out {option}")


def _wide_columns(
    header: _Header, wide: WideColumns, date: str, unnamed: bool, given: dict[str, str],
    fields: list[tuple[str, str]] | None,
) -> Columns:
    """The columns of a wide file, refusing a symbol without one of the prices."""
    _every_price(header.label, wide)
    time = header.pick_or_none(given.get("time"), NAMES["time"], "time", "--time-column")
    time = None if time == date else time
    bars = {key: key for key in _WIDE_FIELDS if any(key in named for named in wide.symbols.values())}
    used = {date, *([time] if time is not None else []), *(n for named in wide.symbols.values() for n in named.values())}
    return Columns(
        date=date,
        id=None,
        named_by=None,
        one="",
        bars=bars,
        kept=_kept(bars, fields),
        left_out=[name for name in header.names if name not in used],
        synonyms=_wide_synonyms(wide),
        time=time,
        time_given="time" in given,
        unnamed_date=unnamed,
        wide=wide,
    )


def _every_price(label: str, wide: WideColumns) -> None:
    """Refuse a symbol without one of the prices: its bars would be read without it."""
    for symbol, named in wide.symbols.items():
        missing = [key for key in REQUIRED_BARS if key not in named]
        if missing:
            have = ", ".join(repr(name) for name in named.values())
            raise InputError(
                f"{label}: symbol {symbol!r} has no {missing[0]} column (its columns: {have}); a wide file "
                f"needs open, high, low and close of every symbol, such as {symbol}{wide.sep}{missing[0]}"
            )


def _wide_synonyms(wide: WideColumns) -> list[tuple[str, str]]:
    """(header name, field) of each column that names its field by another name (BTC:last as the close)."""
    return [
        (name, key) for named in wide.symbols.values() for key, name in named.items()
        if not _field_named(name, key, wide.sep)
    ]


def _field_named(name: str, key: str, sep: str) -> bool:
    """Whether a wide column names its field by the field's own name (BTC:close, not BTC:last)."""
    lower = name.strip().lower()
    return lower.endswith(sep + key) or lower.startswith(key + sep)


def _wide_hint(header: _Header) -> str:
    """The --wide a header of SYMBOL<SEP>field names needs, where SEP is no separator looked for."""
    if header.find(ID_COLUMNS) is not None:
        return ""
    for sep in dict.fromkeys(char for name in header.names for char in name.strip() if not char.isalnum()):
        if sep in WIDE_SEPARATORS or sep.isspace():
            continue
        for symbol_first in (True, False):
            matches = _wide_matches(header.names, sep, symbol_first).values()
            if len({key for _, key, _ in matches} & set(PRICES)) >= 2:
                shown = "SYMBOL" + sep + "field" if symbol_first else "field" + sep + "SYMBOL"
                return f"; the columns look like a wide file's {shown}: give --wide {sep!r}"
    return ""
