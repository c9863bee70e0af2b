"""The rules of a run and of a batch, written once and never waiting.

Every front end (``Session`` and ``Group``, their async twins, the cluster batch, the
command line's batch) drives these same steps and differs only in how it waits. A step is
a generator: where it must wait for the native object it yields a :class:`Wait`, and the
front end sends back the answer, or throws in whatever interrupted its wait (Ctrl-C, a
cancelled task), so that the step's own rule for that case runs:

* what is taken in which order (a batch's finished results before its events),
* the first outcome kept (and logged once),
* cancel-and-collect on an interrupt, with the outcome attached to the exception,
* the run's time limit, checked before and after every wait, and a call's own limit.

A native object here is a ``_velquin.Session`` or ``_velquin.Group``, or anything with
their private waiting calls (``_next_events``, ``_next_finished``, ``_wait``, ``cancel``;
a batch also ``_lift_bound``),
such as the cluster batch of ``velquin.ray``.
"""

from __future__ import annotations

from collections import deque
from dataclasses import dataclass
from typing import (Any, Callable, Deque, Generator, Generic, List, Optional, Tuple, TypeVar,
                    Union)

import _velquin

from ._run_log import log_batch_end, log_end, outcome_status
from ._timeouts import NO_LIMIT, Deadline, RunTimeout

T = TypeVar("T")
Final = TypeVar("Final")  # what a wait on the whole run gives: an outcome, or every result


@dataclass(frozen=True)
class Wait(Generic[T]):
    """What a step waits for: the first answer of ``take`` that is not ``None``.

    ``take(seconds)`` asks the native object and may block for at most ``seconds`` (a
    front end that must not block passes 0 and waits for the object's readiness signal
    between tries). The front end sends back ``None`` once ``deadline`` has passed.
    ``shielded``: collecting what an interrupt or a close cancelled; an async front end
    finishes it even if its task is cancelled again meanwhile.
    """

    take: Callable[[float], Optional[T]]
    deadline: Deadline
    shielded: bool = False


Steps = Generator[Wait[Any], Any, T]


class Stepper(Generic[T]):
    """A step as a front end runs it: ``next_wait()`` gives what to wait for next (``None``
    once the step has ended, with its result in ``value``); the front end hands back what
    its wait got, ``answered`` or ``interrupted``, and the step goes on from there."""

    def __init__(self, steps: Steps[T]) -> None:
        self._steps = steps
        self._reply: Any = None
        self._interrupt: Optional[BaseException] = None
        self.value: Optional[T] = None

    def next_wait(self) -> Optional[Wait[Any]]:
        interrupt, self._interrupt = self._interrupt, None
        try:
            if interrupt is None:
                return self._steps.send(self._reply)
            return self._steps.throw(interrupt)
        except StopIteration as stop:
            self.value = stop.value
            return None

    def answered(self, reply: Any) -> None:
        self._reply = reply

    def interrupted(self, interrupt: BaseException) -> None:
        self._interrupt = interrupt


@dataclass(frozen=True)
class RunFinished:
    """In a batch's merged stream (``run_many(..., report_finished=True)``): the run at
    ``index`` has ended, and this is its result. It comes after every event of that run,
    including for runs that failed without an event or were never started."""

    index: int
    outcome: _velquin.PyGroupResult


GroupItem = Union[_velquin.PyRunEvent, RunFinished]


def attach(exc: BaseException, name: str, value: object) -> None:
    try:
        setattr(exc, name, value)
    except AttributeError:  # an exception type with __slots__: nothing to attach to
        pass


