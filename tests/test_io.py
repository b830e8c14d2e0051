"""Files in and out: compression, Parquet, stdin and stdout, delimiters, headers, atomic writes."""

import bz2
import dataclasses
import gzip
import io
import lzma
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from orvane_data import extras, output
from orvane_data.reading import compression as codecs, readers
from orvane_data._cli import build_parser, main
from orvane_data.convert import InputError, Options, convert_file, write_frame
from orvane_data.reading.options import options_from

DAILY = """\
date,ticker,open,high,low,close,volume
2026-12-14,AAA,10.0,10.5,9.8,10.2,1000
2026-12-14,BBB,20.0,20.4,19.9,20.1,2000
2026-12-15,AAA,10.2,10.9,10.1,10.8,1100
2026-12-15,BBB,20.1,20.2,19.5,,2100
2026-12-16,AAA,10.8,11.0,10.6,10.7,900
"""


def compress(data: bytes, compression: str, name: str) -> bytes:
    if compression == "gzip":
        return gzip.compress(data)
    if compression == "bz2":
        return bz2.compress(data)
    if compression == "xz":
        return lzma.compress(data)
    if compression == "zstd":
        import pyarrow as pa

        sink = pa.BufferOutputStream()
        with pa.CompressedOutputStream(sink, "zstd") as stream:
            stream.write(data)
        return sink.getvalue().to_pybytes()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(name, data)
    return buffer.getvalue()


@pytest.fixture
def expected(tmp_path):
    path = tmp_path / "plain.csv"
    path.write_text(DAILY)
    return convert_file(path).frame


def read_csv_result(source):
    frame = pd.read_csv(source, index_col=[0, 1], parse_dates=[1])
    frame.columns.name = "ID"
    return frame


@pytest.mark.parametrize("ext", sorted(codecs.COMPRESSIONS))
def test_compressed_csv_in_and_out(tmp_path, expected, reader, ext):
    compression = codecs.COMPRESSIONS[ext]
    source = tmp_path / f"bars.csv{ext}"
    source.write_bytes(compress(DAILY.encode(), compression, "bars.csv"))
    if compression == "zstd" and reader == "pandas":
        with pytest.raises(InputError, match=r"reading \.zst needs pyarrow: pip install 'orvane_data\[parquet\]'"):
            convert_file(source)
        return
    frame = convert_file(source).frame
    pd.testing.assert_frame_equal(frame, expected)
    target = tmp_path / f"out.csv{ext}"
    write_frame(frame, target)
    if compression == "zip":
        assert zipfile.ZipFile(target).namelist() == ["out.csv"]
    back = read_csv_result(target) if compression != "zstd" else read_csv_result(io.BytesIO(_zstd_bytes(target)))
    pd.testing.assert_frame_equal(back, frame, check_freq=False, check_index_type=False)


@pytest.mark.parametrize("name", ["out.tsv", "out.tsv.gz"])
def test_a_tsv_output_is_separated_by_tabs(tmp_path, expected, reader, name):
    target = tmp_path / name
    write_frame(expected, target)
    text = (gzip.decompress(target.read_bytes()) if name.endswith(".gz") else target.read_bytes()).decode()
    assert text.split("\n", 1)[0].split("\t")[:2] == ["FLDS", "DATE"] and "," not in text
    back = pd.read_csv(io.StringIO(text), sep="\t", index_col=[0, 1], parse_dates=[1])
    back.columns.name = "ID"
    pd.testing.assert_frame_equal(back, expected, check_freq=False, check_index_type=False)


def _zstd_bytes(path):
    import pyarrow as pa

    with pa.input_stream(str(path), compression="zstd") as stream:
        return stream.read()


