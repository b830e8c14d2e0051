"""Market-data frames in the Orvane contract.

The compiled core lives in :mod:`orvane_data.coerce`; the name tables in
:mod:`orvane_data.fields`; the date and metadata helpers in
:mod:`orvane_data._time_utils`.
"""

__version__ = "0.1.0"
