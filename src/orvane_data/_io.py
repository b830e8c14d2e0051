"""Reading long tables of bars and writing frames: CSV (plain or compressed), Parquet, stdin and stdout.

Compression and format are taken from the file name, as pandas users expect:
``.csv``, ``.csv.gz``, ``.csv.bz2``, ``.csv.xz``, ``.csv.zst``, ``.csv.zip`` and
``.parquet``; ``-`` is stdin or stdout (CSV). pyarrow, where it is installed,
reads and writes CSV several times faster than pandas' own code and is the
only Parquet engine; without it CSV goes through pandas and Parquet is refused
with the name of the extra that brings it.

Every failure is an :class:`InputError` with a one-line message; writes go
to a temporary file beside the target and are renamed into place, so a
failed write leaves neither a partial file nor a damaged old one.
"""

from __future__ import annotations

import bz2
import csv
import gzip
import io
import lzma
import os
import sys
import tempfile
import zipfile
import zlib
from collections.abc import Collection, Iterator, Sequence
from contextlib import contextmanager
from importlib.util import find_spec
from typing import IO, Any, cast

import numpy as np
import pandas as pd

PARQUET_EXTRA = "pip install 'orvane_data[parquet]'"

COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}
OUTPUT_NAMES = ".csv, .csv.gz, .csv.bz2, .csv.xz, .csv.zst, .csv.zip, .parquet or -"

# The pyarrow CSV reader types these as text whatever they look like: the
# stamps are parsed by us (pyarrow would silently turn offsets into UTC),
# and identifiers such as 001 must not become numbers. Dictionary-encoding
# them gives integer codes per row and the distinct values once, which is
# what the reshape works on.
_TEXT_CODES = "dictionary<values=string, indices=int32>"


class InputError(ValueError):
    """Bad input: a one-line message naming what was seen and the option that changes it."""


def have_pyarrow() -> bool:
    return find_spec("pyarrow") is not None


def _need_pyarrow(what: str) -> None:
    if not have_pyarrow():
        raise InputError(f"{what} needs pyarrow: {PARQUET_EXTRA}")


def first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__


def _kind(name: str) -> tuple[str, str | None]:
    """The format ("csv" or "parquet") and compression of a file name."""
    lower = name.lower()
    if lower.endswith((".parquet", ".pq")):
        return "parquet", None
    stem, ext = os.path.splitext(lower)
    compression = COMPRESSIONS.get(ext)
    if compression is not None:
        lower = stem
    return ("csv" if lower.endswith(".csv") else "other"), compression


# ---------------------------------------------------------------------------
# Reading


@contextmanager
def _open_binary(path: str, compression: str | None, data: bytes | None) -> Iterator[IO[bytes]]:
    """A readable binary stream of the decompressed file (or of ``data``, stdin's bytes)."""
    if data is not None:
        yield io.BytesIO(data)
        return
    if compression is None:
        with open(path, "rb") as raw:
            yield raw
    elif compression == "gzip":
        with gzip.open(path, "rb") as stream:
            yield cast(IO[bytes], stream)
    elif compression == "bz2":
        with bz2.open(path, "rb") as stream:
            yield stream
    elif compression == "xz":
        with lzma.open(path, "rb") as stream:
            yield stream
    elif compression == "zstd":
        _need_pyarrow("reading .zst")
        import pyarrow as pa

        with pa.input_stream(path, compression="zstd") as stream:
            yield cast(IO[bytes], stream)
    else:
        with zipfile.ZipFile(path) as archive:
            members = [info for info in archive.infolist() if not info.is_dir()]
            if len(members) != 1:
                raise InputError(f"{path}: a .zip input must hold one file, this one holds {len(members)}")
            with archive.open(members[0]) as stream:
                yield stream


_READ_ERRORS: tuple[type[BaseException], ...] = (
    pd.errors.ParserError,
    pd.errors.EmptyDataError,
    UnicodeDecodeError,
    EOFError,
    zlib.error,
    lzma.LZMAError,
    zipfile.BadZipFile,
    gzip.BadGzipFile,
    csv.Error,
)


def _arrow_errors() -> tuple[type[BaseException], ...]:
    if not have_pyarrow():
        return ()
    import pyarrow as pa

    return (pa.ArrowException,)


