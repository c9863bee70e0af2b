"""``velquin.Runner``: the native runner with time limits, Ctrl-C and ``with`` blocks.

The rules of runs and batches are the engine's (``_engine``); this is the blocking shell
that waits for them. Every wait happens in short native slices (see ``_timeouts``), so
signal handlers run while it waits; what a handler raises (KeyboardInterrupt) is thrown
into the engine's step, which cancels what the call owns, collects the cancelled outcome,
attaches it to the exception (``outcome`` or ``outcomes``) and re-raises. A second
interrupt during that collection is not swallowed: it propagates at once (the agent has
been told to stop already, and the core stops and reaps it on its own).
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import (TYPE_CHECKING, Any, Callable, Generator, Generic, Iterator, List, Literal,
                    Optional, Sequence, Tuple, Type, TypeVar, cast, overload)

import _velquin

from . import types as _types
from ._conversation import ConversationEngine, ConversationError, PermissionRequest, Turn
from ._engine import BatchEngine, GroupItem, RunEngine, RunFinished, Stepper, Steps, Wait, attach
from ._errors import exception_for, raise_for_error
from ._options import AgentOptions, agent_of, native_runner
from ._requests import native_request, native_requests
from ._run_log import log_batch_start, log_start
from ._timeouts import NO_LIMIT, Deadline

if TYPE_CHECKING:
    from typing_extensions import Unpack

__all__ = ["Runner", "Session", "Group", "Conversation", "RunFinished", "GroupItem", "drive",
           "public_name"]

#: How long a permission question waits for ``on_permission`` before it is denied.
PERMISSION_TIME_LIMIT = 300.0

T = TypeVar("T")
# What a batch's merged stream yields: PyRunEvent, or GroupItem with report_finished=True
# (run_many's overloads pick it, so a plain batch's events need no isinstance check).
ItemT = TypeVar("ItemT")


def public_name(obj: object) -> str:
    """The name the class is used under (``velquin.Session``, ``velquin.aio.AsyncGroup``)."""
    module = type(obj).__module__
    return f"{'velquin' if module == __name__ else module}.{type(obj).__name__}"


def answer(wait: Wait[T]) -> Optional[T]:
    """``wait``'s answer, asked for in slices short enough for signal handlers to run."""
    while True:
        reply = wait.take(wait.deadline.next_slice())
        if reply is not None or wait.deadline.expired():
            return reply


def drive(steps: Steps[T]) -> T:
    """Runs an engine step to its end, waiting on this thread. Whatever interrupts a
    wait is thrown into the step, whose rule for it runs."""
    stepper = Stepper(steps)
    wait = stepper.next_wait()
    while wait is not None:
        try:
            stepper.answered(answer(wait))
        except BaseException as exc:
            stepper.interrupted(exc)
        wait = stepper.next_wait()
    return cast(T, stepper.value)


def stream(step: Callable[[Deadline], Steps[Optional[T]]], deadline: Deadline) -> Iterator[T]:
    """What ``step`` gives, until it gives ``None``, all before ``deadline``."""
    while True:
        item = drive(step(deadline))
        if item is None:
            return
        yield item


class RunView:
    """What the blocking and the async session tell about their run."""

    _native: _velquin.Session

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

    def __repr__(self) -> str:
        engine: RunEngine = getattr(self, "_engine")
        return engine.describe(public_name(self), f"id={self.id!r}", f"pid={self.pid}")

    def thread_id(self) -> str:
        """The agent thread or session id once known."""
        return self._native.thread_id()

    def cancel(self) -> None:
        """Stops the agent; returns at once."""
        self._native.cancel()


Closable = TypeVar("Closable", bound="_Blocking")


class _Blocking:
    """What the blocking session and batch share: leaving a ``with`` block closes them."""

    _engine: Any

    def __enter__(self: Closable) -> Closable:
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def close(self) -> None:
        """Cancels what is still running and waits for its end."""
        drive(self._engine.close())


