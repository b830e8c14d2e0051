"""What the command line's layers share: the program's name, counted nouns and whole-number options."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable

__all__ = ["PROG", "count", "reader_gone", "whole_number"]

PROG = "orvane-data"


def count(number: int, noun: str) -> str:
    """"1 bar", "2 bars", "1,000 bars"."""
    return f"{number:,} {noun}{'' if number == 1 else 's'}"


def whole_number(least: int, what: str = "") -> Callable[[str], int]:
    """An argparse type: a whole number of ``least`` or more (``what`` says of what, in the refusal)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if value < least:
            raise argparse.ArgumentTypeError(f"expected {least} or more{what}, got {value}")
        return value

    return parse


def reader_gone() -> int:
    """The exit status of a run whose reader went away (`... | head`): stdout goes nowhere from here on, so
    that the interpreter's own flush at exit, of what is left in the buffer, does not fail on it again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 1
