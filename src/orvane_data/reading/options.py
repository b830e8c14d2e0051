"""The per-input options, declared once: one row each, from which everything else about them is made.

Each field of :class:`Options` carries its row (:class:`Option`): the flag and
its help, how the value is parsed and checked, the input formats it applies
to and the type an options file gives it. The command line's arguments, the
table of which option applies where (:data:`APPLIES`), the options file's keys
and the refusals are all made from these rows, and :func:`resolve` parses
every value once, before any input is read, into the typed parts the stages
take (:class:`CsvLayout`, :class:`StampRules`, :class:`ColumnRules`, ...).

A new option is one field here (its row) and the stage that uses its value.
This stage knows no stamps and no compiled core: it parses text into values.
"""

from __future__ import annotations

import argparse
import codecs
import dataclasses
import re
import zoneinfo
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

from orvane_data.errors import InputError
from orvane_data.fields import COLUMN_ROLES, USUAL_NAMES

__all__ = [
    "APPLIES",
    "EPOCH_UNITS",
    "Coercion",
    "ColumnRules",
    "CsvLayout",
    "Option",
    "Options",
    "Resolved",
    "StampRules",
    "add_arguments",
    "applicable",
    "applies_to",
    "flag",
    "field_names",
    "format_name",
    "limited",
    "option_rows",
    "options_from",
    "refuse_inapplicable",
    "resolve",
    "separator",
    "zone",
]

EPOCH_UNITS = ("s", "ms", "us", "ns")

# The input formats as messages name them.
_FORMAT_NAMES = {"csv": "CSV", "parquet": "Parquet"}
_CSV = ("csv",)


@dataclass(frozen=True)
class Option:
    """How one option is given and what it means: the row of one field of :class:`Options`."""

    help: str
    metavar: str | None = None
    kind: type = str  # what an options file must give: str, int or bool
    formats: tuple[str, ...] | None = None  # the input formats it applies to; None: every one
    choices: tuple[str, ...] | None = None
    # The argparse type of its text (int for the counts); None: the text itself.
    arg_type: Callable[[str], Any] | None = None
    repeatable: bool = False  # given more than once, the values add up ("a,b" and "c" are "a,b,c")


def _row(help: str, **row: Any) -> Any:
    """A field of :class:`Options` whose row is ``Option(help, **row)`` (default: not given)."""
    return dataclasses.field(default=None, metadata={"option": Option(help, **row)})


