"""Many inputs converted on a Dask cluster, one task per input.

Each task reads, validates, reshapes and coerces one input and writes
``OUT_DIR/<input stem>.parquet`` through :func:`orvane_data.convert.convert_file`
and :func:`orvane_data.convert.write_frame`, so its output is the frame the
single-file command writes for that input. Tasks run on a
``distributed.LocalCluster`` of worker processes on this machine, or on an
existing cluster (``scheduler=`` or ``DASK_SCHEDULER_ADDRESS``), whose workers
must see the same paths and run the same version of this package.

A bad input fails its own task: the others complete and the report lists it
with its one-line error. A worker that dies mid-task (killed, out of memory)
is replaced by its nanny and the task is run again by the scheduler, up to
Dask's ``distributed.scheduler.allowed-failures`` times. Outputs are written
under a temporary name and renamed into place, so a killed task never leaves
a partial output. Each output records what it was made from (see
:func:`record`); a re-run skips an input only when its output's record
matches the input (its content, where its size and times cannot tell) and
the options as they are now, unless ``force``.

Dask (``orvane_data[dask]``) is imported only when a batch runs.
"""

from __future__ import annotations

import dataclasses
import json
import os
from collections.abc import Iterable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from orvane_data import quality
from orvane_data.convert import convert_file
from orvane_data.errors import InputError, first_line
from orvane_data.reading.options import APPLIES, Options, applicable, applies_to, flag, limited, options_from
from orvane_data.reading.plan import prepare
from orvane_data.output import write_frame
from orvane_data.runs import driver
from orvane_data.runs.cluster import cluster, cores, need_batch_extras, open_client
from orvane_data.runs.inputs import expand, read_once, same_file, sources_and_directory
from orvane_data.runs.options_file import Sections, own_options, read_options_file
from orvane_data.runs.records import RECORD_KEY, changed_since, record, why_redo
from orvane_data.runs.results import Job, Outcome, Progress, Report, Result, summed_findings
from orvane_data.reading.formats import input_format, stem

if TYPE_CHECKING:
    from distributed import Client

    from orvane_data.transform.steps import Steps

__all__ = [
    "Job", "Plan", "Report", "Result", "check_output", "checked_options", "cluster", "convert", "need_batch_extras",
    "Sections", "open_client", "own_options", "plan", "read_options_file", "record", "run", "run_job", "summed_findings", "why_redo",
    # Shared with --split, under the names they have always had here.
    "Inputs", "NO_WORKER_SECONDS", "OUTPUT_SUFFIX", "Outcome", "Progress", "RECORD_KEY", "cores", "expand",
]

OUTPUT_SUFFIX = ".parquet"

# How long a run waits while a local cluster has no worker at all.
NO_WORKER_SECONDS = driver.NO_WORKER_SECONDS


@dataclass(frozen=True)
class Plan:
    """The jobs to run and the inputs whose outputs are up to date."""

    jobs: tuple[Job, ...]
    skipped: tuple[Result, ...]
    order: tuple[str, ...]  # every input's shown name, in input order
    out_dir: str  # absolute
    redo: dict[Job, str] = dataclasses.field(default_factory=dict)  # why an existing output is made again
    ignored: tuple[str, ...] = ()  # the files of the input directories that are no data files


# ---------------------------------------------------------------------------
# The plan


def _refuse_unused(options: Options, sources: Sequence[str]) -> None:
    """Refuse an option that applies to some formats only when no input is of those formats."""
    formats = {input_format(source).name for source in sources}
    for name in limited(options):
        if not formats & set(APPLIES[name]):
            raise InputError(
                f"{flag(name)} applies to {applies_to(name)} input only, and no input is; leave out {flag(name)}"
            )


