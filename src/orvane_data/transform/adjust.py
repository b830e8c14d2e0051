"""Prices and volumes adjusted for splits and dividends, as of a date.

Back adjustment keeps the last bars as they are and scales those before
each ex-date: prices by the split factor (``old / new`` shares) and by the
dividend factor ``1 - D / C``, ``C`` being the last close before the
ex-date, volumes divided by the split factor, trades unchanged. Every factor
is taken from the raw bars, and a bar's factor is the product of those of
the actions after its session, found for all bars at once as a reversed
cumulative product down each identifier's column.
"""

from __future__ import annotations

import datetime as dt
import os
from typing import Any

import numpy as np
import pandas as pd

from orvane_data.errors import InputError, printable
from orvane_data.transform._bars import Bars, Floats, bars_of, frame_of
from orvane_data.transform.actions import Actions, read_actions
from orvane_data.transform.sessions import session_dates

__all__ = ["ADJUSTMENT", "MODES", "adjust", "as_of_date"]

MODES = ("back", "split", "none")
ADJUSTMENT = "orvane_adjustment"  # the attrs key beside orvane_meta that records what was applied
PRICES = ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST")

_Days = np.ndarray[Any, np.dtype[np.datetime64]]


def as_of_date(as_of: object) -> np.datetime64 | None:
    """``as_of`` (None, a date, a Timestamp or YYYY-MM-DD) as a day; InputError naming --actions-as-of."""
    if as_of is None:
        return None
    if isinstance(as_of, (dt.date, pd.Timestamp)) and not pd.isna(as_of):
        stamp = pd.Timestamp(as_of)
        if stamp.tz is None and stamp == stamp.normalize():
            return np.datetime64(stamp.date(), "D")
    if isinstance(as_of, str):
        parsed = pd.to_datetime(as_of.strip(), format="%Y-%m-%d", errors="coerce")
        if not pd.isna(parsed):
            return np.datetime64(parsed.date(), "D")
    raise InputError(f"--actions-as-of {printable(str(as_of))}: expected a date written YYYY-MM-DD")


def _chosen(actions: Actions, ids: pd.Index, as_of: np.datetime64 | None, mode: str) -> tuple[Actions, list[str]]:
    """The actions to apply, and the identifiers of the table that the frame does not have."""
    known = ids.get_indexer(pd.Index(actions.ids.astype(str))) >= 0
    unknown = sorted({str(ident) for ident in actions.ids[~known]})
    keep = known
    if as_of is not None:
        keep = keep & (actions.ex_dates <= as_of)
    if mode == "split":
        keep = keep & (actions.kinds == "split")
    elif mode == "none":
        keep = np.zeros(len(actions), dtype=bool)
    return actions.take(np.flatnonzero(keep)), unknown


def _dividend_factors(
    bars: Bars, actions: Actions, at: np.ndarray[Any, Any], column: np.ndarray[Any, Any], dates: _Days
) -> Floats:
    """``1 - D / C`` of each dividend, ``C`` its identifier's last close before the ex-date; InputError where none fits."""
    close = bars.fields.get("PX_LAST")
    if close is None:
        raise InputError(f"{actions.label}: a dividend is adjusted by the close before it, and the frame has no PX_LAST")
    used, local = np.unique(column, return_inverse=True)
    rows = np.arange(close.shape[0])[:, None]
    last = np.where(np.isnan(close[:, used]), -1, rows)
    np.maximum.accumulate(last, axis=0, out=last)
    before = last[at - 1, local]
    closes = close[np.maximum(before, 0), column]
    for problem in (before < 0, actions.values >= closes):
        if problem.any():
            k = int(np.flatnonzero(problem)[0])
            ident, day, amount = printable(str(actions.ids[k])), actions.ex_dates[k], actions.values[k]
            if before[k] < 0:
                raise InputError(f"{actions.label}: dividend of {ident} on {day}: no close before it to adjust by")
            raise InputError(
                f"{actions.label}: dividend {amount:g} of {ident} on {day} is not below the close before it "
                f"({closes[k]:g} on {dates[before[k]]}); give the amount per share in the price's currency"
            )
    return np.asarray(1.0 - actions.values / closes)


