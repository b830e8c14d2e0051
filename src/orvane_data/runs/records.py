"""What an output was made from, kept in its Parquet metadata, and whether it is still up to date."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
from typing import Any

from orvane_data import __version__
from orvane_data.options import Options

__all__ = ["RECORD_KEY", "record", "why_redo"]

RECORD_KEY = b"orvane_source"
_EDGE_BYTES = 2**20


def record(source: str, options: Options, split: str | None = None) -> dict[str, Any]:
    """What an output is made from: the input's path, size, modification time and a hash of its first and
    last MiB, the options that shape the frame (and the period it was split by), and this package's version."""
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
    return made


def kept_record(target: str) -> Any:
    """The record an output keeps (None where it keeps none); OSError or ValueError where it cannot be read."""
    import pyarrow.parquet as pq

    kept = (pq.read_schema(target).metadata or {}).get(RECORD_KEY)
    return json.loads(kept) if kept is not None else None


def why_redo(target: str, source: str, options: Options, split: str | None = None) -> str | None:
    """Why the output ``target`` is out of date for ``source`` and ``options``; None when it is not."""
    try:
        made = kept_record(target)
        now = record(source, options, split)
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
