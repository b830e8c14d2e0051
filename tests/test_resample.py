"""Bars rolled up: by an exchange's sessions (XNYS's half day, a CME overnight session across a clock change),
at midnight without a calendar, daily bars to weeks and months, and refusals."""

import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import orvane_data
from orvane_data._cli import main
from orvane_data.convert import InputError, Options, convert_file


def write_bars(path, stamps, ids=("ORVA", "ORVB"), seed=0, skip=()):
    """Minute bars that look real: a random walk per identifier, a few bars missing (``skip``: (id, position))."""
    rng = np.random.default_rng(seed)
    rows = []
    for number, ident in enumerate(ids):
        close = 50.0 * (number + 1) + np.cumsum(rng.normal(0, 0.05, len(stamps)))
        for at, stamp in enumerate(stamps):
            if (ident, at) in skip:
                continue
            c = round(close[at], 2)
            o = round(c + rng.normal(0, 0.02), 2)
            rows.append(f"{stamp.isoformat()},{ident},{o},{max(o, c) + 0.03:.2f},{min(o, c) - 0.03:.2f},{c},"
                        f"{int(rng.integers(100, 5000))},{int(rng.integers(1, 40))}")
    path.write_text("datetime,id,open,high,low,close,volume,num_trds\n" + "\n".join(rows) + "\n")
    return path


def minutes(day, open_, close, zone, step="1min"):
    return pd.date_range(f"{day} {open_}", f"{day} {close}", freq=step, inclusive="left", tz=zone)


def by_pandas(frame, keys, labels):
    """The least pandas work for a roll-up: one groupby per field on a key per stamp."""
    out = {}
    rules = {"PX_OPEN": "first", "PX_HIGH": "max", "PX_LOW": "min", "PX_LAST": "last", "PX_VOLUME": "sum",
             "NUM_TRDS": "sum"}
    for field in frame.index.levels[0]:
        block = frame.xs(field)
        grouped = block.groupby(keys)
        rolled = getattr(grouped, rules[field])(min_count=1) if rules[field] == "sum" else getattr(grouped, rules[field])()
        out[field] = rolled.set_axis(labels(rolled.index))
    return out


@pytest.fixture
def xnys(tmp_path):
    # 2026-11-25 a full session, 2026-11-26 Thanksgiving, 2026-11-27 the half day (closes 13:00), 2026-11-30.
    zone = "America/New_York"
    stamps = minutes("2026-11-25", "09:30", "16:00", zone).append(
        [minutes("2026-11-27", "09:30", "13:00", zone), minutes("2026-11-30", "09:30", "16:00", zone)])
    path = write_bars(tmp_path / "xnys.csv", stamps, skip={("ORVB", 3), ("ORVB", 500)})
    return convert_file(path, Options(output_tz=zone)).frame


def test_xnys_sessions_are_one_bar_each_the_half_day_included(xnys):
    daily = orvane_data.resample(xnys, "1D", calendar="XNYS")
    assert daily.index.names == ["FLDS", "DATE"]
    dates = daily.index.levels[1]
    assert list(dates.strftime("%Y-%m-%d")) == ["2026-11-25", "2026-11-27", "2026-11-30"]
    assert daily.attrs["orvane_meta"] == {**xnys.attrs["orvane_meta"], "freq": "1D", "index_semantics": "calendar_date"}
    session = pd.DatetimeIndex(xnys.index.levels[1]).normalize().tz_localize(None)
    expected = by_pandas(xnys, session[xnys.index.codes[1][: len(xnys.index.levels[1])]], lambda index: index)
    for field, values in expected.items():
        np.testing.assert_allclose(daily.xs(field).to_numpy(), values.to_numpy(), err_msg=field)
    # the half day's close is its 12:59 bar's
    half = xnys.xs("PX_LAST").loc[pd.Timestamp("2026-11-27 12:59", tz="America/New_York")]
    pd.testing.assert_series_equal(daily.xs("PX_LAST").loc["2026-11-27"], half, check_names=False)


def test_hours_are_anchored_at_the_open_and_cut_at_the_close(xnys):
    hourly = orvane_data.resample(xnys, "1H", calendar="XNYS")
    stamps = hourly.index.levels[1]
    on = {day: list(stamps[stamps.strftime("%Y-%m-%d") == day].strftime("%H:%M")) for day in ("2026-11-25", "2026-11-27")}
    assert on["2026-11-25"] == ["09:30", "10:30", "11:30", "12:30", "13:30", "14:30", "15:30"]
    assert on["2026-11-27"] == ["09:30", "10:30", "11:30", "12:30"]  # cut at the early close
    assert hourly.attrs["orvane_meta"]["freq"] == "1H"
    # the last bucket of a session holds its last half hour; the volume is the sum of its minutes
    volume = xnys.xs("PX_VOLUME")
    last = volume.loc["2026-11-25 15:30":"2026-11-25 15:59"].sum()
    assert (hourly.xs("PX_VOLUME").loc[pd.Timestamp("2026-11-25 15:30", tz="America/New_York")] == last).all()
    # without a calendar hours start at midnight in the frame's zone
    plain = orvane_data.resample(xnys, "1H")
    assert list(plain.index.levels[1][:2].strftime("%H:%M")) == ["09:00", "10:00"]


