"""Time limits for blocking calls, and the slices a blocking call waits in.

CPython runs signal handlers only on the main thread, between bytecodes: a thread parked
inside a native wait never sees Ctrl-C. So every blocking call of this package waits in
slices of at most ``SIGNAL_SLICE`` seconds, returning to Python between them, which is
where a KeyboardInterrupt (or any exception a signal handler raises) surfaces.
"""

from __future__ import annotations

import math
import time
from typing import List, Optional

import _velquin

# 50 ms: Ctrl-C is answered within this (plus the cancel grace), and a waiting thread
# wakes 20 times a second, which costs nothing measurable.
SIGNAL_SLICE = 0.05


class RunTimeout(TimeoutError):
    """A run (or a batch) hit its time limit and was cancelled.

    ``outcome`` holds the cancelled run's outcome (for ``run``); ``outcomes`` every result
    of a batch (for ``run_many``), in request order.
    """

    def __init__(self, message: str, *, outcome: Optional[_velquin.PyOutcome] = None,
                 outcomes: Optional[List[_velquin.PyGroupResult]] = None) -> None:
        super().__init__(message)
        self.outcome = outcome
        self.outcomes = outcomes


def check_timeout(timeout: Optional[float]) -> Optional[float]:
    """The timeout as a float (``None`` for no limit); ValueError if negative or NaN."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    seconds = float(timeout)
    if math.isnan(seconds):
        raise ValueError("timeout must not be NaN")
    if seconds < 0:
        raise ValueError(f"timeout must not be negative, got {timeout!r}")
    return None if math.isinf(seconds) else seconds


class Deadline:
    """A point in time (or none) on the monotonic clock: the one form every time limit of
    this package takes, whichever front end waits for it."""

    __slots__ = ("_at", "seconds")

    def __init__(self, timeout: Optional[float]) -> None:
        self.seconds = check_timeout(timeout)
        """The limit as it was given, for messages; ``None`` for no limit."""
        self._at = None if self.seconds is None else time.monotonic() + self.seconds

    @property
    def limited(self) -> bool:
        return self._at is not None

    def remaining(self) -> Optional[float]:
        """Seconds left (never negative), or ``None`` without a limit."""
        if self._at is None:
            return None
        return max(0.0, self._at - time.monotonic())

    def expired(self) -> bool:
        return self._at is not None and time.monotonic() >= self._at

    def next_slice(self) -> float:
        """How long the next native wait may last."""
        remaining = self.remaining()
        return SIGNAL_SLICE if remaining is None else min(SIGNAL_SLICE, remaining)

    def earlier(self, other: "Deadline") -> "Deadline":
        """Whichever of the two comes first."""
        if other._at is None:
            return self
        if self._at is None or other._at < self._at:
            return other
        return self


NO_LIMIT = Deadline(None)
