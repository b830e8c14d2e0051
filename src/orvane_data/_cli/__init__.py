"""The command line, ``orvane-data``: a thin layer over the data path.

:mod:`~orvane_data._cli.command` reads the arguments and runs one input;
the batch mode (:mod:`~orvane_data._cli.batch`), the check of the bars
(:mod:`~orvane_data._cli.quality`), the adjustment and resampling
(:mod:`~orvane_data._cli.transform`) and the store's commands
(:mod:`~orvane_data._cli.store`) each add their options and their printing;
what they share is in :mod:`~orvane_data._cli.common`.
"""

from orvane_data._cli.command import build_parser, main

__all__ = ["build_parser", "main"]
