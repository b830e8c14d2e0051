"""--stamp-at close: bars stamped at the end of their interval, recorded, and gone by in checks, resampling and splits."""

import numpy as np
import pandas as pd
import pytest

import orvane_data
from orvane_data._cli import main
from orvane_data.convert import Options, convert_file

pytest.importorskip("exchange_calendars")

# A regular XNYS session of minute bars, each stamped at the end of its minute
# (09:31 is the minute from 09:30; 16:00 the last, to the close).
ENDS = pd.date_range("2026-11-25 09:31", "2026-11-25 16:00", freq="1min")
CLOSE = Options(stamp_at="close", exchange_tz="America/New_York", id="ORVA")


def minute_file(path, stamps=ENDS):
    price = 10 + np.arange(len(stamps)) % 7 * 0.01
    pd.DataFrame({
        "datetime": stamps.strftime("%Y-%m-%d %H:%M:%S"), "open": price, "high": price + 0.05, "low": price - 0.05,
        "close": price + 0.01, "volume": np.arange(len(stamps)) + 1,
    }).to_csv(path, index=False)
    return path


def test_the_end_is_recorded_beside_orvane_meta_for_intraday_bars_only(tmp_path):
    source = minute_file(tmp_path / "ORVA.csv")
    frame = convert_file(source, CLOSE).frame
    assert frame.attrs["orvane_stamps"] == {"at": "close"}
    assert set(frame.attrs["orvane_meta"]) == set(convert_file(source).frame.attrs["orvane_meta"])
    assert "orvane_stamps" not in convert_file(source).frame.attrs  # the default says nothing, as before
    out = tmp_path / "out.parquet"
    assert main([str(source), "--stamp-at", "close", "--out", str(out), "-q"]) == 0
    assert pd.read_parquet(out).attrs["orvane_stamps"] == {"at": "close"}
    daily = tmp_path / "daily.csv"
    daily.write_text("date,id,open,high,low,close,volume\n2026-11-24,A,1,2,0,1,5\n2026-11-25,A,1,2,0,1,5\n")
    assert "orvane_stamps" not in convert_file(daily, Options(stamp_at="close")).frame.attrs


def test_the_calendar_check_takes_each_bar_by_its_start(tmp_path):
    source = minute_file(tmp_path / "ORVA.csv", ENDS.delete(29))  # the bar to 10:00, the minute from 09:59, is missing
    as_open = orvane_data.quality.check(
        convert_file(source, Options(exchange_tz="America/New_York", id="ORVA")).frame, calendar="XNYS")
    assert as_open.counts["outside_hours"] == 1  # 16:00 taken for a bar after the close
    report = orvane_data.quality.check(convert_file(source, CLOSE).frame, calendar="XNYS")
    assert report.counts["outside_hours"] == 0
    missing = report.findings[report.findings["kind"] == "missing_minutes"]
    assert len(missing) == 1 and str(missing["stamp"].iloc[0]) == "2026-11-25 10:00:00"


def test_resampling_rolls_bars_up_by_their_interval_and_stamps_them_at_its_end(tmp_path):
    frame = convert_file(minute_file(tmp_path / "ORVA.csv"), CLOSE).frame
    fives = orvane_data.resample(frame, "5MIN", calendar="XNYS")
    stamps = fives.index.get_level_values(1).unique()
    assert len(stamps) == 78 and str(stamps[0]) == "2026-11-25 09:35:00" and str(stamps[-1]) == "2026-11-25 16:00:00"
    assert fives.loc[("PX_VOLUME", stamps[0]), "ORVA"] == 1 + 2 + 3 + 4 + 5
    assert fives.attrs["orvane_stamps"] == {"at": "close"}
    # The same bars stamped at their start give the same buckets, a step earlier.
    starts = convert_file(minute_file(tmp_path / "open.csv", ENDS - pd.Timedelta("1min")),
                          Options(exchange_tz="America/New_York", id="ORVA")).frame
    by_start = orvane_data.resample(starts, "5MIN", calendar="XNYS")
    np.testing.assert_array_equal(fives.to_numpy(), by_start.to_numpy())
    day = orvane_data.resample(frame, "1D", calendar="XNYS")
    assert day.index.get_level_values(1).unique().tolist() == [pd.Timestamp("2026-11-25")]


def test_a_split_puts_a_bar_that_ends_at_midnight_in_the_day_before(on_cluster, tmp_path):
    stamps = pd.date_range("2026-03-02 01:00", "2026-03-04 00:00", freq="1h")  # hourly, each at its hour's end
    source = minute_file(tmp_path / "ORVA.csv", stamps)
    out = tmp_path / "out"
    assert main([str(source), "--stamp-at", "close", "--out-dir", str(out), "--split", "day", "-q"]) == 0
    parts = {path.stem: pd.read_parquet(path) for path in sorted((out / "ORVA").glob("*.parquet"))}
    assert list(parts) == ["2026-03-02", "2026-03-03"]
    assert str(parts["2026-03-03"].index.get_level_values(1)[-1]) == "2026-03-04 00:00:00"
    whole = convert_file(source, Options(stamp_at="close")).frame
    together = pd.concat(parts.values()).sort_index()
    pd.testing.assert_frame_equal(together, whole.sort_index(), check_freq=False)
    assert together.attrs == whole.attrs


def test_the_store_keeps_the_end_and_refuses_bars_stamped_at_the_other(tmp_path, capsys):
    pytest.importorskip("deltalake")
    source = minute_file(tmp_path / "ORVA.csv")
    store = str(tmp_path / "store")
    assert main(["ingest", store, str(source), "--stamp-at", "close", "--exchange-tz", "America/New_York", "-q"]) == 0
    assert orvane_data.store.Store(store).read().attrs["orvane_stamps"] == {"at": "close"}
    other = minute_file(tmp_path / "ORVB.csv")
    assert main(["ingest", store, str(other), "--exchange-tz", "America/New_York", "-q"]) == 2
    err = capsys.readouterr().err
    assert "bars stamped at their open, and the store" in err and "give --stamp-at close to match" in err
