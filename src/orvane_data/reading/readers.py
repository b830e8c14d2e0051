"""The readers: one class per way of reading an input, each giving its header and the columns asked for.

:class:`ParquetReader` reads Parquet through pyarrow. CSV is read by
:class:`ArrowCsvReader` (pyarrow's own reader, several times faster than
pandas'), by :class:`ArrowRangeReader` for a large plain file (ranges of
whole lines parsed side by side, which holds far less memory at its peak)
or by :class:`PandasCsvReader` where pyarrow is not installed. All of them
give a :class:`~orvane_data.reading.table.Table` and read by the same rules: the
text columns as text whatever they look like, the bar fields as decimal
numbers only. :func:`orvane_data.reading.source.reader_for` picks one.
"""

from __future__ import annotations

import codecs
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
from typing import IO, Any

import pandas as pd

from orvane_data import extras
from orvane_data.reading.compression import codec_stream
from orvane_data.errors import InputError, first_line
from orvane_data.reading.formats import CSV, PARQUET, Format
from orvane_data.reading.options import CsvLayout
from orvane_data.reading.table import NA_VALUES, ArrowTable, FrameTable, Table

__all__ = [
    "RANGE_BYTES",
    "SPLIT_BYTES",
    "ArrowCsvReader",
    "ArrowRangeReader",
    "PandasCsvReader",
    "ParquetReader",
    "Reader",
    "failing_as",
    "large_plain_file",
    "open_binary",
]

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


@contextmanager
def failing_as(label: str, form: str, decoding: bool = True) -> Iterator[None]:
    """What reading an input raises, as one line naming the input (a text that does not decode is left to the
    reader, which names its line, unless ``decoding``)."""
    try:
        yield
    except InputError:
        raise
    except UnicodeDecodeError:
        if not decoding:
            raise
        raise InputError(f"{label}: not readable as text in its encoding; give --encoding") from None
    except OSError as exc:
        raise InputError(f"{label}: {exc.strerror or first_line(exc)}") from None
    except _READ_ERRORS + _arrow_errors() as exc:
        raise InputError(f"{label}: not a readable {form} table ({first_line(exc)})") from None


@contextmanager
def open_binary(path: str, compression: str | None, data: bytes | None) -> Iterator[IO[bytes]]:
    """A readable binary stream of the decompressed file (or of ``data``, a stream's bytes)."""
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


