"""Batch mode: many inputs, one task each on a local Dask cluster on the loopback address."""

import gzip
import io
import json
import logging
import os
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import cloudpickle
import dask
import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest
from distributed import WorkerPlugin

import orvane_data

from orvane_data import batch
from orvane_data._cli import main
from orvane_data.convert import InputError, Options, convert_file
from orvane_data.runs.cluster import shut_down
from test_cli import README, readme_blocks

# Every test here stops by itself: a hung cluster fails the test, not the run.
pytestmark = pytest.mark.timeout(90)


def long_bars(ids, stamps, seed=0):
    """A long table of bars: one row per identifier and stamp."""
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_product([stamps, ids], names=["date", "ticker"])
    close = 100 + rng.standard_normal(len(index)).cumsum()
    frame = pd.DataFrame(
        {
            "open": close - 0.5,
            "high": close + 1.0,
            "low": close - 1.0,
            "close": close,
            "volume": rng.integers(100, 10_000, len(index)),
        },
        index=index,
    ).reset_index()
    frame["date"] = frame["date"].astype(str)
    return frame


DAILY = long_bars(["AAA", "BBB", "CCC"], pd.date_range("2026-12-01", periods=8, freq="B"))
MINUTES = long_bars(["AAA", "BBB"], pd.date_range("2026-12-14 09:30", periods=30, freq="1min"), seed=1)


