"""Inputs larger than memory: one text input split by the period of its stamps, each part converted alone.

:func:`convert` reads each input once, as a stream of lines, and appends
every line to a temporary part per period (day, month or year of the stamp
as the file writes it: its clock time, before any zone), each part holding
the input's own header lines first, so that every option applies to a part
as it does to the whole. Each part is then converted as a task of its own by
the batch mode, on the local cluster or on a running one, into
``out_dir/<stem>/<period>.parquet``: the frame the command gives for that
period's rows alone. So memory holds one chunk of lines while the input is
read, and one period's frame while it is converted, never the whole input.

The frequency is settled once for the whole input: the parts that show one
must all show the same one (or ``freq`` says it), and a part too small to
show any (a bar per identifier) is converted again with it. Bars a day or
more apart are settled from the dates of every part put together, as the
whole input's would be, and the parts that showed another are converted
again with it. Dates that may be day-first or month-first are read in the
order the whole input proves, and every part converted with it; bars at one
instant written with two offsets on two days (so in two parts) are refused
as the whole input refuses them. The outputs of
one input are replaced together: they are written in a staging directory of
their own beside the old ones and moved in only when every part has been
converted, so that a failed run leaves the last good outputs as they were
and writes nothing. Only the outputs the input made (as their records say)
are replaced or removed: other files in ``out_dir/<stem>`` stay, and an
input inside that directory is refused. A staging directory that a stopped
run left (killed) is removed by the next run of that input.

Only text inputs are split (a Parquet input is read by columns, not by
lines), and a part is a whole number of lines: a quoted value that spans
lines is refused.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import socket
import tempfile
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from orvane_data import batch, quality
from orvane_data._time_utils import frequency
from orvane_data.convert import read_stamp_axis
from orvane_data.errors import AmbiguousDates, InputError, first_line
from orvane_data.reading.formats import COMPRESSIONS, CSV, input_format, stem
from orvane_data.reading.options import Options, applicable, options_from
from orvane_data.reading.plan import InputPlan, plan_input
from orvane_data.runs import driver
from orvane_data.runs.inputs import inside, read_once
from orvane_data.runs.periods import PERIODS
from orvane_data.runs.records import changed_since, kept_record
from orvane_data.shaping.frequency import settle_freq
from orvane_data.shaping.grid import Steps

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["CHUNK_BYTES", "PERIODS", "Part", "Periods", "convert", "split_input"]


# The lines read at a time: memory holds about three times this while an
# input is split (the chunk, its lines and their stamps).
CHUNK_BYTES = 32 * 2**20

_UNDECIDED = "cannot infer the bar frequency"


@dataclass(frozen=True)
class Part:
    """One period's lines of an input, in a file of their own."""

    period: str  # "2026-10-01", "2026-10" or "2026"
    path: str
    rows: int
    # The first and last instant of its rows (UTC nanoseconds) where the
    # stamps carry offsets: one instant written with two offsets may fall
    # in two parts. None for stamps without one.
    span: tuple[int, int] | None = None


# ---------------------------------------------------------------------------
# The streaming pass


def _text_suffix(path: str) -> str:
    """The suffix a part is written with: the input's own without its compression (.tsv stays tab-separated)."""
    base = os.path.basename(path).lower()
    root, ext = os.path.splitext(base)
    if ext in COMPRESSIONS:
        root, ext = os.path.splitext(root)
    return ext or ".csv"


