"""Resolving an input once, before it is read: its reader, its columns, and the rules of each later stage.

:func:`prepare` resolves a run's options once (every value parsed and
checked, the fields asked for translated to vendor columns), so that a
batch of many inputs refuses a bad option before any task runs.
:func:`plan_input` then opens one input, picks its reader, reads its header
and finds its columns, and hands back an :class:`InputPlan`: each later
stage takes only its own part of it.
"""

from __future__ import annotations

from dataclasses import dataclass

from orvane_data.reading.columns import Columns, find_columns, requested_fields
from orvane_data.reading.options import Coercion, Options, Resolved, StampRules, refuse_inapplicable, resolve
from orvane_data.reading.readers import Reader
from orvane_data.reading.source import open_input, reader_for
from orvane_data.reading.wide import two_row_header

__all__ = ["InputPlan", "Run", "plan_input", "prepare"]


@dataclass(frozen=True)
class Run:
    """What every input of a run shares: its options resolved, and the fields asked for with their columns."""

    resolved: Resolved
    fields: list[tuple[str, str]] | None  # (field, vendor column), in order; None for every field

    @property
    def options(self) -> Options:
        return self.resolved.options


def prepare(options: Options | Run) -> Run:
    """``options`` resolved for a run (InputError naming the option); a run already resolved as it is."""
    if isinstance(options, Run):
        return options
    resolved = resolve(options)
    return Run(resolved, requested_fields(resolved.columns.fields))


@dataclass(frozen=True)
class InputPlan:
    """Everything one input needs, resolved before it is read."""

    run: Run
    reader: Reader
    columns: Columns

    @property
    def label(self) -> str:
        return self.reader.label

    @property
    def stamps(self) -> StampRules:
        return self.run.resolved.stamps

    @property
    def max_memory(self) -> int | None:
        return self.run.resolved.max_memory

    def coercion(self, freq: str) -> Coercion:
        return self.run.resolved.coercion(freq)


def plan_input(path: str, options: Options | Run) -> InputPlan:
    """The plan of the input at ``path`` ("-": stdin), refusing the options that do not apply to its format."""
    run = prepare(options)
    source = open_input(path, run.resolved.max_memory)
    reader = reader_for(source, run.resolved.layout)
    reader.named = source.named
    refuse_inapplicable(run.options, source.format.name, source.label)
    levels = two_row_header(reader, run.options.wide)
    if levels is not None:
        # Symbols over fields: read as one header row of SYMBOL:field names.
        reader = reader_for(source, levels)
        reader.named = source.named
    return InputPlan(run, reader, find_columns(reader, run.resolved.columns, run.fields, run.options.wide))
