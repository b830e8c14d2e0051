"""The same frame with polars: one pivot per field, then the pandas frame for the file.

    python bench/peers/polars_pivot.py IN.csv OUT.parquet
"""

import sys

import numpy as np
import pandas as pd
import polars as pl

from _common import NAMES, level, meta

source, target = sys.argv[1:3]
long = pl.read_csv(source, try_parse_dates=True, schema_overrides={"id": pl.String})
date = long.columns[0]
fields = [name for name in NAMES if name in long.columns]
ids = sorted(long.get_column("id").unique().to_list())
blocks = []
for field in fields:
    wide = long.pivot(on="id", index=date, values=field).sort(date)
    blocks.append(wide.select(ids).to_numpy().astype(np.float64))
stamps = pd.DatetimeIndex(wide.get_column(date).to_numpy()).as_unit("us")
index = pd.MultiIndex.from_product([[NAMES[f] for f in fields], stamps], names=["FLDS", level(date)])
frame = pd.DataFrame(np.concatenate(blocks), index=index, columns=pd.Index(ids, name="ID"))
frame.attrs["orvane_meta"] = meta(date)
frame.to_parquet(target)
