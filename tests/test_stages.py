"""The data path's stages, each on its own: the columns, the stamp axis, the grid, the frequency."""

import numpy as np
import pandas as pd
import pytest

from orvane_data._time_utils import normalize_daily_index
from orvane_data.convert import InputError, Options
from orvane_data.shaping.frame import to_contract
from orvane_data.shaping.frequency import settle_freq
from orvane_data.shaping.grid import Identifiers, one_bar_per_cell
from orvane_data.reading.plan import plan_input
from orvane_data.shaping.stamps import stamp_axis


@pytest.mark.parametrize(
    "header, options, expected",
    [
        (" Date ,Ticker,Open,High,Low,Close,Volume,Adj Close", Options(),
         (" Date ", "Ticker", None, ["open", "high", "low", "close", "volume"], ["Adj Close"], [])),
        # No identifier column: one instrument, named by the file; the other
        # columns are checked for instrument names.
        ("date,open,high,low,close,volume,code", Options(),
         ("date", None, "the file name", ["open", "high", "low", "close", "volume"], ["code"], ["code"])),
        ("date,open,high,low,close,volume,num_trds", Options(id="X", fields="PX_VOLUME,PX_LAST"),
         ("date", None, "--id", ["volume", "close"], [], [])),
    ],
)
def test_columns_name_each_field(tmp_path, header, options, expected):
    path = tmp_path / "ORVG.csv"
    path.write_text(header + "\n")
    columns = plan_input(str(path), options).columns
    assert (columns.date, columns.id, columns.named_by, columns.kept, columns.left_out, columns.suspects) == expected
    assert columns.one == (options.id or "ORVG")
    # Prices that --fields leaves out are still read: they tell a bar from a missing one.
    assert set(columns.kept + columns.unkept_prices) >= {"open", "high", "low", "close"}


def test_the_stamp_axis_merges_one_instant_written_twice_and_keeps_each_rows_date():
    values = pd.Index(["2026-03-29 00:30:00+01:00", "2026-03-28 23:30:00+00:00", "2026-03-30 09:00:00+02:00"])
    written = np.array([0, 1, 2, 1], dtype=np.int32)
    axis = stamp_axis(written, values, "datetime")
    assert len(axis.instants) == 2 and axis.codes.tolist() == [0, 0, 1, 0]
    codes, dates = axis.dates()
    assert [str(d.date()) for d in dates] == ["2026-03-28", "2026-03-29", "2026-03-30"]
    assert dates[codes].strftime("%m-%d").tolist() == ["03-29", "03-28", "03-30", "03-28"]
    assert str(axis.in_zone("UTC", None)[0]) == "2026-03-28 23:30:00+00:00"


@pytest.mark.parametrize("values", [
    ["2026-12-15", "2026-12-14", "2026-12-16"],  # dates alone: the instants' codes are the dates'
    ["2026-12-15 16:00", "2026-12-14 16:00", "2026-12-14 09:30"],  # two stamps on one date
    ["2026-12-15 00:00+01:00", "2026-12-14 00:00+01:00", "2026-12-16 00:00-05:00"],  # midnights with offsets
])
def test_each_rows_date_is_the_date_it_was_written_on(values):
    written = np.array([0, 1, 2, 1, 0], dtype=np.int32)
    codes, dates = stamp_axis(written, pd.Index(values), "date").dates()
    assert dates.is_monotonic_increasing and dates.is_unique
    assert [str(dates[code].date()) for code in codes] == [values[at][:10] for at in written]


