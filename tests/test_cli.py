"""The command line: CSV bars in, the (FLDS, DATE|DATETIME) x ID frame and its metadata out."""

import importlib.metadata
import os
import shlex
import shutil
import io
import subprocess
import sys
import sysconfig
from importlib import resources
from pathlib import Path

import pandas as pd
import pytest

from orvane_data._cli import command as _cli
from orvane_data._cli import main

PX_ORDER = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "NUM_TRDS"]
VENDOR = {"PX_OPEN": "open", "PX_HIGH": "high", "PX_LOW": "low", "PX_LAST": "close", "PX_VOLUME": "volume",
          "NUM_TRDS": "num_trds"}

DAILY = """\
date,ticker,open,high,low,close,volume
2026-12-14,AAA,10.0,10.5,9.8,10.2,1000
2026-12-14,BBB,20.0,20.4,19.9,20.1,2000
2026-12-15,AAA,10.2,10.9,10.1,10.8,1100
2026-12-15,BBB,20.1,20.2,19.5,19.6,2100
2026-12-16,AAA,10.8,11.0,10.6,10.7,900
"""

# Five-minute bars; BBB misses the 09:40 bar.
INTRADAY = """\
datetime,id,open,high,low,close,volume,num_trds
2026-12-14 09:30:00,AAA,10.0,10.1,9.9,10.05,300,12
2026-12-14 09:35:00,AAA,10.05,10.2,10.0,10.15,250,9
2026-12-14 09:40:00,AAA,10.15,10.3,10.1,10.25,400,15
2026-12-14 09:30:00,BBB,20.0,20.1,19.9,20.02,100,4
2026-12-14 09:35:00,BBB,20.02,20.05,19.95,20.0,120,5
"""