class Session(RunView, _Blocking):
    """A running agent started by ``Runner.start``: iterate it for events, ``wait()`` for
    its outcome, or use it as a context manager (leaving the block cancels the run if it
    is still going and waits for it)."""

    _engine: RunEngine

    def __init__(self, engine: RunEngine) -> None:
        self._engine = engine
        self._native = engine.native

    def next_event(self, timeout: Optional[float] = None) -> Optional[_velquin.PyEvent]:
        """The next event, or ``None`` once the stream has closed. TimeoutError if none
        came within ``timeout`` seconds (the run goes on)."""
        return drive(self._engine.next_event(Deadline(timeout)))

    def wait(self, timeout: Optional[float] = None) -> _velquin.PyOutcome:
        """The outcome, once the agent has exited. TimeoutError if it has not within
        ``timeout`` seconds (the run goes on)."""
        return drive(self._engine.wait(Deadline(timeout), f"run {self.id}"))

    def events(self, timeout: Optional[float] = None) -> Iterator[_velquin.PyEvent]:
        """The events as they come, as iterating the session gives them; ``timeout``
        covers the whole iteration (TimeoutError; the run goes on)."""
        return stream(self._engine.next_event, Deadline(timeout))

    def __iter__(self) -> "Session":
        return self

    # The iteration protocol as the native session has it (iter(session) is session). An
    # event already taken in the last batch stays on the short path.
    def __next__(self) -> _velquin.PyEvent:
        buffer = self._engine.buffer
        event = buffer.popleft() if buffer else drive(self._engine.next_event(NO_LIMIT))
        if event is None:
            raise StopIteration
        return event


PermissionCallback = Callable[[PermissionRequest], Any]


class Conversation(Session):
    """A live conversation started by ``Runner.converse``: iterate it for the events of
    every turn, ``send()`` the next message, ``interrupt()`` the running turn,
    ``wait_turn()`` for the next turn's outcome; leaving a ``with`` block closes it (the
    agent's process tree is stopped as a cancel does)."""

    def __init__(self, engine: ConversationEngine,
                 on_permission: Optional[PermissionCallback]) -> None:
        super().__init__(engine)
        self._chat = engine  # the engine, seen as the conversation's
        self._on_permission = on_permission

    def send(self, text: str) -> None:
        """The next message: starts the next turn now, or when the running one (and any
        message sent before) ends. ConversationError once the conversation is closed."""
        self._chat.send(text)

    def interrupt(self) -> None:
        """Ends the running turn and keeps the conversation. ConversationError when no
        turn runs or the turn is being interrupted already."""
        self._chat.interrupt()

    @property
    def turns(self) -> List[Turn]:
        """Every turn that ended so far, in order."""
        return list(self._chat.ended_turns)

    def wait_turn(self, timeout: Optional[float] = None) -> Turn:
        """The next turn's outcome once it ends (events up to its end are taken here; they
        are in ``Turn.events``). The conversation's error (an AgentError) if it ended
        first; TimeoutError if no turn ended within ``timeout`` seconds."""
        deadline = Deadline(timeout)
        while True:
            turn = self._chat.ended_turn()
            if turn is not None:
                return turn
            event = drive(self._chat.next_event(deadline))
            self._chat.handed_out(event)
            self._answer_questions()
            if event is None:
                raise _ended_error(self.wait())

    def next_event(self, timeout: Optional[float] = None) -> Optional[_velquin.PyEvent]:
        """The next event of any turn, or ``None`` once the conversation has ended.
        TimeoutError if none came within ``timeout`` seconds."""
        event = super().next_event(timeout)
        self._chat.handed_out(event)
        self._answer_questions()
        return event

    def __next__(self) -> _velquin.PyEvent:
        event = super().__next__()
        self._chat.handed_out(event)
        self._answer_questions()
        return event

    def _answer_questions(self) -> None:
        engine = self._chat
        while engine.questions:
            question = engine.questions.popleft()
            try:
                returned = self._on_permission(question) if self._on_permission else None
                if hasattr(returned, "__await__"):
                    getattr(returned, "close", lambda: None)()
                    raise TypeError("an async on_permission needs velquin.aio's conversation")
            except Exception as exc:  # the question is denied; the error reaches the caller
                engine.answer(question, error=exc)
            else:
                engine.answer(question, returned)
        engine.raise_callback_error()


