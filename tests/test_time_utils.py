import re

import numpy as np
import pandas as pd
import pytest

import orvane_data.coerce as coerce
from orvane_data._time_utils import (
    _at_midnight,
    attach_orvane_meta,
    frequency,
    is_intraday_freq,
    normalize_daily_index,
    resolve_freq,
)


# ---------------------------------------------------------------- frequencies

INTRADAY = [
    "1H", "H", "23H", "1.5H", "1H30MIN", "5MIN", "15T", "30S", "500L", "10U", "1US", "100N", "1NS",
]
# "MS" is month start once upper-cased; "24H" is exactly a day, not shorter.
NOT_INTRADAY = [
    "1D", "2D", "24H", "36H", "1D2H", "B", "C", "W", "2W", "W-MON",
    "ME", "M", "BM", "MS", "SMS", "QE", "Q", "Q-DEC", "YE", "Y", "A", "A-DEC",
]
# Lower-case codes are refused rather than guessed at: callers upper-case first.
UNINTERPRETABLE = [
    "XYZ", "", "5", "1H30", "5MINH", "-1H", "W-FOO", "5MIN-MON", "BH", "1H 30MIN", "h",
]


@pytest.mark.parametrize(
    ("freq", "expected"),
    [(f, True) for f in INTRADAY] + [(f, False) for f in NOT_INTRADAY],
)
def test_is_intraday_freq(freq, expected):
    assert is_intraday_freq(freq) is expected


@pytest.mark.parametrize("freq", UNINTERPRETABLE + ["0H", "0MIN0S", "0W"])
def test_is_intraday_freq_rejects_bad_codes_by_name(freq):
    with pytest.raises(ValueError, match=re.escape(repr(freq))):
        is_intraday_freq(freq)


@pytest.mark.parametrize("freq", [None, 5, b"1H", pd.Timedelta("1h")])
def test_is_intraday_freq_needs_a_str(freq):
    with pytest.raises(TypeError):
        is_intraday_freq(freq)


@pytest.mark.parametrize(
    ("freq", "resolved"),
    [(None, "1D"), ("", "1D"), ("d", "1D"), ("D", "1D"), ("1d", "1D"), ("2d", "2D"), ("5min", "5MIN"), (" d", " D")],
)
def test_the_data_path_resolves_a_frequency_as_the_compiled_core_does(freq, resolved):
    assert resolve_freq(freq) == resolved
    rows = pd.MultiIndex.from_product([["PX_LAST"], pd.to_datetime(["2026-12-14"])], names=["FLDS", "DATETIME"])
    frame = pd.DataFrame(1.0, index=rows, columns=pd.Index(["AAA"], name="ID"))
    try:
        meta = coerce.coerce_historical_ohlcv(frame, freq=freq).attrs["orvane_meta"]
    except ValueError:  # " D" is no frequency: the core passes it on unchanged, and the companion refuses it
        assert resolved == " D"
        return
    assert meta["freq"] == resolved
    assert meta["index_semantics"] == ("timestamp" if frequency(freq).intraday else "calendar_date")


@pytest.mark.parametrize(
    ("freq", "length", "offset"),
    [("5min", pd.Timedelta(minutes=5), pd.offsets.Minute(5)), ("1D", pd.Timedelta(days=1), pd.offsets.Day()),
     ("W-FRI", None, pd.offsets.Week(weekday=4)), ("ME", None, pd.offsets.MonthEnd())],
)
def test_a_frequency_is_classified_once_with_its_offset_and_length(freq, length, offset):
    settled = frequency(freq)
    assert (settled.code, settled.length, settled.offset) == (freq.upper(), length, offset)
    assert frequency(freq) is settled  # asked again (by the compiled core, say), it is not worked out again
    assert settled.intraday is is_intraday_freq(settled.code)


# ------------------------------------------------------------- daily indexes

