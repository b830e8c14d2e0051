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
show any (a bar per identifier) is converted again with it. The outputs of
one input are replaced together: they are written in a directory of their
own beside the old ones and take the old directory's place only when every
part has been converted, so that a failed run leaves the last good outputs
as they were and writes nothing.

Only text inputs are split (a Parquet input is read by columns, not by
lines), and a part is a whole number of lines: a quoted value that spans
lines is refused.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import tempfile
import time
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from orvane_data import batch, quality
from orvane_data.convert import read_stamp_axis
from orvane_data.errors import InputError, first_line
from orvane_data.reading.formats import COMPRESSIONS, CSV, input_format, stem
from orvane_data.reading.options import Options, applicable
from orvane_data.reading.plan import InputPlan, plan_input

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["CHUNK_BYTES", "PERIODS", "Part", "convert", "split_input"]

# The period a part holds, and how its name is written.
PERIODS: dict[str, str] = {"day": "%Y-%m-%d", "month": "%Y-%m", "year": "%Y"}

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
    """(the header's bytes, the next chunk's data lines, the line number of its first) until the end."""
    header = b"".join(stream.readline() for _ in range(header_lines))
    if header_lines and not header.endswith(b"\n"):
        raise InputError(f"{label}: no data lines after the header")
    line = header_lines + 1
    carry = b""
    while True:
        block = stream.read(CHUNK_BYTES)
        if not block:
            break
        lines = (carry + block).split(b"\n")
        carry = lines.pop()
        yield header, lines, line
        line += len(lines)
    if carry:
        yield header, [carry], line


def _periods(plan: InputPlan, data: bytes, lines: int, first: int, period: str) -> np.ndarray[Any, Any]:
    """Each line's period name, read from a chunk of the input (its header lines first) by the input's plan."""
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
        raise InputError(f"{label}: {message.removeprefix(label + ': ')}") from None
    names = pd.Index(stamps.written_wall.strftime(PERIODS[period]))
    return np.asarray(names, dtype=object).take(stamps.written)


def split_input(path: str, options: Options, period: str, into: str) -> list[Part]:
    """Append each line of the text input ``path`` to the part of its period, in directory ``into``.

    Reads the input once, :data:`CHUNK_BYTES` at a time. Raises InputError
    for an input that is not text, or whose lines are not one row each.
    """
    if period not in PERIODS:
        raise InputError(f"--split {period}: expected one of {', '.join(PERIODS)}")
    if input_format(path) is not CSV or path == "-":
        raise InputError(f"{path}: --split reads text inputs by lines; convert a Parquet input without it")
    # Resolved once for the whole input: its reader, its columns, its rules
    # (an empty file, or a bad header, refused as the conversion refuses it).
    plan = plan_input(path, options)
    source = plan.reader
    suffix = _text_suffix(path)
    rows: dict[str, int] = {}
    with source.binary() as stream:
        for header, lines, first in _chunks(stream, source.header_lines, source.label):
            lines = [line for line in lines if line.strip()]
            if not lines:
                continue
            names = _periods(plan, header + b"\n".join(lines) + b"\n", len(lines), first, period)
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
    if not rows:
        raise InputError(f"{source.label}: no bars")
    return [Part(name, _part_path(into, name, path, suffix), rows[name]) for name in sorted(rows)]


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


def _frequency(output: str) -> str | None:
    import pyarrow.parquet as pq

    attributes = (pq.read_schema(output).pandas_metadata or {}).get("attributes", {})
    freq = attributes.get("orvane_meta", {}).get("freq")
    return str(freq) if freq is not None else None


def _up_to_date(target: str, source: str, options: Options, period: str) -> str | None:
    """Why the outputs in ``target`` are out of date; None when every one of them was made from this input."""
    outputs = [name for name in os.listdir(target) if name.endswith(batch.OUTPUT_SUFFIX)]
    if not outputs:
        return "changed"
    reasons = (batch.why_redo(os.path.join(target, name), source, options, period) for name in outputs)
    return next((why for why in reasons if why is not None), None)


def _plan(
    inputs: Iterable[str | os.PathLike[str]],
    out_dir: str,
    options: Options,
    period: str,
    force: bool,
    sections: batch.Sections,
) -> tuple[list[_Input], list[batch.Result], list[str], tuple[str, ...]]:
    ignored: list[str] = []
    sources = batch.expand(inputs, ignored)
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise InputError(f"--out-dir {out_dir}: not a directory")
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
        own = applicable(batch.own_options(source, options, sections), input_format(source).name)
        why = "new" if not os.path.isdir(target) else "forced" if force else _up_to_date(target, source, own, period)
        if why is None:
            skipped.append(batch.Result(source=source, output=target, skipped=True))
            continue
        todo.append(
            _Input(source=source, target=target, options=own, staging="", made_from="",
                   redone=None if why in ("new", "forced") else why)
        )
    return todo, skipped, sources, tuple(ignored)