class Source:
    """One input: a file name (or "-" for stdin, read once into memory), its header and its columns."""

    def __init__(self, path: str, sep: str = ",") -> None:
        self.label = "<stdin>" if path == "-" else path
        self.path = path
        self.sep = sep
        self._data: bytes | None = sys.stdin.buffer.read() if path == "-" else None
        self.format, self.compression = ("csv", None) if path == "-" else _kind(path)
        if self.format == "other":
            # Any name that is not Parquet is read as CSV, its compression
            # still taken from the extension.
            self.format = "csv"
        if self.format == "parquet":
            _need_pyarrow("reading Parquet")
        elif path != "-" and not os.path.isfile(path):
            raise InputError(f"{path}: {'is a directory' if os.path.isdir(path) else 'No such file or directory'}")

    @contextmanager
    def _errors(self) -> Iterator[None]:
        try:
            yield
        except InputError:
            raise
        except OSError as exc:
            raise InputError(f"{self.label}: {exc.strerror or first_line(exc)}") from None
        except _READ_ERRORS + _arrow_errors() as exc:
            raise InputError(f"{self.label}: not a readable {self.format} table ({first_line(exc)})") from None

    def header(self) -> list[str]:
        """The column names as the file has them."""
        with self._errors():
            if self.format == "parquet":
                import pyarrow.parquet as pq

                return list(pq.read_schema(self.path).names)
            with _open_binary(self.path, self.compression, self._data) as stream:
                text = io.TextIOWrapper(stream, encoding="utf-8-sig", newline="")
                try:
                    return next(csv.reader(text, delimiter=self.sep))
                except StopIteration:
                    raise InputError(f"{self.label}: empty file, no header") from None
                finally:
                    text.detach()

    def read(self, columns: Sequence[str], text: Collection[str]) -> pd.DataFrame:
        """The named columns; those in ``text`` as text (categorical where pyarrow reads them)."""
        with self._errors():
            if self.format == "parquet":
                import pyarrow.parquet as pq

                return cast(pd.DataFrame, pq.read_table(self.path, columns=list(columns)).to_pandas())
            if have_pyarrow():
                return self._read_csv_arrow(columns, text)
            with _open_binary(self.path, self.compression, self._data) as stream:
                return pd.read_csv(
                    stream,
                    sep=self.sep,
                    usecols=list(columns),
                    dtype={name: str for name in text},
                    encoding="utf-8-sig",
                    keep_default_na=False,
                    na_values=_NA_VALUES,
                )

    def _read_csv_arrow(self, columns: Sequence[str], text: Collection[str]) -> pd.DataFrame:
        import pyarrow as pa
        import pyarrow.csv as pa_csv

        codes = pa.dictionary(pa.int32(), pa.string())
        convert = pa_csv.ConvertOptions(
            include_columns=list(columns),
            column_types={name: codes for name in text},
            null_values=list(_NA_VALUES),
            strings_can_be_null=True,
            # Timestamps are ours to parse (see _TEXT_CODES); nothing else
            # in the table should be read as one.
            timestamp_parsers=[],
        )
        parse = pa_csv.ParseOptions(delimiter=self.sep)
        if self._data is not None:
            source: Any = pa.BufferReader(self._data)
        elif self.compression in ("gzip", "bz2", "zstd"):
            source = pa.input_stream(self.path, compression=self.compression)
        elif self.compression is None:
            source = self.path
        else:
            with _open_binary(self.path, self.compression, None) as stream:
                table = pa_csv.read_csv(stream, parse_options=parse, convert_options=convert)
            return cast(pd.DataFrame, table.to_pandas())
        table = pa_csv.read_csv(source, parse_options=parse, convert_options=convert)
        return cast(pd.DataFrame, table.to_pandas())


# What both readers take for an empty cell: pandas' and pyarrow's common
# spellings of a missing value.
_NA_VALUES = ("", "NA", "N/A", "n/a", "NaN", "nan", "NULL", "null", "None", "#N/A", "-NaN", "-nan", "<NA>")


# ---------------------------------------------------------------------------
# Writing


def _current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


# mkstemp creates its file readable by the owner only; a finished output
# gets the mode any other new file would get.
_FILE_MODE = 0o666 & ~_current_umask()


