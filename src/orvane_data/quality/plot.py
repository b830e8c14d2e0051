"""Pictures of a check: one PNG per identifier, its closes with the findings marked.

:func:`figure` draws one identifier's bars, the close line or, for at most
:data:`CANDLES_UP_TO` bars, candles, with a marker per finding (one series
per kind, named in the legend) and the times the calendar says are closed
shaded; a test can read what it drew from the figure it returns.
:func:`write_plots` writes the PNGs of a frame, those of identifiers with
findings first. Each file is written under a temporary name in its
directory and renamed into place.

matplotlib (``orvane_data[plot]``) is imported only here, and drawn with its
Agg canvas: no display, no pyplot state.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError
from orvane_data.atomic import Writes, atomic_path
from orvane_data.quality.kinds import PRICE_FIELDS, ROWS
from orvane_data.quality.report import Report

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["CANDLES_UP_TO", "PLOT_EXTRA", "figure", "file_name", "need_matplotlib", "plotted_field", "write_plots"]

PLOT_EXTRA = "pip install 'orvane_data[plot]'"
# Up to this many bars an identifier is drawn as candles; beyond, as its close line.
CANDLES_UP_TO = 300

def need_matplotlib() -> None:
    """Refuse ``--plot`` when matplotlib is missing, naming the extra that brings it."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise InputError(f"--plot needs matplotlib: {PLOT_EXTRA}") from None


def plotted_field(fields: list[str] | pd.Index) -> str | None:
    """The field a picture draws: the close, else the first price the frame has."""
    for name in ("PX_LAST", *PRICE_FIELDS):
        if name in fields:
            return name
    return None


@dataclass(frozen=True)
class _Series:
    stamps: pd.DatetimeIndex  # naive: the frame's own wall clock
    values: pd.DataFrame  # the identifier's fields, one column each, rows with a bar


def _wall(stamps: pd.Series | pd.DatetimeIndex) -> np.ndarray[Any, Any]:
    """Stamps as naive datetime64 values on the frame's own clock, which matplotlib draws as written."""
    index = pd.DatetimeIndex(stamps)
    if index.tz is not None:
        index = index.tz_localize(None)
    return np.asarray(index.as_unit("ns").to_numpy())


def _series(frame: pd.DataFrame, identifier: object) -> _Series:
    column = frame[identifier]
    if isinstance(column, pd.DataFrame):  # a repeated identifier: its first column
        column = column.iloc[:, 0]
    wide = column.unstack(level=0)
    wide = wide.sort_index()
    prices = [name for name in PRICE_FIELDS if name in wide.columns]
    with_bar = wide[prices].notna().any(axis=1) if prices else wide.notna().any(axis=1)
    wide = wide[with_bar]
    return _Series(pd.DatetimeIndex(wide.index), wide)


def figure(frame: pd.DataFrame, report: Report, identifier: object) -> Figure:
    """The picture of ``identifier``'s bars in ``frame`` and its findings in ``report``.

    The close line is the artist labelled ``close`` (or the field drawn
    instead, where the frame has no close); candles, drawn instead of it up
    to :data:`CANDLES_UP_TO` bars, are a wick collection and bodies labelled
    ``candles``, each body from its open to its close; each kind of finding is one marker series labelled
    ``"<kind> (<count>)"`` at the findings' stamps, in the kind's marker and
    colour; the times the calendar says are closed (days without a
    session, nights, breaks) are one shaded collection labelled
    ``"calendar gaps"``.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    series = _series(frame, identifier)
    field = plotted_field(list(series.values.columns))
    if field is None:
        raise InputError("--plot draws prices, and the frame has none: give --fields with PX_LAST or another price")
    label = "close" if field == "PX_LAST" else field
    picture = Figure(figsize=(11, 5.5), dpi=100, layout="constrained")
    FigureCanvasAgg(picture)
    axes = picture.add_subplot()
    x = _wall(series.stamps)
    y = series.values[field].to_numpy(dtype=np.float64)
    if len(x) <= CANDLES_UP_TO and all(name in series.values.columns for name in PRICE_FIELDS):
        _candles(axes, x, series.values)
    else:
        axes.plot(x, y, color="#333333", linewidth=0.9, label=label)
    found = report.findings[report.findings["identifier"] == identifier]
    _mark(axes, found, pd.Series(y, index=x))
    _shade_closed(axes, report)
    span = f"{report.stamp_texts(series.stamps[:1])[0]} to {report.stamp_texts(series.stamps[-1:])[0]}" if len(x) else "no bars"
    # The counts per kind are in the legend.
    axes.set_title(f"{identifier}   {span}   {_count(len(x), 'bar')}, {_count(len(found), 'finding')}", fontsize=11, loc="left")
    axes.set_ylabel(label if report.calendar is None else f"{label}  (calendar {report.calendar})")
    axes.grid(True, color="#dddddd", linewidth=0.6)
    axes.legend(loc="best", fontsize=8, framealpha=0.85)
    return picture


def _count(number: int, noun: str) -> str:
    return f"{number:,} {noun}{'' if number == 1 else 's'}"


def _mark(axes: Any, found: pd.DataFrame, close_at: pd.Series) -> None:
    """One marker series per kind found, in the kind's marker and colour; a kind that is no bar on the time axis."""
    for row in ROWS:
        these = found[found["kind"] == row.name]
        if these.empty:
            continue
        at = _wall(these["stamp"])
        label = f"{row.name} ({len(these):,})"
        if row.on_axis:
            # No bar there: a tick on the bottom edge of the axes.
            axes.plot(at, np.full(len(at), 0.015), linestyle="none", marker=row.marker, markersize=12,
                      markeredgewidth=2, color=row.colour, transform=axes.get_xaxis_transform(), label=label)
        else:
            level = close_at.reindex(at).to_numpy(dtype=np.float64)
            axes.plot(at, level, linestyle="none", marker=row.marker, markersize=9, markerfacecolor="none",
                      markeredgewidth=1.8, color=row.colour, label=label)


