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
matches the input and the options as they are now, unless ``force``.

Dask (``orvane_data[dask]``) is imported only when a batch runs.
"""

from __future__ import annotations

import dataclasses
import glob
import hashlib
import json
import logging
import os
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass
from pathlib import PurePath
from typing import TYPE_CHECKING, Any

from orvane_data import __version__, extras, quality
from orvane_data.convert import convert_file
from orvane_data.errors import InputError, first_line
from orvane_data.reading.options import APPLIES, Options, applicable, applies_to, flag, limited, options_from
from orvane_data.reading.plan import prepare
from orvane_data.output import temporary_of, write_frame
from orvane_data.reading.formats import data_format, input_format, stem

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

    from orvane_data.transform.steps import Steps

__all__ = [
    "Job", "Plan", "Report", "Result", "check_output", "checked_options", "cluster", "convert", "need_batch_extras",
    "Sections", "open_client", "own_options", "plan", "read_options_file", "record", "run", "run_job", "summed_findings", "why_redo",
]

OUTPUT_SUFFIX = ".parquet"

# (done, total, failed) after each finished task, and once before the first.
Progress = Callable[[int, int, int], None]


@dataclass(frozen=True)
class Job:
    """One task: an input, the output it writes and the options it is converted with.

    Options are per job: an option that applies to some input formats only
    (``sep``, for CSV) is given to the inputs of those formats and left out
    for the others, so that one run can convert a directory that mixes them.
    """

    source: str  # absolute path, as the workers open it
    target: str  # absolute path of the output
    options: Options
    shown: str  # the input as the caller named it, for messages
    check: quality.Settings | None = None  # the check of the converted bars, if asked for
    steps: Steps | None = None  # the adjustment and resampling of the converted frame, before it is written
    # The record the output keeps (JSON), where the task's input is not the
    # one the caller gave (one period's part of it); None: the input's own.
    made_from: str | None = None


@dataclass(frozen=True)
class Result:
    """What became of one input."""

    source: str  # the input as found (given, or from a directory or pattern)
    output: str  # the output path, written or not
    bars: int | None = None  # rows of the input that became bars; None when skipped or failed
    error: str | None = None  # the one-line error of a failed input
    skipped: bool = False  # the output was made from this input as it is, with these options, and was kept
    redone: str | None = None  # why an existing output was made again ("changed", "other options", ...)
    findings: dict[str, int] | None = None  # with a check: the findings of each kind looked for

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class Report:
    """Every input's result, in input order, and the run's wall time."""

    results: tuple[Result, ...]
    seconds: float
    ignored: tuple[str, ...] = ()  # the files of the input directories that are no data files, not converted

    @property
    def failed(self) -> list[Result]:
        return [result for result in self.results if result.error is not None]

    @property
    def skipped(self) -> list[Result]:
        return [result for result in self.results if result.skipped]

    @property
    def redone(self) -> dict[str, int]:
        """How many existing outputs were made again, by reason, in the order the reasons first came."""
        counts: dict[str, int] = {}
        for result in self.results:
            if result.redone is not None:
                counts[result.redone] = counts.get(result.redone, 0) + 1
        return counts

    @property
    def bars(self) -> int:
        return sum(result.bars or 0 for result in self.results)

    @property
    def findings(self) -> dict[str, int]:
        """With a check: the findings of each kind over every input checked, in the order of quality.KINDS."""
        return summed_findings(result.findings for result in self.results) or {}

    @property
    def ok(self) -> bool:
        return not self.failed


def summed_findings(counts: Iterable[dict[str, int] | None]) -> dict[str, int] | None:
    """The findings of each kind over several checks, in the order of quality.KINDS; None when none was checked."""
    total: dict[str, int] | None = None
    for found in counts:
        if found is not None:
            total = total if total is not None else {}
            for kind, number in found.items():
                total[kind] = total.get(kind, 0) + number
    return None if total is None else {kind: total[kind] for kind in quality.KINDS if kind in total}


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
# Inputs and outputs


def _data_files(directory: str, ignored: list[str] | None = None) -> list[str]:
    """The directory's data files (.csv, .txt, .tsv, .dat, .prn, compressed or not, .parquet, .pq), not hidden
    ones, sorted; the other files go into ``ignored``."""
    files = sorted(
        path
        for path in (os.path.join(directory, name) for name in os.listdir(directory) if not name.startswith("."))
        if os.path.isfile(path)
    )
    data = [path for path in files if data_format(path)[0] is not None]
    if ignored is not None:
        ignored.extend(path for path in files if data_format(path)[0] is None)
    return data


def expand(inputs: Iterable[str | os.PathLike[str]], ignored: list[str] | None = None) -> list[str]:
    """Paths as given, directories as their data files, patterns as their matches; each file once.

    A name given outright is kept even if it does not exist (its task fails
    with the reason); a directory or pattern that yields nothing is refused.
    The files of a directory that are no data files go into ``ignored``.
    """
    found: list[str] = []
    seen: set[str] = set()

    def add(path: str) -> None:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            found.append(path)

    for item in inputs:
        name = os.fspath(item)
        if name == "-":
            raise InputError("-: stdin cannot be one of several inputs; give file names with --out-dir")
        if os.path.isdir(name):
            files = _data_files(name, ignored)
            if not files:
                raise InputError(f"{name}: no .csv or .parquet files in this directory")
        elif glob.has_magic(name) and not os.path.isfile(name):  # data[1].csv may be a name
            # A matching file is taken whatever its name; a matching
            # directory gives its data files.
            files = []
            for match in sorted(glob.glob(name, recursive=True)):
                files.extend(_data_files(match) if os.path.isdir(match) else [match])
            if not files:
                raise InputError(f"{name}: no file matches this pattern")
        else:
            files = [name]
        for path in files:
            add(path)
    if not found:
        raise InputError("no inputs given")
    return found


def _same_file(target: str, sources: Sequence[str]) -> str | None:
    """The input that ``target`` is by another path (a hard link), if any."""
    try:
        found = os.stat(target)
    except OSError:
        return None
    for source in sources:
        try:
            if os.path.samestat(found, os.stat(source)):
                return source
        except OSError:
            continue
    return None


RECORD_KEY = b"orvane_source"
_EDGE_BYTES = 2**20


def record(source: str, options: Options, split: str | None = None, steps: Steps | None = None) -> dict[str, Any]:
    """What an output is made from: the input's path, size, modification time and a hash of its first and
    last MiB, the options that shape the frame (the period it was split by, the adjustment and resampling),
    and this package's version."""
    status = os.stat(source)
    digest = hashlib.sha256()
    with open(source, "rb") as stream:
        digest.update(stream.read(_EDGE_BYTES))
        if status.st_size > _EDGE_BYTES:
            stream.seek(max(_EDGE_BYTES, status.st_size - _EDGE_BYTES))
            digest.update(stream.read(_EDGE_BYTES))
    made: dict[str, Any] = {
        "path": os.path.abspath(source),
        "size": status.st_size,
        "mtime_ns": status.st_mtime_ns,
        "edges_sha256": digest.hexdigest(),
        "options": dataclasses.asdict(options),
        "version": __version__,
    }
    if split is not None:
        made["options"]["split"] = split
    if steps is not None:
        made["options"]["steps"] = steps.record()
    return made