def _chunks(stream: Any, header_lines: int, label: str) -> Iterator[tuple[bytes, list[bytes], int]]:
    """(the header's bytes, the next chunk's data lines, the line number of its first) until the end.

    Lines end at a line feed (a carriage return before it stays with the
    line, which the reader takes as the line's end), or, in a file whose first
    chunk has carriage returns and no line feed, at a carriage return alone,
    as the reader of the whole file takes them.
    """
    block = stream.read(CHUNK_BYTES)
    lone_returns = b"\r" in block and b"\n" not in block

    def lines_of(data: bytes) -> bytes:
        return data.replace(b"\r", b"\n") if lone_returns else data

    carry = lines_of(block)
    header = b""
    for _ in range(header_lines):
        while (end := carry.find(b"\n")) < 0:
            more = stream.read(CHUNK_BYTES)
            if not more:
                raise InputError(f"{label}: no data lines after the header")
            carry += lines_of(more)
        header, carry = header + carry[: end + 1], carry[end + 1 :]
    line = header_lines + 1
    while True:
        lines = carry.split(b"\n")
        carry = lines.pop()
        if lines:
            yield header, lines, line
            line += len(lines)
        block = stream.read(CHUNK_BYTES)
        if not block:
            break
        carry += lines_of(block)
    if carry:
        yield header, [carry], line


def _periods(
    plan: InputPlan, data: bytes, lines: int, first: int, period: str
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], bool]:
    """Each line's period name, read from a chunk of the input (its header lines first) by the input's plan,
    each line's instant (nanoseconds: UTC where the stamps carry offsets, else as written) and whether they
    carry offsets."""
    columns = plan.columns
    read = [columns.date, *([columns.time] if columns.time is not None else [])]
    label = plan.label
    try:
        table = plan.reader.of_bytes(data).read(read, text=read)
        if table.rows != lines:
            raise InputError(
                f"lines {first} to {first + lines - 1}: {lines:,} lines but {table.rows:,} rows; --split reads one "
                "row per line (no quoted value over two lines, no blank lines)"
            )
        columns, stamps = read_stamp_axis(table, columns, plan.stamps)
    except InputError as exc:
        message = str(exc)
        raise type(exc)(f"{label}: {message.removeprefix(label + ': ')}") from None
    wall = stamps.written_wall
    if plan.run.options.stamp_at == "close":
        # A bar that ends at midnight is the last of the day before; dates
        # (every stamp at midnight) have no end to tell.
        midnight = np.asarray(wall == wall.normalize())
        if not midnight.all():
            wall = wall - pd.to_timedelta(midnight.astype(np.int64), unit="ns")
    names = pd.Index(wall.strftime(PERIODS[period]))
    instants = stamps.instants.asi8.take(stamps.codes)
    return np.asarray(names, dtype=object).take(stamps.written), instants, stamps.instants.tz is not None


def _settled_dayfirst(path: str, options: Options, period: str) -> Options:
    """``options`` with the order of the input's dates given, where its first chunk reads both ways differently.

    The first chunk read day-first and month-first: where only one way reads
    it, that is the order; where both read it alike (ISO dates, or dates
    whose day and month are equal), the order does not matter; where both
    read it differently, the whole input decides (:func:`_proven_dayfirst`).
    A chunk that reads neither way is left for the split to refuse.
    """
    readings: dict[bool, Any] = {}
    for way in (True, False):
        plan = plan_input(path, dataclasses.replace(options, dayfirst=way))
        with plan.reader.binary() as stream:
            for header, lines, first in _chunks(stream, plan.reader.header_lines, plan.label):
                lines = [line for line in lines if line.strip()]
                if lines:
                    try:
                        readings[way] = _periods(plan, header + b"\n".join(lines) + b"\n", len(lines), first, period)
                    except InputError:
                        pass
                    break
    if len(readings) == 1:
        return dataclasses.replace(options, dayfirst=next(iter(readings)))
    if len(readings) < 2 or _alike_readings(readings[True], readings[False]):
        return options
    proven = _proven_dayfirst(path, options, period)
    return options if proven is None else dataclasses.replace(options, dayfirst=proven)


def _alike_readings(one: Any, other: Any) -> bool:
    return all(bool(np.array_equal(mine, theirs)) for mine, theirs in zip(one, other))


