"""The check of the bars: each kind of finding on a small frame that has it, the calendar, the reports and the pictures."""

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from orvane_data import quality
from orvane_data._cli import main
from orvane_data.convert import InputError, Options, convert_file
from test_cli import README, readme_blocks


def daily_long(ids=("AAA", "BBB"), dates=None, seed=0):
    """A long table of calm daily bars: small moves, no fault of any kind."""
    dates = pd.bdate_range("2026-10-01", periods=30) if dates is None else pd.DatetimeIndex(dates)
    rng = np.random.default_rng(seed)
    pieces = []
    for number, ident in enumerate(ids):
        close = 50 * (number + 1) * np.exp(np.cumsum(rng.normal(0, 0.01, len(dates))))
        open_ = close * np.exp(rng.normal(0, 0.002, len(dates)))
        pieces.append(pd.DataFrame({
            "date": dates.strftime("%Y-%m-%d"), "ticker": ident, "open": open_.round(2),
            "high": (np.maximum(open_, close) * 1.004).round(2), "low": (np.minimum(open_, close) * 0.996).round(2),
            "close": close.round(2), "volume": rng.integers(1000, 5000, len(dates)),
        }))
    return pd.concat(pieces, ignore_index=True)


def minute_long(stamps, ids=("AAA",), seed=0, fmt="%Y-%m-%d %H:%M:%S"):
    """Calm minute bars at ``stamps`` (written as ``fmt``) for each identifier."""
    stamps = pd.DatetimeIndex(stamps)
    long = daily_long(ids, dates=pd.date_range("2000-01-03", periods=len(stamps)), seed=seed)
    long["date"] = np.tile(stamps.strftime(fmt), len(ids))
    return long.rename(columns={"date": "datetime"})


def session_minutes(day, open_="09:30", close="16:00", step="1min"):
    return pd.date_range(f"{day} {open_}", f"{day} {close}", freq=step, inclusive="left")


def convert(tmp_path, long, name="bars.csv", **options):
    path = tmp_path / name
    long.to_csv(path, index=False)
    return convert_file(str(path), Options(**options)).frame


def cell(long, date, ident="AAA"):
    (at,) = long.index[(long.iloc[:, 0] == date) & (long["ticker"] == ident)]
    return at


def rows_of(report):
    return [tuple(row) for row in report.findings[["identifier", "kind", "detail"]].itertuples(index=False)]


# ---------------------------------------------------------------------------
# One planted fault of each kind


def prices_near(long, moves):
    """AAA's prices on the 14th as moves from its close of the 13th, rounded as written."""
    near = long.loc[cell(long, "2026-10-13"), "close"]
    values = [round(near + move, 2) for move in moves]
    long.loc[cell(long, "2026-10-14"), ["open", "high", "low", "close"]] = values
    return [f"{value:.10g}" for value in values]


def plant_high_below(long):
    open_, high, low, close = prices_near(long, [0.0, 0.1, -0.4, 0.3])
    return f"high {high} below close {close}"


def plant_low_above(long):
    open_, high, low, close = prices_near(long, [0.0, 0.5, 0.1, 0.3])
    return f"low {low} above open {open_}"


def plant_zero_low(long):
    long.loc[cell(long, "2026-10-14"), "low"] = 0.0
    return "low 0"


def plant_negative_volume(long):
    long.loc[cell(long, "2026-10-14"), "volume"] = -5
    return "volume -5"


def plant_stale_feed(long):
    first = cell(long, "2026-10-14")
    for date in ("2026-10-15", "2026-10-16", "2026-10-19", "2026-10-20"):
        long.loc[cell(long, date), ["open", "high", "low", "close", "volume"]] = \
            long.loc[first, ["open", "high", "low", "close", "volume"]].to_numpy()
    return "5 bars in a row, to 2026-10-20, open "


def plant_level_shift(long):
    # From the 14th on, AAA trades 30% higher: one jump, on the 14th.
    later = (long["ticker"] == "AAA") & (long["date"] >= "2026-10-14")
    long.loc[later, ["open", "high", "low", "close"]] = (long.loc[later, ["open", "high", "low", "close"]] * 1.3).round(2)
    long.loc[cell(long, "2026-10-14"), "open"] = long.loc[cell(long, "2026-10-13"), "close"]
    long.loc[cell(long, "2026-10-14"), "low"] = long.loc[cell(long, "2026-10-13"), "close"] - 0.1
    return " robust deviations"


PLANTED = [
    ("high_below", plant_high_below),
    ("low_above", plant_low_above),
    ("price_not_positive", plant_zero_low),
    ("volume_negative", plant_negative_volume),
    ("repeated", plant_stale_feed),
    ("jump", plant_level_shift),
]


@pytest.mark.parametrize("kind, plant", PLANTED, ids=[case[0] for case in PLANTED])
def test_one_planted_fault_is_one_finding(tmp_path, kind, plant):
    long = daily_long()
    detail = plant(long)
    frame = convert(tmp_path, long)
    before = frame.copy()
    report = quality.check(frame)
    assert len(report.findings) == 1, report.findings
    found = report.findings.iloc[0]
    assert (found["identifier"], found["kind"], found["stamp"]) == ("AAA", kind, pd.Timestamp("2026-10-14"))
    assert detail in found["detail"]
    assert report.counts == {k: int(k == kind) for k in quality.KINDS if k in report.checked}
    assert not report.ok and report.total == 1
    # Nothing in the frame is changed, its metadata neither.
    pd.testing.assert_frame_equal(frame, before)
    assert frame.attrs == before.attrs


