"""The store's layout: its columns, its partitions, what it records about itself, and long rows from a frame.

A store is a Delta Lake table of long bars, one row per (identifier, stamp):
``id`` (string), ``stamp`` (UTC instants, microseconds, for intraday bars;
calendar dates for daily bars; instants without a zone where the
conversion gave none), ``period`` (the partition), the ``PX_*`` fields (and
``NUM_TRDS``) as float64, and for each row the SHA-256 of the file it came
from and when it was ingested. What a read needs to give back the
conversion's ``orvane_meta`` (frequency, zones, schema name, the fields in
frame order, the stamp kind) is kept in the table's own metadata, as JSON
in its description, beside this package's marker in its name.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa

from orvane_data._time_utils import stamped_at
from orvane_data.errors import InputError

__all__ = [
    "INGESTED", "KEY", "MARKER", "SOURCE", "Layout", "arrow_schema", "choose_partition", "codes_of", "layout_of",
    "long_rows",
    "period_texts",
]

MARKER = "orvane_data bars"  # the table's name: a table without it is no store of this package
KEY = ("id", "stamp")
SOURCE = "source_sha256"
INGESTED = "ingested_at"
PERIOD = "period"

# A merge rewrites every partition it changes, so partitions are as fine
# as they can be without small files: the finest period whose file comes
# to 8 MiB or more by the first delivery's bars per day (the estimate is
# rough, and files of 8 to 16 MiB read as well as larger ones), which
# keeps files between about that and 512 MiB. A bar of zstd-compressed
# float64 fields, sorted by (id, stamp), takes about this many bytes per
# field, plus the key and the row's record.
_BYTES_PER_FIELD = 4
_BYTES_PER_ROW = 12
_SMALLEST_FILE = 8 * 2**20
_DAYS = {"year": 366, "month": 31, "day": 1}
_PERIOD_FORMATS = {"year": "%Y", "month": "%Y-%m", "day": "%Y-%m-%d"}
_META_OPTIONS = {
    "freq": "--freq",
    "index_semantics": "--freq",
    "output_tz": "--output-tz",
    "exchange_tz": "--exchange-tz",
    "frame_schema": "--schema",
}


@dataclass(frozen=True)
class Layout:
    """What one store holds: its bars' orvane_meta, fields, stamp kind and partition period."""

    meta: dict[str, Any]  # orvane_meta as a conversion gives it
    fields: tuple[str, ...]  # in frame order
    stamp: str  # "date" (daily), "utc" (instants) or "naive" (intraday stamps without a zone)
    zone: str | None  # the zone of the frame's DATETIME level
    partition: str  # "year", "month" or "day"
    at: str = "open"  # which end of its interval an intraday bar's stamp is (--stamp-at)

    def description(self) -> str:
        kept = {"orvane_data": 1, "meta": self.meta, "fields": list(self.fields), "stamp": self.stamp,
                "zone": self.zone, "partition": self.partition}
        if self.at != "open":  # a store of bars stamped at their open says nothing of it, as its frames do
            kept["at"] = self.at
        return json.dumps(kept, sort_keys=True)

    @classmethod
    def from_description(cls, text: str | None) -> Layout | None:
        try:
            kept = json.loads(text or "")
            return cls(
                meta=dict(kept["meta"]), fields=tuple(kept["fields"]), stamp=str(kept["stamp"]),
                zone=kept["zone"], partition=str(kept["partition"]), at=str(kept.get("at", "open")),
            )
        except (ValueError, KeyError, TypeError):
            return None

    def refuse_other(self, other: Layout, label: str, store: str) -> None:
        """Refuse a delivery whose bars are of another kind than the store's, naming what differs."""
        for key, option in _META_OPTIONS.items():
            if self.meta.get(key) != other.meta.get(key):
                raise InputError(
                    f"{label}: {key} {other.meta.get(key)!r}, and the store {store} holds bars of {key} "
                    f"{self.meta.get(key)!r}; a store holds one kind of bar: give {option} to match, or ingest "
                    "into another store"
                )
        if self.at != other.at:
            raise InputError(
                f"{label}: bars stamped at their {other.at}, and the store {store} holds bars stamped at their "
                f"{self.at}; give --stamp-at {self.at} to match, or ingest into another store"
            )
        if self.stamp != other.stamp or self.zone != other.zone:
            raise InputError(
                f"{label}: stamps of kind {other.stamp} in zone {other.zone}, and the store {store} keeps "
                f"{self.stamp} stamps in zone {self.zone}; give --exchange-tz or --output-tz to match"
            )
        if self.fields != other.fields:
            raise InputError(
                f"{label}: fields {','.join(other.fields)}, and the store {store} keeps {','.join(self.fields)}; "
                f"give --fields {','.join(self.fields)} (a file without one of them cannot go into this store)"
            )

    def schema(self) -> pa.Schema:
        return arrow_schema(self.fields, self.stamp)


