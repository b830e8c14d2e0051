"""Wide files: several instruments side by side, one column per symbol and field, converted in one run."""

import re
import shlex
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from orvane_data._cli import main
from orvane_data.convert import Options, convert_file

README = Path(__file__).resolve().parents[1] / "README.md"
NAN = float("nan")

# (date, symbol, open, high, low, close, volume): ETH starts a day late and
# misses a close, SOL has no volume column.
BARS = [
    ("2026-12-14", "BTC", 100.0, 110.0, 95.0, 105.0, 1000.0),
    ("2026-12-15", "BTC", 105.0, 112.0, 101.0, 111.0, 1200.0),
    ("2026-12-16", "BTC", 111.0, 115.0, 108.0, 109.0, 900.0),
    ("2026-12-15", "ETH", 50.0, 52.0, 49.0, 51.0, 300.0),
    ("2026-12-16", "ETH", 51.0, 53.0, 50.0, NAN, 310.0),
    ("2026-12-14", "SOL", 10.0, 11.0, 9.0, 10.5, None),
    ("2026-12-15", "SOL", 10.5, 11.5, 10.0, 11.0, None),
    ("2026-12-16", "SOL", 11.0, 12.0, 10.5, 11.8, None),
]
FIELDS = ("open", "high", "low", "close", "volume")
DATES = ["2026-12-14", "2026-12-15", "2026-12-16"]


def cell(value):
    return "" if value is None or value != value else repr(value)


def wide_text(name, dates=DATES, bars=BARS, first="Date"):
    """The bars as a wide CSV file, each column named by ``name(symbol, field)``."""
    symbols = list(dict.fromkeys(bar[1] for bar in bars))
    columns = [(symbol, field) for symbol in symbols for field in FIELDS
               if field != "volume" or any(bar[1] == symbol and bar[6] is not None for bar in bars)]
    by = {(bar[0], bar[1]): dict(zip(FIELDS, bar[2:])) for bar in bars}
    lines = [",".join([first, *(name(symbol, field) for symbol, field in columns)])]
    for date in dates:
        lines.append(",".join([date, *(cell(by.get((date, symbol), {}).get(field)) for symbol, field in columns)]))
    return "\n".join(lines) + "\n"


def long_text(bars=BARS):
    lines = ["date,symbol,open,high,low,close,volume"]
    lines += [",".join([date, symbol, *(cell(value) for value in values)]) for date, symbol, *values in bars]
    return "\n".join(lines) + "\n"


@pytest.fixture
def long_frame(tmp_path):
    """What the command gives for the same bars written long (SOL's missing volume is a missing value there too)."""
    path = tmp_path / "long.csv"
    path.write_text(long_text())
    return convert_file(path).frame


STYLES = {
    "SYMBOL:field": lambda symbol, field: f"{symbol}:{field}",
    "SYMBOL_field": lambda symbol, field: f"{symbol}_{field}",
    "field_SYMBOL": lambda symbol, field: f"{field}_{symbol}",
    "Symbol_Field in capitals": lambda symbol, field: f"{symbol}_{field.upper()}",
    "symbol with the separator in it": lambda symbol, field: f"{symbol}_USD_{field}",
}


@pytest.mark.parametrize("style", STYLES.values(), ids=STYLES.keys())
def test_a_wide_file_of_three_instruments_converts_as_the_same_bars_written_long(tmp_path, reader, style, long_frame):
    path = tmp_path / "wide.csv"
    path.write_text(wide_text(style))
    converted = convert_file(path)
    expected = long_frame
    if "USD" in style("S", "open"):
        expected = expected.rename(columns=lambda name: f"{name}_USD")
    pd.testing.assert_frame_equal(converted.frame, expected)
    assert converted.frame.attrs["orvane_meta"] == expected.attrs["orvane_meta"]
    assert (converted.bars, converted.identifiers, converted.missing_bars) == (8, 3, 0)
    # ETH's close of the 16th, and SOL's three volumes
    assert converted.missing == 4


def test_a_date_without_any_bar_is_no_stamp_and_a_symbol_without_a_bar_is_a_column_of_missing_values(tmp_path, reader):
    path = tmp_path / "wide.csv"
    path.write_text("Date,AAA:open,AAA:high,AAA:low,AAA:close,BBB:open,BBB:high,BBB:low,BBB:close\n"
                    "2026-12-14,1,2,0.5,1.5,,,,\n2026-12-15,,,,,,,,\n2026-12-16,1.5,2,1,1.8,,,,\n")
    converted = convert_file(path)
    assert list(converted.frame.index.get_level_values("DATE").unique()) == list(pd.to_datetime(["2026-12-14", "2026-12-16"]))
    assert list(converted.frame.columns) == ["AAA", "BBB"]
    assert converted.frame["BBB"].isna().all() and (converted.bars, converted.missing_bars) == (2, 0)