def _proven_dayfirst(path: str, options: Options, period: str) -> bool | None:
    """How the input's d/m/y-or-m/d/y dates read, as the whole input proves it; None where no chunk proves it.

    Each chunk's stamps are read both ways: the input is day-first when
    every chunk reads so and one does not read month-first, and the other
    way round; a chunk that reads neither way is refused as it is.
    """
    ways = {True: plan_input(path, dataclasses.replace(options, dayfirst=True)),
            False: plan_input(path, dataclasses.replace(options, dayfirst=False))}
    reads = {True: True, False: True}
    source = ways[True].reader
    with source.binary() as stream:
        for header, lines, first in _chunks(stream, source.header_lines, source.label):
            lines = [line for line in lines if line.strip()]
            if not lines:
                continue
            data = header + b"\n".join(lines) + b"\n"
            failed: InputError | None = None
            for way, plan in ways.items():
                if reads[way]:
                    try:
                        _periods(plan, data, len(lines), first, period)
                    except InputError as exc:
                        reads[way], failed = False, exc
            if not any(reads.values()):
                assert failed is not None
                raise failed
    return None if all(reads.values()) else reads[True]


def split_input(path: str, options: Options, period: str, into: str) -> tuple[list[Part], Options]:
    """Append each line of the text input ``path`` to the part of its period, in directory ``into``; the parts,
    and the options they are converted with.

    Reads the input once, :data:`CHUNK_BYTES` at a time. Dates that may be
    day-first or month-first (01/02/2026) are read so as the whole input
    proves, as without a split, and every part is converted with that order
    given, since one part alone may not prove it: the first chunk is read
    both ways, and where it proves neither, the whole input is read once
    more for the proof. Raises InputError for an input that is not text, or
    whose lines are not one row each.
    """
    if period not in PERIODS:
        raise InputError(f"--split {period}: expected one of {', '.join(PERIODS)}")
    if input_format(path) is not CSV or path == "-":
        raise InputError(f"{path}: --split reads text inputs by lines; convert a Parquet input without it")
    if options.dayfirst is None:
        options = _settled_dayfirst(path, options, period)
    try:
        return _split(path, options, period, into), options
    except AmbiguousDates:
        if options.dayfirst is not None:
            raise
        proven = _proven_dayfirst(path, options, period)
        if proven is None:
            raise
    for entry in os.scandir(into):  # the parts of the first pass
        shutil.rmtree(entry.path)
    decided = dataclasses.replace(options, dayfirst=proven)
    return _split(path, decided, period, into), decided


def _split(path: str, options: Options, period: str, into: str) -> list[Part]:
    # Resolved once for the whole input: its reader, its columns, its rules
    # (an empty file, or a bad header, refused as the conversion refuses it).
    plan = plan_input(path, options)
    source = plan.reader
    if "\n".encode(source.encoding) != b"\n":
        raise InputError(
            f"{source.label}: --split cuts text at its line-feed bytes, which {source.encoding} text does not "
            "have; convert it without --split, or write it as UTF-8 first"
        )
    suffix = _text_suffix(path)
    rows: dict[str, int] = {}
    spans: dict[str, tuple[int, int]] = {}
    with source.binary() as stream:
        for header, lines, first in _chunks(stream, source.header_lines, source.label):
            lines = [line for line in lines if line.strip()]
            if not lines:
                continue
            names, instants, offsets = _periods(plan, header + b"\n".join(lines) + b"\n", len(lines), first, period)
            order = np.argsort(names, kind="stable")
            found, starts = np.unique(names[order], return_index=True)
            for name, begin, end in zip(found, starts, [*starts[1:], len(order)]):
                part = _part_path(into, name, path, suffix)
                if name not in rows:
                    os.mkdir(os.path.dirname(part))
                with open(part, "ab") as out:
                    if name not in rows:
                        out.write(header)
                    out.write(b"\n".join(lines[i] for i in order[begin:end]) + b"\n")
                rows[name] = rows.get(name, 0) + int(end - begin)
                if offsets:
                    mine = instants[order[begin:end]]
                    low, high = spans.get(name, (int(mine.min()), int(mine.max())))
                    spans[name] = (min(low, int(mine.min())), max(high, int(mine.max())))
    if not rows:
        raise InputError(f"{source.label}: no bars")
    return [Part(name, _part_path(into, name, path, suffix), rows[name], spans.get(name)) for name in sorted(rows)]


