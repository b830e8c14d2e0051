"""The file formats, declared once: one row each, from which names, suffixes, readers and writers are looked up.

A row says what a format's files are called (its suffixes, and whether its
compressed forms are of it too), how messages name it, whether the data
path reads it and writes it, and what it needs installed. The readers
(:mod:`orvane_data.reading.readers`) and the writers (:mod:`orvane_data.output`) are
picked by the row's name; the options that apply to some formats only say
so in their own rows (:mod:`orvane_data.reading.options`). The command line's help,
the batch mode's directory scan, the output-name rule and the refusals are
all made from this table.

A new format is one row here, and its reader or its writer.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

__all__ = [
    "COMPRESSIONS",
    "CSV",
    "DATA_SUFFIXES",
    "FORMATS",
    "PARQUET",
    "Format",
    "data_format",
    "input_format",
    "input_names",
    "output_names",
    "stem",
    "tab_separated",
]

# The compressions of a file, by its last extension, as pandas users expect.
COMPRESSIONS = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}


@dataclass(frozen=True)
class Format:
    """One file format and what the data path does with it."""

    name: str  # "csv", as options and messages key it
    shown: str  # "CSV", as messages name it
    suffixes: tuple[str, ...]  # its files' names end so, the main one first
    compressed: bool  # its compressed forms (x.csv.gz) are of it too
    read: bool  # an input format
    written: bool  # an output format
    needs_pyarrow: bool  # read and written through pyarrow only


CSV = Format("csv", "CSV", (".csv", ".txt", ".tsv", ".dat", ".prn"), compressed=True, read=True, written=True,
             needs_pyarrow=False)
PARQUET = Format("parquet", "Parquet", (".parquet", ".pq"), compressed=False, read=True, written=True,
                 needs_pyarrow=True)
FORMATS: tuple[Format, ...] = (CSV, PARQUET)

# The suffixes of a data file's name, longest first, so that x.csv.gz has
# the stem x.
DATA_SUFFIXES = tuple(
    sorted(
        (
            suffix + ext
            for form in FORMATS
            for suffix in form.suffixes
            for ext in ("", *(COMPRESSIONS if form.compressed else ()))
        ),
        key=len,
        reverse=True,
    )
)


def data_format(name: str) -> tuple[Format | None, str | None]:
    """The format of a file name (None for a name of no format) and its compression."""
    lower = name.lower()
    base, ext = os.path.splitext(lower)
    compression = COMPRESSIONS.get(ext)
    for form in FORMATS:
        if lower.endswith(form.suffixes):
            return form, None
        if compression is not None and form.compressed and base.endswith(form.suffixes):
            return form, compression
    return None, compression


def input_format(path: str) -> Format:
    """The format an input is read as: its name's, and CSV for stdin and any name of no format."""
    found = None if path == "-" else data_format(path)[0]
    return found if found is not None and found.read else CSV


def tab_separated(path: str) -> bool:
    """Whether the name is a .tsv file's (compressed or not), whose delimiter is a tab unless --sep says."""
    lower = path.lower()
    ext = os.path.splitext(lower)[1]
    return (lower[: -len(ext)] if ext in COMPRESSIONS else lower).endswith(".tsv")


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


def input_names() -> str:
    """The input formats' names for the help: "CSV (.csv, .txt, ..., or compressed .gz ...), Parquet (.parquet)"."""
    shown = []
    for form in FORMATS:
        if not form.read:
            continue
        compressed = f", or compressed {' '.join(COMPRESSIONS)}" if form.compressed else ""
        shown.append(f"{form.shown} ({', '.join(form.suffixes if form.compressed else form.suffixes[:1])}{compressed})")
    return ", ".join(shown)


def output_names() -> str:
    """The names an output may end in: ".csv, .csv.gz, ..., .parquet or -"."""
    names = []
    for form in FORMATS:
        if form.written:
            main = form.suffixes[0]
            names += [main, *(main + ext for ext in COMPRESSIONS if form.compressed)]
    return ", ".join(names) + " or -"
