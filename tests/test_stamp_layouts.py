"""Text stamps read by the one layout their column is written in, and the stamps no layout makes sound."""

import pandas as pd
import pytest

from orvane_data._cli import main
from orvane_data.convert import InputError
from orvane_data.shaping.stamp_formats import find_layout
from orvane_data.shaping.stamps import read_stamps

HEADER = "datetime,id,open,high,low,close,volume\n"


@pytest.mark.parametrize(
    "values, options, layout, first",
    [
        (["2026-12-14 09:30:00", "2026-12-14 09:31:00"], {}, "%Y-%m-%d %H:%M:%S", "2026-12-14 09:30:00"),
        (["2026-12-14T09:30", "2026-12-14T09:31"], {}, "%Y-%m-%dT%H:%M", "2026-12-14 09:30:00"),
        (["2026-12-14 09:30:00.250", "2026-12-14 09:30:00.500"], {}, "%Y-%m-%d %H:%M:%S.%f",
         "2026-12-14 09:30:00.250000"),
        (["2026-12-14T09:30:00Z", "2026-12-14T09:31:00Z"], {}, "%Y-%m-%dT%H:%M:%S%z", "2026-12-14 09:30:00+00:00"),
        (["2026-12-14 09:30:00 -05:00", "2026-12-14 09:31:00 -05:00"], {}, "%Y-%m-%d %H:%M:%S %z",
         "2026-12-14 09:30:00-05:00"),
        (["2026-12-14 09:30:00+0530"], {}, "%Y-%m-%d %H:%M:%S%z", "2026-12-14 09:30:00+05:30"),
        (["2026/12/14", "2026/12/15"], {}, "%Y/%m/%d", "2026-12-14 00:00:00"),
        (["14/12/2026", "15/12/2026"], {}, "%d/%m/%Y", "2026-12-14 00:00:00"),
        (["12/14/2026 9:30 PM", "12/14/2026 10:30 PM"], {}, "%m/%d/%Y %I:%M %p", "2026-12-14 21:30:00"),
        (["01.12.2026", "02.12.2026"], {"dayfirst": True}, "%d.%m.%Y", "2026-12-01 00:00:00"),
        (["01-12-2026", "02-12-2026"], {"dayfirst": False}, "%m-%d-%Y", "2026-01-12 00:00:00"),
        (["01 12 2026", "02 12 2026"], {"dayfirst": True}, "%d %m %Y", "2026-12-01 00:00:00"),
        (["20261214 093000", "20261214 093100"], {}, "%Y%m%d %H%M%S", "2026-12-14 09:30:00"),
        (["20261214T093000Z", "20261214T093100Z"], {}, "%Y%m%dT%H%M%S%z", "2026-12-14 09:30:00+00:00"),
        (["20261214 0930", "20261214 0931"], {}, "%Y%m%d %H%M", "2026-12-14 09:30:00"),
        (["14-Dec-2026", "15-Dec-2026"], {}, "%d-%b-%Y", "2026-12-14 00:00:00"),
        (["Dec 14, 2026", "Dec 15, 2026"], {}, "%b %d, %Y", "2026-12-14 00:00:00"),
        (["14 December 2026"], {}, "%d %B %Y", "2026-12-14 00:00:00"),
        (["14/12/26", "15/12/26"], {"pivot_year": 1950}, "%d/%m/%y", "2026-12-14 00:00:00"),
        (["3-Jan-72", "31-Dec-10"], {"pivot_year": 1900}, "%d-%b-%y", "1972-01-03 00:00:00"),
    ],
)
def test_a_column_is_read_by_the_one_layout_it_is_written_in(values, options, layout, first):
    found = find_layout(pd.Index(values), "datetime", options.get("dayfirst"))
    assert found is not None and found[0].format == layout
    assert str(read_stamps(pd.Index(values), "datetime", **options).instants[0]) == first


@pytest.mark.parametrize(
    "values, expected",
    [
        # Varying precision, or two layouts in one column: no single layout, the general rules.
        (["2026-12-14 09:30", "2026-12-14 09:30:00.5"], ["2026-12-14 09:30:00", "2026-12-14 09:30:00.500000"]),
        (["2026-12-14", "2026-12-15 09:30"], ["2026-12-14 00:00:00", "2026-12-15 09:30:00"]),
    ],
)
def test_a_column_no_one_layout_reads_keeps_the_general_rules(values, expected):
    assert find_layout(pd.Index(values), "datetime", None) is None
    assert [str(stamp) for stamp in read_stamps(pd.Index(values), "datetime").instants] == expected


def test_a_value_the_layout_does_not_read_is_refused_as_before():
    with pytest.raises(InputError, match=r"cannot be read as dates: '2026-12-15 09:30:00x' is not a date"):
        read_stamps(pd.Index(["2026-12-14 09:30:00", "2026-12-15 09:30:00x"]), "datetime")


def bars(stamps):
    return HEADER + "".join(f"{stamp},AAA,{n + 1},{n + 2},{n},{n + 1.5},100\n" for n, stamp in enumerate(stamps))


