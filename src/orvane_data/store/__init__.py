"""A store of bars: a Delta Lake table that vendor files are ingested into again and again, read back as frames.

``Store(path).ingest(files)`` converts each file as the single-file command
does and merges it on (identifier, stamp): new bars inserted, revised ones
replaced and counted, the same ones left alone. ``Store(path).read(...)``
gives back the frame in the contract for some identifiers and dates, as
the store is now or as it was at an earlier version. It needs the
``store`` extra (``deltalake``).
"""

from __future__ import annotations

from orvane_data.store.core import Store, open_store
from orvane_data.store.history import Version
from orvane_data.store.ingest import Input, Outcome, said
from orvane_data.store.merge import Counts

__all__ = ["Counts", "Input", "Outcome", "Store", "Version", "open_store", "said"]