@contextmanager
def _atomic(target: str) -> Iterator[str]:
    """A temporary path beside ``target``, renamed onto it when the block succeeds and removed otherwise."""
    directory = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(directory):
        raise InputError(f"--out {target}: no such directory {directory}")
    if os.path.isdir(target):
        raise InputError(f"--out {target}: is a directory")
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.", suffix=".tmp")
    os.close(handle)
    try:
        yield temporary
        os.chmod(temporary, _FILE_MODE)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


@contextmanager
def _open_write(path: str, compression: str | None) -> Iterator[IO[bytes]]:
    if compression is None:
        with open(path, "wb") as raw:
            yield raw
    elif compression == "gzip":
        # Level 6, gzip's own default: level 9 costs several times the time
        # for a few percent.
        with gzip.open(path, "wb", compresslevel=6) as stream:
            yield cast(IO[bytes], stream)
    elif compression == "bz2":
        with bz2.open(path, "wb") as stream:
            yield stream
    elif compression == "xz":
        with lzma.open(path, "wb") as stream:
            yield stream
    elif compression == "zstd":
        _need_pyarrow("writing .zst")
        import pyarrow as pa

        with pa.output_stream(path, compression="zstd") as stream:
            yield cast(IO[bytes], stream)
    else:
        inner = os.path.basename(path)
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            with archive.open(inner, "w") as stream:
                yield stream


def write_frame(frame: pd.DataFrame, target: str | os.PathLike[str]) -> None:
    """Write ``frame`` atomically, the format chosen by the extension ("-": CSV on stdout)."""
    name = os.fspath(target)
    if name == "-":
        write_csv(frame, sys.stdout.buffer)
        sys.stdout.buffer.flush()
        return
    kind, compression = _kind(name)
    if kind == "other":
        raise InputError(f"--out {name}: unknown output format (give a name ending in {OUTPUT_NAMES})")
    if kind == "parquet":
        _need_pyarrow("writing Parquet")
    try:
        with _atomic(name) as temporary:
            if kind == "parquet":
                # pandas keeps DataFrame.attrs (orvane_meta) in the file's
                # schema metadata and restores it in read_parquet.
                frame.to_parquet(temporary, engine="pyarrow")
            else:
                with _open_write(temporary, compression) as stream:
                    write_csv(frame, stream)
    except OSError as exc:
        raise InputError(f"--out {name}: {exc.strerror or first_line(exc)}") from None


def _stamp_texts(level: pd.Index) -> np.ndarray[Any, Any]:
    if isinstance(level, pd.DatetimeIndex) and level.tz is None and (level == level.normalize()).all():
        return np.asarray(level.strftime("%Y-%m-%d"), dtype=object)
    return np.asarray(level.astype(str), dtype=object)


def write_csv(frame: pd.DataFrame, stream: IO[bytes]) -> None:
    """The frame as CSV: one column per index level, then one per frame column."""
    if not have_pyarrow():
        frame.to_csv(stream, encoding="utf-8")
        return
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    index = frame.index
    names: list[str] = []
    arrays: list[Any] = []
    levels = index.levels if isinstance(index, pd.MultiIndex) else [index]
    codes = index.codes if isinstance(index, pd.MultiIndex) else [np.arange(len(index))]
    for position, (level, level_codes) in enumerate(zip(levels, codes)):
        # Format each distinct label once and spread it over the rows.
        texts = _stamp_texts(level) if isinstance(level, pd.DatetimeIndex) else np.asarray(level.astype(str), dtype=object)
        arrays.append(pa.array(texts.take(np.asarray(level_codes)), type=pa.string()))
        name = index.names[position]
        names.append("" if name is None else str(name))
    for position, label in enumerate(frame.columns):
        arrays.append(pa.array(frame.iloc[:, position].to_numpy(), from_pandas=True))
        names.append(str(label))
    table = pa.Table.from_arrays(arrays, names=names)
    # Quote only where a label needs it; stamps and numbers never do.
    labels = [*names, *(str(v) for level in levels if not isinstance(level, pd.DatetimeIndex) for v in level)]
    plain = not any(ch in label for label in labels for ch in ',"\r\n')
    options = pa_csv.WriteOptions(quoting_style="none" if plain else "needed")
    pa_csv.write_csv(table, pa.PythonFile(stream, mode="w") if not _is_native(stream) else stream, write_options=options)


def _is_native(stream: object) -> bool:
    if not have_pyarrow():
        return False
    import pyarrow as pa

    return isinstance(stream, pa.NativeFile)