RAW_DATES = ["2024-03-01 16:00", "2024-03-04 09:30:15", "2024-03-05 23:59:59.999"]
MIDNIGHTS = ["2024-03-01", "2024-03-04", "2024-03-05"]
FIELDS = ["PX_LAST", "PX_VOLUME"]


def _bars(dates, tz=None, *, plain=False):
    dates = pd.DatetimeIndex(dates, tz=tz)
    if plain:
        index = dates.rename("DATE")
    else:
        index = pd.MultiIndex.from_product([FIELDS, dates], names=["FLDS", "DATE"])
    columns = pd.Index(["AAA", "BBB"], name="ID")
    values = [[float(i), float(-i)] for i in range(len(index))]
    df = pd.DataFrame(values, index=index, columns=columns)
    df.attrs["source"] = {"vendor": "x"}
    return df


@pytest.mark.parametrize("tz", [None, "UTC", "America/New_York", "Asia/Tokyo"])
@pytest.mark.parametrize("plain", [False, True], ids=["flds-date", "date-only"])
def test_normalize_daily_index_moves_dates_to_midnight(tz, plain):
    df = _bars(RAW_DATES, tz, plain=plain)
    before = df.copy(deep=True)
    before_index = df.index.copy()

    out = normalize_daily_index(df)

    dates = out.index.get_level_values("DATE")
    expected_dates = pd.DatetimeIndex(MIDNIGHTS, tz=tz)
    pd.testing.assert_index_equal(
        dates,
        expected_dates if plain else expected_dates.append(expected_dates),
        # The index's freq (pandas may infer one) and unit are not part of
        # the contract.
        exact=False,
        check_freq=False,
        check_names=False,
    )
    assert dates.tz == df.index.get_level_values("DATE").tz
    assert out.index.names == df.index.names
    if not plain:
        pd.testing.assert_index_equal(out.index.get_level_values("FLDS"), df.index.get_level_values("FLDS"))
    pd.testing.assert_index_equal(out.columns, df.columns)
    assert (out.to_numpy() == df.to_numpy()).all()
    assert out.attrs == df.attrs

    # The caller's frame is untouched, even after the result is written to.
    out.iloc[0, 0] = 99.0
    out.attrs["source"]["vendor"] = "changed"
    pd.testing.assert_frame_equal(df, before)
    pd.testing.assert_index_equal(df.index, before_index, exact=True)
    assert df.attrs == {"source": {"vendor": "x"}}


def test_normalize_daily_index_keeps_missing_dates():
    df = _bars(["2024-03-04 09:30", pd.NaT, "2024-03-05 16:00"])
    out = normalize_daily_index(df)
    expected = pd.DatetimeIndex(["2024-03-04", pd.NaT, "2024-03-05"] * 2)
    pd.testing.assert_index_equal(
        out.index.get_level_values("DATE"), expected, exact=False, check_freq=False, check_names=False
    )


@pytest.mark.parametrize("plain", [False, True], ids=["flds-date", "date-only"])
def test_normalize_daily_index_parses_non_datetime_dates(plain):
    df = _bars(RAW_DATES, plain=plain)
    as_text = df.index.get_level_values("DATE").strftime("%Y-%m-%d %H:%M:%S")
    if plain:
        df.index = pd.Index(as_text, name="DATE")
    else:
        fields = df.index.get_level_values("FLDS")
        df.index = pd.MultiIndex.from_arrays([fields, as_text], names=["FLDS", "DATE"])

    dates = normalize_daily_index(df).index.get_level_values("DATE")
    assert list(dates) == [pd.Timestamp(d) for d in MIDNIGHTS] * (1 if plain else 2)


def test_normalize_daily_index_lets_pandas_reject_garbage_dates():
    df = pd.DataFrame({"AAA": [1.0, 2.0]}, index=pd.Index(["2024-03-01", "not a date"], name="DATE"))
    with pytest.raises(ValueError):
        normalize_daily_index(df)


