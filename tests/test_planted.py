"""Behaviours a user would notice at once and the other tests pass over: each case here fails when its rule breaks."""

import json
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from orvane_data._cli import main

HEADER = "date,open,high,low,close\n"


def csv_of(dates, header=HEADER, row="1,2,0.5,1.5"):
    return lambda path: path.write_text(header + "".join(f"{date},{row}\n" for date in dates))


def categorical_ids(path):
    """A Parquet long table whose identifier column is a pandas categorical with a category no row uses."""
    pd.DataFrame({
        "date": ["2026-12-14", "2026-12-14", "2026-12-15"],
        "ticker": pd.Categorical(["AAA", "BBB", "AAA"], categories=["AAA", "BBB", "ZZZ"]),
        "open": [1.0, 2.0, 3.0], "high": [2.0, 3.0, 4.0], "low": [0.5, 1.5, 2.5], "close": [1.5, 2.5, 3.5],
    }).to_parquet(path, index=False)


FRIDAYS = ["2026-01-02", "2026-01-16", "2026-01-23", "2026-01-30", "2026-02-06"]  # no bar on the 9th
DAYS = ["2026-01-05", "2026-01-06", "2026-01-07"]


def freq_of(frame):
    return frame.attrs["orvane_meta"]["freq"]


def identifiers_of(frame):
    return list(frame.columns)


def closes_of(frame):
    return frame.xs("PX_LAST").iloc[:, 0].tolist()


@pytest.mark.parametrize(
    "name, make, options, expected",
    [
        # The frequency is the common step of the bars, not the step from the first bar to the second.
        ("weeks.csv", csv_of(FRIDAYS), [], (freq_of, "W-FRI")),
        # A category no row uses is no identifier: no column of NaN for it.
        ("ids.parquet", categorical_ids, [], (identifiers_of, ["AAA", "BBB"])),
        # "Last" is the close only where there is no close column, whichever comes first.
        ("both.csv", csv_of(DAYS, "Date,Open,High,Low,Close,Last\n", "1,2,0.5,1.5,1.7"), [], (closes_of, [1.5] * 3)),
        ("both.csv", csv_of(DAYS, "Date,Open,High,Low,Last,Close\n", "1,2,0.5,1.7,1.5"), [], (closes_of, [1.5] * 3)),
        # Month starts are as coarse as month ends: daily bars fit neither.
        ("days.csv", csv_of(DAYS), ["--freq", "MS"], "--freq MS does not fit the stamps: bars come every 1 day, more "
         "than once per period of MS (days at 2026-01-05 00:00:00 and 2026-01-06 00:00:00); give --freq 1D"),
        ("days.csv", csv_of(DAYS), ["--freq", "ME"], "--freq ME does not fit the stamps: bars come every 1 day"),
        # A CSV layout option is refused on Parquet, --decimal as --sep.
        ("ids.parquet", categorical_ids, ["--decimal", ","],
         "ids.parquet: --decimal applies to CSV input only, and this input is Parquet; leave out --decimal"),
        ("ids.parquet", categorical_ids, ["--sep", ";"],
         "ids.parquet: --sep applies to CSV input only, and this input is Parquet; leave out --sep"),
    ],
    ids=["weekly-with-a-gap", "unused-category", "close-then-last", "last-then-close", "freq-MS", "freq-ME",
         "decimal-on-parquet", "sep-on-parquet"],
)
def test_a_conversion_gives_the_sound_frame_or_one_line(tmp_path, capsys, name, make, options, expected):
    source = tmp_path / name
    make(source)
    target = tmp_path / "out.parquet"
    status = main([str(source), *options, "--out", str(target), "-q"])
    err = capsys.readouterr().err
    if isinstance(expected, str):
        assert status == 2 and err.count("\n") == 1 and err.startswith("orvane-data: error: ") and expected in err, err
        assert sorted(os.listdir(tmp_path)) == [name]
        return
    assert status == 0, err
    measure, value = expected
    assert measure(pd.read_parquet(target)) == value


def calm(at_close=None, scale_from=None, scale=1.0):
    """Thirty calm daily closes of one identifier, scaled by ``scale`` from bar ``scale_from`` on.

    The open is the close before, the high and the low a little beyond the
    open and the close; ``at_close`` ("high" or "low") puts that one at the
    close itself, the open on its side of it.
    """
    dates = pd.bdate_range("2026-10-01", periods=30)
    close = 50 * np.exp(np.cumsum(np.random.default_rng(0).normal(0, 0.01, len(dates))))
    if scale_from is not None:
        close[scale_from:] *= scale
    close = close.round(2)
    open_ = np.r_[close[0], close[:-1]]
    high = (np.maximum(open_, close) * 1.004).round(2)
    low = (np.minimum(open_, close) * 0.996).round(2)
    if at_close == "high":
        open_, high = np.minimum(open_, close), close
    if at_close == "low":
        open_, low = np.maximum(open_, close), close
    return pd.DataFrame({"date": dates.strftime("%Y-%m-%d"), "open": open_, "high": high, "low": low,
                         "close": close, "volume": np.arange(1000, 1000 + len(dates))})


@pytest.mark.parametrize(
    "long, found",
    [
        # A high at the close, or a low at it, is a bar, not a fault.
        (calm(at_close="high"), []),
        (calm(at_close="low"), []),
        # A fall is a jump as a rise is.
        (calm(scale_from=14, scale=0.7), [("jump", "2026-10-21")]),
        (calm(scale_from=14, scale=1.4), [("jump", "2026-10-21")]),
    ],
    ids=["high-at-close", "low-at-close", "downward-jump", "upward-jump"],
)
def test_check_finds_what_is_a_fault_and_nothing_else(tmp_path, capsys, long, found):
    source = tmp_path / "AAA.csv"
    long.to_csv(source, index=False)
    report = tmp_path / "report.json"
    status = main([str(source), "--check", "--check-out", str(report), "-q"])
    assert status == (1 if found else 0), capsys.readouterr()
    findings = json.loads(report.read_text())["findings"]
    assert [(row["kind"], row["stamp"][:10]) for row in findings] == found


# Run in a child process: the command, whose Parquet writer stops once it has
# written its temporary file and waits there for the parent's Ctrl-C.
_INTERRUPTED = """
import sys
import pyarrow.parquet as pq
from orvane_data._cli import main

write_table = pq.write_table

def write_and_wait(table, where, **options):
    write_table(table, where, **options)
    print("written", flush=True)
    sys.stdin.readline()

pq.write_table = write_and_wait
sys.exit(main(sys.argv[1:]))
"""


def test_ctrl_c_while_writing_out_leaves_no_temporary_file(tmp_path):
    source = tmp_path / "bars.csv"
    csv_of(DAYS)(source)
    target = tmp_path / "out.parquet"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED, str(source), "--out", str(target), "-q"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    guard = threading.Timer(60, child.kill)  # a child that never gets to its write fails the test, not hangs it
    guard.start()
    try:
        assert child.stdout.readline() == "written\n", child.stderr.read()
        # Stopped mid-write: the temporary file is there, the target not yet.
        assert [name for name in os.listdir(tmp_path) if name.endswith(".tmp")] != [] and not target.exists()
        child.send_signal(signal.SIGINT)
        child.communicate(timeout=60)
    finally:
        guard.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode in (-signal.SIGINT, 130)  # ended by the interrupt, not by some other error
    assert sorted(os.listdir(tmp_path)) == ["bars.csv"]
