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
import mmap
import os
import sys
import tempfile
import zipfile
import zlib
from collections.abc import Collection, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from importlib.util import find_spec
from typing import IO, Any, cast

import numpy as np
import pandas as pd

PARQUET_EXTRA = "pip install 'orvane_data[parquet]'"

COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}
OUTPUT_NAMES = ".csv, .csv.gz, .csv.bz2, .csv.xz, .csv.zst, .csv.zip, .parquet or -"

# The suffixes of a data file's name, longest first, so that x.csv.gz has
# the stem x.
DATA_SUFFIXES = tuple(
    sorted((*(f".csv{ext}" for ext in COMPRESSIONS), ".csv", ".parquet", ".pq"), key=len, reverse=True)
)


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


def stem(name: str) -> str:
    """The file name without its data suffix: ORVG for ORVG.csv, ORVG.csv.gz and ORVG.parquet.

    Other names are kept whole (ORV.B stays ORV.B): a suffix guessed off a
    name could cut a part of it that means something.
    """
    base = os.path.basename(name)
    lower = base.lower()
    for suffix in DATA_SUFFIXES:
        if lower.endswith(suffix) and len(base) > len(suffix):
            return base[: -len(suffix)]
    return base


# ---------------------------------------------------------------------------
# Reading


@contextmanager
def _codec_stream(path: str, compression: str | None, mode: str) -> Iterator[IO[bytes]]:
    """The file as a binary stream through its compression codec ("rb" or "wb"); zip is the callers'."""
    if compression is None:
        with open(path, mode) as raw:
            yield cast(IO[bytes], raw)
    elif compression == "gzip":
        # Level 6, gzip's own default, when writing: level 9 costs several
        # times the time for a few percent.
        with gzip.open(path, mode, compresslevel=6) as stream:
            yield cast(IO[bytes], stream)
    elif compression == "bz2":
        with bz2.open(path, mode) as stream:
            yield cast(IO[bytes], stream)
    elif compression == "xz":
        with lzma.open(path, mode) as stream:
            yield cast(IO[bytes], stream)
    else:
        _need_pyarrow(f"{'reading' if mode == 'rb' else 'writing'} .zst")
        import pyarrow as pa

        opener = pa.input_stream if mode == "rb" else pa.output_stream
        with opener(path, compression="zstd") as stream:
            yield cast(IO[bytes], stream)


@contextmanager
def _open_binary(path: str, compression: str | None, data: bytes | None) -> Iterator[IO[bytes]]:
    """A readable binary stream of the decompressed file (or of ``data``, stdin's bytes)."""
    if data is not None:
        yield io.BytesIO(data)
        return
    if compression != "zip":
        with _codec_stream(path, compression, "rb") as stream:
            yield stream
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

    def read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        """The named columns; those in ``text`` read as text whatever they look like."""
        with self._errors():
            if self.format == "parquet":
                import pyarrow.parquet as pq

                return _ArrowTable(pq.read_table(self.path, columns=list(columns)), self.label)
            if have_pyarrow():
                return _ArrowTable(self._read_csv_arrow(columns, text), self.label)
            with _open_binary(self.path, self.compression, self._data) as stream:
                frame = pd.read_csv(
                    stream,
                    sep=self.sep,
                    usecols=list(columns),
                    dtype={name: str for name in text},
                    encoding="utf-8-sig",
                    keep_default_na=False,
                    # identifiers such as NA are names, not missing values
                    na_values={name: list(_NA_VALUES) for name in columns if name not in text},
                )
            return _FrameTable(frame, self.label)

    def _read_csv_arrow(self, columns: Sequence[str], text: Collection[str]) -> Any:
        import pyarrow as pa
        import pyarrow.csv as pa_csv

        convert = pa_csv.ConvertOptions(
            include_columns=list(columns),
            # Dictionary-encoded: integer codes per row and each distinct
            # value once, which is what the reshape works on.
            column_types={name: pa.dictionary(pa.int32(), pa.string()) for name in text},
            null_values=list(_NA_VALUES),
            # Text is never missing (an identifier "NA" is a name); empty
            # stamps and identifiers are refused by the caller.
            strings_can_be_null=False,
            # Stamps are read by the caller (pyarrow would turn offsets into
            # UTC unseen); no other column is a timestamp.
            timestamp_parsers=[],
        )
        if (
            self.compression is None
            and self._data is None
            and os.path.getsize(self.path) >= _SPLIT_BYTES
            and not _has_quotes(self.path)
        ):
            return _read_csv_ranges(self.path, self.header(), pa_csv.ParseOptions(delimiter=self.sep), convert)
        # A quoted value may hold a line break: pyarrow must not cut its
        # blocks there, or a valid file reads as rows of the wrong width.
        parse = pa_csv.ParseOptions(delimiter=self.sep, newlines_in_values=True)
        if self._data is not None:
            source: Any = pa.BufferReader(self._data)
        elif self.compression in ("gzip", "bz2", "zstd"):
            source = pa.input_stream(self.path, compression=self.compression)
        elif self.compression is None:
            source = self.path
        else:
            with _open_binary(self.path, self.compression, None) as stream:
                return pa_csv.read_csv(stream, parse_options=parse, convert_options=convert)
        return pa_csv.read_csv(source, parse_options=parse, convert_options=convert)