def why_redo(
    target: str, source: str, options: Options, split: str | None = None, steps: Steps | None = None
) -> str | None:
    """Why the output ``target`` is out of date for ``source`` and ``options``; None when it is not."""
    try:
        import pyarrow.parquet as pq

        kept = (pq.read_schema(target).metadata or {}).get(RECORD_KEY)
        made = json.loads(kept) if kept is not None else None
        now = record(source, options, split, steps)
    except FileNotFoundError:
        return "new" if not os.path.exists(target) else "changed"
    except (OSError, ValueError, TypeError):
        return "unreadable"
    if not isinstance(made, dict):
        return "no record"
    if any(made.get(key) != now[key] for key in ("path", "size", "mtime_ns", "edges_sha256")):
        return "changed"
    if made.get("options") != now["options"]:
        return "other options"
    if made.get("version") != now["version"]:
        return "another version"
    return None


def _refuse_unused(options: Options, sources: Sequence[str]) -> None:
    """Refuse an option that applies to some formats only when no input is of those formats."""
    formats = {input_format(source).name for source in sources}
    for name in limited(options):
        if not formats & set(APPLIES[name]):
            raise InputError(
                f"{flag(name)} applies to {applies_to(name)} input only, and no input is; leave out {flag(name)}"
            )


Sections = Sequence[tuple[str, dict[str, Any]]]


