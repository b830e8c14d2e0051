"""Every call case (testkit/callcases.py) a number of times, then the five
functions on a real frame: the workload that valgrind's memcheck watches.

    valgrind python tools/callloops.py [reps]

Exits 1 if any call's outcome changes from one repetition to the next.
pandas and the companion modules are imported before the module, so that
their own import-time leaks lie outside the module's initialisation in a leak
report (tools/leaks.py).
"""

from __future__ import annotations

import os
import sys

import pandas as pd

import orvane_data._time_utils  # noqa: F401
import orvane_data.fields  # noqa: F401

# The call cases, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testkit"))

import callcases  # noqa: E402
import orvane_data.coerce as module  # noqa: E402


def main(reps):
    changed = 0
    for case in callcases.CASES:
        with callcases.companions(module, case.namespace):
            call = case.prepare(module)
            first = callcases.outcome(call)
            for _ in range(reps):
                changed += callcases.outcome(call) != first

    bars = pd.DataFrame(
        {"open": [1.0, 2.0], "close": [1.5, 2.5]},
        index=pd.Index(pd.to_datetime(["2026-01-02 09:30", "2026-01-05 16:00"]), name="DATE"),
    )
    for _ in range(max(1, reps // 10)):
        px = module.rename_vendor_bars_to_px(bars)
        module.px_to_ohlcv_columns(px, {"PX_LAST": "c"})
        module.rename_with_map(bars, {0: "first"}, columns=False)
        module.map_px_fields_to_vendor(["PX_LAST"], {"PX_LAST": "close"})
        module.coerce_historical_ohlcv(bars, freq="1d")
        module.coerce_historical_ohlcv(bars, freq="5min", output_tz="UTC")
    print(f"{len(callcases.CASES)} cases x {reps} calls, {changed} changed outcomes")
    return 1 if changed else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 50))
