"""Splits and dividends: back adjustment against a table worked out by hand, as of a date, and refusals."""

import numpy as np
import pandas as pd
import pytest

import orvane_data
from orvane_data._cli import main
from orvane_data.convert import InputError, Options, convert_file, write_frame

# Daily bars of two instruments, as a vendor writes them.
DAILY = """date,id,open,high,low,close,volume,num_trds
2026-12-01,ORVA,99.0,101.0,98.0,100.0,1000,10
2026-12-01,ORVB,30.0,30.6,29.7,30.3,600,6
2026-12-02,ORVA,100.0,103.0,99.5,102.0,1200,12
2026-12-02,ORVB,30.3,30.9,30.0,30.6,900,9
2026-12-03,ORVA,51.5,52.0,50.5,51.0,2600,25
2026-12-03,ORVB,30.6,30.6,29.4,29.7,300,3
2026-12-04,ORVA,51.0,51.5,49.5,50.0,2400,24
2026-12-04,ORVB,19.8,20.4,19.8,20.1,1500,15
2026-12-07,ORVA,49.4,49.9,49.0,49.5,2000,20
2026-12-07,ORVB,20.1,20.2,19.9,20.0,1200,12
2026-12-08,ORVA,49.5,50.5,49.4,50.0,2200,22
2026-12-08,ORVB,20.0,20.3,19.9,20.2,1350,13
"""

# ORVA: a 2:1 split before its first bar (it changes nothing), a 2:1 split and a dividend of 1.02 on
# the same day (the close before is 102: factor 1 - 1.02/102 = 0.99), a dividend of 0.5 on 12-07
# (close before 50: 0.99). ORVB: a 3:2 split on 12-04. ORVZ is not in the frame.
ACTIONS = """id,ex_date,kind,value
ORVA,2026-11-20,split,2:1
ORVA,2026-12-03,split,2:1
ORVA,2026-12-03,dividend,1.02
ORVA,2026-12-07,dividend,0.5
ORVB,2026-12-04,split,3:2
ORVZ,2026-12-02,dividend,0.1
"""

DATES = ["2026-12-01", "2026-12-02", "2026-12-03", "2026-12-04", "2026-12-07", "2026-12-08"]
RAW_CLOSE = {"ORVA": [100.0, 102.0, 51.0, 50.0, 49.5, 50.0], "ORVB": [30.3, 30.6, 29.7, 20.1, 20.0, 20.2]}
RAW_VOLUME = {"ORVA": [1000, 1200, 2600, 2400, 2000, 2200], "ORVB": [600, 900, 300, 1500, 1200, 1350]}

# The price factor of each bar, and the split factor that divides its volume, by hand.
BY_HAND = {
    # as_of, mode: {id: (price factors, split factors)}
    (None, "back"): {
        "ORVA": ([0.5 * 0.99 * 0.99] * 2 + [0.99] * 2 + [1.0] * 2, [0.5] * 2 + [1.0] * 4),
        "ORVB": ([2 / 3] * 3 + [1.0] * 3, [2 / 3] * 3 + [1.0] * 3),
    },
    ("2026-12-06", "back"): {  # the dividend of 12-07 is not known yet
        "ORVA": ([0.5 * 0.99] * 2 + [1.0] * 4, [0.5] * 2 + [1.0] * 4),
        "ORVB": ([2 / 3] * 3 + [1.0] * 3, [2 / 3] * 3 + [1.0] * 3),
    },
    ("2026-12-03", "back"): {
        "ORVA": ([0.5 * 0.99] * 2 + [1.0] * 4, [0.5] * 2 + [1.0] * 4),
        "ORVB": ([1.0] * 6, [1.0] * 6),
    },
    ("2026-12-02", "back"): {"ORVA": ([1.0] * 6, [1.0] * 6), "ORVB": ([1.0] * 6, [1.0] * 6)},  # raw
    (None, "split"): {
        "ORVA": ([0.5] * 2 + [1.0] * 4, [0.5] * 2 + [1.0] * 4),
        "ORVB": ([2 / 3] * 3 + [1.0] * 3, [2 / 3] * 3 + [1.0] * 3),
    },
    (None, "none"): {"ORVA": ([1.0] * 6, [1.0] * 6), "ORVB": ([1.0] * 6, [1.0] * 6)},
}


