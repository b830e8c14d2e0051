"""The command line's adjustment and resampling of the converted frame: --actions, --actions-as-of, --resample.

The options are checked, and the actions file read, before any input is;
the frame is adjusted, then resampled, before it is written, shown or
checked. ``--calendar`` gives the sessions of both. The transforms (and
pandas' part in them) are imported only when asked for.
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING

from orvane_data._cli.common import PROG
from orvane_data.atomic import refuse_overwriting
from orvane_data.errors import InputError, printable

if TYPE_CHECKING:
    import pandas as pd

    from orvane_data.transform.steps import Steps

__all__ = ["Transform", "add_arguments", "for_batch", "refuse_in_split", "say_anchor", "settings"]

_NAMES_SHOWN = 5


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "adjusting and resampling",
        "The converted bars are adjusted for splits and dividends (--actions), then rolled up\n"
        "(--resample), before they are written, printed or checked. --calendar CODE gives the\n"
        "exchange's sessions to both.",
    )
    group.add_argument(
        "--actions", metavar="FILE",
        help="back-adjust the bars for the splits and dividends in FILE (CSV or Parquet; columns id, ex_date, "
        "kind, value): prices before each ex-date scaled, volumes by the splits",
    )
    group.add_argument(
        "--actions-as-of", metavar="DATE",
        help="apply only the actions with an ex-date on or before DATE (YYYY-MM-DD); default: all",
    )
    group.add_argument(
        "--resample", metavar="FREQ",
        help="roll the bars up to FREQ: 5MIN, 1H, ... within sessions, 1D one bar per session, W-FRI, ME; "
        "with --calendar by the exchange's sessions, without it from midnight in the frame's zone",
    )


@dataclass(frozen=True)
class Transform:
    """What the command line asks of the converted frame, its options checked and its actions read."""

    steps: Steps

    def apply(self, frame: pd.DataFrame, err: IO[str]) -> pd.DataFrame:
        steps = self.steps
        say_anchor(steps, err)
        frame = steps.apply(frame)
        if steps.actions is not None:
            unknown = frame.attrs["orvane_adjustment"]["unknown_ids"]
            if unknown:
                names = ", ".join(printable(name) for name in unknown[:_NAMES_SHOWN])
                more = f" and {len(unknown) - _NAMES_SHOWN:,} more" if len(unknown) > _NAMES_SHOWN else ""
                print(f"{PROG}: {steps.actions.label}: {len(unknown):,} identifiers not in the frame "
                      f"({names}{more}); their actions are left out", file=err)
        return frame


def say_anchor(steps: Steps, err: IO[str]) -> None:
    """Say where buckets start when no calendar gives the sessions."""
    if steps.resample is not None and steps.calendar is None:
        print(f"{PROG}: --resample {steps.resample} without --calendar: buckets start at midnight in the "
              "frame's zone; --calendar CODE starts them at each session's open", file=err)


def refuse_in_split(args: argparse.Namespace) -> None:
    """InputError for a transform asked of --split, whose parts would each be adjusted and rolled up alone."""
    for flag, value in (("--actions", args.actions), ("--actions-as-of", args.actions_as_of), ("--resample", args.resample)):
        if value is not None and getattr(args, "split", None) is not None:
            raise InputError(
                f"{flag} applies to a whole input's frame, and --split converts it by parts; convert without "
                "--split, or adjust and resample the parts read back together"
            )


def for_batch(args: argparse.Namespace, err: IO[str]) -> Steps | None:
    """The steps each input of a batch is given, checked before anything runs; None when none is asked for."""
    refuse_in_split(args)
    transform = settings(args)
    if transform is None:
        return None
    say_anchor(transform.steps, err)
    return transform.steps


def settings(args: argparse.Namespace, source: str | None = None) -> Transform | None:
    """The transforms asked for, checked before any input is read; None when none is."""
    if args.actions is None and args.actions_as_of is not None:
        raise InputError(f"--actions-as-of {args.actions_as_of} applies to the actions: give --actions FILE too")
    if args.actions is None and args.resample is None:
        return None
    from orvane_data import quality
    from orvane_data.transform.actions import read_actions
    from orvane_data.transform.adjust import as_of_date
    from orvane_data.transform.resample import target_frequency
    from orvane_data.transform.steps import Steps

    if args.calendar is not None:
        quality.need_calendar(args.calendar)
    if args.resample is not None:
        target_frequency(args.resample)
    actions = None
    if args.actions is not None:
        as_of_date(args.actions_as_of)
        if getattr(args, "out", None) not in (None, "-"):
            refuse_overwriting(args.actions, args.out)
        actions = read_actions(args.actions)
    return Transform(Steps(actions, args.actions_as_of, "back", args.resample, args.calendar))