def _jobs(
    sources: list[str], directory: str, options: Options, sections: Sections, force: bool,
    check: quality.Settings | None, steps: Steps | None = None,
) -> tuple[list[Job], list[Result], dict[Job, str]]:
    """The jobs of the inputs out of date, the results of those up to date, and why each existing output is
    made again."""
    if not sections:
        _refuse_unused(options, sources)
    by_target: dict[str, str] = {}
    real_sources = {os.path.realpath(source): source for source in sources}
    jobs: list[Job] = []
    skipped: list[Result] = []
    redo: dict[Job, str] = {}
    for source in sources:
        target = os.path.join(directory, stem(source) + OUTPUT_SUFFIX)
        other = by_target.setdefault(target, source)
        if other != source:
            raise InputError(
                f"{other} and {source} would both write {target}; rename one or convert them into different --out-dir"
            )
        clash = real_sources.get(os.path.realpath(target)) or same_file(target, sources)
        if clash is not None:
            raise InputError(f"{clash}: its output {target} would overwrite it; give another --out-dir")
        own = applicable(own_options(source, options, sections), input_format(source).name)
        why = "new" if not os.path.exists(target) else "forced" if force else why_redo(target, source, own, steps=steps)
        if why is None:
            skipped.append(Result(source=source, output=target, skipped=True))
        else:
            job = Job(
                source=os.path.abspath(source), target=target, options=own, shown=source, check=check, steps=steps
            )
            jobs.append(job)
            if why not in ("new", "forced"):
                redo[job] = why
    return jobs, skipped, redo


def plan(
    inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    options: Options = Options(),
    *,
    force: bool = False,
    sections: Sections = (),
    check: quality.Settings | None = None,
    steps: Steps | None = None,
) -> Plan:
    """The jobs for ``inputs``, refusing any two that would write one output (InputError).

    ``sections`` (from :func:`read_options_file`) set options for the
    inputs they match; each input's output is checked against its own.
    """
    sources, ignored, directory = sources_and_directory(inputs, out_dir)
    jobs, skipped, redo = _jobs(sources, directory, options, sections, force, check, steps)
    return Plan(
        jobs=tuple(jobs), skipped=tuple(skipped), order=tuple(sources), out_dir=directory, redo=redo,
        ignored=tuple(ignored),
    )


class Inputs(driver.Planner):
    """The batch mode's plan: one task per input, into ``out_dir/<stem>.parquet``, each frame given ``steps``
    (adjustment, resampling) before it is written."""

    def __init__(self, steps: Steps | None = None) -> None:
        self.steps = steps
        self.task = run_job
        self.patience = NO_WORKER_SECONDS
        self.out_dir = ""
        self.redo: dict[Job, str] = {}

    def plan(self, sources: list[str], out_dir: str, options: Options, sections: Sections, force: bool,
             check: quality.Settings | None) -> tuple[list[Job], list[Result]]:
        self.out_dir = out_dir
        jobs, skipped, self.redo = _jobs(sources, out_dir, options, sections, force, check, self.steps)
        return jobs, skipped

    def tasks(self, unit: Job) -> list[Job]:
        return [unit]

    def result(self, unit: Job, done: dict[Job, Result]) -> Result:
        return dataclasses.replace(done[unit], redone=self.redo.get(unit))

    def checked(self, result: Result, check: quality.Settings) -> Result:
        return check_output(result, check)

    def close(self, units: Sequence[Job]) -> None:
        driver.remove_temporaries(self.out_dir, units)


# ---------------------------------------------------------------------------
# The task


def run_job(job: Job) -> Outcome:
    """Convert one input and write its output: (bars, None, findings), or (None, the one-line error, None).

    With ``job.check``, the written frame is checked too and ``findings``
    counts what was found of each kind; without, it is None. Bad input is a
    result, not an exception, so that Dask neither retries it nor logs it as
    a failed computation.
    """
    readable = job.source
    # The input's record, its whole content hashed, is made while it is
    # converted, from its status as it was before.
    with ThreadPoolExecutor(max_workers=1) as hashing:
        before = _status(job.source) if job.made_from is None else None
        recording = hashing.submit(record, job.source, job.options, None, job.steps) if before is not None else None
        try:
            with read_once(job.source) as readable:
                converted = convert_file(readable, job.options)
            made_from = _made(recording)
            if made_from is not None and changed_since(job.source, made_from, before):
                return None, f"{job.source}: changed while it was read; the next run converts it again", None
            kept = job.made_from if job.made_from is not None else json.dumps(made_from)
            frame = converted.frame if job.steps is None else job.steps.apply(converted.frame)
            write_frame(frame, job.target, metadata={RECORD_KEY: kept.encode()})
            found = None if job.check is None else job.check.check(frame).counts
        except InputError as exc:
            # A pipe's copy is named as the input.
            return None, str(exc).replace(readable, job.source) if readable != job.source else str(exc), None
    return converted.bars, None, found


