"""A long table's columns as read: text as codes into its distinct values, bar fields as numbers.

The stages after the reader work on this model only, whichever reader made
it: pyarrow's (dictionary-encoded text, Arrow arrays) or pandas' (a frame).
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError, first_line
from orvane_data.extras import release_arrow_memory

__all__ = ["DECIMAL", "NA_VALUES", "ArrowTable", "Codes", "FrameTable", "Table"]

# Row codes are int32: a table of bars has fewer than 2**31 rows and
# distinct values, and half the width of intp is half the memory per row.
Codes = np.ndarray[Any, np.dtype[np.int32]]

# A number as a file may write it: decimal, with an optional sign, fraction
# and exponent, in ASCII digits. Other bases (0x10), words (true, Infinity),
# other scripts' digits and thousands separators are no numbers here.
DECIMAL = r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?"

# What both readers take for an empty cell: pandas' and pyarrow's common
# spellings of a missing value.
NA_VALUES = ("", "NA", "N/A", "n/a", "NaN", "nan", "NULL", "null", "None", "#N/A", "-NaN", "-nan", "<NA>")


def _compact(codes: Codes, values: pd.Index) -> tuple[Codes, pd.Index]:
    """Drop the distinct values that no row uses (a stored dictionary may have them)."""
    used = np.zeros(len(values), dtype=bool)
    used[codes[codes >= 0] if codes.size and int(codes.min()) < 0 else codes] = True
    if used.all():
        return codes, values
    remap = np.cumsum(used) - 1
    return np.where(codes >= 0, remap.take(codes), -1).astype(np.int32), values[used]


class Table:
    """The columns of a long table as read: text as codes and distinct values, fields as numbers."""

    def __init__(
        self, rows: int, label: str, decimal: str = ".", thousands: str | None = None,
        missing: tuple[str, ...] = NA_VALUES,
    ) -> None:
        self.rows, self.label = rows, label
        # How the numbers that are read as text are written (a CSV file's
        # --decimal and --thousands), and the texts that mean a missing one.
        self.decimal, self.thousands, self.missing = decimal, thousands, missing

    def text(self, name: str) -> tuple[Codes, pd.Index]:
        """Each row's position in the column's distinct values (-1: missing), and those values."""
        with self._reading(name):
            return self._text(name)

    def numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        """The column as float64, missing values NaN; the table lets go of it."""
        with self._reading(name):
            return self._numbers(name)

    def _text(self, name: str) -> tuple[Codes, pd.Index]:
        raise NotImplementedError

    def _numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        raise NotImplementedError

    @contextmanager
    def _reading(self, name: str) -> Iterator[None]:
        """What a column's values make the readers raise, as one line naming the input and the column."""
        try:
            yield
        except InputError:
            raise
        except (UnicodeDecodeError, pd.errors.OutOfBoundsDatetime, OverflowError) as exc:
            raise InputError(f"{self.label}: column {name!r} cannot be read: {first_line(exc)}") from None
        except Exception as exc:
            if type(exc).__module__.startswith("pyarrow"):
                raise InputError(f"{self.label}: column {name!r} cannot be read: {first_line(exc)}") from None
            raise

    def filled_text(self, name: str, what: str) -> tuple[Codes, pd.Index]:
        """:meth:`text`, refusing a column with an empty or blank value (of ``what``: "dates", ...)."""
        codes, values = self.text(name)
        empty = np.asarray(values.isna(), dtype=bool)
        if values.dtype == object or pd.api.types.is_string_dtype(values.dtype):
            with self._reading(name):
                empty |= np.asarray(values.astype(str).str.strip() == "", dtype=bool)
        if (codes < 0).any() or empty[codes].any():
            raise InputError(f"{self.label}: column {name!r} has empty {what}")
        return codes, values

    def _from_pandas(self, column: pd.Series, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        if pd.api.types.is_datetime64_any_dtype(column.dtype) or pd.api.types.is_timedelta64_dtype(column.dtype):
            raise InputError(f"{self.label}: column {name!r} holds date-times, not numbers")
        if pd.api.types.is_bool_dtype(column.dtype):
            # true/false is no price: a 1 or 0 taken from it would look right.
            row = int(np.flatnonzero(column.notna().to_numpy())[0]) if column.notna().any() else 0
            raise InputError(
                f"{self.label}: column {name!r} holds values that are not numbers, such as {column.iloc[row]!r} "
                f"in row {row + 1} (a true/false column)"
            )
        if not pd.api.types.is_numeric_dtype(column.dtype):
            column = self._parsed(column, name)
        return self.checked(column.to_numpy(dtype=np.float64, na_value=np.nan), name)

    def _parsed(self, column: pd.Series, name: str) -> pd.Series:
        """Text as numbers, written in decimal only: no other base, no true/false, no words."""
        text = column.astype("string").str.strip()
        text = text.mask(text.isin(self.missing))
        if self.thousands is not None:
            self._grouped_by_three(text, column, name)
            text = text.str.replace(self.thousands, "", regex=False)
        # With another decimal mark, a point is no mark at all (as Arrow's reader has it), unless it groups thousands.
        pointed = (
            text.str.contains(".", regex=False).fillna(False).to_numpy(dtype=bool)
            if self.decimal != "." and self.thousands != "." else None
        )
        if self.decimal != ".":
            text = text.str.replace(self.decimal, ".", regex=False)
        number = text.str.fullmatch(DECIMAL).fillna(True).to_numpy(dtype=bool)
        if pointed is not None:
            number &= ~pointed
        if not number.all():
            row = int(np.flatnonzero(~number)[0])
            value = column.iloc[row]
            if str(value).strip().lower().lstrip("+-") in ("inf", "infinity"):
                raise InputError(
                    f"{self.label}: column {name!r} holds values that are not finite numbers, such as "
                    f"{float(str(value).strip())} in row {row + 1}"
                )
            raise InputError(
                f"{self.label}: column {name!r} holds values that are not numbers, such as {value!r} "
                f"in row {row + 1}{self._hint(str(value))}"
            )
        return pd.to_numeric(text.astype(object).where(text.notna(), None), errors="raise").astype(np.float64)

    def _grouped_by_three(self, text: pd.Series, column: pd.Series, name: str) -> None:
        """Refuse a number whose thousands separator does not group three digits (1,5 or 1,2,3 with --thousands ',')."""
        assert self.thousands is not None
        mark, point = re.escape(self.thousands), re.escape(self.decimal)
        grouped = rf"[+-]?[0-9]{{1,3}}(?:{mark}[0-9]{{3}})+(?:{point}[0-9]*)?(?:[eE][+-]?[0-9]+)?"
        wrong = (text.str.contains(mark, regex=True) & ~text.str.fullmatch(grouped)).fillna(False).to_numpy(dtype=bool)
        if wrong.any():
            row = int(np.flatnonzero(wrong)[0])
            raise InputError(
                f"{self.label}: column {name!r} holds {column.iloc[row]!r} in row {row + 1}, whose thousands "
                f"separator {self.thousands!r} does not group three digits (--thousands {self.thousands!r})"
            )

    def _hint(self, value: str) -> str:
        """The option a number written another way needs: a decimal comma (31,20), thousands (54,999,300)."""
        text = value.strip()
        if self.thousands is None and re.fullmatch(r"[+-]?\d{1,3}(?:([,.' ])\d{3})(?:\1\d{3})*(?:[.,]\d+)?", text):
            mark = re.search(r"[,.' ]", text)
            if mark is not None and (mark.group(0) != "," or text.count(",") > 1 or "." in text):
                return f"; give --thousands {mark.group(0)!r}"
            if mark is not None:
                return "; give --decimal ',' if it is a decimal comma, or --thousands ','"
        if self.decimal == "." and re.fullmatch(r"[+-]?\d*,\d+", text):
            return "; give --decimal ','"
        if self.decimal != "." and self.thousands != "." and re.fullmatch(r"[+-]?\d*\.\d+", text):
            return f"; --decimal {self.decimal!r} reads a point as no mark: leave it out for these numbers"
        return ""

    def checked(self, values: np.ndarray[Any, np.dtype[np.float64]], name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        """``values``, refusing one that is not finite (inf, or a number too large for a float, such as 1e400)."""
        infinite = np.isinf(values)
        if infinite.any():
            row = int(np.flatnonzero(infinite)[0])
            raise InputError(
                f"{self.label}: column {name!r} holds values that are not finite numbers, such as {values[row]} "
                f"in row {row + 1}"
            )
        return values


class FrameTable(Table):
    """The columns of a frame that pandas' own reader made."""

    def __init__(
        self, frame: pd.DataFrame, label: str, decimal: str = ".", thousands: str | None = None,
        missing: tuple[str, ...] = NA_VALUES,
    ) -> None:
        super().__init__(len(frame), label, decimal, thousands, missing)
        self.frame = frame

    def _text(self, name: str) -> tuple[Codes, pd.Index]:
        codes, uniques = pd.factorize(self.frame[name])
        return np.asarray(codes, dtype=np.int32), pd.Index(uniques)

    def _numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        return self._from_pandas(self.frame.pop(name), name)


class ArrowTable(Table):
    """The columns of a pyarrow table (CSV or Parquet)."""

    def __init__(
        self, table: Any, label: str, decimal: str = ".", thousands: str | None = None,
        missing: tuple[str, ...] = NA_VALUES,
    ) -> None:
        super().__init__(table.num_rows, label, decimal, thousands, missing)
        self.columns = {name: table.column(name) for name in table.column_names}

    def _text(self, name: str) -> tuple[Codes, pd.Index]:
        import pyarrow as pa
        import pyarrow.compute as pc

        column = self.columns[name]
        if pa.types.is_binary(column.type) or pa.types.is_large_binary(column.type):
            column = pc.cast(column, pa.string())  # refuses bytes that are no UTF-8 text
        if not pa.types.is_dictionary(column.type):
            column = pc.dictionary_encode(column)
        column = column.unify_dictionaries()
        chunks = column.chunks
        if not chunks:
            return np.empty(0, dtype=np.int32), pd.Index([])
        codes = np.concatenate([chunk.indices.fill_null(-1).to_numpy() for chunk in chunks]).astype(np.int32, copy=False)
        values = pd.Index(chunks[0].dictionary.to_pandas())
        del column, chunks
        release_arrow_memory()  # the encoding's and the copies' memory
        return _compact(codes, values)

    def _numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        import pyarrow as pa
        import pyarrow.compute as pc

        column = self.columns.pop(name)
        kind = column.type
        if pa.types.is_integer(kind):
            # A whole number above 2**53 takes the nearest float64, as the
            # same number written in a CSV file does: every number of the
            # frame is a float64, whatever the input's format.
            column = pc.cast(column, pa.float64(), safe=False)
        if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_null(kind):
            values = np.asarray(pc.cast(column, pa.float64(), safe=False).to_numpy(), dtype=np.float64)
            del column
            release_arrow_memory()
            return self.checked(values, name)
        return self._from_pandas(column.to_pandas(), name)
