"""Historical coercion: the frequency, the daily index and the metadata call."""

import sys

import numpy as np
import pandas as pd
import pytest

import orvane_data.coerce as coerce
from orvane_data._time_utils import normalize_daily_index

from conftest import entries

FIELDS = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]


def historical(level, stamps):
    rows = pd.MultiIndex.from_product([FIELDS, pd.DatetimeIndex(stamps)], names=["FLDS", level])
    columns = pd.Index(["AAA", "BBB", "CCC"], name="ID")
    values = np.arange(len(rows) * len(columns), dtype=float).reshape(len(rows), len(columns))
    return pd.DataFrame(values, index=rows, columns=columns)


@pytest.fixture
def daily():
    # vendor dates that arrive with a time of day
    return historical("DATE", ["2026-12-14 16:00", "2026-12-15 16:00", "2026-12-16 16:00"])


@pytest.fixture
def minutes():
    return historical("DATETIME", pd.date_range("2026-12-15 09:30", periods=4, freq="min"))


class Recorder:
    """Fake companions bound in the module namespace, recording every call in order."""

    def __init__(self, namespace, intraday):
        self.calls = []
        self.intraday = intraday
        self.normalized = object()
        self.result = object()
        namespace["is_intraday_freq"] = self.is_intraday_freq
        namespace["normalize_daily_index"] = self.normalize_daily_index
        namespace["attach_orvane_meta"] = self.attach_orvane_meta

    def is_intraday_freq(self, *args, **kwargs):
        self.calls.append(("is_intraday_freq", args, kwargs))
        return self.intraday

    def normalize_daily_index(self, *args, **kwargs):
        self.calls.append(("normalize_daily_index", args, kwargs))
        return self.normalized

    def attach_orvane_meta(self, *args, **kwargs):
        self.calls.append(("attach_orvane_meta", args, list(kwargs.items())))
        return self.result


class Frame:
    """A frame stand-in that records reads of its index."""

    def __init__(self, names):
        self.reads = []
        self._names = names

    @property
    def index(self):
        self.reads.append("index")
        frame = self

        class Index:
            @property
            def names(self):
                frame.reads.append("names")
                return frame._names

        return Index()


def meta_kwargs(freq, semantics, output_tz=None, exchange_tz=None, frame_schema=None):
    return [("freq", freq), ("index_semantics", semantics), ("output_tz", output_tz),
            ("exchange_tz", exchange_tz), ("frame_schema", frame_schema)]


@pytest.mark.parametrize(
    "freq, resolved",
    [
        (None, "1D"), ("", "1D"), ("1D", "1D"), ("1d", "1D"), ("D", "1D"), ("d", "1D"),
        ("2d", "2D"), ("5min", "5MIN"), ("1h", "1H"), (" 1D", " 1D"), ("w-mon", "W-MON"),
    ],
)
def test_frequency_resolution(namespace, freq, resolved):
    rec = Recorder(namespace, intraday=True)
    kwargs = {} if freq is None else {"freq": freq}
    coerce.coerce_historical_ohlcv(Frame(["FLDS", "DATE"]), **kwargs)
    assert rec.calls[0] == ("is_intraday_freq", (resolved,), {})
    assert rec.calls[1][2][0] == ("freq", resolved)
    assert type(rec.calls[0][1][0]) is str


def test_daily_frame_with_a_date_level_is_normalised_first(namespace):
    rec = Recorder(namespace, intraday=False)
    frame = Frame(["FLDS", "DATE"])
    assert coerce.coerce_historical_ohlcv(frame, freq="D", output_tz="UTC", frame_schema="bars") is rec.result
    assert rec.calls == [
        ("is_intraday_freq", ("1D",), {}),
        ("normalize_daily_index", (frame,), {"date_level": "DATE"}),
        ("attach_orvane_meta", (rec.normalized,), meta_kwargs("1D", "calendar_date", "UTC", None, "bars")),
    ]
    assert frame.reads == ["index", "names"]