def _part_path(into: str, period: str, path: str, suffix: str) -> str:
    # A part keeps the input's stem, which names the one instrument of a
    # file without an identifier column.
    return os.path.join(into, period, stem(path) + suffix)


# ---------------------------------------------------------------------------
# The batch


@dataclass
class _Input:
    """One input being split: its parts' jobs, and where its outputs go."""

    source: str  # as the caller named it
    target: str  # out_dir/<stem>
    options: Options
    staging: str  # out_dir/.<stem>.split-XXXX: the parts, and the outputs until they replace the old ones
    made_from: str  # the record every output keeps (JSON)
    redone: str | None
    jobs: list[batch.Job] = dataclasses.field(default_factory=list)
    error: str | None = None
    spans: dict[str, tuple[int, int]] = dataclasses.field(default_factory=dict)  # each part's instants, if offsets


def _frequency(output: str) -> str | None:
    import pyarrow.parquet as pq

    attributes = (pq.read_schema(output).pandas_metadata or {}).get("attributes", {})
    freq = attributes.get("orvane_meta", {}).get("freq")
    return str(freq) if freq is not None else None


def _ours(target: str, source: str) -> list[str]:
    """The names of the outputs in ``target`` that a split of ``source`` made, as their records say.

    Only these are replaced or removed: a file the run did not make (notes,
    another input's outputs, the input itself) is left where it is.
    """
    try:
        names = sorted(os.listdir(target))
    except (FileNotFoundError, NotADirectoryError):
        return []
    path = os.path.abspath(source)
    ours = []
    for name in names:
        if name.startswith(".") or not name.endswith(batch.OUTPUT_SUFFIX):
            continue
        try:
            made = kept_record(os.path.join(target, name))
        except (OSError, ValueError):
            continue
        if isinstance(made, dict) and made.get("path") == path and "split" in (made.get("options") or {}):
            ours.append(name)
    return ours


def _up_to_date(target: str, source: str, options: Options, period: str) -> str | None:
    """Why the outputs in ``target`` are out of date; None when every one of them was made from this input."""
    outputs = _ours(target, source)
    if not outputs:
        return "changed"
    reasons = (batch.why_redo(os.path.join(target, name), source, options, period) for name in outputs)
    return next((why for why in reasons if why is not None), None)


def _plan(
    sources: list[str],
    out_dir: str,
    options: Options,
    period: str,
    force: bool,
    sections: batch.Sections,
) -> tuple[list[_Input], list[batch.Result]]:
    todo: list[_Input] = []
    skipped: list[batch.Result] = []
    by_target: dict[str, str] = {}
    for source in sources:
        target = os.path.join(out_dir, stem(source))
        other = by_target.setdefault(target, source)
        if other != source:
            raise InputError(f"{other} and {source} would both write {target}; rename one or convert them apart")
        if os.path.exists(target) and not os.path.isdir(target):
            raise InputError(f"{source}: its outputs go into {target}, which is not a directory")
        if inside(source, target):
            raise InputError(f"{source}: its outputs go into {target}, which holds it; give another --out-dir")
        own = applicable(batch.own_options(source, options, sections), input_format(source).name)
        why = "new" if not os.path.isdir(target) else "forced" if force else _up_to_date(target, source, own, period)
        if why is None:
            skipped.append(batch.Result(source=source, output=target, skipped=True))
            continue
        todo.append(
            _Input(source=source, target=target, options=own, staging="", made_from="",
                   redone=None if why in ("new", "forced") else why)
        )
    return todo, skipped


