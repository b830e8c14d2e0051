"""What a type checker sees of the package: coerce.pyi for the compiled module,
inline annotations for the rest (PEP 561, py.typed)."""

import importlib.metadata
import re
import textwrap
from importlib import resources

import pytest

mypy_api = pytest.importorskip("mypy.api")

# Each line marked `# E: code` must get exactly that error; no other line any.
USAGE = textwrap.dedent(
    """\
    import pandas as pd
    from orvane_data import coerce
    from orvane_data._time_utils import attach_orvane_meta, is_intraday_freq

    df = pd.DataFrame({"open": [1.0]})
    a: pd.DataFrame = coerce.rename_with_map(df, {"open": "o"})
    a = coerce.rename_with_map(df, {0: pd.Timestamp("2026-12-17")}, columns=False)
    b: pd.DataFrame = coerce.rename_vendor_bars_to_px(df)
    c: list[str] = coerce.map_px_fields_to_vendor(("PX_LAST",), {"PX_LAST": "close"})
    d: pd.DataFrame = coerce.coerce_historical_ohlcv(df, freq="5MIN", exchange_tz={"A": "UTC"})
    e: pd.DataFrame = coerce.px_to_ohlcv_columns(df, {"NUM_TRDS": "trades"})
    f: bool = is_intraday_freq("1H")
    g: pd.DataFrame = attach_orvane_meta(df, freq="1D", index_semantics="timestamp", output_tz=None,
                                         exchange_tz=None, frame_schema=None)
    table: dict[str, str] = coerce.VENDOR_BAR_TO_PX

    coerce.rename_with_map(df, {"a": "b"}, True)  # E: call-arg
    coerce.rename_with_map(df, [("a", "b")])  # E: arg-type
    coerce.rename_vendor_bars_to_px()  # E: call-arg
    coerce.map_px_fields_to_vendor(["PX_LAST"], {}).append(1)  # E: arg-type
    coerce.coerce_historical_ohlcv(df, "1D")  # E: call-arg
    coerce.coerce_historical_ohlcv(df, freq=1)  # E: arg-type
    coerce.coerce_historical_ohlcv(df, exchange_tz=3)  # E: arg-type
    coerce.coerce_historical_ohlcv(df, tz="UTC")  # E: call-arg
    coerce.px_to_ohlcv_columns(df, extra=["PX_LAST"])  # E: arg-type
    x: int = coerce.rename_vendor_bars_to_px(df)  # E: assignment
    """
)


def test_package_ships_its_types():
    package = resources.files("orvane_data")
    assert package.joinpath("py.typed").is_file()
    assert package.joinpath("coerce.pyi").is_file()


def test_checker_accepts_the_api_and_flags_misuse(tmp_path):
    try:
        importlib.metadata.distribution("pandas-stubs")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("pandas-stubs is not installed")
    source = tmp_path / "use.py"
    source.write_text(USAGE)
    expected = {
        (number, match.group(1))
        for number, line in enumerate(USAGE.splitlines(), 1)
        if (match := re.search(r"# E: (\S+)$", line))
    }
    out, err, _ = mypy_api.run(
        ["--strict", "--no-error-summary", "--hide-error-context", "--cache-dir", str(tmp_path / "cache"), str(source)]
    )
    assert err == ""
    found = {
        (int(m.group(1)), m.group(2))
        for m in re.finditer(r"^[^:\n]+:(\d+): error: .*\[([a-z-]+)\]$", out, re.MULTILINE)
    }
    assert found == expected, out