@pytest.mark.parametrize("plain", [False, True], ids=["flds-date", "date-only"])
def test_normalize_daily_index_needs_the_named_date_level(plain):
    with pytest.raises(KeyError, match="DATETIME"):
        normalize_daily_index(_bars(RAW_DATES, plain=plain), date_level="DATETIME")


def _rebuilt_from_every_row(df, date_level="DATE"):
    """The straightforward normalisation, which rebuilds the index from one
    converted date per row (and merges rows without a word): the model whose
    results the rebuild from levels and codes must equal."""
    index = df.index
    if not isinstance(index, pd.MultiIndex):
        return df.set_axis(_at_midnight(index), axis="index")
    pos = index.names.index(date_level)
    arrays = [index.get_level_values(i) for i in range(index.nlevels)]
    arrays[pos] = _at_midnight(index.levels[pos]).take(index.codes[pos], allow_fill=True, fill_value=pd.NaT)
    return df.set_axis(pd.MultiIndex.from_arrays(arrays, names=index.names), axis="index")


def _rows(index):
    return pd.DataFrame({"AAA": np.arange(len(index), dtype=float)}, index=index)


def _by_field(dates, fields=FIELDS):
    return pd.MultiIndex.from_product([fields, dates], names=["FLDS", "DATE"])


NY = "America/New_York"
TEXT_DATES = ["2024-03-01 16:00:00", "2024-03-04 09:30:15", "2024-03-05 23:59:59"]
# Around New York's clock changes: the spring day has no 02:30, the autumn day
# has 01:30 twice (both are here); their midnights exist once.
DST_STAMPS = pd.DatetimeIndex(
    ["2024-03-09 21:00", "2024-03-10 07:30", "2024-11-03 05:30", "2024-11-03 06:30", "2024-11-04 17:00"], tz="UTC"
).tz_convert(NY)
FROM_ROWS = {
    "naive": _by_field(pd.DatetimeIndex(RAW_DATES)),
    "tz-aware": _by_field(pd.DatetimeIndex(RAW_DATES, tz="Asia/Tokyo")),
    "dst-days": _by_field(DST_STAMPS[[0, 1, 2, 4]]),
    "second-unit": _by_field(pd.date_range("2300-01-01 16:00", periods=3, freq="D", unit="s")),
    "midnight-already": _by_field(pd.DatetimeIndex(MIDNIGHTS)),
    "empty": _by_field(pd.DatetimeIndex([])),
    "missing-codes": pd.MultiIndex.from_arrays(
        [FIELDS * 2, pd.DatetimeIndex(["2024-03-04 09:30", pd.NaT, pd.NaT, "2024-03-05 16:00"])], names=["FLDS", "DATE"]
    ),
    # Values of the level that pandas reads as NaT, beside a missing one: all
    # are rows without a date.
    "text-with-nat": pd.MultiIndex.from_arrays(
        [FIELDS * 2, ["2024-03-04 09:30:00", "NaT", "", None]], names=["FLDS", "DATE"]
    ),
    "unused-levels": _by_field(pd.DatetimeIndex(RAW_DATES))[[1, 2]],
    "unsorted-levels": pd.MultiIndex(
        levels=[FIELDS[::-1], pd.DatetimeIndex(RAW_DATES[::-1])], codes=[[0, 0, 1], [2, 0, 1]], names=["FLDS", "DATE"]
    ),
    "text": pd.MultiIndex.from_arrays([FIELDS * 3, TEXT_DATES * 2], names=["FLDS", "DATE"]),
    "text-with-offsets": pd.MultiIndex.from_arrays(
        [FIELDS, ["2024-03-04T23:30:00+09:00", "2024-03-05T00:30:00+09:00"]], names=["FLDS", "DATE"]
    ),
    "epoch-nanoseconds": pd.MultiIndex.from_arrays(
        [FIELDS, pd.DatetimeIndex(RAW_DATES[:2]).as_unit("ns").asi8], names=["FLDS", "DATE"]
    ),
    "date-last-of-three": pd.MultiIndex.from_product(
        [FIELDS, ["AAA", "BBB"], pd.DatetimeIndex(RAW_DATES, tz=NY)], names=["FLDS", "ID", "DATE"]
    ),
    "plain": pd.DatetimeIndex(RAW_DATES, name="DATE"),
    "plain-tz-aware": DST_STAMPS[[0, 1, 2, 4]].rename("DATE"),
    "plain-text": pd.Index(TEXT_DATES, name="DATE"),
}