def _status(source: str) -> os.stat_result | None:
    try:
        return os.stat(source)
    except OSError:
        return None  # the conversion says what is wrong with the input


def _made(recording: Future[dict[str, Any]] | None) -> dict[str, Any] | None:
    """The record made beside the conversion; None where there is none, or the input could not be read for it."""
    try:
        return recording.result() if recording is not None else None
    except OSError:
        return None


# ---------------------------------------------------------------------------
# The run


def run(jobs: Sequence[Job], client: Client, progress: Progress | None = None) -> dict[Job, Result]:
    """Run ``jobs`` on ``client``'s cluster, one task each; every job's result, failed or not."""
    return driver.run(jobs, client, progress, task=run_job, patience=NO_WORKER_SECONDS)


def _alone(job: Job, client: Client) -> Outcome:
    """``job`` run again by itself, so that no other task shares its worker's fate."""
    return driver.alone(job, client, run_job, NO_WORKER_SECONDS)


def check_output(result: Result, check: quality.Settings) -> Result:
    """An output that is up to date, checked as it was written."""
    import pandas as pd

    try:
        counts = check.check(pd.read_parquet(result.output)).counts
    except (InputError, OSError, ValueError) as exc:
        return dataclasses.replace(result, error=f"{result.source}: checking {result.output}: {first_line(exc)}")
    return dataclasses.replace(result, findings=counts)


def checked_options(given: dict[str, Any]) -> Options:
    """The options, with what no input could satisfy refused once, before any task runs."""
    options = options_from(given)
    # The checks convert_file makes before it reads anything; otherwise every
    # input would fail with the same line.
    prepare(options)
    return options


def convert(
    inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    client: Client | None = None,
    force: bool = False,
    scheduler: str | None = None,
    workers: int | None = None,
    threads_per_worker: int | None = None,
    progress: Progress | None = None,
    quiet: bool = False,
    options_file: str | os.PathLike[str] | None = None,
    check: quality.Settings | None = None,
    steps: Steps | None = None,
    **options: Any,
) -> Report:
    """Convert every input into ``out_dir/<stem>.parquet`` (made if missing), one Dask task per input.

    ``inputs`` are paths, directories (their text and Parquet files) or glob
    patterns; ``options`` are the per-input options of :class:`Options`
    (``freq="1D"``, ``fields="PX_OPEN,PX_LAST"``, ...). Without ``client`` the
    tasks run on the cluster :func:`open_client` gives for ``scheduler``,
    ``workers`` and ``threads_per_worker``. Inputs whose output is up to date
    (its record matches the input and the options) are skipped unless
    ``force``. ``progress(done, total, failed)`` is called
    after each task. ``options_file`` (TOML, see :func:`read_options_file`)
    sets options per input, over ``options``. ``quiet`` keeps Dask's own log
    lines (a failed task, a lost connection, a restarted worker) off stderr.
    ``steps`` adjust and resample each frame before it is written. With
    ``check``, each task checks the frame it wrote, and an output that is up
    to date is read back and checked here; each result's ``findings`` counts
    what was found.

    Raises InputError, before anything runs, where inputs are missing or two
    of them would write one output; a bad input only fails its own result.
    """
    settings = driver.Settings(
        client=client, force=force, scheduler=scheduler, workers=workers, threads_per_worker=threads_per_worker,
        progress=progress, quiet=quiet, options_file=options_file, check=check,
    )
    return driver.drive(inputs, out_dir, options_from(options), Inputs(steps), settings)