@dataclass(frozen=True)
class Options:
    """Every per-input option of the command line, with its default (None: not given)."""

    freq: str | None = _row(
        "bar frequency such as 1D, B, W, 1H or 5MIN; default: what the stamps show (1D, or W-FRI, ME, QE, "
        "YE, ... for bars a week, month, quarter or year apart; else the most common step); refused when the "
        "stamps contradict it"
    )
    output_tz: str | None = _row("convert intraday stamps to this zone; recorded only for daily bars", metavar="TZ")
    exchange_tz: str | None = _row(  # one zone, or "ID=TZ,ID=TZ"
        "the exchange's zone (stamps without an offset are in it), or per identifier as ID=TZ,ID=TZ (recorded only)",
        metavar="TZ",
    )
    stamp_at: str | None = _row(  # None: "open"
        "which end of its interval an intraday bar's stamp is: open (its start) or close (its end, as some "
        "platforms stamp minute bars); recorded beside orvane_meta; the calendar checks, --resample and "
        "--split go by it; default: open",
        choices=("open", "close"),
    )
    schema: str | None = _row("frame schema name recorded in orvane_meta", metavar="NAME")
    fields: str | None = _row("keep only these fields, in this order, e.g. PX_OPEN,PX_LAST", metavar="LIST")
    date_column: str | None = _row(  # short for --column date=NAME
        f"the stamp column; default: the first of {', '.join(USUAL_NAMES['date'])}", metavar="NAME"
    )
    id_column: str | None = _row(  # short for --column id=NAME
        f"the identifier column; default: the first of {', '.join(USUAL_NAMES['id'])}", metavar="NAME"
    )
    time_column: str | None = _row(  # short for --column time=NAME
        "a column of times of day, joined to a date column of dates alone; default: a column named time",
        metavar="NAME",
    )
    column: str | None = _row(  # "close=Last,volume=Vol": the column of each field named
        f"the column of each field named, e.g. close=Last,volume=Vol (fields: {', '.join(COLUMN_ROLES)}); "
        "default: the usual names of each, also in angle brackets (<CLOSE>)",
        metavar="FIELD=NAME",
        repeatable=True,
    )
    id: str | None = _row(  # the one instrument of a file without an identifier column
        "the instrument of a file without an identifier column (refused on a file with one); "
        "default: the file's name without its suffixes (ORVG.csv.gz: ORVG); needed on stdin",
        metavar="NAME",
    )
    epoch_unit: str | None = _row(  # default: inferred where unambiguous
        "unit of a numeric stamp column (epoch times); default: the one unit that puts every value "
        "between 1990 and 2100, refused if none does; a column of YYYYMMDD numbers is calendar dates, "
        "and refused with this option",
        choices=EPOCH_UNITS,
    )
    dayfirst: bool | None = _row(  # None: as the dates prove, refused where they read both ways
        "read dates such as 01/12/2026 day-first (--no-dayfirst: month-first); default: as the "
        "dates prove, refused when they read both ways",
        kind=bool,
    )
    pivot_year: int | None = _row(  # two-digit years fall in pivot_year..pivot_year+99; None: refused
        "read a two-digit year as the year in YYYY..YYYY+99 that ends in those digits (1950: 72 is 1972, "
        "10 is 2010); default: two-digit years are refused",
        metavar="YYYY",
        kind=int,
        arg_type=int,
    )
    date_format: str | None = _row(  # None: the one layout found from the column, or the general rules
        "how every stamp is written, in strftime codes, e.g. '%%Y-%%m-%%d %%I-%%p' for 2019-10-17 09-AM; each "
        "stamp is read by it strictly, a value it does not read refused with its row; default: the layout "
        "found from the column",
        metavar="FORMAT",
    )
    wide: str | None = _row(  # the separator of SYMBOL<SEP>field header names; None: ':' or '_' as found
        "the separator of a wide file's SYMBOL<SEP>field (or field<SEP>SYMBOL) columns, one instrument per "
        "symbol, e.g. '.'; default: ':' or '_', found where the header has no plain open, high, low and close",
        metavar="SEP",
    )
    max_memory: str | None = _row(  # the most the frame may take ("8G"); None: the memory available
        "the most memory the frame may take, e.g. 8G; default: the memory available; a larger frame is "
        "refused before it is made",
        metavar="SIZE",
    )
    sep: str | None = _row(  # None: "," (a tab for .tsv)
        "CSV delimiter, e.g. ';' or '\\t'; default ',' (a tab for .tsv)", metavar="CHAR", formats=_CSV
    )
    names: str | None = _row(  # "date,open,...": the columns of a file without a header
        "the columns of a CSV file without a header, e.g. date,open,high,low,close,volume",
        metavar="LIST",
        formats=_CSV,
    )
    skip_rows: int | None = _row(  # lines before the header (before the data, with names)
        "lines to skip before the header (before the data, with --names)",
        metavar="N",
        kind=int,
        arg_type=int,
        formats=_CSV,
    )
    decimal: str | None = _row("the decimal mark of the numbers, e.g. ','; default '.'", metavar="CHAR", formats=_CSV)
    thousands: str | None = _row(
        "the thousands separator of the numbers, e.g. ',' or '.'; default: none", metavar="CHAR", formats=_CSV
    )
    na_values: str | None = _row(  # "-,n.a.": more texts that mean a missing value
        "more texts that mean a missing value, e.g. '-,n.a.'", metavar="LIST", formats=_CSV
    )
    encoding: str | None = _row(  # None: UTF-8, or UTF-16/UTF-32 where a byte-order mark says so
        "the text encoding of a CSV input, e.g. latin-1 or cp1252; default: UTF-8, or UTF-16 or UTF-32 as the "
        "file's byte-order mark says",
        metavar="NAME",
        formats=_CSV,
    )


def option_rows() -> dict[str, Option]:
    """Every option's row, by its name (the field of :class:`Options`), in the order of the fields."""
    return dict(_ROWS)


_ROWS: dict[str, Option] = {field.name: field.metadata["option"] for field in dataclasses.fields(Options)}
_DEFAULTS = Options()

# The options that apply to some input formats only, and those formats; an
# option not named here applies to every format. Given for an input of
# another format, an option is refused rather than ignored unseen.
APPLIES: dict[str, tuple[str, ...]] = {name: row.formats for name, row in _ROWS.items() if row.formats is not None}


def flag(name: str) -> str:
    """The command line flag of an option ("exchange_tz": "--exchange-tz")."""
    return "--" + name.replace("_", "-")