def codes_of(column: pa.ChunkedArray | pa.Array) -> tuple[np.ndarray[Any, Any], pa.Array]:
    """A column as codes into its distinct values (a dictionary column as it is), and those values."""
    whole = pa.table({"c": column}).unify_dictionaries()["c"].combine_chunks()
    if not pa.types.is_dictionary(whole.type):
        whole = whole.dictionary_encode()
    return np.asarray(whole.indices.to_numpy(zero_copy_only=False), dtype=np.int64), whole.dictionary


def arrow_schema(fields: tuple[str, ...], stamp: str) -> pa.Schema:
    stamp_type = {"date": pa.date32(), "utc": pa.timestamp("us", tz="UTC"), "naive": pa.timestamp("us")}[stamp]
    return pa.schema(
        [pa.field("id", pa.string()), pa.field("stamp", stamp_type), pa.field(PERIOD, pa.string())]
        + [pa.field(name, pa.float64()) for name in fields]
        # The file's hash is the same on every row of a delivery: one entry of
        # a dictionary in memory (the table keeps it as a string).
        + [pa.field(SOURCE, pa.dictionary(pa.int32(), pa.string())), pa.field(INGESTED, pa.timestamp("us", tz="UTC"))]
    )


def _levels(frame: pd.DataFrame) -> pd.MultiIndex:
    index = frame.index
    assert isinstance(index, pd.MultiIndex)
    return index


def _level(frame: pd.DataFrame) -> pd.DatetimeIndex:
    level = _levels(frame).levels[1]
    assert isinstance(level, pd.DatetimeIndex)
    return level


def layout_of(frame: pd.DataFrame, partition: str | None = None) -> Layout:
    """The layout a converted frame asks for; ``partition`` fixes the period, else it is estimated."""
    level = _level(frame)
    daily = frame.index.names[1] == "DATE"
    stamp = "date" if daily else "naive" if level.tz is None else "utc"
    fields = tuple(str(name) for name in _levels(frame).levels[0])
    return Layout(
        meta=dict(frame.attrs["orvane_meta"]),
        fields=fields,
        stamp=stamp,
        zone=None if level.tz is None else str(level.tz),
        partition=partition or choose_partition(frame, daily),
        at=stamped_at(frame.attrs),
    )


def choose_partition(frame: pd.DataFrame, daily: bool) -> str:
    """The finest period whose file would come to 8 MiB or more (the coarsest if none would), from the bars per
    day of this delivery."""
    level = _level(frame)
    days = max(1, len(level.normalize().unique()))
    row_bytes = _BYTES_PER_ROW + _BYTES_PER_FIELD * len(_levels(frame).levels[0])
    per_day = len(level) * frame.shape[1] * row_bytes / days
    periods = ("day", "month", "year") if daily else ("day", "month")
    for period in periods:
        if per_day * _DAYS[period] >= _SMALLEST_FILE:
            return period
    return periods[-1]