class _Engine(Generic[Final]):
    """What a run and a batch share: the wait on the whole, the run's time limit, the
    cancel on interrupt and the close."""

    _attach_as = ""  # the exception attribute that carries what a cancel collected

    def __init__(self, native: Any, agent: str, cancel_on_interrupt: bool,
                 run_deadline: Deadline, executable: Optional[str] = None) -> None:
        self.native = native
        self.agent = agent
        self.executable = executable  # for reprs: the program the runner was given
        self.cancel_on_interrupt = cancel_on_interrupt
        self.run_deadline = run_deadline
        self.final: Optional[Final] = None

    def _log_end(self, final: Final) -> None:
        raise NotImplementedError

    def state(self) -> str:
        """``running``, or ``ended`` with the status (``ok``, or the error kind), without
        taking the outcome (nothing is logged)."""
        final = self.final if self.final is not None else self.native._wait(0)
        if final is None:
            return "running"
        return f"ended: {self._status(final)}"

    def _status(self, final: Final) -> str:
        raise NotImplementedError

    def describe(self, name: str, *details: str) -> str:
        """The repr of a front end's session or batch driven by this engine."""
        shown = [f"agent={self.agent!r}"]
        if self.executable is not None:
            shown.append(f"executable={self.executable!r}")
        shown.extend(details)
        shown.append(f"state={self.state()!r}")
        return f"<{name} {' '.join(shown)}>"

    def _run_timeout(self, final: Final) -> RunTimeout:
        raise NotImplementedError

    def _take_final(self, seconds: float) -> Optional[Final]:
        """The native wait gives a fresh outcome (or list) on every call; the first one
        is kept and logged."""
        final: Optional[Final] = self.native._wait(seconds)
        if final is not None and self.final is None:
            self.final = final
            self._log_end(final)
        return final

    def guarded(self, take: Callable[[float], Optional[T]],
                deadline: Deadline) -> Steps[Optional[T]]:
        """``take``'s first answer, or ``None`` once the call's ``deadline`` passed.
        RunTimeout once the run's own limit passed (after cancelling and collecting);
        an interrupt of the wait cancels and collects, unless told not to."""
        while True:
            yield from self._enforce_run_deadline()
            # Past the run's limit here means the run ended by itself just in time: only
            # the call's own limit is left to keep.
            run_over = self.final is not None or self.run_deadline.expired()
            limit = deadline if run_over else deadline.earlier(self.run_deadline)
            try:
                answer: Optional[T] = yield Wait(take, limit)
            except GeneratorExit:
                # The front end will never wait again (see abandon): a step that yielded
                # here would be "ignoring GeneratorExit".
                self.abandon()
                raise
            except BaseException as exc:
                if self.cancel_on_interrupt:
                    attach(exc, self._attach_as, (yield from self.cancel_and_collect()))
                raise
            if answer is not None or deadline.expired():
                return answer

    # Checked before every wait, not only after an empty one: a run whose events keep
    # coming must still stop at its limit.
    def _enforce_run_deadline(self) -> Steps[None]:
        if self.final is None and self.run_deadline.expired() and self.native._wait(0) is None:
            final = yield from self.cancel_and_collect()
            raise self._run_timeout(final)

    def abandon(self) -> None:
        """The front end can no longer wait for anything (an async one whose event loop
        was closed under it, or whose coroutine is being collected unfinished): does at
        once what an interrupt would, without collecting. The agents then stop on the
        runtime's side, which needs nobody to wait for it."""
        if self.cancel_on_interrupt:
            self.stop()

    def cancel_and_collect(self) -> Steps[Final]:
        self.native.cancel()
        final: Final = yield Wait(self._take_final, NO_LIMIT, shielded=True)
        return final

    def wait(self, deadline: Deadline, what: str) -> Steps[Final]:
        """The outcome (or every result); TimeoutError naming ``what`` once the call's
        deadline passed (the run goes on)."""
        final = yield from self.guarded(self._take_final, deadline)
        if final is None:
            raise TimeoutError(f"{what} still going after {deadline.seconds} s")
        return final

    def stop(self) -> None:
        """Cancels the run if it is still going; returns at once."""
        if self.final is None and self.native._wait(0) is None:
            self.native.cancel()

    def close(self) -> Steps[Final]:
        """Cancels the run if it is still going and collects its end."""
        self.stop()
        final: Final = yield Wait(self._take_final, NO_LIMIT, shielded=True)
        return final