def test_the_fields_asked_for_a_wide_file_and_a_synonym_of_the_close(tmp_path, reader):
    path = tmp_path / "wide.csv"
    path.write_text("Date,AAA:Open,AAA:High,AAA:Low,AAA:Last,AAA:Vol,BBB:open,BBB:high,BBB:low,BBB:close,BBB:adj close\n"
                    "2026-12-14,1,2,0.5,1.5,10,3,4,2.5,3.5,1.75\n")
    converted = convert_file(path, Options(fields="PX_LAST,PX_VOLUME"))
    assert converted.frame.to_dict() == {
        "AAA": {("PX_LAST", pd.Timestamp("2026-12-14")): 1.5, ("PX_VOLUME", pd.Timestamp("2026-12-14")): 10.0},
        "BBB": {("PX_LAST", pd.Timestamp("2026-12-14")): 3.5, ("PX_VOLUME", pd.Timestamp("2026-12-14")): pytest.approx(NAN, nan_ok=True)},
    }
    assert converted.left_out == ["BBB:adj close"]
    assert converted.synonyms == [("AAA:Last", "close"), ("AAA:Vol", "volume")]


def test_date_and_time_columns_and_intraday_bars_of_a_wide_file(tmp_path, reader):
    path = tmp_path / "wide.csv"
    path.write_text("Date,Time,A:open,A:high,A:low,A:close,B:open,B:high,B:low,B:close\n"
                    "2026-12-14,09:30,1,2,0.5,1.5,3,4,2.5,3.5\n2026-12-14,09:31,1.5,2,1,1.8,,,,\n"
                    "2026-12-14,09:32,1.8,2,1,1.9,3.5,4,3,3.8\n")
    converted = convert_file(path, Options(exchange_tz="America/New_York", output_tz="UTC"))
    assert converted.freq == "1MIN"
    assert converted.frame["B"].xs("PX_LAST").dropna().index.tolist() == list(
        pd.to_datetime(["2026-12-14 14:30", "2026-12-14 14:32"]).tz_localize("UTC"))


@pytest.mark.parametrize("sep", [".", " - ", "|"])
def test_wide_names_the_separator_it_is_not_found_by(tmp_path, reader, sep, long_frame):
    path = tmp_path / "wide.csv"
    path.write_text(wide_text(lambda symbol, field: f"{symbol}{sep}{field}"))
    pd.testing.assert_frame_equal(convert_file(path, Options(wide=sep)).frame, long_frame)


def test_the_refusal_of_a_header_of_an_odd_separator_names_wide(tmp_path, capsys):
    path = tmp_path / "wide.csv"
    path.write_text(wide_text(lambda symbol, field: f"{symbol}.{field}"))
    assert main([str(path), "-q"]) == 2
    assert capsys.readouterr().err.strip().endswith("the columns look like a wide file's SYMBOL.field: give --wide '.'")


def test_a_parquet_wide_file(tmp_path, long_frame):
    path = tmp_path / "wide.parquet"
    csv = tmp_path / "wide.csv"
    csv.write_text(wide_text(lambda symbol, field: f"{symbol}:{field}"))
    pd.read_csv(csv, dtype={"Date": str}).to_parquet(path)
    pd.testing.assert_frame_equal(convert_file(path).frame, long_frame)


GOOD = "2026-12-14,1,2,0.5,1.5,3,4,2.5,3.5\n"
REFUSED = {
    "a symbol without a price": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close,BBB:open,BBB:high,BBB:close\n2026-12-14,1,2,0.5,1.5,3,4,3.5\n", [],
        "symbol 'BBB' has no low column (its columns: 'BBB:open', 'BBB:high', 'BBB:close'); a wide file needs open, "
        "high, low and close of every symbol, such as BBB:low",
    ),
    "a value that is no number, in its row of the file": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close,BBB:open,BBB:high,BBB:low,BBB:close\n" + GOOD
        + "2026-12-15,1,2,0.5,1.5,3,4,2.5,x\n", [],
        "column 'BBB:close' holds values that are not numbers, such as 'x' in row 2",
    ),
    "a date written twice": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close,BBB:open,BBB:high,BBB:low,BBB:close\n" + GOOD + GOOD, [],
        "more than one bar for AAA at 2026-12-14 00:00:00",
    ),
    "two columns of one symbol's field": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close,AAA:Open\n2026-12-14,1,2,0.5,1.5,1\n", [],
        "more than one open column of symbol 'AAA' ('AAA:open' and 'AAA:Open'); give --skip-rows 1 --names with a "
        "name for each of its 6 columns",
    ),
    "no bar at all": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close\n2026-12-14,,,,\n", [],
        "no bars (the prices of every row are empty)",
    ),
    "--wide matching no column": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close\n2026-12-14,1,2,0.5,1.5\n", ["--wide", "."],
        "--wide '.': no column is named SYMBOL.field or field.SYMBOL with a field such as open or close (the header: "
        "'Date', 'AAA:open', 'AAA:high', 'AAA:low', 'AAA:close')",
    ),
    "--wide with --id": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close\n2026-12-14,1,2,0.5,1.5\n", ["--wide", ":", "--id", "X"],
        "--wide reads one instrument per symbol of the header: leave out --id",
    ),
    "--wide with --column": (
        "Date,AAA:open,AAA:high,AAA:low,AAA:close\n2026-12-14,1,2,0.5,1.5\n", ["--wide", ":", "--column", "close=X"],
        "--wide reads each symbol's fields from the header's names: leave out --column close",
    ),
}


