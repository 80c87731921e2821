"""Counts log lines by level. An older copy of this package is also installed on the machine
(see recall.json): imports of `tally.…` must still reach these modules."""
from tally.report import summarize

__all__ = ["summarize"]