# Plain files from this size on are read in ranges (see _read_csv_ranges).
_SPLIT_BYTES = 32 * 2**20
_RANGE_BYTES = 2**20


def _read_csv_ranges(path: str, names: Sequence[str], parse: Any, convert: Any) -> Any:
    """A large CSV file read as many ranges of whole lines, a few at a time in threads.

    pyarrow's own multithreaded reader holds about two and a half times
    the finished table at its peak; reading ranges of about a megabyte,
    each parsed on its own (pyarrow lets go of the interpreter lock while it
    parses), keeps only the ranges in flight beside the result, at the same
    speed. Every line break ends a row here, so the caller sends files
    that hold a quote anywhere to pyarrow's own reader instead.
    """
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    read = pa_csv.ReadOptions(column_names=list(names), use_threads=False)
    with open(path, "rb") as raw:
        descriptor = raw.fileno()
        size = os.fstat(descriptor).st_size
        header_end = _line_end(descriptor, 0, size)
        count = max(1, (size - header_end) // _RANGE_BYTES)
        starts = [header_end]
        for part in range(1, count):
            starts.append(_line_end(descriptor, max(starts[-1], header_end + (size - header_end) * part // count), size))
        bounds = [(start, end) for start, end in zip(starts, [*starts[1:], size]) if end > start]

        def one(bound: tuple[int, int]) -> Any:
            data = os.pread(descriptor, bound[1] - bound[0], bound[0])
            return pa_csv.read_csv(pa.py_buffer(data), read_options=read, parse_options=parse, convert_options=convert)

        with ThreadPoolExecutor(max_workers=_arrow_threads()) as pool:
            tables = list(pool.map(one, bounds))
    # Each range infers its own column types: an empty column is null in
    # one range, whole numbers are int64 in another; pyarrow promotes them.
    try:
        return pa.concat_tables(tables, promote_options="permissive")
    except pa.ArrowException:
        # Numbers in one range, text in another: keep the text, so that the
        # caller can name the value that is no number.
        return pa.concat_tables([_as_text(table, names) for table in tables], promote_options="permissive")


def _as_text(table: Any, names: Sequence[str]) -> Any:
    import pyarrow as pa

    for position, field in enumerate(table.schema):
        if not pa.types.is_dictionary(field.type) and not pa.types.is_string(field.type):
            table = table.set_column(position, field.name, table.column(position).cast(pa.string()))
    return table


def _has_quotes(path: str) -> bool:
    """Whether the file holds a double quote anywhere (a scan at memory speed)."""
    with open(path, "rb") as raw, mmap.mmap(raw.fileno(), 0, access=mmap.ACCESS_READ) as view:
        return view.find(b'"') >= 0


def _line_end(descriptor: int, position: int, size: int) -> int:
    """The offset just past the first line break at or after ``position`` (``size`` if none)."""
    while position < size:
        chunk = os.pread(descriptor, 65536, position)
        found = chunk.find(b"\n")
        if found >= 0:
            return position + found + 1
        position += len(chunk)
    return size


def _arrow_threads() -> int:
    """Threads for work done in Arrow: up to 8, and no more than Arrow's own
    pool has (OMP_NUM_THREADS sets it, as the batch mode does per worker)."""
    import pyarrow as pa

    return max(1, min(8, pa.cpu_count()))


# Row codes are int32: a table of bars has fewer than 2**31 rows and
# distinct values, and half the width of intp is half the memory per row.
Codes = np.ndarray[Any, np.dtype[np.int32]]


def _compact(codes: Codes, values: pd.Index) -> tuple[Codes, pd.Index]:
    """Drop the distinct values that no row uses (a stored dictionary may have them)."""
    used = np.bincount(codes[codes >= 0], minlength=len(values)) > 0
    if used.all():
        return codes, values
    remap = np.cumsum(used) - 1
    return np.where(codes >= 0, remap.take(codes), -1).astype(np.int32), values[used]


class Table:
    """The columns of a long table as read: text as codes and distinct values, fields as numbers."""

    def __init__(self, rows: int, label: str) -> None:
        self.rows, self.label = rows, label

    def text(self, name: str) -> tuple[Codes, pd.Index]:
        """Each row's position in the column's distinct values (-1: missing), and those values."""
        raise NotImplementedError

    def numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        """The column as float64, missing values NaN; the table lets go of it."""
        raise NotImplementedError

    def _from_pandas(self, column: pd.Series, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        if pd.api.types.is_datetime64_any_dtype(column.dtype) or pd.api.types.is_timedelta64_dtype(column.dtype):
            raise InputError(f"{self.label}: column {name!r} holds date-times, not numbers")
        if not pd.api.types.is_numeric_dtype(column.dtype) or pd.api.types.is_bool_dtype(column.dtype):
            numbers = pd.to_numeric(column, errors="coerce")
            bad = np.flatnonzero(numbers.isna().to_numpy() & column.notna().to_numpy())
            if bad.size:
                raise InputError(
                    f"{self.label}: column {name!r} holds values that are not numbers, such as {column.iloc[bad[0]]!r}"
                )
            column = numbers
        return column.to_numpy(dtype=np.float64, na_value=np.nan)


class _FrameTable(Table):
    def __init__(self, frame: pd.DataFrame, label: str) -> None:
        super().__init__(len(frame), label)
        self.frame = frame

    def text(self, name: str) -> tuple[Codes, pd.Index]:
        codes, uniques = pd.factorize(self.frame[name])
        return np.asarray(codes, dtype=np.int32), pd.Index(uniques)

    def numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        return self._from_pandas(self.frame.pop(name), name)


class _ArrowTable(Table):
    def __init__(self, table: Any, label: str) -> None:
        super().__init__(table.num_rows, label)
        self.columns = {name: table.column(name) for name in table.column_names}

    def text(self, name: str) -> tuple[Codes, pd.Index]:
        import pyarrow as pa
        import pyarrow.compute as pc

        column = self.columns[name]
        if not pa.types.is_dictionary(column.type):
            column = pc.dictionary_encode(column)
        column = column.unify_dictionaries()
        chunks = column.chunks
        if not chunks:
            return np.empty(0, dtype=np.int32), pd.Index([])
        codes = np.concatenate([chunk.indices.fill_null(-1).to_numpy() for chunk in chunks]).astype(np.int32, copy=False)
        return _compact(codes, pd.Index(chunks[0].dictionary.to_pandas()))

    def numbers(self, name: str) -> np.ndarray[Any, np.dtype[np.float64]]:
        import pyarrow as pa
        import pyarrow.compute as pc

        column = self.columns.pop(name)
        kind = column.type
        if pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_null(kind):
            return np.asarray(pc.cast(column, pa.float64()).to_numpy(), dtype=np.float64)
        return self._from_pandas(column.to_pandas(), name)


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


_TEMPORARY = ".tmp"


def temporary_of(name: str) -> str | None:
    """The output name whose temporary file ``name`` is (".x.parquet.k3j9_a2q.tmp": "x.parquet"), else None.

    A writer killed mid-write leaves its temporary file behind.
    """
    if not (name.startswith(".") and name.endswith(_TEMPORARY)):
        return None
    target, dot, _ = name[1 : -len(_TEMPORARY)].rpartition(".")  # mkstemp's random part has no dot
    return target if dot and target else None


@contextmanager
def _atomic(target: str) -> Iterator[str]:
    """A temporary path beside ``target``, renamed onto it when the block succeeds and removed otherwise."""
    directory = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(directory):
        raise InputError(f"--out {target}: no such directory {directory}")
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.", suffix=_TEMPORARY)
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
def _open_write(path: str, compression: str | None, target: str) -> Iterator[IO[bytes]]:
    """A stream into ``path``, compressed; an archive's one member is named after ``target`` (x.csv.zip: x.csv)."""
    if compression != "zip":
        with _codec_stream(path, compression, "wb") as stream:
            yield stream
    else:
        inner = os.path.basename(target).removesuffix(".zip")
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
    if os.path.isdir(name):
        raise InputError(f"--out {name}: is a directory")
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
                with _open_write(temporary, compression, name) as stream:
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
    levels = list(index.levels) if isinstance(index, pd.MultiIndex) else [index]
    codes = list(index.codes) if isinstance(index, pd.MultiIndex) else [np.arange(len(index))]
    names = ["" if name is None else str(name) for name in index.names]
    table = pa.Table.from_pandas(frame.set_axis(pd.RangeIndex(len(frame))), preserve_index=False)
    for position, (level, level_codes) in reversed(list(enumerate(zip(levels, codes)))):
        # Each distinct label formatted once and spread over the rows.
        texts = _stamp_texts(level)
        table = table.add_column(0, names[position], pa.array(texts.take(np.asarray(level_codes)), type=pa.string()))
    # Quote only where a label needs it; stamps and numbers never do.
    labels = [*table.column_names, *(str(v) for level in levels if not isinstance(level, pd.DatetimeIndex) for v in level)]
    plain = not any(ch in label for label in labels for ch in ',"\r\n')
    quoting = "none" if plain else "needed"

    # Parts of the table are formatted in threads (pyarrow lets go of the
    # interpreter lock) and written in order, a few parts in flight at once.
    workers = _arrow_threads()
    step = max(1, -(-table.num_rows // (workers * 4)))

    try:
        header_quoting = {"quoting_header": quoting}
        pa_csv.WriteOptions(**header_quoting)
    except TypeError:  # pyarrow before 21 quotes every header name
        header_quoting = {}

    def part(offset: int) -> Any:
        sink = pa.BufferOutputStream()
        options = pa_csv.WriteOptions(include_header=offset == 0, quoting_style=quoting, **header_quoting)
        pa_csv.write_csv(table.slice(offset, step), sink, write_options=options)
        return sink.getvalue()

    offsets = list(range(0, max(table.num_rows, 1), step))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for wave in range(0, len(offsets), workers):
            for data in pool.map(part, offsets[wave : wave + workers]):
                stream.write(memoryview(data))
