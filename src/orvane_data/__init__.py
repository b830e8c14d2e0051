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
frame. The command line ``orvane-data`` is a thin layer over them.
"""

__version__ = "0.1.0"
