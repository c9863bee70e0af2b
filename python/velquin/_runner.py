"""``velquin.Runner``: the native runner with time limits, Ctrl-C and ``with`` blocks.

Every blocking call here waits in short native slices (see ``_timeouts``), so signal
handlers run while it waits. When such a call is interrupted (KeyboardInterrupt, or any
exception a signal handler raises), it cancels what it owns, waits for the cancelled
outcome, attaches it to the exception (``outcome`` or ``outcomes``) and re-raises. A second
interrupt during that wait is not swallowed: it propagates at once (the agent has been
told to stop already, and the core stops and reaps it on its own).
"""

from __future__ import annotations

import os
from collections import deque
from dataclasses import dataclass
from types import TracebackType
from typing import (Any, Callable, Deque, Dict, Generator, Generic, Iterator, List,
                    Literal, Optional, Sequence, Sized, Tuple, Type, TypeVar, Union, cast,
                    overload)

import _velquin

from . import types as _types
from ._checks import check_runner_options
from ._run_log import log_batch_end, log_batch_start, log_end, log_start
from ._timeouts import SIGNAL_SLICE, Deadline, RunTimeout, check_timeout

T = TypeVar("T")
NO_LIMIT = Deadline(None)


@dataclass(frozen=True)
class RunFinished:
    """In a batch's merged stream (``run_many(..., report_finished=True)``): the run at
    ``index`` has ended, and this is its result. It comes after every event of that run,
    including for runs that failed without an event or were never started."""

    index: int
    outcome: _velquin.PyGroupResult


GroupItem = Union[_velquin.PyRunEvent, RunFinished]
# What a batch's merged stream yields: PyRunEvent, or GroupItem with report_finished=True
# (run_many's overloads pick it, so a plain batch's events need no isinstance check).
ItemT = TypeVar("ItemT")


def collect(take: Callable[[float], Optional[T]]) -> T:
    """Calls ``take(slice)`` until it answers; interruptible between slices."""
    while True:
        answer = take(SIGNAL_SLICE)
        if answer is not None:
            return answer


def attach(exc: BaseException, name: str, value: object) -> None:
    try:
        setattr(exc, name, value)
    except AttributeError:  # an exception type with __slots__: nothing to attach to
        pass


class RunView:
    """What the blocking and the async session tell about their run, and its cancel."""

    _native: _velquin.Session
    _agent: str
    _outcome: Optional[_velquin.PyOutcome]

    @property
    def id(self) -> str:
        """The wrapper-assigned run id."""
        return self._native.id

    @property
    def pid(self) -> Optional[int]:
        """The agent's process id; ``None`` if it never started."""
        return self._native._pid()

    @property
    def argv(self) -> List[str]:
        """The agent's command line, program first; empty if it never started."""
        return self._native._argv()

    @property
    def native(self) -> _velquin.Session:
        """The ``_velquin.Session`` underneath."""
        return self._native

    def thread_id(self) -> str:
        """The agent thread or session id once known."""
        return self._native.thread_id()

    def cancel(self) -> None:
        """Stops the agent; returns at once."""
        self._native.cancel()

    def _remember(self, outcome: Optional[_velquin.PyOutcome]) -> None:
        """Keeps the first outcome seen, and logs the run's end once."""
        if outcome is None or self._outcome is not None:
            return
        self._outcome = outcome
        log_end(self._agent, self._native.id, outcome.result, outcome.error)


class BatchView:
    """What the blocking and the async batch keep of their results."""

    _agent: str
    _results: Optional[List[_velquin.PyGroupResult]]

    def _remember(self, results: Optional[List[_velquin.PyGroupResult]]) -> None:
        """Keeps the first complete results seen, and logs the batch's end once."""
        if results is None or self._results is not None:
            return
        self._results = results
        log_batch_end(self._agent, results)