def _shade_closed(axes: Any, report: Report) -> None:
    """The times the calendar says are closed (nights, weekends, holidays), shaded over the whole height."""
    closed = report.closed
    if closed.empty:
        return
    start, end = _wall(closed["start"]), _wall(closed["end"])
    if report.daily:  # a day without a session covers its day, the bars standing at the days' middles
        day, half = np.timedelta64(24, "h"), np.timedelta64(12, "h")
        spans = [(s - half, e - s + day) for s, e in zip(start, end)]
    else:
        spans = [(s, e - s) for s, e in zip(start, end)]
    axes.broken_barh(spans, (0, 1), transform=axes.get_xaxis_transform(), facecolor="#7f7f7f",
                     alpha=0.18, label="calendar gaps")


def _candles(axes: Any, x: np.ndarray[Any, Any], values: pd.DataFrame) -> None:
    """One candle per bar: a wick from low to high and a body from open to close."""
    opens, highs, lows, closes = (values[name].to_numpy(dtype=np.float64) for name in PRICE_FIELDS)
    up = closes >= opens
    colours = np.where(up, "#2ca02c", "#d62728")
    steps = np.diff(x).astype("timedelta64[ns]")
    width = (np.median(steps) if len(steps) else np.timedelta64(1, "D")) * 0.6
    axes.vlines(x, lows, highs, colors=colours, linewidth=0.8, label="_wicks")
    axes.bar(x, closes - opens, width=width, bottom=opens, color=colours, edgecolor=colours, linewidth=0.5,
             label="candles")


_UNSAFE = re.compile(r"[^A-Za-z0-9._=+-]")


def file_name(identifier: object) -> str:
    """The PNG's name for an identifier: its characters that are unsafe in a file name as _ (``A/B``: ``A_B.png``)."""
    text = _UNSAFE.sub("_", str(identifier)).strip(".") or "_"
    return text[:200] + ".png"


def write_plots(
    frame: pd.DataFrame, report: Report, directory: str, limit: int, writes: Writes | None = None
) -> tuple[list[str], int]:
    """One PNG per identifier in ``directory`` (made if missing), at most ``limit`` of them, those with the
    most findings first (then in the frame's order); the paths written and how many identifiers had findings.

    With ``writes``, the pictures are renamed into place with the run's other files.
    """
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as exc:
        raise InputError(f"--plot {directory}: {exc.strerror or exc}") from None
    counts = report.findings["identifier"].value_counts()
    identifiers = list(dict.fromkeys(frame.columns))
    order = sorted(range(len(identifiers)), key=lambda at: (-int(counts.get(identifiers[at], 0)), at))
    written: list[str] = []
    taken: set[str] = set()
    for at in order[:limit]:
        identifier = identifiers[at]
        name = file_name(identifier)
        if name in taken:  # two identifiers that read alike as file names
            name = f"{name[:-4]}-{at}.png"
        taken.add(name)
        target = os.path.join(directory, name)
        picture = figure(frame, report, identifier)
        try:
            with atomic_path(target, "--plot", writes) as temporary:
                picture.savefig(temporary, format="png")
        except OSError as exc:
            raise InputError(f"--plot {directory}: {exc.strerror or exc}") from None
        written.append(target)
    return written, int((counts > 0).sum())