def write(path, frame):
    """``frame`` as the file ``path`` names (.csv, .csv.gz or .parquet)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if path.name.endswith(".parquet"):
        frame.to_parquet(path)
    else:
        frame.to_csv(path, index=False)
    return str(path)


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.fixture
def inputs(tmp_path):
    """A daily CSV, a gzipped CSV of minute bars and a Parquet long table."""
    return [
        write(tmp_path / "in" / "daily.csv", DAILY),
        write(tmp_path / "in" / "minutes.csv.gz", MINUTES),
        write(tmp_path / "in" / "more.parquet", DAILY.iloc[::2]),
    ]


def test_local_cluster_listens_on_loopback_only_and_leaves_ctrl_c_to_us(client):
    info = client.scheduler_info()
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    assert len(info["workers"]) == 2
    assert all(address.startswith("tcp://127.0.0.1:") for address in info["workers"])
    # No dashboard; the scheduler's plain HTTP routes on a free loopback port.
    http = client.cluster.scheduler.http_server
    assert http.address == "127.0.0.1" and http.port != 8787
    with pytest.raises(urllib.error.HTTPError) as page:  # the dashboard's page is not served
        urllib.request.urlopen(f"http://127.0.0.1:{http.port}/status", timeout=10)
    page.value.close()
    assert page.value.code == 404
    # A terminal's Ctrl-C reaches the workers too; they leave it to this
    # process, which shuts them down.
    ignored = client.run(lambda: signal.getsignal(signal.SIGINT) == signal.SIG_IGN)
    assert list(ignored.values()) == [True, True]


@pytest.mark.parametrize(
    "options, argv",
    [({}, []), ({"fields": "PX_LAST,PX_OPEN", "schema": "orvane.v1"}, ["--fields", "PX_LAST,PX_OPEN", "--schema", "orvane.v1"])],
    ids=["defaults", "options"],
)
def test_each_output_is_the_single_file_result(client, inputs, tmp_path, capsys, options, argv):
    report = batch.convert(inputs, tmp_path / "out", client=client, **options)
    assert report.ok and [r.source for r in report.results] == inputs
    assert listing(tmp_path / "out") == ["daily.parquet", "minutes.parquet", "more.parquet"]
    for result in report.results:
        single = tmp_path / "single.parquet"
        assert main([result.source, *argv, "--out", str(single), "-q"]) == 0
        expected = pd.read_parquet(single)
        got = pd.read_parquet(result.output)
        pd.testing.assert_frame_equal(got, expected)
        assert got.attrs == expected.attrs and got.attrs["orvane_meta"]
        assert result.bars == convert_file(result.source, Options(**options)).bars
    assert report.bars == len(DAILY) + len(MINUTES) + len(DAILY.iloc[::2])
    assert capsys.readouterr().err == ""


BAD = {
    "columns.csv": (DAILY.drop(columns="close"), "columns.csv: missing column close"),
    "numbers.csv": (DAILY.assign(close="n/a?"), "numbers.csv: column 'close' holds values that are not numbers"),
    "twice.csv": (pd.concat([DAILY, DAILY.iloc[:1]]), "twice.csv: more than one bar for AAA"),
}


def test_bad_inputs_fail_alone_and_are_listed(on_cluster, inputs, tmp_path, capsys):
    bad = [write(tmp_path / "in" / name, frame) for name, (frame, _) in BAD.items()]
    absent = str(tmp_path / "in" / "absent.csv")
    out = tmp_path / "out"
    status = main([*inputs, *bad, absent, "--out-dir", str(out)])
    err = capsys.readouterr().err.splitlines()
    assert status == 2
    # Every failed input on a line of its own, in input order, then the summary.
    assert len(err) == len(bad) + 2
    for line, (name, (_, message)) in zip(err, BAD.items()):
        assert line.startswith(f"orvane-data: error: {tmp_path / 'in' / name}: ")
        assert message.split(": ", 1)[1] in line
    assert err[len(bad)] == f"orvane-data: error: {absent}: No such file or directory"
    assert err[-1].startswith("orvane-data: 7 inputs, ") and " 4 failures in " in err[-1]
    # The good ones are written, the bad ones not at all; no temporaries.
    assert listing(out) == ["daily.parquet", "minutes.parquet", "more.parquet"]

    report = batch.convert([*inputs, *bad], out, client=on_cluster, force=True)
    assert [r.ok for r in report.results] == [True] * 3 + [False] * 3
    assert all(r.bars is None and not os.path.exists(r.output) for r in report.failed)


@pytest.mark.parametrize(
    "names, fragment",
    [
        (["a/x.csv", "b/x.csv"], "a/x.csv and {tmp}/b/x.csv would both write {tmp}/out/x.parquet"),
        (["x.csv", "x.csv.gz"], "x.csv and {tmp}/x.csv.gz would both write {tmp}/out/x.parquet"),
        (["d/x.csv", "d/x.parquet"], "would both write {tmp}/out/x.parquet"),
        (["out/x.parquet"], "out/x.parquet: its output {tmp}/out/x.parquet would overwrite it"),
    ],
)
def test_inputs_that_would_share_an_output_are_refused(tmp_path, names, fragment):
    paths = [write(tmp_path / name, DAILY) for name in names]
    before = listing(tmp_path)
    with pytest.raises(InputError, match="give|rename") as excinfo:
        batch.plan(paths, tmp_path / "out")
    assert fragment.format(tmp=tmp_path) in str(excinfo.value)
    assert listing(tmp_path) == before


def test_directories_and_patterns_expand_to_their_data_files(tmp_path):
    for name in ["b.csv", "a.csv.gz", "c.parquet", "notes.json", ".hidden.csv", "sub/d.csv"]:
        write(tmp_path / "in" / name, DAILY)
    write(tmp_path / "other" / "e.csv", DAILY)
    write(tmp_path / "f[1].csv", DAILY)
    write(tmp_path / "f1.csv", DAILY)  # what f[1].csv matches as a pattern
    given = [str(tmp_path / "in"), str(tmp_path / "*" / "*.csv"), str(tmp_path / "in" / "notes.json"),
             str(tmp_path / "f[1].csv")]
    todo = batch.plan(given, tmp_path / "out")
    found = [os.path.relpath(path, tmp_path) for path in todo.order]
    # Each file once, in the order found; a name given outright whatever its
    # suffix, and taken as a name where it exists, brackets and all.
    assert found == ["in/a.csv.gz", "in/b.csv", "in/c.parquet", "other/e.csv", "in/notes.json", "f[1].csv"]
    assert [os.path.basename(job.target) for job in todo.jobs] == [
        "a.parquet", "b.parquet", "c.parquet", "e.parquet", "notes.json.parquet", "f[1].parquet"
    ]
    assert [os.path.relpath(path, tmp_path) for path in todo.ignored] == ["in/notes.json"]


@pytest.mark.parametrize(
    "argv, fragment",
    [
        (["{tmp}/empty", "--out-dir", "{tmp}/out"], "{tmp}/empty: no .csv or .parquet files in this directory"),
        (["{tmp}/no-*.csv", "--out-dir", "{tmp}/out"], "{tmp}/no-*.csv: no file matches this pattern"),
        (["--out-dir", "{tmp}/out"], "no inputs given"),
        (["-", "--out-dir", "{tmp}/out"], "-: stdin cannot be one of several inputs"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/x.csv"], "--out-dir {tmp}/x.csv: not a directory"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/x.csv/out"], "--out-dir {tmp}/x.csv/out: not a directory ({tmp}/x.csv is a file)"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/out", "--out", "{tmp}/y.csv"], "--out writes one input's result"),
        (["{tmp}/x.csv", "{tmp}/x.csv"], "2 inputs given: convert several with --out-dir DIR"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/out", "--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
         "--workers and --threads-per-worker size a local cluster; --scheduler tcp://127.0.0.1:1 names a running one"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/out", "--workers", "0"], "argument --workers: expected 1 or more, got 0"),
        # Options that no input could satisfy: refused once, not once per input.
        (["{tmp}/x.csv", "{tmp}/y.csv", "--out-dir", "{tmp}/out", "--freq", "5XYZ"],
         "--freq: cannot interpret frequency '5XYZ'"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/out", "--fields", "PX_LAST,PX_BID"], "--fields: Unsupported field `PX_BID`"),
        (["{tmp}/x.csv", "--out-dir", "{tmp}/out", "--exchange-tz", "AAA=Mars/Olympus"],
         "--exchange-tz: unknown time zone 'Mars/Olympus'"),
        (["{tmp}/x.parquet", "--out-dir", "{tmp}/out", "--sep", ";"],
         "--sep applies to CSV input only, and no input is; leave out --sep"),
        # A directory the system will not make (/proc takes no new entries).
        pytest.param(["{tmp}/x.csv", "--out-dir", "/proc/orvane-nowhere/out"],
                     "--out-dir /proc/orvane-nowhere/out: No such file or directory",
                     marks=pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux's /proc")),
    ],
)
def test_refusals_are_one_line_and_write_nothing(tmp_path, capsys, monkeypatch, argv, fragment):
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    (tmp_path / "empty").mkdir()
    write(tmp_path / "x.csv", DAILY)
    write(tmp_path / "y.csv", DAILY)
    status = main([arg.format(tmp=tmp_path) for arg in argv])
    out, err = capsys.readouterr()
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("orvane-data: error: ")
    assert fragment.format(tmp=tmp_path) in err
    assert not (tmp_path / "out").exists()


def test_workers_with_a_scheduler_from_the_environment_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", "tcp://127.0.0.1:1")
    with pytest.raises(InputError, match="DASK_SCHEDULER_ADDRESS tcp://127.0.0.1:1 names a running one"):
        batch.convert([write(tmp_path / "x.csv", DAILY)], tmp_path / "out", workers=2)


def test_unreachable_scheduler_is_refused(tmp_path, capsys):
    with socket.socket() as probe:  # a loopback port that nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        status = main([write(tmp_path / "x.csv", DAILY), "--out-dir", str(tmp_path / "out"),
                       "--scheduler", f"tcp://127.0.0.1:{port}"])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1
    assert f"--scheduler tcp://127.0.0.1:{port}: cannot connect" in err


def test_a_rerun_redoes_exactly_what_is_out_of_date(client, inputs, tmp_path):
    out = tmp_path / "out"
    first = batch.convert(inputs, out, client=client)
    written = {r.source: os.stat(r.output).st_mtime_ns for r in first.results}
    # An output older than its input, which did not change, is still up to date.
    os.utime(first.results[1].output, ns=(0, 0))
    again = batch.convert(inputs, out, client=client)
    assert all(r.skipped for r in again.results) and again.redone == {}

    # The daily bars are appended to; the Parquet input is copied over with
    # other content but its old time (cp -p); the minute bars are touched.
    status = os.stat(inputs[2])
    write(Path(inputs[2]), DAILY.iloc[1::2])
    os.utime(inputs[2], ns=(status.st_atime_ns, status.st_mtime_ns))
    with open(inputs[0], "a") as more:
        more.write("2026-12-11,AAA,1,2,0,1,10\n")
    os.utime(inputs[1])
    redone = batch.convert(inputs, out, client=client)
    assert [r.skipped for r in redone.results] == [False, False, False]
    assert [r.redone for r in redone.results] == ["changed", "changed", "changed"]
    assert redone.results[0].bars == len(DAILY) + 1
    assert all(os.stat(r.output).st_mtime_ns != written[r.source] for r in redone.results)

    # Other options make every output again; then the same options skip them all.
    other = batch.convert(inputs, out, client=client, fields="PX_LAST")
    assert other.redone == {"other options": 3}
    assert all(r.skipped for r in batch.convert(inputs, out, client=client, fields="PX_LAST").results)
    forced = batch.convert(inputs, out, client=client, force=True, fields="PX_LAST")
    assert not forced.skipped and forced.redone == {}
    record = json.loads(pq.read_schema(forced.results[0].output).metadata[b"orvane_source"])
    assert record["path"] == os.path.abspath(inputs[0]) and record["options"]["fields"] == "PX_LAST"
    assert record["size"] == os.path.getsize(inputs[0]) and record["version"] == orvane_data.__version__


def test_an_input_that_changes_while_it_is_read_fails_and_is_redone(tmp_path, monkeypatch):
    source = write(tmp_path / "in" / "daily.csv", DAILY)
    real = batch.convert_file

    def growing(path, options):
        converted = real(path, options)
        with open(path, "a") as more:  # a writer appends while the task reads
            more.write("2026-12-11,AAA,1,2,0,1,10\n")
        return converted

    job = batch.plan(source, tmp_path / "out").jobs[0]
    monkeypatch.setattr(batch, "convert_file", growing)
    bars, error, found = batch.run_job(job)
    assert bars is None and found is None
    assert error == f"{job.source}: changed while it was read; the next run converts it again"
    assert not (tmp_path / "out" / "daily.parquet").exists()


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "terminal, quiet", [(True, False), (False, False), (True, True)], ids=["terminal", "pipe", "quiet"]
)
def test_progress_bar_and_summary(on_cluster, inputs, tmp_path, monkeypatch, terminal, quiet):
    err = FakeTerminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    bad = write(tmp_path / "in" / "columns.csv", BAD["columns.csv"][0])
    status = main([*inputs, bad, "--out-dir", str(tmp_path / "out"), *(["-q"] if quiet else [])])
    text = err.getvalue()
    assert status == 2
    assert ("4/4 inputs, 1 failed" in text) == (terminal and not quiet)
    lines = text.split("\r\x1b[K")[-1].splitlines() if terminal and not quiet else text.splitlines()
    assert lines[0].startswith(f"orvane-data: error: {bad}: missing column close (the header: ")
    if quiet:
        assert len(lines) == 1
    else:
        assert lines[1].startswith(f"orvane-data: 4 inputs, {len(DAILY) + len(MINUTES) + len(DAILY.iloc[::2]):,} bars, 1 failure in ")


def test_default_local_cluster_from_the_command_line(inputs, tmp_path, capsys, monkeypatch):
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    status = main([str(tmp_path / "in" / "*.csv*"), "--out-dir", str(tmp_path / "out"), "--workers", "1"])
    assert status == 0
    assert capsys.readouterr().err.startswith("orvane-data: 2 inputs, ")
    assert listing(tmp_path / "out") == ["daily.parquet", "minutes.parquet"]


class KillOnFirstWrite(WorkerPlugin):
    """Kills the worker process halfway through writing each named output, on the first attempt only."""

    def __init__(self, markers, stems):
        self.markers, self.stems = str(markers), stems

    def setup(self, worker):
        import pyarrow.parquet

        real = pyarrow.parquet.write_table
        markers, stems = self.markers, self.stems

        def write_table(table, path, *args, **kwargs):
            real(table, path, *args, **kwargs)
            name = os.path.basename(path)  # the temporary: .<stem>.parquet.<random>.tmp
            for stem in stems:
                if name.startswith(f".{stem}.parquet."):
                    try:
                        os.close(os.open(os.path.join(markers, stem), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                    except FileExistsError:
                        return  # the retry: let it finish
                    os.truncate(path, os.path.getsize(path) // 2)
                    os._exit(1)

        pyarrow.parquet.write_table = write_table


def test_run_survives_workers_killed_mid_write(inputs, tmp_path, monkeypatch):
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    markers = tmp_path / "markers"
    markers.mkdir()
    out = tmp_path / "out"
    # The test module is not importable on the workers: send the plugin by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        with batch.open_client(workers=2) as client:
            client.register_plugin(KillOnFirstWrite(markers, ["daily", "more"]))
            report = batch.convert(inputs, out, client=client)
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert listing(markers) == ["daily", "more"]  # both were killed once
    assert report.ok, report.failed
    # Every output present and whole, and nothing else left in the directory.
    assert listing(out) == ["daily.parquet", "minutes.parquet", "more.parquet"]
    for result in report.results:
        expected = convert_file(result.source).frame
        got = pd.read_parquet(result.output)
        pd.testing.assert_frame_equal(got, expected)
        assert got.attrs == expected.attrs


def test_an_interrupted_run_leaves_no_temporary_file(client, inputs, tmp_path):
    # What a write cut short leaves behind, for this run's outputs and for
    # another name; only the former are this run's to remove.
    out = tmp_path / "out"
    out.mkdir()
    for name in (".daily.parquet.k3j9_a2q.tmp", ".minutes.parquet.0zzq81pb.tmp", ".notes.txt.abcdefgh.tmp"):
        (out / name).write_bytes(b"half")

    def interrupt(done, total, failed):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        batch.convert(inputs, out, client=client, progress=interrupt)
    assert listing(out) == [".notes.txt.abcdefgh.tmp"]


def test_readme_batch_examples_run_as_written(on_cluster, tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "orvane-data"
    if not script.exists():
        pytest.skip("console script not installed in this environment")
    shutil.copytree(README.parent / "examples", tmp_path / "examples")
    env = {**os.environ, "PATH": f"{script.parent}{os.pathsep}{os.environ['PATH']}"}
    heading = "## Many inputs"
    commands = [line for block in readme_blocks("sh", heading) for line in block.splitlines() if line.strip()]
    assert len(commands) == 5
    for command in commands:
        proc = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True)
        refused = "# refused in part" in command
        assert proc.returncode == (2 if refused else 0), (command, proc.stderr)
        errors = [line for line in proc.stderr.splitlines() if line.startswith("orvane-data: error: ")]
        assert len(errors) == refused, (command, proc.stderr)
        if "up to date" in command:
            assert "(7 up to date, skipped; 1 other file in the directories not read (options.toml)" in proc.stderr
            assert "0 bars, 0 failures" in proc.stderr
    assert listing(tmp_path / "out") == ["ORVG.parquet", "ORVH.parquet", "daily.parquet", "daily_eu.parquet",
                                         "epoch.parquet", "intraday.parquet", "minutes.parquet"]
    assert list(pd.read_parquet(tmp_path / "out" / "ORVG.parquet").columns) == ["ORVG"]
    assert listing(tmp_path / "by-day" / "intraday") == ["2026-03-06.parquet", "2026-03-09.parquet"]
    for number, block in enumerate(readme_blocks("python", heading)):
        # Each run as a script file of its own, as a user would save it: the
        # workers' processes import it again.
        script = tmp_path / f"example_{number}.py"
        script.write_text(block)
        subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, check=True, capture_output=True)


# ---------------------------------------------------------------------------
# Files as vendors export them, one instrument each: a directory of them is one run

EXPORT_DAYS = ["2026-12-14", "2026-12-15", "2026-12-16"]
EXPORT_CLOSES = [10.5, 10.75, 11.0]


def export(header, dates):
    """One instrument's bars under a vendor's header, the dates as given; no identifier column."""
    values = {"open": [c - 0.25 for c in EXPORT_CLOSES], "high": [c + 0.5 for c in EXPORT_CLOSES],
              "low": [c - 0.5 for c in EXPORT_CLOSES], "close": EXPORT_CLOSES, "volume": [1000, 0, 1200],
              "adj close": [c / 2 for c in EXPORT_CLOSES], "amount": [c * 1000 for c in EXPORT_CLOSES]}
    return pd.DataFrame({name: dates if name.lower() == "date" else values[name.lower()] for name in header})


def test_a_directory_of_per_instrument_exports_is_one_batch(on_cluster, tmp_path, capsys):
    adjusted = ["Date", "Open", "High", "Low", "Close", "Adj Close", "Volume"]
    amount = ["date", "amount", "close", "high", "low", "open", "volume"]
    numbers = [int(day.replace("-", "")) for day in EXPORT_DAYS]
    folder = tmp_path / "exports"
    write(folder / "ORVG.csv", export(adjusted, EXPORT_DAYS))
    write(folder / "ORVH.csv.gz", export(amount, numbers))
    write(folder / "000042.csv", export(amount, [float(n) for n in numbers]))  # written 20261214.0
    write(folder / "ORVJ.parquet", export(adjusted, [float(n) for n in numbers]))
    write(folder / "long.csv", DAILY)  # a long table of several instruments beside them
    out = tmp_path / "out"
    assert main([str(folder), "--out-dir", str(out), "-q"]) == 0
    assert capsys.readouterr().err == ""
    assert listing(out) == ["000042.parquet", "ORVG.parquet", "ORVH.parquet", "ORVJ.parquet", "long.parquet"]
    for name in ["000042", "ORVG", "ORVH", "ORVJ"]:
        frame = pd.read_parquet(out / f"{name}.parquet")
        assert list(frame.columns) == [name]
        assert frame.attrs["orvane_meta"]["index_semantics"] == "calendar_date"
        assert [d.strftime("%Y-%m-%d") for d in frame.index.get_level_values("DATE").unique()] == EXPORT_DAYS
        assert frame.xs("PX_LAST")[name].tolist() == EXPORT_CLOSES
    assert list(pd.read_parquet(out / "long.parquet").columns) == ["AAA", "BBB", "CCC"]


def test_an_option_for_one_format_goes_to_the_inputs_of_that_format(client, tmp_path):
    # A directory that mixes a ';'-separated CSV and a Parquet file: --sep is
    # the CSV's delimiter and is not given to the Parquet input at all.
    csv_in = tmp_path / "in" / "semi.csv"
    csv_in.parent.mkdir()
    csv_in.write_text(DAILY.to_csv(index=False, sep=";"))
    parquet_in = write(tmp_path / "in" / "more.parquet", DAILY.iloc[::2])
    todo = batch.plan(tmp_path / "in", tmp_path / "out", Options(sep=";"))
    assert {os.path.basename(job.source): job.options.sep for job in todo.jobs} == {"semi.csv": ";", "more.parquet": None}
    report = batch.convert(tmp_path / "in", tmp_path / "out", client=client, sep=";")
    assert report.ok, report.failed
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out" / "semi.parquet"),
                                  convert_file(write(tmp_path / "plain.csv", DAILY)).frame)
    assert pd.read_parquet(tmp_path / "out" / "more.parquet").shape == convert_file(parquet_in).frame.shape


class KillOnEveryRead(WorkerPlugin):
    """Kills the worker process whenever it starts converting the named input."""

    def __init__(self, poison):
        self.poison = poison

    def setup(self, worker):
        import orvane_data.batch

        real, poison = orvane_data.batch.convert_file, self.poison

        def convert_file(path, options):
            if os.path.basename(path) == poison:
                os._exit(1)
            return real(path, options)

        orvane_data.batch.convert_file = convert_file


# Eight deaths and eight new workers, each importing pandas, pyarrow and
# Dask again. On the debug and sanitizer builds, within the whole suite,
# the nanny has been seen to close after one of the deaths, leaving the
# cluster with no worker (alone the test takes 18 s there): the run then
# gives up on the inputs left, which this test would take for a fault.
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="on the instrumented builds a killed worker is not always restarted within the suite",
)
@pytest.mark.timeout(300)
def test_an_input_that_kills_its_worker_fails_alone(inputs, tmp_path, monkeypatch):
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    poison = write(tmp_path / "in" / "poison.csv", DAILY)
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        # One worker of one thread: the healthy inputs wait beside the poison one.
        with batch.open_client(workers=1, quiet=True) as client:
            client.register_plugin(KillOnEveryRead("poison.csv"))
            report = batch.convert([poison, *inputs], tmp_path / "out", client=client)
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    assert [r.source for r in report.failed] == [poison]
    assert "the worker converting it died every time it was tried, 4 times" in report.failed[0].error
    assert listing(tmp_path / "out") == ["daily.parquet", "minutes.parquet", "more.parquet"]


@pytest.mark.timeout(120)
def test_a_run_gives_up_once_the_local_cluster_has_no_worker_left(inputs, tmp_path, monkeypatch):
    # A nanny that could not start its worker again closes for good: the
    # cluster is left with no worker, where the tasks would wait for ever.
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    monkeypatch.setattr(batch, "NO_WORKER_SECONDS", 2.0)
    jobs = batch.plan(inputs, tmp_path / "out").jobs
    lost = "the cluster lost every worker and none came back within 2 s"
    with batch.open_client(workers=1, quiet=True) as client:
        for nanny in list(client.cluster.workers.values()):
            client.cluster.sync(nanny.close)
        results = batch.run(jobs, client)
        alone = batch._alone(jobs[0], client)
    assert {job.source: result.error for job, result in results.items()} == {job.source: f"{job.shown}: {lost}" for job in jobs}
    assert alone == (None, f"{jobs[0].shown}: {lost}", None)


class ShutdownFails:
    """A cluster whose shutdown fails as distributed's has, after a worker's restart failed."""

    def close(self):
        raise AssertionError("can only join a started process")


def test_a_failed_shutdown_of_the_local_cluster_keeps_the_run_and_is_logged(caplog):
    with caplog.at_level(logging.WARNING, logger="distributed"):
        shut_down(ShutdownFails())
    assert caplog.messages == [
        "the local cluster did not shut down cleanly: AssertionError: can only join a started process"
    ]


def test_an_options_file_sets_the_options_of_the_inputs_it_matches(client, tmp_path, capsys):
    eu = tmp_path / "in" / "eu" / "semi.csv"
    eu.parent.mkdir(parents=True)
    eu.write_text(DAILY.assign(date=pd.to_datetime(DAILY["date"]).dt.strftime("%d/%m/%Y")).to_csv(index=False, sep=";"))
    plain = write(tmp_path / "in" / "plain.csv", DAILY)
    settings = tmp_path / "options.toml"
    settings.write_text('[[inputs]]\nglob = "eu/*.csv"\nsep = ";"\ndayfirst = true\n\n[[inputs]]\nglob = "*.csv"\nfreq = "B"\n')
    report = batch.convert([str(eu), plain], tmp_path / "out", client=client, options_file=settings, schema="s1")
    assert report.ok, report.failed
    for name in ("semi", "plain"):
        pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out" / f"{name}.parquet").iloc[:, :0],
                                      convert_file(plain).frame.iloc[:, :0])
    metas = {name: pd.read_parquet(tmp_path / "out" / f"{name}.parquet").attrs["orvane_meta"] for name in ("semi", "plain")}
    # The first match wins; the command line's options apply to both.
    assert (metas["semi"]["freq"], metas["plain"]["freq"]) == ("1D", "B")
    assert metas["semi"]["frame_schema"] == metas["plain"]["frame_schema"] == "s1"
    again = batch.convert([str(eu), plain], tmp_path / "out", client=client, options_file=settings, schema="s1")
    assert all(result.skipped for result in again.results)
    settings.write_text('[[inputs]]\nglob = "*.csv"\nseparator = ";"\n')
    assert main([str(eu), "--out-dir", str(tmp_path / "out"), "--options-file", str(settings)]) == 2
    err = capsys.readouterr().err
    assert "--options-file " in err and "sets separator, which no option is (the keys: glob, freq, " in err


@pytest.mark.parametrize(
    "body, said",
    [
        ('dayfirst = "false"', "dayfirst = 'false' is a string; dayfirst takes true or false"),
        ("skip-rows = true", "skip_rows = True is true or false; skip_rows takes a whole number"),
        ('skip_rows = "1"', "skip_rows = '1' is a string; skip_rows takes a whole number"),
        ("sep = 1", "sep = 1 is a whole number; sep takes a string"),
        ("column = [1]", "column = [1] is a list; column takes a string or a list of strings"),
        ('stamp_at = "middle"', "stamp_at = 'middle' is none of 'open', 'close'"),
    ],
)
def test_an_options_file_value_of_another_type_is_refused_naming_its_key(tmp_path, body, said):
    settings = tmp_path / "options.toml"
    settings.write_text(f'[[inputs]]\nglob = "*.csv"\n{body}\n')
    with pytest.raises(InputError, match="'\\*.csv'") as caught:
        batch.read_options_file(settings)
    assert str(caught.value).endswith(said)


def test_an_options_file_takes_repeated_columns_as_a_list(tmp_path):
    settings = tmp_path / "options.toml"
    settings.write_text('[[inputs]]\nglob = "*.csv"\ncolumn = ["close=Last", "volume=Vol"]\n')
    assert batch.read_options_file(settings) == [("*.csv", {"column": "close=Last,volume=Vol"})]


@pytest.mark.parametrize("content, said", [(b"\xff\xfe[", r"not UTF-8 text \(byte 0\)"), (None, "larger than 1 MiB")])
def test_an_options_file_of_no_text_is_refused_in_one_line(tmp_path, content, said):
    settings = tmp_path / "options.toml"
    settings.write_bytes(content if content is not None else b"#" * (2**20 + 1))
    with pytest.raises(InputError, match=said):
        batch.read_options_file(settings)


def test_an_endless_options_file_is_refused_without_reading_it_all():
    if not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero")
    with pytest.raises(InputError, match="larger than 1 MiB"):
        batch.read_options_file("/dev/zero")


@pytest.mark.timeout(120)
def test_a_result_read_after_its_worker_died_is_the_result_fetched(inputs, tmp_path, monkeypatch):
    # A task's result is fetched as it finishes; the loop reads it later. If
    # the worker holding it dies in between, the scheduler takes the task as
    # lost and runs it again: the result already fetched is the input's.
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    jobs = batch.plan(inputs[:2], tmp_path / "out").jobs
    (tmp_path / "out").mkdir()

    def waited(ready, seconds=30.0):
        while not ready() and seconds > 0:
            time.sleep(0.05)
            seconds -= 0.05

    with batch.open_client(workers=1, quiet=True) as client:
        def kill_after_first(done, total, failed):
            if done != 1:
                return
            waited(lambda: all(os.path.exists(job.target) for job in jobs))
            time.sleep(0.5)  # the other result fetched meanwhile
            ((address, pid),) = client.run(os.getpid).items()
            os.kill(pid, signal.SIGKILL)
            waited(lambda: address not in client.scheduler_info()["workers"])
            time.sleep(0.5)  # the scheduler's word of the lost result reaches the client

        results = batch.run(jobs, client, kill_after_first)
    assert {job.source: result.error for job, result in results.items()} == {job.source: None for job in jobs}
    assert all(result.bars for result in results.values())


# ---------------------------------------------------------------------------
# What a re-run sees, and what a run takes as its inputs


# Larger than the first and last MiB together, so that an edit in the
# middle is seen by the content only.
LARGE = long_bars([f"I{i:02d}" for i in range(25)], pd.bdate_range("2000-01-03", periods=2000), seed=2)


def _edited_middle(text):
    at = text.index(b"\n", len(text) // 2) + 1 + len("2026-12-0")  # a date's last digit
    return text[:at] + (b"1" if text[at:at + 1] != b"1" else b"2") + text[at + 1:]


def _same_size_edit(path):
    """A digit in the middle changed, the size and the modification time kept (an editor, then touch -r)."""
    status = os.stat(path)
    Path(path).write_bytes(_edited_middle(Path(path).read_bytes()))
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def _copied_over(path):
    """Other content of the same size put in its place with the old times (cp -p, rsync -t)."""
    status = os.stat(path)
    other = Path(path).with_name("other.csv")
    other.write_bytes(_edited_middle(Path(path).read_bytes()))
    os.utime(other, ns=(status.st_atime_ns, status.st_mtime_ns))
    os.replace(other, path)


def _touched_back(path):
    """Its times set and set back, the content as it was: only the change time moved."""
    status = os.stat(path)
    os.utime(path)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


@pytest.mark.parametrize(
    "change, redone",
    [(_same_size_edit, "changed"), (_copied_over, "changed"), (_touched_back, None)],
    ids=["edited-touch-r", "cp-p", "times-set-back"],
)
def test_a_rerun_sees_a_change_of_content_whatever_the_size_and_mtime_say(tmp_path, change, redone):
    source = write(tmp_path / "in" / "daily.csv", LARGE)
    assert os.path.getsize(source) > 3 * 2**20
    out = tmp_path / "out"
    # The output as the first run writes it (the record the task keeps).
    job = batch.plan(source, out).jobs[0]
    out.mkdir()
    assert batch.run_job(job)[1] is None
    size, mtime = os.path.getsize(source), os.stat(source).st_mtime_ns
    change(source)
    assert (os.path.getsize(source), os.stat(source).st_mtime_ns) == (size, mtime)
    todo = batch.plan(source, out)
    assert [todo.redo.get(job) for job in todo.jobs] == ([redone] if redone else [])
    assert len(todo.skipped) == (redone is None)


@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_a_named_pipe_in_a_batch_is_read_once(client, tmp_path, packed):
    pipe = tmp_path / "in" / "piped.csv"
    pipe.parent.mkdir()
    os.mkfifo(pipe)
    plain = write(tmp_path / "in" / "plain.csv", DAILY)
    opened = []

    def writer():  # one writer, once: a second reader would wait for ever
        with open(pipe, "wb") as stream:
            opened.append(True)
            data = DAILY.to_csv(index=False).encode()
            stream.write(gzip.compress(data) if packed else data)  # a pipe's compression told by its first bytes

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    report = batch.convert([str(pipe), plain], tmp_path / "out", client=client)
    thread.join(timeout=10)
    assert report.ok, report.failed
    assert opened == [True]
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "out" / "piped.parquet"), convert_file(plain).frame)
    # What a pipe gives now is not what it gave: never up to date.
    assert batch.why_redo(str(tmp_path / "out" / "piped.parquet"), str(pipe), Options()) == "changed"


def test_outputs_written_beside_the_inputs_are_not_inputs_of_the_next_run(client, tmp_path):
    folder = tmp_path / "data"
    write(folder / "daily.csv", DAILY)
    write(folder / "minutes.csv.gz", MINUTES)
    first = batch.convert(folder, folder, client=client)
    assert first.ok and listing(folder) == ["daily.csv", "daily.parquet", "minutes.csv.gz", "minutes.parquet"]
    again = batch.convert([folder, str(folder / "*")], folder, client=client)
    assert [result.source for result in again.results] == [str(folder / "daily.csv"), str(folder / "minutes.csv.gz")]
    assert all(result.skipped for result in again.results)
    # Named outright an output is an input (refused, as it would overwrite
    # itself), and so is a Parquet file of the user's own there.
    with pytest.raises(InputError, match="daily.parquet: its output .* would overwrite it"):
        batch.plan([folder / "daily.parquet"], folder)
    write(folder / "theirs.parquet", DAILY)
    with pytest.raises(InputError, match="theirs.parquet: its output .* would overwrite it"):
        batch.plan(folder, folder)
    # Elsewhere, the outputs are inputs like any Parquet file.
    assert [os.path.basename(path) for path in batch.plan(folder / "*.parquet", tmp_path / "elsewhere").order] == [
        "daily.parquet", "minutes.parquet", "theirs.parquet"
    ]


@pytest.mark.parametrize(
    "path, pattern, matched",
    [
        ("in/eu/semi.csv", "eu/*.csv", True),
        ("in/eu/a/semi.csv", "eu/*.csv", False),
        ("in/eu/a/b/semi.csv", "eu/**/*.csv", True),
        ("in/eu/semi.csv", "eu/**/*.csv", True),
        ("in/eu/a/b/semi.csv", "**/*.csv", True),
        ("in/eu/a/b/semi.txt", "**/*.csv", False),
        ("in/us/a/semi.csv", "eu/**/*.csv", False),
        ("in/eu/a/b/semi.csv", "in/**/b/*.csv", True),
    ],
)
def test_an_options_file_glob_s_double_star_matches_any_depth(tmp_path, path, pattern, matched):
    source = str(tmp_path / path)
    assert batch.own_options(source, Options(), [(pattern, {"sep": ";"})]).sep == (";" if matched else None)
    absolute = str(tmp_path / "in" / "**" / "*.csv")
    assert batch.own_options(source, Options(), [(absolute, {"sep": ";"})]).sep == (";" if path.endswith(".csv") else None)


def test_the_summary_shows_a_file_name_s_control_characters_escaped():
    from orvane_data._cli.batch import summary
    from orvane_data.runs.results import Report

    said = summary(Report(results=(), seconds=0.0, ignored=("in/n\x1b[2Jote.json",)))
    assert "\x1b" not in said and "(n\\x1b[2Jote.json)" in said