def test_the_grid_refuses_two_bars_in_one_cell_and_gives_each_identifiers_steps():
    level = pd.DatetimeIndex(["2026-12-14 09:30", "2026-12-14 09:31", "2026-12-14 09:35"])
    ids = Identifiers(np.array([0, 1, 0, 0], dtype=np.int32), pd.Index(["AAA", "BBB"]))
    grid = one_bar_per_cell(np.array([0, 0, 1, 2], dtype=np.int32), level, ids, "x.csv")
    steps = grid.steps()
    assert (steps.before.tolist(), steps.after.tolist(), steps.ident.tolist()) == ([0, 1], [1, 2], [0, 0])
    assert settle_freq(None, level, level, steps, ids.names).code == "1MIN"
    with pytest.raises(InputError, match=r"^x.csv: more than one bar for AAA at 2026-12-14 09:30:00 \(the one "):
        one_bar_per_cell(np.array([0, 0], dtype=np.int32), level, Identifiers(
            np.zeros(2, dtype=np.int32), pd.Index(["AAA"]), "the file name"), "x.csv")


def test_the_frame_puts_each_value_in_its_cell_and_nan_everywhere_else():
    level = pd.DatetimeIndex(["2026-12-14 09:30", "2026-12-14 09:31", "2026-12-14 09:32"])
    ids = Identifiers(np.array([1, 0, 1], dtype=np.int32), pd.Index(["AAA", "BBB"]))
    grid = one_bar_per_cell(np.array([0, 1, 2], dtype=np.int32), level, ids, "x.csv")
    # Two fields, one column given: the field without its column is all NaN,
    # not memory left as it was found.
    frame = to_contract(["PX_LAST", "PX_VOLUME"], iter([np.array([1.0, 2.0, 3.0])]), grid, level, "DATETIME", ids.names)
    expected = pd.DataFrame(
        {"AAA": [np.nan, 2.0, np.nan] + [np.nan] * 3, "BBB": [1.0, np.nan, 3.0] + [np.nan] * 3},
        index=pd.MultiIndex.from_product([["PX_LAST", "PX_VOLUME"], level], names=["FLDS", "DATETIME"]),
    ).rename_axis(columns="ID")
    pd.testing.assert_frame_equal(frame, expected)


def test_dates_at_midnight_are_normalised_once():
    # The data path builds its daily dates at midnight; the compiled core's
    # normalisation then keeps that level as it is rather than redoing it.
    rows = pd.MultiIndex.from_product([["PX_LAST"], pd.to_datetime(["2026-12-14", "2026-12-15"])], names=["FLDS", "DATE"])
    frame = pd.DataFrame(1.0, index=rows, columns=["AAA"])
    assert normalize_daily_index(frame).index is rows


@pytest.mark.parametrize("base", [pd.date_range("2026-01-05 09:30", periods=30, freq="min"),
                                  pd.bdate_range("2026-01-01", periods=30),
                                  pd.date_range("2020-01-31", periods=30, freq="ME")], ids=["minutes", "days", "months"])
def test_steps_counted_per_stamp_settle_what_every_pair_listed_settles(base):
    # The conversion counts the pairs of neighbouring stamps rather than
    # listing them: the frequency, and which pair a refusal names, must not tell.
    rng = np.random.default_rng(3)
    for _ in range(200):
        stamps = pd.DatetimeIndex(base[np.sort(rng.choice(len(base), int(rng.integers(2, 12)), replace=False))])
        filled = rng.random((len(stamps), int(rng.integers(1, 4)))) < rng.uniform(0.3, 1)
        rows, columns = np.nonzero(filled)
        if not len(rows):
            continue
        grid = one_bar_per_cell(rows.astype(np.int32), stamps, Identifiers(columns.astype(np.int32), pd.Index(
            [f"I{i}" for i in range(filled.shape[1])])), "x.csv")
        ids = pd.Index([f"I{i}" for i in range(filled.shape[1])])
        for given in (None, "1MIN", "5MIN", "1D", "W", "ME"):
            settled = []
            for steps in (grid.steps(), grid.counted_steps()):
                try:
                    settled.append(settle_freq(given, stamps, stamps, steps, ids).code)
                except InputError as exc:
                    settled.append(str(exc))
            assert settled[0] == settled[1]