def _start(item: _Input, out_dir: str, period: str, check: quality.Settings | None) -> None:
    """Split the input into its staging directory and make a job per part (or record why it failed)."""
    prefix = f".{stem(item.source)}.split-"
    _remove_stopped(out_dir, prefix)
    item.staging = tempfile.mkdtemp(dir=out_dir, prefix=prefix)
    with open(os.path.join(item.staging, _OWNER), "w") as owner:
        owner.write(_owner())
    os.mkdir(os.path.join(item.staging, "out"))
    os.mkdir(os.path.join(item.staging, "parts"))
    readable = item.source
    try:
        made_from = batch.record(item.source, item.options, period)
        with read_once(item.source) as readable:  # a pipe: read once, then split
            parts, decided = split_input(readable, item.options, period, os.path.join(item.staging, "parts"))
        if changed_since(item.source, made_from):
            raise InputError(f"{item.source}: changed while it was read; the next run converts it again")
    except OSError as exc:
        item.error = f"{item.source}: {exc.strerror or first_line(exc)}"
        return
    except InputError as exc:
        item.error = str(exc) if readable == item.source else str(exc).replace(readable, item.source)
        return
    item.made_from = json.dumps(made_from)
    item.jobs = [
        batch.Job(
            source=part.path,
            target=os.path.join(item.staging, "out", part.period + batch.OUTPUT_SUFFIX),
            options=decided,
            shown=_part_name(item, part.period),
            check=check,
            made_from=item.made_from,
        )
        for part in parts
    ]
    item.spans = {part.period: part.span for part in parts if part.span is not None}


def _part_name(item: _Input, period: str) -> str:
    """A part as messages name it: the input and the period (its rows are counted from the part's first)."""
    return f"{item.source} (its {period} part)"


def _named(item: _Input, job: batch.Job, error: str) -> str:
    """A part's error, naming the input and the period rather than the part's file."""
    return error.replace(job.source, _part_name(item, os.path.basename(job.target)[: -len(batch.OUTPUT_SUFFIX)]))


def _settle(item: _Input, done: dict[batch.Job, batch.Result]) -> list[batch.Job]:
    """The jobs to run again with the input's one frequency; records the input's error, if any."""
    read = _read_frequencies(item, done)
    if read is None:
        return []
    undecided, freqs = read
    if item.options.freq is None and freqs and all(_calendar_or_daily(freq) for freq in freqs.values()):
        # Bars a day or more apart: a part may hold too few of them to show
        # how far apart (monthly bars split by month, one a part, each
        # taken as daily); the whole input's dates decide, as they do
        # without --split.
        whole = _whole_frequency(list(freqs))
        if whole is not None:
            return _again(item, undecided + [job for job, freq in freqs.items() if freq != whole], whole)
    shown: dict[str, list[str]] = {}
    for job, freq in freqs.items():
        shown.setdefault(freq, []).append(_period_of(job))
    if len(shown) > 1:
        item.error = _disagree(item, shown)
        return []
    if undecided and not shown:
        item.error = _named(item, undecided[0], done[undecided[0]].error or "")
        return []
    return _again(item, undecided, next(iter(shown), None))


def _read_frequencies(item: _Input, done: dict[batch.Job, batch.Result]) -> tuple[list[batch.Job], dict[batch.Job, str]] | None:
    """The parts too small to show a frequency, and the frequency each other part shows; None (and the
    input's error recorded) where a part failed otherwise."""
    undecided: list[batch.Job] = []
    freqs: dict[batch.Job, str] = {}
    for job in item.jobs:
        result = done[job]
        if result.error is not None:
            if item.options.freq is None and _UNDECIDED in result.error:
                undecided.append(job)
                continue
            item.error = _named(item, job, result.error)
            return None
        freqs[job] = _frequency(job.target) or "none"
    return undecided, freqs


def _period_of(job: batch.Job) -> str:
    return os.path.basename(job.target)[: -len(batch.OUTPUT_SUFFIX)]


def _again(item: _Input, jobs: list[batch.Job], freq: str | None) -> list[batch.Job]:
    """``jobs`` made again with ``freq``, in the input's jobs in their place; the jobs to run."""
    again = [dataclasses.replace(job, options=dataclasses.replace(job.options, freq=freq)) for job in jobs]
    item.jobs = [job for job in item.jobs if job not in jobs] + again
    return again


def _calendar_or_daily(freq: str) -> bool:
    return freq != "none" and not frequency(freq).intraday


