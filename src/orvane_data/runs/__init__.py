"""Runs of many tasks on a Dask cluster: the batch mode and ``--split``.

One driver (:mod:`.driver`) runs both: it takes the inputs, the options
whole and a planner (one task per input for the batch mode, one per period
of each input for ``--split``), opens the cluster (:mod:`.cluster`), runs
the tasks with their progress and their faults, and gives the report.
What each output was made from, and whether it is up to date, is kept in
:mod:`.records`; the options file in :mod:`.options_file`; the inputs a run
is given, expanded to files, in :mod:`.inputs`.

The public modules are :mod:`orvane_data.batch` and :mod:`orvane_data.split`.
"""
