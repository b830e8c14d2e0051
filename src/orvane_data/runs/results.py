"""What a run's tasks are and what they give: jobs, each input's result, the report."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING

from orvane_data import quality
from orvane_data.reading.options import Options

if TYPE_CHECKING:
    from orvane_data.transform.steps import Steps

__all__ = ["Job", "Outcome", "Progress", "Report", "Result", "summed_findings"]

# (done, total, failed) after each finished task, and once before the first.
Progress = Callable[[int, int, int], None]

# What a task gives back: the bars written, the one-line error of a failed
# input, and with a check the findings of each kind.
Outcome = tuple[int | None, str | None, dict[str, int] | None]


@dataclass(frozen=True)
class Job:
    """One task: an input, the output it writes and the options it is converted with.

    Options are per job: an option that applies to some input formats only
    (``sep``, for CSV) is given to the inputs of those formats and left out
    for the others, so that one run can convert a directory that mixes them.
    """

    source: str  # absolute path, as the workers open it
    target: str  # absolute path of the output
    options: Options
    shown: str  # the input as the caller named it, for messages
    check: quality.Settings | None = None  # the check of the converted bars, if asked for
    steps: Steps | None = None  # the adjustment and resampling of the converted frame, before it is written
    # The record the output keeps (JSON), where the task's input is not the
    # one the caller gave (one period's part of it); None: the input's own.
    made_from: str | None = None


@dataclass(frozen=True)
class Result:
    """What became of one input."""

    source: str  # the input as found (given, or from a directory or pattern)
    output: str  # the output path, written or not
    bars: int | None = None  # rows of the input that became bars; None when skipped or failed
    error: str | None = None  # the one-line error of a failed input
    skipped: bool = False  # the output was made from this input as it is, with these options, and was kept
    redone: str | None = None  # why an existing output was made again ("changed", "other options", ...)
    findings: dict[str, int] | None = None  # with a check: the findings of each kind looked for

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class Report:
    """Every input's result, in input order, and the run's wall time."""

    results: tuple[Result, ...]
    seconds: float
    ignored: tuple[str, ...] = ()  # the files of the input directories that are no data files, not converted

    @property
    def failed(self) -> list[Result]:
        return [result for result in self.results if result.error is not None]

    @property
    def skipped(self) -> list[Result]:
        return [result for result in self.results if result.skipped]

    @property
    def redone(self) -> dict[str, int]:
        """How many existing outputs were made again, by reason, in the order the reasons first came."""
        counts: dict[str, int] = {}
        for result in self.results:
            if result.redone is not None:
                counts[result.redone] = counts.get(result.redone, 0) + 1
        return counts

    @property
    def bars(self) -> int:
        return sum(result.bars or 0 for result in self.results)

    @property
    def findings(self) -> dict[str, int]:
        """With a check: the findings of each kind over every input checked, in the order of quality.KINDS."""
        return summed_findings(result.findings for result in self.results) or {}

    @property
    def ok(self) -> bool:
        return not self.failed


def summed_findings(counts: Iterable[dict[str, int] | None]) -> dict[str, int] | None:
    """The findings of each kind over several checks, in the order of quality.KINDS; None when none was checked."""
    total: dict[str, int] | None = None
    for found in counts:
        if found is not None:
            total = total if total is not None else {}
            for kind, number in found.items():
                total[kind] = total.get(kind, 0) + number
    return None if total is None else {kind: total[kind] for kind in quality.KINDS if kind in total}
