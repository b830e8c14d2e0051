"""The command line's check of the bars: its options, the printed report, the JSON report and the pictures.

A thin layer over :mod:`orvane_data.quality` and :mod:`orvane_data.quality.plot`; its
options for the check's parameters are made from the parameters' rows.
The options are checked before any input is read, so that a bad one writes
nothing; the check runs on the converted frame, after it is written.
"""

from __future__ import annotations

import argparse
import math
import os
import textwrap
from collections.abc import Callable
from typing import IO, TYPE_CHECKING

from orvane_data import quality
from orvane_data._cli.common import PROG, count, whole_number
from orvane_data.atomic import Writes, atomic_path, refuse_overwriting
from orvane_data.errors import InputError, printable
from orvane_data.reading.options import field_names

if TYPE_CHECKING:
    import pandas as pd

# The findings of each kind the printed report shows; --check-out has them all.
SHOWN = 5
PLOT_MAX = 20

# The options that apply only with --check: the parameters' and these.
_CHECK_OPTIONS = (*(row.name for row in quality.PARAMETERS), "calendar", "check_out", "plot", "plot_max")


def _positive_number(least: float) -> Callable[[str], float]:
    """An argparse type: a finite number above ``least``."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
        if not math.isfinite(value) or value <= least:
            raise argparse.ArgumentTypeError(f"expected a number above {least:g}, got {text}")
        return value

    return parse


def _parser(row: quality.Parameter) -> Callable[[str], float]:
    return whole_number(int(row.least), row.unit) if row.whole else _positive_number(row.least)


_count = whole_number(1)


def _description() -> str:
    """What --check looks for, in the rows' own words."""
    plain = [row.summary for row in quality.ROWS if row.scope == "none"]
    calendar = [row.summary for row in quality.ROWS if row.scope != "none"]
    return textwrap.fill(
        f"With --check the converted bars are checked ({'; '.join(plain)}; with --calendar, "
        f"{', '.join(calendar)}) and the findings are printed. The exit status is then 1 when something "
        "was found (the frame is still written).",
        width=100,
    )


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("checking the bars", _description())
    group.add_argument("--check", action="store_true", help="check the bars and print what was found")
    for row in quality.PARAMETERS:
        if row.switch:  # None when not given, as every option that applies only with --check
            group.add_argument(row.flag, action="store_true", default=None, help=row.help_text)
        else:
            group.add_argument(row.flag, type=_parser(row), metavar=row.metavar, help=row.help_text)
    group.add_argument(
        "--calendar", metavar="CODE",
        help="check the bars against this exchange's calendar (XNYS, XLON, XTKS, ...): sessions or minutes "
        "without a bar, bars on days without a session or outside the hours; also the sessions of --resample "
        f"and --actions; needs {quality.CALENDARS_EXTRA}",
    )
    group.add_argument("--check-out", metavar="FILE.json", help="also write the whole report, every finding, as JSON")
    group.add_argument(
        "--plot", metavar="DIR",
        help="draw one PNG per identifier into DIR: the closes (candles up to a few hundred bars), the findings "
        "marked, what the calendar says is closed shaded; those with findings first",
    )
    group.add_argument("--plot-max", type=_count, metavar="N", help=f"draw at most N identifiers; default {PLOT_MAX}")


def _flag(name: str) -> str:
    return "--" + name.replace("_", "-")


def _given(args: argparse.Namespace) -> list[str]:
    """The check's options given; --calendar not among them where it gives the sessions of --resample or --actions."""
    shared = getattr(args, "resample", None) is not None or getattr(args, "actions", None) is not None
    return [name for name in _CHECK_OPTIONS if getattr(args, name, None) is not None and not (shared and name == "calendar")]


def settings(args: argparse.Namespace, source: str | None = None) -> quality.Settings | None:
    """The check the command line asks for, its options checked before any input is read; None without --check."""
    given = _given(args)
    if not args.check:
        if given:
            raise InputError(f"{_flag(given[0])} applies to the check of the bars: give --check too")
        return None
    if getattr(args, "out_dir", None) is not None:
        for name in ("check_out", "plot"):
            if getattr(args, name) is not None:
                raise InputError(f"{_flag(name)} is for one input's check; with --out-dir each input's findings are counted")
    if args.calendar is None:
        for row in quality.PARAMETERS:
            users = [kind for kind in quality.ROWS if row.name in kind.parameters]
            if getattr(args, row.name) is not None and users and all(kind.scope != "none" for kind in users):
                raise InputError(f"{row.flag} applies to the check against a calendar: give --calendar CODE too")
    else:
        quality.need_calendar(args.calendar)
    if args.check_out is not None:
        _refuse_target(args.check_out, "--check-out", source, args)
    if args.plot is not None:
        _refuse_plot(args)
    values = {row.name: getattr(args, row.name) for row in quality.PARAMETERS if getattr(args, row.name) is not None}
    return quality.Settings(calendar=args.calendar, **values)


