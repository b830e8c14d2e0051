"""The options file: TOML sections, each a glob and the options it sets for the inputs it matches."""

from __future__ import annotations

import dataclasses
import fnmatch
import os
from collections.abc import Sequence
from pathlib import PurePath
from typing import Any

from orvane_data.errors import InputError, first_line
from orvane_data.reading.options import Option, Options, option_rows
from orvane_data.reading.plan import prepare

__all__ = ["MAX_BYTES", "Sections", "own_options", "read_options_file"]

Sections = Sequence[tuple[str, dict[str, Any]]]


# An options file is a few lines; anything far larger (a device, a data
# file given by mistake) is refused rather than read to its end.
MAX_BYTES = 2**20

_KIND_NAMES = {str: "a string", int: "a whole number", bool: "true or false"}


def read_options_file(path: str | os.PathLike[str]) -> list[tuple[str, dict[str, Any]]]:
    """The sections of an options file: a glob and the options it sets for the inputs it matches.

    The file is TOML, one ``[[inputs]]`` table per section (``glob = "eu/*.csv"``,
    ``sep = ";"``, ``dayfirst = true``); keys are the options' names, with
    ``_`` or ``-``. A key that no option has is refused with the list of keys,
    and a value of another type than its option takes (``dayfirst = "false"``)
    naming the key. An option that may be given more than once on the command
    line (``column``) takes a string or a list of strings.
    """
    shown = os.fspath(path)
    document = _document(path, shown)
    tables = document.get("inputs")
    extra = sorted(set(document) - {"inputs"})
    if not isinstance(tables, list) or extra or not all(isinstance(table, dict) for table in tables):
        raise InputError(f"--options-file {shown}: expected [[inputs]] tables, each with a glob and options")
    rows = option_rows()
    sections = []
    for number, table in enumerate(tables, 1):
        values = {key.replace("-", "_"): value for key, value in table.items()}
        pattern = values.pop("glob", None)
        if not isinstance(pattern, str) or not pattern:
            raise InputError(f"--options-file {shown}: [[inputs]] number {number} has no glob")
        unknown = sorted(set(values) - set(rows))
        if unknown:
            raise InputError(
                f"--options-file {shown}: [[inputs]] {pattern!r} sets {', '.join(unknown)}, which no option is "
                f"(the keys: glob, {', '.join(rows)})"
            )
        where = f"--options-file {shown}: [[inputs]] {pattern!r}"
        sections.append((pattern, {name: _typed(where, name, value, rows[name]) for name, value in values.items()}))
    return sections


def _document(path: str | os.PathLike[str], shown: str) -> dict[str, Any]:
    """The file's TOML, read up to its limit; InputError for a file that cannot be read, is too large or is not TOML."""
    import tomllib

    try:
        with open(path, "rb") as stream:
            data = stream.read(MAX_BYTES + 1)
    except OSError as exc:
        raise InputError(f"--options-file {shown}: {exc.strerror or first_line(exc)}") from None
    if len(data) > MAX_BYTES:
        raise InputError(f"--options-file {shown}: larger than {MAX_BYTES // 2**20} MiB; an options file is TOML text")
    try:
        return tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError as exc:
        raise InputError(f"--options-file {shown}: not UTF-8 text (byte {exc.start}); TOML files are UTF-8") from None
    except tomllib.TOMLDecodeError as exc:
        raise InputError(f"--options-file {shown}: not TOML ({first_line(exc)})") from None


def _typed(where: str, name: str, value: Any, row: Option) -> Any:
    """The value of key ``name`` as its option takes it, or InputError naming the key and what it was given."""
    if row.repeatable and isinstance(value, list) and value and all(isinstance(item, str) for item in value):
        return ",".join(value)
    # TOML's true is no whole number here, though Python's bool is an int.
    if isinstance(value, row.kind) and (row.kind is bool or not isinstance(value, bool)):
        if row.choices is not None and value not in row.choices:
            raise InputError(f"{where}: {name} = {value!r} is none of {', '.join(map(repr, row.choices))}")
        return value
    given = _KIND_NAMES.get(type(value), f"a {type(value).__name__}")
    wanted = _KIND_NAMES[row.kind] + (" or a list of strings" if row.repeatable else "")
    raise InputError(f"{where}: {name} = {value!r} is {given}; {name} takes {wanted}")


def _match(pattern: Sequence[str], names: Sequence[str]) -> bool:
    """Whether the path's ``names`` match the glob's parts, one name each, ``**`` any number of them."""
    if not pattern:
        return not names
    head, rest = pattern[0], pattern[1:]
    if head == "**":
        return any(_match(rest, names[start:]) for start in range(len(names) + 1))
    return bool(names) and fnmatch.fnmatchcase(names[0], head) and _match(rest, names[1:])


def matches(path: str, pattern: str) -> bool:
    """Whether ``path`` (as given, or made absolute) matches the section's glob.

    A relative glob matches the end of the path (``*.csv`` any CSV file,
    ``eu/*.csv`` one in a directory ``eu``), an absolute one the whole path;
    ``**`` matches any number of directories, none included, on every
    Python (``PurePath.match`` takes it for one name before 3.13).
    """
    glob = PurePath(pattern)
    parts = list(glob.parts) if glob.is_absolute() else ["**", *glob.parts]
    return any(_match(parts, PurePath(candidate).parts) for candidate in (path, os.path.abspath(path)))


def own_options(source: str, options: Options, sections: Sections) -> Options:
    """The options of one input: the first section whose glob matches it over ``options``, else ``options``."""
    for pattern, values in sections:
        if matches(source, pattern):
            try:
                own = dataclasses.replace(options, **values)
                prepare(own)
            except TypeError as exc:
                raise InputError(f"--options-file [[inputs]] {pattern!r}: {first_line(exc)}") from None
            except InputError as exc:
                raise InputError(f"--options-file [[inputs]] {pattern!r}: {exc}") from None
            return own
    return options
