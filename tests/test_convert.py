"""One input converted: stamps, time zones, frequencies and missing values, through convert_file."""

import io

import numpy as np
import pandas as pd
import pytest

from orvane_data import extras
from orvane_data.reading import formats, readers
from orvane_data.convert import InputError, Options, convert_file, write_frame

HEADER = "datetime,id,open,high,low,close,volume\n"


def bars(stamps, ids=("AAA",), header=HEADER):
    """A long table: one bar per stamp for each identifier, prices counting up."""
    lines = [header]
    for n, stamp in enumerate(stamps):
        for ident in ids:
            lines.append(f"{stamp},{ident},{n + 1},{n + 2},{n},{n + 1.5},{100 * (n + 1)}\n")
    return "".join(lines)


MINUTES = [f"2026-12-14 09:{m:02d}:00" for m in range(30, 35)]
DAYS = ["2026-12-14", "2026-12-15", "2026-12-16", "2026-12-17", "2026-12-18"]


@pytest.fixture
def convert(tmp_path):
    def run(text, name="bars.csv", **options):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return convert_file(path, Options(**options))

    return run


def stamps_of(converted):
    return converted.frame.index.get_level_values(1).unique()


def meta(converted):
    return converted.frame.attrs["orvane_meta"]


# ---------------------------------------------------------------------------
# Frequencies that contradict the stamps are refused, with what was measured


@pytest.mark.parametrize(
    "text, freq, fragment",
    [
        (bars(MINUTES, ("AAA", "BBB")), "1D", "--freq 1D does not fit the stamps: bars come every 1 minute, "
         "more than once per period of 1D (AAA at 2026-12-14 09:30:00 and 2026-12-14 09:31:00); give --freq 1MIN"),
        (bars(MINUTES), "B", "more than once per period of B"),
        (bars(MINUTES), "W", "more than once per period of W"),
        (bars(MINUTES), "2d", "more than once per period of 2D"),
        (bars(DAYS), "2D", "bars come every 1 day, more than once per period of 2D"),
        (bars(DAYS), "W-FRI", "more than once per period of W-FRI"),
        (bars(["2026-10-30", "2026-11-02", "2026-11-30"]), "ME", "more than once per period of ME "
         "(AAA at 2026-11-02 00:00:00 and 2026-11-30 00:00:00)"),
        (bars(DAYS), "5MIN", "--freq 5MIN does not fit the stamps: every stamp is at midnight, so the bars are "
         "daily (bars come every 1 day); give --freq 1D or leave it out"),
        (bars(MINUTES), "5MIN", "bars come every 1 minute, AAA at 2026-12-14 09:30:00 and 2026-12-14 09:31:00 "
         "are 1 minute apart, closer than 5MIN; give --freq 1MIN or leave it out"),
        # two bars of one day among daily bars: no frequency fits without a word
        (bars([f"2026-12-{d} 16:00" for d in (14, 15, 16)] + ["2026-12-17 09:30", "2026-12-17 16:00"]), None,
         "cannot settle the bar frequency: bars come every 1 day, more than once per period of 1D "
         "(AAA at 2026-12-17 09:30:00 and 2026-12-17 16:00:00)"),
        (bars(["2026-12-14 09:30", "2026-12-14 09:35", "2026-12-14 09:40", "2026-12-14 09:41"]), None,
         "cannot settle the bar frequency: bars come every 5 minutes, AAA at 2026-12-14 09:40:00 and "
         "2026-12-14 09:41:00 are 1 minute apart, closer than 5MIN; give --freq 1MIN"),
    ],
)
def test_freq_contradicting_the_stamps_is_refused(convert, text, freq, fragment):
    with pytest.raises(InputError) as info:
        convert(text, freq=freq)
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    "stamps, freq, expected_freq, level",
    [
        (DAYS, "B", "B", "DATE"),
        (DAYS, "1D", "1D", "DATE"),
        (DAYS[::2], "2D", "2D", "DATE"),
        (["2026-12-04", "2026-12-11", "2026-12-17"], "W-FRI", "W-FRI", "DATE"),  # a Thursday in a holiday week
        (["2026-10-30", "2026-11-30", "2026-12-31"], "ME", "ME", "DATE"),
        ([f"2026-12-14 {h}:00" for h in (10, 11, 13)], "1H", "1H", "DATETIME"),  # a gap is no contradiction
        (MINUTES[::2], "1MIN", "1MIN", "DATETIME"),
        (DAYS, None, "1D", "DATE"),
        (MINUTES, None, "1MIN", "DATETIME"),
        ([f"2026-12-{d} 16:00" for d in (14, 15, 16)], None, "1D", "DATE"),
    ],
)
def test_freq_that_fits(convert, stamps, freq, expected_freq, level):
    converted = convert(bars(stamps), freq=freq)
    assert meta(converted)["freq"] == expected_freq
    assert converted.frame.index.names == ["FLDS", level]


# ---------------------------------------------------------------------------
# Time zones

DST = ["2026-03-06 15:59:00-05:00", "2026-03-06 16:00:00-05:00", "2026-03-09 09:30:00-04:00"]