def read_options_file(path: str | os.PathLike[str]) -> list[tuple[str, dict[str, Any]]]:
    """The sections of an options file: a glob and the options it sets for the inputs it matches.

    The file is TOML, one ``[[inputs]]`` table per section (``glob = "eu/*.csv"``,
    ``sep = ";"``, ``dayfirst = true``); keys are the options' names, with
    ``_`` or ``-``. A key that no option has is refused with the list of keys.
    """
    import tomllib

    shown = os.fspath(path)
    try:
        with open(path, "rb") as stream:
            document = tomllib.load(stream)
    except OSError as exc:
        raise InputError(f"--options-file {shown}: {exc.strerror or first_line(exc)}") from None
    except tomllib.TOMLDecodeError as exc:
        raise InputError(f"--options-file {shown}: not TOML ({first_line(exc)})") from None
    tables = document.get("inputs")
    extra = sorted(set(document) - {"inputs"})
    if not isinstance(tables, list) or extra or not all(isinstance(table, dict) for table in tables):
        raise InputError(f"--options-file {shown}: expected [[inputs]] tables, each with a glob and options")
    names = [field.name for field in dataclasses.fields(Options)]
    sections = []
    for number, table in enumerate(tables, 1):
        values = {key.replace("-", "_"): value for key, value in table.items()}
        pattern = values.pop("glob", None)
        if not isinstance(pattern, str) or not pattern:
            raise InputError(f"--options-file {shown}: [[inputs]] number {number} has no glob")
        unknown = sorted(set(values) - set(names))
        if unknown:
            raise InputError(
                f"--options-file {shown}: [[inputs]] {pattern!r} sets {', '.join(unknown)}, which no option is "
                f"(the keys: glob, {', '.join(names)})"
            )
        sections.append((pattern, values))
    return sections


def own_options(source: str, options: Options, sections: Sections) -> Options:
    """The options of one input: the first section whose glob matches it over ``options``, else ``options``."""
    for pattern, values in sections:
        if PurePath(source).match(pattern) or PurePath(os.path.abspath(source)).match(pattern):
            try:
                own = dataclasses.replace(options, **values)
                prepare(own)
            except TypeError as exc:
                raise InputError(f"--options-file [[inputs]] {pattern!r}: {first_line(exc)}") from None
            except InputError as exc:
                raise InputError(f"--options-file [[inputs]] {pattern!r}: {exc}") from None
            return own
    return options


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
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    ignored: list[str] = []
    sources = expand(inputs, ignored)
    directory = os.path.abspath(os.fspath(out_dir))
    if os.path.exists(directory) and not os.path.isdir(directory):
        raise InputError(f"--out-dir {out_dir}: not a directory")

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
        clash = real_sources.get(os.path.realpath(target)) or _same_file(target, sources)
        if clash is not None:
            raise InputError(f"{clash}: its output {target} would overwrite it; give another --out-dir")
        own = applicable(own_options(source, options, sections), input_format(source).name)
        why = "new" if not os.path.exists(target) else "forced" if force else why_redo(target, source, own, steps=steps)
        if why is None:
            skipped.append(Result(source=source, output=target, skipped=True))
        else:
            job = Job(source=os.path.abspath(source), target=target, options=own, shown=source, check=check, steps=steps)
            jobs.append(job)
            if why not in ("new", "forced"):
                redo[job] = why
    return Plan(
        jobs=tuple(jobs), skipped=tuple(skipped), order=tuple(sources), out_dir=directory, redo=redo,
        ignored=tuple(ignored),
    )


# ---------------------------------------------------------------------------
# The task


# What a task gives back: the bars written, the one-line error of a failed
# input, and with a check the findings of each kind.
Outcome = tuple[int | None, str | None, dict[str, int] | None]


def run_job(job: Job) -> Outcome:
    """Convert one input and write its output: (bars, None, findings), or (None, the one-line error, None).

    With ``job.check``, the written frame is checked too and ``findings``
    counts what was found of each kind; without, it is None. Bad input is a
    result, not an exception, so that Dask neither retries it nor logs it as
    a failed computation.
    """
    try:
        made_from: dict[str, Any] | None = None
        if job.made_from is None:
            try:
                made_from = record(job.source, job.options, steps=job.steps)
            except OSError:
                pass  # the conversion says what is wrong with the input
        converted = convert_file(job.source, job.options)
        if made_from is not None:
            status = os.stat(job.source)
            if (status.st_size, status.st_mtime_ns) != (made_from["size"], made_from["mtime_ns"]):
                return None, f"{job.source}: changed while it was read; the next run converts it again", None
        kept = job.made_from if job.made_from is not None else json.dumps(made_from)
        frame = converted.frame if job.steps is None else job.steps.apply(converted.frame)
        write_frame(frame, job.target, metadata={RECORD_KEY: kept.encode()})
        found = None if job.check is None else job.check.check(frame).counts
    except InputError as exc:
        return None, str(exc), None
    return converted.bars, None, found