@pytest.mark.parametrize("index", FROM_ROWS.values(), ids=FROM_ROWS.keys())
def test_normalize_daily_index_equals_the_rebuild_from_every_row(index):
    df = _rows(index)
    out = normalize_daily_index(df)
    expected = _rebuilt_from_every_row(df)
    pd.testing.assert_frame_equal(out, expected, check_index_type=True)
    assert out.index.equals(expected.index)
    if isinstance(index, pd.MultiIndex):
        # Same zone and unit, and the missing dates missing in the codes too.
        assert [lev.dtype for lev in out.index.levels] == [lev.dtype for lev in expected.index.levels]
        for got, want in zip(out.index.codes, expected.index.codes):
            np.testing.assert_array_equal(got == -1, want == -1)


def _merge_message(first, second):
    return (
        f"normalising level 'DATE' would merge rows: {first} and {second} fall on one date; "
        "these look like intraday bars; pass their frequency"
    )


MINUTES = pd.date_range("2024-03-04 09:30", periods=30, freq="min")
MERGES = {
    # daily bars that pass
    "daily-at-varying-times": (_by_field(pd.DatetimeIndex(RAW_DATES)), None),
    "ids-closing-at-different-times": (
        pd.MultiIndex.from_arrays(
            [pd.DatetimeIndex(["2024-03-04 16:00", "2024-03-04 16:30", "2024-03-05 16:00"]), ["AAA", "BBB", "AAA"]],
            names=["DATE", "ID"],
        ),
        None,
    ),
    "one-date-in-different-fields": (
        pd.MultiIndex.from_arrays([FIELDS, ["2024-03-04 09:30", "2024-03-04 16:00"]], names=["FLDS", "DATE"]),
        None,
    ),
    "existing-duplicates": (
        pd.MultiIndex.from_arrays(
            [["PX_LAST", "PX_LAST", "PX_VOLUME"], ["2024-03-04 09:30:00"] * 2 + ["2024-03-04 16:00:00"]],
            names=["FLDS", "DATE"],
        ),
        None,
    ),
    "plain-existing-duplicates": (pd.DatetimeIndex(TEXT_DATES[:1] * 2 + TEXT_DATES[1:2], name="DATE"), None),
    "plain-missing-dates": (pd.Index([None, "NaT", "2024-03-04 16:00:00"], name="DATE"), None),
    "missing-dates": (
        pd.MultiIndex.from_arrays([FIELDS[:1] * 3, [None, "NaT", "2024-03-04 16:00:00"]], names=["FLDS", "DATE"]),
        None,
    ),
    # intraday bars declared daily
    "minute-bars": (_by_field(MINUTES), ("2024-03-04 09:30:00", "2024-03-04 09:31:00")),
    "minute-bars-tz-aware": (
        _by_field(MINUTES.tz_localize(NY)),
        ("2024-03-04 09:30:00-05:00", "2024-03-04 09:31:00-05:00"),
    ),
    "one-day-twice": (
        _by_field(pd.DatetimeIndex(["2024-03-01 16:00", "2024-03-04 09:30", "2024-03-04 16:00"])),
        ("2024-03-04 09:30:00", "2024-03-04 16:00:00"),
    ),
    "one-day-twice-across-fields": (
        pd.MultiIndex.from_arrays(
            [
                ["PX_LAST", "PX_VOLUME", "PX_LAST"],
                ["2024-03-04 09:30:00", "2024-03-04 12:00:00", "2024-03-04 16:00:00"],
            ],
            names=["FLDS", "DATE"],
        ),
        ("2024-03-04 09:30:00", "2024-03-04 16:00:00"),
    ),
    "autumn-clock-change": (
        _by_field(DST_STAMPS[[2, 3]]),
        ("2024-11-03 01:30:00-04:00", "2024-11-03 01:30:00-05:00"),
    ),
    "duplicates-then-a-merge": (
        pd.MultiIndex.from_arrays(
            [FIELDS[:1] * 3, TEXT_DATES[1:2] * 2 + ["2024-03-04 16:00:00"]], names=["FLDS", "DATE"]
        ),
        ("2024-03-04 09:30:15", "2024-03-04 16:00:00"),
    ),
    "text-minutes": (
        pd.MultiIndex.from_arrays([FIELDS[:1] * 2, ["2024-03-04 09:30", "2024-03-04 09:31"]], names=["FLDS", "DATE"]),
        ("2024-03-04 09:30", "2024-03-04 09:31"),
    ),
    "plain-minute-bars": (MINUTES.rename("DATE"), ("2024-03-04 09:30:00", "2024-03-04 09:31:00")),
    "plain-one-day-twice": (
        pd.DatetimeIndex(["2024-03-04 09:30", "2024-03-05 16:00", "2024-03-04 16:00"], name="DATE"),
        ("2024-03-04 09:30:00", "2024-03-04 16:00:00"),
    ),
}


