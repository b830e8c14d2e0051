"""--split: one text input read once by lines, each period's rows converted as a task of its own."""

import gzip
import os
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("distributed")
pytest.importorskip("pyarrow")

from orvane_data import batch, split
from orvane_data._cli import main
from orvane_data.convert import Options, convert_file


def minute_bars(days=3, minutes=30, ids=("AAA", "BBB", "CCC"), start="2026-10-01"):
    stamps = pd.DatetimeIndex(
        np.concatenate(
            [(day + pd.Timedelta(hours=9, minutes=30) + pd.to_timedelta(np.arange(minutes), "min")).values
             for day in pd.bdate_range(start, periods=days)]
        )
    )
    frame = pd.DataFrame({"datetime": np.repeat(stamps, len(ids)), "id": np.tile(ids, len(stamps))})
    price = 100 + np.arange(len(frame)) % 13 * 0.25
    return frame.assign(open=price, high=price + 1, low=price - 1, close=price + 0.5, volume=np.arange(len(frame)) + 1)


def put_together(directory):
    outputs = sorted(Path(directory).glob("*.parquet"))
    return pd.concat([pd.read_parquet(path) for path in outputs]).sort_index(), [path.stem for path in outputs]


def same_frame(parts, whole):
    pd.testing.assert_frame_equal(parts, whole.sort_index()[parts.columns], check_freq=False)
    assert list(parts.columns) == sorted(whole.columns) and parts.attrs == whole.attrs


# ---------------------------------------------------------------------------
# The outputs put together are the single-file result


def _minutes_csv(path):
    minute_bars().to_csv(path, index=False, date_format="%Y-%m-%d %H:%M:%S")


def _daily_semicolons_gz(path):
    # One instrument, named by the file; dates and times in two columns; ';' between values.
    days = pd.bdate_range("2025-11-03", "2026-02-27")
    text = "Date;Time;Open;High;Low;Close;Volume\n" + "".join(
        f"{day:%d.%m.%Y};00:00;{10 + i % 5};{12 + i % 5};{9 + i % 5};{11 + i % 5};{100 + i}\n" for i, day in enumerate(days)
    )
    with gzip.open(path, "wt") as out:
        out.write(text)


def _epochs_tsv(path):
    # Epoch seconds, tab-separated by its suffix, rows out of order.
    bars = minute_bars(days=2, minutes=20, ids=("X1", "X2"))
    bars["datetime"] = (bars["datetime"] - pd.Timestamp("1970-01-01")) // pd.Timedelta("1s")
    bars.sample(frac=1, random_state=3).to_csv(path, index=False, sep="\t")


def _minutes_lone_returns_csv(path):
    # Lines ended by a carriage return alone, as old spreadsheets wrote them.
    minute_bars().to_csv(path, index=False, date_format="%Y-%m-%d %H:%M:%S", lineterminator="\r")


def _day_first_proven_by_a_later_day_csv(path):
    # 09/10 and 12/10 read either way; only 13/10 proves the dates day-first.
    bars = minute_bars(days=3, minutes=5, start="2026-10-09")
    bars.to_csv(path, index=False, date_format="%d/%m/%Y %H:%M")


@pytest.mark.parametrize(
    "name, make, period, options, periods",
    [
        ("bars.csv", _minutes_csv, "day", [], ["2026-10-01", "2026-10-02", "2026-10-05"]),
        ("returns.csv", _minutes_lone_returns_csv, "day", [], ["2026-10-01", "2026-10-02", "2026-10-05"]),
        ("proven.csv", _day_first_proven_by_a_later_day_csv, "day", [], ["2026-10-09", "2026-10-12", "2026-10-13"]),
        ("ORVX.csv.gz", _daily_semicolons_gz, "month", ["--sep", ";", "--dayfirst"],
         ["2025-11", "2025-12", "2026-01", "2026-02"]),
        ("ticks.tsv", _epochs_tsv, "day", [], ["2026-10-01", "2026-10-02"]),
    ],
)
def test_the_periods_put_together_are_the_single_file_result(on_cluster, tmp_path, name, make, period, options, periods):
    source = tmp_path / name
    make(source)
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), "--split", period, "-q", *options]) == 0
    stem = name.split(".")[0]
    parts, names = put_together(out / stem)
    assert names == periods
    whole = convert_file(source, Options(sep=";" if ";" in options else None, dayfirst=True if options else None))
    same_frame(parts, whole.frame)
    # Each output is the frame of its period's rows alone; nothing else is left in the directory.
    assert sorted(os.listdir(out)) == [stem]


