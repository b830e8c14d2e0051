"""Rename a small vendor-shaped frame of bars and print it."""

import pandas as pd

from orvane_data import coerce


def main() -> None:
    bars = pd.DataFrame(
        {
            "open": [101.0, 102.5],
            "high": [103.0, 104.0],
            "low": [100.5, 101.0],
            "close": [102.5, 103.5],
            "volume": [12_000, 15_500],
            "num_trds": [310, 402],
        },
        index=pd.to_datetime(["2026-12-17", "2026-12-18"]).rename("DATE"),
    )
    print(coerce.rename_vendor_bars_to_px(bars))


if __name__ == "__main__":
    main()