@pytest.mark.parametrize(
    "code, zone, hours, options, expected",
    [
        # a lunch break: the hour before it is cut at 12:00, and the afternoon starts afresh at 13:00
        ("XHKG", "Asia/Hong_Kong", [("2026-12-14", "09:30", "12:00"), ("2026-12-14", "13:00", "16:00")],
         {"output_tz": "Asia/Hong_Kong"}, ["09:30", "10:30", "11:30", "13:00", "14:00", "15:00"]),
        # stamps without an offset, wall-clock times in the recorded exchange zone
        ("XNYS", None, [("2026-11-27", "09:30", "13:00")], {"exchange_tz": "America/New_York"},
         ["09:30", "10:30", "11:30", "12:30"]),
    ],
)
def test_breaks_and_stamps_without_an_offset(tmp_path, code, zone, hours, options, expected):
    stamps = minutes(*hours[0], zone)
    for part in hours[1:]:
        stamps = stamps.append(minutes(*part, zone))
    frame = convert_file(write_bars(tmp_path / "m.csv", stamps), Options(**options)).frame
    hourly = orvane_data.resample(frame, "1H", calendar=code)
    assert list(hourly.index.levels[1].strftime("%H:%M")) == expected
    assert hourly.index.levels[1].tz == frame.index.levels[1].tz
    assert hourly.xs("NUM_TRDS").sum().tolist() == frame.xs("NUM_TRDS").sum().tolist()


def test_a_cme_overnight_session_is_one_bar_across_the_clock_change(tmp_path):
    # CME sessions open at 17:00 Central the evening before and close at 16:00; the clocks go back on
    # 2026-11-01, between the sessions of 10-30 and 11-02: the session's hours stay 17:00 to 16:00.
    zone = "America/Chicago"
    stamps = pd.DatetimeIndex([])
    for evening, day in [("2026-10-28", "2026-10-29"), ("2026-10-29", "2026-10-30"), ("2026-11-01", "2026-11-02"),
                         ("2026-11-02", "2026-11-03")]:
        stamps = stamps.append(pd.date_range(f"{evening} 17:00", f"{day} 16:00", freq="15min", inclusive="left", tz=zone))
    path = write_bars(tmp_path / "cme.csv", stamps, ids=("ORVF",))
    frame = convert_file(path, Options(output_tz="UTC")).frame
    daily = orvane_data.resample(frame, "1D", calendar="CMES")
    assert list(daily.index.levels[1].strftime("%Y-%m-%d")) == ["2026-10-29", "2026-10-30", "2026-11-02", "2026-11-03"]
    counts = orvane_data.resample(frame, "1D", calendar="CMES").xs("NUM_TRDS")["ORVF"]
    raw = frame.xs("NUM_TRDS")["ORVF"]
    local = raw.index.tz_convert(zone)
    label = (local + pd.Timedelta(hours=7)).normalize().tz_localize(None)  # 17:00 Central is the next day's session
    assert counts.tolist() == raw.groupby(label.values).sum().tolist()
    opens = orvane_data.resample(frame, "1D", calendar="CMES").xs("PX_OPEN")["ORVF"]
    assert opens.tolist() == raw.index.to_series().groupby(label.values).first().map(
        frame.xs("PX_OPEN")["ORVF"]).tolist()
    # by midnight instead, the sessions are cut at each midnight: six days, the Sunday evening one of them
    by_midnight = orvane_data.resample(frame, "1D").index.levels[1]
    assert list(by_midnight.strftime("%d")) == ["28", "29", "30", "01", "02", "03"]


def test_five_minutes_without_a_calendar_equal_pandas_on_a_floored_key(tmp_path):
    stamps = minutes("2026-12-14", "09:30", "16:00", "UTC").append(minutes("2026-12-15", "09:30", "16:00", "UTC"))
    skip = {("ORVA", at) for at in range(10, 20)} | {("ORVB", at) for at in range(400, 700)}
    frame = convert_file(write_bars(tmp_path / "m.csv", stamps, skip=skip), Options(output_tz="UTC")).frame
    rolled = orvane_data.resample(frame, "5MIN")
    stamps = frame.index.levels[1]
    expected = by_pandas(frame, stamps.floor("5min"), lambda index: index)
    for field, values in expected.items():
        pd.testing.assert_frame_equal(rolled.xs(field), values, check_names=False, check_freq=False)
    # the ten minutes ORVA misses make two buckets without a bar for it, and none for the frame
    assert rolled.xs("PX_LAST")["ORVA"].isna().sum() == 2 and not rolled.xs("PX_LAST").isna().all(axis=1).any()


