"""What the command line's layers share: the program's name, counted nouns and whole-number options."""

from __future__ import annotations

import argparse
from collections.abc import Callable

__all__ = ["PROG", "count", "whole_number"]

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
