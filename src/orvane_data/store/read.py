"""A read: the store's rows for some identifiers over some dates, as the frame a conversion gives.

The filters go to the table's scan: the dates become a range of partitions
(the rest are not opened) and a range of stamps, the identifiers a set,
which the files' row-group statistics compare with, so that a read of a few
identifiers skips the others' row groups (the rows are sorted by id). The
rows are then laid out by :func:`orvane_data.shaping.frame.to_contract` and
coerced with the store's orvane_meta, as a conversion lays out and coerces
an input.
"""

from __future__ import annotations

import datetime as dt
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from orvane_data import coerce
from orvane_data._time_utils import STAMPS_KEY
from orvane_data.errors import InputError, first_line
from orvane_data.shaping.frame import to_contract
from orvane_data.shaping.grid import Grid
from orvane_data.store.layout import PERIOD, Layout, codes_of as _codes, period_texts

__all__ = ["as_of_value", "frame_of", "scan"]


def as_of_value(as_of: int | str | dt.datetime | None) -> int | dt.datetime | None:
    """A version number, or an instant (a time without a zone is UTC)."""
    if as_of is None or isinstance(as_of, int):
        return as_of
    if isinstance(as_of, str) and as_of.strip().isdigit():
        return int(as_of)
    try:
        when = pd.Timestamp(as_of)
    except (ValueError, TypeError):
        raise InputError(f"--as-of {as_of}: neither a version number nor a date or time") from None
    if pd.isna(when):
        raise InputError(f"--as-of {as_of}: neither a version number nor a date or time")
    when = when.tz_localize("UTC") if when.tzinfo is None else when.tz_convert("UTC")
    return when.to_pydatetime()


def _bound(text: str | dt.date | None, option: str, layout: Layout, end: bool) -> pa.Scalar | None:
    """The first stamp kept (or the first one past ``end``), in the stamp column's type."""
    if text is None:
        return None
    try:
        when = pd.Timestamp(text)
        if pd.isna(when):
            raise ValueError(text)
    except (ValueError, TypeError):
        raise InputError(f"{option} {text}: not a date (give YYYY-MM-DD, or a date and time)") from None
    whole_day = when == when.normalize()
    if layout.stamp == "date":
        day = when.tz_localize(None).normalize() if when.tzinfo is not None else when.normalize()
        day += pd.Timedelta(days=1) if end else pd.Timedelta(0)
        return pa.scalar(day.date(), pa.date32())
    if end and whole_day:
        when += pd.Timedelta(days=1)
    if layout.stamp == "utc":
        when = when.tz_localize(layout.zone or "UTC") if when.tzinfo is None else when
        return pa.scalar(when.tz_convert("UTC").as_unit("us").to_pydatetime(), pa.timestamp("us", tz="UTC"))
    return pa.scalar(when.tz_localize(None).as_unit("us").to_pydatetime(), pa.timestamp("us"))


def _fields(fields: str | Sequence[str] | None, layout: Layout) -> list[str]:
    if fields is None:
        return list(layout.fields)
    wanted = [name.strip() for name in (fields.split(",") if isinstance(fields, str) else fields) if name.strip()]
    unknown = [name for name in wanted if name not in layout.fields]
    if unknown or not wanted:
        raise InputError(
            f"--fields {','.join(wanted)}: the store keeps {','.join(layout.fields)}"
            + (f", not {', '.join(unknown)}" if unknown else "")
        )
    return wanted


def _ids(ids: str | Sequence[str] | None) -> list[str] | None:
    if ids is None:
        return None
    wanted = [name.strip() for name in (ids.split(",") if isinstance(ids, str) else ids) if name.strip()]
    if not wanted:
        raise InputError("--ids: no identifier given (e.g. --ids ORVA,ORVB)")
    return wanted