class Session(RunView):
    """A running agent started by ``Runner.start``: iterate it for events, ``wait()`` for
    its outcome, or use it as a context manager (leaving the block cancels the run if it
    is still going and waits for it)."""

    def __init__(self, native: _velquin.Session, agent: str, cancel_on_interrupt: bool) -> None:
        self._native = native
        self._agent = agent
        self._cancel_on_interrupt = cancel_on_interrupt
        self._buffer: Deque[_velquin.PyEvent] = deque()
        self._ended = False
        self._outcome: Optional[_velquin.PyOutcome] = None

    def next_event(self, timeout: Optional[float] = None) -> Optional[_velquin.PyEvent]:
        """The next event, or ``None`` once the stream has closed. TimeoutError if none
        came within ``timeout`` seconds (the run goes on)."""
        if self._buffer:
            return self._buffer.popleft()
        batch = self._next_batch(Deadline(timeout))
        if batch is None:
            return None
        self._buffer.extend(batch[1:])
        return batch[0]

    def wait(self, timeout: Optional[float] = None) -> _velquin.PyOutcome:
        """The outcome, once the agent has exited. TimeoutError if it has not within
        ``timeout`` seconds (the run goes on)."""
        outcome = self._wait_until(Deadline(timeout))
        if outcome is None:
            raise TimeoutError(f"run {self.id} still going after {timeout} s")
        return outcome

    def __iter__(self) -> "Session":
        return self

    # The iteration protocol as the native session has it (iter(session) is session). The
    # common case, an event already taken in the last batch, stays on the short path.
    def __next__(self) -> _velquin.PyEvent:
        if self._buffer:
            return self._buffer.popleft()
        batch = self._next_batch(NO_LIMIT)
        if batch is None:
            raise StopIteration
        self._buffer.extend(batch)
        return self._buffer.popleft()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def close(self) -> None:
        """Cancels the run if it is still going and waits for its outcome."""
        if self._outcome is None and self._native._wait(0) is None:
            self._native.cancel()
        self._remember(collect(self._native._wait))

    def _next_batch(self, deadline: Deadline) -> Optional[List[_velquin.PyEvent]]:
        while not self._ended:
            try:
                events, ended = self._native._next_events(deadline.next_slice())
            except BaseException as exc:
                self._interrupted(exc)
                raise
            if ended:
                self._ended = True
                self._remember(self._native._wait(0))  # published before the stream ends
            if events:
                return events
            if not ended and deadline.expired():
                raise TimeoutError(f"no event from run {self.id} within the time limit")
        return None

    def _wait_until(self, deadline: Deadline) -> Optional[_velquin.PyOutcome]:
        """The outcome, or ``None`` once the deadline passed; cancels on interrupt."""
        while True:
            try:
                # A fresh outcome object for every call, as the native wait gives.
                outcome = self._native._wait(0 if self._outcome else deadline.next_slice())
            except BaseException as exc:
                self._interrupted(exc)
                raise
            if outcome is not None:
                self._remember(outcome)
                return outcome
            if deadline.expired():
                return None

    def _interrupted(self, exc: BaseException) -> None:
        if not self._cancel_on_interrupt:
            return
        self._native.cancel()
        outcome = collect(self._native._wait)
        self._remember(outcome)
        attach(exc, "outcome", outcome)

    def _cancel_and_collect(self) -> _velquin.PyOutcome:
        self._native.cancel()
        outcome = collect(self._native._wait)
        self._remember(outcome)
        return outcome