@pytest.mark.parametrize(("index", "collision"), MERGES.values(), ids=MERGES.keys())
def test_normalize_daily_index_refuses_to_merge_distinct_bars(index, collision):
    df = _rows(index)
    if collision is None:
        pd.testing.assert_frame_equal(normalize_daily_index(df), _rebuilt_from_every_row(df))
        return
    with pytest.raises(ValueError) as excinfo:
        normalize_daily_index(df)
    assert str(excinfo.value) == _merge_message(*collision)


# ------------------------------------------------------------------ metadata

META_CASES = {
    "daily": dict(
        freq="1D", index_semantics="calendar_date", output_tz=None, exchange_tz=None, frame_schema=None
    ),
    "intraday": dict(
        freq="5MIN",
        index_semantics="timestamp",
        output_tz="UTC",
        exchange_tz="America/New_York",
        frame_schema="flds_by_id",
    ),
}
META_KEYS = ["freq", "index_semantics", "output_tz", "exchange_tz", "frame_schema"]


@pytest.mark.parametrize("meta", META_CASES.values(), ids=META_CASES.keys())
@pytest.mark.parametrize(
    "attrs",
    [{}, {"source": {"vendor": "x"}}, {"source": {"vendor": "x"}, "orvane_meta": {"stale": True}}],
    ids=["no-attrs", "other-attrs", "stale-meta"],
)
def test_attach_orvane_meta(meta, attrs):
    df = _bars(RAW_DATES)
    df.attrs = attrs
    before = df.copy(deep=True)
    attrs_before = {k: dict(v) for k, v in df.attrs.items()}
    caller_attrs = df.attrs

    out = attach_orvane_meta(df, **meta)

    assert list(out.attrs["orvane_meta"].items()) == [(k, meta[k]) for k in META_KEYS]
    assert {k: v for k, v in out.attrs.items() if k != "orvane_meta"} == {
        k: v for k, v in attrs_before.items() if k != "orvane_meta"
    }
    pd.testing.assert_frame_equal(out, df, check_flags=False)

    # Writing to the result's attrs must not reach the caller.
    out.attrs["orvane_meta"]["freq"] = "changed"
    out.attrs["added"] = 1
    assert df.attrs is caller_attrs
    assert df.attrs == attrs_before
    pd.testing.assert_frame_equal(df, before)