def _ended_error(outcome: _velquin.PyOutcome) -> BaseException:
    """Why a conversation that was waited on ended without the turn."""
    if outcome.error is not None:
        return exception_for(outcome.error, outcome)
    return ConversationError("the conversation ended before the turn did")


class Group(_Blocking, Generic[ItemT]):
    """A batch started by ``Runner.run_many``: iterate it for the merged stream,
    ``wait()`` for every result, ``as_completed()`` for results as runs end, or use it as a
    context manager (leaving the block cancels what is still running and waits)."""

    _engine: BatchEngine

    def __init__(self, engine: BatchEngine) -> None:
        self._engine = engine
        self._native = engine.native

    def __repr__(self) -> str:
        return self._engine.describe(public_name(self))

    @property
    def native(self) -> Any:
        """The ``_velquin.Group`` underneath."""
        return self._native

    def cancel(self) -> None:
        """Stops all active and pending runs; returns at once."""
        self._native.cancel()

    def next_event(self, timeout: Optional[float] = None) -> Optional[ItemT]:
        """The next merged event (or ``RunFinished`` item), or ``None`` once every run
        has finished. TimeoutError if none came within ``timeout`` seconds."""
        return cast(Optional[ItemT], drive(self._engine.next_item(Deadline(timeout))))

    def wait(self, timeout: Optional[float] = None) -> List[_velquin.PyGroupResult]:
        """Every run's result, in request order. TimeoutError if they are not all in
        within ``timeout`` seconds (the runs go on)."""
        return drive(self._engine.wait(Deadline(timeout), "the batch"))

    def events(self, timeout: Optional[float] = None) -> Iterator[ItemT]:
        """The merged stream as iterating the batch gives it; ``timeout`` covers the whole
        iteration (TimeoutError; the runs go on)."""
        return cast(Iterator[ItemT], stream(self._engine.next_item, Deadline(timeout)))

    def as_completed(self, timeout: Optional[float] = None) -> Iterator[Tuple[int, _velquin.PyGroupResult]]:
        """``(index, result)`` for each run as it ends, in the order they end. The time
        limit covers the whole iteration. Each result is delivered once: do not combine
        with ``report_finished=True`` on the same batch."""
        return self._as_completed(Deadline(timeout))

    def _as_completed(self, deadline: Deadline) -> Generator[Tuple[int, _velquin.PyGroupResult], None, None]:
        ended = False
        while not ended:
            done, ended = drive(self._engine.next_finished(deadline))
            for result in done:
                yield result.index, result

    def __iter__(self) -> "Group[ItemT]":
        return self

    def __next__(self) -> ItemT:
        buffer = self._engine.buffer
        item = buffer.popleft() if buffer else drive(self._engine.next_item(NO_LIMIT))
        if item is None:
            raise StopIteration
        return cast(ItemT, item)


