"""The line of every step's traceback entry: what a call that fails at the
step reports as the line of its entry, `orvane_data.coerce.<function>`.

Step names are those of the call cases (testkit/callcases.py). The binder's
steps come first, on lines 1 to 3; each body numbers its own steps from 4 in
the order it takes them; the last line is the recursion refusal's, which
turns a call away before anything is bound. Initialisation, which has an
entry of its own (`init orvane_data.coerce`), numbers its steps from 5.
"""

COUNT, KEYWORDS, TRUTH = 1, 2, 3
RECURSION = 14

# The binder's exact-type checks add no entry: they fail like the
# interpreter's own argument checks, with no line of the module's.
NO_ENTRY = "type"

BINDER = {"count": COUNT, "keywords": KEYWORDS}

LINES = {
    "rename_with_map": {**BINDER, "columns": TRUTH, "rename": 4, "recursion": RECURSION},
    "rename_vendor_bars_to_px": {**BINDER, "callee": 4, "table": 5, "call": 6, "recursion": RECURSION},
    "map_px_fields_to_vendor": {
        **BINDER, "start": 4, "iterate": 5, "contains": 6, "fetch": 7, "refuse": 8, "recursion": RECURSION,
    },
    "coerce_historical_ohlcv": {
        **BINDER, "resolve": 4, "classifier": 5, "classify": 6, "index": 7, "names": 8, "search": 9,
        "normalizer": 10, "normalize": 11, "attacher": 12, "attach": 13, "recursion": RECURSION,
    },
    "px_to_ohlcv_columns": {
        **BINDER, "table": 4, "copy": 5, "update": 6, "callee": 7, "call": 8, "recursion": RECURSION,
    },
}

INIT_ENTRY = "init orvane_data.coerce"

# Initialisation's steps: the entry is added once the constants exist, so a
# failure while they are built has none.
INIT_LINES = {"modules": 5, "code": 6, "import": 7, "functions": 8, "test": 9}