@pytest.mark.parametrize(
    "stamps, options, expected",
    [
        # offsets that change across a clock change: instants, in UTC without --output-tz
        (DST, {}, ["2026-03-06 20:59:00+00:00", "2026-03-06 21:00:00+00:00", "2026-03-09 13:30:00+00:00"]),
        (DST, {"freq": "1MIN", "output_tz": "America/New_York"},
         ["2026-03-06 15:59:00-05:00", "2026-03-06 16:00:00-05:00", "2026-03-09 09:30:00-04:00"]),
        # one offset throughout: kept, and converted on request
        (MINUTES[:2], {"output_tz": "UTC", "exchange_tz": "America/New_York"},
         ["2026-12-14 14:30:00+00:00", "2026-12-14 14:31:00+00:00"]),
        ([s + "-05:00" for s in MINUTES[:2]], {}, ["2026-12-14 09:30:00-05:00", "2026-12-14 09:31:00-05:00"]),
        ([s + "Z" for s in MINUTES[:2]], {"output_tz": "Asia/Tokyo"},
         ["2026-12-14 18:30:00+09:00", "2026-12-14 18:31:00+09:00"]),
        ([s.replace(" ", "T") + "z" for s in MINUTES[:2]], {"exchange_tz": "America/New_York", "output_tz": "UTC"},
         ["2026-12-14 09:30:00+00:00", "2026-12-14 09:31:00+00:00"]),  # a lower-case z is UTC too
        # naive stamps and no --output-tz: left as written, the zone recorded
        (MINUTES[:2], {"exchange_tz": "America/New_York"}, ["2026-12-14 09:30:00", "2026-12-14 09:31:00"]),
    ],
)
def test_intraday_stamps_are_instants_converted_to_output_tz(convert, stamps, options, expected):
    converted = convert(bars(stamps), **options)
    assert [str(stamp) for stamp in stamps_of(converted)] == expected
    assert meta(converted)["output_tz"] == options.get("output_tz")


@pytest.mark.parametrize(
    "stamps, options",
    [
        (DAYS[:3], {"output_tz": "Asia/Tokyo"}),
        (DAYS[:3], {"output_tz": "UTC", "exchange_tz": "America/New_York"}),
        ([d + " 16:00:00-05:00" for d in DAYS[:3]], {"output_tz": "Asia/Tokyo"}),
        # east of UTC: local midnight is the previous day in UTC, and must not become it
        ([d + "T00:00:00+09:00" for d in DAYS[:3]], {"output_tz": "UTC"}),
        (["2026-03-06T00:00:00+09:00", "2026-03-07T00:00:00+10:00", "2026-03-08T00:00:00+10:00"], {}),
    ],
)
def test_daily_dates_are_never_shifted(convert, stamps, options):
    converted = convert(bars(stamps), **options)
    assert converted.frame.index.names[1] == "DATE"
    expected = [s[:10] for s in stamps]
    assert [d.strftime("%Y-%m-%d") for d in stamps_of(converted)] == expected
    assert stamps_of(converted).tz is None
    assert meta(converted)["output_tz"] == options.get("output_tz")


def test_each_identifier_keeps_the_dates_it_wrote_when_instants_coincide(convert):
    # AAA's 23:00 at -05:00 is BBB's 05:00 at +01:00 on the next day: one
    # instant, two dates.
    text = HEADER + "".join(
        f"{stamp},{ident},{n},{n},{n},{n},100\n"
        for n, (stamp, ident) in enumerate([
            ("2026-12-14T23:00:00-05:00", "AAA"), ("2026-12-15T23:00:00-05:00", "AAA"),
            ("2026-12-15T05:00:00+01:00", "BBB"), ("2026-12-16T05:00:00+01:00", "BBB"),
        ], start=1))
    close = convert(text).frame.loc["PX_LAST"]
    assert [d.strftime("%Y-%m-%d") for d in close.index] == ["2026-12-14", "2026-12-15", "2026-12-16"]
    assert close["AAA"].tolist()[:2] == [1.0, 2.0] and close["BBB"].tolist()[1:] == [3.0, 4.0]
    assert close["AAA"].isna().tolist() == [False, False, True]


@pytest.mark.parametrize(
    "stamps, options, fragment",
    [
        (MINUTES, {"output_tz": "UTC"}, "--output-tz UTC: the stamps in column 'datetime' have no UTC offset; "
         "give --exchange-tz with the one zone they are in"),
        (MINUTES, {"output_tz": "UTC", "exchange_tz": "AAA=America/New_York"}, "give --exchange-tz with the one zone"),
        (["2026-03-08 01:59:00", "2026-03-08 02:30:00"], {"output_tz": "UTC", "exchange_tz": "America/New_York"},
         "--exchange-tz America/New_York: "),
        ([MINUTES[0] + "-05:00", MINUTES[1]], {}, "column 'datetime' mixes stamps with a UTC offset "
         "('2026-12-14 09:30:00-05:00') and without one ('2026-12-14 09:31:00')"),
        ([MINUTES[0], MINUTES[1] + "Z"], {}, "mixes stamps with a UTC offset ('2026-12-14 09:31:00Z')"),
        # offsets that change, and one stamp without: it must not pass for UTC
        ([DST[0], DST[2], "2026-03-09 09:35:00"], {}, "without one ('2026-03-09 09:35:00')"),
    ],
)
def test_zone_problems_are_refused(convert, stamps, options, fragment):
    with pytest.raises(InputError) as info:
        convert(bars(stamps), **options)
    assert fragment in str(info.value)


# ---------------------------------------------------------------------------
# Numbers and dates