def add_arguments(parser: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    """One argument per option, as its row says."""
    for name, row in _ROWS.items():
        given: dict[str, Any] = {"help": row.help}
        if row.kind is bool:
            given.update(action=argparse.BooleanOptionalAction, default=None)
        else:
            if row.metavar is not None:
                given["metavar"] = row.metavar
            if row.choices is not None:
                given["choices"] = row.choices
            if row.arg_type is not None:
                given["type"] = row.arg_type
            if row.repeatable:
                given["action"] = "append"
        parser.add_argument(flag(name), dest=name, **given)


def format_name(form: str) -> str:
    """An input format as messages name it ("csv": "CSV")."""
    return _FORMAT_NAMES.get(form, form)


def applies_to(name: str) -> str:
    """The formats an option applies to, as messages name them ("CSV")."""
    return " and ".join(format_name(form) for form in APPLIES.get(name, tuple(_FORMAT_NAMES)))


def options_from(values: Mapping[str, Any] | Any) -> Options:
    """Options from a mapping of option names (or an object with those attributes, such as parsed arguments).

    A mapping with a name that is no option is refused (TypeError); an
    object's other attributes are not options and are left alone.
    """
    if isinstance(values, Mapping):
        unknown = sorted(set(values) - set(_ROWS))
        if unknown:
            raise TypeError(f"convert() got unknown options: {', '.join(unknown)} (known: {', '.join(sorted(_ROWS))})")
        return Options(**values)
    return Options(**{name: _joined(getattr(values, name)) for name in _ROWS if hasattr(values, name)})


def _joined(value: Any) -> Any:
    """An option given several times (a list, from argparse) as one value: its parts joined by commas."""
    return ",".join(value) if isinstance(value, list) else value


def limited(options: Options) -> list[str]:
    """The options given (not at their defaults) that apply to some formats only."""
    return [name for name in APPLIES if getattr(options, name) != getattr(_DEFAULTS, name)]


def refuse_inapplicable(options: Options, form: str, label: str) -> None:
    """Refuse an option given for an input of a format it does not apply to."""
    for name in limited(options):
        if form not in APPLIES[name]:
            raise InputError(
                f"{label}: {flag(name)} applies to {applies_to(name)} input only, and this input is "
                f"{format_name(form)}; leave out {flag(name)}"
            )


def applicable(options: Options, form: str) -> Options:
    """``options`` less those that do not apply to ``form`` (each back at its default)."""
    dropped = {name: getattr(_DEFAULTS, name) for name in limited(options) if form not in APPLIES[name]}
    return dataclasses.replace(options, **dropped) if dropped else options


# ---------------------------------------------------------------------------
# The parsers of the values


def zone(name: str, option: str) -> str:
    """``name`` if it is a time zone this machine knows."""
    try:
        zoneinfo.ZoneInfo(name)
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        raise InputError(f"{option}: unknown time zone {name!r}") from None
    return name


def _exchange_tz(text: str | None) -> str | dict[str, str] | None:
    """One zone, or a zone per identifier from "ID=TZ,ID=TZ"."""
    if text is None or "=" not in text:
        return None if text is None else zone(text.strip(), "--exchange-tz")
    zones: dict[str, str] = {}
    for part in text.split(","):
        ident, sep, name = (piece.strip() for piece in part.partition("="))
        if not sep or not ident or not name:
            raise InputError(f"--exchange-tz: expected ID=TZ, got {part.strip()!r}")
        if ident in zones:
            raise InputError(f"--exchange-tz: {ident} is given two zones ({zones[ident]} and {name}); give it one")
        zones[ident] = zone(name, "--exchange-tz")
    return zones


def separator(sep: str | None) -> str:
    """The CSV delimiter that ``--sep`` names ("\\t" and "tab" for a tab)."""
    if sep is None:
        return ","
    sep = "\t" if sep in ("\\t", "tab") else sep
    if len(sep) != 1 or sep in "\r\n\"":
        raise InputError(f"--sep: expected one character such as ';' or '\\t', got {sep!r}")
    return sep


def field_names(text: str | None) -> list[str] | None:
    """The field names ``--fields`` asks for, in order; None for every field."""
    if text is None:
        return None
    requested = [part.strip() for part in text.split(",") if part.strip()]
    if not requested:
        raise InputError("--fields: no field named")
    return requested


_SIZE_UNITS = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}


def parse_size(text: str, option: str) -> int:
    """A size in bytes from "512M", "8G", "1.5T" or a plain number of bytes."""
    found = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([KMGT]?)(?:I?B)?\s*", text.upper())
    # Decimal, not float: a number of any length is a size (at worst, more than any machine has).
    if found is None or Decimal(found.group(1)) <= 0:
        raise InputError(f"{option}: expected a size such as 512M or 8G, got {text!r}")
    return int(Decimal(found.group(1)) * _SIZE_UNITS[found.group(2)])


