"""Renaming frame labels: with a caller's map, vendor bars to PX_* names, and back."""

import collections

import pandas as pd
import pytest

import orvane_data.coerce as coerce
import orvane_data.fields as fields

from conftest import Stub, entries, refcounts


@pytest.fixture
def tables():
    """Copies of both tables, to show that no call changes them."""
    return dict(fields.VENDOR_BAR_TO_PX), dict(fields.PX_TO_OHLCV)


def assert_tables_unchanged(tables):
    assert coerce.VENDOR_BAR_TO_PX == tables[0]
    assert coerce.PX_TO_OHLCV == tables[1]


def test_rename_with_map_renames_columns_or_index_never_both(bars):
    original = bars.copy()
    mapping = {"open": "O", "close": "C", "absent": "Z"}
    by_columns = coerce.rename_with_map(bars, mapping)
    by_index = coerce.rename_with_map(bars, mapping, columns=False)

    assert list(by_columns.columns) == ["O", "high", "low", "C", "volume", "num_trds"]
    assert list(by_columns.index) == ["open", "other"]
    assert list(by_index.columns) == list(bars.columns)
    assert list(by_index.index) == ["O", "other"]
    assert by_columns is not bars and by_index is not bars
    pd.testing.assert_frame_equal(bars, original)
    assert mapping == {"open": "O", "close": "C", "absent": "Z"}


def test_empty_map_keeps_every_label(bars):
    result = coerce.rename_with_map(bars, {})
    pd.testing.assert_frame_equal(result, bars)
    assert result is not bars


def test_frame_without_rename_raises_attribute_error():
    with pytest.raises(AttributeError, match="rename") as excinfo:
        coerce.rename_with_map(object(), {})
    assert entries(excinfo) == ["orvane_data.coerce.rename_with_map"]


def test_errors_from_rename_propagate_with_the_entry():
    class Failing:
        def rename(self, **kwargs):
            raise LookupError("from rename")

    with pytest.raises(LookupError, match="from rename") as excinfo:
        coerce.rename_with_map(Failing(), {})
    assert entries(excinfo) == ["orvane_data.coerce.rename_with_map"]


def test_vendor_bars_become_px_fields(bars, tables):
    original = bars.copy()
    result = coerce.rename_vendor_bars_to_px(bars)
    assert list(result.columns) == ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
    assert list(result.index) == ["open", "other"]  # index labels are never renamed
    pd.testing.assert_frame_equal(bars, original)
    assert_tables_unchanged(tables)


@pytest.mark.parametrize("extra", [None, {}], ids=["none", "empty"])
def test_px_fields_back_to_ohlcv(bars, tables, extra):
    px = coerce.rename_vendor_bars_to_px(bars)
    px_original = px.copy()
    result = coerce.px_to_ohlcv_columns(px, extra)
    assert list(result.columns) == ["open", "high", "low", "close", "volume", "NUM_TRDS"]
    pd.testing.assert_frame_equal(result, coerce.px_to_ohlcv_columns(px))
    pd.testing.assert_frame_equal(px, px_original)
    assert_tables_unchanged(tables)


def test_extra_overrides_and_adds_for_one_call_only(bars, tables):
    px = coerce.rename_vendor_bars_to_px(bars)
    extra = {"PX_LAST": "settle", "NUM_TRDS": "trades"}
    result = coerce.px_to_ohlcv_columns(px, extra=extra)
    assert list(result.columns) == ["open", "high", "low", "settle", "volume", "trades"]
    assert extra == {"PX_LAST": "settle", "NUM_TRDS": "trades"}
    assert_tables_unchanged(tables)
    again = coerce.px_to_ohlcv_columns(px)
    assert list(again.columns) == ["open", "high", "low", "close", "volume", "NUM_TRDS"]


def test_px_copy_holds_the_table_objects_and_is_released(stub):
    table = coerce.PX_TO_OHLCV
    before = refcounts(table, *table, *table.values())
    for _ in range(100):
        coerce.px_to_ohlcv_columns(stub, {"X": "y"})
        stub.calls.clear()
    after = refcounts(table, *table, *table.values())
    assert after == before