EPOCH_DAYS = [1_765_670_400 + 86_400 * n for n in range(3)]  # 2025-12-14, -15, -16 at midnight UTC


@pytest.mark.parametrize(
    "values, options, expected",
    [
        (EPOCH_DAYS, {}, ["2025-12-14", "2025-12-15", "2025-12-16"]),
        ([v * 1000 for v in EPOCH_DAYS], {}, ["2025-12-14", "2025-12-15", "2025-12-16"]),
        ([v * 10**6 for v in EPOCH_DAYS], {}, ["2025-12-14", "2025-12-15", "2025-12-16"]),
        ([v * 10**9 for v in EPOCH_DAYS], {}, ["2025-12-14", "2025-12-15", "2025-12-16"]),
        ([f"{v}.0" for v in EPOCH_DAYS], {"epoch_unit": "s"}, ["2025-12-14", "2025-12-15", "2025-12-16"]),
        # midnight in Tokyo is 15:00 the day before in UTC; its calendar date is Tokyo's
        ([v - 9 * 3600 for v in EPOCH_DAYS], {"exchange_tz": "Asia/Tokyo"}, ["2025-12-14", "2025-12-15", "2025-12-16"]),
        ([EPOCH_DAYS[0] + 60 * n for n in range(3)], {},
         ["2025-12-14 00:00:00+00:00", "2025-12-14 00:01:00+00:00", "2025-12-14 00:02:00+00:00"]),
        ([EPOCH_DAYS[0] + 60 * n for n in range(3)], {"output_tz": "America/New_York"},
         ["2025-12-13 19:00:00-05:00", "2025-12-13 19:01:00-05:00", "2025-12-13 19:02:00-05:00"]),
        ([(EPOCH_DAYS[0] + 60 * n) * 10**9 + 123 for n in range(2)], {},  # nanoseconds kept exactly
         ["2025-12-14 00:00:00.000000123+00:00", "2025-12-14 00:01:00.000000123+00:00"]),
    ],
)
def test_numeric_stamps_are_epoch_times(convert, values, options, expected):
    converted = convert(bars(values, header=" Timestamp ,id,open,high,low,close,volume\n"), **options)
    shown = [d.strftime("%Y-%m-%d") if converted.frame.index.names[1] == "DATE" else str(d) for d in stamps_of(converted)]
    assert shown == expected


@pytest.mark.parametrize(
    "values, options, fragment",
    [
        ([1, 2, 3], {}, "column 'datetime' holds numbers such as '1' that are neither YYYYMMDD dates nor epoch "
         "times between 1990 and 2100 in any of the units s, ms, us, ns; give --epoch-unit"),
        ([EPOCH_DAYS[0], EPOCH_DAYS[0] * 1000], {}, "column 'datetime' holds epoch times in s such as '1765670400' "
         "and also '1765670400000', which in s is not between 1990 and 2100; give --epoch-unit"),
        # epoch times never take in a YYYYMMDD date, nor YYYYMMDD dates an epoch time
        ([EPOCH_DAYS[0], 20261215], {}, "such as '1765670400' and also '20261215', which in s is not between"),
        ([20261214, EPOCH_DAYS[0]], {}, "column 'datetime' holds YYYYMMDD dates such as '20261214' and also "
         "'1765670400', which is no such date"),
        ([20261214, 20261232], {}, "and also '20261232', which is no such date"),
        (["19991110.0", "19991111.5"], {}, "and also '19991111.5', which is no such date"),  # a fraction is no date
        (["19991110.5", "19991111.5"], {}, "holds numbers such as '19991110.5' that are neither YYYYMMDD dates"),
        ([20261214, 20261215], {"epoch_unit": "s"}, "--epoch-unit s: column 'datetime' holds YYYYMMDD dates such "
         "as '20261214', which as epoch times would fall in 1970; leave out --epoch-unit"),
        ([EPOCH_DAYS[0], "2026-12-15"], {}, "column 'datetime' holds numbers (epoch times or YYYYMMDD dates) and "
         "also '2026-12-15'"),
        (DAYS, {"epoch_unit": "s"}, "--epoch-unit s: column 'datetime' holds text such as '2026-12-14', not numbers"),
        ([10**17, 10**17 + 1], {"epoch_unit": "s"}, "out of range for epoch times in s"),
    ],
)
def test_numeric_stamps_that_are_no_clear_epoch_are_refused(convert, values, options, fragment):
    with pytest.raises(InputError) as info:
        convert(bars(values), **options)
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    "stamps, dayfirst, expected",
    [
        (["01/12/2026", "02/12/2026"], True, ["2026-12-01", "2026-12-02"]),
        (["01/12/2026", "02/12/2026"], False, ["2026-01-12", "2026-02-12"]),
        (["12/12/2026", "13/12/2026"], None, ["2026-12-12", "2026-12-13"]),  # 13 cannot be a month
        (["12/12/2026", "12/13/2026"], None, ["2026-12-12", "2026-12-13"]),
        (["01.12.2026", "02.12.2026"], True, ["2026-12-01", "2026-12-02"]),
        (["01 12 2026", "02 12 2026"], True, ["2026-12-01", "2026-12-02"]),
        (["01 12 2026", "02 12 2026"], False, ["2026-01-12", "2026-02-12"]),
        (["2026-12-01", "2026-12-02"], True, ["2026-12-01", "2026-12-02"]),  # ISO dates are not affected
        (["01/12/2026 09:30", "01/12/2026 09:31"], True, ["2026-12-01 09:30:00", "2026-12-01 09:31:00"]),
    ],
)
def test_day_first_dates(convert, stamps, dayfirst, expected):
    converted = convert(bars(stamps), dayfirst=dayfirst)
    shown = [d.strftime("%Y-%m-%d") if converted.frame.index.names[1] == "DATE" else str(d) for d in stamps_of(converted)]
    assert shown == expected