def _columns(options: Options) -> dict[str, str]:
    """The header name given for each field, from --column and its short forms (--date-column, ...)."""
    given: dict[str, str] = {}
    for part in (options.column or "").split(","):
        if not part.strip():
            continue
        role, sep, name = part.partition("=")
        role = role.strip().lower()
        if not sep or role not in COLUMN_ROLES:
            raise InputError(
                f"--column: expected FIELD=NAME with FIELD one of {', '.join(COLUMN_ROLES)}, got {part.strip()!r}"
            )
        if role in given:
            raise InputError(f"--column: {role} is given twice ({given[role]!r} and {name!r})")
        given[role] = name
    for role, short in (("date", options.date_column), ("time", options.time_column), ("id", options.id_column)):
        if short is None:
            continue
        if role in given and given[role] != short:
            raise InputError(f"--{role}-column {short!r} and --column {role}={given[role]} name two columns: give one")
        given[role] = short
    return given


def _one_character(value: str | None, option: str, default: str) -> str:
    if value is None:
        return default
    value = " " if value in ("space", "' '") else value
    if len(value) != 1 or value in "\r\n\"":
        raise InputError(f"{option}: expected one character such as ',' or '.', got {value!r}")
    # A digit, a sign or an exponent's letter is part of the numbers
    # themselves: 1000 would read as 1, -5 as 5, 1e5 as 1.5.
    if value.isdigit() or value in "+-eE":
        raise InputError(f"{option}: {value!r} is part of how numbers are written; give a mark such as ',' or '.'")
    return value


def _header_names(text: str | None) -> list[str] | None:
    """The column names --names gives a file without a header, or None."""
    if text is None:
        return None
    names = [name.strip() for name in text.split(",")]
    if not any(names):
        raise InputError("--names: no column named")
    return names


# ---------------------------------------------------------------------------
# The resolved options: the typed part each stage takes


@dataclass(frozen=True)
class CsvLayout:
    """How a CSV file is written, as the options say (the reader settles the delimiter by the file's name)."""

    sep: str | None = None  # None: "," (a tab for .tsv)
    names: list[str] | None = None  # the columns of a file without a header
    skip_rows: int = 0  # lines before the header (or before the data, with names)
    decimal: str = "."
    thousands: str | None = None
    na_values: tuple[str, ...] = ()  # texts that mean missing, besides the usual ones
    encoding: str | None = None  # None: UTF-8, or as the file's byte-order mark says


@dataclass(frozen=True)
class StampRules:
    """How the stamps are read."""

    epoch_unit: str | None = None
    dayfirst: bool | None = None
    pivot_year: int | None = None
    date_format: str | None = None  # strptime codes that every text stamp is read by; None: the layout found
    exchange_zone: str | None = None  # the one zone of every identifier, if the options name one


@dataclass(frozen=True)
class ColumnRules:
    """Which column is which field, as the options name them."""

    given: dict[str, str] = dataclasses.field(default_factory=dict)  # field -> header name, as given
    id: str | None = None  # the one instrument of a file without an identifier column
    fields: list[str] | None = None  # the PX_* fields asked for, in order; None for all


@dataclass(frozen=True)
class Coercion:
    """What :func:`orvane_data.coerce.coerce_historical_ohlcv` is given besides the frame."""

    freq: str
    output_tz: str | None
    exchange_tz: str | dict[str, str] | None
    frame_schema: str | None


@dataclass(frozen=True)
class Resolved:
    """Every option parsed and checked, once, as the stages take them."""

    options: Options
    layout: CsvLayout
    stamps: StampRules
    columns: ColumnRules
    exchange_tz: str | dict[str, str] | None  # as orvane_meta records it
    max_memory: int | None  # bytes; None: the memory available

    def coercion(self, freq: str) -> Coercion:
        """What the compiled core is given for bars of the frequency ``freq``."""
        return Coercion(freq=freq, output_tz=self.options.output_tz, exchange_tz=self.exchange_tz,
                        frame_schema=self.options.schema)


_ID_AND_COLUMN = (
    "--id names the instrument of a file without an identifier column and --id-column names that column: "
    "give one of them"
)


