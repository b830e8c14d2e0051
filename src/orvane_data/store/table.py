"""Opening the store's table: the Delta table at a path, at a version or time, and the layout it records."""

from __future__ import annotations

import datetime as dt
import os
from typing import Any

import pandas as pd

from orvane_data.atomic import refuse_unmakeable
from orvane_data.errors import InputError, first_line
from orvane_data.store.layout import MARKER, Layout

__all__ = ["open_store"]


def _not_a_store(path: str, why: str) -> InputError:
    return InputError(f"{path}: {why}; give a new or empty directory, or a store that orvane-data ingest made")


def open_store(path: str, as_of: int | dt.datetime | None = None) -> tuple[Any, Layout | None]:
    """The store's table and layout at ``path`` (at a version or time); (None, None) where there is none yet.

    A path that holds anything else (a file, a directory of other files, a
    Delta table that another program made) is refused.
    """
    from deltalake import DeltaTable
    from deltalake.exceptions import DeltaError, TableNotFoundError

    if not os.path.exists(path):
        refuse_unmakeable(path, "the store")
        return None, None
    if not os.path.isdir(path):
        raise _not_a_store(path, "is a file, not a store")
    if not os.path.isdir(os.path.join(path, "_delta_log")):
        if any(not name.startswith(".") for name in os.listdir(path)):
            raise _not_a_store(path, "is a directory of other files, not a store")
        return None, None
    try:
        table = DeltaTable(path, version=as_of if isinstance(as_of, int) else None)
        if isinstance(as_of, dt.datetime):
            table.load_as_version(as_of)
    except TableNotFoundError:
        if as_of is not None:
            raise InputError(f"--as-of {as_of}: the store {path} has no version yet") from None
        return None, None
    except (DeltaError, OSError, ValueError) as exc:
        if as_of is not None:
            raise InputError(f"--as-of {as_of}: no such version of the store {path} ({first_line(exc)})") from None
        raise _not_a_store(path, f"cannot be read as a store ({first_line(exc)})") from None
    if isinstance(as_of, dt.datetime):
        _refuse_before_first(table, as_of, path)
    metadata = table.metadata()
    layout = Layout.from_description(metadata.description) if metadata.name == MARKER else None
    if layout is None:
        raise _not_a_store(path, "is a Delta table that is no store of orvane_data")
    return table, layout


def _refuse_before_first(table: Any, as_of: dt.datetime, path: str) -> None:
    """A time before the store's first version is refused: the store did not exist then."""
    first = min(int(entry.get("timestamp", 0)) for entry in table.history())
    since = pd.Timestamp(first, unit="ms", tz="UTC")
    if pd.Timestamp(as_of) < since:
        raise InputError(
            f"--as-of {pd.Timestamp(as_of).isoformat()}: the store {path} was made later, at {since.isoformat()}; "
            "give a later time, or a version (orvane-data log lists them)"
        )