@pytest.mark.parametrize(
    "stamps, dayfirst, fragment",
    [
        (["01/12/2026", "02/12/2026"], None, "column 'datetime': dates such as '01/12/2026' read both day-first "
         "and month-first; give --dayfirst or --no-dayfirst"),
        (["01 12 2026", "02 12 2026"], None, "dates such as '01 12 2026' read both day-first and month-first"),
        (["12/12/2026", "13/12/2026"], False, "'13/12/2026' can only be day-first; give --dayfirst"),
        (["12/12/2026", "12/13/2026"], True, "'12/13/2026' can only be month-first; give --no-dayfirst"),
        (["2026-12-14", "yesterday"], None, "column 'datetime' cannot be read as dates: 'yesterday' is not a date or "
         "time like '2026-12-14'"),
    ],
)
def test_dates_that_read_two_ways_or_none_are_refused(convert, stamps, dayfirst, fragment):
    with pytest.raises(InputError) as info:
        convert(bars(stamps), dayfirst=dayfirst)
    message = str(info.value)
    assert fragment in message
    assert "\n" not in message and not message.endswith(":")


# ---------------------------------------------------------------------------
# Missing values, layout, the two readers


def test_missing_prices_stay_missing_and_are_counted(convert, reader):
    text = HEADER + (
        "2026-12-14,AAA,1,2,0.5,,100\n"
        "2026-12-14,BBB,1,2,0.5,1.5,\n"
        "2026-12-15,AAA,NA,2,0.5,1.5,100\n"
        "2026-12-15,BBB,1,2,0.5,1.5,100\n"
        "2026-12-16,AAA,1,2,0.5,1.5,100\n"
    )
    converted = convert(text)
    frame = converted.frame
    assert converted.missing == 3 and converted.bars == 5 and converted.identifiers == 2
    assert np.isnan(frame.loc[("PX_LAST", pd.Timestamp("2026-12-14")), "AAA"])
    assert np.isnan(frame.loc[("PX_VOLUME", pd.Timestamp("2026-12-14")), "BBB"])
    assert np.isnan(frame.loc[("PX_OPEN", pd.Timestamp("2026-12-15")), "AAA"])
    assert np.isnan(frame.loc[("PX_LAST", pd.Timestamp("2026-12-16")), "BBB"])  # a hole: no bar
    assert frame.loc[("PX_LAST", pd.Timestamp("2026-12-15")), "AAA"] == 1.5
    assert frame.dtypes.eq(np.float64).all()


def test_both_readers_give_the_same_frame(convert, monkeypatch):
    text = bars(["2026-12-16", "2026-12-14", "2026-12-15"], ("BBB", "001", "NA")).replace(",3.5,", ",,")
    with_arrow = convert(text)
    monkeypatch.setattr(extras, "have_pyarrow", lambda: False)
    with_pandas = convert(text)
    pd.testing.assert_frame_equal(with_arrow.frame, with_pandas.frame)
    assert list(with_arrow.frame.columns) == ["001", "BBB", "NA"]  # identifiers are names, never numbers or missing
    assert with_arrow.missing == with_pandas.missing == 3


def test_unsorted_input_gives_sorted_stamps_and_identifiers(convert, reader):
    text = HEADER + (
        "2026-12-15 09:31:00,BBB,2,3,1,2.5,200\n"
        "2026-12-14 09:30:00-05:00,AAA,1,2,0,1.5,100\n"
    ).replace("09:31:00,", "09:31:00-05:00,")
    frame = convert(text, freq="1MIN").frame
    assert list(frame.columns) == ["AAA", "BBB"]
    assert list(frame.index.get_level_values("FLDS").unique()) == ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]
    assert frame.loc[("PX_LAST", pd.Timestamp("2026-12-15 09:31-05:00")), "BBB"] == 2.5


def test_identifiers_written_with_blanks_around_them_are_one_instrument(convert, reader):
    text = HEADER.replace("datetime", "date") + "".join(
        f"2026-12-{14 + n},{ident},{n},{n},{n},{n},100\n" for n, ident in enumerate(["AAA", "AAA ", " AAA", "BBB"]))
    frame = convert(text).frame
    assert list(frame.columns) == ["AAA", "BBB"]
    close = frame.loc["PX_LAST"]
    assert close["AAA"].iloc[:3].tolist() == [0.0, 1.0, 2.0] and close["AAA"].isna().tolist() == [False] * 3 + [True]


def test_equal_instants_written_differently_are_one_stamp(convert):
    text = HEADER + "2026-12-14 09:30:00-05:00,AAA,1,2,0,1.5,100\n2026-12-14 14:30:00Z,AAA,1,2,0,1.5,100\n"
    with pytest.raises(InputError, match="more than one bar for AAA at 2026-12-14 14:30:00"):
        convert(text)


# ---------------------------------------------------------------------------
# Files as vendors export them: one instrument per file, numeric calendar dates


