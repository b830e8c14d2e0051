"""The store as one object: :class:`Store` over a path, and the check that a path holds a store of this package."""

from __future__ import annotations

import datetime as dt
import os
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import pandas as pd

from orvane_data.convert import Options
from orvane_data.errors import InputError, first_line
from orvane_data.store import history
from orvane_data.store.ingest import Input, Outcome, ingest_here, ingest_on_cluster
from orvane_data.store.layout import Layout
from orvane_data.store.read import as_of_value, frame_of, scan
from orvane_data.store.table import open_store

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Store", "open_store"]


def _need_deltalake() -> None:
    try:
        import deltalake  # noqa: F401
    except ImportError:
        raise InputError("the store needs deltalake: pip install 'orvane_data[store]'") from None


class Store:
    """A store of bars at ``path``: a Delta Lake table that ingests merge into and reads are taken from."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        _need_deltalake()
        self.path = os.path.abspath(os.fspath(path))
        self.shown = os.fspath(path)

    def _opened(self) -> tuple[Any, Layout | None]:
        return open_store(self.path)

    def _existing(self, as_of: int | str | dt.datetime | None = None) -> tuple[Any, Layout]:
        table, layout = open_store(self.path, as_of_value(as_of))
        if table is None or layout is None:
            raise InputError(f"{self.shown}: no store here yet; make one with orvane-data ingest {self.shown} INPUT...")
        return table, layout

    def ingest(
        self,
        inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str] | Input],
        options: Options | None = None,
        *,
        replace_period: bool = False,
        client: Client | None = None,
        partition: str | None = None,
    ) -> list[Outcome]:
        """Convert each input as the single-file command does and merge it in; each input's outcome.

        Inputs are paths (converted with ``options``) or :class:`Input`\\ s
        with options of their own. With ``client``, they are converted as
        tasks on its cluster and merged by one committer per partition;
        otherwise one after another here, one transaction each.
        ``partition`` ("year", "month" or "day") fixes the period of a new
        store's partitions; by default it is chosen from the first input.
        A bad input fails its own outcome, with its one-line error.
        """
        if isinstance(inputs, (str, os.PathLike)):
            inputs = [inputs]
        items = [
            entry if isinstance(entry, Input) else Input(os.fspath(entry), options or Options(), replace_period)
            for entry in inputs
        ]
        if partition not in (None, "year", "month", "day"):
            raise InputError(f"--partition {partition}: expected year, month or day")
        # A path that is no store is refused before anything is converted.
        _, layout = self._opened()
        if layout is not None and partition not in (None, layout.partition):
            raise InputError(
                f"--partition {partition}: the store {self.shown} is partitioned by {layout.partition}, as its first "
                "ingest set it; leave out --partition"
            )
        if client is None or len(items) < 2:
            return ingest_here(items, self.path, self._opened, partition)
        return ingest_on_cluster(items, self.path, self._opened, partition, client)

    def pending(self, items: Sequence[Input]) -> list[Input]:
        """The inputs not yet ingested with their options (an unreadable one among them: its ingest says why)."""
        from orvane_data.store.ingest import done_files, file_sha256, options_key

        table, _ = self._opened()
        done = done_files(list(table.history())) if table is not None else set()
        left = []
        for item in items:
            try:
                if (file_sha256(item.path), options_key(item)) in done:
                    continue
            except InputError:
                pass
            left.append(item)
        return left

    def read(
        self,
        ids: str | Sequence[str] | None = None,
        start: str | dt.date | None = None,
        end: str | dt.date | None = None,
        fields: str | Sequence[str] | None = None,
        as_of: int | str | dt.datetime | None = None,
    ) -> pd.DataFrame:
        """The frame of the bars kept (at the version or time ``as_of``): (FLDS, DATE|DATETIME) x ID with its
        orvane_meta, the frame a conversion of the ingested files together gives. Dates are inclusive."""
        table, layout = self._existing(as_of)
        rows, names = scan(table, layout, ids, start, end, fields)
        return frame_of(rows, names, layout, self.shown)

    def log(self) -> list[history.Version]:
        """Every version of the store, oldest first."""
        table, _ = self._existing()
        return history.versions(table)

    def compact(self) -> list[str]:
        """Rewrite the partitions held in several files as one sorted file each; the partitions rewritten."""
        table, layout = self._existing()
        return self._upkeep(lambda: history.compact(self.path, table, layout))

    def vacuum(self, retention_hours: float) -> list[str]:
        """Remove the files no version of the last ``retention_hours`` needs; the files removed."""
        if retention_hours < 0:
            raise InputError(f"--vacuum {retention_hours:g}h: expected a retention of 0 hours or more")
        table, _ = self._existing()
        return self._upkeep(lambda: history.vacuum(table, retention_hours))

    def _upkeep(self, work: Any) -> list[str]:
        from deltalake.exceptions import CommitFailedError

        try:
            done: list[str] = work()
        except CommitFailedError as exc:
            raise InputError(f"{self.shown}: another writer committed meanwhile ({first_line(exc)}); run it again") from None
        return done