def test_a_clean_frame_has_no_findings_and_the_command_exits_0(tmp_path, capsys):
    long = daily_long(dates=pd.bdate_range("2026-10-01", "2026-11-24"))  # XNYS sessions only: no holiday before the 26th
    assert len(long) == 78
    frame = convert(tmp_path, long)
    report = quality.check(frame, calendar="XNYS")
    assert report.ok and report.findings.empty and report.skipped == {}
    assert set(report.counts) == set(quality.KINDS) - {"missing_minutes", "outside_hours"}
    assert report.bars == len(long) and report.identifiers == 2
    assert main([str(tmp_path / "bars.csv"), "--check", "--calendar", "XNYS", "-q"]) == 0
    out = capsys.readouterr().out
    assert out.splitlines()[0] == "check: 78 bars, 2 identifiers, 2026-10-01 to 2026-11-24, calendar XNYS: nothing found"


@pytest.mark.parametrize("repeats, found", [(4, 1), (5, 1), (6, 0)])
def test_a_run_of_equal_bars_is_one_finding_from_repeats_bars_on(tmp_path, repeats, found):
    long = daily_long()
    plant_stale_feed(long)  # five equal bars
    report = quality.check(convert(tmp_path, long), repeats=repeats)
    assert len(report.findings) == found
    if found:
        assert report.findings["detail"].iloc[0].startswith("5 bars in a row, to 2026-10-20")


def test_the_jump_is_measured_against_the_robust_deviation_of_the_log_returns(tmp_path):
    long = daily_long(seed=3)
    plant_level_shift(long)
    frame = convert(tmp_path, long)
    close = frame.xs("PX_LAST")["AAA"]
    returns = np.log(close).diff().dropna()
    deviation = (returns - returns.median()).abs()
    ratio = deviation / (1.4826 * deviation.median())
    # Just above and just below the planted jump's ratio.
    largest = ratio.max()
    assert ratio.idxmax() == pd.Timestamp("2026-10-14") and largest > 10
    assert len(quality.check(frame, jump=largest * 0.999).findings.query("kind == 'jump'")) == 1
    assert quality.check(frame, jump=largest * 1.001).findings.query("kind == 'jump'").empty
    (detail,) = quality.check(frame).findings["detail"]
    assert detail.endswith(f", {largest:.1f} robust deviations")
    assert detail.startswith(f"close {close['2026-10-14']:.10g} after {close['2026-10-13']:.10g}: log return ")


def test_missing_bars_are_not_faults_and_are_passed_over(tmp_path):
    long = daily_long()
    plant_stale_feed(long)
    # A bar without prices inside the run and a missing close elsewhere: no
    # finding of their own; the run goes on across the bar without prices,
    # four bars long.
    long.loc[cell(long, "2026-10-16"), ["open", "high", "low", "close", "volume"]] = np.nan
    long.loc[cell(long, "2026-10-22", "BBB"), "close"] = np.nan
    long = long.drop(index=cell(long, "2026-11-05", "BBB"))  # and no row at all
    frame = convert(tmp_path, long)
    assert quality.check(frame).ok
    (found,) = rows_of(quality.check(frame, repeats=4))
    assert found[:2] == ("AAA", "repeated") and found[2].startswith("4 bars in a row, to 2026-10-20, open ")


def test_a_jump_after_missing_bars_is_taken_from_the_last_close_before_them(tmp_path):
    long = daily_long(seed=3)
    plant_level_shift(long)
    long = long.drop(index=[cell(long, "2026-10-12"), cell(long, "2026-10-13")])
    frame = convert(tmp_path, long)
    (found,) = quality.check(frame).findings.itertuples(index=False)
    before = frame.xs("PX_LAST")["AAA"]["2026-10-09"]
    assert found.stamp == pd.Timestamp("2026-10-14") and f" after {before:.10g}: " in found.detail


@pytest.mark.parametrize(
    "fields, skipped",
    [
        ("PX_LAST", {"high_below": "no PX_HIGH", "low_above": "no PX_LOW", "volume_negative": "no PX_VOLUME"}),
        ("PX_OPEN,PX_HIGH", {"low_above": "no PX_LOW", "volume_negative": "no PX_VOLUME", "jump": "no PX_LAST"}),
        ("PX_VOLUME", {"high_below": "no PX_HIGH", "low_above": "no PX_LOW", "price_not_positive": "no price field",
                       "jump": "no PX_LAST"}),
    ],
)
def test_a_check_that_needs_a_missing_field_is_skipped(tmp_path, fields, skipped):
    long = daily_long()
    plant_stale_feed(long)
    report = quality.check(convert(tmp_path, long, fields=fields))
    assert report.skipped == skipped
    assert set(report.checked) == {"high_below", "low_above", "price_not_positive", "volume_negative", "repeated",
                                   "jump"} - set(skipped)
    # The run is still found by the fields the frame has.
    assert report.counts["repeated"] == 1


def test_a_parquet_output_read_back_gives_the_same_report(tmp_path):
    long = daily_long()
    plant_level_shift(long)
    plant_negative_volume(long)
    frame = convert(tmp_path, long)
    frame.to_parquet(tmp_path / "out.parquet")
    again = pd.read_parquet(tmp_path / "out.parquet")
    pd.testing.assert_frame_equal(quality.check(again).findings, quality.check(frame).findings)


# ---------------------------------------------------------------------------
# Jumps without blind spots


PRICES = ["open", "high", "low", "close"]


def bars_at(stamps, closes, fmt="%Y-%m-%d", seed=0):
    """A long table of one identifier's bars, each at one price (its open, high, low and close), volumes apart."""
    volume = np.random.default_rng(seed).integers(1000, 5000, len(closes))
    long = pd.DataFrame({"date": pd.DatetimeIndex(stamps).strftime(fmt), "ticker": "AAA"})
    return long.assign(**{name: closes for name in PRICES}, volume=volume)


def closes_long(closes):
    return bars_at(pd.bdate_range("2026-10-01", periods=len(closes)), closes)


