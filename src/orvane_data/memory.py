"""What memory this process can still take: the machine's, its address-space limit's and its control group's."""

from __future__ import annotations

import os

__all__ = ["available_memory", "size_text"]


def available_memory() -> int | None:
    """The memory this process can still take now, None where nothing says.

    The least of what the machine has free (MemAvailable), what is left of
    the process's address space limit (``ulimit -v``) and what is left of its
    control group's memory limit: a frame that would pass the first but not
    the others is then refused by its size too, not by a failed allocation
    half-way through.
    """
    found = [left for left in (_meminfo(), _address_space_left(), _cgroup_left()) if left is not None]
    return min(found) if found else None


def _meminfo() -> int | None:
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _address_space_left() -> int | None:
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_AS)[0]
        if limit == resource.RLIM_INFINITY:
            return None
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return max(0, limit - int(line.split()[1]) * 1024)
    except (ImportError, OSError, ValueError):
        pass
    return None


def _cgroup_left() -> int | None:
    """What the process's cgroup (v2) may still use: memory.max less memory.current, None without a limit."""
    try:
        with open("/proc/self/cgroup") as groups:
            path = next((line.split("::", 1)[1].strip() for line in groups if line.startswith("0::")), None)
        if path is None:
            return None
        directory = os.path.join("/sys/fs/cgroup", path.lstrip("/"))
        with open(os.path.join(directory, "memory.max")) as most:
            text = most.read().strip()
        if text == "max":
            return None
        with open(os.path.join(directory, "memory.current")) as current:
            return max(0, int(text) - int(current.read().strip()))
    except (OSError, ValueError):
        return None


def size_text(count: int) -> str:
    """A size as messages write it: "1.1 GiB", "512.0 MiB"."""
    for unit, size in (("TiB", 2**40), ("GiB", 2**30), ("MiB", 2**20)):
        if count >= size:
            return f"{count / size:.1f} {unit}"
    return f"{count / 2**10:.1f} KiB"