def test_daily_bars_to_weeks_and_months_by_the_sessions(tmp_path):
    days = pd.bdate_range("2026-03-23", "2026-04-30")
    days = days[days != "2026-04-03"]  # Good Friday: no XNYS session
    rows = [f"{day:%Y-%m-%d},ORVA,{10 + n},{11 + n},{9 + n},{10.5 + n},{100 * (n + 1)}" for n, day in enumerate(days)]
    (tmp_path / "d.csv").write_text("date,id,open,high,low,close,volume\n" + "\n".join(rows) + "\n")
    frame = convert_file(tmp_path / "d.csv").frame
    weeks = orvane_data.resample(frame, "W-FRI", calendar="XNYS")
    labels = list(weeks.index.levels[1].strftime("%Y-%m-%d"))
    assert labels[:3] == ["2026-03-27", "2026-04-02", "2026-04-10"]  # Good Friday's week ends on Thursday
    assert list(orvane_data.resample(frame, "W-FRI").index.levels[1].strftime("%Y-%m-%d"))[1] == "2026-04-03"
    assert weeks.attrs["orvane_meta"]["freq"] == "W-FRI"
    first_week = frame.xs("PX_VOLUME")["ORVA"].iloc[:5].sum()
    assert weeks.xs("PX_VOLUME")["ORVA"].iloc[0] == first_week
    months = orvane_data.resample(frame, "ME", calendar="XNYS")
    assert list(months.index.levels[1].strftime("%Y-%m-%d")) == ["2026-03-31", "2026-04-30"]
    assert months.xs("PX_OPEN")["ORVA"].tolist() == [10.0, 10.0 + 7]
    assert months.xs("PX_LAST")["ORVA"].iloc[0] == 10.5 + 6


@pytest.mark.parametrize(
    "to, message",
    [
        ("1MIN", "--resample 1MIN: not a multiple of the bars' 5MIN"),
        ("7MIN", "--resample 7MIN: not a multiple of the bars' 5MIN; give a multiple of it such as 10MIN"),
        ("2D", "--resample 2D: bars roll up within the day"),
        ("fortnight", "--resample fortnight: not a frequency"),
    ],
)
def test_a_finer_or_uneven_target_is_refused(tmp_path, to, message):
    stamps = minutes("2026-12-14", "09:30", "10:30", "UTC", step="5min")
    frame = convert_file(write_bars(tmp_path / "m.csv", stamps), Options(output_tz="UTC")).frame
    with pytest.raises(InputError, match=message):
        orvane_data.resample(frame, to)


def test_daily_bars_are_not_resampled_to_minutes(tmp_path):
    (tmp_path / "d.csv").write_text("date,id,open,high,low,close\n2026-12-14,A,1,2,1,2\n2026-12-15,A,2,3,2,3\n")
    with pytest.raises(InputError, match="--resample 5MIN: finer than the bars' 1D"):
        orvane_data.resample(convert_file(tmp_path / "d.csv").frame, "5MIN")


def test_the_command_resamples_before_writing_and_says_where_buckets_start(tmp_path, capsys):
    stamps = minutes("2026-11-27", "09:30", "13:00", "America/New_York")
    path = write_bars(tmp_path / "m.csv", stamps)
    out = tmp_path / "out.parquet"
    assert main([str(path), "--output-tz", "America/New_York", "--resample", "1D", "--calendar", "XNYS",
                 "--out", str(out), "-q"]) == 0
    frame = convert_file(path, Options(output_tz="America/New_York")).frame
    expected = orvane_data.resample(frame, "1D", calendar="XNYS")
    pd.testing.assert_frame_equal(pd.read_parquet(out), expected, check_freq=False)
    assert capsys.readouterr().err == ""
    assert main([str(path), "--output-tz", "America/New_York", "--resample", "30MIN", "--out", str(out), "-q"]) == 0
    assert "midnight" in capsys.readouterr().err
    pd.testing.assert_frame_equal(pd.read_parquet(out), orvane_data.resample(frame, "30MIN"), check_freq=False)
    assert main([str(path), "--resample", "1MIN", "--calendar", "XNYZ"]) == 2
    assert "unknown calendar code" in capsys.readouterr().err


def test_the_readme_examples_of_adjusting_and_resampling_run_as_written(tmp_path, monkeypatch, capsys):
    import shlex
    import shutil
    import subprocess
    import sys

    from test_cli import README, readme_blocks

    shutil.copytree(README.parent / "examples", tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    commands = [line for block in readme_blocks("sh", "## Adjusting and resampling") for line in block.splitlines()
                if line.startswith("orvane-data ")]  # the bench's lines are the bench's
    assert len(commands) >= 6
    for command in commands:
        argv = shlex.split(command.split("#")[0])
        assert argv[0] == "orvane-data"
        status = main(argv[1:])
        err = capsys.readouterr().err
        assert status == (2 if "# refused" in command else 0), (command, err)
        assert err.count("\n") == (1 if "# refused" in command else 0), (command, err)
    assert pd.read_parquet(tmp_path / "adjusted.parquet").attrs["orvane_adjustment"]["as_of"] == "2026-12-07"
    (python,) = readme_blocks("python", "## Adjusting and resampling")
    package = Path(orvane_data.__file__).resolve().parent.parent  # the one this run imports, wherever it is
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(package), os.environ.get("PYTHONPATH", "")])}
    subprocess.run([sys.executable, "-c", python], cwd=tmp_path, check=True, timeout=120, env=env)