def test_parquet_in_and_out_keeps_orvane_meta(tmp_path, expected, capsys):
    target = tmp_path / "out.parquet"
    assert main([str(tmp_path / "plain.csv"), "--output-tz", "UTC", "--schema", "orvane.v1", "--out", str(target)]) == 0
    assert capsys.readouterr().out.startswith("ID")
    back = pd.read_parquet(target)
    pd.testing.assert_frame_equal(back, expected, check_freq=False)
    assert back.attrs["orvane_meta"] == {
        "freq": "1D", "index_semantics": "calendar_date", "output_tz": "UTC", "exchange_tz": None,
        "frame_schema": "orvane.v1",
    }
    # A long table stored as Parquet reads like the CSV it came from.
    long = tmp_path / "long.parquet"
    pd.read_csv(tmp_path / "plain.csv", dtype={"ticker": str}).to_parquet(long)
    pd.testing.assert_frame_equal(convert_file(long).frame, expected)
    # ... and so does one whose stamps are datetimes already.
    typed = pd.read_csv(tmp_path / "plain.csv", parse_dates=["date"])
    typed.to_parquet(long)
    pd.testing.assert_frame_equal(convert_file(long).frame, expected)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: convert_file(p / "x.parquet"), "reading Parquet needs pyarrow: pip install 'orvane_data[parquet]'"),
        (lambda p: write_frame(pd.DataFrame({"a": [1.0]}), p / "x.parquet"),
         "writing Parquet needs pyarrow: pip install 'orvane_data[parquet]'"),
    ],
)
def test_parquet_without_pyarrow_names_the_extra(tmp_path, monkeypatch, call, message):
    monkeypatch.setattr(extras, "have_pyarrow", lambda: False)
    with pytest.raises(InputError) as info:
        call(tmp_path)
    assert str(info.value) == message
    assert not list(tmp_path.iterdir())


def run(args, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, "-m", "orvane_data", *args], input=stdin, capture_output=True, cwd=cwd)


