"""The first stage: an input, its format and the options that apply to it, its header and its columns.

An input is CSV (``.csv``, plain or compressed as :mod:`orvane_data.compression`
names it), Parquet (``.parquet``, ``.pq``), or ``-`` for CSV on stdin. A new
input format goes here: its name in :func:`data_format`, its reader in
:meth:`Source.header` and :meth:`Source.read`, and the options that apply to
it in :data:`orvane_data.options.APPLIES`.

pyarrow, where it is installed, reads CSV several times faster than pandas'
own code and is the only Parquet engine; without it CSV goes through pandas
and Parquet is refused with the name of the extra that brings it. Every
failure is an :class:`~orvane_data.errors.InputError` with a one-line message.
"""

from __future__ import annotations

import csv
import gzip
import io
import lzma
import os
import re
import sys
import threading
import zipfile
import zlib
from collections.abc import Collection, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass
from typing import IO, Any

import pandas as pd

from orvane_data import extras
from orvane_data.compression import COMPRESSIONS, codec_stream
from orvane_data.errors import InputError, first_line
from orvane_data.options import Options, header_names, number_format, refuse_inapplicable, separator
from orvane_data.table import NA_VALUES, ArrowTable, FrameTable, Table

__all__ = ["DATA_SUFFIXES", "RANGE_BYTES", "SPLIT_BYTES", "Source", "data_format", "input_format", "open_source", "stem"]

# The names of delimited text files: .csv, and the text files that tools
# export (.txt, .tsv with tabs, .dat, .prn), each also compressed.
TEXT_SUFFIXES = (".csv", ".txt", ".tsv", ".dat", ".prn")

# The suffixes of a data file's name, longest first, so that x.csv.gz has
# the stem x.
DATA_SUFFIXES = tuple(
    sorted(
        (*(text + ext for text in TEXT_SUFFIXES for ext in COMPRESSIONS), *TEXT_SUFFIXES, ".parquet", ".pq"),
        key=len,
        reverse=True,
    )
)


def data_format(name: str) -> tuple[str, str | None]:
    """The format ("csv", "parquet", or "other" for a name that is neither) and compression of a file name."""
    lower = name.lower()
    if lower.endswith((".parquet", ".pq")):
        return "parquet", None
    base, ext = os.path.splitext(lower)
    compression = COMPRESSIONS.get(ext)
    if compression is not None:
        lower = base
    return ("csv" if lower.endswith(TEXT_SUFFIXES) else "other"), compression


def input_format(path: str) -> str:
    """The format an input is read as: "parquet", else "csv" (stdin, and any name that is not Parquet)."""
    return "parquet" if path != "-" and data_format(path)[0] == "parquet" else "csv"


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


@contextmanager
def _open_binary(path: str, compression: str | None, data: bytes | None) -> Iterator[IO[bytes]]:
    """A readable binary stream of the decompressed file (or of ``data``, stdin's bytes)."""
    if data is not None:
        yield io.BytesIO(data)
        return
    if compression != "zip":
        with codec_stream(path, compression, "rb") as stream:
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
    if not extras.have_pyarrow():
        return ()
    import pyarrow as pa

    return (pa.ArrowException,)


# The first bytes of each compressed format, for streams that have no name to tell it.
_MAGIC = ((b"\x1f\x8b", "gzip"), (b"BZh", "bz2"), (b"\xfd7zXZ\x00", "xz"), (b"\x28\xb5\x2f\xfd", "zstd"))


def _decompressed(data: bytes, label: str) -> bytes:
    """A stream's bytes, decompressed where they start as a compressed format does."""
    import bz2
    import gzip

    for magic, compression in _MAGIC:
        if data.startswith(magic):
            try:
                if compression == "gzip":
                    return gzip.decompress(data)
                if compression == "bz2":
                    return bz2.decompress(data)
                if compression == "xz":
                    return lzma.decompress(data)
                extras.need_pyarrow("reading .zst")
                import pyarrow as pa

                with pa.input_stream(pa.py_buffer(data), compression="zstd") as stream:
                    return bytes(stream.read())
            except (OSError, EOFError, lzma.LZMAError, ValueError) as exc:
                raise InputError(f"{label}: not a readable {compression} stream ({first_line(exc)})") from None
    return data


@dataclass(frozen=True)
class Layout:
    """How a CSV file is written, beyond its delimiter."""

    names: list[str] | None = None  # the columns of a file without a header
    skip_rows: int = 0  # lines before the header (or before the data, with names)
    decimal: str = "."
    thousands: str | None = None
    na_values: tuple[str, ...] = ()  # texts that mean missing, besides the usual ones