@pytest.mark.parametrize("names", [["FLDS", "DATETIME"], None, [], ()], ids=["datetime", "none", "empty", "tuple"])
def test_daily_frame_without_a_date_level_passes_as_it_is(namespace, names):
    rec = Recorder(namespace, intraday=False)
    frame = Frame(names)
    coerce.coerce_historical_ohlcv(frame)
    assert [c[0] for c in rec.calls] == ["is_intraday_freq", "attach_orvane_meta"]
    assert rec.calls[1][1][0] is frame
    assert rec.calls[1][2] == meta_kwargs("1D", "calendar_date")


def test_intraday_frame_is_never_read(namespace):
    rec = Recorder(namespace, intraday=1)  # any true result counts
    frame = Frame(["FLDS", "DATE"])
    zones = {"AAA": "America/New_York"}
    coerce.coerce_historical_ohlcv(frame, freq="5min", exchange_tz=zones)
    assert frame.reads == []
    assert rec.calls[1][1][0] is frame
    assert rec.calls[1][2] == meta_kwargs("5MIN", "timestamp", exchange_tz=zones)
    assert rec.calls[1][2][3][1] is zones


def test_frame_without_index_fails_only_on_the_daily_path(namespace):
    rec = Recorder(namespace, intraday=True)
    assert coerce.coerce_historical_ohlcv(object(), freq="1H") is rec.result
    rec.intraday = False
    with pytest.raises(AttributeError) as excinfo:
        coerce.coerce_historical_ohlcv(object())
    assert entries(excinfo) == ["orvane_data.coerce.coerce_historical_ohlcv"]


# The membership test's own wording: 3.14 names containers beside iterables.
NOT_A_CONTAINER = ("argument of type 'int' is not a container or iterable" if sys.version_info >= (3, 14)
                   else "argument of type 'int' is not iterable")


def test_names_that_are_not_a_container_fail_the_membership_test(namespace):
    Recorder(namespace, intraday=False)
    with pytest.raises(TypeError) as excinfo:
        coerce.coerce_historical_ohlcv(Frame(5))
    assert str(excinfo.value) == NOT_A_CONTAINER
    assert entries(excinfo) == ["orvane_data.coerce.coerce_historical_ohlcv"]


def test_a_rebinding_callee_changes_what_later_steps_find(namespace):
    rec = Recorder(namespace, intraday=False)
    seen = []

    def rebinding(resolved):
        namespace["attach_orvane_meta"] = lambda frame, **kw: seen.append(frame) or "late"
        return False

    namespace["is_intraday_freq"] = rebinding
    frame = Frame(["FLDS"])
    assert coerce.coerce_historical_ohlcv(frame) == "late"
    assert seen == [frame] and rec.calls == []


@pytest.mark.parametrize(
    "missing, intraday, names, noticed",
    [
        ("is_intraday_freq", True, ["DATE"], True),
        ("normalize_daily_index", False, ["DATE"], True),
        ("normalize_daily_index", False, ["DATETIME"], False),
        ("normalize_daily_index", True, ["DATE"], False),
        ("attach_orvane_meta", True, ["DATE"], True),
    ],
)
def test_missing_callee_is_noticed_when_its_step_is_reached(namespace, missing, intraday, names, noticed):
    rec = Recorder(namespace, intraday=intraday)
    del namespace[missing]
    if not noticed:
        assert coerce.coerce_historical_ohlcv(Frame(names)) is rec.result
        return
    with pytest.raises(NameError) as excinfo:
        coerce.coerce_historical_ohlcv(Frame(names))
    assert str(excinfo.value) == f"name '{missing}' is not defined"
    assert entries(excinfo) == ["orvane_data.coerce.coerce_historical_ohlcv"]


def test_missing_attach_is_noticed_after_normalising(namespace):
    rec = Recorder(namespace, intraday=False)
    del namespace["attach_orvane_meta"]
    with pytest.raises(NameError):
        coerce.coerce_historical_ohlcv(Frame(["DATE"]))
    assert [c[0] for c in rec.calls] == ["is_intraday_freq", "normalize_daily_index"]


