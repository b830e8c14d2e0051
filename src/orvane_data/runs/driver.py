"""The driver of every run: tasks on a Dask client, with progress, the killed-worker re-run and the no-worker limit.

:func:`drive` takes the inputs, the options whole and a :class:`Planner`:
the planner says which inputs are up to date and what tasks the others are
(one per input for the batch mode, one per period for ``--split``); the
driver opens the cluster, runs the tasks and gives the report in input
order. :func:`run` runs tasks on a client: each task's result is read as it
comes, a task lost with a worker that died is run once more by itself, and
a local cluster left without any worker is given up on.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from orvane_data import quality
from orvane_data.errors import InputError, first_line
from orvane_data.reading.options import Options
from orvane_data.reading.plan import prepare
from orvane_data.atomic import temporary_of
from orvane_data.runs.cluster import cluster, need_batch_extras
from orvane_data.runs.inputs import Inputs, sources_and_directory
from orvane_data.runs.options_file import Sections, read_options_file
from orvane_data.runs.results import Job, Outcome, Progress, Report, Result

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["NO_WORKER_SECONDS", "Planner", "Settings", "alone", "drive", "remove_temporaries", "run", "shown"]

Task = Callable[[Job], Outcome]

# How long a run waits while a local cluster has no worker at all.
NO_WORKER_SECONDS = 60.0


# ---------------------------------------------------------------------------
# A run's plan and its settings


class Planner:
    """What a kind of run makes of its inputs: the tasks of those out of date, and each input's result.

    :meth:`plan` is called before the cluster is opened and writes nothing;
    :meth:`tasks` once it is, for each unit planned; :meth:`again` after the
    tasks have run, for those to run once more; :meth:`result` for each unit
    once every task has run; :meth:`close` always, also on an interruption.
    """

    task: Task  # what runs one job on a worker
    patience: float = NO_WORKER_SECONDS  # how long a local cluster may be without a worker

    def plan(self, sources: list[str], out_dir: str, options: Options, sections: Sections, force: bool,
             check: quality.Settings | None) -> tuple[Sequence[Any], Sequence[Result]]:
        """The units to convert, and the results of the inputs that are up to date."""
        raise NotImplementedError

    def tasks(self, unit: Any) -> list[Job]:
        raise NotImplementedError

    def most_tasks(self, units: Sequence[Any]) -> int | None:
        """The most tasks ``units`` give, past which a local cluster's workers would wait; None where that is
        known only once they are split."""
        return len(units)

    def again(self, units: Sequence[Any], done: dict[Job, Result]) -> list[Job]:
        return []

    def result(self, unit: Any, done: dict[Job, Result]) -> Result:
        raise NotImplementedError

    def checked(self, result: Result, check: quality.Settings) -> Result:
        """An input that is up to date, its outputs read back and checked."""
        raise NotImplementedError

    def close(self, units: Sequence[Any]) -> None:
        pass


@dataclass(frozen=True)
class Settings:
    """How a run runs: on which cluster, with what progress, which inputs again, with what check."""

    client: Client | None = None
    force: bool = False
    scheduler: str | None = None
    workers: int | None = None
    threads_per_worker: int | None = None
    progress: Progress | None = None
    quiet: bool = False
    options_file: str | os.PathLike[str] | None = None
    check: quality.Settings | None = None


def drive(inputs: Inputs, out_dir: str | os.PathLike[str], options: Options, planner: Planner,
          settings: Settings = Settings()) -> Report:
    """Every input converted as ``planner`` says, on the cluster ``settings`` give; the report in input order.

    Raises InputError, before anything runs, for what stops the whole run
    (options no input could satisfy, no inputs, colliding outputs); a bad
    input only fails its own result.
    """
    started = time.perf_counter()
    # The checks convert_file makes before it reads anything; otherwise every
    # input would fail with the same line.
    prepare(options)
    need_batch_extras()
    sections = read_options_file(settings.options_file) if settings.options_file is not None else ()
    sources, ignored, directory = sources_and_directory(inputs, out_dir)
    units, skipped = planner.plan(sources, directory, options, sections, settings.force, settings.check)
    results: list[Result] = []
    if not units and settings.progress is not None:
        settings.progress(0, 0, 0)
    try:
        if units:
            done = _run_units(units, directory, planner, settings)
            results = [planner.result(unit, done) for unit in units]
    finally:
        # Also on an interruption: a local cluster's workers have stopped
        # by now, so none of them is still writing.
        planner.close(units)
    check = settings.check
    by_source = {result.source: result for result in results}
    by_source.update({result.source: result if check is None else planner.checked(result, check) for result in skipped})
    return Report(results=tuple(by_source[source] for source in sources), seconds=time.perf_counter() - started,
                  ignored=tuple(ignored))


def _run_units(units: Sequence[Any], directory: str, planner: Planner, settings: Settings) -> dict[Job, Result]:
    """The units' tasks run on the cluster, and those the planner runs once more; every task's result."""
    with cluster(settings.client, settings.scheduler, settings.workers, settings.threads_per_worker,
                 settings.quiet, tasks=planner.most_tasks(units)) as active:
        # Made only once the cluster is there: a refused run writes nothing.
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as exc:
            raise InputError(f"--out-dir {directory}: {exc.strerror or exc}; give a directory this run can make") from None
        jobs = [job for unit in units for job in planner.tasks(unit)]
        done = run(jobs, active, settings.progress, task=planner.task, patience=planner.patience)
        again = planner.again(units, done)
        if again:
            done.update(run(again, active, settings.progress, task=planner.task, patience=planner.patience))
    return done


# ---------------------------------------------------------------------------
# Tasks on a client


def _size(job: Job) -> int:
    try:
        return os.path.getsize(job.source)
    except OSError:
        return 0


class _Tally:
    """The results so far, the failures among them, and the progress told after each."""

    def __init__(self, total: int, progress: Progress | None) -> None:
        self.results: dict[Job, Result] = {}
        self.failed = 0
        self.total = total
        self.progress = progress
        if progress is not None:
            progress(0, total, 0)

    def add(self, job: Job, outcome: Outcome, *, told: bool = True) -> None:
        bars, error, found = outcome
        self.failed += error is not None
        self.results[job] = Result(source=job.shown, output=job.target, bars=bars, error=error, findings=found)
        if told:
            self.tell()

    def tell(self) -> None:
        if self.progress is not None:
            self.progress(len(self.results), self.total, self.failed)


def run(jobs: Sequence[Job], client: Client, progress: Progress | None = None, *, task: Task,
        patience: float = NO_WORKER_SECONDS) -> dict[Job, Result]:
    """Run ``jobs`` on ``client``'s cluster, one ``task`` each; every job's result, failed or not."""
    from distributed import as_completed

    tally = _Tally(len(jobs), progress)
    # pure=False: a run converts afresh even where an earlier run on a
    # long-lived cluster submitted the same job.
    # The largest inputs first, so that none of them starts last and keeps
    # the others waiting for it.
    by_size = sorted(jobs, key=_size, reverse=True)
    futures = client.map(task, by_size, pure=False)
    job_of = {future.key: job for future, job in zip(futures, by_size)}
    # Only the iterator holds the futures, and each is dropped once read: a
    # finished task's result then leaves the cluster, so that a worker dying
    # later does not make the scheduler run that task again.
    # The results are fetched as the tasks finish, not one round trip at a
    # time as the loop reads them. A worker that dies between a result's
    # fetch and its reading here still makes the scheduler take that task
    # as lost and run it again: what is read is the value fetched.
    pending = as_completed(futures, with_results=True, raise_errors=False)
    del futures
    # A worker that dies takes with it every task it held, also those only
    # waiting beside the one that killed it: a task failed so is run again
    # at the end, by itself.
    killed: list[Job] = []
    try:
        for future, value in _finished(pending, client, patience):
            job = job_of[future.key]
            del future
            status, value = _outcome(value)
            if status == "error" and _killed(value):
                killed.append(job)
            else:
                tally.add(job, _read(job, status, value))
            del value
    except _NoWorkerLeft:
        # Nothing more can run: the tasks not yet read fail, and so do those
        # that were to run again alone.
        for job in by_size:
            if job not in tally.results:
                tally.add(job, (None, shown(job, _lost_every_worker(patience)), None), told=False)
        killed.clear()
        tally.tell()
    finally:
        pending.clear()  # on an interruption: the tasks not yet read are released
    for job in killed:
        tally.add(job, alone(job, client, task, patience))
    return tally.results


def _outcome(value: Any) -> tuple[str, Any]:
    """("finished", the task's outcome), ("cancelled", the reason) or ("error", the exception), from the value
    ``as_completed`` fetched with the task.

    The future's status is not read: it is the task's state now, not when
    its value was fetched. A worker that dies after the result was fetched
    takes the task as lost (its status "lost", then "pending" while it runs
    again), and an exception read then is None, though the value fetched is
    the input's own result.
    """
    if isinstance(value, BaseException):  # cancelled: the reason, as an exception
        return "cancelled", value
    if isinstance(value, tuple) and len(value) == 3 and isinstance(value[1], BaseException):
        return "error", value[1]  # (type, exception, traceback); an Outcome's second is a str or None
    return "finished", value


def _read(job: Job, status: str, value: Any) -> Outcome:
    """The outcome of a task that was not lost with its worker, its error in the caller's name for the input."""
    if status == "finished":
        bars, error, found = value
        return bars, None if error is None else shown(job, error), found
    if status == "cancelled":
        return None, shown(job, "cancelled: the cluster lost the task"), None
    return None, failure(job, value), None


def shown(job: Job, message: str) -> str:
    """The message about the input in the caller's own name for it."""
    if message.startswith(job.source + ":"):
        return job.shown + message[len(job.source) :]
    return message if message.startswith(job.shown + ":") else f"{job.shown}: {message}"


def _killed(exc: BaseException | None) -> bool:
    from distributed import KilledWorker

    return isinstance(exc, KilledWorker)


def failure(job: Job, exc: BaseException | None) -> str:
    """The one line for a task that raised (its worker died every time, or an error of the cluster's)."""
    if _killed(exc):
        import dask

        attempts = int(dask.config.get("distributed.scheduler.allowed-failures", 3)) + 1
        return shown(
            job,
            f"the worker converting it died every time it was tried, {attempts} times, the last ones alone on "
            "its worker (out of memory? give fewer --workers)",
        )
    return shown(job, f"{type(exc).__name__}: {first_line(exc) if exc is not None else ''}")


class _NoWorkerLeft(Exception):
    """The local cluster has lost every worker, and none has come back."""


def alone(job: Job, client: Client, task: Task, patience: float = NO_WORKER_SECONDS) -> Outcome:
    """``job`` run again by itself, so that no other task shares its worker's fate.

    Its outcome is read as :func:`run` reads one, from the value fetched
    with the task: a wait for the result with a timeout could not tell its
    own timeout from the task's failure when the two come together.
    """
    from distributed import as_completed

    pending = as_completed([client.submit(task, job, pure=False)], with_results=True, raise_errors=False)
    try:
        for _, value in _finished(pending, client, patience):
            return _read(job, *_outcome(value))
    except _NoWorkerLeft:
        pass
    finally:
        pending.clear()
    return None, shown(job, _lost_every_worker(patience)), None


def _lost_every_worker(patience: float) -> str:
    return f"the cluster lost every worker and none came back within {patience:g} s"


class _Workerless:
    """Tells when a local cluster has had no worker for ``patience`` seconds.

    Where a worker killed by an input cannot be started again, its nanny
    gives up, and a local cluster may be left with no worker: its tasks
    would wait for ever. A cluster run elsewhere (``client.cluster`` is
    None) may be between workers while it scales, and is waited for.
    """

    def __init__(self, client: Client, patience: float) -> None:
        self.client = client
        self.patience = patience
        self.since: float | None = None
        self.checked = 0.0

    def check(self) -> None:
        """Raise _NoWorkerLeft once the cluster has been without a worker too long; asks at most once a second."""
        now = time.monotonic()
        if self.client.cluster is None or now - self.checked < 1.0:
            return
        self.checked = now
        if self.client.nthreads():
            self.since = None
            return
        self.since = now if self.since is None else self.since
        if now - self.since >= self.patience:
            raise _NoWorkerLeft


def _finished(pending: Any, client: Client, patience: float) -> Iterator[Any]:
    """What ``pending`` (an ``as_completed`` with results) gives, in turn, while the cluster has workers.

    Each item is handed out on its own, so that the caller can drop the
    future once read.
    """
    workerless = _Workerless(client, patience)
    while not pending.is_empty():
        if not pending.has_ready():
            time.sleep(0.05)
            workerless.check()
            continue
        workerless.since = None
        ready = pending.next_batch(block=False)
        ready.reverse()
        while ready:
            yield ready.pop()


def remove_temporaries(out_dir: str, jobs: Sequence[Job]) -> None:
    """Remove what writes of these jobs' outputs left half done (a worker killed, the run interrupted)."""
    targets = {os.path.basename(job.target) for job in jobs}
    try:
        entries = list(os.scandir(out_dir))
    except (FileNotFoundError, NotADirectoryError):
        return
    for entry in entries:
        if temporary_of(entry.name) in targets:
            try:
                os.unlink(entry.path)
            except FileNotFoundError:
                pass