def test_a_split_input_is_read_in_chunks_and_a_line_never_cut(on_cluster, tmp_path, monkeypatch):
    source = tmp_path / "bars.csv"
    _minutes_csv(source)
    monkeypatch.setattr(split, "CHUNK_BYTES", 100)  # a chunk ends in the middle of most lines
    report = split.convert(source, tmp_path / "out", "day", client=on_cluster)
    assert report.ok and report.bars == len(minute_bars())
    parts, _ = put_together(tmp_path / "out" / "bars")
    same_frame(parts, convert_file(source).frame)


# ---------------------------------------------------------------------------
# The frequency, settled once


def test_a_part_too_small_to_show_the_frequency_takes_the_input_s(on_cluster, tmp_path):
    bars = minute_bars(days=2, minutes=30)
    late = minute_bars(days=1, minutes=1, start="2026-10-05")  # one bar per identifier that day
    source = tmp_path / "bars.csv"
    pd.concat([bars, late]).to_csv(source, index=False)
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), "--split", "day", "-q"]) == 0
    assert pd.read_parquet(out / "bars" / "2026-10-05.parquet").attrs["orvane_meta"]["freq"] == "1MIN"


def test_parts_that_show_different_frequencies_are_refused_and_nothing_is_written(on_cluster, tmp_path, capsys):
    every_minute = minute_bars(days=1, minutes=30)
    every_five = minute_bars(days=1, minutes=30, start="2026-10-02").iloc[::15]  # 5-minute steps
    source = tmp_path / "bars.csv"
    pd.concat([every_minute, every_five]).to_csv(source, index=False)
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), "--split", "day"]) == 2
    err = capsys.readouterr().err
    assert "its parts show different bar frequencies: 1MIN (2026-10-01), 5MIN (2026-10-02); give --freq" in err
    assert os.listdir(out) == []  # no outputs, no parts left behind
    assert main([str(source), "--out-dir", str(out), "--split", "day", "--freq", "1min", "-q"]) == 0
    assert sorted(os.listdir(out / "bars")) == ["2026-10-01.parquet", "2026-10-02.parquet"]


# ---------------------------------------------------------------------------
# Re-runs and failures


def test_re_runs_skip_what_is_up_to_date_and_replace_the_outputs_together(on_cluster, tmp_path, capsys):
    source = tmp_path / "bars.csv"
    minute_bars(days=3).to_csv(source, index=False)
    out = tmp_path / "out"
    command = [str(source), "--out-dir", str(out), "--split", "day"]
    assert main(command) == 0
    capsys.readouterr()
    assert main(command) == 0
    assert "(1 up to date, skipped)" in capsys.readouterr().err
    # Other options make it again.
    assert main([*command, "--fields", "PX_LAST"]) == 0
    assert "1 with other options" in capsys.readouterr().err
    assert list(pd.read_parquet(out / "bars" / "2026-10-01.parquet").index.levels[0]) == ["PX_LAST"]
    # The input loses a day: its output goes with it.
    minute_bars(days=2).to_csv(source, index=False)
    assert main([*command, "--fields", "PX_LAST"]) == 0
    assert "1 changed" in capsys.readouterr().err
    assert sorted(os.listdir(out / "bars")) == ["2026-10-01.parquet", "2026-10-02.parquet"]


def test_a_bad_row_fails_the_input_and_leaves_its_last_outputs_as_they_were(on_cluster, tmp_path, capsys):
    source = tmp_path / "bars.csv"
    minute_bars(days=3).to_csv(source, index=False)
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), "--split", "day", "-q"]) == 0
    before = {name: (out / "bars" / name).read_bytes() for name in os.listdir(out / "bars")}
    with open(source, "a") as more:
        more.write("2026-10-05 09:31:00,AAA,1,2,0,1,oops\n")
    assert main([str(source), "--out-dir", str(out), "--split", "day"]) == 2
    err = capsys.readouterr().err
    assert f"error: {source} (its 2026-10-05 part): column 'volume'" in err and "'oops' in row 91" in err
    assert err.count("error:") == 1
    assert {name: (out / "bars" / name).read_bytes() for name in os.listdir(out / "bars")} == before
    assert os.listdir(out) == ["bars"]