class Reader:
    """One input's reader: its header, and the columns asked for as a :class:`~orvane_data.reading.table.Table`."""

    format: Format = CSV

    def __init__(
        self, path: str, label: str, layout: CsvLayout, *, sep: str = ",", compression: str | None = None,
        data: bytes | None = None, encoding: str = "utf-8",
    ) -> None:
        self.path, self.label, self.layout, self.sep = path, label, layout, sep
        self.compression, self.data = compression, data
        # The text's encoding, as a codec names it: --encoding, else what the
        # byte-order mark says, else UTF-8.
        self.encoding = encoding
        self.named = path != "-"  # whether the input has a file name; the source says

    @property
    def _codec(self) -> str:
        """The codec the text is decoded with: UTF-8 without the byte-order mark some tools write first."""
        return "utf-8-sig" if self.encoding == "utf-8" else self.encoding

    def not_in_encoding(self) -> InputError:
        """The refusal of text that is not in the input's encoding: the line of the first bad bytes."""
        decoder = codecs.getincrementaldecoder(self._codec)()
        line = 1
        with self.binary() as stream:
            while chunk := stream.read(2**20):
                pending = decoder.getstate()[0]
                try:
                    line += decoder.decode(chunk).count("\n")
                except UnicodeDecodeError as exc:
                    data = pending + chunk
                    line += data[: exc.start].decode(self._codec, errors="replace").count("\n")
                    shown = "UTF-8" if self.encoding == "utf-8" else self.encoding
                    return InputError(
                        f"{self.label}: line {line} holds {data[exc.start:exc.end]!r}, which is no {shown} text; "
                        "give --encoding with the file's encoding (such as --encoding latin-1 or cp1252)"
                    )
        return InputError(f"{self.label}: not readable as {self.encoding} text; give --encoding with the file's encoding")

    @property
    def _missing(self) -> tuple[str, ...]:
        """The texts that mean a missing value: the usual ones and --na-values."""
        return (*NA_VALUES, *self.layout.na_values)

    @property
    def header_lines(self) -> int:
        """The lines before the data: those skipped, and the header unless the names are given."""
        return self.layout.skip_rows + (0 if self.layout.names is not None else 1)

    @contextmanager
    def binary(self) -> Iterator[IO[bytes]]:
        """The input's decompressed bytes as a stream, a failed read refused as the input's (InputError)."""
        with failing_as(self.label, self.format.name), open_binary(self.path, self.compression, self.data) as stream:
            yield stream

    def header(self) -> list[str]:
        """The column names as the file has them."""
        if self.layout.names is not None:
            return list(self.layout.names)
        try:
            return self._header()
        except UnicodeDecodeError:
            raise self.not_in_encoding() from None

    def first_rows(self, count: int) -> list[list[str]]:
        """Up to ``count`` rows after the header (the first rows, with --names), for the hints; none unreadable."""
        try:
            with open_binary(self.path, self.compression, self.data) as stream:
                text = io.TextIOWrapper(stream, encoding=self._codec, errors="replace", newline="")
                limit = csv.field_size_limit(sys.maxsize)
                try:
                    rows = csv.reader(text, delimiter=self.sep)
                    for _ in range(self.header_lines):
                        next(rows, None)
                    return [row for _, row in zip(range(count), rows)]
                finally:
                    csv.field_size_limit(limit)
                    text.detach()
        except (OSError, csv.Error, EOFError, zlib.error, lzma.LZMAError, zipfile.BadZipFile, InputError):
            return []

    def _header(self) -> list[str]:
        with open_binary(self.path, self.compression, self.data) as stream:
            text = io.TextIOWrapper(stream, encoding=self._codec, newline="")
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

    def of_bytes(self, data: bytes) -> Reader:
        """A reader of the same kind and layout over ``data`` (a part of this input's text, its header first)."""
        kind = ArrowCsvReader if isinstance(self, ArrowCsvReader) else type(self)
        return kind(self.path, self.label, self.layout, sep=self.sep, data=data, encoding=self.encoding)

    def read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        """The named columns; those in ``text`` read as text whatever they look like."""
        try:
            with failing_as(self.label, self.format.name, decoding=False):
                return self._read(columns, text)
        except UnicodeDecodeError:
            raise self.not_in_encoding() from None

    def _read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        raise NotImplementedError


class ParquetReader(Reader):
    """A Parquet file, read by columns through pyarrow."""

    format = PARQUET

    def first_rows(self, count: int) -> list[list[str]]:
        return []

    def header(self) -> list[str]:
        import pyarrow.parquet as pq

        with failing_as(self.label, self.format.name):
            return list(pq.read_schema(self.path).names)

    def _read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        import pyarrow.parquet as pq

        return ArrowTable(pq.read_table(self.path, columns=list(columns)), self.label)


class PandasCsvReader(Reader):
    """CSV through pandas' own reader, where pyarrow is not installed."""

    def _read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        layout = self.layout
        with open_binary(self.path, self.compression, self.data) as stream:
            frame = pd.read_csv(
                stream,
                sep=self.sep,
                usecols=list(columns),
                # The bar fields too are read as text and taken apart by
                # the table, by the same rules as pyarrow's are.
                dtype=str,
                encoding=self._codec,
                keep_default_na=False,
                # identifiers such as NA are names, not missing values
                na_values={name: [*NA_VALUES, *layout.na_values] for name in columns if name not in text},
                skiprows=layout.skip_rows,
                header=None if layout.names is not None else "infer",
                names=layout.names,
            )
        return FrameTable(frame, self.label, layout.decimal, layout.thousands, self._missing)


# The block sizes the CSV reader tries, in turn: pyarrow's own first.
_BLOCK_BYTES = (2**20, 2**24, 2**28, 2**31 - 1)

