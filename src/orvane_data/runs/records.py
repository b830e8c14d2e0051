"""What an output was made from, kept in its Parquet metadata, and whether it is still up to date."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import stat
from typing import TYPE_CHECKING, Any

from orvane_data import __version__
from orvane_data.reading.options import Options

if TYPE_CHECKING:
    from orvane_data.transform.steps import Steps

__all__ = ["RECORD_KEY", "changed_since", "content_hash", "kept_record", "record", "why_redo"]

RECORD_KEY = b"orvane_source"
_BLOCK = 2**20

# The cheap signs of an input's content: a write changes the size, the
# modification time or both, and the change time however the modification
# time was set back afterwards (touch -r, cp -p and rsync -t copy it); a
# file put in the input's place (a copy renamed over it) has another inode.
_SIGNS = ("path", "size", "mtime_ns")
_KEPT_SIGNS = ("ctime_ns", "inode")


def _signs(source: str, status: os.stat_result) -> dict[str, Any]:
    return {
        "path": os.path.abspath(source),
        "size": status.st_size,
        "mtime_ns": status.st_mtime_ns,
        "ctime_ns": status.st_ctime_ns,
        "inode": status.st_ino,
    }


def content_hash(source: str) -> str:
    """The SHA-256 of the file's whole content."""
    digest = hashlib.sha256()
    with open(source, "rb") as stream:
        while block := stream.read(_BLOCK):
            digest.update(block)
    return digest.hexdigest()


def record(source: str, options: Options, split: str | None = None, steps: Steps | None = None) -> dict[str, Any]:
    """What an output is made from: the input's path, size, modification and change times, inode and the
    hash of its whole content, the options that shape the frame (the period it was split by, the adjustment
    and resampling), and this package's version.

    An input that is no regular file (a named pipe) is read once, by the
    conversion: its record has no hash, and its output is never up to date.
    """
    status = os.stat(source)
    regular = stat.S_ISREG(status.st_mode)
    made: dict[str, Any] = {
        **_signs(source, status),
        "sha256": content_hash(source) if regular else None,
        "options": dataclasses.asdict(options),
        "version": __version__,
    }
    if split is not None:
        made["options"]["split"] = split
    if steps is not None:
        made["options"]["steps"] = steps.record()
    return made


def changed_since(source: str, made: dict[str, Any], before: os.stat_result | None = None) -> bool:
    """Whether the regular file ``source`` was written to since ``made`` was recorded (size or mtime), or
    between ``before`` (its status when it began to be read) and the record."""
    status = os.stat(source)
    if not stat.S_ISREG(status.st_mode):
        return False  # a pipe's times move as it is written; it is read once
    seen = [status] if before is None else [status, before]
    return any((seen_.st_size, seen_.st_mtime_ns) != (made["size"], made["mtime_ns"]) for seen_ in seen)


def kept_record(target: str) -> Any:
    """The record an output keeps (None where it keeps none); OSError or ValueError where it cannot be read."""
    import pyarrow.parquet as pq

    kept = (pq.read_schema(target).metadata or {}).get(RECORD_KEY)
    return json.loads(kept) if kept is not None else None


def _changed(made: dict[str, Any], source: str) -> bool:
    """Whether ``source`` is not, or may not be, the content ``made`` records."""
    status = os.stat(source)
    now = _signs(source, status)
    if any(made.get(key) != now[key] for key in _SIGNS):
        return True
    if all(made.get(key) == now[key] for key in _KEPT_SIGNS):
        return False
    # Size and mtime kept, but the file was written to or replaced since:
    # only its content tells.
    return not stat.S_ISREG(status.st_mode) or made.get("sha256") != content_hash(source)


def why_redo(
    target: str, source: str, options: Options, split: str | None = None, steps: Steps | None = None
) -> str | None:
    """Why the output ``target`` is out of date for ``source`` and ``options``; None when it is not."""
    try:
        made = kept_record(target)
        if not os.path.exists(source):
            raise FileNotFoundError(source)
        if isinstance(made, dict) and not stat.S_ISREG(os.stat(source).st_mode):
            return "changed"  # a pipe: what it gives now is not what it gave
        changed = isinstance(made, dict) and _changed(made, source)
    except FileNotFoundError:
        return "new" if not os.path.exists(target) else "changed"
    except (OSError, ValueError, TypeError):
        return "unreadable"
    if not isinstance(made, dict):
        return "no record"
    if changed:
        return "changed"
    kept = (
        dataclasses.asdict(options)
        | ({"split": split} if split is not None else {})
        | ({"steps": steps.record()} if steps is not None else {})
    )
    if made.get("options") != kept:
        return "other options"
    if made.get("version") != __version__:
        return "another version"
    return None
