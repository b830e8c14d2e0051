"""The one error of the data path: bad input, said in one line."""

from __future__ import annotations

__all__ = ["AmbiguousDates", "InputError", "first_line", "printable"]


class InputError(ValueError):
    """Bad input: a one-line message naming what was seen and the option that changes it."""


class AmbiguousDates(InputError):
    """Dates that read both day-first and month-first, where --dayfirst or --no-dayfirst would settle them.

    A reader of part of an input (one chunk of --split) may meet it where
    the rest of the input proves one way.
    """


def printable(text: str) -> str:
    """``text`` with its control characters escaped (\\x1b, \\n), so that a name from a file
    cannot move a terminal's cursor, change its colours or forge a line of its own."""
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def first_line(exc: BaseException) -> str:
    """The first line of an exception's message (its type's name when it has none)."""
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__
