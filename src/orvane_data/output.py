"""Writing a frame: CSV (plain or compressed), Parquet, or CSV on stdout.

The format is taken from the output's name, as for inputs. A write goes to a
temporary file beside the target and is renamed into place, so a failed
write leaves neither a partial file nor a damaged old one;
:func:`temporary_of` tells such a temporary file by its name, for the batch
mode's clean-up after a killed worker.
"""

from __future__ import annotations

import json
import os
import sys
import zipfile
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import IO, Any

import numpy as np
import pandas as pd

from orvane_data import extras
from orvane_data.atomic import Writes, atomic_path, refuse_overwriting
from orvane_data.reading.compression import codec_stream
from orvane_data.errors import InputError, first_line
from orvane_data.reading.formats import data_format, output_names, tab_separated

__all__ = ["OUTPUT_NAMES", "WRITERS", "refuse_overwriting", "write_csv", "write_frame"]

OUTPUT_NAMES = output_names()


@contextmanager
def _open_write(path: str, compression: str | None, target: str) -> Iterator[IO[bytes]]:
    """A stream into ``path``, compressed; an archive's one member is named after ``target`` (x.csv.zip: x.csv)."""
    if compression != "zip":
        with codec_stream(path, compression, "wb") as stream:
            yield stream
    else:
        # The member's time is the format's earliest, not the time of
        # writing, so that the same frame gives the same bytes.
        member = zipfile.ZipInfo(os.path.basename(target).removesuffix(".zip"), date_time=(1980, 1, 1, 0, 0, 0))
        member.compress_type = zipfile.ZIP_DEFLATED
        member.external_attr = 0o644 << 16
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            with archive.open(member, "w") as stream:
                yield stream


def write_frame(
    frame: pd.DataFrame,
    target: str | os.PathLike[str],
    *,
    metadata: dict[bytes, bytes] | None = None,
    writes: Writes | None = None,
) -> None:
    """Write ``frame`` atomically, the format chosen by the extension ("-": CSV on stdout).

    ``metadata`` goes into a Parquet file's schema metadata beside pandas' own
    (the batch mode records there what the output was made from). With
    ``writes``, the file is renamed into place with the run's other files.
    """
    name = os.fspath(target)
    if name == "-":
        write_csv(frame, sys.stdout.buffer)
        sys.stdout.buffer.flush()
        return
    if os.path.isdir(name):
        raise InputError(f"--out {name}: is a directory")
    form, compression = data_format(name)
    if form is None or not form.written:
        raise InputError(f"--out {name}: unknown output format (give a name ending in {OUTPUT_NAMES})")
    if form.needs_pyarrow:
        extras.need_pyarrow(f"writing {form.shown}")
    try:
        with atomic_path(name, writes=writes) as temporary:
            WRITERS[form.name](frame, temporary, name, compression, metadata)
    except OSError as exc:
        raise InputError(f"--out {name}: {exc.strerror or first_line(exc)}") from None


def _write_csv_file(
    frame: pd.DataFrame, path: str, target: str, compression: str | None, metadata: dict[bytes, bytes] | None
) -> None:
    # A .tsv name is a promise of tabs, as it is read; every other text name gets commas.
    delimiter = "\t" if tab_separated(target) else ","
    with _open_write(path, compression, target) as stream:
        write_csv(frame, stream, delimiter)


def _write_parquet(
    frame: pd.DataFrame, path: str, target: str, compression: str | None, metadata: dict[bytes, bytes] | None
) -> None:
    import pyarrow.parquet as pq

    table = arrow_table(frame)
    # pandas keeps DataFrame.attrs (orvane_meta) in the file's schema
    # metadata, under its own key after its own, and restores them in
    # read_parquet; the batch mode's record goes between the two.
    extra = dict(metadata or {})
    if frame.attrs:
        extra[b"PANDAS_ATTRS"] = json.dumps(frame.attrs).encode()
    if extra:
        table = table.replace_schema_metadata({**(table.schema.metadata or {}), **extra})
    pq.write_table(table, path, compression="snappy")