def _whole_frequency(jobs: list[batch.Job]) -> str | None:
    """The frequency that the dates of every part put together show (None where they show none).

    Each identifier's bars are its cells that hold a value, on the parts'
    calendar dates: the dates the whole input's daily rule reads. Memory
    holds one part's frame and, for each bar, its date and identifier as
    numbers.
    """
    codes: dict[str, int] = {}
    dates: list[np.ndarray[Any, Any]] = []
    idents: list[np.ndarray[Any, Any]] = []
    for job in jobs:
        seconds, columns, names = _bars_of(job.target)
        numbers = np.array([codes.setdefault(name, len(codes)) for name in names], dtype=np.int64)
        dates.append(seconds)
        idents.append(numbers[columns])
    seconds, ident = np.concatenate(dates), np.concatenate(idents)
    distinct, stamp = np.unique(seconds, return_inverse=True)
    del seconds
    order = np.lexsort((stamp, ident))
    stamp, ident = stamp[order], ident[order]
    same = ident[1:] == ident[:-1]
    steps = Steps(before=stamp[:-1][same], after=stamp[1:][same], ident=ident[1:][same])
    instants = pd.DatetimeIndex(distinct.astype("datetime64[s]"))
    try:
        return settle_freq(None, instants, instants, steps, pd.Index(list(codes))).code
    except InputError:
        return None


def _bars_of(path: str) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], list[str]]:
    """A part's bars: the date of each (in seconds, whatever the year), the position of its identifier
    among the part's, and the part's identifiers."""
    one_date = _bars_of_one_date(path)
    if one_date is not None:
        return one_date
    present = pd.read_parquet(path).notna().groupby(level=1, sort=False).any()  # DATE x ID
    rows, columns = np.nonzero(present.to_numpy())
    return pd.DatetimeIndex(present.index).as_unit("s").asi8[rows], columns, [str(name) for name in present.columns]


def _bars_of_one_date(path: str) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], list[str]] | None:
    """:func:`_bars_of` from the file's statistics alone, where the part holds one date (a day's part of
    daily bars): an identifier has its bar there unless every cell of its column is missing. None where
    the part holds more dates, or its statistics do not say."""
    import pyarrow.parquet as pq

    meta = pq.ParquetFile(path).metadata
    index = json.loads(meta.metadata[b"pandas"])["index_columns"]
    names = [meta.schema.column(at).name for at in range(meta.num_columns)]
    if not all(isinstance(name, str) and name in names for name in index):
        return None
    date_at = names.index(index[-1])
    values = [at for at, name in enumerate(names) if name not in index]
    days: set[Any] = set()
    missing = np.zeros(len(values), dtype=np.int64)
    for group in range(meta.num_row_groups):
        chunks = meta.row_group(group)
        stamp = chunks.column(date_at).statistics
        if stamp is None or not stamp.has_min_max or stamp.null_count:
            return None
        days |= {stamp.min, stamp.max}
        for slot, at in enumerate(values):
            counted = chunks.column(at).statistics
            if counted is None or counted.null_count is None:
                return None
            missing[slot] += counted.null_count
    if len(days) != 1:
        return None
    held = np.flatnonzero(missing < meta.num_rows)
    second = np.datetime64(next(iter(days)), "s").astype(np.int64)
    return np.full(len(held), second, dtype=np.int64), held, [names[at] for at in values]


def _twice(item: _Input) -> str | None:
    """The error of an input with two bars of one identifier at one instant in two parts; else None.

    An instant written with two offsets (23:30-05:00 and 00:30-04:00 the next
    day) falls in the parts of two days, where the whole input holds both
    bars at the one instant and refuses them. Only parts whose instants
    overlap are read back, and only at the instants they share.
    """
    by_period = {_period_of(job): job for job in item.jobs}
    spans = sorted(item.spans.items())
    for at, (period, (low, high)) in enumerate(spans):
        for other, (other_low, _) in spans[at + 1 :]:
            if other_low > high:
                continue
            found = _shared_bar(by_period[period].target, by_period[other].target)
            if found is not None:
                identifier, instant = found
                return f"{item.source}: more than one bar for {identifier} at {instant}"
    return None


