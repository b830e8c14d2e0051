"""The kinds of finding and the parameters of the check, as rows: what each is, needs and looks like.

Everything else reads these rows: :func:`orvane_data.quality.check` runs the
kinds in scope in their order and passes over those whose fields the frame
lacks, the command line makes its options and help from them, the JSON
report writes the parameters' values, and the pictures take each kind's
marker and colour. A new kind is a row here and its finder (in
:mod:`~orvane_data.quality.checks` or :mod:`~orvane_data.quality.calendar`);
a new parameter is a row here and the finder that reads it.

This module imports nothing heavy: the command line reads it to build its
help before any input is read.
"""

from __future__ import annotations

import math
from collections.abc import Container
from dataclasses import dataclass

from orvane_data.errors import InputError

__all__ = [
    "CALENDARS_EXTRA",
    "KINDS",
    "Kind",
    "PARAMETERS",
    "PRICE_FIELDS",
    "Parameter",
    "ROWS",
    "SCOPES",
    "kind",
    "parameter",
]

CALENDARS_EXTRA = "pip install 'orvane_data[calendars]'"

PRICE_FIELDS = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST")
REPEATED_FIELDS = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME")

# Which bars a kind applies to: every frame, or with a calendar daily or intraday bars.
SCOPES = ("none", "daily", "intraday")


@dataclass(frozen=True)
class Parameter:
    """A parameter of the check: ``check()``'s keyword, ``Settings``' field and the option ``--<name>``.

    A switch is off or on (its option takes no value); a whole parameter
    takes whole numbers of ``least`` or more, any other a finite number above
    ``least``. ``help`` is the option's, a number's default added after it.
    """

    name: str
    default: float
    metavar: str
    help: str
    whole: bool = False
    least: float = 0.0
    unit: str = ""  # what the number counts, in the command line's refusal: " (bars in a row)"
    switch: bool = False

    @property
    def flag(self) -> str:
        return "--" + self.name.replace("_", "-")

    @property
    def help_text(self) -> str:
        return self.help if self.switch else f"{self.help}; default {self.default:g}"

    def checked(self, value: object) -> float:
        """``value`` if this parameter takes it; InputError naming the option if not."""
        if self.switch:
            if not isinstance(value, bool):
                raise InputError(f"{self.flag}: expected True or False, got {value!r}")
            return value
        if self.whole:
            if isinstance(value, bool) or not isinstance(value, int) or value < self.least:
                raise InputError(f"{self.flag}: expected a whole number of {self.least:g} or more, got {value!r}")
            return value
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= self.least:
            raise InputError(f"{self.flag}: expected a number above {self.least:g}, got {value!r}")
        return float(value)


@dataclass(frozen=True)
class Kind:
    """A kind of finding: its name, its rule, what it needs, and how the pictures mark it.

    The kind is looked for when the frame has every field of ``needs`` and
    at least one of ``any_of`` (when it names any); else the report says
    it was skipped, and why (``absent`` for a frame with none of
    ``any_of``). ``scope`` is ``"none"`` for a kind every frame is checked
    for, ``"daily"`` or ``"intraday"`` for one a calendar brings to bars of
    that kind. ``on_axis`` kinds are no bar (a missing one): the pictures
    mark them on the time axis, not on a close.
    """

    name: str
    rule: str
    summary: str  # a few words for the command line's help: "runs of equal bars"
    marker: str
    colour: str
    scope: str = "none"
    needs: tuple[str, ...] = ()
    any_of: tuple[str, ...] = ()
    absent: str = ""
    parameters: tuple[str, ...] = ()
    on_axis: bool = False

    @property
    def fields(self) -> tuple[str, ...]:
        """The fields the kind reads."""
        return self.needs + self.any_of

    def missing(self, fields: Container[str]) -> str | None:
        """Why a frame with these fields cannot be checked for this kind; None when it can."""
        for name in self.needs:
            if name not in fields:
                return f"no {name}"
        if self.any_of and not any(name in fields for name in self.any_of):
            return self.absent or "no " + " or ".join(self.any_of)
        return None


PARAMETERS: tuple[Parameter, ...] = (
    Parameter(
        "repeats", 5, "N", "the shortest run of equal bars (open, high, low, close, volume) that is a finding",
        whole=True, least=2, unit=" (bars in a row)",
    ),
    Parameter(
        "jump", 10.0, "K",
        "a close more than K robust deviations (1.4826 x the median absolute deviation of the log returns it "
        "is judged with: the identifier's, and for intraday bars those across a night, across a weekend, at "
        "the same time of day or on the same day) from the previous close is a jump",
    ),
    Parameter(
        "jump_factor", 10.0, "F",
        "a close more than F times the previous close, or less than 1/F of it, is a jump whatever the spread",
        least=1.0,
    ),
    Parameter(
        "extended_hours", False, "",
        "with --calendar, intraday bars before the open and after the close of a session are expected "
        "(pre- and post-market trading), not outside the hours",
        switch=True,
    ),
)

# Every kind of finding, in the order reports list them.
ROWS: tuple[Kind, ...] = (
    Kind("high_below", "the high is below the open, the close or the low", "high below open, close or low",
         "v", "#d62728", needs=("PX_HIGH",), any_of=("PX_OPEN", "PX_LAST", "PX_LOW")),
    Kind("low_above", "the low is above the open or the close", "low above open or close",
         "^", "#ff7f0e", needs=("PX_LOW",), any_of=("PX_OPEN", "PX_LAST")),
    Kind("price_not_positive", "an open, high, low or close of 0 or below", "prices of 0 or below",
         "X", "#8c564b", any_of=PRICE_FIELDS, absent="no price field"),
    Kind("volume_negative", "a volume below 0", "negative volumes", "P", "#e377c2", needs=("PX_VOLUME",)),
    Kind("repeated", "the same open, high, low, close and volume on `repeats` or more bars in a row",
         "runs of equal bars", "s", "#9467bd", any_of=REPEATED_FIELDS, absent="no open, high, low, close or volume",
         parameters=("repeats",)),
    Kind("jump", "a close more than `jump` robust deviations of the identifier's log returns from the previous close, "
         "or moved by more than a factor of `jump_factor`",
         "jumps of the close", "D", "#1f77b4", needs=("PX_LAST",), parameters=("jump", "jump_factor")),
    Kind("missing_session", "a session of the calendar without a bar (daily bars)", "sessions without a bar",
         "|", "#7f7f7f", scope="daily", on_axis=True),
    Kind("off_session", "a bar on a day that is no session (daily bars)", "bars on days without a session",
         "o", "#bcbd22", scope="daily"),
    Kind("missing_minutes", "minutes of a session without a bar, counted per session (intraday bars)",
         "minutes without a bar", "|", "#7f7f7f", scope="intraday", on_axis=True),
    Kind("outside_hours", "a bar outside the session's hours (intraday bars)", "bars outside the hours",
         "o", "#bcbd22", scope="intraday", parameters=("extended_hours",)),
)

# Each kind's rule by its name, in the order of ROWS.
KINDS: dict[str, str] = {row.name: row.rule for row in ROWS}

_KIND = {row.name: row for row in ROWS}
_PARAMETER = {row.name: row for row in PARAMETERS}


def kind(name: str) -> Kind:
    return _KIND[name]


def parameter(name: str) -> Parameter:
    return _PARAMETER[name]


def _consistent() -> None:
    # A row's scope and parameters name what exists: a typo fails at import, not in a report.
    for row in ROWS:
        assert row.scope in SCOPES, row
        assert all(name in _PARAMETER for name in row.parameters), row


_consistent()