@pytest.mark.parametrize(
    "closes, found",
    [
        # A unit error in a flat series: the robust spread is 0 and the returns too few; the factor finds both moves.
        ([1, 1, 1, 100, 1, 1], [(3, "close 100 after 1: log return 4.61, a move by a factor of 100 (beyond 10)"),
                                (4, "close 1 after 100: log return -4.61, a move by a factor of 100 (beyond 10)")]),
        ([14.55] * 5 + [0.1455] * 4 + [14.55] * 5, [(5, "close 0.1455 after 14.55: log return -4.61, a move by a factor of 100"),
                                                    (9, "close 14.55 after 0.1455: log return 4.61, a move by a factor of 100")]),
        # A spike of 10 % among 19 flat returns: judged by the others' spread, not by one its own size widens.
        ([10.0] * 10 + [11.0] + [10.0] * 9, [(10, "close 11 after 10: log return 0.0953, 14.4 robust deviations"),
                                             (11, "close 10 after 11: log return -0.0953, 14.4 robust deviations")]),
        # One tick up and back in a quiet series: within the prices' own resolution.
        ([10.0] * 15 + [10.01] + [10.0] * 14, []),
    ],
    ids=["unit-error", "unit-error-block", "spike-in-flat", "one-tick"],
)
def test_a_flat_series_does_not_hide_a_spike(tmp_path, closes, found):
    long = closes_long(closes)
    report = quality.check(convert(tmp_path, long))
    jumps = report.findings[report.findings["kind"] == "jump"]
    dates = pd.DatetimeIndex(long["date"])
    assert jumps["stamp"].tolist() == [dates[at] for at, _ in found]
    for detail, (_, start) in zip(jumps["detail"], found):
        assert detail.startswith(start)


@pytest.mark.parametrize("factor, found", [(10.0, 2), (99.0, 2), (101.0, 0)])
def test_jump_factor_is_the_plain_bound(tmp_path, factor, found):
    frame = convert(tmp_path, closes_long([1, 1, 1, 100, 1, 1]))
    assert quality.check(frame, jump_factor=factor).counts["jump"] == found
    assert quality.Settings(jump_factor=factor).check(frame).to_dict()["jump_factor"] == factor


def news_minutes(seed, sessions=22, sigma=3e-4):
    """Closes of XNYS sessions' minutes (New York's clock): calm minutes, a data release at 10:00 on most days
    with a busy half hour after it, and moves across each night and weekend of 20 and 40 minutes' spread."""
    import exchange_calendars

    rng = np.random.default_rng(seed)
    days = exchange_calendars.get_calendar("XNYS", start="2026-10-01", end="2026-12-31").sessions[:sessions]
    moves = []
    for number, day in enumerate(days):
        move = rng.normal(0, sigma, 390)
        if number:
            move[0] = rng.normal(0, sigma * (40 if (day - days[number - 1]).days > 1 else 20))
        if rng.random() < 0.6:
            move[30] = rng.normal(0, 30 * sigma)
            move[31:61] *= 3
        moves.append(move)
    stamps = pd.DatetimeIndex(np.concatenate([session_minutes(f"{day:%Y-%m-%d}") for day in days]))
    closes = (100 * np.exp(np.cumsum(np.concatenate(moves)))).round(4)
    return bars_at(stamps, closes, "%Y-%m-%d %H:%M:%S", seed).rename(columns={"date": "datetime"})


def jumps_by_one_spread(long):
    """The jumps as every return judged by the spread of all of the identifier's returns would give them."""
    returns = np.diff(np.log(long["close"].to_numpy()))
    deviation = np.abs(returns - np.median(returns))
    return int((deviation > 10 * 1.4826 * np.median(deviation)).sum())


@pytest.mark.parametrize("seed", range(3))
def test_data_releases_and_nights_in_minute_bars_are_no_jumps(tmp_path, seed):
    long = news_minutes(seed)
    by_one_spread = jumps_by_one_spread(long)
    assert by_one_spread >= 15  # the releases and the nights, judged by the calm minutes' spread
    report = quality.check(convert(tmp_path, long), calendar="XNYS")
    assert report.counts["jump"] <= by_one_spread // 10
    assert report.ok


def hourly_around_the_clock(seed, days=60, sigma=0.004):
    """Hourly closes every hour of every day (no session, no night), a release at 13:00 UTC on most weekdays."""
    rng = np.random.default_rng(seed)
    stamps = pd.date_range("2026-10-01", periods=24 * days, freq="h", tz="UTC")
    moves = rng.normal(0, sigma, len(stamps))
    release = (stamps.hour == 13) & (stamps.day_of_week < 5) & (rng.random(len(stamps)) < 0.7)
    moves[release] = rng.normal(0, 15 * sigma, release.sum())
    closes = (30000 * np.exp(np.cumsum(moves))).round(2)
    return bars_at(stamps, closes, "%Y-%m-%dT%H:%M:%SZ", seed).rename(columns={"date": "datetime"})


@pytest.mark.parametrize("seed", range(3))
def test_releases_in_bars_around_the_clock_are_no_jumps_and_a_bad_tick_is_one(tmp_path, seed):
    long = hourly_around_the_clock(seed)
    by_one_spread = jumps_by_one_spread(long)
    assert by_one_spread >= 8
    assert quality.check(convert(tmp_path, long)).counts["jump"] <= by_one_spread // 10
    long.loc[1000, PRICES] = round(long.loc[1000, "close"] * 1.12, 2)  # a Tuesday's 16:00
    jumps = quality.check(convert(tmp_path, long)).findings.query("kind == 'jump'")
    assert jumps["stamp"].tolist() == [pd.Timestamp(long.loc[at, "datetime"]) for at in (1000, 1001)]


def plant_bad_tick(long):
    long.loc[5 * 390 + 270, PRICES] = round(long.loc[5 * 390 + 270, "close"] * 1.02, 4)  # 14:00 of the 6th session
    return [("jump", 5 * 390 + 270), ("jump", 5 * 390 + 271)]


def plant_unit_error(long):
    block = slice(8 * 390 + 100, 8 * 390 + 139)
    long.loc[block, PRICES] = (long.loc[block, PRICES] / 100).round(6)
    return [("jump", 8 * 390 + 100), ("jump", 8 * 390 + 140)]


