"""The check and its report: :func:`check` runs the kinds in scope, :class:`Report` holds what they found."""

from __future__ import annotations

import json
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError
from orvane_data.quality import calendar as calendars
from orvane_data.quality import checks
from orvane_data.quality.bars import Bars, Context, Found, no_gaps, read_bars, stamp_texts
from orvane_data.quality.kinds import KINDS, PARAMETERS, ROWS, Kind, parameter

__all__ = ["Report", "Settings", "check"]

_FINDERS: dict[str, Callable[[Context], list[Found]]] = {**checks.FINDERS, **calendars.FINDERS}
assert set(_FINDERS) == set(KINDS), "every kind has its finder"

# The parameters' defaults, as their rows give them.
_REPEATS = int(parameter("repeats").default)
_JUMP = float(parameter("jump").default)
_JUMP_FACTOR = float(parameter("jump_factor").default)
_EXTENDED_HOURS = bool(parameter("extended_hours").default)


def _no_findings(stamps: pd.DatetimeIndex | None = None) -> pd.DataFrame:
    dtype = stamps.dtype if stamps is not None else np.dtype("datetime64[ns]")
    return pd.DataFrame(
        {
            "identifier": pd.Series([], dtype=object),
            "stamp": pd.Series([], dtype=dtype),
            "kind": pd.Series([], dtype=object),
            "detail": pd.Series([], dtype=object),
        }
    )


@dataclass(frozen=True)
class Report:
    """What :func:`check` found: one row of ``findings`` per finding, and what was looked for.

    ``findings`` has the columns ``identifier``, ``stamp`` (the frame's own
    stamp: a date for daily bars), ``kind`` and ``detail`` (a short text with
    the values), in the order of :data:`KINDS`, each kind by stamp and then
    identifier. ``gaps`` holds the runs of missing sessions or minutes
    (``identifier``, ``start``, ``end``, the first and last missing one);
    ``closed`` the times the calendar says are closed between the first and
    the last bar (``start``, ``end``: days without a session for daily bars,
    from a close to the next open for intraday bars), which a plot shades.
    """

    findings: pd.DataFrame
    checked: tuple[str, ...]  # the kinds looked for, in the order of KINDS
    skipped: dict[str, str]  # kind -> why it was not looked for
    bars: int
    identifiers: int
    first: pd.Timestamp | None  # the first and last stamp with a bar
    last: pd.Timestamp | None
    daily: bool
    calendar: str | None = None
    repeats: int = _REPEATS
    jump: float = _JUMP
    gaps: pd.DataFrame = field(default_factory=pd.DataFrame)
    jump_factor: float = _JUMP_FACTOR
    extended_hours: bool = _EXTENDED_HOURS
    closed: pd.DataFrame = field(default_factory=pd.DataFrame)  # the calendar's closed times, which a plot shades

    @property
    def counts(self) -> dict[str, int]:
        """The number of findings of each kind looked for (0 included), in the order of :data:`KINDS`."""
        found = self.findings["kind"].value_counts()
        return {kind: int(found.get(kind, 0)) for kind in self.checked}

    @property
    def total(self) -> int:
        return len(self.findings)

    @property
    def ok(self) -> bool:
        """Nothing was found."""
        return self.findings.empty

    def head(self, n: int = 5) -> pd.DataFrame:
        """The first ``n`` findings of each kind."""
        return self.findings.groupby("kind", sort=False).head(n)

    def stamp_texts(self, stamps: pd.Series | pd.DatetimeIndex | None = None) -> list[str]:
        """Stamps as the report writes them: dates for daily bars, else date, time and any UTC offset."""
        index = pd.DatetimeIndex(self.findings["stamp"] if stamps is None else stamps)
        return [str(text) for text in stamp_texts(index, self.daily)]

    def to_dict(self) -> dict[str, Any]:
        """The whole report as plain values, every finding included (what ``--check-out`` writes)."""
        findings = self.findings.assign(stamp=self.stamp_texts())
        return {
            "bars": self.bars,
            "identifiers": self.identifiers,
            "first": None if self.first is None else self.stamp_texts(pd.DatetimeIndex([self.first]))[0],
            "last": None if self.last is None else self.stamp_texts(pd.DatetimeIndex([self.last]))[0],
            "daily": self.daily,
            "calendar": self.calendar,
            **{row.name: getattr(self, row.name) for row in PARAMETERS},
            "counts": self.counts,
            "skipped": dict(self.skipped),
            "findings": findings[["identifier", "stamp", "kind", "detail"]].to_dict(orient="records"),
        }

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=1, ensure_ascii=False) + "\n"


