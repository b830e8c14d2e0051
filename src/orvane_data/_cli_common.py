"""What the command line's single-file and batch layers both say: the program's name and counted nouns."""

from __future__ import annotations

__all__ = ["PROG", "count"]

PROG = "orvane-data"


def count(number: int, noun: str) -> str:
    """"1 bar", "2 bars", "1,000 bars"."""
    return f"{number:,} {noun}{'' if number == 1 else 's'}"
