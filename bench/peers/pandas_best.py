"""What a user who knows pandas well writes instead: the CSV read by pyarrow, factorised codes, one scatter per field.

    python bench/peers/pandas_best.py IN.csv OUT.parquet

It checks nothing (a bar twice, a missing date or a bad value go through)
and writes the same (FLDS, DATE|DATETIME) x ID frame, with the same metadata.
"""

import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pa_csv

from _common import NAMES, level, meta

source, target = sys.argv[1:3]
with open(source) as header:
    date = header.readline().split(",")[0].strip().strip('"')
types = {date: pa.timestamp("us"), "id": pa.string()}
table = pa_csv.read_csv(source, convert_options=pa_csv.ConvertOptions(column_types=types))
stamp_codes, stamp_level = pd.factorize(table.column(date).to_numpy(), sort=True)
id_codes, id_level = pd.factorize(table.column("id").to_numpy(zero_copy_only=False), sort=True)
fields = [name for name in NAMES if name in table.column_names]
cells = stamp_codes.astype(np.int64) * len(id_level) + id_codes
values = np.full((len(fields), len(stamp_level) * len(id_level)), np.nan)
for row, name in enumerate(fields):
    values[row, cells] = table.column(name).to_numpy().astype(np.float64)
index = pd.MultiIndex(
    levels=[pd.Index([NAMES[f] for f in fields]), pd.DatetimeIndex(stamp_level)],
    codes=[np.repeat(np.arange(len(fields)), len(stamp_level)), np.tile(np.arange(len(stamp_level)), len(fields))],
    names=["FLDS", level(date)],
)
frame = pd.DataFrame(values.reshape(-1, len(id_level)), index=index, columns=pd.Index(id_level, name="ID"))
frame.attrs["orvane_meta"] = meta(date)
frame.to_parquet(target)