@pytest.fixture
def daily(tmp_path):
    path = tmp_path / "daily.csv"
    path.write_text(DAILY)
    return convert_file(path).frame


@pytest.fixture
def actions(tmp_path):
    path = tmp_path / "actions.csv"
    path.write_text(ACTIONS)
    return path


@pytest.mark.parametrize("as_of, mode", list(BY_HAND))
def test_back_adjustment_matches_the_table_worked_out_by_hand(daily, actions, as_of, mode):
    out = orvane_data.adjust(daily, actions, as_of=as_of, mode=mode)
    for ident, (price, shares) in BY_HAND[as_of, mode].items():
        price, shares = np.array(price), np.array(shares)
        for field in ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST"):
            np.testing.assert_allclose(out.loc[field, ident].to_numpy(), daily.loc[field, ident].to_numpy() * price)
        np.testing.assert_allclose(out.loc["PX_LAST", ident].to_numpy(), np.array(RAW_CLOSE[ident]) * price)
        np.testing.assert_allclose(out.loc["PX_VOLUME", ident].to_numpy(), np.array(RAW_VOLUME[ident]) / shares)
        # trades are counted, not scaled
        np.testing.assert_array_equal(out.loc["NUM_TRDS", ident].to_numpy(), daily.loc["NUM_TRDS", ident].to_numpy())
    # the last bars stay as they are, and the frame keeps its contract
    assert out.index.equals(daily.index) and out.columns.equals(daily.columns)
    assert out.attrs["orvane_meta"] == daily.attrs["orvane_meta"]
    record = out.attrs["orvane_adjustment"]
    assert record["mode"] == mode and record["as_of"] == as_of and record["unknown_ids"] == ["ORVZ"]


def test_the_record_names_the_actions_applied_and_parquet_keeps_it(daily, actions, tmp_path):
    table = pd.read_csv(actions)
    table.to_parquet(tmp_path / "actions.parquet")
    from_csv = orvane_data.adjust(daily, actions)
    from_parquet = orvane_data.adjust(daily, tmp_path / "actions.parquet")
    shuffled = orvane_data.adjust(daily, table.iloc[::-1].reset_index(drop=True))
    pd.testing.assert_frame_equal(from_csv, from_parquet)
    assert from_csv.attrs == from_parquet.attrs == shuffled.attrs
    # the actions after the as-of date are not applied, so the hash differs; the mode "none" applies none
    assert orvane_data.adjust(daily, actions, as_of="2026-12-06").attrs["orvane_adjustment"]["actions_sha256"] != (
        from_csv.attrs["orvane_adjustment"]["actions_sha256"])
    assert orvane_data.adjust(daily, actions, mode="none").attrs["orvane_adjustment"]["actions"] == 0
    write_frame(from_csv, str(tmp_path / "out.parquet"))
    back = pd.read_parquet(tmp_path / "out.parquet")
    assert back.attrs == from_csv.attrs
    # the input frame is left as it was
    assert daily.loc["PX_LAST", "ORVA"].iloc[0] == 100.0 and "orvane_adjustment" not in daily.attrs


def minute_csv(rows):
    lines = ["datetime,id,open,high,low,close,volume"]
    lines += [f"{stamp},ORVF,{p},{p},{p},{p},10" for stamp, p in rows]
    return "\n".join(lines) + "\n"


def test_intraday_bars_take_the_factors_of_their_session(tmp_path):
    # A future on the CME: the evening bars of 2026-12-02 (Central time) belong to the session of
    # 2026-12-03, the ex-date of its 2:1 split, and are not adjusted; those before 16:00 are.
    rows = [("2026-12-02 14:00:00-06:00", 100.0), ("2026-12-02 15:59:00-06:00", 100.0),
            ("2026-12-02 17:00:00-06:00", 50.0), ("2026-12-03 09:00:00-06:00", 50.0)]
    (tmp_path / "f.csv").write_text(minute_csv(rows))
    frame = convert_file(tmp_path / "f.csv", Options(output_tz="America/Chicago")).frame
    split = pd.DataFrame({"id": ["ORVF"], "ex_date": ["2026-12-03"], "kind": ["split"], "value": ["2:1"]})
    by_session = orvane_data.adjust(frame, split, calendar="CMES")
    assert by_session.loc["PX_LAST", "ORVF"].tolist() == [50.0, 50.0, 50.0, 50.0]
    assert by_session.loc["PX_VOLUME", "ORVF"].tolist() == [20.0, 20.0, 10.0, 10.0]
    # without a calendar a bar's session is its date in the frame's zone
    by_date = orvane_data.adjust(frame, split)
    assert by_date.loc["PX_LAST", "ORVF"].tolist() == [50.0, 50.0, 25.0, 50.0]