def _start(item: _Input, out_dir: str, period: str, check: quality.Settings | None) -> None:
    """Split the input into its staging directory and make a job per part (or record why it failed)."""
    item.staging = tempfile.mkdtemp(dir=out_dir, prefix=f".{stem(item.source)}.split-")
    os.mkdir(os.path.join(item.staging, "out"))
    os.mkdir(os.path.join(item.staging, "parts"))
    try:
        made_from = batch.record(item.source, item.options, period)
        parts = split_input(item.source, item.options, period, os.path.join(item.staging, "parts"))
        status = os.stat(item.source)
        if (status.st_size, status.st_mtime_ns) != (made_from["size"], made_from["mtime_ns"]):
            raise InputError(f"{item.source}: changed while it was read; the next run converts it again")
    except OSError as exc:
        item.error = f"{item.source}: {exc.strerror or first_line(exc)}"
        return
    except InputError as exc:
        item.error = str(exc)
        return
    item.made_from = json.dumps(made_from)
    item.jobs = [
        batch.Job(
            source=part.path,
            target=os.path.join(item.staging, "out", part.period + batch.OUTPUT_SUFFIX),
            options=item.options,
            shown=_part_name(item, part.period),
            check=check,
            made_from=item.made_from,
        )
        for part in parts
    ]


def _part_name(item: _Input, period: str) -> str:
    """A part as messages name it: the input and the period (its rows are counted from the part's first)."""
    return f"{item.source} (its {period} part)"


def _named(item: _Input, job: batch.Job, error: str) -> str:
    """A part's error, naming the input and the period rather than the part's file."""
    return error.replace(job.source, _part_name(item, os.path.basename(job.target)[: -len(batch.OUTPUT_SUFFIX)]))


def _settle(item: _Input, done: dict[batch.Job, batch.Result]) -> list[batch.Job]:
    """The jobs to run again with the input's one frequency; records the input's error, if any."""
    undecided: list[batch.Job] = []
    shown: dict[str, list[str]] = {}
    for job in item.jobs:
        result = done[job]
        if result.error is not None:
            if item.options.freq is None and _UNDECIDED in result.error:
                undecided.append(job)
                continue
            item.error = _named(item, job, result.error)
            return []
        freq = _frequency(job.target)
        shown.setdefault(freq or "none", []).append(os.path.basename(job.target)[: -len(batch.OUTPUT_SUFFIX)])
    if len(shown) > 1:
        said = ", ".join(f"{freq} ({periods[0]}{', ...' if len(periods) > 1 else ''})" for freq, periods in shown.items())
        item.error = f"{item.source}: its parts show different bar frequencies: {said}; give --freq"
        return []
    if undecided and not shown:
        item.error = _named(item, undecided[0], done[undecided[0]].error or "")
        return []
    (freq,) = shown if shown else (None,)
    again = [dataclasses.replace(job, options=dataclasses.replace(job.options, freq=freq)) for job in undecided]
    item.jobs = [job for job in item.jobs if job not in undecided] + again
    return again


def _replace(item: _Input) -> None:
    """The new outputs in the place of the old ones (which go with the staging directory).

    Where the new ones cannot be moved in, the old ones are put back and the
    input fails.
    """
    fresh = os.path.join(item.staging, "out")
    old = os.path.join(item.staging, "old") if os.path.isdir(item.target) else None
    try:
        if old is not None:
            os.rename(item.target, old)
        try:
            os.rename(fresh, item.target)
        except OSError:
            if old is not None:
                os.rename(old, item.target)
            raise
    except OSError as exc:
        item.error = f"{item.source}: its outputs could not replace {item.target}: {exc.strerror or first_line(exc)}"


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
    started = time.perf_counter()
    if period not in PERIODS:
        raise InputError(f"--split {period}: expected one of {', '.join(PERIODS)}")
    opts = batch.checked_options(options)
    batch.need_batch_extras()
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    directory = os.path.abspath(os.fspath(out_dir))
    sections = batch.read_options_file(options_file) if options_file is not None else ()
    todo, skipped, order, ignored = _plan(inputs, directory, opts, period, force, sections)
    done: dict[batch.Job, batch.Result] = {}
    if not todo and progress is not None:
        progress(0, 0, 0)
    try:
        if todo:
            with batch.cluster(client, scheduler, workers, threads_per_worker, quiet, tasks=len(todo)) as active:
                os.makedirs(directory, exist_ok=True)
                for item in todo:
                    _start(item, directory, period, check)
                jobs: Sequence[batch.Job] = [job for item in todo for job in item.jobs]
                done.update(batch.run(jobs, active, progress))
                again = [job for item in todo if item.error is None for job in _settle(item, done)]
                if again:
                    done.update(batch.run(again, active, progress))
                for item in todo:
                    if item.error is None:
                        failed = next((job for job in item.jobs if done[job].error is not None), None)
                        if failed is not None:
                            item.error = _named(item, failed, done[failed].error or "")
                        else:
                            _replace(item)
    finally:
        for item in todo:
            if item.staging:
                shutil.rmtree(item.staging, ignore_errors=True)
    by_source = {result.source: result for result in (*(_result(item, done) for item in todo), *skipped)}
    if check is not None:
        by_source.update({result.source: _checked(result, check) for result in skipped})
    return batch.Report(results=tuple(by_source[source] for source in order), seconds=time.perf_counter() - started,
                        ignored=ignored)


def _checked(result: batch.Result, check: quality.Settings) -> batch.Result:
    """Outputs that are up to date, each read back and checked."""
    found: list[dict[str, int] | None] = []
    for name in sorted(os.listdir(result.output)):
        if name.endswith(batch.OUTPUT_SUFFIX):
            checked = batch.check_output(dataclasses.replace(result, output=os.path.join(result.output, name)), check)
            if checked.error is not None:
                return dataclasses.replace(result, error=checked.error)
            found.append(checked.findings)
    return dataclasses.replace(result, findings=batch.summed_findings(found) or {})
