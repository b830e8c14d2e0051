"""The cluster a run's tasks go to: a running one, or a local one of worker processes on the loopback address."""

from __future__ import annotations

import logging
import os
from collections.abc import Iterator
from contextlib import contextmanager, nullcontext
from typing import TYPE_CHECKING

from orvane_data import extras
from orvane_data.errors import InputError, first_line

if TYPE_CHECKING:
    from distributed import Client, LocalCluster

__all__ = ["cluster", "cores", "need_batch_extras", "open_client", "shut_down"]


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


def need_batch_extras() -> None:
    """Refuse a batch run where pyarrow (the outputs) or Dask (the cluster) is missing."""
    if not extras.have_pyarrow():
        raise InputError(f"--out-dir writes Parquet, which needs pyarrow: {extras.PARQUET_EXTRA}")
    _require_dask()


def _scheduler_given(scheduler: str | None) -> tuple[str | None, str]:
    """The running cluster's address and how it was named (the option, or the environment)."""
    if scheduler is None and os.environ.get("DASK_SCHEDULER_ADDRESS"):
        return os.environ["DASK_SCHEDULER_ADDRESS"], "DASK_SCHEDULER_ADDRESS"
    return scheduler, "--scheduler"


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
    from distributed import Client

    scheduler, given = _scheduler_given(scheduler)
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
    local = _local_cluster(workers, threads_per_worker, tasks, quiet)
    try:
        with Client(local) as client:
            yield client
    finally:
        shut_down(local)


def _local_cluster(workers: int | None, threads_per_worker: int | None, tasks: int | None, quiet: bool) -> LocalCluster:
    from distributed import LocalCluster

    from orvane_data.runs._workers import IgnoreInterrupt, SystemAllocator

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
    return LocalCluster(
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


def shut_down(local: LocalCluster) -> None:
    """Close the local cluster; a failure of its own shutdown is logged, not raised.

    By then the run's results are in and its outputs written. A nanny whose
    worker process could not be started again, after an input had killed
    the one before, fails its shutdown ("can only join a started process"),
    which would otherwise turn a finished run into a traceback. The log line
    is shown where Dask's logs are (``-v``).
    """
    try:
        local.close()
    except Exception as exc:  # noqa: BLE001 - whatever distributed's shutdown raises
        logging.getLogger("distributed").warning(
            "the local cluster did not shut down cleanly: %s: %s", type(exc).__name__, first_line(exc)
        )


@contextmanager
def cluster(
    client: Client | None,
    scheduler: str | None,
    workers: int | None,
    threads_per_worker: int | None,
    quiet: bool,
    *,
    tasks: int | None,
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
