"""--date-format: every stamp read by the strftime codes given, strictly; and the hint that names one."""

import re
import shlex
from pathlib import Path

import pandas as pd
import pytest

from orvane_data import batch
from orvane_data._cli import main
from orvane_data.convert import InputError, Options, convert_file

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "layouts" / "BTCUSD_1h.csv"
HOURLY = "%Y-%m-%d %I-%p"


def bars(stamps, header="date"):
    """A file of one instrument's bars, stamped as given, each close its row number."""
    lines = [f"{header},open,high,low,close,volume"]
    lines += [f"{stamp},1,2,0.5,{row},10" for row, stamp in enumerate(stamps, 1)]
    return "\n".join(lines) + "\n"


@pytest.fixture
def convert(tmp_path):
    def run(text, **options):
        path = tmp_path / "ORVD.csv"
        path.write_text(text, encoding="utf-8")
        return convert_file(path, Options(**options))

    return run


def closes(converted):
    """Each bar's stamp and its close."""
    return converted.frame["ORVD"].xs("PX_LAST", level=0).to_dict()


@pytest.mark.parametrize(
    "stamps, options, expected",
    [
        # The crypto site's hourly export: a 12-hour clock, a dash before AM/PM; 12-AM is midnight, 12-PM noon.
        (["2019-10-17 11-PM", "2019-10-18 12-AM", "2019-10-18 01-AM"], {"date_format": HOURLY},
         ["2019-10-17 23:00:00", "2019-10-18 00:00:00", "2019-10-18 01:00:00"]),
        (["2019-10-18 11-AM", "2019-10-18 12-PM", "2019-10-18 01-PM"], {"date_format": HOURLY},
         ["2019-10-18 11:00:00", "2019-10-18 12:00:00", "2019-10-18 13:00:00"]),
        # Day-first dots: the format settles what --dayfirst would.
        (["01.02.2019 09:30", "01.02.2019 09:31"], {"date_format": "%d.%m.%Y %H:%M"},
         ["2019-02-01 09:30:00", "2019-02-01 09:31:00"]),
        # Digits, which the reader takes for numbers, read as the text they are.
        (["2019101709", "2019101710"], {"date_format": "%Y%m%d%H"}, ["2019-10-17 09:00:00", "2019-10-17 10:00:00"]),
        (["72-01-03", "10-01-04"], {"date_format": "%y-%m-%d", "pivot_year": 1950}, ["1972-01-03", "2010-01-04"]),
        (["2019-290", "2019-291"], {"date_format": "%Y-%j"}, ["2019-10-17", "2019-10-18"]),
        # Offsets that change keep their instants; the days are those written.
        (["2019-03-31 01:30 +0100", "2019-03-31 03:30 +0200"], {"date_format": "%Y-%m-%d %H:%M %z"},
         ["2019-03-31 00:30:00+00:00", "2019-03-31 01:30:00+00:00"]),
    ],
)
def test_every_stamp_is_read_by_the_format_given(convert, stamps, options, expected):
    assert list(closes(convert(bars(stamps), **options)).items()) == [
        (pd.Timestamp(stamp), float(row)) for row, stamp in enumerate(expected, 1)
    ]


def test_a_format_of_dates_alone_reads_the_dates_a_time_column_is_joined_to(convert):
    text = "date,time,open,high,low,close,volume\n17.10.2019,09:00,1,2,0.5,1,10\n17.10.2019,09:01,1,2,0.5,2,10\n"
    assert closes(convert(text, date_format="%d.%m.%Y")) == {
        pd.Timestamp("2019-10-17 09:00"): 1.0, pd.Timestamp("2019-10-17 09:01"): 2.0,
    }
    with pytest.raises(InputError, match=re.escape("holds '2019-10-17' in row 1, which --date-format '%d.%m.%Y'")):
        convert(text.replace("17.10.2019,09:00", "2019-10-17,09:00"), date_format="%d.%m.%Y")


@pytest.mark.parametrize(
    "stamps, options, message",
    [
        # One value written otherwise: refused with its row, not read by the general rules.
        (["2019-10-17 09-AM", "2019-10-17 10:00", "2019-10-17 11-AM"], {"date_format": HOURLY},
         f"column 'date' holds '2019-10-17 10:00' in row 2, which --date-format '{HOURLY}' does not read; "
         "give the format every stamp is written in"),
        (["2019-10-17 09-AM", "2019-10-17 13-PM"], {"date_format": HOURLY}, "holds '2019-10-17 13-PM' in row 2, which"),
        (["2019-10-17", "2019-10-18 00:00"], {"date_format": "%Y-%m-%d"}, "holds '2019-10-18 00:00' in row 2, which"),
        # What the codes write: %y needs the century, a time alone and a date without a year are no stamps.
        (["72-01-03", "72-01-04"], {"date_format": "%y-%m-%d"},
         "column 'date' holds '72-01-03' in row 1, whose year has two digits and no century; give --pivot-year YYYY"),
        (["09-AM", "10-AM"], {"date_format": "%I-%p", "pivot_year": 1950},
         "holds '09-AM' in row 1, which has no calendar day (a time of day alone"),
        (["10-17", "10-18"], {"date_format": "%m-%d"}, "holds '10-17' in row 1, a date without a year"),
        (["now", "today"], {"date_format": HOURLY}, "holds 'now' in row 1, which has no calendar day"),
        # The format itself.
        (["2019-10-17"], {"date_format": "%Y-%m-%d %Q"}, "--date-format '%Y-%m-%d %Q': '%Q' is not one of its codes"),
        (["2019-10-17"], {"date_format": "%Y-%m-%d %Z"}, "'%Z' is not one of its codes"),
        (["2019-10-17"], {"date_format": "ISO8601"}, "--date-format 'ISO8601': it has no code"),
        (["2019-10-17 01-PM"], {"date_format": "%Y-%m-%d %H-%p"},
         "--date-format '%Y-%m-%d %H-%p': %p (AM or PM) needs the hour as %I (01-12); a 24-hour clock is %H"),
        (["2019-10-17 01"], {"date_format": "%Y-%m-%d %I"}, "%I (01-12) needs %p (AM or PM)"),
        (["2019-10-17"], {"date_format": "%Y-%m-%d", "epoch_unit": "s"},
         "--date-format reads text stamps and --epoch-unit numbers: give one of them"),
        (["01.02.2019"], {"date_format": "%d.%m.%Y", "dayfirst": False},
         "--date-format '%d.%m.%Y' reads day-first dates and --no-dayfirst the other way: leave out one of them"),
    ],
)
def test_a_stamp_the_format_does_not_make_sound_is_refused(convert, stamps, options, message):
    with pytest.raises(InputError, match=re.escape(message)):
        convert(bars(stamps), **options)