def write_export(path, header, rows):
    """A per-instrument file: CSV (plain or compressed, by the name) or Parquet."""
    frame = pd.DataFrame(rows, columns=header)
    if path.suffix == ".parquet":
        frame.to_parquet(path)
    else:
        frame.to_csv(path, index=False)
    return path


ADJ_CLOSE_HEADER = ["Date", "Open", "High", "Low", "Close", "Adj Close", "Volume"]
AMOUNT_HEADER = ["date", "amount", "close", "high", "low", "open", "volume"]
CLOSES = [10.5, 10.75, 11.0]

# (file name, header, the three date values as written, options, identifier, columns left out)
EXPORTS = [
    ("ORVG.csv", ADJ_CLOSE_HEADER, ["2004-08-17", "2004-08-18", "2004-08-19"], {}, "ORVG", ["Adj Close"]),
    ("ORVH.csv.gz", AMOUNT_HEADER, [20040817, 20040818, 20040819], {}, "ORVH", ["amount"]),
    ("000042.csv", AMOUNT_HEADER, ["20040817.0", "20040818.0", "20040819.0"], {}, "000042", ["amount"]),
    ("ORV.B.csv", ADJ_CLOSE_HEADER, [20040817.0, 20040818.0, 20040819.0], {}, "ORV.B", ["Adj Close"]),
    ("orvj.parquet", AMOUNT_HEADER, [20040817, 20040818, 20040819], {}, "orvj", ["amount"]),
    ("orvk.parquet", ADJ_CLOSE_HEADER, [20040817.0, 20040818.0, 20040819.0], {}, "orvk", ["Adj Close"]),
    ("export.csv", ["date", "open", "high", "low", "close", "volume", "adjClose"],
     [20040817, 20040818, 20040819], {"id": "ORVL"}, "ORVL", ["adjClose"]),
    ("ORVM.CSV", ADJ_CLOSE_HEADER, [20040817, 20040818, 20040819], {"exchange_tz": "Asia/Tokyo", "output_tz": "UTC"},
     "ORVM", ["Adj Close"]),
    # the epoch inference is not in the way of YYYYMMDD dates, whatever their span
    ("ORVN.csv", ADJ_CLOSE_HEADER, [19900102, 20040818, 20991231], {}, "ORVN", ["Adj Close"]),
]


@pytest.mark.parametrize("name, header, dates, options, ident, left_out", EXPORTS, ids=[e[0] for e in EXPORTS])
def test_vendor_exports_give_calendar_dates_and_their_instrument(tmp_path, reader, name, header, dates, options,
                                                                 ident, left_out):
    if reader == "pandas" and name.endswith(".parquet"):
        pytest.skip("Parquet is read with pyarrow only")
    rows = []
    for date, close in zip(dates, CLOSES):
        values = {"open": close - 0.25, "high": close + 0.5, "low": close - 0.5, "close": close, "volume": 1000,
                  "adj close": close / 2, "adjclose": close / 2, "amount": close * 1000}
        rows.append([date if column.lower() == "date" else values[column.lower()] for column in header])
    converted = convert_file(write_export(tmp_path / name, header, rows), Options(**options))
    frame = converted.frame
    assert list(frame.columns) == [ident] and frame.columns.name == "ID"
    assert frame.index.names == ["FLDS", "DATE"] and meta(converted)["index_semantics"] == "calendar_date"
    expected = [str(pd.Timestamp(str(d).replace(".0", ""))).split()[0] for d in dates]
    assert [d.strftime("%Y-%m-%d") for d in stamps_of(converted)] == expected
    assert frame.xs("PX_LAST")[ident].tolist() == CLOSES  # the close, never the adjusted close
    assert list(frame.index.get_level_values("FLDS").unique()) == ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST",
                                                                    "PX_VOLUME"]
    assert (converted.identifiers, converted.left_out) == (1, left_out)
    assert converted.id_from == ("--id" if "id" in options else "the file name")


@pytest.mark.parametrize(
    "name, expected",
    [("ORVG.csv", "ORVG"), ("ORVG.csv.gz", "ORVG"), ("ORVG.CSV.ZST", "ORVG"), ("orvg.parquet", "orvg"),
     ("ORV.B.csv", "ORV.B"), ("ORV.B", "ORV.B"), ("ORVG.txt", "ORVG"), ("ORVG.tsv.gz", "ORVG"), ("ORVG.json", "ORVG.json"), (".csv", ".csv"),
     ("/data/exports/ORVG.pq", "ORVG")],
)
def test_the_identifier_of_a_file_is_its_name_without_the_data_suffix(name, expected):
    assert formats.stem(name) == expected