def test_outputs_that_cannot_be_moved_in_leave_the_old_ones_in_place(on_cluster, tmp_path, capsys, monkeypatch):
    source = tmp_path / "bars.csv"
    minute_bars(days=2).to_csv(source, index=False)
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), "--split", "day", "-q"]) == 0
    before = {name: (out / "bars" / name).read_bytes() for name in os.listdir(out / "bars")}
    rename = os.rename

    def refused(old, new):
        if os.path.basename(os.path.dirname(str(old))) == "out":  # a new output, out of the staging directory
            raise PermissionError(13, "Permission denied")
        rename(old, new)

    monkeypatch.setattr(os, "rename", refused)
    assert main([str(source), "--out-dir", str(out), "--split", "day", "--force"]) == 2
    assert f"its outputs could not replace {out / 'bars'}: Permission denied" in capsys.readouterr().err
    assert {name: (out / "bars" / name).read_bytes() for name in os.listdir(out / "bars")} == before
    assert os.listdir(out) == ["bars"]


@pytest.mark.parametrize(
    "make, args, said",
    [
        (lambda path: minute_bars().to_parquet(path.with_suffix(".parquet")), ["--split", "day"],
         "--split reads text inputs by lines; convert a Parquet input without it"),
        (lambda path: path.write_text('datetime,id,open,high,low,close,volume\n2026-10-01 09:30,"A\nB",1,2,0,1,5\n'),
         ["--split", "day"], "--split reads one row per line"),
        (lambda path: path.write_text("datetime,id,open,high,low,close,volume\n2026-10-01 09:30,A,1,2,0,1,5\nnot a date,A,1,2,0,1,5\n"),
         ["--split", "day"], "column 'datetime'"),
        (lambda path: path.write_bytes("datetime,id,open,high,low,close,volume\n2026-10-01 09:30,A,1,2,0,1,5\n".encode("utf-16")),
         ["--split", "day"], "--split cuts text at its line-feed bytes, which utf-16 text does not have"),
    ],
    ids=["parquet", "quoted-line-break", "bad-date", "utf-16"],
)
def test_inputs_that_cannot_be_split_are_refused_with_one_line(on_cluster, tmp_path, capsys, make, args, said):
    path = tmp_path / "bars.csv"
    make(path)
    source = path if path.exists() else path.with_suffix(".parquet")
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), *args]) == 2
    err = capsys.readouterr().err
    assert said in err and "Traceback" not in err
    assert not out.exists() or os.listdir(out) == []


def test_split_without_out_dir_is_refused(tmp_path, capsys):
    source = tmp_path / "bars.csv"
    _minutes_csv(source)
    assert main([str(source), "--split", "month"]) == 2
    assert "--split month writes one output per period of each input: give --out-dir DIR" in capsys.readouterr().err


# ---------------------------------------------------------------------------
# Under a memory limit smaller than the whole frame


def test_an_input_whose_frame_exceeds_the_memory_limit_is_converted_by_periods(tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "orvane-data"
    if not script.exists() or not sys.platform.startswith("linux"):
        pytest.skip("needs the installed command and Linux's address-space limit")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer reserves terabytes of address space: no address-space limit leaves it room")
    # 100 days of 60 minute bars, each day for 50 identifiers of its own:
    # the whole frame is 6,000 stamps x 5,000 identifiers (1.1 GiB), a
    # day's 60 x 50.
    days = pd.bdate_range("2026-01-05", periods=100)
    minutes = pd.to_timedelta(np.arange(60), "min") + pd.Timedelta(hours=10)
    frames = [
        pd.DataFrame({"datetime": np.tile((day + minutes).strftime("%Y-%m-%d %H:%M"), 50),
                      "id": np.repeat([f"I{d:03d}{k:02d}" for k in range(50)], 60)})
        for d, day in enumerate(days)
    ]
    long = pd.concat(frames, ignore_index=True)
    price = 50 + np.arange(len(long)) % 11 * 0.5
    long = long.assign(open=price, high=price + 1, low=price - 1, close=price, volume=7)
    source = tmp_path / "sparse.csv"
    long.to_csv(source, index=False)
    # The address-space limit counts what is reserved, not what is used:
    # one Arrow thread and one malloc arena keep the reservations small.
    env = {**os.environ, "OMP_NUM_THREADS": "1", "MALLOC_ARENA_MAX": "1", "PATH": f"{script.parent}{os.pathsep}{os.environ['PATH']}"}
    env.pop("DASK_SCHEDULER_ADDRESS", None)
    # The limit: what the imports take, and less than half the frame for everything else.
    imports = subprocess.run(
        [sys.executable, "-c", "import distributed, pandas, pyarrow.parquet, orvane_data.split; "
         "print(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmPeak')))"],
        env=env, capture_output=True, text=True, check=True,
    )
    frame_bytes = 6_000 * 5_000 * (5 * 8 + 1)
    room = 480 * 2**20
    assert room < frame_bytes / 2
    limit = int(imports.stdout) * 1024 + room

    def limited(*args):
        command = f"ulimit -v {limit // 1024} && orvane-data {source} " + " ".join(args)
        return subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)

    whole = limited("--out", "whole.parquet")
    assert whole.returncode == 2 and "1.1 GiB" in whole.stderr and "--split day" in whole.stderr
    assert not (tmp_path / "whole.parquet").exists()
    parts = limited("--out-dir", "out", "--split", "day", "--workers", "1")
    assert parts.returncode == 0, parts.stderr
    outputs = sorted((tmp_path / "out" / "sparse").glob("*.parquet"))
    assert [path.stem for path in outputs] == [f"{day:%Y-%m-%d}" for day in days]
    # Each output is the frame of its day's rows alone.
    for at in (0, 57, 99):
        rows = tmp_path / f"day{at}.csv"
        frames[at].assign(**{name: long[name].iloc[at * 3000:(at + 1) * 3000].to_numpy()
                             for name in ("open", "high", "low", "close", "volume")}).to_csv(rows, index=False)
        pd.testing.assert_frame_equal(pd.read_parquet(outputs[at]), convert_file(rows).frame, check_freq=False)


