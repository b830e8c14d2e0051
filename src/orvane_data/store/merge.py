"""A delivery merged into the partitions it touches, in one transaction.

The delivery's rows are matched with the stored rows of the partitions
they fall in, on (id, stamp), by a search of sorted keys (the files are
sorted by id and stamp already): a row the store lacks is new, one
whose values differ (NaN equal to NaN) is revised, one that is the same is
left as it is, with the file and time it came from. Only the partitions
that change are written again, each sorted by (id, stamp), by one
overwrite whose predicate names them: the rest of the table is not read.
A transaction that another writer beat to the table is merged again from
the table as it is then, a bounded number of times.
"""

from __future__ import annotations

import dataclasses
import json
import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from orvane_data.errors import InputError
from orvane_data.store.layout import INGESTED, KEY, PERIOD, SOURCE, Layout, codes_of as _codes

__all__ = ["ATTEMPTS", "COMMIT_KEY", "Counts", "Delivery", "commit"]

ATTEMPTS = 5  # commits tried before an input fails for conflicts
COMMIT_KEY = "orvane_data"  # the commit's own record: which files, and what they did
ROW_GROUP_ROWS = 65_536  # a read of a few identifiers skips the row groups of the others


@dataclass
class Counts:
    """What a delivery did to the store, in bars."""

    new: int = 0
    revised: int = 0
    unchanged: int = 0
    removed: int = 0  # with replace: bars of the replaced periods the delivery does not have

    def add(self, other: Counts) -> None:
        self.new += other.new
        self.revised += other.revised
        self.unchanged += other.unchanged
        self.removed += other.removed

    def as_dict(self) -> dict[str, int]:
        return {"new": self.new, "revised": self.revised, "unchanged": self.unchanged, "removed": self.removed}


@dataclass
class Delivery:
    """One input's long rows (or those of some of its periods), and what the log says of it."""

    name: str  # as the user named the input
    sha256: str
    options: str  # the hash of the options it was converted with
    periods: tuple[str, ...]  # every period of the input, also those committed apart
    rows: pa.Table
    replace: bool = False


def _stored(table: Any, period: str) -> pa.Table | None:
    """The stored rows of one partition; identifiers and file hashes as dictionaries (as the files keep them)."""
    import pyarrow.dataset as ds

    if table is None:
        return None
    options = ds.ParquetReadOptions(dictionary_columns={"id", SOURCE})
    return table.to_pyarrow_dataset(parquet_read_options=options).to_table(filter=ds.field(PERIOD) == period)


ORDER = "delivery"  # which delivery of a commit a row comes from, while several are merged at once


def _counted(masks: dict[str, np.ndarray[Any, Any]], group: np.ndarray[Any, Any], groups: int) -> list[Counts]:
    """The counts of each delivery: how many of its rows each mask holds."""
    tallies = {key: np.bincount(group[mask], minlength=groups) for key, mask in masks.items()}
    return [Counts(**{key: int(tally[number]) for key, tally in tallies.items()}) for number in range(groups)]


def _keys(*tables: pa.Table) -> list[np.ndarray[Any, Any]]:
    """One int64 per row of each table, ordered as (id, stamp) are: the ids' and stamps' ranks among all of them."""
    ids = [_codes(table["id"]) for table in tables]
    names = pc.unique(pa.concat_arrays([values.cast(pa.string()) for _, values in ids])).sort()

    def ticks(table: pa.Table) -> np.ndarray[Any, Any]:
        stamps = table["stamp"].combine_chunks()
        kind = pa.int32() if pa.types.is_date32(stamps.type) else pa.int64()
        return np.asarray(stamps.cast(kind).to_numpy(), dtype=np.int64)

    stamps = [ticks(table) for table in tables]
    every = np.unique(np.concatenate(stamps))
    keys = []
    for (codes, values), tick in zip(ids, stamps):
        rank = np.asarray(pc.index_in(values.cast(pa.string()), value_set=names).to_numpy(zero_copy_only=False))
        keys.append(rank.astype(np.int64)[codes] * every.size + np.searchsorted(every, tick))
    return keys


def _sorted(table: pa.Table, keys: np.ndarray[Any, Any]) -> tuple[pa.Table, np.ndarray[Any, Any]]:
    if keys.size < 2 or bool(np.all(keys[1:] > keys[:-1])):
        return table, keys
    order = np.argsort(keys, kind="stable")
    return table.take(pa.array(order)), keys[order]


def _new_only(rows: pa.Table, layout: Layout, groups: int) -> tuple[pa.Table | None, list[Counts]]:
    group = rows[ORDER].to_numpy()
    content = rows.select(layout.schema().names)
    if groups > 1:
        content = _sorted(content.unify_dictionaries(), _keys(content)[0])[0]
    return (content if rows.num_rows else None), _counted({"new": np.ones(rows.num_rows, dtype=bool)}, group, groups)


