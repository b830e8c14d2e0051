"""Compressed files as plain byte streams, for reading and writing alike.

The compression is taken from the file name's last extension, as pandas
users expect: ``.gz``, ``.bz2``, ``.xz``, ``.zst`` (through pyarrow) and
``.zip`` (one member).
"""

from __future__ import annotations

import bz2
import gzip
import lzma
from collections.abc import Iterator
from contextlib import contextmanager
from typing import IO, cast

from orvane_data import extras
from orvane_data.reading.formats import COMPRESSIONS

__all__ = ["COMPRESSIONS", "codec_stream", "compression_of"]

# The first bytes of each compressed format, for streams that have no name to tell it.
_MAGIC = ((b"\x1f\x8b", "gzip"), (b"BZh", "bz2"), (b"\xfd7zXZ\x00", "xz"), (b"\x28\xb5\x2f\xfd", "zstd"))


def compression_of(data: bytes) -> str | None:
    """The compression whose first bytes ``data`` starts with; None for none."""
    return next((compression for magic, compression in _MAGIC if data.startswith(magic)), None)


@contextmanager
def codec_stream(path: str, compression: str | None, mode: str) -> Iterator[IO[bytes]]:
    """The file as a binary stream through its compression codec ("rb" or "wb"); zip is the callers'."""
    if compression is None:
        with open(path, mode) as raw:
            yield cast(IO[bytes], raw)
    elif compression == "gzip" and mode == "wb":
        # Level 6, gzip's own default: level 9 costs several times the time
        # for a few percent. The header records no file name (which would be
        # the temporary one) and no time, so that the same frame gives the
        # same bytes.
        with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", compresslevel=6, fileobj=raw, mtime=0) as stream:
            yield cast(IO[bytes], stream)
    elif compression == "gzip":
        with gzip.open(path, mode) as stream:
            yield cast(IO[bytes], stream)
    elif compression == "bz2":
        with bz2.open(path, mode) as stream:
            yield cast(IO[bytes], stream)
    elif compression == "xz":
        with lzma.open(path, mode) as stream:
            yield cast(IO[bytes], stream)
    else:
        extras.need_pyarrow(f"{'reading' if mode == 'rb' else 'writing'} .zst")
        import pyarrow as pa

        opener = pa.input_stream if mode == "rb" else pa.output_stream
        with opener(path, compression="zstd") as stream:
            yield cast(IO[bytes], stream)