def _checked_scalars(options: Options) -> None:
    """Refuse the values that are wrong whatever the input: a frequency, a zone, a unit, a year, a count."""
    if options.freq is not None:
        # pandas reads the frequency; imported here, so that the options
        # (and the command's --help) are declared without it.
        from orvane_data._time_utils import frequency

        try:
            frequency(options.freq)
        except ValueError as exc:
            raise InputError(f"--freq: {exc}") from None
    if options.output_tz is not None:
        zone(options.output_tz, "--output-tz")
    if options.epoch_unit is not None and options.epoch_unit not in EPOCH_UNITS:
        raise InputError(f"--epoch-unit: expected one of {', '.join(EPOCH_UNITS)}, got {options.epoch_unit!r}")
    if options.pivot_year is not None and not 1000 <= options.pivot_year <= 9900:
        raise InputError(f"--pivot-year: expected a year such as 1950, got {options.pivot_year}")
    if options.id is not None:
        if not options.id.strip():
            raise InputError("--id: no identifier given")
        if options.id_column is not None:
            raise InputError(_ID_AND_COLUMN)


def _layout(options: Options) -> CsvLayout:
    """The CSV layout; the delimiter, checked already, is settled with the file's name."""
    if options.skip_rows is not None and options.skip_rows < 0:
        raise InputError(f"--skip-rows: expected 0 or more, got {options.skip_rows}")
    decimal = _one_character(options.decimal, "--decimal", ".")
    thousands = None if options.thousands is None else _one_character(options.thousands, "--thousands", ",")
    if thousands == decimal:
        raise InputError(f"--thousands {thousands!r} is also the decimal mark: give another one, or --decimal")
    missing = tuple(text.strip() for text in (options.na_values or "").split(",") if text.strip())
    return CsvLayout(
        sep=options.sep, skip_rows=options.skip_rows or 0, decimal=decimal, thousands=thousands, na_values=missing,
        names=_header_names(options.names), encoding=_encoding(options.encoding),
    )


def _encoding(name: str | None) -> str | None:
    """The codec's own name of ``--encoding`` (latin1 for Latin-1), refusing a name no codec has."""
    if name is None:
        return None
    try:
        return codecs.lookup(name).name
    except LookupError:
        raise InputError(f"--encoding: unknown encoding {name!r}; give one such as utf-8, latin-1 or cp1252") from None


# The codes a stamp format may hold: those that read the same text on every
# machine. Zone names (%Z) and the locale's own layouts (%c, %x, %X) are left
# out: what they read depends on where the command runs.
_DIRECTIVES = "YymdbBaAjHIMSfpz%"


def _date_format(options: Options) -> str | None:
    """``--date-format``, checked: strftime codes only, at least one of them, and not beside --epoch-unit."""
    form = options.date_format
    if form is None:
        return None
    codes = re.findall(r"%(.?)", form)
    unknown = [code for code in codes if code not in _DIRECTIVES or not code]
    if unknown or not [code for code in codes if code != "%"]:
        shown = f"'%{unknown[0]}' is not one of its codes" if unknown else "it has no code"
        known = ", ".join("%" + code for code in _DIRECTIVES)
        raise InputError(f"--date-format {form!r}: {shown} (the codes: {known}); give one such as '%Y-%m-%d %H:%M'")
    if ("p" in codes) != ("I" in codes):
        # strptime reads %H whatever %p says, and %I without it as the morning's.
        shown = "%p (AM or PM) needs the hour as %I (01-12)" if "p" in codes else "%I (01-12) needs %p (AM or PM)"
        raise InputError(f"--date-format {form!r}: {shown}; a 24-hour clock is %H")
    if options.epoch_unit is not None:
        raise InputError("--date-format reads text stamps and --epoch-unit numbers: give one of them")
    return form


def resolve(options: Options) -> Resolved:
    """Every option parsed and checked once, before any input is read; InputError naming the option."""
    _checked_scalars(options)
    exchange_tz = _exchange_tz(options.exchange_tz)
    separator(options.sep)
    max_memory = None if options.max_memory is None else parse_size(options.max_memory, "--max-memory")
    layout = _layout(options)
    given = _columns(options)
    if options.id is not None and "id" in given:
        raise InputError(_ID_AND_COLUMN)
    return Resolved(
        options=options,
        layout=layout,
        stamps=StampRules(
            epoch_unit=options.epoch_unit,
            dayfirst=options.dayfirst,
            pivot_year=options.pivot_year,
            date_format=_date_format(options),
            exchange_zone=exchange_tz if isinstance(exchange_tz, str) else None,
        ),
        columns=ColumnRules(given=given, id=options.id, fields=field_names(options.fields)),
        exchange_tz=exchange_tz,
        max_memory=max_memory,
    )

