"""What most users write: read_csv, to_datetime, then one unstack of the long table.

    python bench/peers/pandas_plain.py IN.csv OUT.parquet
"""

import sys

import pandas as pd

from _common import NAMES, level, meta

source, target = sys.argv[1:3]
long = pd.read_csv(source, dtype={"id": str})
date = long.columns[0]
long[date] = pd.to_datetime(long[date]).astype("datetime64[us]")
fields = [name for name in NAMES if name in long.columns]
wide = long.set_index([date, "id"])[fields].astype("float64").unstack("id")
# (DATETIME) x (field, ID) to (field, DATETIME) x ID, the fields in their order
frame = wide.stack(0, future_stack=True).swaplevel().sort_index(level=0, sort_remaining=False)
frame = frame.rename(index=NAMES, level=0).reindex([NAMES[f] for f in fields], level=0)
frame.index.names = ["FLDS", level(date)]
frame.columns.name = "ID"
frame.attrs["orvane_meta"] = meta(date)
frame.to_parquet(target)
