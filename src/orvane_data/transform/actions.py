"""The actions table: splits and dividends by identifier and ex-date, read and checked.

A CSV or Parquet file (or a DataFrame) with the columns ``id``, ``ex_date``
(YYYY-MM-DD), ``kind`` (``split`` or ``dividend``) and ``value``: a split as
``new:old`` (``2:1``, ``3:2``) or one number (``2``), a dividend as an
amount in the price's currency. Every value is read or refused in one line
naming its row (rows count from 1 after the header); an action given twice
is refused.
"""

from __future__ import annotations

import hashlib
import math
import os
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError, printable

__all__ = ["COLUMNS", "KINDS", "Actions", "read_actions"]

COLUMNS = ("id", "ex_date", "kind", "value")
KINDS = ("split", "dividend")


@dataclass(frozen=True, eq=False)
class Actions:
    """The actions, one row each, sorted by identifier, ex-date and kind (dividends before splits)."""

    ids: np.ndarray[Any, np.dtype[np.object_]]
    ex_dates: np.ndarray[Any, np.dtype[np.datetime64]]  # datetime64[D]
    kinds: np.ndarray[Any, np.dtype[np.object_]]
    values: np.ndarray[Any, np.dtype[np.float64]]  # a split's new/old, a dividend's amount
    label: str

    def __len__(self) -> int:
        return len(self.ids)

    def take(self, keep: np.ndarray[Any, Any]) -> Actions:
        return Actions(self.ids[keep], self.ex_dates[keep], self.kinds[keep], self.values[keep], self.label)

    def digest(self) -> str:
        """A hash of these actions, the same for the same actions in any order or file format."""
        text = "\n".join(
            f"{ident}\t{date}\t{kind}\t{value!r}"
            for ident, date, kind, value in zip(self.ids, self.ex_dates.astype(str), self.kinds, self.values.tolist())
        )
        return hashlib.sha256(text.encode()).hexdigest()


def _table(source: str | os.PathLike[str] | pd.DataFrame) -> tuple[pd.DataFrame, str]:
    if isinstance(source, pd.DataFrame):
        return source, "actions"
    path = os.fspath(source)
    label = f"--actions {path}"
    try:
        if path.lower().endswith(".parquet"):
            return pd.read_parquet(path), label
        return pd.read_csv(path, dtype=str, keep_default_na=False, skipinitialspace=True), label
    except FileNotFoundError:
        raise InputError(f"{label}: no such file") from None
    except (OSError, ValueError, ImportError) as exc:
        text = str(exc).strip().splitlines()
        raise InputError(f"{label}: cannot be read as CSV or Parquet ({text[0] if text else type(exc).__name__})") from None


def _columns(table: pd.DataFrame, label: str) -> dict[str, pd.Series]:
    found: dict[str, pd.Series] = {}
    for name in table.columns:
        key = str(name).strip().strip("<>").lower()
        if key not in COLUMNS:
            raise InputError(f"{label}: column {printable(str(name))!r} is none of {', '.join(COLUMNS)}; leave it out")
        if key in found:
            raise InputError(f"{label}: two {key} columns")
        found[key] = table[name]
    for key in COLUMNS:
        if key not in found:
            raise InputError(f"{label}: no {key} column; an actions table has the columns {', '.join(COLUMNS)}")
    return found


def _bad(label: str, column: str, row: int, value: object, expected: str) -> InputError:
    return InputError(f"{label}: {column} {printable(repr(value))} at row {row + 1}: expected {expected}")


def _texts(column: pd.Series) -> list[object]:
    return [value.strip() if isinstance(value, str) else value for value in column.tolist()]


def _ids(column: pd.Series, label: str) -> np.ndarray[Any, np.dtype[np.object_]]:
    values = _texts(column)
    for row, value in enumerate(values):
        if not isinstance(value, str) or not value:
            raise _bad(label, "id", row, value, "an identifier")
    return np.array(values, dtype=object)