def plant_stale_run(long):
    long.loc[3 * 390 + 200 : 3 * 390 + 205, [*PRICES, "volume"]] = long.loc[3 * 390 + 200, [*PRICES, "volume"]].to_numpy()
    return [("repeated", 3 * 390 + 200)]


def plant_missing_session(long):
    long.loc[10 * 390 : 11 * 390 - 1, [*PRICES, "volume"]] = np.nan  # rows without prices: no bars
    return [("missing_minutes", 10 * 390)]


MINUTE_FAULTS = [plant_bad_tick, plant_unit_error, plant_stale_run, plant_missing_session]


@pytest.mark.parametrize("plant", MINUTE_FAULTS, ids=[plant.__name__[6:] for plant in MINUTE_FAULTS])
@pytest.mark.parametrize("seed", range(3))
def test_planted_faults_among_data_releases_are_found(tmp_path, seed, plant):
    long = news_minutes(seed)
    stamps = pd.DatetimeIndex(long["datetime"])
    expected = [(kind, stamps[at]) for kind, at in plant(long)]
    report = quality.check(convert(tmp_path, long), calendar="XNYS")
    assert list(zip(report.findings["kind"], report.findings["stamp"])) == expected


@pytest.mark.parametrize("extended, outside", [(False, (330 + 240) + (330 + 420) + 60), (True, 60)])
def test_extended_hours_expect_bars_before_the_open_and_after_the_close(tmp_path, extended, outside):
    # 04:00 to 20:00 on a session and on a half day (closing at 13:00), and an hour on the holiday between them.
    stamps = session_minutes("2026-11-25", "04:00", "20:00").append(session_minutes("2026-11-26", "10:00", "11:00"))
    stamps = stamps.append(session_minutes("2026-11-27", "04:00", "20:00"))
    long = minute_long(stamps)
    report = quality.check(convert(tmp_path, long), calendar="XNYS", extended_hours=extended)
    assert report.counts["outside_hours"] == outside
    holiday = report.findings[report.findings["detail"] == "no XNYS session on 2026-11-26 (Thursday)"]
    assert len(holiday) == 60
    assert report.counts["missing_minutes"] == 0 and report.to_dict()["extended_hours"] is extended


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"repeats": 1}, "--repeats: expected a whole number of 2 or more, got 1"),
        ({"jump": 0.0}, "--jump: expected a number above 0, got 0.0"),
        ({"jump_factor": 1}, "--jump-factor: expected a number above 1, got 1"),
        ({"extended_hours": "yes"}, "--extended-hours: expected True or False, got 'yes'"),
        ({"calendar": "NYSX"}, "--calendar NYSX: unknown calendar code; did you mean "),
    ],
)
def test_bad_arguments_are_refused(tmp_path, arguments, message):
    with pytest.raises(InputError) as refused:
        quality.check(convert(tmp_path, daily_long()), **arguments)
    assert str(refused.value).startswith(message)


def test_the_help_and_the_json_report_are_made_from_the_rows(tmp_path, capsys):
    assert main(["--help"]) == 0
    help_text = " ".join(capsys.readouterr().out.split())
    for row in quality.PARAMETERS:
        assert f"{row.flag} {row.metavar} ".replace("  ", " ") in help_text and " ".join(row.help_text.split()) in help_text
    for row in quality.ROWS:
        assert row.summary in help_text
    written = quality.check(convert(tmp_path, daily_long()), repeats=7).to_dict()
    assert {row.name: written[row.name] for row in quality.PARAMETERS} == {
        row.name: 7 if row.name == "repeats" else row.default for row in quality.PARAMETERS}
    assert quality.Settings() == quality.Settings(**{row.name: row.default for row in quality.PARAMETERS})


def test_the_readme_names_every_kind_and_option():
    section = README.read_text().split("## Checking the bars")[1].split("\n## ")[0]
    for row in quality.ROWS:
        assert f"`{row.name}`" in section
    for row in quality.PARAMETERS:
        assert f"`{row.flag}" in section


# ---------------------------------------------------------------------------
# The calendar


def test_daily_bars_on_a_holiday_and_a_half_day_without_a_bar(tmp_path):
    days = ["2026-12-21", "2026-12-22", "2026-12-23", "2026-12-25", "2026-12-28", "2026-12-29"]
    long = daily_long(ids=("AAA", "BBB"), dates=days)
    # BBB has no bar on Christmas (a row without prices is none) and one on the half day before it.
    long.loc[cell(long, "2026-12-25", "BBB"), ["open", "high", "low", "close", "volume"]] = np.nan
    long = pd.concat([long, long.loc[[cell(long, "2026-12-23", "BBB")]].assign(date="2026-12-24")])
    report = quality.check(convert(tmp_path, long), calendar="XNYS")
    found = report.findings[["identifier", "stamp", "kind", "detail"]].to_numpy().tolist()
    assert found == [
        ["AAA", pd.Timestamp("2026-12-24"), "missing_session", "XNYS session without a bar"],
        ["AAA", pd.Timestamp("2026-12-25"), "off_session", "no XNYS session: Christmas"],
    ]
    assert report.gaps.to_numpy().tolist() == [["AAA", pd.Timestamp("2026-12-24"), pd.Timestamp("2026-12-24")]]


def test_a_bar_on_a_weekend_is_named_by_its_day(tmp_path):
    long = daily_long(dates=["2026-10-01", "2026-10-02", "2026-10-03", "2026-10-05"])
    report = quality.check(convert(tmp_path, long), calendar="XNYS")
    assert rows_of(report) == [(ident, "off_session", "no XNYS session on a Saturday") for ident in ("AAA", "BBB")]


def test_sessions_before_an_identifiers_first_bar_are_not_missing(tmp_path):
    long = daily_long(ids=("AAA", "BBB"), dates=pd.bdate_range("2026-10-01", "2026-10-30"))
    long = long[(long["ticker"] == "AAA") | (long["date"] >= "2026-10-15")]  # BBB starts on the 15th
    assert quality.check(convert(tmp_path, long), calendar="XNYS").ok