def period_texts(stamps: pa.Array, partition: str) -> pa.Array:
    """The partition value of each stamp ("2026", "2026-03" or "2026-03-06"), in the stamp's own calendar."""
    import pyarrow.compute as pc

    return pc.strftime(stamps, format=_PERIOD_FORMATS[partition])


def _microseconds(level: pd.DatetimeIndex, frame: pd.DataFrame, label: str) -> np.ndarray[Any, Any]:
    """The level's stamps as microseconds; a stamp with a part finer than that is refused with its bar."""
    ticks = level.as_unit(level.unit).asi8 if level.tz is None else level.tz_convert("UTC").asi8
    per_us = {"s": 0, "ms": 0, "us": 1, "ns": 1000}[level.unit]
    if per_us == 1000:
        finer = np.flatnonzero(ticks % 1000)
        if finer.size:
            at = level[int(finer[0])]
            cell = np.asarray(frame.xs(at, level=1).notna().any(axis=0))
            ident = str(frame.columns[int(np.argmax(cell))])
            raise InputError(
                f"{label}: stamp {at} of {ident} has a nanosecond part, and the store keeps microseconds; "
                "round the stamps to microseconds before ingesting (no stamp is truncated)"
            )
        return ticks // 1000
    return level.as_unit("us").asi8 if level.tz is None else level.tz_convert("UTC").as_unit("us").asi8


def _kept_cells(values: np.ndarray[Any, Any], n_fields: int, n_stamps: int) -> np.ndarray[Any, Any]:
    """Which (identifier, stamp) cells become rows: those with a value, and every cell of a stamp (or an
    identifier) that has none at all, so that the frame's axes come back whole."""
    kept = np.zeros((values.shape[0], n_stamps), dtype=bool)
    for number in range(n_fields):
        kept |= ~np.isnan(values[:, number * n_stamps : (number + 1) * n_stamps])
    kept[:, ~kept.any(axis=0)] = True
    kept[~kept.any(axis=1), :] = True
    return kept.reshape(-1)


def _level_stamps(ticks: np.ndarray[Any, Any], layout: Layout) -> pa.Array:
    if layout.stamp == "date":
        return pa.array((ticks // 86_400_000_000).astype(np.int32), pa.int32()).cast(pa.date32())
    return pa.array(ticks, pa.int64()).cast(layout.schema().field("stamp").type)


def long_rows(frame: pd.DataFrame, layout: Layout, label: str, source: str, ingested: pd.Timestamp) -> pa.Table:
    """The frame's bars as long rows sorted by (id, stamp), with ``source`` (a hash) and ``ingested`` on each."""
    level = _level(frame)
    n_fields, n_stamps, ids = len(layout.fields), len(level), frame.columns
    ticks = _microseconds(level, frame, label)
    # One row of ``values`` per identifier: its column of the frame, (FLDS, stamp) in order.
    values = frame.to_numpy(dtype=np.float64).T
    kept = _kept_cells(values, n_fields, n_stamps)
    which = np.flatnonzero(kept)
    ident, stamp = np.divmod(which, n_stamps)
    stamps = _level_stamps(ticks, layout).take(pa.array(stamp))
    columns: dict[str, Any] = {
        "id": pa.array(np.asarray(ids, dtype=object), pa.string()).take(pa.array(ident)),
        "stamp": stamps,
        # The period of each distinct stamp, then of each row.
        PERIOD: period_texts(_level_stamps(ticks, layout), layout.partition).take(pa.array(stamp)),
    }
    for number, name in enumerate(layout.fields):
        columns[name] = pa.array(values[:, number * n_stamps : (number + 1) * n_stamps].reshape(-1)[which])
    rows = len(which)
    columns[SOURCE] = pa.DictionaryArray.from_arrays(pa.array(np.zeros(rows, dtype=np.int32)), pa.array([source]))
    columns[INGESTED] = pa.array(np.full(rows, ingested.as_unit("us").value, dtype=np.int64)).cast(
        pa.timestamp("us", tz="UTC")
    )
    return pa.table(columns, schema=layout.schema())
