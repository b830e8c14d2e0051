"""The command line, ``orvane-data``: a thin layer over the data path.

:mod:`~orvane_data._cli.command` reads the arguments and runs one input;
the batch mode (:mod:`~orvane_data._cli.batch`), the check of the bars
(:mod:`~orvane_data._cli.quality`), the adjustment and resampling
(:mod:`~orvane_data._cli.transform`) and the store's commands
(:mod:`~orvane_data._cli.store`) each add their options and their printing;
what they share is in :mod:`~orvane_data._cli.common`.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from orvane_data._cli import command
from orvane_data._cli.command import build_parser

__all__ = ["build_parser", "main"]

# The store's commands, each a word before any option; every other command
# line converts inputs.
STORE_COMMANDS = ("ingest", "read", "log", "compact")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (2 for bad input)."""
    words = sys.argv[1:] if argv is None else list(argv)
    if words and words[0] in STORE_COMMANDS:
        from orvane_data._cli import store

        return store.main(words)
    return command.main(words)
