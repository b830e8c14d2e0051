"""What every peer shares: the field names and the metadata this package's frame carries."""

NAMES = {"open": "PX_OPEN", "high": "PX_HIGH", "low": "PX_LOW", "close": "PX_LAST", "volume": "PX_VOLUME",
         "num_trds": "NUM_TRDS"}


def daily(date_column: str) -> bool:
    """The bench's daily file names its stamps "date", its minute files "datetime"."""
    return date_column == "date"


def level(date_column: str) -> str:
    return "DATE" if daily(date_column) else "DATETIME"


def meta(date_column: str) -> dict:
    return {
        "freq": "1D" if daily(date_column) else "1MIN",
        "index_semantics": "calendar_date" if daily(date_column) else "timestamp",
        "output_tz": None,
        "exchange_tz": None,
        "frame_schema": None,
    }
