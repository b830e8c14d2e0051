"""Set-up of the local cluster's worker processes (imported only where Dask is)."""

from __future__ import annotations

import signal
from typing import Any

from distributed import WorkerPlugin

from orvane_data import extras


class IgnoreInterrupt(WorkerPlugin):
    """Leaves Ctrl-C to the process that started the cluster.

    A terminal sends SIGINT to its whole foreground process group, workers
    included; each would print a traceback while that process is still
    shutting them down in order.
    """

    name = "orvane-ignore-interrupt"

    def setup(self, worker: Any) -> None:
        # Runs in the worker process's main thread, where its event loop is.
        signal.signal(signal.SIGINT, signal.SIG_IGN)


class SystemAllocator(WorkerPlugin):
    """Arrow's memory on the system allocator in the worker, as in the command's own process."""

    name = "orvane-system-allocator"

    def setup(self, worker: Any) -> None:
        extras.use_system_allocator()