@pytest.mark.parametrize(
    "rows, message",
    [
        ("ORVA,2026-12-03,spinoff,1", "kind 'spinoff' at row 1: expected one of split, dividend"),
        ("ORVA,2026-12-03,split,2:0", "value of a split '2:0' at row 1"),
        ("ORVA,2026-12-03,split,two", "value of a split 'two' at row 1"),
        ("ORVA,2026-12-03,dividend,-1", "value of a dividend '-1' at row 1: expected an amount above 0"),
        ("ORVA,2026-12-03,dividend,0x10", "value of a dividend '0x10' at row 1"),
        ("ORVA,2026-12-03,dividend,inf", "value of a dividend 'inf' at row 1"),
        ("ORVA,12/03/2026,split,2", "ex_date '12/03/2026' at row 1: expected a date written YYYY-MM-DD"),
        (",2026-12-03,split,2", "id '' at row 1: expected an identifier"),
        ("ORVA,2026-12-03,split,2\nORVB,2026-12-04,split,2\nORVA,2026-12-03,split,3:1",
         "two splits of ORVA on 2026-12-03 (rows 1 and 3)"),
        ("ORVA,2026-12-03,dividend,102", "dividend 102 of ORVA on 2026-12-03 is not below the close before it (102 on "
         "2026-12-02)"),
    ],
)
def test_a_bad_action_is_refused_in_one_line_naming_it(daily, tmp_path, rows, message):
    path = tmp_path / "bad.csv"
    path.write_text("id,ex_date,kind,value\n" + rows + "\n")
    with pytest.raises(InputError) as caught:
        orvane_data.adjust(daily, path)
    text = str(caught.value)
    assert text.startswith(f"--actions {path}: ") and message in text and "\n" not in text


@pytest.mark.parametrize(
    "header, message",
    [("id,ex_date,kind", "no value column"), ("id,ex_date,kind,value,factor", "column 'factor' is none of")],
)
def test_a_table_without_its_columns_is_refused(daily, tmp_path, header, message):
    path = tmp_path / "bad.csv"
    path.write_text(header + "\n")
    with pytest.raises(InputError, match=message):
        orvane_data.adjust(daily, path)


@pytest.mark.parametrize(
    "options, message",
    [({"as_of": "06.12.2026"}, "--actions-as-of 06.12.2026: expected a date written YYYY-MM-DD"),
     ({"mode": "forward"}, "mode 'forward': expected one of back, split, none")],
)
def test_a_bad_as_of_or_mode_is_refused(daily, actions, options, message):
    with pytest.raises(InputError, match=message):
        orvane_data.adjust(daily, actions, **options)


def test_the_command_adjusts_the_frame_it_writes(tmp_path, capsys, actions):
    (tmp_path / "daily.csv").write_text(DAILY)
    out = tmp_path / "out.parquet"
    assert main([str(tmp_path / "daily.csv"), "--actions", str(actions), "--actions-as-of", "2026-12-06",
                 "--out", str(out), "-q"]) == 0
    expected = orvane_data.adjust(convert_file(tmp_path / "daily.csv").frame, actions, as_of="2026-12-06")
    written = pd.read_parquet(out)
    pd.testing.assert_frame_equal(written, expected, check_freq=False)
    assert written.attrs == expected.attrs
    assert "ORVZ" in capsys.readouterr().err  # the identifiers the frame lacks are said