def test_stdin_and_stdout(tmp_path, expected):
    proc = run(["-", "--out", "-"], stdin=DAILY.encode(), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b""
    pd.testing.assert_frame_equal(read_csv_result(io.BytesIO(proc.stdout)), expected, check_freq=False,
                                  check_index_type=False)
    assert not (tmp_path / "-").exists() and not os.path.exists("-")
    proc = run(["-", "-v"], stdin=DAILY.encode())
    assert b"orvane_meta:" in proc.stdout and proc.stderr.startswith(b"orvane-data: 5 bars, 2 identifiers")
    assert b"1 missing value in" in proc.stderr


# Arrow's memory pool of the command's process: the system allocator, unless
# the environment names one (that choice is the user's and is kept).
POOL_OF_A_RUN = (
    "import sys, pyarrow as pa; from orvane_data._cli import main; "
    "status = main(['-', '--out', '-', '-q']); print(pa.default_memory_pool().backend_name, file=sys.stderr); "
    "sys.exit(status)"
)


@pytest.mark.parametrize("named, expected", [(None, "system"), ("mimalloc", "mimalloc")])
def test_the_command_runs_arrow_on_the_system_allocator_unless_told(named, expected):
    pa = pytest.importorskip("pyarrow")
    env = {key: value for key, value in os.environ.items() if key != "ARROW_DEFAULT_MEMORY_POOL"}
    if named is not None:
        try:
            pa.mimalloc_memory_pool()
        except NotImplementedError:
            pytest.skip("this pyarrow is built without mimalloc")
        env["ARROW_DEFAULT_MEMORY_POOL"] = named
    proc = subprocess.run([sys.executable, "-c", POOL_OF_A_RUN], input=DAILY.encode(), capture_output=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.decode().split() == [expected]


@pytest.mark.parametrize(
    "text, options",
    [
        (DAILY.replace(",", ";"), {"sep": ";"}),
        (DAILY.replace(",", "\t"), {"sep": "\\t"}),
        (DAILY.replace("date,ticker,open,high,low,close,volume", " Date ,TICKER,Open,High,Low,Close, Volume "), {}),
        ("\ufeff" + DAILY.replace("date,ticker", "DateTime,Symbol"), {}),
        (DAILY.replace("date,ticker", "when,who"), {"date_column": "WHEN", "id_column": " who"}),
        (DAILY.replace("\n", "\r\n"), {}),
    ],
    ids=["semicolon", "tab", "case and blanks", "byte-order mark", "named columns", "crlf"],
)
def test_delimiters_and_header_names(tmp_path, expected, text, options):
    path = tmp_path / "bars.csv"
    path.write_bytes(text.encode())
    pd.testing.assert_frame_equal(convert_file(path, Options(**options)).frame, expected)


@pytest.mark.parametrize(
    "text, options, message",
    [
        (DAILY.replace(",", ";"), {}, "bars.csv: missing date column (one of date, datetime, timestamp, time, date time, "
         "or --date-column; the header: 'date;ticker;open;high;low;close;volume'); the header looks ';'-separated: "
         "give --sep ';'"),
        (DAILY.replace("volume", "Close"), {}, "bars.csv: more than one column named 'close' ('close', 'Close')"),
        (DAILY, {"sep": ";;"}, "--sep: expected one character such as ';' or '\\t', got ';;'"),
        (DAILY.replace("10.2,1000", "n/a?,1000"), {}, "column 'close' holds values that are not numbers, such as 'n/a?'"),
        (DAILY.replace("2026-12-15,AAA", "2026-12-15,"), {}, "column 'ticker' has empty identifiers"),
        (DAILY.replace("2026-12-15,AAA", ",AAA"), {}, "column 'date' has empty dates"),
        (DAILY, {"epoch_unit": "m"}, "--epoch-unit: expected one of s, ms, us, ns, got 'm'"),
    ],
)
def test_header_and_content_errors(tmp_path, text, options, message):
    path = tmp_path / "bars.csv"
    path.write_text(text)
    with pytest.raises(InputError) as info:
        convert_file(path, Options(**options))
    assert message in str(info.value)


def test_large_files_read_in_ranges_match_one_read(tmp_path, monkeypatch, expected):
    # Ranges of a few bytes: every line boundary case, CRLF and no final line break.
    monkeypatch.setattr(readers, "SPLIT_BYTES", 0)
    monkeypatch.setattr(readers, "RANGE_BYTES", 7)
    for text in (DAILY, DAILY.replace("\n", "\r\n"), DAILY.rstrip("\n")):
        path = tmp_path / "bars.csv"
        path.write_text(text, newline="")
        pd.testing.assert_frame_equal(convert_file(path).frame, expected)
    # A quoted value that holds line breaks is one value, wherever a range would cut.
    quoted = DAILY.replace(",BBB,", ',"B\nB\r\nB",')
    path.write_text(quoted, newline="")
    monkeypatch.setattr(readers, "SPLIT_BYTES", 2**40)
    whole = convert_file(path).frame
    assert list(whole.columns) == ["AAA", "B\nB\r\nB"]
    monkeypatch.setattr(readers, "SPLIT_BYTES", 0)
    pd.testing.assert_frame_equal(convert_file(path).frame, whole)
    # A quoted header (pyarrow's own writer quotes its names) is no reason to read the whole file at once.
    ranges = []  # the reads that the ranges gave
    real = readers._read_csv_ranges

    def spied(*args):
        table = real(*args)
        ranges.append(args)
        return table

    monkeypatch.setattr(readers, "_read_csv_ranges", spied)
    header, rest = DAILY.split("\n", 1)
    path.write_text(",".join(f'"{name}"' for name in header.split(",")) + "\n" + rest)
    pd.testing.assert_frame_equal(convert_file(path).frame, expected)
    assert len(ranges) == 1
    # Unless a name holds a line break.
    path.write_text(header.replace("close", '"clo\nse"') + "\n" + rest)
    assert list(convert_file(path, Options(column="close=clo\nse")).frame.columns) == ["AAA", "BBB"]
    assert len(ranges) == 1
    # A value that is no number, in a range of its own, is still named.
    path.write_text(DAILY.replace("10.2,1000", "n/a?,1000"))
    with pytest.raises(InputError, match="column 'close' holds values that are not numbers, such as 'n/a\\?'"):
        convert_file(path)


@pytest.mark.parametrize(
    "target, message",
    [
        ("out.xlsx", "--out {dir}/out.xlsx: unknown output format (give a name ending in .csv, .csv.gz, .csv.bz2, "
         ".csv.xz, .csv.zst, .csv.zip, .parquet or -)"),
        ("missing/out.csv", "--out {dir}/missing/out.csv: no such directory {dir}/missing"),
        ("adir", "--out {dir}/adir: is a directory"),
    ],
)
def test_bad_targets_write_nothing(tmp_path, expected, target, message):
    (tmp_path / "adir").mkdir()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(InputError) as info:
        write_frame(expected, tmp_path / target)
    assert str(info.value) == message.format(dir=tmp_path)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("name", ["out.csv", "out.csv.gz", "out.parquet"])
def test_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch, expected, name):
    target = tmp_path / name
    target.write_bytes(b"the old file")

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    import pyarrow.parquet as pq

    monkeypatch.setattr(output, "write_csv", fail)
    monkeypatch.setattr(pq, "write_table", fail)
    with pytest.raises(InputError, match=f"--out {target}: No space left on device"):
        write_frame(expected, target)
    assert target.read_bytes() == b"the old file"
    assert sorted(os.listdir(tmp_path)) == sorted([name, "plain.csv"])


def test_replaced_file_gets_the_usual_mode(tmp_path, expected):
    target = tmp_path / "out.csv"
    write_frame(expected, target)
    umask = os.umask(0)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask


def test_csv_writer_in_parts_matches_pandas(monkeypatch):
    # Many parts (one row each): one header, rows in order, labels quoted only where needed.
    frame = pd.DataFrame(
        np.arange(12.0).reshape(6, 2) / 3,
        index=pd.MultiIndex.from_product(
            [["PX_OPEN", "PX_LAST"], pd.to_datetime(["2026-12-14 09:30", "2026-12-14 09:31", "2026-12-14 09:32"])
             .tz_localize("America/New_York")], names=["FLDS", "DATETIME"]),
        columns=pd.Index(["A,1", 'B"2'], name="ID"),
    )
    frame.iloc[2, 1] = np.nan
    monkeypatch.setattr(os, "cpu_count", lambda: 2)
    ours = io.BytesIO()
    output.write_csv(frame, ours)
    text = ours.getvalue().decode()
    assert text.count("FLDS") == 1 and "2026-12-14 09:30:00-05:00" in text
    back = pd.read_csv(io.StringIO(text), index_col=[0, 1])
    theirs = pd.read_csv(io.StringIO(frame.to_csv()), index_col=[0, 1])
    pd.testing.assert_frame_equal(back, theirs)
    assert np.isnan(back.iloc[2, 1])


# ---------------------------------------------------------------------------
# Options that apply to some input formats only


def test_an_option_for_another_format_is_refused_in_one_line(tmp_path, expected, capsys):
    long = tmp_path / "long.parquet"
    pd.read_csv(tmp_path / "plain.csv", dtype={"ticker": str}).to_parquet(long)
    target = tmp_path / "out.parquet"
    assert main([str(long), "--sep", ";", "--dayfirst", "--out", str(target)]) == 2
    err = capsys.readouterr().err
    assert err == f"orvane-data: error: {long}: --sep applies to CSV input only, and this input is Parquet; leave out --sep\n"
    assert not target.exists()
    # The same file without it converts; --sep on CSV is the delimiter, as always.
    assert main([str(long), "--out", str(target), "-q"]) == 0
    semicolons = tmp_path / "semi.csv"
    semicolons.write_text(DAILY.replace(",", ";"))
    pd.testing.assert_frame_equal(convert_file(semicolons, Options(sep=";")).frame, pd.read_parquet(target))


def test_every_option_has_its_flag_and_is_taken_from_the_command_line():
    # The command line builds Options by name: a new option without a flag
    # of the same name would silently stay at its default.
    parser = build_parser()
    dests = {action.dest for action in parser._actions}
    names = [field.name for field in dataclasses.fields(Options)]
    assert set(names) <= dests
    args = parser.parse_args(["--freq", "B", "--exchange-tz", "UTC", "--sep", ";", "--no-dayfirst", "--id", "X"])
    assert options_from(args) == Options(freq="B", exchange_tz="UTC", sep=";", dayfirst=False, id="X")
    with pytest.raises(TypeError, match="unknown options: bogus"):
        options_from({"bogus": 1})


@pytest.mark.parametrize(
    "name, options",
    [("daily.csv", Options()), ("intraday.csv", Options(output_tz="America/New_York")),
     ("minutes.csv.gz", Options(exchange_tz="America/New_York", output_tz="UTC")), ("ORVG.csv", Options())],
)
def test_parquet_is_written_byte_for_byte_as_pandas_writes_it(tmp_path, name, options):
    # The table is built from the frame's columns directly; the file must not tell.
    frame = convert_file(Path(__file__).resolve().parent.parent / "examples" / name, options).frame
    frame.to_parquet(tmp_path / "pandas.parquet", engine="pyarrow")
    write_frame(frame, tmp_path / "ours.parquet")
    assert (tmp_path / "ours.parquet").read_bytes() == (tmp_path / "pandas.parquet").read_bytes()


def test_a_wide_frame_is_written_byte_for_byte_as_pandas_writes_it(tmp_path):
    # Many identifiers, named in several ways: each column's entry in pandas' metadata is the first one's, renamed.
    names = [f"ID{n:03d}" for n in range(150)] + ["ÖRV.B", "a b", "1", "NaN", '"q"']
    rows = [f"2026-12-{day},{name},1,2,0.5,{day}.5,10\n" for day in (14, 15, 16) for name in names[::-1]]
    source = tmp_path / "wide.csv"
    source.write_text("date,id,open,high,low,close,volume\n" + "".join(rows).replace(',"q",', ',"""q""",'),
                      encoding="utf-8")
    frame = convert_file(source).frame
    assert len(frame.columns) == len(names)
    frame.to_parquet(tmp_path / "pandas.parquet", engine="pyarrow")
    write_frame(frame, tmp_path / "ours.parquet")
    assert (tmp_path / "ours.parquet").read_bytes() == (tmp_path / "pandas.parquet").read_bytes()


# ---------------------------------------------------------------------------
# Encodings


LATIN = "date,ticker,open,high,low,close,volume\n2026-12-14,CAFÉ,10,11,9,10.5,1000\n2026-12-15,CAFÉ,10,11,9,10.6,1100\n"


@pytest.mark.parametrize(
    "name, data, options",
    [
        ("utf16.csv", LATIN.encode("utf-16"), []),  # a byte-order mark tells the encoding
        ("utf16be.csv", ("\ufeff" + LATIN).encode("utf-16-be"), []),
        ("utf32.csv", LATIN.encode("utf-32"), []),
        ("utf16.csv.gz", gzip.compress(LATIN.encode("utf-16")), []),
        ("latin.csv", LATIN.encode("latin-1"), ["--encoding", "latin-1"]),
        ("cp1252.txt", LATIN.encode("cp1252"), ["--encoding", "CP1252"]),
    ],
)
def test_text_in_another_encoding_reads_the_same(tmp_path, reader, name, data, options):
    path = tmp_path / name
    path.write_bytes(data)
    plain = tmp_path / "plain.csv"
    plain.write_text(LATIN, encoding="utf-8")
    frame = convert_file(path, options_from(build_parser().parse_intermixed_args(options))).frame
    pd.testing.assert_frame_equal(frame, convert_file(plain).frame)
    assert list(frame.columns) == ["CAFÉ"]


def test_text_that_is_not_in_its_encoding_names_its_line(tmp_path, reader, capsys):
    path = tmp_path / "latin.csv"
    path.write_bytes(LATIN.encode("latin-1"))
    assert main([str(path), "-q"]) == 2
    err = capsys.readouterr().err
    assert err == (f"orvane-data: error: {path}: line 2 holds b'\\xc9', which is no UTF-8 text; give --encoding "
                   "with the file's encoding (such as --encoding latin-1 or cp1252)\n")
    assert main([str(path), "-q", "--encoding", "klingon"]) == 2
    assert "--encoding: unknown encoding 'klingon'" in capsys.readouterr().err


def test_stdin_in_utf16_reads_as_a_file_does(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "orvane_data", "-", "--out", str(tmp_path / "out.csv")],
                          input=LATIN.encode("utf-16"), capture_output=True)
    assert proc.returncode == 0, proc.stderr
    assert "CAFÉ" in (tmp_path / "out.csv").read_text()