# ---------------------------------------------------------------------------
# What a run may replace or remove


def test_only_the_outputs_this_input_made_are_replaced_or_removed(on_cluster, tmp_path, capsys):
    source = tmp_path / "bars.csv"
    minute_bars(days=3).to_csv(source, index=False)
    out = tmp_path / "out"
    command = [str(source), "--out-dir", str(out), "--split", "day", "-q"]
    # Files of the user's own where the outputs go: notes, a Parquet file
    # without a record, one named like a period's output.
    (out / "bars").mkdir(parents=True)
    (out / "bars" / "notes.txt").write_text("mine")
    minute_bars(days=1).to_parquet(out / "bars" / "theirs.parquet")
    minute_bars(days=1).to_parquet(out / "bars" / "2026-10-05.parquet")
    theirs = {name: (out / "bars" / name).read_bytes() for name in ("notes.txt", "theirs.parquet")}
    before = (out / "bars" / "2026-10-05.parquet").read_bytes()
    assert main(command) == 2
    assert capsys.readouterr().err == (
        f"orvane-data: error: {source}: {out / 'bars' / '2026-10-05.parquet'} is no output of this input, and its "
        "output of that period would replace it; move it away\n"
    )
    assert (out / "bars" / "2026-10-05.parquet").read_bytes() == before
    assert sorted(os.listdir(out / "bars")) == ["2026-10-05.parquet", "notes.txt", "theirs.parquet"]
    (out / "bars" / "2026-10-05.parquet").unlink()
    assert main(command) == 0
    assert sorted(os.listdir(out / "bars")) == ["2026-10-01.parquet", "2026-10-02.parquet", "2026-10-05.parquet",
                                                "notes.txt", "theirs.parquet"]
    # The input loses a day: the output it made of that day goes, the others' files stay.
    minute_bars(days=2).to_csv(source, index=False)
    assert main(command) == 0
    assert sorted(os.listdir(out / "bars")) == ["2026-10-01.parquet", "2026-10-02.parquet", "notes.txt", "theirs.parquet"]
    assert {name: (out / "bars" / name).read_bytes() for name in theirs} == theirs
    assert main(command) == 0  # up to date: the user's files are no outputs of this input to judge
    assert main(command[:-1]) == 0 and "(1 up to date, skipped)" in capsys.readouterr().err
    assert sorted(os.listdir(out)) == ["bars"]


def test_an_input_inside_the_directory_its_outputs_go_into_is_refused(on_cluster, tmp_path, capsys, monkeypatch):
    (tmp_path / "bars").mkdir()
    minute_bars(days=2).to_csv(tmp_path / "bars" / "bars.csv", index=False)
    (tmp_path / "bars" / "notes.txt").write_text("mine")
    monkeypatch.chdir(tmp_path)
    assert main(["bars/bars.csv", "--out-dir", ".", "--split", "day"]) == 2
    err = capsys.readouterr().err
    assert err == (f"orvane-data: error: bars/bars.csv: its outputs go into {tmp_path / 'bars'}, which holds it; "
                   "give another --out-dir\n")
    assert sorted(os.listdir(tmp_path)) == ["bars"] and sorted(os.listdir(tmp_path / "bars")) == ["bars.csv", "notes.txt"]