def _findings(pieces: list[Found], bars: Bars) -> pd.DataFrame:
    pieces = [piece for piece in pieces if len(piece.columns)]
    if not pieces:
        return _no_findings(bars.stamps)
    order = {kind: number for number, kind in enumerate(KINDS)}
    pieces.sort(key=lambda piece: order[piece.kind])
    stamps = pieces[0].stamps.append([piece.stamps for piece in pieces[1:]]) if len(pieces) > 1 else pieces[0].stamps
    columns = np.concatenate([piece.columns for piece in pieces])
    return pd.DataFrame(
        {
            "identifier": np.asarray(bars.ids.take(columns), dtype=object),
            "stamp": pd.DatetimeIndex(stamps).as_unit(bars.stamps.unit),
            "kind": np.repeat(np.array([piece.kind for piece in pieces], dtype=object), [len(p.columns) for p in pieces]),
            "detail": np.concatenate([np.asarray(piece.details, dtype=object) for piece in pieces]),
        }
    )


def _in_scope(bars: Bars, calendar: str | None) -> list[Kind]:
    """The kinds these bars are checked for: those of every frame, and with a calendar those of their kind."""
    scopes = {"none"} if calendar is None else {"none", "daily" if bars.daily else "intraday"}
    return [row for row in ROWS if row.scope in scopes]


def check(
    frame: pd.DataFrame,
    *,
    calendar: str | None = None,
    repeats: int = _REPEATS,
    jump: float = _JUMP,
    jump_factor: float = _JUMP_FACTOR,
    extended_hours: bool = _EXTENDED_HOURS,
) -> Report:
    """Check the bars of ``frame`` (in the contract), changing nothing; the :class:`Report` of what was found.

    ``repeats`` is the shortest run of equal bars that is a finding (2 or
    more), ``jump`` the robust deviations beyond which a close is a jump,
    ``jump_factor`` the factor (above 1) beyond which a move of the close
    is one whatever the spread; ``calendar`` an exchange's calendar code
    (``"XNYS"``), for the sessions and their hours, and ``extended_hours``
    that intraday bars before a session's open and after its close are
    expected. Raises InputError for a bad parameter or ``calendar`` (naming
    the command line's option), ValueError for a frame that is not in the
    contract.
    """
    repeats = int(parameter("repeats").checked(repeats))
    jump = parameter("jump").checked(jump)
    jump_factor = parameter("jump_factor").checked(jump_factor)
    extended_hours = bool(parameter("extended_hours").checked(extended_hours))
    if calendar is not None:
        calendars.need_calendar(calendar)
    bars = read_bars(frame)
    if calendar is not None:
        _within_calendars(bars.stamps, calendar)
    context = Context(bars, calendar, repeats, jump, jump_factor, extended_hours)
    skipped: dict[str, str] = {}
    checked: list[str] = []
    pieces: list[Found] = []
    for row in _in_scope(bars, calendar):
        why = row.missing(bars.fields) or (calendars.not_for(bars) if row.scope != "none" else None)
        if why is not None:
            skipped[row.name] = why
            continue
        checked.append(row.name)
        pieces += _FINDERS[row.name](context)
    with_bars = np.flatnonzero(bars.present.any(axis=1))
    return Report(
        findings=_findings(pieces, bars),
        checked=tuple(checked),
        skipped=skipped,
        bars=int(np.count_nonzero(bars.present)),
        identifiers=len(bars.ids),
        first=bars.stamps[int(with_bars[0])] if len(with_bars) else None,
        last=bars.stamps[int(with_bars[-1])] if len(with_bars) else None,
        daily=bars.daily,
        calendar=calendar,
        repeats=repeats,
        jump=jump,
        gaps=no_gaps(bars) if context.compared is None else context.compared.gaps,
        jump_factor=jump_factor,
        extended_hours=extended_hours,
        closed=_no_closed(bars) if context.compared is None else context.compared.closed,
    )


def _no_closed(bars: Bars) -> pd.DataFrame:
    return pd.DataFrame({"start": bars.stamps[:0], "end": bars.stamps[:0]})


def _within_calendars(stamps: pd.DatetimeIndex, code: str) -> None:
    """Refuse a calendar for bars outside the dates a calendar holds (nanosecond timestamps: 1677 to 2262)."""
    if not len(stamps) or stamps.unit == "ns":
        return
    try:
        stamps[[0, -1]].as_unit("ns")
    except pd.errors.OutOfBoundsDatetime:
        raise InputError(
            f"--calendar {code}: the bars run from {stamps[0].date()} to {stamps[-1].date()}, beyond the dates an "
            "exchange calendar holds (1677-09-22 to 2262-04-11); check them without --calendar"
        ) from None


@dataclass(frozen=True)
class Settings:
    """What a check is asked for, as :func:`check` takes it; the command line and the batch mode pass one along."""

    calendar: str | None = None
    repeats: int = _REPEATS
    jump: float = _JUMP
    jump_factor: float = _JUMP_FACTOR
    extended_hours: bool = _EXTENDED_HOURS

    def check(self, frame: pd.DataFrame) -> Report:
        return check(
            frame, calendar=self.calendar, repeats=self.repeats, jump=self.jump, jump_factor=self.jump_factor,
            extended_hours=self.extended_hours,
        )