def half_day_and_a_full_one():
    """Minute bars of 2026-11-25 with 10:00-10:09 missing, and of the half day 2026-11-27 until 13:29."""
    full = session_minutes("2026-11-25")
    full = full[(full < "2026-11-25 10:00") | (full >= "2026-11-25 10:10")]
    half = session_minutes("2026-11-27", close="13:30")
    return full.append(half)


CALENDAR_FINDINGS = [
    ("missing_minutes", "2026-11-25 10:00:00", "10 of 390 minutes without a bar"),
    *[("outside_hours", f"2026-11-27 13:{m:02d}:00", f"13:{m:02d} America/New_York, outside the XNYS session 09:30-13:00")
      for m in range(30)],
]


@pytest.mark.parametrize(
    "fmt, options, stamps_in",
    [
        ("%Y-%m-%d %H:%M:%S", {}, None),  # wall clock, in the calendar's zone
        ("%Y-%m-%d %H:%M:%S%z", {"output_tz": "UTC"}, "UTC"),  # instants, shown in UTC
        ("%Y-%m-%d %H:%M:%S%z", {"output_tz": "Asia/Tokyo"}, "Asia/Tokyo"),
    ],
    ids=["naive", "utc", "tokyo"],
)
def test_minutes_without_a_bar_and_bars_after_an_early_close(tmp_path, fmt, options, stamps_in):
    stamps = half_day_and_a_full_one().tz_localize("America/New_York")
    long = minute_long(stamps if "%z" in fmt else stamps.tz_localize(None), fmt=fmt)
    report = quality.check(convert(tmp_path, long, **options), calendar="XNYS")
    expected = pd.DatetimeIndex([stamp for _, stamp, _ in CALENDAR_FINDINGS]).tz_localize("America/New_York")
    expected = expected.tz_localize(None) if stamps_in is None else expected.tz_convert(stamps_in)
    assert report.findings["kind"].tolist() == [kind for kind, _, _ in CALENDAR_FINDINGS]
    assert report.findings["detail"].tolist() == [detail for _, _, detail in CALENDAR_FINDINGS]
    assert pd.DatetimeIndex(report.findings["stamp"]).equals(expected.as_unit("us"))
    assert report.counts == {kind: 0 for kind in quality.KINDS if kind not in ("missing_session", "off_session")} | {
        "missing_minutes": 1, "outside_hours": 30}
    gap = report.gaps.iloc[0]
    assert (gap["start"], gap["end"]) == (expected[0], expected[0] + pd.Timedelta(minutes=9))


def test_naive_stamps_are_taken_in_the_recorded_exchange_zone(tmp_path):
    # The same instants written on London's clock, recorded as London's: the same findings, on London's clock.
    stamps = half_day_and_a_full_one().tz_localize("America/New_York").tz_convert("Europe/London").tz_localize(None)
    report = quality.check(convert(tmp_path, minute_long(stamps), exchange_tz="Europe/London"), calendar="XNYS")
    assert report.counts["missing_minutes"] == 1 and report.counts["outside_hours"] == 30
    assert report.findings["stamp"].iloc[0] == pd.Timestamp("2026-11-25 15:00")


@pytest.mark.parametrize("step, missing", [("5min", "10 of 390 minutes without a bar"), ("1min", "5 of 390 minutes without a bar")])
def test_a_bar_covers_its_own_length(tmp_path, step, missing):
    stamps = session_minutes("2026-11-25", step=step)
    stamps = stamps[(stamps < "2026-11-25 12:00") | (stamps >= f"2026-11-25 12:{10 if step == '5min' else 5:02d}")]
    report = quality.check(convert(tmp_path, minute_long(stamps)), calendar="XNYS")
    assert rows_of(report) == [("AAA", "missing_minutes", missing)]
    assert report.findings["stamp"].iloc[0] == pd.Timestamp("2026-11-25 12:00")


def test_bars_on_a_holiday_and_before_the_open_are_outside_the_hours(tmp_path):
    stamps = pd.DatetimeIndex(["2026-11-25 09:29", "2026-11-25 09:30", "2026-11-26 10:00"])
    report = quality.check(convert(tmp_path, minute_long(stamps, ids=("AAA", "BBB"))), calendar="XNYS")
    assert rows_of(report) == [
        # Between the first and the last bar, every minute of the 25th after 09:30 is without a bar.
        ("AAA", "missing_minutes", "389 of 390 minutes without a bar"),
        ("BBB", "missing_minutes", "389 of 390 minutes without a bar"),
        ("AAA", "outside_hours", "09:29 America/New_York, outside the XNYS session 09:30-16:00"),
        ("BBB", "outside_hours", "09:29 America/New_York, outside the XNYS session 09:30-16:00"),
        ("AAA", "outside_hours", "no XNYS session on 2026-11-26 (Thursday)"),
        ("BBB", "outside_hours", "no XNYS session on 2026-11-26 (Thursday)"),
    ]


def test_weekly_bars_are_not_compared_with_sessions(tmp_path):
    report = quality.check(convert(tmp_path, daily_long(dates=pd.date_range("2026-10-02", periods=12, freq="W-FRI"))),
                           calendar="XNYS")
    assert report.skipped == {kind: "the bars are W-FRI, not one per session" for kind in ("missing_session", "off_session")}


# ---------------------------------------------------------------------------
# The command line


@pytest.fixture
def faulty(tmp_path):
    long = daily_long()
    plant_level_shift(long)
    plant_negative_volume(long)
    path = tmp_path / "bars.csv"
    long.to_csv(path, index=False)
    return str(path)