@pytest.mark.parametrize(
    "text, options, fragment",
    [
        (bars(DAYS), {"id": "ORVG"}, "bars.csv: --id ORVG is for a file without an identifier column, and this one "
         "has 'id'; leave out --id"),
        (bars(DAYS).replace("datetime,id,", "datetime,code,"), {"id": "ORVG", "id_column": "code"},
         "--id names the instrument of a file without an identifier column and --id-column names that column"),
        (bars(DAYS).replace("datetime,id,", "datetime,code,"), {"id": " "}, "--id: no identifier given"),
        # several instruments in a file whose identifier column is not recognised: named by their texts,
        # whether they share dates or not (one after the other would otherwise merge into one unseen)
        (bars(DAYS, ("AAA", "BBB")).replace("datetime,id,", "datetime,code,"), {},
         "bars.csv: the file has no identifier column, so it is read as one instrument (bars, from the file "
         "name), but column 'code' holds 2 different texts such as 'AAA' and 'BBB': give --id-column 'code' if "
         "it names the instruments, or --id NAME if the file is one instrument"),
        (bars(DAYS[:2], ("AAA",)).replace("datetime,id,", "datetime,code,") + bars(DAYS[2:], ("BBB",), header=""),
         {}, "column 'code' holds 2 different texts such as 'AAA' and 'BBB'"),
        # ... and by the duplicate bars where they are numbers
        (bars(DAYS, ("1001", "1002")).replace("datetime,id,", "datetime,code,"), {},
         "bars.csv: more than one bar for bars at 2026-12-14 00:00:00 (the one identifier of the file comes from "
         "the file name; a file of several instruments needs its identifier column: give --id-column)"),
        (HEADER.replace("id,", "") + "2026-12-14,,,,,\n2026-12-15,null,null,null,null,0\n", {},
         "bars.csv: no bars (the prices of every row are empty)"),
    ],
)
def test_one_instrument_per_file_refusals(convert, text, options, fragment):
    with pytest.raises(InputError) as info:
        convert(text, **options)
    assert fragment in str(info.value)


def test_holiday_rows_pass_and_rows_without_prices_are_missing_bars(convert, reader):
    text = (
        "Date,Open,High,Low,Close,Adj Close,Volume\n"
        "2026-12-23,10,11,9,10.5,5.25,1000\n"
        "2026-12-24,10.5,10.5,10.5,10.5,5.25,0\n"  # a holiday: no trading, the last price carried
        "2026-12-25,null,null,null,null,null,null\n"  # no bar at all
        "2026-12-28,,,,,,0\n"  # no prices, a volume of 0: no bar either
        "2026-12-29,10.5,11,,10.75,5.4,\n"  # a bar with two empty values
    )
    converted = convert(text, name="ORVG.csv")
    frame = converted.frame["ORVG"]
    assert (converted.bars, converted.missing_bars, converted.missing) == (3, 2, 2)
    holiday = frame.xs(pd.Timestamp("2026-12-24"), level="DATE")
    assert holiday.tolist() == [10.5, 10.5, 10.5, 10.5, 0.0]
    # rows without prices keep their dates and stay as written: empty prices, the volume as it was
    assert frame.xs(pd.Timestamp("2026-12-25"), level="DATE").isna().all()
    assert frame.xs(pd.Timestamp("2026-12-28"), level="DATE").tolist()[-1] == 0.0
    assert len(stamps_of(converted)) == 5
    # whether a row is a bar does not depend on the fields kept
    volume_only = convert(text, name="ORVG.csv", fields="PX_VOLUME")
    assert (volume_only.bars, volume_only.missing_bars, volume_only.missing) == (3, 2, 1)
    assert convert(text, name="ORVG.csv", fields="PX_LAST").missing == 0


# ---------------------------------------------------------------------------
# Every stamp names one instant or one calendar day, every value is a finite
# number or missing: the rest is refused, naming the value and its row


def one_column(column, values, header=HEADER):
    """``bars(DAYS)`` with ``values`` written into ``column`` (its rows in order)."""
    names = header.strip().split(",")
    lines = bars(DAYS[: len(values)], header=header).splitlines()
    out = [lines[0]]
    for line, value in zip(lines[1:], values):
        cells = line.split(",")
        cells[names.index(column)] = value
        out.append(",".join(cells))
    return "\n".join(out) + "\n"


@pytest.mark.parametrize(
    "text, options, fragment",
    [
        *((one_column("datetime", ["2026-12-14", word]), {},
           f"column 'datetime' has empty dates: {word!r} in row 2 reads as no date")
          for word in ("NaT", "NaN", "nan", "None", "null")),
        (one_column("datetime", ["09:30", "09:31"]), {}, "column 'datetime' holds '09:30' in row 1, which has no "
         "calendar day (a time of day alone, or a word such as now)"),
        (one_column("datetime", ["2026-12-14", "now"]), {}, "holds 'now' in row 2, which has no calendar day"),
        (one_column("datetime", ["today"]), {"exchange_tz": "America/New_York"}, "holds 'today' in row 1"),
        (one_column("datetime", ["3-Jan-72", "31-Dec-10"]), {}, "column 'datetime' holds '3-Jan-72' in row 1, whose "
         "year has two digits and no century; give --pivot-year YYYY (--pivot-year 1950 reads 72 as 1972)"),
        (one_column("datetime", ["Jan 15", "Jan 16"]), {}, "column 'datetime' holds 'Jan 15' in row 1, a date "
         "without a year: give a date column that has one, or --date-column naming it"),
        (one_column("datetime", ["9am", "10am"]), {"pivot_year": 1950}, "holds '9am' in row 1, which has no calendar day"),
        *((one_column("datetime", stamps), {}, f"holds a leap second, '2016-12-31 23:59:60' in row {row}")
          for stamps, row in ((["2016-12-31 23:59:59", "2016-12-31 23:59:60"], 2), (["2016-12-31 23:59:60"], 1))),
        *((one_column("close", ["1.5", value]), {}, f"column 'close' holds values that are not finite numbers, such as "
           f"{shown} in row 2") for value, shown in (("1e400", "inf"), ("inf", "inf"), ("-inf", "-inf"),
                                                     ("Infinity", "inf"))),
        *((one_column(column, ["1", value]), {}, f"column '{column}' holds values that are not numbers, such as "
           f"{value!r} in row 2") for column, value in (("close", "true"), ("volume", "false"), ("open", "0x10"))),
    ],
)
def test_stamps_and_values_that_would_be_misread_are_refused(convert, reader, text, options, fragment):
    with pytest.raises(InputError) as info:
        convert(text, **options)
    assert fragment in str(info.value)