def _factors(rows: int, at: np.ndarray[Any, Any], local: np.ndarray[Any, Any], width: int, factor: Floats) -> Floats:
    """Per row and column, the product of the factors of the actions after that row (each column contiguous)."""
    step = np.ones((rows, width), order="F")
    np.multiply.at(step, (at - 1, local), factor)
    flipped = step[::-1]
    np.cumprod(flipped, axis=0, out=flipped)
    return step


def _scale(bars: Bars, names: tuple[str, ...], column: np.ndarray[Any, Any], by: Floats, divide: bool) -> None:
    """The fields ``names`` scaled by ``by``, whose columns are the frame's ``column`` (all of them, or a few)."""
    for name in names:
        block = bars.fields.get(name)
        if block is None:
            continue
        if by.shape[1] == block.shape[1]:
            # A new array in one pass: the frame's own memory is never written.
            bars.fields[name] = np.divide(block, by) if divide else np.multiply(block, by)
            continue
        block = np.array(block, order="F")
        block[:, column] = block[:, column] / by if divide else block[:, column] * by
        bars.fields[name] = block


def _apply(bars: Bars, actions: Actions, dates: _Days) -> None:
    column = bars.ids.get_indexer(pd.Index(actions.ids.astype(str)))
    at = np.searchsorted(dates, actions.ex_dates, side="left")
    keep = np.flatnonzero(at > 0)  # an action before the first bar changes none
    actions, column, at = actions.take(keep), column[keep], at[keep]
    if not len(actions):
        return
    split = actions.kinds == "split"
    factor = np.empty(len(actions))
    factor[split] = 1.0 / actions.values[split]
    dividends = np.flatnonzero(~split)
    if len(dividends):
        factor[dividends] = _dividend_factors(bars, actions.take(dividends), at[dividends], column[dividends], dates)
    used, local = np.unique(column, return_inverse=True)
    if 4 * len(used) > len(bars.ids):  # most columns have actions: factors for all of them, one pass per field
        used, local = np.arange(len(bars.ids)), column
    rows = len(bars.stamps)
    _scale(bars, PRICES, used, _factors(rows, at, local, len(used), factor), divide=False)
    if "PX_VOLUME" in bars.fields and split.any():
        shares = _factors(rows, at[split], local[split], len(used), factor[split])
        _scale(bars, ("PX_VOLUME",), used, shares, divide=True)


def adjust(
    frame: pd.DataFrame,
    actions: str | os.PathLike[str] | pd.DataFrame | Actions,
    *,
    as_of: object = None,
    mode: str = "back",
    calendar: str | None = None,
) -> pd.DataFrame:
    """``frame`` (in the contract) adjusted for the splits and dividends in ``actions``, those on or before ``as_of``.

    ``actions`` is a CSV or Parquet file's path or a DataFrame with the
    columns id, ex_date, kind, value. ``mode`` is ``"back"`` (splits and
    dividends), ``"split"`` (splits only) or ``"none"``. Intraday bars take
    the factors of the session they belong to (by ``calendar``, an exchange's
    code, where given; else their date in the exchange's zone). The result's
    ``attrs["orvane_adjustment"]`` records the mode, the as-of date, the
    number and hash of the actions applied and the identifiers of the table
    that the frame does not have. Raises InputError for a bad table or value.
    """
    if mode not in MODES:
        raise InputError(f"mode {printable(repr(mode))}: expected one of {', '.join(MODES)}")
    day = as_of_date(as_of)
    table = read_actions(actions)
    bars = bars_of(frame, "adjust")
    chosen, unknown = _chosen(table, bars.ids, day, mode)
    if len(chosen) and len(bars.stamps):
        _apply(bars, chosen, session_dates(bars, calendar))
    bars.attrs[ADJUSTMENT] = {
        "mode": mode,
        "as_of": None if day is None else str(day),
        "actions": len(chosen),
        "actions_sha256": chosen.digest(),
        "unknown_ids": unknown,
    }
    return frame_of(bars)