@pytest.mark.parametrize("callee", ["is_intraday_freq", "normalize_daily_index", "attach_orvane_meta"])
def test_callee_errors_propagate_with_the_entry(namespace, callee):
    Recorder(namespace, intraday=False)

    def failing(*args, **kwargs):
        raise OverflowError(callee)

    namespace[callee] = failing
    with pytest.raises(OverflowError, match=callee) as excinfo:
        coerce.coerce_historical_ohlcv(Frame(["DATE"]))
    assert entries(excinfo) == ["orvane_data.coerce.coerce_historical_ohlcv"]


def test_truth_of_the_classification_can_fail(namespace):
    class NoTruth:
        def __bool__(self):
            raise ValueError("undecided")

    Recorder(namespace, intraday=NoTruth())
    with pytest.raises(ValueError, match="undecided"):
        coerce.coerce_historical_ohlcv(Frame(["DATE"]))


class TestWithTheCompanions:
    def test_daily_dates_are_normalised_and_described(self, daily):
        original = daily.copy()
        result = coerce.coerce_historical_ohlcv(daily, freq="d", output_tz="UTC", exchange_tz="America/New_York")

        dates = result.index.get_level_values("DATE")
        assert (dates == dates.normalize()).all()
        assert list(dates.unique()) == list(pd.DatetimeIndex(["2026-12-14", "2026-12-15", "2026-12-16"]))
        np.testing.assert_array_equal(result.to_numpy(), daily.to_numpy())
        assert result.attrs["orvane_meta"] == {
            "freq": "1D", "index_semantics": "calendar_date", "output_tz": "UTC",
            "exchange_tz": "America/New_York", "frame_schema": None,
        }
        pd.testing.assert_frame_equal(daily, original)
        assert daily.attrs == {}

    def test_intraday_bars_keep_their_times(self, minutes):
        original = minutes.copy()
        result = coerce.coerce_historical_ohlcv(minutes, freq="1min", frame_schema="ohlcv")
        pd.testing.assert_index_equal(result.index, minutes.index)
        assert result.attrs["orvane_meta"]["freq"] == "1MIN"
        assert result.attrs["orvane_meta"]["index_semantics"] == "timestamp"
        assert result.attrs["orvane_meta"]["frame_schema"] == "ohlcv"
        pd.testing.assert_frame_equal(minutes, original)

    def test_daily_frequency_on_a_datetime_level_keeps_the_index(self, minutes):
        result = coerce.coerce_historical_ohlcv(minutes)
        pd.testing.assert_index_equal(result.index, minutes.index)
        assert result.attrs["orvane_meta"]["index_semantics"] == "calendar_date"

    def test_intraday_bars_declared_daily_are_refused(self, minutes):
        bars = minutes.rename_axis(index=["FLDS", "DATE"])
        with pytest.raises(ValueError) as direct:
            normalize_daily_index(bars, date_level="DATE")
        for freq in ({}, {"freq": "1D"}):
            with pytest.raises(ValueError) as excinfo:
                coerce.coerce_historical_ohlcv(bars, **freq)
            assert str(excinfo.value) == str(direct.value) == (
                "normalising level 'DATE' would merge rows: 2026-12-15 09:30:00 and 2026-12-15 09:31:00 fall on "
                "one date; these look like intraday bars; pass their frequency"
            )
            assert entries(excinfo) == ["orvane_data.coerce.coerce_historical_ohlcv"]
            assert excinfo.traceback[-1].path.name == "_time_utils.py"
        # The way out: their own frequency keeps every bar.
        result = coerce.coerce_historical_ohlcv(bars, freq="1min")
        pd.testing.assert_index_equal(result.index, bars.index)

    def test_unknown_frequency_is_the_companion_error(self, daily):
        with pytest.raises(ValueError, match="'FORTNIGHTLY'") as excinfo:
            coerce.coerce_historical_ohlcv(daily, freq="fortnightly")
        assert entries(excinfo) == ["orvane_data.coerce.coerce_historical_ohlcv"]