# Plain files from this size on are read in ranges of about this many bytes
# (see ArrowRangeReader).
SPLIT_BYTES = 32 * 2**20
RANGE_BYTES = 2**20


def large_plain_file(path: str) -> bool:
    """Whether a plain (uncompressed) file is large enough to be read in ranges."""
    return os.path.getsize(path) >= SPLIT_BYTES


class ArrowCsvReader(Reader):
    """CSV through pyarrow's own reader, the whole input at once."""

    def _read(self, columns: Sequence[str], text: Collection[str]) -> Table:
        import pyarrow as pa

        try:
            table = self._parsed(columns, text)
            # What the parse left behind goes back now, not at the end.
            extras.release_arrow_memory()
            return ArrowTable(table, self.label, self.layout.decimal, self.layout.thousands, self._missing)
        except pa.ArrowInvalid as exc:
            if "invalid UTF8" in str(exc) or "nvalid UTF-8" in str(exc):
                raise self.not_in_encoding() from None
            if _failed_column(exc, self.header()) is None:
                raise
            raise self._not_a_number([name for name in columns if name not in text]) from None

    def _not_a_number(self, names: list[str]) -> InputError:
        """The refusal of bar columns that pyarrow could not read as numbers: the first such value and row.

        The columns are read again as text and looked at in the header's
        order, so that the value named is the same whichever part of the
        file the reader met first.
        """
        table = FrameTable(
            self._parsed(names, (), as_text=True).to_pandas(), self.label, self.layout.decimal, self.layout.thousands,
            self._missing,
        )
        for name in names:
            table.numbers(name)
        return InputError(f"{self.label}: columns {', '.join(map(repr, names))} hold values that are not numbers")

    def _parsed(self, columns: Sequence[str], text: Collection[str], as_text: bool = False) -> Any:
        import pyarrow as pa

        # pyarrow parses in blocks, each of which must hold whole lines: a
        # line (or a quoted field) longer than a block is read again with
        # larger blocks, up to the largest pyarrow takes.
        for block in _BLOCK_BYTES:
            try:
                return self._parse(columns, text, as_text, block)
            except pa.ArrowInvalid as exc:
                # A header longer than a block looks like no header at all.
                if "straddling" not in str(exc) and "cannot infer number of columns" not in str(exc):
                    raise
        raise InputError(
            f"{self.label}: a line or field is longer than {_BLOCK_BYTES[-1] // 2**20:,} MiB, the most that one read "
            "of a CSV line can take"
        )

    def _options(self, columns: Sequence[str], text: Collection[str], as_text: bool, block: int, *,
                 ranges: bool = False) -> tuple[Any, Any, Any]:
        """pyarrow's read, parse and convert options for these columns (for ranges of lines: without the header)."""
        import pyarrow as pa
        import pyarrow.csv as pa_csv

        layout = self.layout
        as_strings = as_text or layout.thousands is not None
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
                else pa.string() if as_strings else pa.float64()
                for name in columns
            },
            null_values=[*NA_VALUES, *layout.na_values],
            decimal_point=layout.decimal,
            # Text is never missing (an identifier "NA" is a name); empty
            # stamps and identifiers are refused by the caller. Numbers read
            # as text for their thousands separators are told missing by
            # the table, by the same texts.
            strings_can_be_null=as_text,
            # Stamps are read by the caller (pyarrow would turn offsets into
            # UTC unseen); no other column is a timestamp.
            timestamp_parsers=[],
        )
        if ranges:
            read = pa_csv.ReadOptions(column_names=self.header(), use_threads=False, block_size=block)
            return read, pa_csv.ParseOptions(delimiter=self.sep), convert
        # A quoted value may hold a line break: pyarrow must not cut its
        # blocks there, or a valid file reads as rows of the wrong width.
        parse = pa_csv.ParseOptions(delimiter=self.sep, newlines_in_values=True)
        read = pa_csv.ReadOptions(block_size=block, skip_rows=layout.skip_rows, column_names=layout.names,
                                  encoding="utf8" if self.encoding == "utf-8" else self.encoding)
        return read, parse, convert

    def _parse(self, columns: Sequence[str], text: Collection[str], as_text: bool, block: int) -> Any:
        import pyarrow as pa
        import pyarrow.csv as pa_csv

        read, parse, convert = self._options(columns, text, as_text, block)
        if self.data is not None:
            source: Any = pa.BufferReader(self.data)
        elif self.compression in ("gzip", "bz2", "zstd"):
            source = pa.input_stream(self.path, compression=self.compression)
        elif self.compression is None:
            source = self.path
        else:
            with open_binary(self.path, self.compression, None) as stream:
                return pa_csv.read_csv(stream, read_options=read, parse_options=parse, convert_options=convert)
        return pa_csv.read_csv(source, read_options=read, parse_options=parse, convert_options=convert)


