"""Transforms of a frame in the contract: corporate-action adjustment and resampling."""

from orvane_data.transform.adjust import adjust
from orvane_data.transform.resample import resample

__all__ = ["adjust", "resample"]
