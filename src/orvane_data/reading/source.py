"""The first stage: an input, opened once, and the reader its format and the options pick.

An input is a file of one of the formats of :mod:`orvane_data.reading.formats` (a
name of no format is read as CSV, its compression still taken from the
extension), or ``-`` for CSV on stdin. stdin, a named pipe and a process
substitution are streams: read once into memory, their compression told by
their first bytes. :func:`open_source` refuses the options that do not apply
to the input's format and hands back the reader of
:mod:`orvane_data.reading.readers` that the format's name picks. Every failure is an
:class:`~orvane_data.errors.InputError` with a one-line message.
"""

from __future__ import annotations

import codecs
import lzma
import os
import sys
from dataclasses import dataclass
from typing import IO

from orvane_data import extras
from orvane_data.errors import InputError, first_line
from orvane_data.reading.compression import compression_of
from orvane_data.reading.formats import CSV, PARQUET, Format, data_format, input_format, tab_separated
from orvane_data.memory import available_memory, size_text
from orvane_data.reading.options import CsvLayout, Options, Resolved, refuse_inapplicable, resolve, separator
from orvane_data.reading.readers import (
    ArrowCsvReader,
    ArrowRangeReader,
    PandasCsvReader,
    ParquetReader,
    Reader,
    failing_as,
    large_plain_file,
    open_binary,
)

__all__ = ["Input", "open_input", "open_source", "reader_for"]


@dataclass(frozen=True)
class Input:
    """One input as opened: its name, format and compression, and a stream's bytes (read once)."""

    path: str
    label: str  # as messages name it ("<stdin>" for stdin)
    format: Format
    compression: str | None
    data: bytes | None = None  # a stream's decompressed bytes; None for a file read where it is
    encoding: str = "utf-8"  # what its byte-order mark says: UTF-16 or UTF-32 (as a codec names them), else UTF-8

    @property
    def named(self) -> bool:
        """Whether the input has a file name (stdin and a process substitution, /dev/fd/N, have none)."""
        return self.path != "-" and not self.path.startswith(("/dev/fd/", "/proc/self/fd/"))


def _decompressed(data: bytes, label: str) -> bytes:
    """A stream's bytes, decompressed where they start as a compressed format does."""
    import bz2
    import gzip

    compression = compression_of(data)
    if compression is None:
        return data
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


def _bounded(stream: IO[bytes], label: str, limit: int | None) -> bytes:
    """All of a stream's bytes, refused once they pass ``limit`` (None: the memory available): a stream may not end."""
    given = limit is not None
    available = available_memory()
    # A stream's bytes are only the start: the frame made of them needs more.
    most = limit if limit is not None else None if available is None else available // 2
    chunks: list[bytes] = []
    taken = 0
    while chunk := stream.read(_STREAM_CHUNK):
        taken += len(chunk)
        if most is not None and taken > most:
            raise InputError(
                f"{label}: the stream holds more than {size_text(most)}, "
                f"{'the most --max-memory allows' if given else 'half the memory available'}; give a file, or "
                "--max-memory SIZE"
            )
        chunks.append(chunk)
    return b"".join(chunks)


_STREAM_CHUNK = 16 * 2**20


def open_input(path: str, limit: int | None = None) -> Input:
    """The input at ``path`` ("-": stdin), a stream read once, up to ``limit`` bytes (None: the memory available)."""
    label = "<stdin>" if path == "-" else path
    form = input_format(path)
    if form.needs_pyarrow:
        extras.need_pyarrow(f"reading {form.shown}")
    if path == "-":
        data = _decompressed(_bounded(sys.stdin.buffer, label, limit), label)
        return Input(path, label, CSV, None, data, _marked(data[:4]))
    if os.path.isfile(path):
        compression = data_format(path)[1]
        return Input(path, label, form, compression, encoding=_marked(_start(path, label, form, compression)))
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory")
    if not os.path.exists(path):
        raise InputError(f"{path}: No such file or directory")
    # A named pipe or a process substitution (<(zcat x.csv.gz)): read once,
    # as stdin is, its compression told by its first bytes.
    with failing_as(label, form.name), open(path, "rb") as stream:
        data = _decompressed(_bounded(stream, label, limit), label)
    return Input(path, label, CSV, None, data, _marked(data[:4]))


# Byte-order marks, the longer first: UTF-32's little-endian one starts as UTF-16's does.
_MARKS = ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF32_BE, "utf-32"), (codecs.BOM_UTF16_LE, "utf-16"),
          (codecs.BOM_UTF16_BE, "utf-16"))


def _marked(start: bytes) -> str:
    """The encoding a text's first bytes say it is in: UTF-16 or UTF-32 by their byte-order mark, else UTF-8."""
    return next((name for mark, name in _MARKS if start.startswith(mark)), "utf-8")


def _start(path: str, label: str, form: Format, compression: str | None) -> bytes:
    """The first bytes of a text file, decompressed (none of a Parquet file's)."""
    if form is not CSV:
        return b""
    with failing_as(label, form.name), open_binary(path, compression, None) as stream:
        return stream.read(4)


def reader_for(source: Input, layout: CsvLayout) -> Reader:
    """The reader of ``source``: Parquet's, or for CSV pyarrow's (in ranges for a large plain file) or pandas'."""
    if source.format is PARQUET:
        return ParquetReader(source.path, source.label, layout)
    sep = separator(layout.sep) if layout.sep is not None or not tab_separated(source.path) else "\t"
    if sep in (layout.decimal, layout.thousands):
        raise InputError(f"--sep {sep!r} is also the numbers' decimal mark or thousands separator: give another one")
    encoding = layout.encoding or source.encoding
    kind: type[Reader]
    if not extras.have_pyarrow():
        kind = PandasCsvReader
    elif (source.data is None and source.compression is None and encoding == "utf-8"
          and large_plain_file(source.path)):
        # Ranges are cut at line breaks, which only UTF-8 keeps as single bytes.
        kind = ArrowRangeReader
    else:
        kind = ArrowCsvReader
    return kind(source.path, source.label, layout, sep=sep, compression=source.compression, data=source.data,
                encoding=encoding)


def open_source(path: str, options: Options | Resolved) -> Reader:
    """The reader of the input at ``path`` ("-": stdin), refusing the options that do not apply to its format."""
    resolved = options if isinstance(options, Resolved) else resolve(options)
    source = open_input(path)
    reader = reader_for(source, resolved.layout)
    reader.named = source.named
    refuse_inapplicable(resolved.options, source.format.name, source.label)
    return reader
