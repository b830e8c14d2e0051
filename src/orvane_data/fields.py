"""The field vocabulary: the vendor's bar columns, the package's field names, and how they pair.

``VENDOR_BAR_TO_PX`` renames the vendor's lower-case bar columns to the
package's field names; ``PX_TO_OHLCV`` goes the other way for the price and
volume fields that have a plain OHLCV name. Both are plain ``dict`` objects
because :mod:`orvane_data.coerce` reads them through the dict C API; it never
modifies them.

The data path reads the rest from here too: which bar columns a long table
must have, which of them are prices, and the vendor column of each field a
caller may ask for.
"""

VENDOR_BAR_TO_PX: dict[str, str] = {
    "open": "PX_OPEN",
    "high": "PX_HIGH",
    "low": "PX_LOW",
    "close": "PX_LAST",
    "volume": "PX_VOLUME",
    "num_trds": "NUM_TRDS",
}

PX_TO_OHLCV: dict[str, str] = {
    "PX_OPEN": "open",
    "PX_HIGH": "high",
    "PX_LOW": "low",
    "PX_LAST": "close",
    "PX_VOLUME": "volume",
}

# The bar columns of a long table, by their vendor names: those it must
# have, those it may have (FX rates and indices come without a volume), and
# the prices among them (a row whose prices are all empty is a missing bar).
REQUIRED_BARS = ("open", "high", "low", "close")
OPTIONAL_BARS = ("volume", "num_trds")
PRICES = ("open", "high", "low", "close")

# The roles a column of a long table can have, as --column names them.
COLUMN_ROLES = ("date", "time", "id", *REQUIRED_BARS, *OPTIONAL_BARS)

# Field name -> vendor column, for checking and translating a requested
# field list; a field named by either table is accepted.
PX_TO_VENDOR: dict[str, str] = {
    **{px: vendor for vendor, px in VENDOR_BAR_TO_PX.items()},
    **PX_TO_OHLCV,
}

# Header names tried for each column role, in order, when the options name
# no column for it; each matched whatever its letter case, surrounding
# blanks and angle brackets (<CLOSE>, as some tools write their headers).
# "last" is the close only where there is no close column; "Adj Close" is
# never the close: --column close='Adj Close' makes it so.
USUAL_NAMES: dict[str, tuple[str, ...]] = {
    "date": ("date", "datetime", "timestamp", "time", "date time"),
    "time": ("time",),
    "id": ("id", "ticker", "symbol"),
    "open": ("open",),
    "high": ("high",),
    "low": ("low",),
    "close": ("close", "last"),
    "volume": ("volume", "vol"),
    "num_trds": ("num_trds",),
}
