"""Field-name tables shared with the compiled core.

``VENDOR_BAR_TO_PX`` renames the vendor's lower-case bar columns to the
package's field names; ``PX_TO_OHLCV`` goes the other way for the price and
volume fields that have a plain OHLCV name. Both are plain ``dict`` objects
because :mod:`orvane_data.coerce` reads them through the dict C API; it never
modifies them.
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