def _in_place(stored: pa.Table, rows: pa.Table, at: np.ndarray[Any, Any], layout: Layout) -> pa.Table:
    """The stored rows with the values of ``rows`` at positions ``at`` (no row new, none removed): no sort, no
    copy of the keys."""
    columns: dict[str, Any] = {}
    for name in layout.schema().names:
        if name in (*KEY, PERIOD):
            columns[name] = stored[name]
        elif name == SOURCE:
            codes, values = _codes(stored[name])
            new_codes, new_values = _codes(rows[name])
            codes[at] = new_codes + len(values)
            every = pa.concat_arrays([values.cast(pa.string()), new_values.cast(pa.string())])
            columns[name] = pa.DictionaryArray.from_arrays(pa.array(codes.astype(np.int32)), every)
        else:
            kind = layout.schema().field(name).type
            plain = pa.float64() if name in layout.fields else pa.int64()
            values = np.array(stored[name].combine_chunks().cast(plain).to_numpy(zero_copy_only=False))
            values[at] = rows[name].combine_chunks().cast(plain).to_numpy(zero_copy_only=False)
            columns[name] = pa.array(values, plain).cast(kind)
    return pa.table(columns, schema=layout.schema())


def merged(
    stored: pa.Table | None, delivery: Delivery, layout: Layout, groups: int = 1
) -> tuple[pa.Table | None, list[Counts]]:
    """The new content of one partition, sorted by (id, stamp) (None: nothing changes), and the counts.

    ``stored`` and the delivery's rows are those of one partition. They are
    matched on (id, stamp) by one search of sorted keys, and the values of
    the matched rows compared (NaN equal to NaN). With ``groups`` above 1
    the rows are those of several deliveries, no two on one key, told apart
    by their :data:`ORDER` column; each has its counts.
    """
    rows = delivery.rows
    if ORDER not in rows.column_names:
        rows = rows.append_column(ORDER, pa.array(np.zeros(rows.num_rows, dtype=np.int32)))
    if stored is None or stored.num_rows == 0:
        return _new_only(rows, layout, groups)
    old_keys, new_keys = _keys(stored, rows)
    stored, old_keys = _sorted(stored, old_keys)
    rows, new_keys = _sorted(rows, new_keys)
    at = np.minimum(np.searchsorted(old_keys, new_keys), old_keys.size - 1)
    matched = old_keys[at] == new_keys
    differs = np.zeros(rows.num_rows, dtype=bool)
    empty = np.ones(rows.num_rows, dtype=bool)
    for name in layout.fields:
        new = rows[name].to_numpy()
        old = stored[name].to_numpy()[at]
        differs |= ~((new == old) | (np.isnan(new) & np.isnan(old)))
        empty &= np.isnan(new)
    # Without replace, a delivered cell without any value is no bar of the
    # delivery's: it never takes the place of a stored one.
    revised = matched & differs & (~empty if not delivery.replace else True)
    removed = np.zeros(stored.num_rows, dtype=bool)
    if delivery.replace:
        removed[:] = True
        removed[at[matched]] = False
    counts = _counted({"new": ~matched, "revised": revised, "unchanged": matched & ~revised}, rows[ORDER].to_numpy(),
                      groups)
    counts[0].removed = int(np.count_nonzero(removed))
    take = ~matched | revised
    if not take.any() and not removed.any():
        return None, counts
    if matched.all() and not removed.any():
        return _in_place(stored, rows.filter(pa.array(revised)), at[revised], layout), counts
    dropped = removed
    dropped[at[revised]] = True
    content = pa.concat_tables([
        stored.select(layout.schema().names).filter(pa.array(~dropped)).cast(layout.schema()),
        rows.select(layout.schema().names).filter(pa.array(take)).cast(layout.schema()),
    ]).unify_dictionaries()
    order = np.argsort(np.concatenate([old_keys[~dropped], new_keys[take]]), kind="stable")
    return content.take(pa.array(order)), counts


def _apart(deliveries: Sequence[Delivery]) -> bool:
    """Whether no two deliveries have a stamp in common (days delivered one file each), so no key either."""
    stamps = [pc.unique(delivery.rows["stamp"]) for delivery in deliveries]
    every = pc.unique(pa.concat_arrays([array.cast(stamps[0].type) for array in stamps]))
    return len(every) == sum(len(array) for array in stamps)


def _at_once(deliveries: Sequence[Delivery]) -> Delivery | None:
    """Several deliveries as one, where no two have a row on one key and none replaces: merged in one pass."""
    if len(deliveries) < 2 or any(delivery.replace for delivery in deliveries):
        return None
    rows = pa.concat_tables(
        delivery.rows.append_column(ORDER, pa.array(np.full(delivery.rows.num_rows, number, dtype=np.int32)))
        for number, delivery in enumerate(deliveries)
    )
    if not _apart(deliveries) and rows.group_by(list(KEY)).aggregate([]).num_rows != rows.num_rows:
        return None
    first = deliveries[0]
    return Delivery(first.name, first.sha256, first.options, first.periods, rows)