def open_source(path: str, options: Options) -> Source:
    """The input at ``path`` ("-": stdin), refusing the options that do not apply to its format."""
    decimal, thousands, missing = number_format(options)
    layout = Layout(
        names=header_names(options),
        skip_rows=options.skip_rows or 0,
        decimal=decimal,
        thousands=thousands,
        na_values=tuple(missing),
    )
    sep = separator(options.sep) if options.sep is not None or not _tab_separated(path) else "\t"
    if sep in (decimal, thousands):
        raise InputError(f"--sep {sep!r} is also the numbers' decimal mark or thousands separator: give another one")
    source = Source(path, sep, layout)
    refuse_inapplicable(options, source.format, source.label)
    return source


def _tab_separated(path: str) -> bool:
    """Whether the name is a .tsv file's (compressed or not), whose delimiter is a tab unless --sep says."""
    lower = path.lower()
    ext = os.path.splitext(lower)[1]
    return (lower[: -len(ext)] if ext in COMPRESSIONS else lower).endswith(".tsv")


class Source:
    """One input: a file name (or "-" for stdin, read once into memory), its header and its columns."""

    def __init__(self, path: str, sep: str = ",", layout: Layout = Layout()) -> None:
        self.label = "<stdin>" if path == "-" else path
        self.path = path
        self.sep = sep
        self.layout = layout
        # Any name that is not Parquet is read as CSV, its compression still
        # taken from the extension.
        self.format = input_format(path)
        self.compression = None if path == "-" else data_format(path)[1]
        self._data: bytes | None = None
        if self.format == "parquet":
            extras.need_pyarrow("reading Parquet")
        if path == "-":
            self._data = _decompressed(sys.stdin.buffer.read(), self.label)
        elif not os.path.isfile(path):
            if os.path.isdir(path):
                raise InputError(f"{path}: is a directory")
            if not os.path.exists(path):
                raise InputError(f"{path}: No such file or directory")
            # A named pipe or a process substitution (<(zcat x.csv.gz)):
            # read once, as stdin is, its compression told by its first bytes.
            with self._errors(), open(path, "rb") as stream:
                self._data = _decompressed(stream.read(), self.label)
            self.format, self.compression = "csv", None

    @property
    def header_lines(self) -> int:
        """The lines before the data: those skipped, and the header unless the names are given."""
        return self.layout.skip_rows + (0 if self.layout.names is not None else 1)

    @property
    def named(self) -> bool:
        """Whether the input has a file name (stdin and a process substitution, /dev/fd/N, have none)."""
        return self.path != "-" and not self.path.startswith(("/dev/fd/", "/proc/self/fd/"))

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

    @contextmanager
    def binary(self) -> Iterator[IO[bytes]]:
        """The input's decompressed bytes as a stream, a failed read refused as the input's (InputError)."""
        with self._errors(), _open_binary(self.path, self.compression, self._data) as stream:
            yield stream

    def header(self) -> list[str]:
        """The column names as the file has them."""
        with self._errors():
            if self.format == "parquet":
                import pyarrow.parquet as pq

                return list(pq.read_schema(self.path).names)
            if self.layout.names is not None:
                return list(self.layout.names)
            with _open_binary(self.path, self.compression, self._data) as stream:
                text = io.TextIOWrapper(stream, encoding="utf-8-sig", newline="")
                # A header is read whole however long its names are.
                limit = csv.field_size_limit(sys.maxsize)
                try:
                    rows = csv.reader(text, delimiter=self.sep)
                    for _ in range(self.layout.skip_rows):
                        next(rows)
                    return next(rows)
                except StopIteration:
                    raise InputError(f"{self.label}: empty file, no header") from None
                finally:
                    csv.field_size_limit(limit)
                    text.detach()

    def read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        """The named columns; those in ``text`` read as text whatever they look like."""
        with self._errors():
            if self.format == "parquet":
                import pyarrow.parquet as pq

                return ArrowTable(pq.read_table(self.path, columns=list(columns)), self.label)
            if extras.have_pyarrow():
                import pyarrow as pa

                try:
                    table = self._read_csv_arrow(columns, text)
                    # What the parse left behind goes back now, not at the end.
                    extras.release_arrow_memory()
                    return ArrowTable(table, self.label, self.layout.decimal, self.layout.thousands)
                except pa.ArrowInvalid as exc:
                    if _failed_column(exc, self.header()) is None:
                        raise
                    raise self._not_a_number([name for name in columns if name not in text]) from None
            layout = self.layout
            with _open_binary(self.path, self.compression, self._data) as stream:
                frame = pd.read_csv(
                    stream,
                    sep=self.sep,
                    usecols=list(columns),
                    # The bar fields too are read as text and taken apart by
                    # the table, by the same rules as pyarrow's are.
                    dtype=str,
                    encoding="utf-8-sig",
                    keep_default_na=False,
                    # identifiers such as NA are names, not missing values
                    na_values={name: [*NA_VALUES, *layout.na_values] for name in columns if name not in text},
                    skiprows=layout.skip_rows,
                    header=None if layout.names is not None else "infer",
                    names=layout.names,
                )
            return FrameTable(frame, self.label, layout.decimal, layout.thousands)

    def _not_a_number(self, names: list[str]) -> InputError:
        """The refusal of bar columns that pyarrow could not read as numbers: the first such value and row.

        The columns are read again as text and looked at in the header's
        order, so that the value named is the same whichever part of the
        file the reader met first.
        """
        table = FrameTable(
            self._read_csv_arrow(names, (), as_text=True).to_pandas(), self.label, self.layout.decimal,
            self.layout.thousands,
        )
        for name in names:
            table.numbers(name)
        return InputError(f"{self.label}: columns {', '.join(map(repr, names))} hold values that are not numbers")

    def _read_csv_arrow(self, columns: Sequence[str], text: Collection[str], as_text: bool = False) -> Any:
        import pyarrow as pa
        import pyarrow.csv as pa_csv

        convert = pa_csv.ConvertOptions(
            include_columns=list(columns),
            # Dictionary-encoded: integer codes per row and each distinct
            # value once, which is what the reshape works on. The bar fields
            # are read as decimal numbers and nothing else: pyarrow would
            # otherwise take true/false for a column of booleans and 0x10
            # for the number 16.
            column_types={
                name: pa.dictionary(pa.int32(), pa.string())
                if name in text
                # pyarrow knows no thousands separator: such numbers are
                # read as text and taken apart by the table.
                else pa.string() if as_text or self.layout.thousands is not None else pa.float64()
                for name in columns
            },
            null_values=[*NA_VALUES, *self.layout.na_values],
            decimal_point=self.layout.decimal,
            # Text is never missing (an identifier "NA" is a name); empty
            # stamps and identifiers are refused by the caller.
            strings_can_be_null=as_text or self.layout.thousands is not None,
            # Stamps are read by the caller (pyarrow would turn offsets into
            # UTC unseen); no other column is a timestamp.
            timestamp_parsers=[],
        )
        # pyarrow parses in blocks, each of which must hold whole lines: a
        # line (or a quoted field) longer than a block is read again with
        # larger blocks, up to the largest pyarrow takes.
        for block in _BLOCK_BYTES:
            try:
                return self._read_csv_blocks(convert, block)
            except pa.ArrowInvalid as exc:
                # A header longer than a block looks like no header at all.
                if "straddling" not in str(exc) and "cannot infer number of columns" not in str(exc):
                    raise
        raise InputError(
            f"{self.label}: a line or field is longer than {_BLOCK_BYTES[-1] // 2**20:,} MiB, the most that one read "
            "of a CSV line can take"
        )

    def _read_csv_blocks(self, convert: Any, block: int) -> Any:
        import pyarrow as pa
        import pyarrow.csv as pa_csv

        if self.compression is None and self._data is None and os.path.getsize(self.path) >= SPLIT_BYTES:
            try:
                return _read_csv_ranges(
                    self.path, self.header(), pa_csv.ParseOptions(delimiter=self.sep), convert, block,
                    self.header_lines,
                )
            except _QuotedValue:
                pass  # read whole, below
        # A quoted value may hold a line break: pyarrow must not cut its
        # blocks there, or a valid file reads as rows of the wrong width.
        parse = pa_csv.ParseOptions(delimiter=self.sep, newlines_in_values=True)
        read = pa_csv.ReadOptions(block_size=block, skip_rows=self.layout.skip_rows, column_names=self.layout.names)
        if self._data is not None:
            source: Any = pa.BufferReader(self._data)
        elif self.compression in ("gzip", "bz2", "zstd"):
            source = pa.input_stream(self.path, compression=self.compression)
        elif self.compression is None:
            source = self.path
        else:
            with _open_binary(self.path, self.compression, None) as stream:
                return pa_csv.read_csv(stream, read_options=read, parse_options=parse, convert_options=convert)
        return pa_csv.read_csv(source, read_options=read, parse_options=parse, convert_options=convert)