class TestNamespace:
    """Module-level names are looked up when each call needs them."""

    def test_rebound_rename_with_map_is_called_with_frame_and_map(self, namespace, stub):
        seen = []

        def fake(*args, **kwargs):
            seen.append((args, kwargs))
            return "fake result"

        namespace["rename_with_map"] = fake
        assert coerce.rename_vendor_bars_to_px(stub) == "fake result"
        assert coerce.px_to_ohlcv_columns(stub, {"PX_LAST": "c"}) == "fake result"
        assert seen[0] == ((stub, coerce.VENDOR_BAR_TO_PX), {})
        assert seen[0][0][1] is coerce.VENDOR_BAR_TO_PX
        assert seen[1] == ((stub, {**coerce.PX_TO_OHLCV, "PX_LAST": "c"}), {})
        assert seen[1][0][1] is not coerce.PX_TO_OHLCV
        assert stub.calls == []

    @pytest.mark.parametrize(
        "deleted, function, args",
        [
            ("rename_with_map", "rename_vendor_bars_to_px", (Stub(),)),
            ("VENDOR_BAR_TO_PX", "rename_vendor_bars_to_px", (Stub(),)),
            ("rename_with_map", "px_to_ohlcv_columns", (Stub(),)),
            ("PX_TO_OHLCV", "px_to_ohlcv_columns", (Stub(),)),
        ],
    )
    def test_deleted_name_raises_name_error(self, namespace, deleted, function, args):
        del namespace[deleted]
        with pytest.raises(NameError) as excinfo:
            namespace[function](*args)
        assert str(excinfo.value) == f"name '{deleted}' is not defined"
        assert entries(excinfo) == [f"orvane_data.coerce.{function}"]

    def test_missing_rename_with_map_is_noticed_before_the_table(self, namespace):
        del namespace["rename_with_map"]
        del namespace["VENDOR_BAR_TO_PX"]
        with pytest.raises(NameError, match="'rename_with_map'"):
            coerce.rename_vendor_bars_to_px(Stub())

    def test_builtins_are_the_fallback(self, namespace, monkeypatch, stub):
        import builtins

        del namespace["PX_TO_OHLCV"]
        monkeypatch.setattr(builtins, "PX_TO_OHLCV", {"A": "a"}, raising=False)
        assert coerce.px_to_ohlcv_columns(stub) == ("renamed", (), {"columns": {"A": "a"}})

    @pytest.mark.parametrize(
        "table",
        [collections.OrderedDict(open="PX_OPEN"), collections.UserDict(open="PX_OPEN")],
        ids=["dict-subclass", "mapping"],
    )
    def test_vendor_table_must_be_an_exact_dict(self, namespace, stub, table):
        namespace["VENDOR_BAR_TO_PX"] = table
        with pytest.raises(TypeError, match=r"^Argument 'mapping' has incorrect type") as excinfo:
            coerce.rename_vendor_bars_to_px(stub)
        # the inner call's type check adds nothing; the outer function adds its entry
        assert entries(excinfo) == ["orvane_data.coerce.rename_vendor_bars_to_px"]

    @pytest.mark.parametrize(
        "table",
        [collections.OrderedDict(PX_LAST="close"), collections.UserDict(PX_LAST="close"), [("PX_LAST", "close")]],
        ids=["dict-subclass", "mapping", "pairs"],
    )
    def test_px_table_may_be_anything_dict_accepts(self, namespace, stub, table):
        namespace["PX_TO_OHLCV"] = table
        assert coerce.px_to_ohlcv_columns(stub) == ("renamed", (), {"columns": {"PX_LAST": "close"}})

    @pytest.mark.parametrize("table, error", [(5, TypeError), (["ab", "c"], ValueError)])
    def test_px_table_refused_by_dict(self, namespace, stub, table, error):
        namespace["PX_TO_OHLCV"] = table
        with pytest.raises(error) as excinfo:
            coerce.px_to_ohlcv_columns(stub)
        assert entries(excinfo) == ["orvane_data.coerce.px_to_ohlcv_columns"]

    def test_rebinding_in_the_companion_does_not_reach_the_module(self, monkeypatch, stub):
        monkeypatch.setattr(fields, "VENDOR_BAR_TO_PX", {"x": "y"})
        assert coerce.rename_vendor_bars_to_px(stub)[2]["columns"] is coerce.VENDOR_BAR_TO_PX
        assert coerce.VENDOR_BAR_TO_PX != {"x": "y"}

    def test_update_errors_propagate(self, stub):
        # collides with a key of the table, and cannot be compared with it
        class BadKey:
            def __hash__(self):
                return hash("PX_LAST")

            def __eq__(self, other):
                raise RuntimeError("not comparable")

        with pytest.raises(RuntimeError, match="not comparable") as excinfo:
            coerce.px_to_ohlcv_columns(stub, {BadKey(): "x"})
        assert entries(excinfo) == ["orvane_data.coerce.px_to_ohlcv_columns"]
