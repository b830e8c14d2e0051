"""The periods ``--split`` cuts an input by, and how each part's name is written.

Apart from the split itself, so that the command line offers them without
importing pandas.
"""

from __future__ import annotations

__all__ = ["PERIODS"]

# The period a part holds, and how its name is written (strftime).
PERIODS: dict[str, str] = {"day": "%Y-%m-%d", "month": "%Y-%m", "year": "%Y"}