def merged_all(
    stored: pa.Table | None, deliveries: Sequence[Delivery], layout: Layout
) -> tuple[pa.Table | None, list[Counts]]:
    """The rows of one partition of ``deliveries`` merged into it in order (a later one wins): its new content
    (None: unchanged), and each delivery's counts."""
    together = _at_once(deliveries)
    if together is not None:
        return merged(stored, together, layout, len(deliveries))
    counts: list[Counts] = []
    content: pa.Table | None = None
    for delivery in deliveries:
        part, [count] = merged(content if content is not None else stored, delivery, layout)
        counts.append(count)
        content = part if part is not None else content
    return content, counts


def _in_period(rows: pa.Table, period: str) -> pa.Table:
    found = pc.unique(rows[PERIOD])
    if len(found) == 1 and found[0].as_py() == period:
        return rows
    return rows.filter(pc.equal(rows[PERIOD], pa.scalar(period)))


def merged_periods(
    table: Any, deliveries: Sequence[Delivery], layout: Layout
) -> tuple[pa.Table | None, list[Counts]]:
    """Every partition the deliveries have rows in, merged one at a time: the partitions that change, and the
    counts of each delivery over all of them."""
    counts = [Counts() for _ in deliveries]
    contents = []
    periods = sorted({period for delivery in deliveries for period in pc.unique(delivery.rows[PERIOD]).to_pylist()})
    for period in periods:
        parts = [(number, _in_period(delivery.rows, period)) for number, delivery in enumerate(deliveries)]
        parts = [(number, rows) for number, rows in parts if rows.num_rows]
        content, found = merged_all(
            _stored(table, period),
            [dataclasses.replace(deliveries[number], rows=rows) for number, rows in parts],
            layout,
        )
        for (number, _), count in zip(parts, found):
            counts[number].add(count)
        if content is not None:
            contents.append(content.cast(layout.schema()))
    return (pa.concat_tables(contents) if contents else None), counts


def _predicate(periods: Sequence[str]) -> str:
    quoted = ", ".join("'" + period.replace("'", "''") + "'" for period in periods)
    return f"{PERIOD} IN ({quoted})"


def _record(deliveries: Sequence[Delivery], counts: Sequence[Counts]) -> str:
    return json.dumps(
        {
            "op": "ingest",
            "files": [
                {"file": delivery.name, "sha256": delivery.sha256, "options": delivery.options,
                 "periods": list(delivery.periods), "committed": sorted(pc.unique(delivery.rows[PERIOD]).to_pylist()),
                 "replace": delivery.replace, **count.as_dict()}
                for delivery, count in zip(deliveries, counts)
            ],
        }
    )


def write(path: str, content: pa.Table, layout: Layout, record: str, *, create: bool, base: Any = None) -> None:
    """One transaction: the partitions of ``content`` (sorted by id and stamp within each) replaced by it (the
    table made, when ``create``)."""
    from deltalake import CommitProperties, WriterProperties, write_deltalake

    ordered = content
    properties = WriterProperties(compression="ZSTD", max_row_group_size=ROW_GROUP_ROWS)
    commit_properties = CommitProperties(custom_metadata={COMMIT_KEY: record})
    if create:
        write_deltalake(
            path, ordered, partition_by=[PERIOD], mode="error", name=layout_name(), description=layout.description(),
            writer_properties=properties, commit_properties=commit_properties,
        )
        return
    periods = sorted(pc.unique(ordered[PERIOD]).to_pylist())
    write_deltalake(
        base, ordered, partition_by=[PERIOD], mode="overwrite", predicate=_predicate(periods),
        writer_properties=properties, commit_properties=commit_properties,
    )


def layout_name() -> str:
    from orvane_data.store.layout import MARKER

    return MARKER


def commit(path: str, deliveries: Sequence[Delivery], layout: Layout, open_table: Any) -> list[Counts]:
    """Merge ``deliveries`` (in order: a later one wins) into ``path``: the counts of each.

    ``open_table()`` gives the table as it is now (None while there is
    none). A commit that another writer beat is merged again from the table
    as it is then, up to :data:`ATTEMPTS` times; then the deliveries fail
    with one line and nothing of them is written.
    """
    from deltalake.exceptions import CommitFailedError, DeltaError

    for attempt in range(ATTEMPTS):
        table = open_table()
        content, counts = merged_periods(table, deliveries, layout)
        if content is None:
            return counts
        try:
            write(path, content, layout, _record(deliveries, counts), create=table is None, base=table)
            return counts
        except (CommitFailedError, FileExistsError) as exc:
            last: Exception = exc
        except DeltaError as exc:
            if table is not None or "exists" not in str(exc).lower():
                raise
            last = exc
        time.sleep(0.05 * (attempt + 1))
    raise InputError(
        f"other writers committed to the same periods {ATTEMPTS} times while this was merged "
        f"({type(last).__name__}); nothing of it was written: run it again"
    )


__all__ += ["merged", "write", "INGESTED", "SOURCE"]