class Group(BatchView, Generic[ItemT]):
    """A batch started by ``Runner.run_many``: iterate it for the merged stream,
    ``wait()`` for every result, ``as_completed()`` for results as runs end, or use it as a
    context manager (leaving the block cancels what is still running and waits)."""

    def __init__(self, native: _velquin.Group, agent: str, run_deadline: Deadline,
                 cancel_on_interrupt: bool, report_finished: bool) -> None:
        self._native = native
        self._agent = agent
        self._run_deadline = run_deadline
        self._cancel_on_interrupt = cancel_on_interrupt
        self._report_finished = report_finished
        self._buffer: Deque[GroupItem] = deque()
        self._events_ended = False
        self._finished_ended = not report_finished
        self._results: Optional[List[_velquin.PyGroupResult]] = None

    @property
    def native(self) -> _velquin.Group:
        """The ``_velquin.Group`` underneath."""
        return self._native

    def cancel(self) -> None:
        """Stops all active and pending runs; returns at once."""
        self._native.cancel()

    def next_event(self, timeout: Optional[float] = None) -> Optional[ItemT]:
        """The next merged event (or ``RunFinished`` item), or ``None`` once every run
        has finished. TimeoutError if none came within ``timeout`` seconds."""
        if self._buffer:
            return cast(ItemT, self._buffer.popleft())
        batch = self._next_batch(Deadline(timeout))
        if batch is None:
            return None
        self._buffer.extend(batch[1:])
        return cast(ItemT, batch[0])

    def wait(self, timeout: Optional[float] = None) -> List[_velquin.PyGroupResult]:
        """Every run's result, in request order. TimeoutError if they are not all in
        within ``timeout`` seconds (the runs go on)."""
        deadline = Deadline(timeout)
        while True:
            # A fresh list for every call, as the native wait gives.
            answer = self._guarded(self._native._wait, deadline, 0.0 if self._results else None)
            if answer is not None:
                self._remember(answer)
                return answer
            if self._check_deadlines(deadline):
                raise TimeoutError("the batch is still running after the time limit")

    def as_completed(self, timeout: Optional[float] = None) -> Iterator[Tuple[int, _velquin.PyGroupResult]]:
        """``(index, result)`` for each run as it ends, in the order they end. The time
        limit covers the whole iteration. Each result is delivered once: do not combine
        with ``report_finished=True`` on the same batch."""
        return self._as_completed(Deadline(timeout))

    def __iter__(self) -> "Group[ItemT]":
        return self

    def __next__(self) -> ItemT:
        if not self._buffer:
            batch = self._next_batch(NO_LIMIT)
            if batch is None:
                raise StopIteration
            self._buffer.extend(batch)
        return cast(ItemT, self._buffer.popleft())

    def __enter__(self) -> "Group[ItemT]":
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def close(self) -> None:
        """Cancels what is still running and waits for every result."""
        if self._results is None and self._native._wait(0) is None:
            self._native.cancel()
        self._remember(collect(self._native._wait))

    def _as_completed(self, deadline: Deadline) -> Generator[Tuple[int, _velquin.PyGroupResult], None, None]:
        ended = False
        while not ended:
            self._enforce_run_deadline()
            done, ended = self._guarded(self._native._next_finished, deadline)
            for result in done:
                yield result.index, result
            if not done and not ended and self._check_deadlines(deadline):
                raise TimeoutError("runs still going after the time limit")

    def _next_batch(self, deadline: Deadline) -> Optional[List[GroupItem]]:
        while not (self._events_ended and self._finished_ended):
            self._enforce_run_deadline()
            items = self._take_items(deadline)
            if items:
                return items
            if not (self._events_ended and self._finished_ended) and self._check_deadlines(deadline):
                raise TimeoutError("no event from the batch within the time limit")
        if self._results is None:
            self._remember(self._native._wait(0))
        return None

    # Finished results are taken before events: every event of a run is on the merged
    # stream before its finished result is, so the events taken second include all of
    # those runs' events, and the RunFinished items can follow them.
    def _take_items(self, deadline: Deadline) -> List[GroupItem]:
        done: List[_velquin.PyGroupResult] = []
        if not self._finished_ended:
            done, self._finished_ended = self._guarded(self._native._next_finished, NO_LIMIT, 0.0)
        items: List[GroupItem] = []
        if not self._events_ended:
            wait = 0.0 if done else None
            events, self._events_ended = self._guarded(self._native._next_events, deadline, wait)
            items.extend(events)
        elif not done and not self._finished_ended:
            # The merged stream ended early (a cancel): wait on the finished results.
            done, self._finished_ended = self._guarded(self._native._next_finished, deadline)
        items.extend(RunFinished(result.index, result) for result in done)
        return items

    def _guarded(self, call: Callable[[float], T], deadline: Deadline,
                 wait: Optional[float] = None) -> T:
        """One native wait of at most a slice (or ``wait``), before either deadline;
        cancels the batch on interrupt."""
        if wait is None:
            wait = deadline.earlier(self._run_deadline).next_slice()
        try:
            return call(wait)
        except BaseException as exc:
            if self._cancel_on_interrupt:
                outcomes = self._cancel_and_collect()
                attach(exc, "outcomes", outcomes)
            raise

    def _check_deadlines(self, call_deadline: Deadline) -> bool:
        """True if the call's own limit passed; RunTimeout if the batch's limit did."""
        self._enforce_run_deadline()
        return call_deadline.expired()

    # Checked before every wait, not only after an empty one: a batch whose events keep
    # coming must still stop at its limit.
    def _enforce_run_deadline(self) -> None:
        if (self._results is None and self._run_deadline.expired()
                and self._native._wait(0) is None):  # all in already: nothing to stop
            outcomes = self._cancel_and_collect()
            raise RunTimeout("the batch hit its time limit and was cancelled", outcomes=outcomes)

    def _cancel_and_collect(self) -> List[_velquin.PyGroupResult]:
        self._native.cancel()
        results = collect(self._native._wait)
        self._remember(results)
        return results