@pytest.mark.parametrize(("text", "options", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_a_refused_wide_file_gets_one_line_and_nothing_written(tmp_path, capsys, reader, text, options, message):
    path = tmp_path / "wide.csv"
    path.write_text(text)
    out = tmp_path / "out.parquet"
    assert main([str(path), *options, "--out", str(out)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("orvane-data: error: ")
    assert err.strip().endswith(message), err
    assert not out.exists()


def test_a_plain_file_with_an_underscored_column_is_no_wide_file(tmp_path):
    path = tmp_path / "ORVG.csv"
    path.write_text("Date,Open,High,Low,Close,Adj_Close\n2026-12-14,1,2,0.5,1.5,0.75\n")
    converted = convert_file(path)
    assert list(converted.frame.columns) == ["ORVG"] and converted.left_out == ["Adj_Close"]


def test_the_readme_example_of_a_wide_file(tmp_path):
    section = README.read_text().split("## Files as tools export them", 1)[1].split("\n## ", 1)[0]
    (command,) = re.findall(r"`(orvane-data examples/layouts/wide[^`]*)`", section)
    argv = shlex.split(command)[1:]
    target = tmp_path / "wide.parquet"
    assert main([str(README.parent / argv[0]), *argv[1:], "--out", str(target)]) == 0
    frame = pd.read_parquet(target)
    assert list(frame.columns) == ["BTC", "ETH", "SOL"]
    assert frame.xs("PX_OPEN").notna().sum().to_dict() == {"BTC": 3, "ETH": 2, "SOL": 3}
    assert frame.xs("PX_LAST").notna().sum().to_dict() == {"BTC": 3, "ETH": 1, "SOL": 3}
    assert np.isnan(frame.xs("PX_VOLUME")["SOL"]).all()


def pandas_levels(path, index_name, level_names=(None, None)):
    """The bars' wide file as pandas writes a frame with two column levels, symbols over fields."""
    frame = pd.read_csv(README.parent / "examples/layouts/wide.csv", index_col=0, dtype={"Date": str})
    frame.columns = pd.MultiIndex.from_tuples([tuple(name.split(":")) for name in frame.columns], names=level_names)
    frame.rename_axis(index_name).to_csv(path)


TWO_ROWS = {
    "pandas, an index name row": ("Date", (None, None), None),
    "pandas, named levels": ("Date", ("symbol", "field"), None),
    "pandas, no index name": (None, (None, None), None),
    "the date's name beside the fields": (None, (None, None), "Date"),
}


@pytest.mark.parametrize(("index_name", "levels", "beside"), TWO_ROWS.values(), ids=TWO_ROWS.keys())
def test_a_two_row_header_of_symbols_over_fields(tmp_path, reader, index_name, levels, beside, long_frame):
    path = tmp_path / "wide.csv"
    pandas_levels(path, index_name, levels)
    if beside is not None:
        lines = path.read_text().split("\n")
        lines[1] = beside + lines[1]
        path.write_text("\n".join(lines))
    # the example's bars are the tests' bars
    pd.testing.assert_frame_equal(convert_file(path).frame, long_frame)


def test_a_two_row_header_whose_symbols_are_written_once_over_their_fields(tmp_path, long_frame):
    path = tmp_path / "wide.csv"
    pandas_levels(path, "Date")
    lines = path.read_text().split("\n")
    lines[0] = ",BTC,,,,,ETH,,,,,SOL,,,"
    path.write_text("\n".join(lines))
    pd.testing.assert_frame_equal(convert_file(path).frame, long_frame)
