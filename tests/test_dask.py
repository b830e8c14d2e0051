"""The renaming functions only call ``rename``, so a Dask DataFrame works too."""

import pandas as pd
import pytest

import orvane_data.coerce as coerce

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")


@pytest.fixture
def lazy(bars):
    # Keep pandas' own string dtype, so the results compare with pandas'.
    with dask.config.set({"dataframe.convert-string": False}):
        yield dd.from_pandas(bars, npartitions=2)


@pytest.mark.parametrize(
    "call",
    [
        lambda frame: coerce.rename_vendor_bars_to_px(frame),
        lambda frame: coerce.rename_with_map(frame, {"close": "PX_LAST", "volume": "PX_VOLUME"}),
        lambda frame: coerce.rename_with_map(frame, {"open": "o"}, columns=True),
    ],
    ids=["vendor bars", "mapping", "columns=True"],
)
def test_column_renames_stay_lazy_and_match_pandas(bars, lazy, call):
    out = call(lazy)
    assert isinstance(out, dd.DataFrame)
    pd.testing.assert_frame_equal(out.compute(), call(bars))


def test_index_renaming_is_dask_own_refusal(lazy):
    # Dask cannot relabel index values; its error comes through unchanged.
    with pytest.raises(ValueError, match="Cannot rename index"):
        coerce.rename_with_map(lazy, {"open": "first"}, columns=False)