class RunEngine(_Engine[_velquin.PyOutcome]):
    """One run: its stream of events and its outcome."""

    _attach_as = "outcome"

    def __init__(self, native: _velquin.Session, agent: str, cancel_on_interrupt: bool,
                 run_deadline: Deadline = NO_LIMIT, executable: Optional[str] = None) -> None:
        super().__init__(native, agent, cancel_on_interrupt, run_deadline, executable)
        self.buffer: Deque[_velquin.PyEvent] = deque()
        self._ended = False

    def _log_end(self, final: _velquin.PyOutcome) -> None:
        log_end(self.agent, self.native.id, final.result, final.error)

    def _status(self, final: _velquin.PyOutcome) -> str:
        return outcome_status(final.error)

    def _run_timeout(self, final: _velquin.PyOutcome) -> RunTimeout:
        return RunTimeout(f"run {self.native.id} exceeded its time limit of "
                          f"{self.run_deadline.seconds} s and was cancelled", outcome=final)

    def next_event(self, deadline: Deadline) -> Steps[Optional[_velquin.PyEvent]]:
        """The next event, or ``None`` once the stream has closed; TimeoutError if none
        came before ``deadline`` (the run goes on)."""
        if not self.buffer and not self._ended:
            events = yield from self.guarded(self._take_events, deadline)
            if events is None:
                raise TimeoutError(
                    f"no event from run {self.native.id} within {deadline.seconds} s")
            self.buffer.extend(events)
        return self.buffer.popleft() if self.buffer else None

    def _take_events(self, seconds: float) -> Optional[List[_velquin.PyEvent]]:
        events, ended = self.native._next_events(seconds)
        if ended:
            self._ended = True
            self._take_final(0)  # published before the stream ends
        return events if events or ended else None

    def run(self) -> Steps[_velquin.PyOutcome]:
        """The outcome of a run that nobody streams, within the run's time limit."""
        outcome = yield from self.wait(NO_LIMIT, f"run {self.native.id}")
        return outcome


class BatchEngine(_Engine[List[_velquin.PyGroupResult]]):
    """A batch: its merged stream (with ``RunFinished`` items when asked), its results as
    runs end, and every result in request order."""

    _attach_as = "outcomes"

    def __init__(self, native: Any, agent: str, cancel_on_interrupt: bool,
                 run_deadline: Deadline, report_finished: bool,
                 executable: Optional[str] = None) -> None:
        super().__init__(native, agent, cancel_on_interrupt, run_deadline, executable)
        self.buffer: Deque[Any] = deque()
        self._events_ended = False
        self._finished_ended = not report_finished

    def _log_end(self, final: List[_velquin.PyGroupResult]) -> None:
        log_batch_end(self.agent, final)

    def _status(self, final: List[_velquin.PyGroupResult]) -> str:
        failed = sum(1 for result in final if result.error is not None)
        return f"{len(final) - failed} ok, {failed} failed"

    def _run_timeout(self, final: List[_velquin.PyGroupResult]) -> RunTimeout:
        return RunTimeout("the batch hit its time limit and was cancelled", outcomes=final)

    def next_item(self, deadline: Deadline) -> Steps[Optional[Any]]:
        """The next merged event (or ``RunFinished``), or ``None`` once every run ended;
        TimeoutError if none came before ``deadline``."""
        if not self.buffer and not self._all_ended():
            items = yield from self.guarded(self._take_items, deadline)
            if items is None:
                raise TimeoutError(f"no event from the batch within {deadline.seconds} s")
            self.buffer.extend(items)
        if self.buffer:
            return self.buffer.popleft()
        self._take_final(0)
        return None

    def _all_ended(self) -> bool:
        return self._events_ended and self._finished_ended

    # Finished results are taken before events: every event of a run is on the merged
    # stream before its finished result is, so the events taken second include all of
    # those runs' events, and the RunFinished items can follow them.
    def _take_items(self, seconds: float) -> Optional[List[Any]]:
        done: List[_velquin.PyGroupResult] = []
        if not self._finished_ended:
            done, self._finished_ended = self.native._next_finished(0)
        items: List[Any] = []
        if not self._events_ended:
            events, self._events_ended = self.native._next_events(0 if done else seconds)
            items.extend(events)
        elif not done and not self._finished_ended:
            # The merged stream ended early (a cancel): wait on the finished results.
            done, self._finished_ended = self.native._next_finished(seconds)
        items.extend(RunFinished(result.index, result) for result in done)
        return items if items or self._all_ended() else None

    def next_finished(self, deadline: Deadline) -> Steps[Tuple[List[_velquin.PyGroupResult], bool]]:
        """The results of runs that ended since the last call, and whether every run has;
        TimeoutError if none ended before ``deadline`` (the runs go on). A caller that
        takes results this way does not read the events: a bound on unread events must
        not hold the runs back (they would wait on it as it waits on them)."""
        self.native._lift_bound()
        answer = yield from self.guarded(self._take_finished, deadline)
        if answer is None:
            raise TimeoutError(f"runs still going after {deadline.seconds} s")
        return answer

    def _take_finished(self, seconds: float) -> Optional[Tuple[List[_velquin.PyGroupResult], bool]]:
        done, ended = self.native._next_finished(seconds)
        return (done, ended) if done or ended else None
