"""Hostile inputs and faults: each gives one line and exit status 2 (or the sound result), and damages nothing."""

import gzip
import io
import os
import subprocess
import sys
import threading

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from orvane_data._cli import main
from orvane_data.convert import convert_file

DAILY = """\
date,ticker,open,high,low,close,volume
2026-12-14,AAA,10.0,10.5,9.8,10.2,1000
2026-12-14,BBB,20.0,20.4,19.9,20.1,2000
2026-12-15,AAA,10.2,10.9,10.1,10.8,1100
"""


def long_table(**columns):
    """DAILY as a pyarrow table, with some of its columns replaced."""
    table = pa.Table.from_pandas(pd.read_csv(io.StringIO(DAILY)), preserve_index=False)
    for name, array in columns.items():
        table = table.set_column(table.schema.get_field_index(name), name, array)
    return table


def parquet(path, table):
    pq.write_table(table, path)
    return str(path)


def one_line(capsys, argv):
    """The exit status and the one error line of a run (asserting it is one line)."""
    status = main(argv)
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("orvane-data: error: "), err
    return status, err


@pytest.mark.parametrize(
    "make, options, fragment",
    [
        # An identifier column that is also a bar field, beside two columns of one name.
        (lambda p: p.write_text("date,open,high,low,close,volume,x,x\n2026-12-14,1,2,0,1,10,a,b\n"),
         ["--id-column", "open"], "--id-column 'open' names the open column, which cannot also be the identifier"),
        (lambda p: parquet(p, long_table(ticker=pa.array([{"a": 1}, {"a": 2}, {"a": 1}]))), [],
         "column 'ticker' cannot be read"),
        (lambda p: parquet(p, long_table(ticker=pa.array([[1], [2], [1]]))), [], "column 'ticker' cannot be read"),
        (lambda p: parquet(p, long_table(ticker=pa.array([b"\xff", b"B", b"\xff"], pa.binary()))), [],
         "column 'ticker' cannot be read"),
        # 60,000 rows, each its own stamp and identifier: the frame's size is refused before it is made.
        (lambda p: p.write_text("date,ticker,open,high,low,close,volume\n" + "".join(
            f"2026-01-01 {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d},T{i},1,2,0,1,10\n" for i in range(60_000))),
         ["--max-memory", "1G"], "the frame would have 3,600,000,000 cells (60,000 stamps x 60,000 identifiers) of "
         "5 fields, 137.5 GiB, more than the 1.0 GiB that --max-memory allows; its larger axis is the 60,000 "
         "identifiers"),
        (lambda p: p.write_text(DAILY), ["--exchange-tz", "A=America/New_York,A=Europe/Paris"],
         "--exchange-tz: A is given two zones (America/New_York and Europe/Paris); give it one"),
    ],
    ids=["id-is-a-bar", "struct", "list", "binary", "memory", "zones"],
)
def test_hostile_inputs_are_one_line_and_write_nothing(tmp_path, capsys, make, options, fragment):
    source = tmp_path / ("in.parquet" if "parquet" in make.__code__.co_names else "in.csv")
    make(source)
    before = source.read_bytes()
    target = tmp_path / "out.parquet"
    status, err = one_line(capsys, [str(source), *options, "--out", str(target)])
    assert status == 2 and fragment in err
    assert not target.exists() and source.read_bytes() == before


def test_control_characters_in_a_message_are_escaped(tmp_path, capsys):
    source = tmp_path / "in.csv"
    source.write_text(DAILY.replace("2026-12-15,AAA", "2026-12-14,A\x1b[2JA").replace("AAA", "A\x1b[2JA"))
    status, err = one_line(capsys, [str(source)])
    assert status == 2 and "more than one bar for A\\x1b[2JA at 2026-12-14" in err


@pytest.mark.parametrize("path", ["same", "symlink", "hardlink", "dotdot"])
def test_an_output_that_is_the_input_is_refused_before_anything_is_read(tmp_path, capsys, path):
    source = tmp_path / "bars.csv"
    source.write_text(DAILY)
    target = {"same": source, "dotdot": tmp_path / ".." / tmp_path.name / "bars.csv"}.get(path)
    if path == "symlink":
        target = tmp_path / "link.csv"
        target.symlink_to(source)
    elif path == "hardlink":
        target = tmp_path / "hard.csv"
        os.link(source, target)
    status, err = one_line(capsys, [str(source), "--out", str(target)])
    assert status == 2 and f"--out {target}: that is the input {source}" in err
    assert source.read_text() == DAILY


