"""The per-input options: their defaults, the formats they apply to, and the checks that need no input.

A new option goes here: a field of :class:`Options` (named as its command
line flag, ``--exchange-tz`` is ``exchange_tz``), its row in :data:`APPLIES`
when it applies to some input formats only, and its check in
:func:`check_options` when a value can be refused before any input is read.
The command line and the batch mode build :class:`Options` from their
arguments by these names.
"""

from __future__ import annotations

import dataclasses
import re
import zoneinfo
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from orvane_data import coerce
from orvane_data._time_utils import frequency
from orvane_data.errors import InputError
from orvane_data.fields import COLUMN_ROLES, PX_TO_VENDOR
from orvane_data.stamps import EPOCH_UNITS

__all__ = [
    "APPLIES",
    "Checked",
    "Options",
    "applicable",
    "applies_to",
    "format_name",
    "limited",
    "check_options",
    "flag",
    "options_from",
    "refuse_inapplicable",
    "requested_fields",
    "separator",
    "zone",
]


@dataclass(frozen=True)
class Options:
    """Every per-input option of the command line, with its default."""

    freq: str | None = None
    output_tz: str | None = None
    exchange_tz: str | None = None  # one zone, or "ID=TZ,ID=TZ"
    schema: str | None = None
    fields: str | None = None  # "PX_OPEN,PX_LAST"
    column: str | None = None  # "close=Last,volume=Vol": the column of each field named
    date_column: str | None = None  # short for --column date=NAME
    time_column: str | None = None  # short for --column time=NAME
    id_column: str | None = None  # short for --column id=NAME
    id: str | None = None  # the one instrument of a file without an identifier column
    epoch_unit: str | None = None  # s, ms, us or ns; default: inferred where unambiguous
    dayfirst: bool | None = None  # None: as the dates prove, refused where they read both ways
    pivot_year: int | None = None  # two-digit years fall in pivot_year..pivot_year+99; None: refused
    max_memory: str | None = None  # the most the frame may take ("8G"); None: the memory available
    sep: str | None = None  # the CSV delimiter; None: "," (a tab for .tsv)
    names: str | None = None  # "date,open,...": the columns of a file without a header
    skip_rows: int | None = None  # lines before the header (before the data, with names)
    decimal: str | None = None  # the decimal mark of the numbers; None: "."
    thousands: str | None = None  # the thousands separator of the numbers; None: none
    na_values: str | None = None  # "-,n.a.": more texts that mean a missing value


# The options that apply to some input formats only, and those formats; an
# option not named here applies to every format. Given for an input of
# another format, an option is refused rather than ignored unseen.
APPLIES: dict[str, tuple[str, ...]] = {
    "sep": ("csv",),
    "names": ("csv",),
    "skip_rows": ("csv",),
    "decimal": ("csv",),
    "thousands": ("csv",),
    "na_values": ("csv",),
}

_FORMAT_NAMES = {"csv": "CSV", "parquet": "Parquet"}
_DEFAULTS = Options()


def format_name(form: str) -> str:
    """An input format as messages name it ("csv": "CSV")."""
    return _FORMAT_NAMES.get(form, form)


def applies_to(name: str) -> str:
    """The formats an option applies to, as messages name them ("CSV")."""
    return " and ".join(format_name(form) for form in APPLIES.get(name, tuple(_FORMAT_NAMES)))


def flag(name: str) -> str:
    """The command line flag of an option ("exchange_tz": "--exchange-tz")."""
    return "--" + name.replace("_", "-")


def options_from(values: Mapping[str, Any] | Any) -> Options:
    """Options from a mapping of option names (or an object with those attributes, such as parsed arguments).

    A mapping with a name that is no option is refused (TypeError); an
    object's other attributes are not options and are left alone.
    """
    names = [field.name for field in dataclasses.fields(Options)]
    if isinstance(values, Mapping):
        unknown = sorted(set(values) - set(names))
        if unknown:
            raise TypeError(f"convert() got unknown options: {', '.join(unknown)} (known: {', '.join(sorted(names))})")
        return Options(**values)
    return Options(**{name: getattr(values, name) for name in names if hasattr(values, name)})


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


