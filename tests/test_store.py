"""The store of bars on real Delta tables: ingest, revisions, replaced periods, concurrent writers, a killed
merge, as-of reads, and what it refuses."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pandas as pd
import pytest

pytest.importorskip("deltalake")

import orvane_data  # noqa: E402
from orvane_data import _cli  # noqa: E402
from orvane_data.convert import Options, convert_file  # noqa: E402
from orvane_data.store import Store, said  # noqa: E402

pytestmark = pytest.mark.timeout(120)

# The package this run imports, wherever it is installed, for the processes the tests start.
SRC = str(Path(orvane_data.__file__).resolve().parents[1])
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def minute_bars(path, ids=("AAA", "BBB", "CCC"), days=("2026-03-02", "2026-03-03"), minutes=4, bump=None):
    """A CSV of minute bars (UTC offsets), one row per identifier and minute; ``bump`` adds to some closes."""
    lines = ["datetime,id,open,high,low,close,volume"]
    for day in days:
        for minute in range(minutes):
            for number, ident in enumerate(ids):
                close = 10.0 + number + minute / 100
                if bump is not None and (ident, day, minute) in bump:
                    close += bump[(ident, day, minute)]
                lines.append(f"{day} 14:{30 + minute:02d}:00+00:00,{ident},{close},{close + 1},{close - 1},{close},100")
    Path(path).write_text("\n".join(lines) + "\n")
    return str(path)


def cli(*argv):
    return _cli.main([str(arg) for arg in argv])


@pytest.mark.parametrize("name, options", [("intraday.csv", Options()), ("daily.csv", Options()),
                                           ("intraday.csv", Options(output_tz="America/New_York", schema="v1")),
                                           ("ORVH.csv", Options(fields="PX_LAST"))])
def test_a_read_gives_back_the_conversion(tmp_path, name, options):
    store = Store(tmp_path / "store")
    [outcome] = store.ingest(EXAMPLES / name, options)
    assert outcome.ok and outcome.counts.new > 0
    expected = convert_file(EXAMPLES / name, options).frame
    got = store.read()
    pd.testing.assert_frame_equal(got, expected)
    assert got.attrs == expected.attrs


def test_ingest_merges_new_revised_unchanged_and_skips_a_file_again(tmp_path):
    first = minute_bars(tmp_path / "first.csv")
    later = minute_bars(tmp_path / "later.csv", days=("2026-03-03", "2026-03-04"), bump={("BBB", "2026-03-03", 1): 0.5})
    store = Store(tmp_path / "store")
    assert said(store.ingest(first)[0]) == f"{first}: 24 new, 0 revised, 0 unchanged bars"
    assert said(store.ingest(first)[0]) == f"{first}: skipped: already ingested"
    time.sleep(0.01)  # versions told apart by their commit times (milliseconds)
    assert said(store.ingest(later)[0]) == f"{later}: 12 new, 1 revised, 11 unchanged bars"
    # Other options are another ingest, not a skip.
    assert not store.ingest(later, Options(freq="1min"))[0].skipped
    frame = store.read()
    assert frame.shape == (5 * 12, 3)
    assert frame.loc[("PX_LAST", pd.Timestamp("2026-03-03 14:31", tz="UTC")), "BBB"] == pytest.approx(11.51)
    assert frame.loc[("PX_LAST", pd.Timestamp("2026-03-02 14:31", tz="UTC")), "BBB"] == pytest.approx(11.01)
    # The version before the revision, by number and by time.
    old = store.read(as_of=0)
    assert old.loc[("PX_LAST", pd.Timestamp("2026-03-03 14:31", tz="UTC")), "BBB"] == pytest.approx(11.01)
    assert old.shape == (5 * 8, 3)
    when = store.log()[0].when
    pd.testing.assert_frame_equal(store.read(as_of=str(when)), old)
    log = store.log()
    assert [version.files[0]["file"] for version in log] == [first, later]
    assert (log[1].files[0]["new"], log[1].files[0]["revised"]) == (12, 1)


def test_read_filters_ids_dates_and_fields(tmp_path):
    store = Store(tmp_path / "store")
    store.ingest(minute_bars(tmp_path / "a.csv", days=("2026-03-02", "2026-03-03", "2026-04-01")))
    frame = store.read(ids="CCC,AAA", start="2026-03-03", end="2026-03-03", fields="PX_LAST,PX_OPEN")
    assert list(frame.columns) == ["AAA", "CCC"]
    assert list(frame.index.levels[0]) == ["PX_LAST", "PX_OPEN"]
    assert set(frame.index.get_level_values(1).normalize()) == {pd.Timestamp("2026-03-03", tz="UTC")}
    assert frame.attrs["orvane_meta"]["freq"] == "1MIN"


def test_replace_period_drops_what_the_delivery_lacks_in_its_periods_only(tmp_path):
    store = Store(tmp_path / "store")
    store.ingest(minute_bars(tmp_path / "a.csv", days=("2026-03-02", "2026-04-01")), partition="month")
    again = minute_bars(tmp_path / "b.csv", ids=("AAA",), days=("2026-03-02",), bump={("AAA", "2026-03-02", 0): 1})
    [outcome] = store.ingest(again, replace_period=True)
    assert said(outcome) == f"{again}: 0 new, 1 revised, 3 unchanged bars, 8 removed"
    frame = store.read()
    march = frame.loc["PX_LAST"].loc[:"2026-03-31"]
    assert march["BBB"].isna().all() and march["AAA"].notna().all()
    assert frame.loc["PX_LAST"].loc["2026-04-01":].notna().all().all()


@pytest.mark.parametrize("overlapping", [False, True], ids=["disjoint", "a fix of two of them"])
def test_many_inputs_on_the_cluster_as_one_after_another(tmp_path, client, overlapping):
    files = [minute_bars(tmp_path / f"{day}.csv", days=(day,), bump={("AAA", day, 0): 2}) for day in
             ("2026-03-02", "2026-03-03", "2026-03-04", "2026-04-01")]
    if overlapping:
        # A later file of the same run revises bars of earlier ones: it wins.
        files.append(minute_bars(tmp_path / "fix.csv", ids=("CCC",), days=("2026-03-03", "2026-04-01"),
                                 bump={("CCC", "2026-04-01", 3): 1}))
    here, there = Store(tmp_path / "here"), Store(tmp_path / "there")
    one_by_one = [said(outcome).split(": ", 1)[1] for outcome in here.ingest(files)]
    parallel = [said(outcome).split(": ", 1)[1] for outcome in there.ingest(files, client=client)]
    assert parallel == one_by_one
    pd.testing.assert_frame_equal(there.read(), here.read())


def _ingest_process(store, source):
    return subprocess.Popen([sys.executable, "-m", "orvane_data", "ingest", str(store), source],
                            env={**os.environ, "PYTHONPATH": SRC}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def test_the_command_ingests_many_inputs_on_the_cluster(tmp_path, on_cluster, capsys):
    store = tmp_path / "store"
    files = [minute_bars(tmp_path / f"{day}.csv", days=(day,)) for day in ("2026-03-02", "2026-03-03")]
    assert cli("ingest", store, files[0]) == 0
    other = shutil.copy(EXAMPLES / "daily.csv", tmp_path / "daily.csv")
    capsys.readouterr()
    assert cli("ingest", store, *files, other) == 2
    out, err = capsys.readouterr()
    assert out.splitlines() == [f"{files[0]}: skipped: already ingested", f"{files[1]}: 12 new, 0 revised, 0 unchanged bars"]
    assert err.splitlines()[0].startswith(f"orvane-data: error: {other}: freq '1D', and the store ")
    assert err.splitlines()[1:] == ["orvane-data: 1 input of 3 failed; the others are in the store"]


def test_two_writers_at_once_lose_no_row(tmp_path):
    store = tmp_path / "store"
    Store(store).ingest(minute_bars(tmp_path / "base.csv", ids=("AAA",)))
    # Both revise the same partition (one month) with bars of their own.
    left = minute_bars(tmp_path / "left.csv", ids=("AAA", "BBB"), bump={("AAA", "2026-03-02", 0): 1})
    right = minute_bars(tmp_path / "right.csv", ids=("CCC",), days=("2026-03-02", "2026-03-05"))
    writers = [_ingest_process(store, left), _ingest_process(store, right)]
    for writer in writers:
        out, err = writer.communicate(timeout=60)
        assert writer.returncode == 0, err
    frame = Store(store).read()
    assert list(frame.columns) == ["AAA", "BBB", "CCC"]
    last = frame.loc["PX_LAST"]
    assert last["BBB"].count() == 8 and last["CCC"].count() == 8 and last["AAA"].count() == 8
    assert last.loc["2026-03-02 14:30", "AAA"].item() == pytest.approx(11.0)


KILLED_MERGE = textwrap.dedent(
    """
    import os, sys, time
    from orvane_data.store import Store, merge

    real = merge.write

    def write(path, content, *args, **kwargs):
        # The rows of the partition written, the commit not yet made.
        partition = os.path.join(path, "period=" + content["period"][0].as_py())
        with open(os.path.join(partition, "part-00000-left-by-a-killed-writer.parquet"), "wb") as stream:
            stream.write(b"PAR1 half written")
        print("merging", flush=True)
        time.sleep(60)
        real(path, content, *args, **kwargs)

    merge.write = write
    Store(sys.argv[1]).ingest(sys.argv[2])
    """
)


def test_a_merge_killed_leaves_the_version_before_and_a_rerun_finishes(tmp_path):
    store = Store(tmp_path / "store")
    store.ingest(minute_bars(tmp_path / "a.csv"))
    before = store.read()
    revised = minute_bars(tmp_path / "b.csv", days=("2026-03-03", "2026-03-04"), bump={("AAA", "2026-03-03", 2): 3})
    merging = subprocess.Popen([sys.executable, "-c", KILLED_MERGE, store.path, revised],
                               env={**os.environ, "PYTHONPATH": SRC}, stdout=subprocess.PIPE, text=True)
    assert merging.stdout.readline() == "merging\n"
    merging.send_signal(signal.SIGKILL)
    merging.wait(timeout=30)
    merging.stdout.close()
    assert len(store.log()) == 1
    pd.testing.assert_frame_equal(store.read(), before)
    assert said(store.ingest(revised)[0]) == f"{revised}: 12 new, 1 revised, 11 unchanged bars"
    assert store.read().loc[("PX_LAST", pd.Timestamp("2026-03-03 14:32", tz="UTC")), "AAA"] == pytest.approx(13.02)
    assert store.vacuum(0)
    pd.testing.assert_frame_equal(store.read(), store.read(as_of=1))


def test_compaction_makes_one_sorted_file_per_partition_and_keeps_the_bars(tmp_path):
    import pyarrow.compute as pc
    from deltalake import DeltaTable, write_deltalake

    store = Store(tmp_path / "store")
    store.ingest(minute_bars(tmp_path / "a.csv", ids=("BBB", "DDD")))
    # Another file in the partition, as a writer appending rows would leave it.
    table = DeltaTable(store.path)
    rows = table.to_pyarrow_dataset().to_table()
    write_deltalake(table, rows.filter(pc.equal(rows["id"], "BBB")).set_column(0, "id", pa_strings(8, "AAA")),
                    mode="append")
    before = store.read()
    assert store.compact() == ["2026-03"]
    pd.testing.assert_frame_equal(store.read(), before)
    [path] = DeltaTable(store.path).file_uris()
    import pyarrow.parquet as pq

    ids = pq.read_table(path)["id"].to_pylist()
    assert ids == sorted(ids) and ids[0] == "AAA"
    assert store.compact() == []
    assert [version.operation for version in store.log()] == ["ingest", "write", "compact"]


def pa_strings(count, value):
    import pyarrow as pa

    return pa.array([value] * count, pa.string())


def test_the_command(tmp_path, capsys):
    store = tmp_path / "store"
    source = minute_bars(tmp_path / "ORVG.csv")
    assert cli("ingest", store, source, "--freq", "1min") == 0
    assert cli("ingest", store, source, "--freq", "1min") == 0
    assert capsys.readouterr().out.splitlines() == [f"{source}: 24 new, 0 revised, 0 unchanged bars",
                                                    f"{source}: skipped: already ingested"]
    out = tmp_path / "read.parquet"
    assert cli("read", store, "--ids", "AAA", "--end", "2026-03-02", "--out", out, "-q") == 0
    expected = convert_file(source, Options(freq="1min")).frame.loc[:, ["AAA"]].loc[(slice(None), slice(None, "2026-03-02 23:59")), :]
    pd.testing.assert_frame_equal(pd.read_parquet(out), expected, check_freq=False)
    assert cli("log", store) == 0
    assert "version 0" in capsys.readouterr().out
    assert cli("compact", store, "--vacuum", "0h") == 0
    assert "compacted 0 partitions" in capsys.readouterr().out


def nanosecond_file(path):
    # BBB's one bar is a nanosecond past AAA's last.
    Path(path).write_text("timestamp,id,open,high,low,close\n" + "".join(
        f"{stamp},{ident},1,2,0.5,1.5\n" for stamp, ident in (
            (1772461800000000000, "AAA"), (1772461860000000000, "AAA"), (1772461920000000000, "AAA"),
            (1772461920000000001, "BBB"))))
    return str(path)


def duplicate_file(path):
    text = Path(minute_bars(path)).read_text().splitlines()
    Path(path).write_text("\n".join([*text, text[1]]) + "\n")
    return str(path)


def other_table(path):
    import pyarrow as pa
    from deltalake import write_deltalake

    write_deltalake(str(path), pa.table({"x": [1]}))
    return str(path)


@pytest.mark.parametrize(
    "make, options, expected",
    [
        (lambda tmp: ("store", nanosecond_file(tmp / "ns.csv")), ["--epoch-unit", "ns"],
         "stamp 2026-03-02 14:32:00.000000001+00:00 of BBB has a nanosecond part, and the store keeps microseconds"),
        (lambda tmp: ("store", duplicate_file(tmp / "twice.csv")), [], "twice.csv: "),
        (lambda tmp: (str(EXAMPLES / "daily.csv"), str(EXAMPLES / "intraday.csv")), [],
         "is a file, not a store"),
        (lambda tmp: (str(EXAMPLES), str(EXAMPLES / "intraday.csv")), [], "is a directory of other files"),
        (lambda tmp: (other_table(tmp / "other"), str(EXAMPLES / "intraday.csv")), [],
         "is a Delta table that is no store of orvane_data"),
        (lambda tmp: (str(EXAMPLES / "daily.csv") + "/store", str(EXAMPLES / "intraday.csv")), [],
         "daily.csv is a file"),
    ],
    ids=["nanoseconds", "a bar twice", "a file", "a directory", "another table", "under a file"],
)
def test_refusals_are_one_line_and_write_nothing(tmp_path, capsys, make, options, expected):
    store, source = make(tmp_path)
    store = store if os.path.isabs(store) else str(tmp_path / store)
    before = sorted(os.walk(store)) if os.path.exists(store) else None
    assert cli("ingest", store, source, *options) == 2
    err = capsys.readouterr().err
    assert expected in err and err.count("\n") == 1 and err.startswith("orvane-data: error: ")
    assert (sorted(os.walk(store)) if os.path.exists(store) else None) == before


def test_a_bar_of_another_kind_is_refused(tmp_path, capsys):
    store = tmp_path / "store"
    assert cli("ingest", store, EXAMPLES / "daily.csv") == 0
    assert cli("ingest", store, EXAMPLES / "intraday.csv") == 2
    assert "a store holds one kind of bar" in capsys.readouterr().err
    assert cli("read", store, "--fields", "PX_NOPE") == 2
    assert cli("read", store, "--as-of", "7") == 2
    assert cli("read", store, "--as-of", "2000-01-01") == 2
    assert cli("read", tmp_path / "none") == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 4 and all(line.startswith("orvane-data: error: ") for line in err)
    assert "--as-of 2000-01-01T00:00:00+00:00: the store " in err[2]


def test_another_engine_reads_the_store(tmp_path):
    polars = pytest.importorskip("polars")
    store = Store(tmp_path / "store")
    store.ingest(minute_bars(tmp_path / "a.csv"))
    rows = polars.read_delta(store.path).sort(["id", "stamp"])
    assert rows.height == 24 and rows["id"].unique().sort().to_list() == ["AAA", "BBB", "CCC"]
    frame = store.read()
    assert rows.filter(polars.col("id") == "BBB")["PX_LAST"].to_list() == frame.loc["PX_LAST", "BBB"].tolist()


def test_ingest_takes_every_conversion_option_and_an_options_file(tmp_path, capsys):
    from orvane_data._cli import store as _cli_store

    single = {action.dest for action in _cli.build_parser()._actions} & (set(vars(Options())) | {"options_file"})
    ingest = {action.dest for action in _cli_store.build_parser("ingest")._actions}
    assert single and single <= ingest
    store = tmp_path / "store"
    assert cli("ingest", store, EXAMPLES / "daily_eu.csv", "--options-file", EXAMPLES / "options.toml") == 0
    expected = convert_file(EXAMPLES / "daily_eu.csv", Options(sep=";", dayfirst=True)).frame
    pd.testing.assert_frame_equal(Store(store).read(), expected)
    # The same refusals as the single-file command, and a field the store does not keep.
    assert cli("ingest", store, EXAMPLES / "daily_eu.csv") == 2
    assert cli("ingest", store, EXAMPLES / "daily_eu.csv", "--sep", ";", "--dayfirst", "--fields", "PX_LAST") == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and "give --fields PX_OPEN,PX_HIGH,PX_LOW,PX_LAST,PX_VOLUME" in err[1]


def test_an_input_beaten_at_every_commit_fails_alone_and_loses_nothing(tmp_path, monkeypatch):
    from deltalake.exceptions import CommitFailedError

    from orvane_data.store import merge

    store = Store(tmp_path / "store")
    store.ingest(minute_bars(tmp_path / "base.csv"))
    before = store.read()
    beaten = minute_bars(tmp_path / "beaten.csv", bump={("AAA", "2026-03-02", 0): 1})
    other = minute_bars(tmp_path / "other.csv", ids=("DDD",))
    real, tries = merge.write, []

    def write(path, content, layout, record, **kwargs):
        if "beaten.csv" in record:
            tries.append(1)
            raise CommitFailedError("a concurrent transaction added new data")
        real(path, content, layout, record, **kwargs)

    monkeypatch.setattr(merge, "write", write)
    monkeypatch.setattr(merge.time, "sleep", lambda seconds: None)
    first, second = store.ingest([beaten, other])
    assert len(tries) == merge.ATTEMPTS
    assert first.error == (f"{beaten}: other writers committed to the same periods {merge.ATTEMPTS} times while this "
                           "was merged (CommitFailedError); nothing of it was written: run it again")
    assert said(second) == f"{other}: 8 new, 0 revised, 0 unchanged bars"
    pd.testing.assert_frame_equal(store.read(ids=["AAA", "BBB", "CCC"]), before)
    monkeypatch.setattr(merge, "write", real)
    assert said(store.ingest(beaten)[0]) == f"{beaten}: 0 new, 1 revised, 23 unchanged bars"


def test_the_readme_commands_run_as_written(tmp_path, monkeypatch, capsys):
    import shlex

    from test_cli import readme_blocks

    shutil.copytree(EXAMPLES, tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    commands = [line for block in readme_blocks("sh", "## Keeping a store") for line in block.splitlines() if line]
    assert len(commands) == 9
    for command in commands:
        words = shlex.split(command.split("#", 1)[0])
        assert words[0] == "orvane-data"
        assert cli(*words[1:]) == (2 if "refused" in command else 0), command
        said_here = capsys.readouterr()
        if "# examples/" in command:
            assert said_here.out.strip() == command.split("# ", 1)[1]
    assert Store("bars.store").read(ids="ORVB", fields="PX_LAST").iloc[-2:].squeeze().tolist() == [110.64, 110.91]
