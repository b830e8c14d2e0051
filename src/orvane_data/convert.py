"""One input converted: read, validate, reshape and coerce a long table of vendor bars.

The command line and the batch runner both go through :func:`convert_file`
and :func:`write_frame`, so one input gives the same frame either way. Each
stage lives in a module of its own and hands the next a small value:

1. :mod:`~orvane_data.reading.options`: the options, declared once and resolved
   before anything is read;
2. :mod:`~orvane_data.reading.plan`: the input opened, its reader picked from its
   format (:mod:`~orvane_data.reading.formats`, :mod:`~orvane_data.reading.readers`), its
   columns found (:mod:`~orvane_data.reading.columns`);
3. the reader's :class:`~orvane_data.reading.table.Table` of the columns asked for;
4. :mod:`~orvane_data.shaping.stamps`: the stamp axis, each row's stamp as a code
   into the sorted instants;
5. :mod:`~orvane_data.shaping.grid`: the identifier axis and each row's cell; then
   :mod:`~orvane_data.shaping.frequency` settles the frequency against the grid's
   consecutive bars;
6. :mod:`~orvane_data.shaping.frame`: the frame in the contract, coerced by
   :func:`orvane_data.coerce.coerce_historical_ohlcv`.
"""

from __future__ import annotations

import os

from orvane_data.reading.columns import Columns
from orvane_data._time_utils import STAMPS_KEY
from orvane_data.errors import InputError
from orvane_data.shaping.frame import Converted, coerced
from orvane_data.shaping.frequency import settle_freq
from orvane_data.shaping.grid import check_size, identifiers, one_bar_per_cell
from orvane_data.reading.options import Options, StampRules
from orvane_data.output import write_frame
from orvane_data.reading.plan import InputPlan, Run, plan_input
from orvane_data.shaping.stamp_formats import Layout
from orvane_data.shaping.stamps import StampAxis, date_and_time, formatted_dates, stamp_axis
from orvane_data.reading.table import Table
from orvane_data.shaping.long import to_long

__all__ = ["Converted", "InputError", "Options", "convert_file", "convert_plan", "read_stamp_axis", "write_frame"]


def convert_file(source: str | os.PathLike[str], options: Options | Run = Options()) -> Converted:
    """Read, validate, reshape and coerce one input ("-" is stdin). Raises InputError."""
    return convert_plan(plan_input(os.fspath(source), options))


def convert_plan(plan: InputPlan) -> Converted:
    """The input that ``plan`` resolved, read and converted. Raises InputError."""
    columns = plan.columns
    table = plan.reader.read(columns.to_read, text=columns.text)
    if table.rows == 0:
        raise InputError(f"{plan.label}: no bars")
    columns.check_suspects(table)

    columns, stamps = read_stamp_axis(table, columns, plan.stamps)
    if columns.wide is not None:
        # One instrument per symbol: the wide table as the long one the rest takes.
        table, columns, stamps = to_long(table, columns, stamps)
    ids = identifiers(table, columns.id, columns.one, columns.named_by)
    check_size(len(stamps.instants), len(ids.names), len(columns.kept), plan.max_memory, plan.label)
    grid = one_bar_per_cell(stamps.codes, stamps.instants, ids, plan.label, columns.unjoined_time)
    freq = settle_freq(plan.run.options.freq, stamps.instants, stamps.wall, grid.counted_steps(), ids.names)
    if freq.intraday:
        level_name, level = "DATETIME", stamps.in_zone(plan.run.options.output_tz, plan.stamps.exchange_zone)
    else:
        # Daily bars: each row's calendar date, as written, on a grid of dates.
        level_name, (date_codes, level) = "DATE", stamps.dates()
        if date_codes is not stamps.codes:  # some date holds more than one stamp, or a stamp its offset
            grid = one_bar_per_cell(date_codes, level, ids, plan.label, columns.unjoined_time)
    converted = coerced(table, columns, grid, level, level_name, ids, plan.coercion(freq.code))
    stamp_at = plan.run.options.stamp_at
    if freq.intraday and stamp_at is not None:
        # Dates have no end of an interval to tell: only intraday bars keep it.
        converted.frame.attrs[STAMPS_KEY] = {"at": stamp_at}
    return converted


def read_stamp_axis(table: Table, columns: Columns, rules: StampRules) -> tuple[Columns, StampAxis]:
    """The stamp axis of ``table``'s rows: the date column, joined to the time column where it holds dates alone.

    The columns come back without the time column where its values are no
    times of day to join (or the dates have their own). A ``--date-format``
    reads the date column: the whole stamp, or, where it writes no time of
    day, the dates that the time column's times are joined to.
    """
    written, values = table.filled_text(columns.date, "dates")
    columns.check_unnamed_date(values, table.label)
    date_format = rules.date_format
    if columns.time is not None:
        joined = None
        if date_format is None or not Layout(date_format).clocked:
            dates = values if date_format is None else formatted_dates(written, values, columns.date, rules)
            joined = date_and_time((written, dates), table.filled_text(columns.time, "times"))
        if joined is not None:
            (written, values), date_format = joined, None
        elif columns.time_given:
            raise InputError(
                f"{table.label}: --time-column {columns.time!r} is joined to dates alone, but column "
                f"{columns.date!r} holds more than a calendar date or column {columns.time!r} more than a time of day"
            )
        else:
            columns = columns.without_time()
    stamps = stamp_axis(
        written,
        values,
        columns.date,
        epoch_unit=rules.epoch_unit,
        dayfirst=rules.dayfirst,
        exchange_zone=rules.exchange_zone,
        pivot_year=rules.pivot_year,
        date_format=date_format,
    )
    return columns, stamps
