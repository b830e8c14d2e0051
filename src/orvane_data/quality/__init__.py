"""The bars checked: rules of open, high, low and close, stale and jumping bars, and an exchange's calendar.

:func:`check` looks at a frame in the contract, ``(FLDS, DATE|DATETIME) x
ID`` (a conversion's result, or a Parquet output read back), and returns a
:class:`Report` with one row per finding. It changes nothing in the frame.
Each field is taken as one ``stamps x identifiers`` array, and every check is
a few array operations over all identifiers at once.

The kinds of finding are rows (:data:`ROWS`, in :mod:`.kinds`): each one's
name, rule, the fields and calendar it needs, its parameters and how the
pictures mark it; :data:`KINDS` gives each one's rule by name, in the order
reports list them. NaN is a missing value, never a fault. A kind that needs
a field the frame lacks is skipped and the report says so. The rules of one
bar and of runs are in :mod:`.checks`, the calendar's in :mod:`.calendar`,
the pictures (``orvane_data[plot]``) in :mod:`.plot`, which is imported
only when asked for.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from orvane_data._lazy import lazy_names
from orvane_data.quality.kinds import CALENDARS_EXTRA, KINDS, PARAMETERS, PRICE_FIELDS, ROWS, Kind, Parameter

if TYPE_CHECKING:
    from orvane_data.quality.calendar import calendar_names, need_calendar
    from orvane_data.quality.jumps import MIN_RETURNS
    from orvane_data.quality.report import Report, Settings, check

__all__ = [
    "CALENDARS_EXTRA",
    "KINDS",
    "MIN_RETURNS",
    "PARAMETERS",
    "PRICE_FIELDS",
    "ROWS",
    "Kind",
    "Parameter",
    "Report",
    "Settings",
    "calendar_names",
    "check",
    "need_calendar",
]

# The rows are plain data, and the command line builds its options from
# them; what checks a frame (and pandas with it) is imported when first used.
_LAZY = {
    "MIN_RETURNS": "orvane_data.quality.jumps",
    "Report": "orvane_data.quality.report",
    "Settings": "orvane_data.quality.report",
    "calendar_names": "orvane_data.quality.calendar",
    "check": "orvane_data.quality.report",
    "need_calendar": "orvane_data.quality.calendar",
}

__getattr__ = lazy_names(__name__, _LAZY)
