"""The optional dependencies: whether they are installed, and what to install when they are not.

Callers look these up through the module (``extras.have_pyarrow()``), so that
one place decides, and a test can make pyarrow look absent.
"""

from __future__ import annotations

import os
import sys
from importlib.util import find_spec

from orvane_data.errors import InputError

__all__ = [
    "ALLOCATOR_VARIABLE",
    "DASK_EXTRA",
    "PARQUET_EXTRA",
    "THREADS_VARIABLE",
    "arrow_threads",
    "have_pyarrow",
    "need_pyarrow",
    "release_arrow_memory",
    "set_threads",
    "threads",
    "use_system_allocator",
]

PARQUET_EXTRA = "pip install 'orvane_data[parquet]'"
DASK_EXTRA = "pip install 'orvane_data[dask]'"


def have_pyarrow() -> bool:
    return find_spec("pyarrow") is not None


def need_pyarrow(what: str) -> None:
    """Refuse ``what`` ("reading Parquet", ...) when pyarrow is missing, naming the extra that brings it."""
    if not have_pyarrow():
        raise InputError(f"{what} needs pyarrow: {PARQUET_EXTRA}")


# The threads of this process's passes over the rows: the command's
# --threads, a batch worker's share of the cores. Arrow sizes its own pool
# from the same variable when it starts.
THREADS_VARIABLE = "OMP_NUM_THREADS"


def threads() -> int:
    """Threads for the passes over every row: $OMP_NUM_THREADS where it is set, else the cores, at most 8
    (the passes are bound by memory, which more threads do not widen)."""
    given = os.environ.get(THREADS_VARIABLE, "")
    if given.isdigit() and int(given) > 0:
        return int(given)
    return max(1, min(8, os.cpu_count() or 1))


def set_threads(count: int) -> None:
    """Run this process's passes, and Arrow's pool, in ``count`` threads."""
    os.environ[THREADS_VARIABLE] = str(count)
    if "pyarrow" in sys.modules:  # its pool is sized already; before the import the variable does it
        import pyarrow as pa

        pa.set_cpu_count(count)


def arrow_threads() -> int:
    """Threads for work done in Arrow: :func:`threads`, and no more than Arrow's own pool has."""
    import pyarrow as pa

    return max(1, min(threads(), pa.cpu_count()))


def release_arrow_memory() -> None:
    """Give back to the system what Arrow's memory pool holds unused.

    The pool keeps the memory of freed arrays for the next ones; a
    conversion frees the parsed input column by column while it fills the
    frame from ordinary (numpy) memory, so without this the input's memory
    stays taken beside the frame's until the process ends.
    """
    import pyarrow as pa

    pa.default_memory_pool().release_unused()


# Arrow's own allocator (mimalloc in the wheels) keeps the pages of freed
# arrays for the arrays to come, even past release_unused(). A conversion
# frees the parsed input column by column while it fills the frame in
# numpy's memory, so those pages stayed taken beside the frame: at 2M rows
# about 100 MiB more at the peak, and the time of faulting them in again.
# The system allocator gives a large block back when it is freed. The
# processes this package starts run on it; a program that calls
# convert_file chooses for itself (pa.set_memory_pool, or this variable).
ALLOCATOR_VARIABLE = "ARROW_DEFAULT_MEMORY_POOL"


def use_system_allocator() -> None:
    """Arrow's memory on the system allocator in this process, unless ARROW_DEFAULT_MEMORY_POOL names one."""
    if os.environ.get(ALLOCATOR_VARIABLE) or not have_pyarrow():
        return
    import pyarrow as pa

    pa.set_memory_pool(pa.system_memory_pool())