def test_a_staging_directory_a_stopped_run_left_is_removed_by_the_next(on_cluster, tmp_path):
    source = tmp_path / "bars.csv"
    minute_bars(days=2).to_csv(source, index=False)
    out = tmp_path / "out"
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()  # a process that is no more: a run killed mid-split
    stopped, unnamed, running, other = (out / f".bars.split-{name}" for name in ("dead1234", "noname12", "alive123", "xyz"))
    for staging in (stopped, unnamed, running):
        (staging / "parts" / "2026-10-01").mkdir(parents=True)
        (staging / "parts" / "2026-10-01" / "bars.csv").write_text("half")
    (stopped / "owner").write_text(f"{socket.gethostname()} {gone.pid}\n")
    (running / "owner").write_text(f"{socket.gethostname()} {os.getpid()}\n")  # a run still going
    os.utime(unnamed, (0, 0))  # made long ago, its owner never written
    (out / ".other.split-abcd1234").mkdir()  # another input's
    report = split.convert(source, out, "day", client=on_cluster)
    assert report.ok, report.failed
    assert sorted(os.listdir(out)) == [".bars.split-alive123", ".other.split-abcd1234", "bars"]
    assert not other.exists()


@pytest.mark.parametrize(
    "dates, period, freq",
    [
        (pd.date_range("2025-07-31", periods=8, freq="ME"), "month", "ME"),  # one bar a part
        (pd.date_range("2025-07-01", periods=8, freq="MS"), "month", "MS"),
        (pd.date_range("2020-12-31", periods=4, freq="YE"), "year", "YE"),
        (pd.date_range("2025-07-04", periods=12, freq="W-FRI"), "month", "W-FRI"),  # several a part
        (pd.bdate_range("2025-07-01", periods=60), "month", "1D"),
    ],
    ids=["monthly", "month-starts", "yearly", "weekly", "daily"],
)
def test_the_whole_input_s_frequency_is_recorded_in_every_part(on_cluster, tmp_path, dates, period, freq):
    bars = pd.DataFrame({"date": np.repeat(dates.strftime("%Y-%m-%d"), 2), "id": np.tile(["AAA", "BBB"], len(dates))})
    price = 100 + np.arange(len(bars)) * 0.5
    source = tmp_path / "bars.csv"
    bars.assign(open=price, high=price + 1, low=price - 1, close=price, volume=7).to_csv(source, index=False)
    whole = convert_file(source)
    assert whole.frame.attrs["orvane_meta"]["freq"] == freq
    out = tmp_path / "out"
    assert main([str(source), "--out-dir", str(out), "--split", period, "-q"]) == 0
    outputs = sorted((out / "bars").glob("*.parquet"))
    assert len(outputs) > 1
    assert {pd.read_parquet(path).attrs["orvane_meta"]["freq"] for path in outputs} == {freq}
    parts, _ = put_together(out / "bars")
    same_frame(parts, whole.frame)


def test_a_named_pipe_is_read_once_and_split(on_cluster, tmp_path):
    pipe = tmp_path / "bars.csv"
    os.mkfifo(pipe)
    text = minute_bars(days=2).to_csv(index=False).encode()
    opened = []

    def writer():  # one writer, once: a second reader would wait for ever
        with open(pipe, "wb") as stream:
            opened.append(True)
            stream.write(text)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    report = split.convert(str(pipe), tmp_path / "out", "day", client=on_cluster)
    thread.join(timeout=10)
    assert report.ok, report.failed
    assert opened == [True] and report.bars == len(minute_bars(days=2))
    assert sorted(os.listdir(tmp_path / "out" / "bars")) == ["2026-10-01.parquet", "2026-10-02.parquet"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="kills a process group")
