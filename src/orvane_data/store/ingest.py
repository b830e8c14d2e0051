"""Inputs converted as the single-file command converts them, then merged into the store.

Each input is converted by :func:`orvane_data.convert.convert_file` with
its own options, so every option and every refusal of the command holds
here. A file is known by the SHA-256 of its bytes and the hash of the
options it was converted with: one whose every period a commit of the
table records is skipped without being read again. One input is merged in
one transaction. Many inputs are converted as tasks on the batch mode's
Dask cluster, and their rows are then merged by one committer task per
partition, so that no two tasks of a run compete for one partition.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from orvane_data.convert import Options, convert_file
from orvane_data.errors import InputError, first_line
from orvane_data.store.layout import PERIOD, Layout, layout_of, long_rows
from orvane_data.store.merge import COMMIT_KEY, Counts, Delivery, commit
from orvane_data.store.table import open_store

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["Input", "Outcome", "done_files", "file_sha256", "options_key", "prepare", "said"]

_CHUNK = 2**20


@dataclass(frozen=True)
class Input:
    """One input to ingest: its path, as the user named it, and its own options."""

    path: str
    options: Options
    replace: bool = False


@dataclass
class Outcome:
    """What became of one input."""

    source: str
    counts: Counts | None = None
    skipped: bool = False
    error: str | None = None

    @property
    def ok(self) -> bool:
        return self.error is None


def said(outcome: Outcome) -> str:
    """The input's line: "ORVG.csv: 1,203 new, 12 revised, 40,311 unchanged bars", or why not."""
    if outcome.error is not None:
        return outcome.error
    if outcome.skipped or outcome.counts is None:
        return f"{outcome.source}: skipped: already ingested"
    counts = outcome.counts
    removed = f", {counts.removed:,} removed" if counts.removed else ""
    return f"{outcome.source}: {counts.new:,} new, {counts.revised:,} revised, {counts.unchanged:,} unchanged bars{removed}"


def file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as stream:
            while chunk := stream.read(_CHUNK):
                digest.update(chunk)
    except OSError as exc:
        raise InputError(f"{path}: {exc.strerror or first_line(exc)}") from None
    return digest.hexdigest()


def options_key(item: Input) -> str:
    given = {**dataclasses.asdict(item.options), "replace_period": item.replace}
    return hashlib.sha256(json.dumps(given, sort_keys=True).encode()).hexdigest()[:32]


def done_files(history: Sequence[dict[str, Any]]) -> set[tuple[str, str]]:
    """(file hash, options hash) of every input whose every period some commit records."""
    periods: dict[tuple[str, str], set[str]] = {}
    committed: dict[tuple[str, str], set[str]] = {}
    for entry in history:
        try:
            files = json.loads(entry.get(COMMIT_KEY) or "{}").get("files", [])
        except ValueError:
            continue
        for kept in files:
            key = (str(kept.get("sha256")), str(kept.get("options")))
            periods.setdefault(key, set()).update(kept.get("periods", []))
            committed.setdefault(key, set()).update(kept.get("committed", []))
    return {key for key, wanted in periods.items() if wanted <= committed[key]}


def prepare(
    item: Input, layout: Layout | None, store: str, partition: str | None, sha: str | None = None
) -> tuple[Delivery, Layout]:
    """The input converted into long rows, in the store's layout (or the one its first ingest sets)."""
    sha = sha or file_sha256(item.path)
    converted = convert_file(item.path, item.options)
    own = layout_of(converted.frame, partition=layout.partition if layout is not None else partition)
    if layout is not None:
        layout.refuse_other(own, item.path, store)
    rows = long_rows(converted.frame, own, item.path, sha, pd.Timestamp.now(tz="UTC"))
    periods = tuple(sorted(pc.unique(rows[PERIOD]).to_pylist()))
    return Delivery(item.path, sha, options_key(item), periods, rows, item.replace), layout or own


def ingest_here(
    items: Sequence[Input], store: str, opened: Callable[[], tuple[Any, Layout | None]], partition: str | None
) -> list[Outcome]:
    """Each input in turn in this process, one transaction each."""
    outcomes = []
    for item in items:
        try:
            table, layout = opened()
            sha = file_sha256(item.path)
            if table is not None and (sha, options_key(item)) in done_files(list(table.history())):
                outcomes.append(Outcome(item.path, skipped=True))
                continue
            delivery, layout = prepare(item, layout, store, partition, sha)
            counts = commit(store, [delivery], layout, _checked(opened, layout, item.path, store))
            outcomes.append(Outcome(item.path, counts=counts[0]))
        except InputError as exc:
            outcomes.append(Outcome(item.path, error=_shown(item.path, str(exc))))
    return outcomes


