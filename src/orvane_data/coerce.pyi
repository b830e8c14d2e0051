"""Types of the compiled core, :mod:`orvane_data.coerce`.

The runtime checks are stricter than these types can say: ``mapping`` and
``extra`` must be exactly ``dict`` (not a subclass), and ``freq``,
``output_tz`` and ``frame_schema`` exactly ``str`` (or None).
"""

from collections.abc import Iterable
from typing import Any

import pandas as pd

# The functions look these tables up in this module's namespace at call time.
from orvane_data.fields import PX_TO_OHLCV as PX_TO_OHLCV
from orvane_data.fields import VENDOR_BAR_TO_PX as VENDOR_BAR_TO_PX

# doctest's table of extra tests; the module has none.
__test__: dict[str, str]

# Column names are usually str, but index labels can be anything hashable
# (numbers, dates), so the map's key and value types are left open.
def rename_with_map(df: pd.DataFrame, mapping: dict[Any, Any], *, columns: bool = True) -> pd.DataFrame: ...
def rename_vendor_bars_to_px(df: pd.DataFrame) -> pd.DataFrame: ...
def map_px_fields_to_vendor(flds: Iterable[str], mapping: dict[str, str]) -> list[str]: ...
def coerce_historical_ohlcv(
    df: pd.DataFrame,
    *,
    freq: str | None = None,
    output_tz: str | None = None,
    exchange_tz: str | dict[str, str] | None = None,
    frame_schema: str | None = None,
) -> pd.DataFrame: ...
def px_to_ohlcv_columns(df: pd.DataFrame, extra: dict[str, str] | None = None) -> pd.DataFrame: ...
