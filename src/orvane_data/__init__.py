"""Market-data frames in the Orvane contract.

The compiled core lives in :mod:`orvane_data.coerce`; the field vocabulary in
:mod:`orvane_data.fields`; the frequency, date and metadata helpers in
:mod:`orvane_data._time_utils`.

The data path converts long tables of vendor bars into the contract:
:func:`orvane_data.convert.convert_file` for one input, through its stages
(:mod:`~orvane_data.reading.options`, :mod:`~orvane_data.reading.source`,
:mod:`~orvane_data.reading.columns`, :mod:`~orvane_data.shaping.stamps`,
:mod:`~orvane_data.shaping.grid`, :mod:`~orvane_data.shaping.frequency`,
:mod:`~orvane_data.shaping.frame`), :mod:`orvane_data.output` to write the result,
and :func:`orvane_data.batch.convert` for many inputs on a Dask cluster
(:func:`orvane_data.split.convert` for inputs larger than memory, by periods
of their stamps). :func:`orvane_data.quality.check` checks the bars of a
frame, and :func:`orvane_data.adjust` and :func:`orvane_data.resample`
(:mod:`orvane_data.transform`) adjust it for splits and dividends and roll its
bars up. The command line ``orvane-data`` is a thin layer over them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from orvane_data._lazy import lazy_names

if TYPE_CHECKING:
    from orvane_data.transform import adjust, resample

__version__ = "0.1.0"

__all__ = ["adjust", "resample"]

# Imported when first asked for: the package's import (and the command's
# --help) stays without pandas.
_LAZY = {"adjust": "orvane_data.transform.adjust", "resample": "orvane_data.transform.resample"}

__getattr__ = lazy_names(__name__, _LAZY)