def _shown(job: Job, message: str) -> str:
    """The message about the input in the caller's own name for it."""
    if message.startswith(job.source + ":"):
        return job.shown + message[len(job.source) :]
    return message if message.startswith(job.shown + ":") else f"{job.shown}: {message}"


def _killed(exc: BaseException | None) -> bool:
    from distributed import KilledWorker

    return isinstance(exc, KilledWorker)


def _failure(job: Job, exc: BaseException | None) -> str:
    if _killed(exc):
        import dask

        attempts = int(dask.config.get("distributed.scheduler.allowed-failures", 3)) + 1
        return _shown(
            job,
            f"the worker converting it died every time it was tried, {attempts} times, the last ones alone on "
            "its worker (out of memory? give fewer --workers)",
        )
    return _shown(job, f"{type(exc).__name__}: {first_line(exc) if exc is not None else ''}")


# How long a run waits while a local cluster has no worker at all.
NO_WORKER_SECONDS = 60.0


class _NoWorkerLeft(Exception):
    """The local cluster has lost every worker, and none has come back."""


def _alone(job: Job, client: Client) -> Outcome:
    """``job`` run again by itself, so that no other task shares its worker's fate."""
    future = client.submit(run_job, job, pure=False)
    try:
        bars, error, found = _result_while_workers(future, client)
    except _NoWorkerLeft:
        return None, _shown(job, _lost_every_worker()), None
    except Exception as exc:  # noqa: BLE001 - a task's failure, as run() reports it
        return None, _failure(job, exc), None
    finally:
        del future
    return bars, None if error is None else _shown(job, error), found


def _lost_every_worker() -> str:
    return f"the cluster lost every worker and none came back within {NO_WORKER_SECONDS:g} s"


class _Workerless:
    """Tells when a local cluster has had no worker for :data:`NO_WORKER_SECONDS`.

    Where a worker killed by an input cannot be started again, its nanny
    gives up, and a local cluster may be left with no worker: its tasks
    would wait for ever. A cluster run elsewhere (``client.cluster`` is
    None) may be between workers while it scales, and is waited for.
    """

    def __init__(self, client: Client) -> None:
        self.client = client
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
        if now - self.since >= NO_WORKER_SECONDS:
            raise _NoWorkerLeft


def _finished(pending: Any, client: Client) -> Iterator[Any]:
    """What ``pending`` (an ``as_completed`` with results) gives, in turn, while the cluster has workers.

    Each item is handed out on its own, so that the caller can drop the
    future once read.
    """
    workerless = _Workerless(client)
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


def _result_while_workers(future: Any, client: Client) -> Any:
    """The future's result, given up on as :class:`_Workerless` tells."""
    workerless = _Workerless(client)
    while True:
        try:
            return future.result(timeout=1.0)
        except TimeoutError:
            if future.done():  # the task's own TimeoutError
                raise
            workerless.check()


def _remove_temporaries(out_dir: str, jobs: Sequence[Job]) -> None:
    """Remove what writes of these jobs' outputs left half done (a worker killed, the run interrupted)."""
    targets = {os.path.basename(job.target) for job in jobs}
    try:
        entries = list(os.scandir(out_dir))
    except FileNotFoundError:
        return
    for entry in entries:
        if temporary_of(entry.name) in targets:
            try:
                os.unlink(entry.path)
            except FileNotFoundError:
                pass


# ---------------------------------------------------------------------------
# The cluster


def cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _require_dask() -> None:
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise InputError(f"batch conversion needs dask[distributed]: {extras.DASK_EXTRA}") from None


