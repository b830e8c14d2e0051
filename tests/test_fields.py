import pandas as pd
import pytest

from orvane_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX


@pytest.mark.parametrize("table", [VENDOR_BAR_TO_PX, PX_TO_OHLCV], ids=["vendor", "ohlcv"])
def test_tables_are_plain_str_dicts_without_clashes(table):
    # The compiled core reads these with the dict C API, which needs the
    # exact built-in type.
    assert type(table) is dict
    assert all(type(k) is str and type(v) is str for k, v in table.items())
    assert len(set(table.values())) == len(table)


def test_vendor_bars_rename_to_fields_and_back():
    vendor = pd.DataFrame(
        [[10.0, 11.0, 9.5, 10.5, 1200, 31]],
        columns=["open", "high", "low", "close", "volume", "num_trds"],
    )
    px = vendor.rename(columns=VENDOR_BAR_TO_PX)
    assert list(px.columns) == ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]

    # Every field with an OHLCV name maps back to the vendor's label; the
    # trade count has no OHLCV counterpart.
    back = px.drop(columns="NUM_TRDS").rename(columns=PX_TO_OHLCV)
    assert list(back.columns) == ["open", "high", "low", "close", "volume"]
    assert "NUM_TRDS" not in PX_TO_OHLCV