def test_check_prints_each_kind_with_its_first_findings_and_exits_1(faulty, tmp_path, capsys):
    out_path = tmp_path / "out.parquet"
    status = main([faulty, "--check", "--out", str(out_path), "-q"])
    out, err = capsys.readouterr()
    assert (status, err) == (1, "")
    lines = out.splitlines()
    assert lines[0] == "check: 60 bars, 2 identifiers, 2026-10-01 to 2026-11-11: 2 findings"
    assert lines[1:4] == ["  high_below          0", "  low_above           0", "  price_not_positive  0"]
    assert lines[4].startswith("  volume_negative     1  AAA  2026-10-14  volume -5")
    assert lines[6].startswith("  jump                1  AAA  2026-10-14  close ")
    assert out_path.exists()  # the frame is written all the same


def test_the_printed_report_shows_the_first_few_of_each_kind(tmp_path, capsys):
    long = daily_long(ids=[f"ID{n}" for n in range(8)])
    long["volume"] = -1
    path = tmp_path / "bars.csv"
    long.to_csv(path, index=False)
    assert main([str(path), "--check", "-q"]) == 1
    lines = capsys.readouterr().out.splitlines()
    shown = [line for line in lines if "volume -1" in line]
    assert len(shown) == 5 and shown[0].startswith("  volume_negative     240  ID0  2026-10-01  volume -1")
    assert shown[1].lstrip().startswith("ID1  2026-10-01") and shown[1].index("ID1") == shown[0].index("ID0")
    assert "... and 235 more" in lines[lines.index(shown[-1]) + 1]


def test_with_the_csv_on_stdout_the_report_goes_to_stderr(faulty, capsys):
    status = main([faulty, "--check", "--out", "-"])
    out, err = capsys.readouterr()
    assert status == 1 and out.startswith("FLDS,DATE,AAA,BBB") and err.startswith("check: 60 bars")


def test_the_json_report_holds_every_finding_of_check(tmp_path, capsys):
    long = minute_long(half_day_and_a_full_one(), ids=("AAA", "BBB"))
    long.loc[long.index[3], "volume"] = -7
    source = tmp_path / "minutes.csv"
    long.to_csv(source, index=False)
    target = tmp_path / "report.json"
    assert main([str(source), "--check", "--calendar", "XNYS", "--output-tz", "UTC", "--exchange-tz",
                 "America/New_York", "--check-out", str(target), "-q"]) == 1
    written = json.loads(target.read_text())
    report = quality.check(convert_file(str(source), Options(output_tz="UTC", exchange_tz="America/New_York")).frame,
                           calendar="XNYS")
    rows = pd.DataFrame(written["findings"])
    assert len(rows) == len(report.findings) == 1 + 2 * 31
    expected = report.findings.assign(stamp=report.stamp_texts())
    pd.testing.assert_frame_equal(rows, expected)
    # The stamps read back are the frame's instants.
    assert pd.DatetimeIndex(pd.to_datetime(rows["stamp"])).equals(pd.DatetimeIndex(report.findings["stamp"]).as_unit("ns"))
    assert written["counts"] == report.counts and written["calendar"] == "XNYS"
    assert list(written)[:4] == ["bars", "identifiers", "first", "last"] and written["first"] == "2026-11-25 14:30:00+00:00"
    assert [name for name in os.listdir(tmp_path) if name.startswith(".")] == []  # no temporary file left


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["--calendar", "XNYS"], "--calendar applies to the check of the bars: give --check too"),
        (["--check", "--calendar", "NYSE2"], "--calendar NYSE2: unknown calendar code; did you mean NYSE"),
        (["--check", "--repeats", "1"], "argument --repeats: expected 2 or more (bars in a row), got 1"),
        (["--check", "--jump", "-3"], "argument --jump: expected a number above 0, got -3"),
        (["--check", "--jump", "nan"], "argument --jump: expected a number above 0, got nan"),
        (["--check", "--jump-factor", "0.5"], "argument --jump-factor: expected a number above 1, got 0.5"),
        (["--extended-hours"], "--extended-hours applies to the check of the bars: give --check too"),
        (["--check", "--check-out", "{tmp}/absent/r.json"], "--check-out {tmp}/absent/r.json: no such directory {tmp}/absent"),
        (["--check", "--check-out", "-"], "--check-out -: give a file name"),
        (["--check", "--check-out", "{tmp}/bars.csv"], "--check-out {tmp}/bars.csv: that is the input"),
        (["--check", "--plot", "{tmp}/bars.csv"], "--plot {tmp}/bars.csv: not a directory"),
        (["--check", "--plot", "{tmp}/pictures", "--fields", "PX_VOLUME"], "--plot draws prices, and --fields keeps none"),
        (["--check", "--plot-max", "0"], "argument --plot-max: expected 1 or more, got 0"),
        (["--check", "--out-dir", "{tmp}/outs", "--check-out", "{tmp}/r.json"], "--check-out is for one input's check"),
        (["--check", "--out-dir", "{tmp}/outs", "--plot", "{tmp}/pictures"], "--plot is for one input's check"),
    ],
)
def test_bad_check_options_are_one_line_exit_2_and_write_nothing(faulty, tmp_path, capsys, argv, fragment):
    before = sorted(os.listdir(tmp_path))
    out = [] if "--out-dir" in argv else ["--out", str(tmp_path / "out.parquet")]
    status = main([faulty, *[arg.format(tmp=tmp_path) for arg in argv], *out])
    out, err = capsys.readouterr()
    assert (status, out) == (2, "")
    assert err.count("\n") == 1 and err.startswith("orvane-data: error: ") and fragment.format(tmp=tmp_path) in err
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    "argv, blocked, fragment",
    [
        (["--check-out", "{tmp}/r.json"], "r.json", "--check-out {tmp}/r.json: is a directory"),
        (["--plot", "{tmp}/pictures"], "pictures/AAA.png", "--plot {tmp}/pictures/AAA.png: is a directory"),
    ],
)
def test_a_check_that_cannot_write_its_files_leaves_the_output_unwritten(faulty, tmp_path, capsys, argv, blocked,
                                                                          fragment):
    # The output is whole by the time the check's files fail: it is still
    # not put in place, nor is any file of the check, new or replaced.
    target = tmp_path / "out.parquet"
    target.write_bytes(b"the last run's output")
    (tmp_path / blocked).mkdir(parents=True)
    status = main([faulty, "--check", *[arg.format(tmp=tmp_path) for arg in argv], "--out", str(target), "-q"])
    err = capsys.readouterr().err
    assert status == 2 and err == f"orvane-data: error: {fragment.format(tmp=tmp_path)}\n"
    assert target.read_bytes() == b"the last run's output"
    leftovers = [path for path in tmp_path.rglob(".*")]
    assert leftovers == [] and not (tmp_path / "r.json").is_file()