class Runner:
    """Starts agent processes with safe automation defaults. The native ``_velquin.Runner``
    with time limits, interruptible waits and context-managed sessions and batches."""

    def __init__(self, executable: Optional[_types.StrPath] = None,
                 env: Optional[Dict[str, str]] = None,
                 event_buffer: Optional[int] = None, stderr_limit: Optional[int] = None,
                 scan_max_bytes: Optional[int] = None,
                 default_sandbox: Optional[_types.SandboxMode] = None,
                 default_approval: Optional[_types.ApprovalPolicy] = None,
                 agent: Optional[_types.AgentName] = None, *,
                 stop_leftovers: bool = False) -> None:
        # The native runner falls back to its default for an unknown sandbox or approval;
        # refuse those (and every other bad option) here, naming what is accepted.
        check_runner_options(
            executable=executable, env=env, event_buffer=event_buffer,
            stderr_limit=stderr_limit, scan_max_bytes=scan_max_bytes,
            default_sandbox=default_sandbox, default_approval=default_approval, agent=agent)
        self._native = _velquin.Runner(
            executable=None if executable is None else os.fspath(executable), env=env, event_buffer=event_buffer, stderr_limit=stderr_limit,
            scan_max_bytes=scan_max_bytes, default_sandbox=default_sandbox,
            default_approval=default_approval, agent=agent)
        # A run that succeeds leaves what its agent started in the background running;
        # `stop_leftovers=True` stops that too (for clean workspaces between runs).
        if stop_leftovers:
            self._native = self._native._with_stop_leftovers(True)
        self._agent = agent if agent is not None else "codex"

    @property
    def native(self) -> _velquin.Runner:
        """The ``_velquin.Runner`` underneath."""
        return self._native

    def run(self, req: Any, timeout: Optional[float] = None, *,
            cancel_on_interrupt: bool = True, keep_events: bool = True) -> _velquin.PyOutcome:
        """Runs one agent to completion and returns its outcome. With ``timeout`` (seconds)
        the run is cancelled when it is exceeded and RunTimeout (carrying the cancelled
        outcome) is raised. ``keep_events=False`` keeps no events in the outcome (its
        final message, usage and thread id are still there): memory stays flat however
        much the agent prints."""
        deadline = Deadline(timeout)
        launched: List[_velquin.Session] = []
        try:
            # Nobody reads this session's stream.
            self._native._start_into(req, launched, False, keep_events)
            log_start(self._agent, launched[0], req)
            session = Session(launched[0], self._agent, cancel_on_interrupt)
            outcome = session._wait_until(deadline)
        except BaseException as exc:
            # Also covers an interrupt that lands between the launch and the wait.
            if launched and cancel_on_interrupt and not hasattr(exc, "outcome"):
                launched[0].cancel()
                attach(exc, "outcome", collect(launched[0]._wait))
            raise
        if outcome is None:
            outcome = session._cancel_and_collect()
            raise RunTimeout(f"run {session.id} exceeded its time limit of {timeout} s and was cancelled",
                             outcome=outcome)
        return outcome

    def start(self, req: Any, *, cancel_on_interrupt: bool = True,
              keep_events: bool = True) -> Session:
        """Launches one agent and returns its ``Session``. ``cancel_on_interrupt=False``
        leaves the run going when a wait on the session is interrupted.
        ``keep_events=False`` is for a caller that reads the events from the session: the
        outcome then keeps none, and memory stays flat however much the agent prints."""
        native = self._native._start(req, True, keep_events)
        log_start(self._agent, native, req)
        return Session(native, self._agent, cancel_on_interrupt)

    @overload
    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, timeout: Optional[float] = None, *,
                 cancel_on_interrupt: bool = True, keep_events: bool = True,
                 report_finished: Literal[False] = False) -> "Group[_velquin.PyRunEvent]": ...

    @overload
    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, timeout: Optional[float] = None, *,
                 cancel_on_interrupt: bool = True, keep_events: bool = True,
                 report_finished: Literal[True]) -> "Group[GroupItem]": ...

    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, timeout: Optional[float] = None, *,
                 cancel_on_interrupt: bool = True, keep_events: bool = True,
                 report_finished: bool = False) -> "Group[Any]":
        """Launches many agents with bounded concurrency. ``timeout`` limits the whole
        batch, counted from now: once it passes, a waiting call cancels the batch and
        raises RunTimeout (carrying every result). ``report_finished=True`` puts a
        ``RunFinished`` item in the merged stream after each run's last event.
        ``keep_events=False``: the results keep no events, only the merged stream has
        them."""
        run_deadline = Deadline(check_timeout(timeout))
        native = self._native._run_many(reqs, max_concurrent, event_buffer, keep_events)
        log_batch_start(self._agent, len(reqs) if isinstance(reqs, Sized) else -1, max_concurrent)
        return Group[Any](native, self._agent, run_deadline, cancel_on_interrupt,
                          report_finished)