def test_two_digit_years_read_in_the_century_pivot_year_gives(convert):
    text = one_column("datetime", ["3-Jan-72", "31-Dec-10", "15-Jun-49"])
    assert [str(d.date()) for d in stamps_of(convert(text, pivot_year=1950))] == [
        "1972-01-03", "2010-12-31", "2049-06-15"]
    assert [d.year for d in stamps_of(convert(text, pivot_year=1900))] == [1910, 1949, 1972]
    with pytest.raises(InputError, match="--pivot-year: expected a year such as 1950, got 50"):
        convert(text, pivot_year=50)


def test_dates_outside_the_nanosecond_range_are_read_at_a_coarser_unit(convert, tmp_path):
    text = one_column("datetime", ["1500-01-04", "1500-01-05", "3000-01-06"])
    dates = stamps_of(convert(text))
    assert [str(d.date()) for d in dates] == ["1500-01-04", "1500-01-05", "3000-01-06"]
    # A Parquet column of such instants, read and written back.
    long = pd.read_csv(io.StringIO(text))
    long["datetime"] = pd.to_datetime(long["datetime"]).astype("datetime64[us]")
    long.to_parquet(tmp_path / "old.parquet")
    converted = convert_file(tmp_path / "old.parquet")
    assert [str(d.date()) for d in stamps_of(converted)] == ["1500-01-04", "1500-01-05", "3000-01-06"]
    write_frame(converted.frame, tmp_path / "out.parquet")
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out.parquet"), converted.frame)


@pytest.mark.parametrize("day", ["1600-01-03", "2300-01-03"])
def test_minute_bars_outside_the_nanosecond_range_settle_their_frequency(convert, day):
    # The last stamp a second off its minute: measured on the minutes it drifts around, in the stamps' own unit.
    text = one_column("datetime", [f"{day} 10:00", f"{day} 10:01", f"{day} 10:02:01"])
    converted = convert(text)
    assert converted.freq == "1MIN" and str(stamps_of(converted)[-1]) == f"{day} 10:02:01"


def test_a_parquet_column_of_booleans_is_no_bar_field(tmp_path):
    long = pd.read_csv(io.StringIO(bars(DAYS[:2])))
    long["volume"] = [True, False]
    long.to_parquet(tmp_path / "flags.parquet")
    with pytest.raises(InputError, match=r"column 'volume' holds values that are not numbers, such as np.True_ in row 1"
                       r"|column 'volume' holds values that are not numbers, such as True in row 1"):
        convert_file(tmp_path / "flags.parquet")


@pytest.mark.parametrize(
    "freq, expected",
    [("W-FRI", "W-FRI"), ("W-MON", "W-MON"), ("BME", "ME"), ("BMS", "MS"), ("QE", "QE"), ("QE-NOV", "QE-NOV"),
     ("QS", "QS"), ("YE", "YE"), ("YS", "YS"), ("B", "1D")],
)
def test_the_frequency_says_what_the_bars_are(convert, freq, expected):
    dates = [str(d.date()) for d in pd.date_range("2000-01-01", periods=12, freq=freq)]
    converted = convert(bars(dates, ("AAA", "BBB")))
    assert meta(converted)["freq"] == converted.freq == expected
    assert meta(converted)["index_semantics"] == "calendar_date"
    # The recorded frequency carries into a concatenation of such frames.
    assert pd.concat([converted.frame, converted.frame]).attrs["orvane_meta"]["freq"] == expected


def test_a_frequency_the_stamps_contradict_suggests_what_they_show(convert):
    with pytest.raises(InputError, match=r"more than once per period of W .*; give --freq 1D or leave it out$"):
        convert(bars(DAYS), freq="W")


def test_a_time_column_is_no_identifier_column(convert):
    text = "Date,Hour,Open,High,Low,Close,Volume\n2026-12-14,09:05:00,1,2,0,1,10\n2026-12-14,09:06:00,1,2,0,1,10\n"
    with pytest.raises(InputError, match=r"column 'Hour' holds times of day such as '09:05:00', not instrument names"):
        convert(text, name="ORVX.csv", id_column="Hour")
    with pytest.raises(InputError, match=r"--id-column 'Time' names the time column, which cannot also be the identifier"):
        convert(text.replace("Hour", "Time"), name="ORVX.csv", id_column="Time")


# ---------------------------------------------------------------------------
# The layouts vendors and tools export


LAYOUT_DIR = __import__("pathlib").Path(__file__).resolve().parent.parent / "examples" / "layouts"