def arrow_table(frame: pd.DataFrame) -> Any:
    """The Arrow table ``pyarrow.Table.from_pandas`` makes of ``frame``, built from its columns as they are.

    A frame of the contract is one float64 block laid out a column per
    identifier, so each column is handed to Arrow without a copy (its NaN
    marked missing, as pandas' conversion marks them), and the index levels
    are spread over the rows from their distinct values by Arrow's own
    take. The schema, pandas' metadata included, is the one pandas' own
    conversion gives the frame, so the file is byte for byte the same.
    Another frame goes through pandas' conversion.
    """
    import pyarrow as pa

    index = frame.index
    if not isinstance(index, pd.MultiIndex) or None in index.names or len(frame) == 0 or not frame.columns.is_unique:
        return pa.Table.from_pandas(frame)
    if not all(dtype == np.float64 for dtype in frame.dtypes):
        return pa.Table.from_pandas(frame)
    schema = _schema_of(frame)
    values = frame.to_numpy()
    columns = [pa.array(values[:, at], type=pa.float64(), from_pandas=True) for at in range(values.shape[1])]
    for level, codes in zip(index.levels, index.codes):
        field = schema.field(len(columns))
        distinct = pa.array(np.asarray(level.astype(object)) if level.dtype == object else level, type=field.type)
        columns.append(distinct.take(pa.array(np.asarray(codes))))
    return pa.Table.from_arrays(columns, schema=schema)


def _schema_of(frame: pd.DataFrame) -> Any:
    """``pyarrow.Schema.from_pandas(frame.iloc[:1])``, for a frame of float64 columns named by text.

    pandas' metadata lists every column, and Arrow works each one out from a
    Series of its own: most of a wide frame's write (5,000 identifiers)
    went there. Every column of such a frame is described alike but for its
    name, so the schema is worked out for the first column alone and its
    entry given to the others, in the same order, in the same JSON.
    """
    import pyarrow as pa

    labels = list(frame.columns)
    if len(labels) < 2 or not all(type(label) is str for label in labels):
        return pa.Schema.from_pandas(frame.iloc[:1])
    small = pa.Schema.from_pandas(frame.iloc[:1, :1])
    meta = json.loads(small.metadata[b"pandas"])
    first, *index = meta["columns"]
    if first.get("name") != labels[0] or first.get("field_name") != labels[0] or len(small) != 1 + len(index):
        return pa.Schema.from_pandas(frame.iloc[:1])
    meta["columns"] = [{**first, "name": label, "field_name": label} for label in labels] + index
    fields = [small.field(0).with_name(label) for label in labels] + [small.field(at) for at in range(1, len(small))]
    return pa.schema(fields, metadata={**small.metadata, b"pandas": json.dumps(meta).encode("utf8")})


# The writer of each output format of orvane_data.reading.formats, by its name:
# (frame, temporary path, target name, compression, Parquet metadata).
WRITERS: dict[str, Callable[[pd.DataFrame, str, str, str | None, dict[bytes, bytes] | None], None]] = {
    "csv": _write_csv_file,
    "parquet": _write_parquet,
}


def _stamp_texts(level: pd.Index) -> np.ndarray[Any, Any]:
    if isinstance(level, pd.DatetimeIndex) and level.tz is None and (level == level.normalize()).all():
        return np.asarray(level.strftime("%Y-%m-%d"), dtype=object)
    return np.asarray(level.astype(str), dtype=object)


def write_csv(frame: pd.DataFrame, stream: IO[bytes], delimiter: str = ",") -> None:
    """The frame as CSV: one column per index level, then one per frame column."""
    if not extras.have_pyarrow():
        frame.to_csv(stream, encoding="utf-8", sep=delimiter)
        return
    table, quoting = _csv_table(frame, delimiter)
    _write_csv_parts(table, quoting, stream, delimiter)


def _csv_table(frame: pd.DataFrame, delimiter: str = ",") -> tuple[Any, str]:
    """The frame as an Arrow table with its index levels as leading text columns, and the quoting it needs."""
    import pyarrow as pa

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
    plain = not any(ch in label for label in labels for ch in delimiter + '"\r\n')
    return table, "none" if plain else "needed"


def _write_csv_parts(table: Any, quoting: str, stream: IO[bytes], delimiter: str = ",") -> None:
    """``table`` as CSV into ``stream``: parts formatted in threads (pyarrow lets go of the interpreter lock)
    and written in order, a few parts in flight at once."""
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    workers = extras.arrow_threads()
    step = max(1, -(-table.num_rows // (workers * 4)))
    try:
        header_quoting = {"quoting_header": quoting}
        pa_csv.WriteOptions(**header_quoting)
    except TypeError:  # pyarrow before 21 quotes every header name
        header_quoting = {}

    def part(offset: int) -> Any:
        sink = pa.BufferOutputStream()
        options = pa_csv.WriteOptions(include_header=offset == 0, quoting_style=quoting, delimiter=delimiter,
                                      **header_quoting)
        pa_csv.write_csv(table.slice(offset, step), sink, write_options=options)
        return sink.getvalue()

    offsets = list(range(0, max(table.num_rows, 1), step))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for wave in range(0, len(offsets), workers):
            for data in pool.map(part, offsets[wave : wave + workers]):
                stream.write(memoryview(data))