def _refuse_plot(args: argparse.Namespace) -> None:
    from orvane_data.quality import plot
    from orvane_data.reading.columns import requested_fields

    plot.need_matplotlib()
    if os.path.exists(args.plot) and not os.path.isdir(args.plot):
        raise InputError(f"--plot {args.plot}: not a directory; give the directory to draw into")
    fields = requested_fields(field_names(args.fields))
    if fields is not None and plot.plotted_field([name for name, _ in fields]) is None:
        raise InputError("--plot draws prices, and --fields keeps none: add PX_LAST (or another price) to --fields")


def _refuse_target(target: str, flag: str, source: str | None, args: argparse.Namespace) -> None:
    if target == "-":
        raise InputError(f"{flag} -: give a file name; the report is printed with --check")
    if os.path.isdir(target):
        raise InputError(f"{flag} {target}: is a directory")
    directory = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(directory):
        raise InputError(f"{flag} {target}: no such directory {directory}")
    if source is not None:
        refuse_overwriting(source, target, flag)
    if args.out not in (None, "-") and os.path.abspath(args.out) == os.path.abspath(target):
        raise InputError(f"{flag} {target}: that is the --out file too; give the report a name of its own")


def _table(report: quality.Report, shown: int) -> list[str]:
    counts = report.counts
    head = report.head(shown)
    texts = dict(zip(head.index, report.stamp_texts(head["stamp"])))
    names = [printable(str(name)) for name in head["identifier"]]
    id_width = max((len(name) for name in names), default=0)
    stamp_width = max((len(text) for text in texts.values()), default=0)
    width = max(len(kind) for kind in quality.KINDS)
    number_width = max((len(f"{n:,}") for n in counts.values()), default=1)
    lines = []
    rows = dict(zip(head.index, names))
    for kind in quality.KINDS:
        if kind in report.skipped:
            lines.append(f"  {kind:<{width}}  {'-':>{number_width}}  skipped: {report.skipped[kind]}")
            continue
        if kind not in counts:
            continue
        number = counts[kind]
        lead = f"  {kind:<{width}}  {number:>{number_width},}"
        these = head[head["kind"] == kind]
        if these.empty:
            lines.append(lead)
        for position, (at, detail) in enumerate(zip(these.index, these["detail"])):
            start = lead if position == 0 else " " * len(lead)
            lines.append(f"{start}  {rows[at]:<{id_width}}  {texts[at]:<{stamp_width}}  {printable(str(detail))}")
        if number > len(these):
            lines.append(" " * len(lead) + f"  ... and {number - len(these):,} more")
    return lines


def render(report: quality.Report, shown: int = SHOWN) -> str:
    """The printed report: a line on what was checked, then per kind its count and its first findings."""
    import pandas as pd

    span = ""
    if report.first is not None and report.last is not None:
        first, last = report.stamp_texts(pd.DatetimeIndex([report.first, report.last]))
        span = f", {first} to {last}"
    calendar = f", calendar {report.calendar}" if report.calendar else ""
    found = "nothing found" if report.ok else count(report.total, "finding")
    heading = (
        f"check: {count(report.bars, 'bar')}, {count(report.identifiers, 'identifier')}{span}{calendar}: {found}"
    )
    return "\n".join([heading, *_table(report, shown)])


def run(
    frame: pd.DataFrame,
    check: quality.Settings,
    args: argparse.Namespace,
    out: IO[str],
    err: IO[str],
    writes: Writes | None = None,
) -> int:
    """Check the converted frame, print (and write, and draw) the report; 1 when something was found, else 0.

    With ``writes``, the report's file and pictures are renamed into place with the run's other files.
    """
    report = check.check(frame)
    if args.check_out is not None:
        try:
            with atomic_path(args.check_out, "--check-out", writes) as temporary:
                with open(temporary, "w", encoding="utf-8") as stream:
                    stream.write(report.to_json())
        except OSError as exc:
            raise InputError(f"--check-out {args.check_out}: {exc.strerror or exc}") from None
    print(render(report), file=out)
    out.flush()
    if args.plot is not None:
        from orvane_data.quality import plot

        limit = PLOT_MAX if args.plot_max is None else args.plot_max
        written, with_findings = plot.write_plots(frame, report, args.plot, limit, writes)
        identifiers = frame.shape[1]
        of = f" of {count(identifiers, 'identifier')}" if len(written) < identifiers else ""
        first = f", the {with_findings:,} with findings first" if with_findings and len(written) < identifiers else ""
        more = "; --plot-max N draws more" if len(written) < identifiers else ""
        print(f"{PROG}: {count(len(written), 'picture')}{of} written to {args.plot}{first}{more}", file=err)
    return 0 if report.ok else 1


def found(counts: dict[str, int]) -> str:
    """"3 findings (1 jump, 2 off_session)", or "0 findings"."""
    total = sum(counts.values())
    if not total:
        return count(0, "finding")
    kinds = ", ".join(f"{number:,} {kind}" for kind, number in counts.items() if number)
    return f"{count(total, 'finding')} ({kinds})"