@pytest.mark.parametrize(
    "stamps, options, expected",
    [
        # A date without a year is refused, not put in year 1.
        (["Jan 15", "Jan 16"], [], "column 'datetime' holds 'Jan 15' in row 1, a date without a year"),
        (["15 Jan", "16 Jan"], [], "holds '15 Jan' in row 1, a date without a year"),
        (["01/15", "01/16"], [], "holds '01/15' in row 1, a date without a year"),
        (["12/24 09:30", "12/24 09:31"], [], "holds '12/24 09:30' in row 1, a date without a year"),
        # A time without a date, whatever --pivot-year says.
        (["T09:30", "T09:31"], ["--pivot-year", "1950"], "holds 'T09:30' in row 1, which has no calendar day"),
        (["9am", "10am"], ["--pivot-year", "1950"], "holds '9am' in row 1, which has no calendar day"),
        (["9am", "10am"], [], "holds '9am' in row 1, which has no calendar day"),
        # A lower-case z is UTC, as Z is.
        (["2026-01-05T10:00:00z", "2026-01-05T10:01:00z"], ["--exchange-tz", "America/New_York", "--output-tz", "UTC"],
         ["2026-01-05 10:00:00+00:00", "2026-01-05 10:01:00+00:00"]),
        # Two-digit years first: year-first where the values prove it, refused where they read both ways.
        (["99-12-30", "99-12-31", "00-01-03"], ["--pivot-year", "1950"], ["1999-12-30", "1999-12-31", "2000-01-03"]),
        (["72-01-03", "72-01-04", "72-01-05"], ["--pivot-year", "1950"], ["1972-01-03", "1972-01-04", "1972-01-05"]),
        (["26-01-05", "26-01-06", "26-01-07"], ["--pivot-year", "1950"], "column 'datetime': dates such as "
         "'26-01-05' read both year-first and day-first, and their years have two digits; give --dayfirst or "
         "--no-dayfirst"),
        (["26-01-05", "26-01-06"], ["--pivot-year", "1950", "--no-dayfirst"], ["2026-01-05", "2026-01-06"]),
        (["26-01-05", "26-01-06"], ["--pivot-year", "1950", "--dayfirst"], ["2005-01-26", "2006-01-26"]),
        # The window's first year is in it.
        (["15-Jun-50", "16-Jun-50"], ["--pivot-year", "1950"], ["1950-06-15", "1950-06-16"]),
        (["15-Jun-49", "16-Jun-49"], ["--pivot-year", "1950"], ["2049-06-15", "2049-06-16"]),
        # A leap second with a UTC offset, as one without.
        (["2016-06-30 23:59:59+01:00", "2016-06-30 23:59:60+01:00"], [],
         "holds a leap second, '2016-06-30 23:59:60+01:00' in row 2, which no timestamp can hold"),
        (["2016-06-30 23:59:60Z"], [], "holds a leap second, '2016-06-30 23:59:60Z' in row 1"),
        (["20160630 235959", "20160630 235960"], [], "holds a leap second, '20160630 235960' in row 2"),
        # Year-first with other marks only where no day-first or month-first reading fits.
        (["72/01/03", "72/01/04"], ["--pivot-year", "1950"], ["1972-01-03", "1972-01-04"]),
        (["72.01.03", "72.01.04"], ["--pivot-year", "1950"], ["1972-01-03", "1972-01-04"]),
        (["14/12/26", "15/12/26"], ["--pivot-year", "1950"], ["2026-12-14", "2026-12-15"]),
        (["72-01-03", "72-01-04"], ["--pivot-year", "1950", "--dayfirst"],
         "column 'datetime': '72-01-03' can only be year-first; give --no-dayfirst"),
        # Digits of another script are no date, whatever a reader makes of them.
        (["\uff11\uff18\uff15\uff10-\uff10\uff11-\uff10\uff13"], ["--pivot-year", "1950"],
         "written with digits other than 0-9"),
        (["\u0662\u0660\u0662\u0666-01-05"], [], "written with digits other than 0-9"),
    ],
    ids=["Jan-15", "15-Jan", "01/15", "12/24-09:30", "T09:30", "9am-pivot", "9am", "lower-z", "99-12-30", "72-01-03",
         "26-01-05", "26-01-05-no-dayfirst", "26-01-05-dayfirst", "15-Jun-50", "15-Jun-49", "leap-offset",
         "leap-Z", "leap-compact", "72/01/03", "72.01.03", "14/12/26", "72-01-03-dayfirst", "full-width",
         "arabic-indic"],
)
def test_stamps_that_would_be_misread(tmp_path, capsys, stamps, options, expected):
    source = tmp_path / "bars.csv"
    source.write_text(bars(stamps), encoding="utf-8")
    target = tmp_path / "out.parquet"
    status = main([str(source), *options, "--out", str(target), "-q"])
    err = capsys.readouterr().err
    if isinstance(expected, str):
        assert status == 2 and err.count("\n") == 1 and err.startswith("orvane-data: error: ") and expected in err
        assert not target.exists() and list(tmp_path.iterdir()) == [source]
        return
    assert status == 0, err
    level = pd.read_parquet(target).index.get_level_values(1).unique()
    shown = [str(stamp) if level.tz is not None else stamp.strftime("%Y-%m-%d") for stamp in level]
    assert shown == expected