def test_a_run_killed_mid_split_leaves_its_staging_directory_which_the_next_run_removes(on_cluster, tmp_path):
    import orvane_data

    source = tmp_path / "bars.csv"
    minute_bars(days=40, minutes=60).to_csv(source, index=False)
    out = tmp_path / "out"
    package = os.path.dirname(os.path.dirname(orvane_data.__file__))
    env = {**os.environ, "PYTHONPATH": package}
    env.pop("DASK_SCHEDULER_ADDRESS", None)
    run = subprocess.Popen([sys.executable, "-m", "orvane_data", str(source), "--out-dir", str(out), "--split", "day",
                            "--workers", "1", "-q"], env=env, start_new_session=True)
    try:
        for _ in range(6000):  # up to a minute: the local cluster starts, then the staging directory is made
            if out.exists() and any(name.startswith(".bars.split-") for name in os.listdir(out)) or run.poll() is not None:
                break
            time.sleep(0.01)
    finally:
        os.killpg(run.pid, signal.SIGKILL)  # the command and its cluster, as a kill of the session would
        run.wait()
    left = [name for name in os.listdir(out) if name.startswith(".bars.split-")]
    assert left, "the run ended before it could be killed"
    report = split.convert(source, out, "day", client=on_cluster)
    assert report.ok, report.failed
    assert sorted(os.listdir(out)) == ["bars"]


def test_a_split_decides_as_the_whole_file_where_its_parts_alone_cannot(on_cluster, tmp_path, capsys, monkeypatch):
    # One instant written with two offsets on two days falls in two parts;
    # the whole file holds both bars at that instant and refuses them.
    header = "datetime,id,open,high,low,close,volume\n"
    twice = tmp_path / "twice.csv"
    twice.write_text(header + "2024-03-08 22:30:00-05:00,AAA,1,2,0,1,5\n2024-03-08 23:30:00-05:00,AAA,1,2,0,1,5\n"
                     "2024-03-09 00:30:00-04:00,AAA,1,2,0,1,5\n2024-03-09 01:30:00-04:00,AAA,1,2,0,1,5\n")
    assert main([str(twice), "--out", str(tmp_path / "whole.parquet")]) == 2
    whole = capsys.readouterr().err
    assert "more than one bar for AAA at 2024-03-09 04:30:00+00:00" in whole
    assert main([str(twice), "--out-dir", str(tmp_path / "out"), "--split", "day", "-q"]) == 2
    assert capsys.readouterr().err == whole
    assert not (tmp_path / "out" / "twice").exists()

    # Dates that read both ways in the first chunk, proven day-first by a later one.
    monkeypatch.setattr(split, "CHUNK_BYTES", 256)
    proven = tmp_path / "proven.csv"
    _day_first_proven_by_a_later_day_csv(proven)
    assert main([str(proven), "--out-dir", str(tmp_path / "out"), "--split", "day", "-q"]) == 0
    parts, names = put_together(tmp_path / "out" / "proven")
    assert names == ["2026-10-09", "2026-10-12", "2026-10-13"]
    same_frame(parts, convert_file(proven).frame)

    # Where no line proves the order, the split refuses as the whole file does.
    unproven = tmp_path / "unproven.csv"
    unproven.write_text(header + "09/10/2026 09:30,A,1,2,0,1,5\n12/10/2026 09:30,A,1,2,0,1,5\n")
    assert main([str(unproven), "--out-dir", str(tmp_path / "out"), "--split", "day", "-q"]) == 2
    assert "read both day-first and month-first; give --dayfirst or --no-dayfirst" in capsys.readouterr().err


@pytest.mark.parametrize("days", [1, 2])
def test_a_part_s_bars_are_read_from_its_statistics_where_it_holds_one_date(tmp_path, days):
    from orvane_data.output import write_frame

    text = "date,id,open,high,low,close\n" + "".join(
        f"2026-01-0{5 + day},{ident},{',,,' if ident == 'BBB' and day == 0 else '1,2,0.5,1.5'}\n"
        for day in range(days) for ident in ("AAA", "BBB", "CCC"))
    (tmp_path / "part.csv").write_text(text)
    write_frame(convert_file(tmp_path / "part.csv").frame, tmp_path / "part.parquet")
    quick = split._bars_of_one_date(str(tmp_path / "part.parquet"))
    seconds, columns, names = split._bars_of(str(tmp_path / "part.parquet"))
    if days > 1:
        assert quick is None  # more than one date: read from the frame
    else:
        assert names == ["AAA", "BBB", "CCC"] and columns.tolist() == [0, 2]  # BBB's row has no price
        assert quick[0].tolist() == seconds.tolist() and quick[1].tolist() == columns.tolist() and quick[2] == names
    assert len(seconds) == 3 * days - 1