def zone(name: str, option: str) -> str:
    """``name`` if it is a time zone this machine knows."""
    try:
        zoneinfo.ZoneInfo(name)
    except (ValueError, zoneinfo.ZoneInfoNotFoundError):
        raise InputError(f"{option}: unknown time zone {name!r}") from None
    return name


def parse_exchange_tz(text: str | None) -> str | dict[str, str] | None:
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


def requested_fields(text: str | None) -> list[tuple[str, str]] | None:
    """(field, vendor column) for each field ``--fields`` names, in order; None for every field."""
    if text is None:
        return None
    requested = [part.strip() for part in text.split(",") if part.strip()]
    if not requested:
        raise InputError("--fields: no field named")
    try:
        vendor = coerce.map_px_fields_to_vendor(requested, PX_TO_VENDOR)
    except ValueError as exc:
        raise InputError(f"--fields: {exc}") from None
    return list(zip(requested, vendor))


_SIZE_UNITS = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}


def parse_size(text: str, option: str) -> int:
    """A size in bytes from "512M", "8G", "1.5T" or a plain number of bytes."""
    found = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:I?B)?\s*", text.upper())
    if found is None or float(found.group(1)) <= 0:
        raise InputError(f"{option}: expected a size such as 512M or 8G, got {text!r}")
    return int(float(found.group(1)) * _SIZE_UNITS[found.group(2)])


def parse_columns(options: Options) -> dict[str, str]:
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
    return value


def number_format(options: Options) -> tuple[str, str | None, list[str]]:
    """The decimal mark, the thousands separator (or None) and the extra missing-value texts the options give."""
    decimal = _one_character(options.decimal, "--decimal", ".")
    thousands = None if options.thousands is None else _one_character(options.thousands, "--thousands", ",")
    if thousands == decimal:
        raise InputError(f"--thousands {thousands!r} is also the decimal mark: give another one, or --decimal")
    missing = [text.strip() for text in (options.na_values or "").split(",") if text.strip()]
    return decimal, thousands, missing


def header_names(options: Options) -> list[str] | None:
    """The column names --names gives a file without a header, or None."""
    if options.names is None:
        return None
    names = [name.strip() for name in options.names.split(",")]
    if not any(names):
        raise InputError("--names: no column named")
    return names


@dataclass(frozen=True)
class Checked:
    """What the options say once checked, before any input is read."""

    exchange_tz: str | dict[str, str] | None  # as orvane_meta records it
    fields: list[tuple[str, str]] | None  # (field, vendor column) as requested; None for all
    max_memory: int | None = None  # bytes, as --max-memory gives them; None: the memory available
    columns: dict[str, str] = dataclasses.field(default_factory=dict)  # field -> header name, as given

    @property
    def exchange_zone(self) -> str | None:
        """The one zone of every identifier, if the options name one."""
        return self.exchange_tz if isinstance(self.exchange_tz, str) else None


def check_options(options: Options) -> Checked:
    """Refuse what no input could satisfy; the exchange zone(s) and fields the options give."""
    if options.freq is not None:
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
            raise InputError(
                "--id names the instrument of a file without an identifier column and --id-column names that "
                "column: give one of them"
            )
    exchange_tz = parse_exchange_tz(options.exchange_tz)
    separator(options.sep)
    max_memory = None if options.max_memory is None else parse_size(options.max_memory, "--max-memory")
    if options.skip_rows is not None and options.skip_rows < 0:
        raise InputError(f"--skip-rows: expected 0 or more, got {options.skip_rows}")
    number_format(options)
    header_names(options)
    columns = parse_columns(options)
    if options.id is not None and "id" in columns:
        raise InputError(
            "--id names the instrument of a file without an identifier column and --id-column names that "
            "column: give one of them"
        )
    return Checked(
        exchange_tz=exchange_tz,
        fields=requested_fields(options.fields),
        max_memory=max_memory,
        columns=columns,
    )