class _QuotedValue(Exception):
    """A data line holds a double quote: a line break may then be inside a value, not a row's end."""


class ArrowRangeReader(ArrowCsvReader):
    """A large plain CSV file read as many ranges of whole lines, a few at a time in threads.

    pyarrow's own multithreaded reader holds about two and a half times
    the finished table at its peak; reading ranges of about a megabyte,
    each parsed on its own (pyarrow lets go of the interpreter lock while it
    parses), keeps only the ranges in flight beside the result, at the same
    speed. Every line break ends a row here, so a file with a quote in any
    data line is read whole by pyarrow's own reader instead.
    """

    def _parse(self, columns: Sequence[str], text: Collection[str], as_text: bool, block: int) -> Any:
        read, parse, convert = self._options(columns, text, as_text, block, ranges=True)
        try:
            return _read_csv_ranges(self.path, read, parse, convert, self.header_lines)
        except _QuotedValue:
            return super()._parse(columns, text, as_text, block)


def _read_csv_ranges(path: str, read: Any, parse: Any, convert: Any, header_lines: int = 1) -> Any:
    """The data lines of ``path`` parsed as ranges of about :data:`RANGE_BYTES`, side by side.

    Each range looks for a quote in the bytes it has read anyway: no pass of
    its own over the file. A quoted header (as pyarrow's own writer makes)
    is read by the csv module, and counts only when its quotes are
    unbalanced (a name with a line break in it).
    """
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    with open(path, "rb") as raw:
        descriptor = raw.fileno()
        size = os.fstat(descriptor).st_size
        header_end = 0
        for _ in range(header_lines):
            header_end = _line_end(descriptor, header_end, size)
        if os.pread(descriptor, header_end, 0).count(b'"') % 2 == 1:
            raise _QuotedValue
        quoted = threading.Event()

        def one(bound: tuple[int, int]) -> Any:
            if quoted.is_set():
                return None  # the file is read whole anyway
            data = os.pread(descriptor, bound[1] - bound[0], bound[0])
            if b'"' in data:
                quoted.set()
                return None
            try:
                return pa_csv.read_csv(pa.py_buffer(data), read_options=read, parse_options=parse,
                                      convert_options=convert)
            except pa.ArrowException as exc:
                # Kept until every range is in: with a quote elsewhere in
                # the file, the whole-file reader is the one to tell.
                return exc

        with ThreadPoolExecutor(max_workers=extras.arrow_threads()) as pool:
            tables = list(pool.map(one, _ranges(descriptor, header_end, size)))
    if quoted.is_set():
        raise _QuotedValue
    failed = next((table for table in tables if isinstance(table, BaseException)), None)
    if failed is not None:
        raise failed
    return _concatenated(tables)


def _ranges(descriptor: int, header_end: int, size: int) -> list[tuple[int, int]]:
    """(start, end) of ranges of whole lines of about RANGE_BYTES after the header."""
    count = max(1, (size - header_end) // RANGE_BYTES)
    starts = [header_end]
    for part in range(1, count):
        starts.append(_line_end(descriptor, max(starts[-1], header_end + (size - header_end) * part // count), size))
    return [(start, end) for start, end in zip(starts, [*starts[1:], size]) if end > start]


def _concatenated(tables: list[Any]) -> Any:
    import pyarrow as pa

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
