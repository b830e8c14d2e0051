"""The five coerce functions in plain Python: what a user would write instead.

They keep the compiled module's behaviour (the exact-type checks, the names
looked up in this module's namespace at call time, the refusal message), so
that the benchmark compares like with like. The checks are written inline, as
a user would, rather than through a helper: a helper call per check would make
this peer slower than it needs to be. For the same reason this is not the
tests' model of the binder (tests/signatures.py): that model interprets the
signature table on every call and runs 35 to 70 times slower than these
functions, so the module would beat it by design, not by its own speed.
"""

from typing import Dict, Optional, Union  # noqa: F401  (bound here as in the compiled module)

import pandas as pd  # noqa: F401

from orvane_data._time_utils import attach_orvane_meta, is_intraday_freq, normalize_daily_index  # noqa: F401
from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX  # noqa: F401


def _incorrect_type(name, kind, value):
    return TypeError(f"Argument '{name}' has incorrect type (expected {kind}, got {type(value).__name__})")


def rename_with_map(df, mapping, *, columns=True):
    columns = bool(columns)
    if type(mapping) is not dict:
        raise _incorrect_type("mapping", "dict", mapping)
    if columns:
        return df.rename(columns=mapping)
    return df.rename(index=mapping)


def rename_vendor_bars_to_px(df):
    return rename_with_map(df, VENDOR_BAR_TO_PX)


def px_to_ohlcv_columns(df, extra=None):
    if extra is not None and type(extra) is not dict:
        raise _incorrect_type("extra", "dict", extra)
    mapping = dict(PX_TO_OHLCV)
    if extra:
        dict.update(mapping, extra)
    return rename_with_map(df, mapping)


def map_px_fields_to_vendor(flds, mapping):
    if type(mapping) is not dict:
        raise _incorrect_type("mapping", "dict", mapping)
    out = []
    for f in flds:
        if f not in mapping:
            raise ValueError(f"Unsupported field `{f}`. Allowed: {sorted(mapping.keys())}")
        out.append(mapping[f])
    return out


def coerce_historical_ohlcv(df, *, freq=None, output_tz=None, exchange_tz=None, frame_schema=None):
    if freq is not None and type(freq) is not str:
        raise _incorrect_type("freq", "str", freq)
    if output_tz is not None and type(output_tz) is not str:
        raise _incorrect_type("output_tz", "str", output_tz)
    if frame_schema is not None and type(frame_schema) is not str:
        raise _incorrect_type("frame_schema", "str", frame_schema)
    resolved_freq = (freq or "1D").upper()
    if resolved_freq == "D":
        resolved_freq = "1D"
    if not is_intraday_freq(resolved_freq):
        if "DATE" in (df.index.names or []):
            df = normalize_daily_index(df, date_level="DATE")
        index_semantics = "calendar_date"
    else:
        index_semantics = "timestamp"
    return attach_orvane_meta(
        df,
        freq=resolved_freq,
        index_semantics=index_semantics,
        output_tz=output_tz,
        exchange_tz=exchange_tz,
        frame_schema=frame_schema,
    )
