"""The transforms asked of every frame of a run, as one value a batch hands its tasks."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import pandas as pd

from orvane_data.transform.actions import Actions

__all__ = ["Steps"]


@dataclass(frozen=True, eq=False)  # compared and hashed by identity: one value for every job of a run
class Steps:
    """Adjust (with ``actions``, as of ``as_of``), then resample (to ``resample``); ``calendar`` gives the sessions."""

    actions: Actions | None = None
    as_of: str | None = None
    mode: str = "back"
    resample: str | None = None
    calendar: str | None = None

    def apply(self, frame: pd.DataFrame) -> pd.DataFrame:
        from orvane_data.transform.adjust import adjust
        from orvane_data.transform.resample import resample

        if self.actions is not None:
            frame = adjust(frame, self.actions, as_of=self.as_of, mode=self.mode, calendar=self.calendar)
        if self.resample is not None:
            frame = resample(frame, self.resample, calendar=self.calendar)
        return frame

    def record(self) -> dict[str, Any]:
        """What an output made with these steps records of them: a new table or option makes it out of date."""
        return {
            "actions_sha256": None if self.actions is None else self.actions.digest(),
            "as_of": self.as_of,
            "mode": self.mode,
            "resample": self.resample,
            "calendar": self.calendar,
        }