@contextmanager
def open_client(
    *,
    scheduler: str | None = None,
    workers: int | None = None,
    threads_per_worker: int | None = None,
    tasks: int | None = None,
    quiet: bool = False,
) -> Iterator[Client]:
    """A client of the cluster at ``scheduler`` (or ``DASK_SCHEDULER_ADDRESS``), else of a new local one.

    The local cluster has ``workers`` worker processes (default: one per
    core, and no more than ``tasks``) of ``threads_per_worker`` threads
    (default 1), listens on the loopback address only and has no dashboard.
    It is shut down when the block ends.
    """
    _require_dask()
    from distributed import Client, LocalCluster

    from orvane_data._workers import IgnoreInterrupt, SystemAllocator

    given = "--scheduler"
    if scheduler is None and os.environ.get("DASK_SCHEDULER_ADDRESS"):
        scheduler, given = os.environ["DASK_SCHEDULER_ADDRESS"], "DASK_SCHEDULER_ADDRESS"
    if scheduler is not None:
        if workers is not None or threads_per_worker is not None:
            raise InputError(
                f"--workers and --threads-per-worker size a local cluster; {given} {scheduler} names a running one"
            )
        try:
            client = Client(scheduler)
        except (OSError, ValueError, TypeError) as exc:
            raise InputError(f"{given} {scheduler}: cannot connect ({first_line(exc)})") from None
        with client:
            yield client
        return
    for value, option in ((workers, "--workers"), (threads_per_worker, "--threads-per-worker")):
        if value is not None and value < 1:
            raise InputError(f"{option}: expected a count of 1 or more, got {value}")
    count = workers if workers is not None else cores()
    if tasks is not None:
        count = max(1, min(count, tasks))
    threads = threads_per_worker or 1
    # Dask sets OMP_NUM_THREADS=1 in its workers, which also sizes Arrow's
    # thread pool and the threads the CSV reader and writer use. Where the
    # workers leave cores idle, each may use its share of them; a value the
    # user set is kept.
    native = os.environ.get("OMP_NUM_THREADS") or str(max(1, cores() // (count * threads)))
    cluster = LocalCluster(
        n_workers=count,
        threads_per_worker=threads,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        env={"OMP_NUM_THREADS": native},
        plugins=(IgnoreInterrupt(), SystemAllocator()),
        # The scheduler serves HTTP (health, metrics) even without the
        # dashboard, on port 8787 unless told otherwise: any free loopback
        # port instead, so that two clusters on one machine do not collide.
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        # Quiet: the workers, the scheduler and the client log nothing, not
        # even a failed task (whose error the report carries) or a lost
        # connection at shutdown.
        silence_logs=logging.CRITICAL + 10 if quiet else logging.WARNING,
    )
    try:
        with Client(cluster) as client:
            yield client
    finally:
        _shut_down(cluster)


def _shut_down(cluster: LocalCluster) -> None:
    """Close the local cluster; a failure of its own shutdown is logged, not raised.

    By then the run's results are in and its outputs written. A nanny whose
    worker process could not be started again, after an input had killed
    the one before, fails its shutdown ("can only join a started process"),
    which would otherwise turn a finished run into a traceback. The log line
    is shown where Dask's logs are (``-v``).
    """
    try:
        cluster.close()
    except Exception as exc:  # noqa: BLE001 - whatever distributed's shutdown raises
        logging.getLogger("distributed").warning(
            "the local cluster did not shut down cleanly: %s: %s", type(exc).__name__, first_line(exc)
        )


def need_batch_extras() -> None:
    """Refuse a batch run where pyarrow (the outputs) or Dask (the cluster) is missing."""
    if not extras.have_pyarrow():
        raise InputError(f"--out-dir writes Parquet, which needs pyarrow: {extras.PARQUET_EXTRA}")
    _require_dask()


@contextmanager
def cluster(
    client: Client | None,
    scheduler: str | None,
    workers: int | None,
    threads_per_worker: int | None,
    quiet: bool,
    *,
    tasks: int,
) -> Iterator[Client]:
    """``client``, or the cluster :func:`open_client` gives, with Dask's logs quiet until it has shut down."""
    if client is not None and (scheduler is not None or workers is not None or threads_per_worker is not None):
        raise TypeError("convert(): scheduler, workers and threads_per_worker apply only without client")
    with _quiet_logs(quiet), (
        nullcontext(client)
        if client is not None
        else open_client(
            scheduler=scheduler, workers=workers, threads_per_worker=threads_per_worker, tasks=tasks, quiet=quiet
        )
    ) as active:
        yield active


@contextmanager
def _quiet_logs(quiet: bool) -> Iterator[None]:
    """Dask's loggers in this process silenced while the block runs, when ``quiet``."""
    if not quiet:
        yield
        return
    loggers = [logging.getLogger(name) for name in ("distributed", "tornado", "asyncio")]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL + 10)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


# ---------------------------------------------------------------------------
# The run


def _size(job: Job) -> int:
    try:
        return os.path.getsize(job.source)
    except OSError:
        return 0


def run(jobs: Sequence[Job], client: Client, progress: Progress | None = None) -> dict[Job, Result]:
    """Run ``jobs`` on ``client``'s cluster, one task each; every job's result, failed or not."""
    from distributed import as_completed

    results: dict[Job, Result] = {}
    failed = 0
    if progress is not None:
        progress(0, len(jobs), 0)
    # pure=False: a run converts afresh even where an earlier run on a
    # long-lived cluster submitted the same job.
    # The largest inputs first, so that none of them starts last and keeps
    # the others waiting for it.
    by_size = sorted(jobs, key=_size, reverse=True)
    futures = client.map(run_job, by_size, pure=False)
    job_of = {future.key: job for future, job in zip(futures, by_size)}
    # Only the iterator holds the futures, and each is dropped once read: a
    # finished task's result then leaves the cluster, so that a worker dying
    # later does not make the scheduler run that task again.
    # The results are fetched as the tasks finish, not one round trip at a
    # time as the loop reads them.
    pending = as_completed(futures, with_results=True, raise_errors=False)
    del futures
    # A worker that dies takes with it every task it held, also those only
    # waiting beside the one that killed it: a task failed so is run again
    # at the end, by itself.
    killed: list[Job] = []
    try:
        for future, value in _finished(pending, client):
            job = job_of[future.key]
            found: dict[str, int] | None = None
            if future.status == "finished":
                bars, error, found = value
                error = None if error is None else _shown(job, error)
            elif future.status == "cancelled":
                bars, error = None, _shown(job, "cancelled: the cluster lost the task")
            elif _killed(future.exception()):
                killed.append(job)
                del future, value
                continue
            else:
                bars, error = None, _failure(job, future.exception())
            failed += error is not None
            results[job] = Result(source=job.shown, output=job.target, bars=bars, error=error, findings=found)
            del future, value
            if progress is not None:
                progress(len(results), len(jobs), failed)
    except _NoWorkerLeft:
        # Nothing more can run: the tasks not yet read fail, and so do those
        # that were to run again alone.
        for job in by_size:
            if job not in results:
                results[job] = Result(source=job.shown, output=job.target, bars=None,
                                      error=_shown(job, _lost_every_worker()), findings=None)
                failed += 1
        killed.clear()
        if progress is not None:
            progress(len(results), len(jobs), failed)
    finally:
        pending.clear()  # on an interruption: the tasks not yet read are released
    for job in killed:
        bars, error, found = _alone(job, client)
        failed += error is not None
        results[job] = Result(source=job.shown, output=job.target, bars=bars, error=error, findings=found)
        if progress is not None:
            progress(len(results), len(jobs), failed)
    return results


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
    tasks run on the cluster :func:`open_client` gives for ``scheduler``, ``workers`` and ``threads_per_worker``.
    Inputs whose output is up to date (its record matches the input and the options) are skipped unless
    ``force``. ``progress(done, total, failed)`` is called after each task. ``options_file`` (TOML, see :func:`read_options_file`)
    sets options per input, over ``options``. ``quiet`` keeps Dask's own log
    lines (a failed task, a lost connection, a restarted worker) off stderr.
    ``steps`` adjust and resample each frame before it is written. With ``check``, each task checks the frame
    it wrote (an output up to date is read back and checked here); ``findings`` counts what was found.

    Raises InputError, before anything runs, where inputs are missing or two of them would write one output;
    a bad input only fails its own result.
    """
    started = time.perf_counter()
    opts = checked_options(options)
    need_batch_extras()
    sections = read_options_file(options_file) if options_file is not None else ()
    todo = plan(inputs, out_dir, opts, force=force, sections=sections, check=check, steps=steps)
    done: dict[Job, Result] = {}
    if not todo.jobs:
        if progress is not None:
            progress(0, 0, 0)
    else:
        try:
            with cluster(client, scheduler, workers, threads_per_worker, quiet, tasks=len(todo.jobs)) as active:
                # Made only once the cluster is there: a refused run writes nothing.
                os.makedirs(todo.out_dir, exist_ok=True)
                done = run(todo.jobs, active, progress)
        finally:
            # Also on an interruption: a local cluster's workers have stopped
            # by now, so none of them is still writing.
            _remove_temporaries(todo.out_dir, todo.jobs)
    done = {job: dataclasses.replace(result, redone=todo.redo.get(job)) for job, result in done.items()}
    skipped = todo.skipped if check is None else tuple(check_output(result, check) for result in todo.skipped)
    by_source = {result.source: result for result in (*done.values(), *skipped)}
    return Report(
        results=tuple(by_source[source] for source in todo.order),
        seconds=time.perf_counter() - started,
        ignored=todo.ignored,
    )