def _shared_bar(one: str, other: str) -> tuple[str, Any] | None:
    """The first identifier and instant with a bar in both outputs, else None."""
    first, second = (pd.read_parquet(path).notna().groupby(level=1, sort=False).any() for path in (one, other))
    shared = first.index.intersection(second.index).sort_values()
    columns = first.columns.intersection(second.columns)
    both = first.loc[shared, columns].to_numpy() & second.loc[shared, columns].to_numpy()
    rows, cells = np.nonzero(both)
    if not len(rows):
        return None
    return str(columns[int(cells[0])]), shared[int(rows[0])]


def _disagree(item: _Input, shown: dict[str, list[str]]) -> str:
    """The error of an input whose parts show different frequencies, each with the first period that shows it."""
    said = ", ".join(f"{freq} ({periods[0]}{', ...' if len(periods) > 1 else ''})" for freq, periods in shown.items())
    return f"{item.source}: its parts show different bar frequencies: {said}; give --freq"


def _replace(item: _Input) -> None:
    """The new outputs in the place of the old ones this input made; those of periods it no longer has removed.

    The old ones are moved aside first (into the staging directory, which
    goes at the end); where a new one cannot be moved in, the new ones are
    taken out again, the old ones put back and the input fails.
    """
    fresh = os.path.join(item.staging, "out")
    aside = os.path.join(item.staging, "old")
    os.mkdir(aside)
    old = _ours(item.target, item.source)
    kept = sorted(set(os.listdir(fresh)) & set(os.listdir(item.target) if os.path.isdir(item.target) else ()) - set(old))
    if kept:
        item.error = (f"{item.source}: {os.path.join(item.target, kept[0])} is no output of this input, and its "
                      "output of that period would replace it; move it away")
        return
    moved_aside: list[str] = []
    moved_in: list[str] = []
    try:
        os.makedirs(item.target, exist_ok=True)
        for name in old:
            os.rename(os.path.join(item.target, name), os.path.join(aside, name))
            moved_aside.append(name)
        for name in sorted(os.listdir(fresh)):
            os.rename(os.path.join(fresh, name), os.path.join(item.target, name))
            moved_in.append(name)
    except OSError as exc:
        _put_back(item.target, fresh, aside, moved_in, moved_aside)
        item.error = f"{item.source}: its outputs could not replace {item.target}: {exc.strerror or first_line(exc)}"


def _put_back(target: str, fresh: str, aside: str, moved_in: list[str], moved_aside: list[str]) -> None:
    """Undo a replacement cut short: the new outputs out of ``target``, the old ones back in."""
    for name in moved_in:
        os.rename(os.path.join(target, name), os.path.join(fresh, name))
    for name in moved_aside:
        os.rename(os.path.join(aside, name), os.path.join(target, name))


# The file in a staging directory that names the process it is of: a run
# stopped before it could remove its staging directory (killed) leaves it,
# and the next run of the same input removes it.
_OWNER = "owner"


def _owner() -> str:
    return f"{socket.gethostname()} {os.getpid()}\n"


def _stopped(staging: str) -> bool:
    """Whether the run that made ``staging`` has stopped (a process of this host that is no more)."""
    try:
        with open(os.path.join(staging, _OWNER)) as owner:
            host, _, pid = owner.read().strip().rpartition(" ")
    except FileNotFoundError:
        # Between its making and its owner's name: only an old one is taken as stopped.
        return time.time() - os.stat(staging).st_mtime > 60
    if host != socket.gethostname() or not pid.isdigit():
        return False  # another machine's run, on a shared file system: not ours to judge
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False
    return False  # still running


def _remove_stopped(out_dir: str, prefix: str) -> None:
    """Remove the staging directories that stopped runs of this input left in ``out_dir``."""
    try:
        entries = [entry for entry in os.scandir(out_dir) if entry.name.startswith(prefix) and entry.is_dir()]
    except FileNotFoundError:
        return
    for entry in entries:
        try:
            if _stopped(entry.path):
                shutil.rmtree(entry.path, ignore_errors=True)
        except OSError:
            continue