def _ex_dates(column: pd.Series, label: str) -> np.ndarray[Any, np.dtype[np.datetime64]]:
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        column = column.dt.tz_localize(None)
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        stamps = pd.DatetimeIndex(column)
        bad = np.flatnonzero(stamps.isna() | (stamps != stamps.normalize()))
        if len(bad):
            raise _bad(label, "ex_date", int(bad[0]), str(stamps[int(bad[0])]), "a date (YYYY-MM-DD)")
        return np.asarray(stamps.values.astype("datetime64[D]"))
    values = _texts(column)
    dates = pd.to_datetime(pd.Series(values, dtype=object).map(str), format="%Y-%m-%d", errors="coerce")
    bad = np.flatnonzero(dates.isna().to_numpy())
    if len(bad):
        raise _bad(label, "ex_date", int(bad[0]), values[bad[0]], "a date written YYYY-MM-DD")
    return np.asarray(dates.to_numpy().astype("datetime64[D]"))


def _kinds(column: pd.Series, label: str) -> np.ndarray[Any, np.dtype[np.object_]]:
    values = [value.lower() if isinstance(value, str) else value for value in _texts(column)]
    for row, value in enumerate(values):
        if value not in KINDS:
            raise _bad(label, "kind", row, value, f"one of {', '.join(KINDS)} (other actions are not adjusted for)")
    return np.array(values, dtype=object)


def _number(text: object) -> float | None:
    if isinstance(text, bool):
        return None
    if isinstance(text, (int, float, np.integer, np.floating)):
        number = float(text)
    elif isinstance(text, str) and text and not text.lower().startswith(("0x", "-0x", "+0x")):
        try:
            number = float(text)
        except ValueError:
            return None
    else:
        return None
    return number if math.isfinite(number) and number > 0 else None


def _split(text: object) -> float | None:
    if isinstance(text, str) and ":" in text:
        new, _, old = text.partition(":")
        top, bottom = _number(new.strip()), _number(old.strip())
        return None if top is None or bottom is None else top / bottom
    return _number(text)


def _values(column: pd.Series, kinds: np.ndarray[Any, Any], label: str) -> np.ndarray[Any, np.dtype[np.float64]]:
    values = _texts(column)
    out = np.empty(len(values))
    for row, (kind, value) in enumerate(zip(kinds, values)):
        number = _split(value) if kind == "split" else _number(value)
        if number is None:
            expected = "new:old shares above 0 (2:1) or a ratio (2)" if kind == "split" else "an amount above 0"
            raise _bad(label, f"value of a {kind}", row, value, expected)
        out[row] = number
    return out


def read_actions(source: str | os.PathLike[str] | pd.DataFrame | Actions) -> Actions:
    """The actions of a CSV or Parquet file (by its path) or of a DataFrame; InputError for anything misread."""
    if isinstance(source, Actions):
        return source
    table, label = _table(source)
    columns = _columns(table, label)
    ids = _ids(columns["id"], label)
    ex_dates = _ex_dates(columns["ex_date"], label)
    kinds = _kinds(columns["kind"], label)
    values = _values(columns["value"], kinds, label)
    order = np.lexsort((kinds, ex_dates, ids.astype(str)))
    ids, ex_dates, kinds, values = ids[order], ex_dates[order], kinds[order], values[order]
    same = (ids[1:] == ids[:-1]) & (ex_dates[1:] == ex_dates[:-1]) & (kinds[1:] == kinds[:-1])
    if same.any():
        at = int(np.flatnonzero(same)[0])
        rows = sorted([int(order[at]) + 1, int(order[at + 1]) + 1])
        raise InputError(
            f"{label}: two {kinds[at]}s of {printable(str(ids[at]))} on {ex_dates[at]} (rows {rows[0]} and {rows[1]}); "
            "give each action once"
        )
    return Actions(ids, ex_dates, kinds, values, label)