def run_cli(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def csv_file(tmp_path):
    def write(text, name="bars.csv"):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write


def read_result(path):
    frame = pd.read_csv(path, index_col=[0, 1])
    frame.columns.name = "ID"
    return frame


def expected_layout(long, date_col, id_col, fields, level):
    """The layout built independently: one pivot per field, stacked in order."""
    long = long.assign(**{date_col: pd.to_datetime(long[date_col])})
    pieces = [long.pivot(index=date_col, columns=id_col, values=VENDOR[f]).astype(float) for f in fields]
    frame = pd.concat(pieces, keys=fields, names=["FLDS", level])
    frame.columns.name = "ID"
    return frame


def test_bundled_sample_end_to_end(capsys, tmp_path):
    out_path = tmp_path / "out.csv"
    status, out, err = run_cli(capsys, "--out", str(out_path))
    assert (status, err) == (0, "")
    assert out.splitlines()[-6:] == [
        "orvane_meta:",
        "  freq: 1D",
        "  index_semantics: calendar_date",
        "  output_tz: None",
        "  exchange_tz: None",
        "  frame_schema: None",
    ]
    with resources.files("orvane_data").joinpath("data", "sample_bars.csv").open() as f:
        long = pd.read_csv(f)
    assert long["id"].nunique() >= 3 and long["date"].nunique() >= 10
    result = read_result(out_path)
    result.index = result.index.set_levels(pd.to_datetime(result.index.levels[1]), level=1)
    pd.testing.assert_frame_equal(result, expected_layout(long, "date", "id", PX_ORDER, "DATE"),
                                  check_index_type=False)


@pytest.mark.parametrize("argv", [["-m", "orvane_data"], None], ids=["python -m", "console script"])
def test_entry_points_run_the_sample(argv):
    if argv is None:
        script = Path(sysconfig.get_path("scripts")) / "orvane-data"
        if not script.exists():
            pytest.skip("console script not installed in this environment")
        command = [str(script)]
    else:
        command = [sys.executable, *argv]
    proc = subprocess.run([*command, "--fields", "PX_LAST"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert "PX_LAST" in proc.stdout and "PX_OPEN" not in proc.stdout and "orvane_meta:" in proc.stdout


def test_console_script_is_declared():
    (script,) = [e for e in importlib.metadata.entry_points(group="console_scripts") if e.name == "orvane-data"]
    assert script.value == "orvane_data._cli:main"


def test_daily_file_stamped_in_the_afternoon_lands_on_midnight(capsys, csv_file, tmp_path):
    stamped = DAILY.replace("date,", "datetime,").replace(",AAA,", " 16:00:00,AAA,").replace(",BBB,", " 16:00:00,BBB,")
    out_path = tmp_path / "out.csv"
    status, out, _ = run_cli(capsys, csv_file(stamped), "--freq", "D", "--out", str(out_path))
    assert status == 0
    assert "  freq: 1D" in out and "  index_semantics: calendar_date" in out
    result = read_result(out_path)
    assert result.index.names == ["FLDS", "DATE"]
    assert sorted(set(result.index.get_level_values("DATE"))) == ["2026-12-14", "2026-12-15", "2026-12-16"]


@pytest.mark.parametrize("mark", ["", "\ufeff"], ids=["plain", "byte-order mark"])
def test_daily_file_written_by_test(capsys, csv_file, tmp_path, mark):
    out_path = tmp_path / "out.csv"
    status, _, _ = run_cli(capsys, csv_file(mark + DAILY), "--out", str(out_path))
    assert status == 0
    result = read_result(out_path)
    result.index = result.index.set_levels(pd.to_datetime(result.index.levels[1]), level=1)
    long = pd.read_csv(io.StringIO(DAILY))
    expected = expected_layout(long, "date", "ticker", PX_ORDER[:5], "DATE")
    pd.testing.assert_frame_equal(result, expected, check_index_type=False)
    # BBB has no bar on the 16th: a hole, not a shifted value
    assert pd.isna(result.loc[("PX_LAST", pd.Timestamp("2026-12-16")), "BBB"])


@pytest.mark.parametrize("freq_args, freq", [([], "5MIN"), (["--freq", "5min"], "5min"), (["--freq", "300S"], "300S")])
def test_intraday_file(capsys, csv_file, tmp_path, freq_args, freq):
    out_path = tmp_path / "out.csv"
    status, out, _ = run_cli(capsys, csv_file(INTRADAY), *freq_args, "--out", str(out_path))
    assert status == 0
    assert f"  freq: {freq.upper()}" in out and "  index_semantics: timestamp" in out
    result = read_result(out_path)
    result.index = result.index.set_levels(pd.to_datetime(result.index.levels[1]), level=1)
    long = pd.read_csv(io.StringIO(INTRADAY))
    pd.testing.assert_frame_equal(result, expected_layout(long, "datetime", "id", PX_ORDER, "DATETIME"),
                                  check_index_type=False)


@pytest.mark.parametrize(
    "fields, expected",
    [
        ("PX_LAST", ["PX_LAST"]),
        ("PX_LAST,PX_OPEN", ["PX_LAST", "PX_OPEN"]),
        (" PX_VOLUME , NUM_TRDS ", ["PX_VOLUME", "NUM_TRDS"]),
        ("PX_OPEN,PX_OPEN", ["PX_OPEN"]),
    ],
)
def test_fields_keep_the_requested_ones_in_order(capsys, csv_file, tmp_path, fields, expected):
    out_path = tmp_path / "out.csv"
    status, _, _ = run_cli(capsys, csv_file(INTRADAY), "--fields", fields, "--out", str(out_path))
    assert status == 0
    assert list(dict.fromkeys(read_result(out_path).index.get_level_values("FLDS"))) == expected


@pytest.mark.parametrize(
    "options, lines",
    [
        (["--output-tz", "UTC", "--schema", "orvane.v1"], ["  output_tz: UTC", "  frame_schema: orvane.v1"]),
        (["--exchange-tz", "America/New_York"], ["  exchange_tz: America/New_York"]),
        (["--exchange-tz", "ORVA=America/New_York, ORVB=Europe/London"],
         ["  exchange_tz: {'ORVA': 'America/New_York', 'ORVB': 'Europe/London'}"]),
    ],
)
def test_metadata_options_are_recorded(capsys, options, lines):
    status, out, _ = run_cli(capsys, *options)
    assert status == 0
    for line in lines:
        assert line in out.splitlines()


NOT_A_NUMBER = DAILY.replace("10.2,1000", "n/a?,1000")
DUPLICATE = DAILY + "2026-12-16,AAA,10.8,11.0,10.6,10.7,900\n"

# (csv text or None for a path that does not exist, extra options, a fragment of the message)
BAD_INPUT = [
    (None, [], "No such file or directory"),
    # Adj Close is never the close; the message shows the header and the option.
    (DAILY.replace(",close", ",Adj Close"), [], "missing column close (the header: 'date', 'ticker', 'open', 'high', "
     "'low', 'Adj Close', 'volume'; give --column close=NAME)"),
    (DAILY.replace(",close", ",Adj Close").replace(",high", ",hi"), [], "missing columns high, close"),
    (DAILY.replace("date,", "day,"), [], "missing date column (one of date, datetime, timestamp, time, date time, or "
     "--date-column; the header: 'day', 'ticker', "),
    # no identifier column: one instrument named by the file, but a column that names several
    (DAILY.replace("ticker,", "name,"), [], "column 'name' holds 2 different texts such as 'AAA' and 'BBB': "
     "give --id-column 'name' if it names the instruments, or --id NAME if the file is one instrument"),
    (DAILY, ["--id-column", "isin"], "no identifier column 'isin'"),
    (DAILY, ["--fields", "PX_LAST,PX_BID"],
     "--fields: Unsupported field `PX_BID`. Allowed: "
     "['NUM_TRDS', 'PX_HIGH', 'PX_LAST', 'PX_LOW', 'PX_OPEN', 'PX_VOLUME']"),
    (DAILY, ["--fields", "NUM_TRDS"], "--fields: not in the input: NUM_TRDS"),
    (DAILY, ["--fields", ","], "--fields: no field named"),
    (DAILY, ["--freq", "5XYZ"], "--freq: cannot interpret frequency '5XYZ'"),
    (DAILY, ["--freq", "0MIN"], "--freq: frequency '0MIN' must have a positive multiple"),
    (DAILY, ["--output-tz", "Mars/Olympus"], "--output-tz: unknown time zone 'Mars/Olympus'"),
    (DAILY, ["--exchange-tz", "AAA=Europe/London,BBB"], "--exchange-tz: expected ID=TZ, got 'BBB'"),
    (NOT_A_NUMBER, [], "column 'close' holds values that are not numbers"),
    (DAILY.replace("2026-12-15", "yesterday"), [], "column 'date' cannot be read as dates"),
    (DUPLICATE, [], "more than one bar for AAA at 2026-12-16"),
    ("", [], "empty file, no header"),
    ("date,ticker,open,high,low,close,volume\n", [], "no bars"),
    (INTRADAY.replace("09:35:00,AAA", "09:35:00,CCC").replace("09:40:00,AAA", "09:40:00,DDD")
     .replace("09:35:00,BBB", "09:35:00,EEE"), [], "cannot infer the bar frequency"),
    (DAILY, ["--out", "/nonexistent-dir/out.csv"], "--out /nonexistent-dir/out.csv: no such directory /nonexistent-dir"),
    (DAILY, ["--bogus"], "unrecognized arguments: --bogus"),
]


@pytest.mark.parametrize("text, options, fragment", BAD_INPUT, ids=[case[2][:40] for case in BAD_INPUT])
def test_bad_input_is_one_line_and_status_2(capsys, csv_file, tmp_path, text, options, fragment):
    path = str(tmp_path / "absent.csv") if text is None else csv_file(text)
    status, out, err = run_cli(capsys, path, *options)
    assert status == 2
    assert err.count("\n") == 1 and err.startswith("orvane-data: error: ")
    assert fragment in err
    assert out == ""


@pytest.mark.parametrize("case", [0, 6, 9, 13])
def test_bad_input_in_a_real_process_has_no_traceback(csv_file, tmp_path, case):
    text, options, fragment = BAD_INPUT[case]
    path = str(tmp_path / "absent.csv") if text is None else csv_file(text)
    proc = subprocess.run([sys.executable, "-m", "orvane_data", path, *options], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stdout == "" and "Traceback" not in proc.stderr
    assert proc.stderr.count("\n") == 1 and fragment in proc.stderr


@pytest.mark.parametrize("verbose, threshold, summary", [([], None, False), (["-v"], None, True), ([], 30, True)])
def test_summary_line_for_large_input_or_verbose(capsys, monkeypatch, verbose, threshold, summary):
    if threshold is not None:
        monkeypatch.setattr(_cli, "LARGE_INPUT_ROWS", threshold)  # the sample has 30 bars
    status, _, err = run_cli(capsys, *verbose)
    assert status == 0
    if summary:
        assert err.startswith("orvane-data: 30 bars, 3 identifiers, 2026-11-30 to 2026-12-11, "
                              "freq 1D, 6 fields, 0 missing bars, 0 missing values in ")
        assert err.count("\n") == 1
    else:
        assert err == ""


# One instrument, as a vendor exports it: no identifier column, YYYYMMDD dates, an adjusted close, a
# holiday and a row without prices.
EXPORT = """\
Date,Open,High,Low,Close,Adj Close,Volume
20261223,10,11,9,10.5,5.25,1000
20261224,10.5,10.5,10.5,10.5,5.25,0
20261225,null,null,null,null,null,null
20261228,10.5,11,10,10.75,5.4,1200
"""


@pytest.fixture
def stdin(monkeypatch):
    def feed(text):
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(text.encode())))

    return feed


@pytest.mark.parametrize(
    "from_stdin, options, origin",
    [(False, [], "identifier ORVG from the file name"), (True, ["--id", "ORVG"], "identifier ORVG from --id")],
)
def test_per_instrument_file_and_its_summary(capsys, csv_file, stdin, from_stdin, options, origin):
    if from_stdin:
        stdin(EXPORT)
    status, out, err = run_cli(capsys, "-" if from_stdin else csv_file(EXPORT, "ORVG.csv"), *options, "-v")
    assert status == 0
    assert err.startswith(f"orvane-data: 3 bars, {origin}, 2026-12-23 to 2026-12-28, freq 1D, 5 fields, "
                          "1 missing bar, 0 missing values, 1 column left out ('Adj Close') in ")
    assert out.splitlines()[0].split() == ["ID", "ORVG"]


def test_stdin_without_identifier_column_needs_id(capsys, stdin):
    stdin(EXPORT)
    status, out, err = run_cli(capsys, "-")
    assert (status, out) == (2, "")
    assert err == ("orvane-data: error: <stdin>: missing identifier column (one of id, ticker, symbol, or "
                   "--id-column; the header: 'Date', 'Open', 'High', 'Low', 'Close', 'Adj Close', 'Volume'); stdin "
                   "has no file name to name its one instrument: give --id NAME\n")


def test_help_and_version_exit_zero(capsys):
    assert main(["--help"]) == 0
    assert "--fields" in capsys.readouterr().out
    assert main(["--version"]) == 0
    assert capsys.readouterr().out.strip() == f"orvane-data {importlib.metadata.version('orvane_data')}"


def test_threads_change_how_many_work_and_not_one_byte(capsys, tmp_path, monkeypatch):
    import pyarrow as pa

    from orvane_data import extras

    monkeypatch.setenv("OMP_NUM_THREADS", "")  # given back as it was, whatever the run sets
    monkeypatch.setattr(pa, "set_cpu_count", lambda count: seen.append(count))  # the test process's pool stays
    seen = []
    source = tmp_path / "bars.csv"
    source.write_text(INTRADAY)
    assert run_cli(capsys, str(source), "-q", "--out", str(tmp_path / "default.parquet"))[0] == 0
    assert run_cli(capsys, str(source), "-q", "--threads", "3", "--out", str(tmp_path / "three.parquet"))[0] == 0
    assert (extras.threads(), seen) == (3, [3])
    assert (tmp_path / "three.parquet").read_bytes() == (tmp_path / "default.parquet").read_bytes()
    status, _, err = run_cli(capsys, str(source), "--threads", "2", "--out-dir", str(tmp_path / "out"))
    assert status == 2 and "--threads-per-worker N" in err and not (tmp_path / "out").exists()


@pytest.mark.parametrize("flag", ["--help", "--version"])
def test_help_and_version_answer_without_importing_pandas(flag):
    # Importing pandas is most of a short command's time; these two never need it.
    code = (f"import sys; from orvane_data._cli import main; status = main([{flag!r}]); "
            "assert status == 0 and 'pandas' not in sys.modules and 'pyarrow' not in sys.modules, sorted(sys.modules)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_large_frames_print_within_pandas_display_limits(capsys, csv_file):
    minutes = [f"2026-12-14 {9 + m // 60:02d}:{m % 60:02d}:00" for m in range(400)]
    text = "datetime,id,open,high,low,close,volume\n" + "".join(f"{s},AAA,1,2,0,1.5,100\n" for s in minutes)
    status, out, _ = run_cli(capsys, csv_file(text))
    assert status == 0
    lines = out.splitlines()
    assert len(lines) < pd.get_option("display.max_rows") + 15
    assert any(line.lstrip().startswith("...") for line in lines)
    assert lines[-6] == "orvane_meta:" and "[2000 rows x 1 columns]" in out
    # A frame within the limits is printed whole, without its dimensions.
    status, out, _ = run_cli(capsys, csv_file("\n".join(text.splitlines()[:4]) + "\n"))
    assert status == 0 and "rows x" not in out and "..." not in out
    status, out, err = run_cli(capsys, csv_file(text), "--quiet")
    assert (status, out, err) == (0, "", "")


README = Path(__file__).resolve().parent.parent / "README.md"


def readme_blocks(kind, heading="## The command line"):
    text = README.read_text()
    section = text[text.index(heading):]
    section = section[: section.index("\n## ", 1)]
    return [block.split("```", 1)[0] for block in section.split(f"```{kind}\n")[1:]]


def test_readme_examples_run_as_written(tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "orvane-data"
    if not script.exists():
        pytest.skip("console script not installed in this environment")
    shutil.copytree(README.parent / "examples", tmp_path / "examples")
    env = {**os.environ, "PATH": f"{script.parent}{os.pathsep}{os.environ['PATH']}"}
    commands = [line for block in readme_blocks("sh") for line in block.splitlines() if line.strip()]
    assert len(commands) >= 8
    for command in commands:
        proc = subprocess.run(["bash", "-c", command.replace("python ", f"{sys.executable} ", 1)], cwd=tmp_path,
                              env=env, capture_output=True, text=True)
        refused = "# refused" in command
        assert proc.returncode == (2 if refused else 0), (command, proc.stderr)
        # the per-instrument files (ORV*) have columns left out, which the summary line always lists
        summary = refused or " -v" in command or "examples/ORV" in command
        assert proc.stderr.count("\n") == (1 if summary else 0), (command, proc.stderr)
    assert pd.read_parquet(tmp_path / "daily.parquet").attrs["orvane_meta"]["freq"] == "1D"
    assert read_result(tmp_path / "minutes.csv.gz").index.get_level_values(1)[0].endswith("+00:00")
    assert read_result(tmp_path / "daily-wide.csv").shape == (50, 3)
    assert pd.read_parquet(tmp_path / "ORVH.parquet").columns.tolist() == ["ORVH"]
    # the Python example too
    (python,) = readme_blocks("python")
    subprocess.run([sys.executable, "-c", python], cwd=tmp_path, check=True)
    assert (tmp_path / "intraday.parquet").exists()


def test_licence_is_mit():
    metadata = importlib.metadata.metadata("orvane_data")
    assert "MIT" in (metadata.get("License-Expression") or metadata.get("License") or "")
    assert (README.parent / "LICENSE").read_text().startswith("MIT License")


EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize(
    "example, options",
    [
        ("minutes.csv.gz", ["--exchange-tz", "America/New_York", "--output-tz", "UTC"]),
        ("epoch.csv", ["--epoch-unit", "s", "--exchange-tz", "America/New_York"]),
    ],
)
def test_a_conversion_does_not_depend_on_the_day_or_the_zone_it_runs_in(tmp_path, example, options):
    # The same input under other TZ settings and on other days (a faked
    # clock, where faketime is installed) gives the same bytes.
    runs = [({"TZ": "UTC"}, []), ({"TZ": "Asia/Tokyo"}, [])]
    faketime = shutil.which("faketime")
    if faketime is None and os.environ.get("CI"):
        pytest.fail("faketime is not installed (.ci/run installs it)")
    # faketime's preloaded clock and AddressSanitizer's preloaded runtime
    # deadlock in one process: under the sanitizer only the zones change.
    if faketime is not None and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        runs += [({"TZ": "Pacific/Kiritimati"}, [faketime, "2031-06-01 23:30:00"]),
                 ({"TZ": "UTC"}, [faketime, "1999-12-31 23:59:59"])]
    outputs = []
    for number, (env, prefix) in enumerate(runs):
        made = []
        for suffix in (".parquet", ".csv"):
            target = tmp_path / f"{number}{suffix}"
            subprocess.run([*prefix, sys.executable, "-m", "orvane_data", str(EXAMPLES / example), *options,
                            "--out", str(target), "-q"], env={**os.environ, **env}, check=True, capture_output=True,
                           timeout=120)
            made.append(target.read_bytes())
        outputs.append(made)
    assert all(made == outputs[0] for made in outputs[1:])


# The values every layout example holds, as its text writes them: (stamp, open, high, low, close, volume).
LAYOUTS = {
    "ORVP": [("2026-12-14 09:30:00", 50.10, 50.25, 50.05, 50.20, 1200), ("2026-12-14 09:33:00", 50.35, 50.36, 50.10, 50.12, 2100)],
    "ORVQ": [("2026-12-14 09:30:00", 133.90, 134.01, 133.90, 133.98, 3778), ("2026-12-14 09:32:00", 134.02, 134.02, 133.80, 133.85, 5120)],
    "ORVR": [("2026-12-14", 20.10, 20.45, 20.02, 20.40, 51200), ("2026-12-16", 20.33, 20.35, 19.98, 20.05, 66100)],
    "EURUSD": [("2026-12-14", 1.0512, 1.0540, 1.0498, 1.0531, None), ("2026-12-16", 1.0557, 1.0559, 1.0502, 1.0509, None)],
    "ORVS": [("2026-12-14", 31.20, 31.55, 31.02, 31.48, 125000), ("2026-12-16", 31.85, 31.88, 31.12, 31.20, 143000)],
    "ORVW": [("2026-12-14", 12.50, 12.80, 12.41, 12.77, 81000), ("2026-12-15", 12.77, 12.90, 12.60, 12.62, 77000)],
    "ORVT": [("2026-12-14 09:30:00", 133.90, 134.01, 133.90, 133.98, 3778), ("2026-12-14 09:31:00", 133.98, 134.05, 133.95, 134.02, 2410)],
    "ORVU": [("2026-12-14", 7.10, 7.25, 7.05, 7.20, 310000), ("2026-12-16", 7.14, 7.18, 6.95, 7.01, 402000)],
    "ORVV": [("2026-12-14", 31.20, 31.55, 31.02, 31.48, 54999300), ("2026-12-15", 31.48, 31.90, 31.40, float("nan"), 48700100),
             ("2026-12-16", 31.85, 31.88, 31.12, 31.20, float("nan"))],
}


def test_the_layouts_of_tools_convert_as_the_readme_shows(tmp_path):
    commands = [line for block in readme_blocks("sh", "## Files as tools export them") for line in block.splitlines()
                if line.strip()]
    assert len(commands) == len(LAYOUTS)
    for command in commands:
        argv = shlex.split(command.split("#")[0])[1:]
        ident = Path(argv[0]).name.split(".")[0]
        target = tmp_path / f"{ident}.parquet"
        assert main([str(README.parent / argv[0]), *argv[1:], "--out", str(target)]) == 0, command
        frame = pd.read_parquet(target)[ident]
        for stamp, *values in LAYOUTS[ident]:
            got = frame.xs(pd.Timestamp(stamp), level=1)
            fields = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]
            expected = dict(zip(fields, values))
            if expected["PX_VOLUME"] is None:
                assert "PX_VOLUME" not in got.index
                del expected["PX_VOLUME"]
            assert got.to_dict() == pytest.approx(expected, nan_ok=True), (command, stamp)


def test_an_interrupted_run_says_so_in_one_line(capsys, monkeypatch, csv_file):
    import orvane_data.convert

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(orvane_data.convert, "convert_file", interrupted)
    assert run_cli(capsys, csv_file(DAILY)) == (130, "", "orvane-data: interrupted\n")