@pytest.mark.parametrize(
    "module, argv, extra",
    [("exchange_calendars", ["--calendar", "XNYS"], "pip install 'orvane_data[calendars]'"),
     ("matplotlib", ["--plot", "pictures"], "pip install 'orvane_data[plot]'")],
)
def test_a_missing_extra_is_named(faulty, tmp_path, capsys, monkeypatch, module, argv, extra):
    monkeypatch.setitem(sys.modules, module, None)  # importing it raises ImportError
    monkeypatch.chdir(tmp_path)
    assert main([faulty, "--check", *argv]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.endswith(f"needs {module}: {extra}\n")
    assert not (tmp_path / "pictures").exists()


# ---------------------------------------------------------------------------
# The pictures

plot = pytest.importorskip("orvane_data.quality.plot")


def drawn(picture, label):
    (axes,) = picture.axes
    return [line for line in axes.get_lines() if line.get_label() == label]


@pytest.mark.parametrize("days", [40, 400], ids=["candles", "line"])
def test_the_picture_draws_the_closes_and_marks_each_finding(tmp_path, days):
    import exchange_calendars

    sessions = exchange_calendars.get_calendar("XNYS", start="2025-06-02", end="2027-06-01").sessions[:days]
    long = daily_long(dates=sessions)
    long.loc[cell(long, "2025-06-13"), "volume"] = -1
    long.loc[cell(long, "2025-06-20"), "volume"] = -2
    long = long.drop(index=cell(long, "2025-06-24"))
    frame = convert(tmp_path, long)
    report = quality.check(frame, calendar="XNYS")
    picture = plot.figure(frame, report, "AAA")
    close = frame.xs("PX_LAST")["AAA"].dropna()
    (axes,) = picture.axes
    if days > plot.CANDLES_UP_TO:
        (line,) = drawn(picture, "close")
        assert np.array_equal(line.get_xdata(), close.index.to_numpy()) and np.array_equal(line.get_ydata(), close)
    else:
        (bodies,) = [c for c in axes.containers if c.get_label() == "candles"]
        assert [b.get_y() + b.get_height() for b in bodies] == pytest.approx(close.tolist())
        opens = frame.xs("PX_OPEN")["AAA"].dropna()
        assert [b.get_y() for b in bodies] == pytest.approx(opens.tolist())
    mine = report.findings[report.findings["identifier"] == "AAA"]
    for kind, these in mine.groupby("kind"):
        (markers,) = drawn(picture, f"{kind} ({len(these)})")
        assert np.array_equal(markers.get_xdata(), these["stamp"].to_numpy())
        row = quality.kinds.kind(kind)  # the same kind looks the same in every picture
        assert (markers.get_marker(), markers.get_color()) == (row.marker, row.colour)
    assert set(mine["kind"]) == {"volume_negative", "missing_session"}
    legend = [text.get_text() for text in axes.get_legend().get_texts()]
    assert "volume_negative (2)" in legend and "missing_session (1)" in legend and "calendar gaps" in legend
    assert axes.get_title(loc="left").startswith(f"AAA   2025-06-02 to {close.index[-1]:%Y-%m-%d}   {len(close)} bars, 3 findings")


def shaded(picture):
    (axes,) = picture.axes
    (collection,) = [c for c in axes.collections if c.get_label() == "calendar gaps"]
    return [(pd.Timestamp(path.vertices[:, 0].min(), unit="D"), pd.Timestamp(path.vertices[:, 0].max(), unit="D"))
            for path in collection.get_paths()]


def test_the_picture_shades_what_the_calendar_says_is_closed(tmp_path):
    # Minute bars of a Friday and the Monday after, 10:00-10:09 of the Friday missing: the night and the
    # weekend between the two sessions are shaded, the missing minutes marked on the axis, not shaded.
    stamps = session_minutes("2026-11-20").append(session_minutes("2026-11-23"))
    stamps = stamps[(stamps < "2026-11-20 10:00") | (stamps >= "2026-11-20 10:10")]
    long = minute_long(stamps)
    long.loc[long.index[5], "volume"] = -1
    frame = convert(tmp_path, long)
    report = quality.check(frame, calendar="XNYS")
    picture = plot.figure(frame, report, "AAA")
    closed = [(start.round("s"), end.round("s")) for start, end in shaded(picture)]
    assert closed == [(pd.Timestamp("2026-11-20 16:00"), pd.Timestamp("2026-11-23 09:30"))]
    assert drawn(picture, "missing_minutes (1)") and drawn(picture, "volume_negative (1)")
    (axes,) = picture.axes
    assert axes.get_title(loc="left").endswith("770 bars, 2 findings")
    # Daily bars: each run of days without a session, a day wide around its days.
    days = daily_long(dates=pd.bdate_range("2026-11-16", "2026-12-01").drop(pd.Timestamp("2026-11-26")))
    days.loc[cell(days, "2026-11-17"), "volume"] = -1
    frame = convert(tmp_path, days, name="days.csv")
    picture = plot.figure(frame, quality.check(frame, calendar="XNYS"), "AAA")
    half = pd.Timedelta(hours=12)
    assert [(start.round("s"), end.round("s")) for start, end in shaded(picture)] == [
        (pd.Timestamp(start) - half, pd.Timestamp(end) + half)
        for start, end in [("2026-11-21", "2026-11-22"), ("2026-11-26", "2026-11-26"), ("2026-11-28", "2026-11-29")]]
    assert picture.axes[0].get_title(loc="left").endswith("11 bars, 1 finding")


def test_plot_writes_pngs_those_with_findings_first(tmp_path, capsys):
    long = daily_long(ids=["A0", "A1", "A/2", "A3"])
    long.loc[cell(long, "2026-10-14", "A/2"), "volume"] = -1
    long.loc[cell(long, "2026-10-15", "A3"), "volume"] = -1
    long.loc[cell(long, "2026-10-16", "A3"), "volume"] = -1
    source = tmp_path / "bars.csv"
    long.to_csv(source, index=False)
    pictures = tmp_path / "pictures"
    assert main([str(source), "--check", "--plot", str(pictures), "--plot-max", "3", "-q"]) == 1
    err = capsys.readouterr().err
    assert err == f"orvane-data: 3 pictures of 4 identifiers written to {pictures}, the 2 with findings first; --plot-max N draws more\n"
    assert sorted(os.listdir(pictures)) == ["A0.png", "A3.png", "A_2.png"]
    for name in os.listdir(pictures):
        assert (pictures / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------------------
# The batch mode


@pytest.mark.timeout(90)
def test_each_task_checks_its_frame_and_the_summary_counts_the_findings(client, faulty, tmp_path, capsys, monkeypatch):
    from orvane_data import batch

    monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", client.scheduler.address)
    clean = tmp_path / "clean.csv"
    daily_long(seed=5).to_csv(clean, index=False)
    out = tmp_path / "out"
    expected = quality.check(convert_file(faulty).frame).counts
    assert sum(expected.values()) == 2
    for run in ("converted", "up to date"):
        status = main([faulty, str(clean), "--out-dir", str(out), "--check"])
        err = capsys.readouterr().err.splitlines()
        assert status == 1, err
        assert err[0] == f"orvane-data: {faulty}: 2 findings (1 volume_negative, 1 jump)"
        assert err[1].startswith("orvane-data: 2 inputs") and ", 0 failures, 2 findings (1 volume_negative, 1 jump) in " in err[1]
        assert ("(2 up to date, skipped)" in err[1]) == (run == "up to date")
    report = batch.convert([faulty, str(clean)], out, client=client, force=True, check=quality.Settings(jump=50))
    assert [result.findings for result in report.results] == [
        {**expected, "jump": 0}, {kind: 0 for kind in expected}]
    assert report.findings == {**expected, "jump": 0}
    # A failed input still makes the status 2; without --check nothing is counted.
    bad = tmp_path / "bad.csv"
    bad.write_text("date,ticker,open\n")
    assert main([faulty, str(bad), "--out-dir", str(out), "--check", "--force"]) == 2
    assert " 1 failure, 2 findings " in capsys.readouterr().err
    assert main([faulty, "--out-dir", str(out), "--force"]) == 0
    assert "finding" not in capsys.readouterr().err


# ---------------------------------------------------------------------------
# The README's section


def test_readme_check_examples_run_as_written(tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "orvane-data"
    if not script.exists():
        pytest.skip("console script not installed in this environment")
    import shutil

    shutil.copytree(README.parent / "examples", tmp_path / "examples")
    env = {**os.environ, "PATH": f"{script.parent}{os.pathsep}{os.environ['PATH']}", "COLUMNS": "200"}
    heading = "## Checking the bars"
    commands = [line for block in readme_blocks("sh", heading) for line in block.splitlines() if line.strip()]
    (shown,) = readme_blocks("text", heading)
    assert len(commands) >= 2
    outputs = []
    for command in commands:
        proc = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True)
        status = 1 if "# exit 1" in command else 2 if "# refused" in command else 0
        assert proc.returncode == status, (command, proc.stderr)
        outputs.append(proc.stdout)
    # The first command's output is the one shown.
    assert outputs[0] == shown
    written = json.loads((tmp_path / "report.json").read_text())
    assert written["counts"]["jump"] == 2 and len(written["findings"]) == sum(written["counts"].values())
    assert sorted(os.listdir(tmp_path / "pictures")) == ["ORVQ.png", "ORVR.png"]
    # The picture in the README is the one the second command draws, made again here.
    committed = (README.parent / "docs" / "check-ORVQ.png").read_bytes()
    drawn = (tmp_path / "pictures" / "ORVQ.png").read_bytes()
    assert "](docs/check-ORVQ.png)" in README.read_text()
    assert drawn[:8] == committed[:8] == b"\x89PNG\r\n\x1a\n" and drawn[16:24] == committed[16:24]  # width, height
    # The Python example too.
    (python,) = readme_blocks("python", heading)
    subprocess.run([sys.executable, "-c", python], cwd=tmp_path, check=True, capture_output=True)


def test_bars_before_1677_are_checked_and_a_calendar_for_them_refused(tmp_path, capsys):
    # Such dates keep a coarser unit than nanoseconds; the check works in it.
    source = tmp_path / "old.csv"
    source.write_text("date,open,high,low,close\n1650-01-03,1,2,0.5,1\n1650-01-04,1,0.5,0.5,1\n1650-01-05,1,2,0.5,1\n")
    assert main([str(source), "--check", "-q"]) == 1
    out = capsys.readouterr().out
    assert "check: 3 bars, 1 identifier, 1650-01-03 to 1650-01-05: 1 finding" in out and "high_below          1" in out
    assert main([str(source), "--check", "--calendar", "XNYS", "-q"]) == 2
    assert "--calendar XNYS: the bars run from 1650-01-03 to 1650-01-05, beyond the dates" in capsys.readouterr().err


def test_an_option_of_the_calendar_check_without_a_calendar_is_refused(tmp_path, capsys):
    source = tmp_path / "bars.csv"
    daily_long().to_csv(source, index=False)
    assert main([str(source), "--check", "--extended-hours"]) == 2
    assert capsys.readouterr().err == (
        "orvane-data: error: --extended-hours applies to the check against a calendar: give --calendar CODE too\n"
    )