# The block sizes the CSV reader tries, in turn: pyarrow's own first.
_BLOCK_BYTES = (2**20, 2**24, 2**28, 2**31 - 1)

# Plain files from this size on are read in ranges of about this many bytes
# (see _read_csv_ranges).
SPLIT_BYTES = 32 * 2**20
RANGE_BYTES = 2**20


class _QuotedValue(Exception):
    """A data line holds a double quote: a line break may then be inside a value, not a row's end."""


def _read_csv_ranges(
    path: str, names: Sequence[str], parse: Any, convert: Any, block: int, header_lines: int = 1
) -> Any:
    """A large CSV file read as many ranges of whole lines, a few at a time in threads.

    pyarrow's own multithreaded reader holds about two and a half times
    the finished table at its peak; reading ranges of about a megabyte,
    each parsed on its own (pyarrow lets go of the interpreter lock while it
    parses), keeps only the ranges in flight beside the result, at the same
    speed. Every line break ends a row here, so a file with a quote in any
    data line raises _QuotedValue, for the caller to read it whole with
    pyarrow's own reader. Each range looks for a quote in the bytes it has
    read anyway: no pass of its own over the file. A quoted header (as
    pyarrow's own writer makes) is read by the csv module, and counts only
    when its quotes are unbalanced (a name with a line break in it).
    """
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    read = pa_csv.ReadOptions(column_names=list(names), use_threads=False, block_size=block)
    with open(path, "rb") as raw:
        descriptor = raw.fileno()
        size = os.fstat(descriptor).st_size
        header_end = 0
        for _ in range(header_lines):
            header_end = _line_end(descriptor, header_end, size)
        if os.pread(descriptor, header_end, 0).count(b'"') % 2 == 1:
            raise _QuotedValue
        count = max(1, (size - header_end) // RANGE_BYTES)
        starts = [header_end]
        for part in range(1, count):
            starts.append(_line_end(descriptor, max(starts[-1], header_end + (size - header_end) * part // count), size))
        bounds = [(start, end) for start, end in zip(starts, [*starts[1:], size]) if end > start]
        quoted = threading.Event()

        def one(bound: tuple[int, int]) -> Any:
            if quoted.is_set():
                return None  # the file is read whole anyway
            data = os.pread(descriptor, bound[1] - bound[0], bound[0])
            if b'"' in data:
                quoted.set()
                return None
            try:
                return pa_csv.read_csv(
                    pa.py_buffer(data), read_options=read, parse_options=parse, convert_options=convert
                )
            except pa.ArrowException as exc:
                # Kept until every range is in: with a quote elsewhere in
                # the file, the whole-file reader is the one to tell.
                return exc

        with ThreadPoolExecutor(max_workers=extras.arrow_threads()) as pool:
            tables = list(pool.map(one, bounds))
    if quoted.is_set():
        raise _QuotedValue
    failed = next((table for table in tables if isinstance(table, BaseException)), None)
    if failed is not None:
        raise failed
    # Each range infers its own column types: an empty column is null in
    # one range, whole numbers are int64 in another; pyarrow promotes them.
    try:
        return pa.concat_tables(tables, promote_options="permissive")
    except pa.ArrowException:
        # Numbers in one range, text in another: keep the text, so that the
        # caller can name the value that is no number.
        return pa.concat_tables([_as_text(table) for table in tables], promote_options="permissive")


def _as_text(table: Any) -> Any:
    import pyarrow as pa

    for position, field in enumerate(table.schema):
        if not pa.types.is_dictionary(field.type) and not pa.types.is_string(field.type):
            table = table.set_column(position, field.name, table.column(position).cast(pa.string()))
    return table


def _failed_column(exc: BaseException, header: Sequence[str]) -> str | None:
    """The column that a pyarrow conversion error names ("In CSV column #3: CSV conversion error ..."), if any."""
    found = re.search(r"In CSV column #(\d+): (?:Row #\d+: )?CSV conversion error", str(exc))
    if found is None or int(found.group(1)) >= len(header):
        return None
    return header[int(found.group(1))]


def _line_end(descriptor: int, position: int, size: int) -> int:
    """The offset just past the first line break at or after ``position`` (``size`` if none)."""
    while position < size:
        chunk = os.pread(descriptor, 65536, position)
        found = chunk.find(b"\n")
        if found >= 0:
            return position + found + 1
        position += len(chunk)
    return size