def _result(item: _Input, done: dict[batch.Job, batch.Result]) -> batch.Result:
    if item.error is not None:
        return batch.Result(source=item.source, output=item.target, error=item.error, redone=item.redone)
    results = [done[job] for job in item.jobs]
    found = batch.summed_findings(result.findings for result in results)
    return batch.Result(
        source=item.source,
        output=item.target,
        bars=sum(result.bars or 0 for result in results),
        redone=item.redone,
        findings=found,
    )


class Periods(driver.Planner):
    """The plan of ``--split``: each text input split by ``period``, one task per period of its rows."""

    def __init__(self, period: str) -> None:
        if period not in PERIODS:
            raise InputError(f"--split {period}: expected one of {', '.join(PERIODS)}")
        self.period = period
        self.task = batch.run_job
        self.patience = batch.NO_WORKER_SECONDS
        self.out_dir = ""
        self.check: quality.Settings | None = None

    def plan(self, sources: list[str], out_dir: str, options: Options, sections: batch.Sections, force: bool,
             check: quality.Settings | None) -> tuple[list[_Input], list[batch.Result]]:
        self.out_dir, self.check = out_dir, check
        return _plan(sources, out_dir, options, self.period, force, sections)

    def tasks(self, unit: _Input) -> list[batch.Job]:
        _start(unit, self.out_dir, self.period, self.check)
        return unit.jobs

    def most_tasks(self, units: Sequence[_Input]) -> int | None:
        return None  # the periods of an input are known once it is read: a worker per core

    def again(self, units: Sequence[_Input], done: dict[batch.Job, batch.Result]) -> list[batch.Job]:
        return [job for item in units if item.error is None for job in _settle(item, done)]

    def result(self, unit: _Input, done: dict[batch.Job, batch.Result]) -> batch.Result:
        if unit.error is None:
            failed = next((job for job in unit.jobs if done[job].error is not None), None)
            if failed is not None:
                unit.error = _named(unit, failed, done[failed].error or "")
            else:
                unit.error = _twice(unit)
            if unit.error is None:
                _replace(unit)
        return _result(unit, done)

    def checked(self, result: batch.Result, check: quality.Settings) -> batch.Result:
        return _checked(result, check)

    def close(self, units: Sequence[_Input]) -> None:
        for item in units:
            if item.staging:
                shutil.rmtree(item.staging, ignore_errors=True)


def convert(
    inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    period: str,
    *,
    client: Client | None = None,
    force: bool = False,
    scheduler: str | None = None,
    workers: int | None = None,
    threads_per_worker: int | None = None,
    progress: batch.Progress | None = None,
    quiet: bool = False,
    options_file: str | os.PathLike[str] | None = None,
    check: quality.Settings | None = None,
    **options: Any,
) -> batch.Report:
    """Convert every text input into ``out_dir/<stem>/<period>.parquet``, one Dask task per period of its rows.

    ``period`` is "day", "month" or "year"; the other arguments are those of
    :func:`orvane_data.batch.convert`. An input whose outputs were all made
    from it as it is, with the same options and period, is skipped unless
    ``force``; otherwise its outputs are replaced together (an output of a
    period the input no longer has is removed). A bad input fails alone and
    leaves its old outputs as they were.
    """
    planner = Periods(period)
    settings = driver.Settings(
        client=client, force=force, scheduler=scheduler, workers=workers, threads_per_worker=threads_per_worker,
        progress=progress, quiet=quiet, options_file=options_file, check=check,
    )
    return driver.drive(inputs, out_dir, options_from(options), planner, settings)


def _checked(result: batch.Result, check: quality.Settings) -> batch.Result:
    """Outputs that are up to date, each read back and checked."""
    found: list[dict[str, int] | None] = []
    for name in _ours(result.output, result.source):
        checked = batch.check_output(dataclasses.replace(result, output=os.path.join(result.output, name)), check)
        if checked.error is not None:
            return dataclasses.replace(result, error=checked.error)
        found.append(checked.findings)
    return dataclasses.replace(result, findings=batch.summed_findings(found) or {})