def _checked(opened: Callable[[], tuple[Any, Layout | None]], layout: Layout, label: str, store: str) -> Callable[[], Any]:
    """The table as it is now, refused if another writer made it meanwhile for other bars."""

    def table() -> Any:
        found, kept = opened()
        if kept is not None:
            kept.refuse_other(layout, label, store)
            if kept.partition != layout.partition:
                raise InputError(f"{label}: another writer made the store {store} meanwhile, by {kept.partition}: run it again")
        return found

    return table


def _shown(path: str, message: str) -> str:
    return message if message.startswith(path + ":") else f"{path}: {message}"


# ---------------------------------------------------------------------------
# Many inputs on the cluster


def _prepare_task(item: Input, layout: Layout | None, store: str, partition: str | None) -> Delivery | str:
    try:
        return prepare(item, layout, store, partition)[0]
    except InputError as exc:
        return _shown(item.path, str(exc))


def _periods_of(prepared: Delivery | str) -> tuple[str, ...] | str:
    return prepared if isinstance(prepared, str) else prepared.periods


def _commit_task(store: str, deliveries: list[Delivery], period: str, layout: Layout) -> list[Counts] | str:
    """The committer of one partition: the rows of ``period`` of each delivery, merged in order in one commit."""
    parts = [
        dataclasses.replace(delivery, rows=delivery.rows.filter(pc.equal(delivery.rows[PERIOD], pa.scalar(period))))
        for delivery in deliveries
    ]
    try:
        return commit(store, parts, layout, lambda: open_store(store)[0])
    except InputError as exc:
        return str(exc)


def _to_do(items: Sequence[Input], done: set[tuple[str, str]], outcomes: dict[int, Outcome]) -> list[tuple[int, Input]]:
    """The inputs not yet ingested with these options; the others' outcomes go into ``outcomes``."""
    todo = []
    for number, item in enumerate(items):
        try:
            if (file_sha256(item.path), options_key(item)) in done:
                outcomes[number] = Outcome(item.path, skipped=True)
                continue
        except InputError as exc:
            outcomes[number] = Outcome(item.path, error=str(exc))
            continue
        todo.append((number, item))
    return todo


def ingest_on_cluster(
    items: Sequence[Input], store: str, opened: Callable[[], tuple[Any, Layout | None]], partition: str | None,
    client: Client,
) -> list[Outcome]:
    """Every input converted by a task of its own; then one committer task per partition, in input order.

    The converted rows stay on the workers: each committer is handed the
    conversions that have rows in its partition, not their data.
    """
    table, layout = opened()
    outcomes: dict[int, Outcome] = {}
    todo = _to_do(items, done_files(list(table.history())) if table is not None else set(), outcomes)
    if layout is None and todo:
        # The first input settles the layout, and the store is made with it
        # before the others are converted to it.
        first, item = todo.pop(0)
        outcomes[first] = ingest_here([item], store, opened, partition)[0]
        table, layout = opened()
    if layout is None or not todo:
        return [outcomes[number] for number in range(len(items))]
    prepared = client.map(_prepare_task, [item for _, item in todo], layout=layout, store=store, partition=partition,
                          pure=False)
    summaries = client.gather(client.map(_periods_of, prepared, pure=False))
    by_period = _by_period(todo, summaries, outcomes)
    periods = sorted(by_period)
    committed = client.gather([
        client.submit(_commit_task, store, [prepared[at] for at in by_period[period]], period, layout, pure=False)
        for period in periods
    ])
    del prepared
    _tally(periods, committed, by_period, [number for number, _ in todo], outcomes)
    return [outcomes[number] for number in range(len(items))]


def _by_period(
    todo: Sequence[tuple[int, Input]], summaries: Sequence[tuple[str, ...] | str], outcomes: dict[int, Outcome]
) -> dict[str, list[int]]:
    """The positions in ``todo`` of the conversions that have rows in each period; the failed ones' outcomes."""
    by_period: dict[str, list[int]] = {}
    for position, ((number, item), summary) in enumerate(zip(todo, summaries)):
        if isinstance(summary, str):
            outcomes[number] = Outcome(item.path, error=summary)
            continue
        outcomes[number] = Outcome(item.path, counts=Counts())
        for period in summary:
            by_period.setdefault(period, []).append(position)
    return by_period


def _tally(
    periods: Sequence[str], committed: Sequence[list[Counts] | str], by_period: dict[str, list[int]],
    numbers: Sequence[int], outcomes: dict[int, Outcome],
) -> None:
    """Each input's counts summed over its periods' commits; a failed commit fails each input in it."""
    for period, result in zip(periods, committed):
        for place, at in enumerate(by_period[period]):
            outcome = outcomes[numbers[at]]
            if isinstance(result, str):
                outcome.error = outcome.error or _shown(outcome.source, f"period {period}: {result}")
            elif outcome.counts is not None:
                outcome.counts.add(result[place])