def test_the_command_refuses_a_bad_actions_file_before_writing(tmp_path, capsys):
    (tmp_path / "daily.csv").write_text(DAILY)
    (tmp_path / "a.csv").write_text("id,ex_date,kind,value\nORVA,2026-12-03,merger,1\n")
    out = tmp_path / "out.parquet"
    assert main([str(tmp_path / "daily.csv"), "--actions", str(tmp_path / "a.csv"), "--out", str(out)]) == 2
    err = capsys.readouterr().err
    assert err.startswith("orvane-data: error: --actions") and err.count("\n") == 1 and not out.exists()
    assert main([str(tmp_path / "daily.csv"), "--actions-as-of", "2026-12-03"]) == 2
    assert "give --actions FILE" in capsys.readouterr().err


def test_the_package_imports_the_transforms_only_when_asked_for():
    import subprocess
    import sys

    code = ("import sys, orvane_data; assert 'pandas' not in sys.modules; "
            "f = orvane_data.adjust; assert f is orvane_data.adjust and 'pandas' in sys.modules; "
            "from orvane_data import resample")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_the_batch_mode_gives_each_output_the_whole_file_adjusted_and_resampled(on_cluster, tmp_path, actions, capsys):
    from orvane_data import batch

    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "daily.csv").write_text(DAILY)
    (tmp_path / "in" / "other.csv").write_text(DAILY.replace("ORVB", "ORVC"))
    out = tmp_path / "out"
    argv = [str(tmp_path / "in"), "--out-dir", str(out), "--actions", str(actions), "--actions-as-of", "2026-12-06",
            "--resample", "W-FRI", "--calendar", "XNYS", "-q"]
    assert main(argv) == 0
    for name in ("daily", "other"):
        frame = convert_file(tmp_path / "in" / f"{name}.csv").frame
        expected = orvane_data.resample(orvane_data.adjust(frame, actions, as_of="2026-12-06", calendar="XNYS"), "W-FRI",
                                        calendar="XNYS")
        got = pd.read_parquet(out / f"{name}.parquet")
        pd.testing.assert_frame_equal(got, expected, check_freq=False)
        assert got.attrs == expected.attrs
    # the same steps again: nothing to redo; without them, or as of another date, every output is redone
    assert len(batch.plan([str(tmp_path / "in")], out, batch.checked_options({})).jobs) == 2
    capsys.readouterr()
    assert main([*argv[:-1], "-v"]) == 0 and "2 up to date, skipped" in capsys.readouterr().err
    later = [*argv[:5], "--actions-as-of", "2026-12-31", *argv[7:]]
    assert main(later) == 0
    assert pd.read_parquet(out / "daily.parquet").attrs["orvane_adjustment"]["as_of"] == "2026-12-31"
    assert main([*argv, "--split", "month"]) == 2
    assert "--split converts it by parts" in capsys.readouterr().err


def test_the_store_s_read_gives_the_frame_adjusted_and_resampled_as_the_conversion(tmp_path, actions, capsys):
    pytest.importorskip("deltalake")
    (tmp_path / "daily.csv").write_text(DAILY)
    store = str(tmp_path / "store")
    assert main(["ingest", store, str(tmp_path / "daily.csv"), "-q"]) == 0
    out = tmp_path / "read.parquet"
    argv = ["read", store, "--actions", str(actions), "--actions-as-of", "2026-12-06", "--resample", "W-FRI",
            "--calendar", "XNYS", "--out", str(out), "-q"]
    assert main(argv) == 0
    frame = convert_file(tmp_path / "daily.csv").frame
    expected = orvane_data.resample(orvane_data.adjust(frame, actions, as_of="2026-12-06", calendar="XNYS"), "W-FRI",
                                    calendar="XNYS")
    got = pd.read_parquet(out)
    pd.testing.assert_frame_equal(got, expected, check_freq=False)
    assert got.attrs["orvane_adjustment"] == expected.attrs["orvane_adjustment"]
    assert got.attrs["orvane_meta"] == expected.attrs["orvane_meta"]
    # A bad actions file is refused before the store is read, and nothing is written.
    (tmp_path / "bad.csv").write_text("id,ex_date,kind,value\nORVA,2026-12-03,merger,1\n")
    capsys.readouterr()
    assert main(["read", store, "--actions", str(tmp_path / "bad.csv"), "--out", str(tmp_path / "no.parquet")]) == 2
    assert capsys.readouterr().err.startswith("orvane-data: error: --actions")
    assert not (tmp_path / "no.parquet").exists()
