"""The check of the bars: each kind of finding on a small frame that has it, the calendar, the reports and the pictures."""

import numpy as np
import pandas as pd
import pytest

from orvane_data import quality
from orvane_data.convert import InputError, Options, convert_file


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


def test_a_clean_frame_has_no_findings(tmp_path):
    long = daily_long(dates=pd.bdate_range("2026-10-01", "2026-11-24"))  # XNYS sessions only: no holiday before the 26th
    frame = convert(tmp_path, long)
    report = quality.check(frame, calendar="XNYS")
    assert report.ok and report.findings.empty and report.skipped == {}
    assert set(report.counts) == set(quality.KINDS) - {"missing_minutes", "outside_hours"}
    assert report.bars == len(long) and report.identifiers == 2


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


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"repeats": 1}, "--repeats: expected a whole number of 2 or more, got 1"),
        ({"jump": 0.0}, "--jump: expected a number above 0, got 0.0"),
        ({"calendar": "NYSX"}, "--calendar NYSX: unknown calendar code; did you mean "),
    ],
)
def test_bad_arguments_are_refused(tmp_path, arguments, message):
    with pytest.raises(InputError) as refused:
        quality.check(convert(tmp_path, daily_long()), **arguments)
    assert str(refused.value).startswith(message)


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