@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_a_whole_number_above_two_to_the_53_is_the_nearest_float64_in_every_format(tmp_path, form):
    # Written in a CSV file or held in a Parquet integer column, the number
    # is read alike: as the float64 nearest to it, as any decimal is.
    if form == "csv":
        source = tmp_path / "big.csv"
        source.write_text(DAILY.replace(",1000\n", ",9007199254740993\n"))
    else:
        source = parquet(tmp_path / "in.parquet", long_table(volume=pa.array([1, 2**53 + 1, 3], pa.int64())))
    volumes = convert_file(source).frame.loc["PX_VOLUME"].to_numpy().ravel()
    assert 2.0**53 in volumes and 9007199254740993 not in volumes.astype(object)
    if form == "parquet":  # beyond int64 too: an unsigned 2**63 + 1 is the float64 2**63
        unsigned = parquet(tmp_path / "u.parquet", long_table(volume=pa.array([2**63 + 1, 1, 2], pa.uint64())))
        assert 2.0**63 in convert_file(unsigned).frame.loc["PX_VOLUME"].to_numpy().ravel()


def test_streams_long_lines_and_a_full_stdout(tmp_path):
    run = [sys.executable, "-m", "orvane_data"]
    # A named pipe is read as a stream, as stdin is, gzip told by its bytes.
    fifo = tmp_path / "bars.csv"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(gzip.compress(DAILY.encode())))
    writer.start()
    proc = subprocess.run([*run, str(fifo), "-q", "-v"], capture_output=True, text=True, timeout=60)
    writer.join()
    assert proc.returncode == 0 and "3 bars, 2 identifiers" in proc.stderr
    # A header and a field of 3 MB, longer than the reader's first blocks.
    long = "x" * 3_000_000
    wide = tmp_path / "wide.csv"
    lines = DAILY.splitlines()
    wide.write_text("\n".join([f"{lines[0]},{long}", f"{lines[1]},{long}", *(f"{line},y" for line in lines[2:])]) + "\n")
    proc = subprocess.run([*run, str(wide), "-q"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr[-300:]
    # Standard output full: one line, not a traceback.
    with open(os.devnull if not os.path.exists("/dev/full") else "/dev/full", "w") as full:
        proc = subprocess.run([*run, str(tmp_path / "wide.csv"), "--out", "-"], stdout=full, stderr=subprocess.PIPE,
                              text=True)
    assert proc.returncode == 2 and proc.stderr == "orvane-data: error: cannot write to standard output: No space left on device\n"


@pytest.mark.parametrize("suffix", [".csv.gz", ".csv.zip", ".csv.bz2", ".csv.xz", ".csv.zst", ".parquet", ".csv"])
def test_two_runs_write_the_same_bytes(tmp_path, suffix):
    source = tmp_path / "bars.csv"
    source.write_text(DAILY)
    made = []
    for run in range(2):
        directory = tmp_path / f"run{run}"
        directory.mkdir()
        os.utime(source, (run * 1000, run * 1000))
        assert main([str(source), "--out", str(directory / f"out{suffix}"), "-q"]) == 0
        made.append((directory / f"out{suffix}").read_bytes())
    assert made[0] == made[1]
    if suffix == ".csv.gz":
        assert made[0][3] & 0x08 == 0 and made[0][4:8] == b"\0\0\0\0"  # no file name, no time


def test_a_directory_without_out_dir_is_pointed_to_it(tmp_path, capsys):
    (tmp_path / "bars.csv").write_text(DAILY)
    status, err = one_line(capsys, [str(tmp_path)])
    assert status == 2 and err.endswith("is a directory; convert the files in it with --out-dir DIR\n")


def test_stdin_that_is_the_output_file_is_refused(tmp_path):
    # `- --out in.csv < in.csv` would truncate the very file being read.
    source = tmp_path / "in.csv"
    source.write_text(DAILY)
    with open(source, "rb") as stdin:
        proc = subprocess.run([sys.executable, "-m", "orvane_data", "-", "--out", str(source)],
                              stdin=stdin, capture_output=True, text=True)
    assert proc.returncode == 2 and f"--out {source}: that is the input stdin's file" in proc.stderr
    assert source.read_text() == DAILY


NUMBERS = """\
date;ticker;open;high;low;close;volume
2026-12-14;AAA;10;11;9;{close};1000
2026-12-15;AAA;10;11;9;10;1100
"""


@pytest.mark.parametrize(
    "close, options, fragment",
    [
        # Thousands separators must group three digits: 1,5 is no thousand and a half.
        ("1,5", ["--thousands", ","], "column 'close' holds '1,5' in row 1, whose thousands separator ',' does not group"),
        ("1,2,3", ["--thousands", ","], "holds '1,2,3' in row 1, whose thousands separator"),
        ("12.34", ["--thousands", ".", "--decimal", ","], "holds '12.34' in row 1, whose thousands"),
        ("1.5", ["--decimal", ","], "column 'close' holds values that are not numbers, such as '1.5' in row 1; "
         "--decimal ',' reads a point as no mark"),
        # A digit, a sign or an exponent's letter as a mark would change the numbers themselves.
        ("10", ["--thousands", "0"], "--thousands: '0' is part of how numbers are written"),
        ("10", ["--thousands", "-"], "--thousands: '-' is part of how numbers are written"),
        ("10", ["--decimal", "e"], "--decimal: 'e' is part of how numbers are written"),
        # Digits of other scripts are no numbers here.
        ("١٢", [], "column 'close' holds values that are not numbers, such as '١٢' in row 1"),
        ("１２", [], "column 'close' holds values that are not numbers, such as '１２' in row 1"),
        # Two fields read from one column: one of them would be wrong.
        ("10", ["--column", "open=close"], "the open and close fields would both be column 'close' (--column open=close)"),
    ],
    ids=["one-digit-group", "groups-of-one", "decimal-point-as-thousands", "point-beside-decimal-comma", "digit-mark", "sign-mark", "exponent-mark",
         "arabic-indic", "full-width", "two-fields-one-column"],
)
def test_numbers_written_wrongly_are_refused(tmp_path, capsys, reader, close, options, fragment):
    source = tmp_path / "in.csv"
    source.write_text(NUMBERS.format(close=close))
    target = tmp_path / "out.parquet"
    status, err = one_line(capsys, [str(source), "--sep", ";", *options, "--out", str(target)])
    assert status == 2 and fragment in err, err
    assert not target.exists()


def test_number_options_leave_identifiers_and_repeated_columns_add_up(tmp_path, reader):
    source = tmp_path / "in.csv"
    source.write_text("date;ticker;open;high;low;Last;Vol\n2026-12-14;NA;10;11;9;1,000;5\n2026-12-15;NA;10;11;9;10;6\n")
    converted = convert_file(source, options_from_argv(["--sep", ";", "--thousands", ",", "--column", "close=Last",
                                                         "--column", "volume=Vol", "--max-memory", "9" * 400]))
    frame = converted.frame
    # NA is an identifier's name whatever the number options say; both --column options count.
    assert list(frame.columns) == ["NA"]
    assert frame.loc["PX_LAST", "NA"].tolist() == [1000.0, 10.0] and frame.loc["PX_VOLUME", "NA"].tolist() == [5.0, 6.0]


def options_from_argv(argv):
    from orvane_data._cli import build_parser
    from orvane_data.reading.options import options_from

    return options_from(build_parser().parse_intermixed_args(argv))


@pytest.mark.parametrize("options", [[], ["--sep", ";", "--decimal", ","]], ids=["plain", "decimal-comma"])
def test_a_long_table_without_a_header_is_pointed_to_names(tmp_path, capsys, options):
    source = tmp_path / "in.csv"
    rows = DAILY.split("\n", 1)[1]
    source.write_text(rows if not options else rows.replace(",", ";").replace(".", ","))
    status, err = one_line(capsys, [str(source), *options])
    assert status == 2 and "the first row looks like data, not a header: give --names" in err


def test_an_endless_stream_is_refused_at_the_memory_it_may_take(tmp_path, capsys):
    endless = tmp_path / "bars.csv"
    endless.symlink_to("/dev/zero")
    status, err = one_line(capsys, [str(endless), "--max-memory", "32M"])
    assert status == 2 and "bars.csv: the stream holds more than 32.0 MiB, the most --max-memory allows" in err


@pytest.mark.parametrize(
    "text, options, fragment",
    [
        # Twelve columns, six names: the refusal says how many the file has and shows its first row.
        ("2026-12-14,AAA,1,2,0,1,10,a,b,c,d,e\n2026-12-15,AAA,1,2,0,1,10,a,b,c,d,e\n",
         ["--names", "date,ticker,open,high,low,close"],
         "--names gives 6 names, and the file's first row has 12 columns ('2026-12-14', 'AAA', '1', '2', '0', '1', "
         "'10', 'a', 'b', 'c', 'd', 'e'); give --names with 12 names"),
        # A line of text before the header.
        ("Exported by a charting tool\n" + DAILY, [], "the header looks to be on line 2: give --skip-rows 1"),
        # Two columns of one name.
        (DAILY.replace("ticker,", "date,", 1), [],
         "more than one column named 'date' ('date', 'date'); give --skip-rows 1 --names with a name for each of "
         "its 7 columns"),
    ],
    ids=["names-of-another-length", "lines-before-the-header", "two-columns-one-name"],
)
def test_hints_lead_to_the_option_that_reads_the_file(tmp_path, capsys, text, options, fragment):
    source = tmp_path / "in.csv"
    source.write_text(text)
    status, err = one_line(capsys, [str(source), *options])
    assert status == 2 and fragment in err, err


def test_the_summary_names_synonyms_taken_and_the_columns_a_missing_volume_could_be(tmp_path, capsys):
    source = tmp_path / "BTC.csv"
    source.write_text("Date,Open,High,Low,Last,VolumeFrom,VolumeTo\n2026-12-14,1,2,0,1,10,20\n2026-12-15,1,2,0,1,11,21\n")
    assert main([str(source), "-q"]) == 0
    err = capsys.readouterr().err
    assert ", no volume column ('VolumeFrom' or 'VolumeTo' could be it: --column volume=VolumeFrom)" in err
    assert ", 'Last' as the close" in err
    assert main([str(source), "-q", "--fields", "PX_VOLUME"]) == 2
    assert capsys.readouterr().err == ("orvane-data: error: --fields: not in the input: PX_VOLUME ('VolumeFrom' or "
                                       "'VolumeTo' could be it: --column volume=VolumeFrom)\n")
    # A name with a blank in it, quoted so that the option can be pasted as it stands.
    source.write_text("Date,Open,High,Low,Close,Volume BTC\n2026-12-14,1,2,0,1,10\n2026-12-15,1,2,0,1,11\n")
    assert main([str(source), "-q"]) == 0
    assert "could be it: --column 'volume=Volume BTC')" in capsys.readouterr().err


def test_many_identifiers_of_a_bar_each_count_their_columns_in_the_size_check(tmp_path, capsys):
    # 20,000 identifiers of one bar: 0.8 MiB of cells, but each column costs
    # far more than its cells when the frame is written.
    source = tmp_path / "in.csv"
    source.write_text("date,ticker,open,high,low,close,volume\n" + "".join(
        f"2026-12-14,T{i},1,2,0,1,10\n" for i in range(20_000)))
    target = tmp_path / "out.parquet"
    status, err = one_line(capsys, [str(source), "--max-memory", "64M", "--out", str(target)])
    assert status == 2 and "of 5 fields, 800.8 KiB, and its 20,000 columns about 312.5 MiB more, more than the 64.0 MiB" in err
    assert not target.exists()


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_columns_named_alike_are_told_apart_by_the_name_as_written(tmp_path, capsys, suffix):
    long = pd.DataFrame({"date": ["2026-12-14", "2026-12-15"], "open": [1.0, 1.0], "high": [2.0, 2.0],
                         "low": [0.5, 0.5], "close": [1.5, 1.5], "Close": [9.0, 9.0]})
    source = tmp_path / f"ORVX{suffix}"
    long.to_csv(source, index=False) if suffix == ".csv" else long.to_parquet(source)
    status, err = one_line(capsys, [str(source), "-q"])
    hint = "give --column close=close or --column close=Close, the one to read"
    assert status == 2 and hint in err and ("--skip-rows 1 --names" in err) == (suffix == ".csv"), err
    converted = convert_file(source, options_from_argv(["--column", "close=Close"]))
    assert converted.frame.loc["PX_LAST", "ORVX"].tolist() == [9.0, 9.0] and converted.left_out == ["close"]


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_a_converted_frame_given_as_input_is_named_as_such(tmp_path, capsys, suffix):
    source = tmp_path / "ORVX.csv"
    source.write_text(NUMBERS.format(close=10))
    converted = tmp_path / f"converted{suffix}"
    assert main([str(source), "--sep", ";", "-q", "--out", str(converted)]) == 0
    status, err = one_line(capsys, [str(converted), "-q"])
    assert status == 2 and err.endswith("; this is a frame already converted, (FLDS, DATE|DATETIME) x ID, which "
                                        "pandas reads as it is: give the vendor's long file\n"), err