@pytest.mark.parametrize(
    "stamps, form",
    [
        (["2019-10-17 09-AM", "2019-10-17 10-AM", "2019-10-17 11-AM"], HOURLY),
        (["2019-10-17 09-30", "2019-10-17 09-31"], "%Y-%m-%d %H-%M"),
    ],
)
def test_a_column_the_reader_cannot_read_names_a_format_that_reads_it(convert, stamps, form, capsys, tmp_path):
    path = tmp_path / "ORVD.csv"
    path.write_text(bars(stamps))
    assert main([str(path), "-q"]) == 2
    err = capsys.readouterr().err
    assert err.endswith(f"; give --date-format {form!r}\n"), err
    hinted = shlex.split(err.rsplit("give ", 1)[1])
    assert hinted == ["--date-format", form]
    assert main([str(path), "-q", *hinted, "--out", str(tmp_path / "out.parquet")]) == 0


def test_without_a_format_that_reads_it_the_message_is_as_before(convert):
    with pytest.raises(InputError) as caught:
        convert(bars(["2019-10-17 09-AM", "17 Oct 2019 at ten"]))
    assert str(caught.value) == (
        "column 'date' cannot be read as dates: '2019-10-17 09-AM' is not a date or time like '2019-10-17 09-AM'"
    )


def test_the_hourly_export_converts_with_the_readme_command(tmp_path):
    (line,) = [line for line in (ROOT / "README.md").read_text().splitlines() if "BTCUSD_1h.csv" in line]
    argv = shlex.split(line.strip().strip("`"))[1:]
    assert "--date-format" in argv
    target = tmp_path / "BTCUSD.parquet"
    assert main([str(ROOT / argv[0]), *argv[1:], "--out", str(target)]) == 0
    frame = pd.read_parquet(target)["BTCUSD"]
    raw = pd.read_csv(EXAMPLE)
    # Every bar where its text puts it: the stamp as written, at the instant of its epoch column.
    epoch = pd.to_datetime(raw["Unix Timestamp"], unit="s")
    assert sorted(frame.index.get_level_values(1).unique()) == sorted(epoch)
    for stamp, row in zip(epoch, raw.itertuples(index=False)):
        got = frame.xs(stamp, level=1).to_dict()
        assert got == {"PX_OPEN": row.Open, "PX_HIGH": row.High, "PX_LOW": row.Low, "PX_LAST": row.Close}


def test_an_options_file_section_gives_the_format(client, tmp_path):
    hourly = tmp_path / "in" / "crypto" / "BTCUSD_1h.csv"
    hourly.parent.mkdir(parents=True)
    hourly.write_bytes(EXAMPLE.read_bytes())
    plain = tmp_path / "in" / "ORVD.csv"
    plain.write_text(bars(["2019-10-17", "2019-10-18"]))
    settings = tmp_path / "options.toml"
    settings.write_text(f'[[inputs]]\nglob = "crypto/*.csv"\ndate-format = "{HOURLY}"\n')
    report = batch.convert([str(hourly), str(plain)], tmp_path / "out", client=client, options_file=settings)
    assert report.ok, report.failed
    made = pd.read_parquet(tmp_path / "out" / "BTCUSD_1h.parquet")
    assert made.index.get_level_values(1).min() == pd.Timestamp("2019-10-17 09:00")


def test_parquet_text_stamps_take_the_format_and_datetimes_refuse_it(tmp_path):
    frame = pd.DataFrame({"date": ["2019-10-17 09-AM", "2019-10-17 10-AM"], "open": 1.0, "high": 2.0, "low": 0.5,
                          "close": [1.0, 2.0], "volume": 10.0})
    frame.to_parquet(tmp_path / "ORVD.parquet")
    converted = convert_file(tmp_path / "ORVD.parquet", Options(date_format=HOURLY))
    assert closes(converted) == {pd.Timestamp("2019-10-17 09:00"): 1.0, pd.Timestamp("2019-10-17 10:00"): 2.0}
    frame.assign(date=pd.to_datetime(frame["date"], format=HOURLY)).to_parquet(tmp_path / "ORVD.parquet")
    with pytest.raises(InputError, match=re.escape(f"--date-format '{HOURLY}': column 'date' holds date-times, not text")):
        convert_file(tmp_path / "ORVD.parquet", Options(date_format=HOURLY))
