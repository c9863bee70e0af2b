"""What the package tells the ``velquin`` logger about runs.

Run start (agent, argv, cwd, pid) at DEBUG, run end (status, duration, event count) at
INFO; a batch's start and end, and one end record per run of the batch. A run that never
started (its agent not found, its request refused) gets no start record: its end record
says why. The library adds no handler beyond a NullHandler, so nothing is printed unless the
application configures logging.
"""

from __future__ import annotations

import logging
import os
from typing import Any, Optional

import _velquin

logger = logging.getLogger("velquin")
logger.addHandler(logging.NullHandler())


def log_start(agent: str, native: _velquin.Session, request: Any) -> None:
    """The start record of a run, if its agent started."""
    if not logger.isEnabledFor(logging.DEBUG) or native._pid() is None:
        return
    cwd = getattr(request, "dir", None) or os.getcwd()
    logger.debug("run %s started: agent=%s pid=%s cwd=%s argv=%s", native.id, agent,
                 native._pid(), cwd, native._argv(),
                 extra={"run_id": native.id, "agent": agent, "pid": native._pid(),
                        "argv": native._argv(), "cwd": cwd})


def outcome_status(error: Optional[_velquin.PyError]) -> str:
    """``ok``, or the error kind with its exit code when there is one."""
    if error is None:
        return "ok"
    return error.kind if error.code is None else f"{error.kind} (exit code {error.code})"


def log_end(agent: str, run_id: str, result: Optional[_velquin.PyRunResult],
            error: Optional[_velquin.PyError], index: Optional[int] = None) -> None:
    """The end record of a run; ``index``: its place in a batch."""
    if not logger.isEnabledFor(logging.INFO):
        return
    status = outcome_status(error)
    duration = events = None
    if result is not None:
        if result.finished_at_ms and result.started_at_ms:
            duration = (result.finished_at_ms - result.started_at_ms) / 1000.0
        events = len(result.events)
    member = "" if index is None else f" (batch #{index})"
    logger.info("run %s%s ended: agent=%s status=%s duration=%s events=%s", run_id or "-",
                member, agent, status, "-" if duration is None else f"{duration:.3f}s", events,
                extra={"run_id": run_id, "agent": agent, "status": status,
                       "duration": duration, "event_count": events, "index": index})


def log_batch_start(agent: str, count: int, max_concurrent: Optional[int]) -> None:
    """The start record of a batch (its runs' own records follow as they end)."""
    logger.debug("batch of %d runs started: agent=%s max_concurrent=%s", count, agent,
                 max_concurrent, extra={"agent": agent, "run_count": count})


def log_batch_end(agent: str, results: "list[_velquin.PyGroupResult]") -> None:
    """One end record per run of the batch, in request order, then the batch's own."""
    if not logger.isEnabledFor(logging.INFO):
        return
    for result in results:
        log_end(agent, result.run_id, result.result, result.error, index=result.index)
    failed = sum(1 for result in results if result.error is not None)
    logger.info("batch of %d runs ended: agent=%s ok=%d failed=%d", len(results), agent,
                len(results) - failed, failed,
                extra={"agent": agent, "run_count": len(results), "failed": failed})
