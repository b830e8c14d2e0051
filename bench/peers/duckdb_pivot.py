"""The same frame with duckdb: one PIVOT per field, then the pandas frame for the file.

    python bench/peers/duckdb_pivot.py IN.csv OUT.parquet
"""

import sys

import duckdb
import numpy as np
import pandas as pd

from _common import NAMES, level, meta

source, target = sys.argv[1:3]
db = duckdb.connect()
db.execute("CREATE TABLE bars AS SELECT * FROM read_csv(?, types = {'id': 'VARCHAR'})", [source])
columns = [row[0] for row in db.execute("DESCRIBE bars").fetchall()]
date = columns[0]
fields = [name for name in NAMES if name in columns]
ids = sorted(row[0] for row in db.execute("SELECT DISTINCT id FROM bars").fetchall())
blocks = []
for field in fields:
    wide = db.execute(f'PIVOT bars ON id USING first("{field}") GROUP BY "{date}" ORDER BY "{date}"').df()
    blocks.append(wide[ids].to_numpy(dtype=np.float64, na_value=np.nan))
stamps = pd.DatetimeIndex(wide[date]).as_unit("us")  # a DATE column comes back as datetime64
index = pd.MultiIndex.from_product([[NAMES[f] for f in fields], stamps], names=["FLDS", level(date)])
frame = pd.DataFrame(np.concatenate(blocks), index=index, columns=pd.Index(ids, name="ID"))
frame.attrs["orvane_meta"] = meta(date)
frame.to_parquet(target)