@pytest.mark.parametrize(
    "name, options",
    [
        ("ORVP.txt", {}),
        ("ORVQ.csv", {}),
        ("ORVT.csv", {"sep": ";", "names": "date,open,high,low,close,volume"}),
        ("ORVU.csv", {"skip_rows": 2}),
        ("ORVV.csv", {"sep": ";", "decimal": ",", "thousands": ".", "na_values": "-", "dayfirst": True,
                      "column": "date=Datum,open=Eröffnung,high=Hoch,low=Tief,close=Schluss,volume=Volumen"}),
    ],
)
def test_both_readers_read_the_layouts_alike(monkeypatch, tmp_path, name, options):
    with_arrow = convert_file(LAYOUT_DIR / name, Options(**options)).frame
    # The range reader, with its lines before the data, in ranges of a few bytes.
    monkeypatch.setattr(readers, "SPLIT_BYTES", 0)
    monkeypatch.setattr(readers, "RANGE_BYTES", 16)
    if name != "ORVV.csv":  # quoted values: the whole-file reader
        pd.testing.assert_frame_equal(convert_file(LAYOUT_DIR / name, Options(**options)).frame, with_arrow)
    monkeypatch.setattr(extras, "have_pyarrow", lambda: False)
    pd.testing.assert_frame_equal(convert_file(LAYOUT_DIR / name, Options(**options)).frame, with_arrow)


@pytest.mark.parametrize(
    "text, options, fragment",
    [
        ("Date,Open,High,Low,Close,Adj Close\n2026-12-14,1,2,0,1,0.5\n", {"column": "close=Adj Close"}, None),
        (",open,high,low,close\n0,1,2,0,1\n1,1,2,0,1\n", {}, "missing date column (one of date, datetime, timestamp, "
         "time, date time, or --date-column); the unnamed first column '' holds row numbers"),
        ("Date,Time,Open,High,Low,Close\n2026-12-14 10:00,09:30,1,2,0,1\n", {"time_column": "Time"},
         "--time-column 'Time' is joined to dates alone, but column 'Date' holds more than a calendar date"),
        ("Date,Open,High,Low,Close\n2026-12-14,1,2,0,1\n", {"fields": "PX_VOLUME"}, "--fields: not in the input: PX_VOLUME"),
        ("Date,Open,High,Low,Close\n2026-12-14,1,2,0,1\n", {"column": "close=Close,close=Last"}, "--column: close is given twice"),
        ("Date,Open,High,Low,Close\n2026-12-14,1,2,0,1\n", {"column": "bid=Close"}, "--column: expected FIELD=NAME"),
        ("Date;Open;High;Low;Close\n2026-12-14;1;2;0;\"1,234,567\"\n", {"sep": ";"}, "give --thousands ','"),
        ("Date;Open;High;Low;Close\n2026-12-14;1;2;0;\"1,234\"\n", {"sep": ";"}, "give --decimal ',' if it is a decimal comma, or --thousands ','"),
    ],
)
def test_naming_columns_and_their_refusals(convert, text, options, fragment):
    if fragment is None:
        converted = convert(text, name="ORVX.csv", **options)
        assert converted.frame.loc[("PX_LAST", "2026-12-14"), "ORVX"] == 0.5
        return
    with pytest.raises(InputError) as info:
        convert(text, name="ORVX.csv", **options)
    assert fragment in str(info.value)


@pytest.mark.parametrize(
    "stamps, options",
    [
        # A few seconds off a whole minute: minute bars, with their stamps as written.
        (["10:00:00", "10:00:59", "10:02:00", "10:03:01", "10:04:00"], []),
        (["10:00:00", "10:00:59", "10:02:00", "10:03:01", "10:04:00"], ["--freq", "1MIN"]),
        (["10:00:02", "10:00:58", "10:02:03", "10:03:00", "10:03:57"], []),
    ],
)
def test_stamps_that_drift_around_whole_minutes_are_minute_bars(tmp_path, stamps, options):
    path = tmp_path / "drift.csv"
    path.write_text("datetime,open,high,low,close\n" + "".join(f"2026-01-05 {stamp},1,2,0,1\n" for stamp in stamps))
    from orvane_data._cli import build_parser
    from orvane_data.reading.options import options_from

    converted = convert_file(path, options_from(build_parser().parse_intermixed_args(options)))
    assert converted.freq == "1MIN"
    written = converted.frame.index.get_level_values("DATETIME").unique()
    assert [str(stamp.time()) for stamp in written] == stamps


def test_stamps_further_off_whole_minutes_are_no_minute_bars(tmp_path):
    path = tmp_path / "odd.csv"
    path.write_text("datetime,open,high,low,close\n" + "".join(
        f"2026-01-05 {stamp},1,2,0,1\n" for stamp in ("10:00:00", "10:00:40", "10:02:00", "10:03:20")))
    with pytest.raises(InputError, match="--freq 1MIN does not fit the stamps"):
        convert_file(path, Options(freq="1MIN"))


@pytest.mark.parametrize("freq, ending", [(None, "; give --freq"), ("1MIN", "; give another --freq")])
def test_two_drifting_stamps_on_one_minute_are_named_by_how_far_apart_they_were_written(tmp_path, freq, ending):
    path = tmp_path / "clash.csv"
    path.write_text("datetime,open,high,low,close\n" + "".join(
        f"2026-01-05 {stamp},1,2,0,1\n" for stamp in ("10:00:00", "10:00:58", "10:01:02", "10:02:00", "10:03:00")))
    with pytest.raises(InputError) as info:
        convert_file(path, Options(freq=freq))
    assert str(info.value).endswith(
        "clash at 2026-01-05 10:00:58 and 2026-01-05 10:01:02 are 4 seconds apart, closer than 1MIN" + ending)
