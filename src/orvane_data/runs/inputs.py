"""The inputs a run is given (files, directories, glob patterns), expanded to the files it converts."""

from __future__ import annotations

import glob
import os
import shutil
import stat
import tempfile
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager

from orvane_data.atomic import refuse_unmakeable
from orvane_data.errors import InputError
from orvane_data.runs.records import kept_record
from orvane_data.reading.compression import COMPRESSIONS, compression_of
from orvane_data.reading.formats import PARQUET, data_format

__all__ = ["expand", "inside", "read_once", "same_file", "sources_and_directory"]

Inputs = str | os.PathLike[str] | Iterable[str | os.PathLike[str]]


def _data_files(directory: str, ignored: list[str] | None = None) -> list[str]:
    """The directory's data files (.csv, .txt, .tsv, .dat, .prn, compressed or not, .parquet, .pq), not hidden
    ones, sorted; the other files go into ``ignored``."""
    files = sorted(
        path
        for path in (os.path.join(directory, name) for name in os.listdir(directory) if not name.startswith("."))
        if os.path.isfile(path)
    )
    data = [path for path in files if data_format(path)[0] is not None]
    if ignored is not None:
        ignored.extend(path for path in files if data_format(path)[0] is None)
    return data


def inside(path: str, directory: str) -> bool:
    """Whether ``path`` is within ``directory`` (by their real paths)."""
    real, where = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([real, where]) == where


def _own_output(path: str, out_dir: str | None) -> bool:
    """Whether ``path`` is an output of this package's runs in ``out_dir`` (a Parquet file with its record)."""
    if out_dir is None or data_format(path)[0] is not PARQUET or not inside(path, out_dir):
        return False
    try:
        return isinstance(kept_record(path), dict)
    except (OSError, ValueError):
        return False


def _found(name: str, ignored: list[str] | None, out_dir: str | None) -> list[str]:
    """The files a directory or a pattern gives, less the outputs of earlier runs into ``out_dir``.

    Where the output directory is an input directory too (or a pattern
    reaches into it), what a run wrote there is not an input of the next.
    """
    files = _files_of(name, ignored)
    if files == [name]:  # named outright
        return files
    return [path for path in files if not _own_output(path, out_dir)]


def _files_of(name: str, ignored: list[str] | None) -> list[str]:
    """The files one input names: itself, a directory's data files, or a pattern's matches."""
    if name == "-":
        raise InputError("-: stdin cannot be one of several inputs; give file names with --out-dir")
    if os.path.isdir(name):
        files = _data_files(name, ignored)
        if not files:
            raise InputError(f"{name}: no .csv or .parquet files in this directory")
        return files
    if glob.has_magic(name) and not os.path.isfile(name):  # data[1].csv may be a name
        # A matching file is taken whatever its name; a matching
        # directory gives its data files.
        files = []
        for match in sorted(glob.glob(name, recursive=True)):
            files.extend(_data_files(match) if os.path.isdir(match) else [match])
        if not files:
            raise InputError(f"{name}: no file matches this pattern")
        return files
    return [name]


def expand(
    inputs: Iterable[str | os.PathLike[str]], ignored: list[str] | None = None, out_dir: str | None = None
) -> list[str]:
    """Paths as given, directories as their data files, patterns as their matches; each file once.

    A name given outright is kept even if it does not exist (its task fails
    with the reason); a directory or pattern that yields nothing is refused.
    The files of a directory that are no data files go into ``ignored``;
    those that runs wrote into ``out_dir`` are left out.
    """
    found: list[str] = []
    seen: set[str] = set()
    for item in inputs:
        for path in _found(os.fspath(item), ignored, out_dir):
            key = os.path.realpath(path)
            if key not in seen:
                seen.add(key)
                found.append(path)
    if not found:
        raise InputError("no inputs given")
    return found


def sources_and_directory(inputs: Inputs, out_dir: str | os.PathLike[str]) -> tuple[list[str], list[str], str]:
    """The input files, the files of the input directories that are not read, and the output directory
    (absolute), refused where it is not a directory."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    ignored: list[str] = []
    directory = os.path.abspath(os.fspath(out_dir))
    sources = expand(inputs, ignored, directory)
    refuse_unmakeable(os.fspath(out_dir), "--out-dir")
    return sources, ignored, directory


def same_file(target: str, sources: Sequence[str]) -> str | None:
    """The input that ``target`` is by another path (a hard link), if any."""
    try:
        found = os.stat(target)
    except OSError:
        return None
    for source in sources:
        try:
            if os.path.samestat(found, os.stat(source)):
                return source
        except OSError:
            continue
    return None


@contextmanager
def read_once(path: str) -> Iterator[str]:
    """``path``, or where it is a named pipe, a file in a temporary directory holding what the pipe gave.

    The conversion opens its input more than once (the header, then the
    rows); a pipe gives its data to one reader, once: it is read here once,
    whole, into a file of the same name.
    """
    try:
        fifo = stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        fifo = False  # the conversion says what is wrong with it
    if not fifo:
        yield path
        return
    with tempfile.TemporaryDirectory(prefix="orvane-pipe-") as into:
        copy = os.path.join(into, os.path.basename(path))
        with open(path, "rb") as given, open(copy, "wb") as kept:
            first = given.read(2**20)
            kept.write(first)
            shutil.copyfileobj(given, kept, 2**20)
        # A pipe's compression is told by its first bytes, as the single-file
        # command tells a stream's: the copy is named for it.
        compression = compression_of(first)
        if compression is not None and data_format(copy)[1] is None:
            named = copy + next(ext for ext, name in COMPRESSIONS.items() if name == compression)
            os.rename(copy, named)
            copy = named
        yield copy