def scan(
    table: Any, layout: Layout, ids: str | Sequence[str] | None, start: str | dt.date | None, end: str | dt.date | None,
    fields: str | Sequence[str] | None,
) -> tuple[pa.Table, list[str]]:
    """The rows the filters keep, their columns (id, stamp, the fields), and the fields in frame order."""
    import pyarrow.dataset as ds

    names = _fields(fields, layout)
    wanted = _ids(ids)
    low, high = _bound(start, "--start", layout, False), _bound(end, "--end", layout, True)
    condition = None
    parts = []
    if wanted is not None:
        parts.append(ds.field("id").isin(wanted))
    if low is not None:
        parts.append(ds.field("stamp") >= low)
        parts.append(ds.field(PERIOD) >= period_texts(pa.array([low]), layout.partition)[0].as_py())
    if high is not None:
        parts.append(ds.field("stamp") < high)
        parts.append(ds.field(PERIOD) <= period_texts(pa.array([high]), layout.partition)[0].as_py())
    for part in parts:
        condition = part if condition is None else condition & part
    dataset = table.to_pyarrow_dataset(parquet_read_options=ds.ParquetReadOptions(dictionary_columns={"id"}))
    return dataset.to_table(columns=["id", "stamp", *names], filter=condition), names


def _level(stamps: pa.Array, layout: Layout) -> pd.DatetimeIndex:
    if layout.stamp == "date":
        days = stamps.cast(pa.int32()).to_numpy().astype("datetime64[D]").astype("datetime64[us]")
        return pd.DatetimeIndex(days)
    ticks = stamps.cast(pa.int64()).to_numpy().astype("datetime64[us]")
    level = pd.DatetimeIndex(ticks)
    return level.tz_localize("UTC").tz_convert(layout.zone) if layout.stamp == "utc" else level


def frame_of(rows: pa.Table, names: list[str], layout: Layout, shown: str) -> pd.DataFrame:
    """The rows laid out as (FLDS, DATE|DATETIME) x ID and coerced with the store's orvane_meta."""
    if rows.num_rows == 0:
        raise InputError(f"{shown}: no bars in the store for these --ids, --start and --end")
    # Codes into the sorted distinct stamps and identifiers, from the
    # identifiers' dictionary (as the files keep them) and the stamps' ticks.
    kind = pa.int32() if layout.stamp == "date" else pa.int64()
    ticks = np.asarray(rows["stamp"].combine_chunks().cast(kind).to_numpy(), dtype=np.int64)
    # The distinct stamps are few beside the rows: found by hashing, then
    # each row's found by a search among them, in place of a sort of the rows.
    every = np.sort(np.asarray(pc.unique(pa.array(ticks)).to_numpy()))
    stamp_codes = np.searchsorted(every, ticks)
    codes, values = _codes(rows["id"])
    idents = pc.unique(values.cast(pa.string())).sort()
    rank = np.asarray(pc.index_in(values.cast(pa.string()), value_set=idents).to_numpy(zero_copy_only=False))
    used = np.zeros(len(idents), dtype=bool)
    id_codes = rank.astype(np.int64)[codes]
    used[id_codes] = True
    if not used.all():  # a dictionary entry no row kept
        shift = np.cumsum(used) - 1
        id_codes, idents = shift[id_codes], idents.filter(pa.array(used))
    grid = Grid(stamp_codes.astype(np.int32), len(every), id_codes.astype(np.int32), len(idents))
    stamp_values = pa.array(every, pa.int64()).cast(rows["stamp"].type) if kind == pa.int64() else \
        pa.array(every.astype(np.int32), pa.int32()).cast(pa.date32())
    id_values = idents
    level_name = "DATE" if layout.stamp == "date" else "DATETIME"
    columns = (rows[name].to_numpy() for name in names)
    frame = to_contract(names, columns, grid, _level(stamp_values, layout), level_name, pd.Index(id_values.to_pylist()))
    meta = layout.meta
    try:
        coerced = coerce.coerce_historical_ohlcv(
            frame, freq=meta["freq"], output_tz=meta["output_tz"], exchange_tz=meta["exchange_tz"],
            frame_schema=meta["frame_schema"],
        )
    except ValueError as exc:
        raise InputError(f"{shown}: {first_line(exc)}") from None
    if layout.at != "open":
        coerced.attrs[STAMPS_KEY] = {"at": layout.at}
    return coerced