class Runner:
    """Starts agent processes with safe automation defaults. The native ``_velquin.Runner``
    with time limits, interruptible waits and context-managed sessions and batches; the
    options are those of :class:`velquin.RunnerOptions`."""

    def __init__(self, executable: Optional[_types.StrPath] = None,
                 **options: Unpack[AgentOptions]) -> None:
        self._native = native_runner({"executable": executable, **options})
        self._agent = agent_of(options)
        self._executable = None if executable is None else os.fspath(executable)

    def __repr__(self) -> str:
        shown = "" if self._executable is None else f" executable={self._executable!r}"
        return f"<{public_name(self)} agent={self._agent!r}{shown}>"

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
        # Nobody reads this session's stream.
        engine = self._launch(req, Deadline(timeout), cancel_on_interrupt, False, keep_events)
        return drive(engine.run())

    def start(self, req: Any, timeout: Optional[float] = None, *, cancel_on_interrupt: bool = True,
              keep_events: bool = True) -> Session:
        """Launches one agent and returns its ``Session``. ``timeout`` limits the whole run,
        counted from now: once it passes, a waiting call on the session cancels the run
        and raises RunTimeout (carrying the outcome). ``cancel_on_interrupt=False``
        leaves the run going when a wait on the session is interrupted.
        ``keep_events=False`` is for a caller that reads the events from the session: the
        outcome then keeps none, and memory stays flat however much the agent prints."""
        return Session(self._launch(req, Deadline(timeout), cancel_on_interrupt, True, keep_events))

    def converse(self, req: Any, *, on_permission: Optional[PermissionCallback] = None,
                 permission_timeout: float = PERMISSION_TIME_LIMIT,
                 keep_events: bool = True) -> Conversation:
        """Starts a conversation whose first turn is the request's prompt; the agent stays
        up for the next ones. ``on_permission(request)`` decides each tool use the agent
        asks about (return ``velquin.Allow()`` or ``velquin.Deny(reason)``); one that
        raises, returns something else or takes longer than ``permission_timeout``
        seconds denies, and its error is raised from the conversation's next step.
        Without it the request's permission settings decide. The agent's failure to start
        raises its AgentError."""
        return Conversation(self._conversation_engine(req, on_permission, permission_timeout,
                                                      keep_events), on_permission)

    def _conversation_engine(self, req: Any, on_permission: Optional[Any],
                             permission_timeout: float, keep_events: bool) -> ConversationEngine:
        native = self._native._converse(native_request(req), on_permission is not None,
                                        float(permission_timeout), keep_events)
        if isinstance(native, _velquin.Session):  # it failed to start: its error says why
            raise_for_error(drive(RunEngine(native, self._agent, True).run()))
            raise ConversationError("the conversation did not start")
        engine = ConversationEngine(native, native._session(), self._agent, self._executable,
                                    float(permission_timeout))
        log_start(self._agent, engine.native, req)
        return engine

    def _native_for(self, req: Any) -> _velquin.Runner:
        """The native runner for ``req``: one that asks for text deltas when it does."""
        deltas = getattr(req, "text_deltas", False)
        if not isinstance(deltas, bool):
            raise TypeError(f"text_deltas must be True or False, not {type(deltas).__name__}")
        return self._native._with_text_deltas(True) if deltas else self._native

    def _launch(self, req: Any, run_deadline: Deadline, cancel_on_interrupt: bool, stream: bool,
                keep_events: bool) -> RunEngine:
        native_runner = self._native_for(req)
        req = native_request(req)
        launched: List[_velquin.Session] = []
        try:
            native_runner._start_into(req, launched, stream, keep_events)
            log_start(self._agent, launched[0], req)
        except BaseException as exc:
            # An interrupt that lands between the launch and the first wait: this call
            # holds the only handle on the agent.
            if launched and cancel_on_interrupt:
                engine = RunEngine(launched[0], self._agent, True)
                attach(exc, "outcome", drive(engine.cancel_and_collect()))
            raise
        return RunEngine(launched[0], self._agent, cancel_on_interrupt, run_deadline,
                         self._executable)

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
        return Group[Any](self._batch(reqs, max_concurrent, event_buffer, timeout,
                                      cancel_on_interrupt, keep_events, report_finished))

    def _batch(self, reqs: Sequence[Any], max_concurrent: Optional[int],
               event_buffer: Optional[int], timeout: Optional[float], cancel_on_interrupt: bool,
               keep_events: bool, report_finished: bool) -> BatchEngine:
        """The batch's engine; what ``run_many`` of every local front end starts."""
        run_deadline = Deadline(timeout)
        reqs = native_requests(reqs)
        native = self._native._run_many(reqs, max_concurrent, event_buffer, keep_events)
        log_batch_start(self._agent, len(reqs), max_concurrent)
        return BatchEngine(native, self._agent, cancel_on_interrupt, run_deadline, report_finished,
                           self._executable)
