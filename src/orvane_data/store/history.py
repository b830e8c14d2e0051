"""The store's versions, and its upkeep: compaction and vacuum, each a transaction of its own.

Every commit an ingest makes records which files it merged and how many
bars each made new, revised, left unchanged and removed; the log reads
them back from the table's history. A compaction rewrites each partition
held in more than one file into one file sorted by (id, stamp), by the
same kind of overwrite as a merge, so that a compaction killed half way
leaves the table at the version before it. A vacuum removes the files that
no version within the retention needs (and those a killed writer left
behind), past that retention only.
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field
from typing import Any

import pandas as pd
import pyarrow.dataset as ds

from orvane_data.errors import InputError
from orvane_data.store.layout import PERIOD, Layout
from orvane_data.store.merge import COMMIT_KEY, write

__all__ = ["Version", "compact", "hours", "versions", "vacuum"]


@dataclass(frozen=True)
class Version:
    """One version of the store: when, what made it, and the files an ingest merged."""

    version: int
    when: pd.Timestamp
    operation: str  # "ingest", "compact", or the table's own name of the operation
    files: list[dict[str, Any]] = field(default_factory=list)  # file, sha256, new, revised, unchanged, removed

    def line(self) -> str:
        head = f"version {self.version}  {self.when.strftime('%Y-%m-%d %H:%M:%S')} UTC  {self.operation}"
        said = [
            f"{kept['file']}: {kept['new']:,} new, {kept['revised']:,} revised, {kept['unchanged']:,} unchanged"
            + (f", {kept['removed']:,} removed" if kept.get("removed") else "")
            + f" ({', '.join(kept.get('committed', []))})"
            for kept in self.files
        ]
        return head + "".join(f"\n  {text}" for text in said)


def versions(table: Any) -> list[Version]:
    """Every version of the table, oldest first."""
    found = []
    for entry in table.history():
        record: dict[str, Any] = {}
        try:
            record = json.loads(entry.get(COMMIT_KEY) or "{}")
        except ValueError:
            pass
        operation = str(record.get("op") or entry.get("operation", "?")).lower()
        found.append(
            Version(
                version=int(entry["version"]),
                when=pd.Timestamp(int(entry.get("timestamp", 0)), unit="ms", tz="UTC"),
                operation=operation,
                files=list(record.get("files", [])),
            )
        )
    return sorted(found, key=lambda version: version.version)


def compact(path: str, table: Any, layout: Layout) -> list[str]:
    """Rewrite every partition held in more than one file as one sorted file; the partitions rewritten."""
    import pyarrow as pa

    # Only the partition column is read: the other columns of the add
    # actions (their times among them) are the library's to encode, and some
    # versions write times that do not convert to Python's.
    actions = pa.table(table.get_add_actions(flatten=True))
    column = f"partition.{PERIOD}"
    counts: dict[str, int] = {}
    for value in actions.column(column).to_pylist() if column in actions.column_names else []:
        counts[value] = counts.get(value, 0) + 1
    periods = sorted(period for period, number in counts.items() if number > 1)
    if not periods:
        return []
    rows = table.to_pyarrow_dataset().to_table(filter=ds.field(PERIOD).isin(periods))
    rows = rows.sort_by([(PERIOD, "ascending"), ("id", "ascending"), ("stamp", "ascending")])
    write(path, rows, layout, json.dumps({"op": "compact", "periods": periods}), create=False, base=table)
    return periods


_RETENTION = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([hd]?)\s*", re.IGNORECASE)


def hours(text: str) -> float:
    """A retention such as "168h", "7d" or "0" (hours) in hours."""
    match = _RETENTION.fullmatch(text)
    if match is None:
        raise InputError(f"--vacuum {text}: expected a retention such as 168h, 7d or 0h")
    number = float(match.group(1))
    return number * 24 if match.group(2).lower() == "d" else number


def vacuum(table: Any, retention_hours: float) -> list[str]:
    """Remove the files that no version within ``retention_hours`` needs; the files removed."""
    removed: list[str] = table.vacuum(
        retention_hours=int(retention_hours), dry_run=False, enforce_retention_duration=False
    )
    return removed
