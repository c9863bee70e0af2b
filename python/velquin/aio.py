"""``velquin.aio``: the runner for asyncio (and, through anyio, trio) programs.

No thread waits for an agent. The core signals a readiness descriptor (an eventfd) when a
watched session or batch has news; the event loop watches that descriptor and wakes the
tasks concerned. Under asyncio one descriptor serves every session and batch of the loop
(the core keeps a list of which ones are ready), so 10,000 idle sessions cost one
descriptor, no thread. Under trio, which has no shared reader callbacks, each session or
batch waits on a descriptor of its own with ``trio.lowlevel.wait_readable``.

Cancelling the task that awaits a session or batch (``task.cancel()``, ``asyncio.timeout``,
an anyio cancel scope) cancels the agents it owns and waits, shielded, until they have
been stopped and reaped; then the cancellation goes on. ``cancel_on_interrupt=False``
leaves them running instead. An asyncio loop closed while such a task still waits never
runs it again, and a coroutine collected unfinished can no longer await: either way the
agents are cancelled at once, as the task's cancellation would have, without waiting.
"""

from __future__ import annotations

import asyncio
import itertools
import weakref
from functools import partial
from types import TracebackType
from typing import (TYPE_CHECKING, Any, AsyncIterator, Awaitable, Callable, Dict, Generic, List,
                    Literal, Optional, Sequence, Tuple, Type, TypeVar, cast, overload)

import _velquin

from . import types as _types
from ._conversation import ConversationEngine, PermissionRequest, Turn
from ._engine import BatchEngine, GroupItem, RunEngine, RunFinished, Stepper, Steps, Wait
from ._options import AgentOptions
from ._requests import native_request
from ._run_log import log_start
from ._runner import PERMISSION_TIME_LIMIT, ItemT, Runner, RunView, _ended_error, public_name
from ._timeouts import NO_LIMIT, Deadline, RunTimeout

if TYPE_CHECKING:
    from typing_extensions import Unpack

__all__ = ["AsyncRunner", "AsyncSession", "AsyncGroup", "AsyncConversation", "RunFinished",
           "RunTimeout"]

T = TypeVar("T")
# A _velquin.Session, _velquin.Group or _velquin._PendingStart: each has _watch(notifier, token)
Watched = Any


def _current_library() -> str:
    try:
        import sniffio
    except ImportError:  # without sniffio there is no trio either
        return "asyncio"
    try:
        return sniffio.current_async_library()
    except sniffio.AsyncLibraryNotFoundError:
        return "asyncio"


# --- Waiting for the core's signal -------------------------------------------------------
#
# A waker is armed before the native object is asked for news (without waiting), and
# awaited only if there was none: a signal given after the arm wakes the wait, so nothing
# that happens between the question and the wait is missed.


class _ReaderCallback:
    """The callback a hub's loop calls when the descriptor is readable. Only the loop holds
    it, so it goes when the loop lets go of the reader: when the hub removes it, or when
    the loop is closed (its selector then forgets every reader). A closed loop never runs
    its tasks again, and says so to no one; this is how the hub learns of it."""

    def __init__(self, hub: "_AsyncioHub") -> None:
        self._hub = hub

    def __call__(self) -> None:
        self._hub._dispatch()


class _AsyncioHub:
    """The one readiness descriptor of an asyncio loop and the tasks waiting on it."""

    _hubs: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _AsyncioHub]" = weakref.WeakKeyDictionary()
    _tokens = itertools.count(1)  # process-wide, so a stale watch never names a new waiter

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._notifier = _velquin._ReadinessNotifier()
        self._fd = self._notifier.fileno()
        self._events: Dict[int, asyncio.Event] = {}
        # Called for each watch when the loop is closed under it (see _loop_closed).
        self._on_loop_closed: Dict[int, Callable[[], None]] = {}
        self._reader_removed = False
        callback = _ReaderCallback(self)
        # Not at interpreter exit: what still runs then is stopped by the module itself.
        weakref.finalize(callback, self._reader_gone).atexit = False
        loop.add_reader(self._fd, callback)

    @classmethod
    def for_running_loop(cls) -> "_AsyncioHub":
        loop = asyncio.get_running_loop()
        hub = cls._hubs.get(loop)
        if hub is None:
            hub = cls._hubs[loop] = cls(loop)
        return hub

    def watch(self, native: Watched, on_loop_closed: Callable[[], None]) -> "_AsyncioWaker":
        token = next(self._tokens)
        self._events[token] = asyncio.Event()
        self._on_loop_closed[token] = on_loop_closed
        native._watch(self._notifier, token)
        return _AsyncioWaker(self, token)

    def event(self, token: int) -> asyncio.Event:
        return self._events[token]

    def forget(self, token: int) -> None:
        self._events.pop(token, None)
        self._on_loop_closed.pop(token, None)
        if not self._events:
            self._close()

    def _dispatch(self) -> None:
        for token in self._notifier.take_ready():
            event = self._events.get(token)
            if event is not None:
                event.set()

    # The descriptor goes back as soon as nothing on the loop waits with it.
    def _close(self) -> None:
        if self._hubs.get(self._loop) is self:
            del self._hubs[self._loop]
        if not self._loop.is_closed() and not self._reader_removed:
            self._reader_removed = True
            self._loop.remove_reader(self._fd)
        self._notifier.close()

    def _reader_gone(self) -> None:
        if not self._reader_removed:
            self._reader_removed = True
            self._loop_closed()

    # The loop was closed while tasks waited here (loop.close() without first cancelling
    # them, as asyncio.run does): they will never run again, and the agents they waited
    # for would run on until the interpreter exits. Each watch now does what cancelling
    # its task would have done, without waiting. The hub then lets go of the loop's table
    # and of the events its tasks wait on, so that the loop, the tasks and their
    # coroutines can be collected once their owner drops them: a session's finalizer
    # holds its watcher and so this hub, and through an event the hub would hold the
    # waiting task, which holds the session.
    def _loop_closed(self) -> None:
        if self._hubs.get(self._loop) is self:
            del self._hubs[self._loop]
        self._notifier.close()
        self._events.clear()
        for on_loop_closed in list(self._on_loop_closed.values()):
            on_loop_closed()


class _AsyncioWaker:
    # The event stays the hub's: see _AsyncioHub._loop_closed.
    def __init__(self, hub: _AsyncioHub, token: int) -> None:
        self._hub = hub
        self._token = token

    def arm(self) -> None:
        self._hub.event(self._token).clear()

    async def wait(self, timeout: Optional[float]) -> None:
        event = self._hub.event(self._token)
        if timeout is None:
            await event.wait()
            return
        # A wake-up of our own at the deadline; the caller looks at the clock.
        alarm = asyncio.get_running_loop().call_later(timeout, event.set)
        try:
            await event.wait()
        finally:
            alarm.cancel()

    def close(self) -> None:
        self._hub.forget(self._token)


class _TrioWaker:
    def __init__(self, native: Watched) -> None:
        self._notifier = _velquin._ReadinessNotifier()
        native._watch(self._notifier, 1)

    def arm(self) -> None:
        self._notifier.take_ready()

    async def wait(self, timeout: Optional[float]) -> None:
        import trio
        with trio.move_on_after(float("inf") if timeout is None else timeout):
            await trio.lowlevel.wait_readable(self._notifier.fileno())

    def close(self) -> None:
        self._notifier.close()


def _home() -> object:
    """What a waker belongs to: the running asyncio loop, or the running trio run. A
    waker made for one of them never wakes a task of another."""
    if _current_library() == "trio":
        import trio
        return trio.lowlevel.current_trio_token()
    return asyncio.get_running_loop()


def _make_waker(native: Watched, on_loop_closed: Callable[[], None]) -> Any:
    """A waker for the running loop; under asyncio, ``on_loop_closed`` is called if that
    loop is closed while the waker is still in use (trio has no loop to close under a
    waiting task)."""
    if _current_library() == "trio":
        return _TrioWaker(native)
    return _AsyncioHub.for_running_loop().watch(native, on_loop_closed)


def _call_if_alive(method: "weakref.WeakMethod[Callable[[], None]]") -> None:
    bound = method()
    if bound is not None:
        bound()


async def _shielded(make: Callable[[], Awaitable[T]]) -> T:
    """Awaits ``make()`` to the end even if the calling task is cancelled meanwhile (the
    cancellation being handled is re-raised by the caller afterwards)."""
    if _current_library() == "trio":
        import trio
        with trio.CancelScope(shield=True):
            return await make()
    task = asyncio.ensure_future(make())
    while True:
        try:
            return await asyncio.shield(task)
        except asyncio.CancelledError:
            if task.done():
                return task.result()
            # Cancelled again while the agents are being stopped: stopping takes at most
            # the stop grace, so finish it; the caller re-raises the first cancellation.


class _Watcher:
    """The async shell's way of waiting: the native object's readiness signal, watched
    by the event loop that awaits it now.

    A session may be awaited from another loop than the one it was first awaited in
    (asyncio.run twice, a loop per thread): the watch then moves to the new loop, since a
    waker on the old one would never wake the new one's task."""

    def __init__(self, native: Watched, abandon: Optional[Callable[[], None]] = None) -> None:
        self._native = native
        # What the native object's owner does when nobody can wait for it any more (the
        # engine's abandon).
        self._abandon = abandon
        self._waker: Any = None
        self._home: object = None
        self._waiting = 0  # tasks of the waker's loop waiting with it now

    def _checked_home(self) -> object:
        home = _home()
        if self._waiting and self._home is not home:
            # Moving the watch would leave those tasks waiting for ever.
            raise RuntimeError("this session or batch is being awaited in another event "
                               "loop; await it from one loop at a time")
        return home

    def _waker_here(self) -> Any:
        home = self._checked_home()
        if self._waker is None or self._home is not home:
            self.close()
            # Weakly: the loop's hub must not keep this watcher (and its native object)
            # alive.
            on_loop_closed = weakref.WeakMethod(self._loop_closed)
            self._waker = _make_waker(self._native, lambda: _call_if_alive(on_loop_closed))
            self._home = home
        return self._waker

    def _loop_closed(self) -> None:
        if self._waiting and self._abandon is not None:
            self._abandon()

    async def answer(self, wait: Wait[T]) -> Optional[T]:
        """``wait``'s answer. Asked once at first: a finished run answers at once, and
        takes no place on the loop."""
        reply = wait.take(0)
        if reply is not None or wait.deadline.expired():
            return reply
        waker = self._waker_here()
        self._waiting += 1
        try:
            while True:
                waker.arm()
                reply = wait.take(0)
                if reply is not None or wait.deadline.expired():
                    return reply
                await waker.wait(wait.deadline.remaining())
        finally:
            self._waiting -= 1

    async def drive(self, steps: Steps[T]) -> T:
        """Runs an engine step to its end, awaiting its waits. A cancellation of the
        awaiting task is thrown into the step, whose rule for it runs (shielded where
        the step collects what it cancelled)."""
        self._checked_home()  # a misuse from a second loop raises here, before the step begins
        stepper = Stepper(steps)
        wait = stepper.next_wait()
        while wait is not None:
            try:
                stepper.answered(await (_shielded(partial(self.answer, wait)) if wait.shielded
                                        else self.answer(wait)))
            except BaseException as exc:
                stepper.interrupted(exc)
            wait = stepper.next_wait()
        return cast(T, stepper.value)

    def close(self) -> None:
        if self._waker is not None:
            self._waker.close()
            self._waker = None


async def _launched(launch: _Watcher, pending: _velquin._PendingStart) -> _velquin.Session:
    """The session of a launch going on on the runtime, once the launch is done."""
    session = await launch.answer(Wait(lambda seconds: pending._take(), NO_LIMIT))
    assert session is not None  # no deadline: answered
    return session


Closable = TypeVar("Closable", bound="_Watched")


class _Watched:
    """What AsyncSession and AsyncGroup share: the engine, the watcher (given back when
    they are closed or collected), and leaving an ``async with`` block."""

    def __init__(self, engine: Any) -> None:
        self._engine = engine
        self._watcher = _Watcher(engine.native, engine.abandon)
        # Forgotten sessions give their place on the loop back when collected.
        self._finalizer = weakref.finalize(self, self._watcher.close)

    async def __aenter__(self: Closable) -> Closable:
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        if exc_type is GeneratorExit:
            # The coroutine is being closed unfinished (collected with the task of a
            # closed loop, say): leaving the block can no longer wait, so it only cancels.
            self._engine.stop()
            self._release()
            return
        await self.aclose()

    async def aclose(self) -> None:
        """Cancels what is still running and waits (shielded) for its end."""
        try:
            await self._drive(self._engine.close())
        finally:
            self._release()

    @property
    def _waker(self) -> Any:
        """The waker of the loop that last awaited this object."""
        return self._watcher._waker

    async def _drive(self, steps: Steps[T]) -> T:
        return await self._watcher.drive(steps)

    async def _stream(self, step: Callable[[Deadline], Steps[Optional[T]]],
                      deadline: Deadline) -> AsyncIterator[T]:
        """What ``step`` gives, until it gives ``None``, all before ``deadline``."""
        while True:
            item = await self._drive(step(deadline))
            if item is None:
                return
            yield item

    # Closed, the object may still be awaited (a finished run answers at once); what such
    # a wait needs is given back here again, or when the object is collected.
    def _release(self) -> None:
        self._watcher.close()


class AsyncSession(RunView, _Watched):
    """A running agent: ``async for event in session``, ``await session.wait()``, or
    ``async with`` (leaving the block cancels the run if it is still going and waits)."""

    _engine: RunEngine

    def __init__(self, engine: RunEngine) -> None:
        super().__init__(engine)
        self._native = engine.native

    async def next_event(self, timeout: Optional[float] = None) -> Optional[_velquin.PyEvent]:
        """The next event, or ``None`` once the stream has closed. TimeoutError if none
        came within ``timeout`` seconds (the run goes on)."""
        return await self._drive(self._engine.next_event(Deadline(timeout)))

    async def wait(self, timeout: Optional[float] = None) -> _velquin.PyOutcome:
        """The outcome, once the agent has exited. TimeoutError if it has not within
        ``timeout`` seconds (the run goes on)."""
        return await self._drive(self._engine.wait(Deadline(timeout), f"run {self.id}"))

    def events(self, timeout: Optional[float] = None) -> AsyncIterator[_velquin.PyEvent]:
        """The events as they come, as ``async for`` gives them; ``timeout`` covers the
        whole iteration (TimeoutError; the run goes on)."""
        return self._stream(self._engine.next_event, Deadline(timeout))

    def __aiter__(self) -> AsyncIterator[_velquin.PyEvent]:
        return self

    async def __anext__(self) -> _velquin.PyEvent:
        buffer = self._engine.buffer
        event = buffer.popleft() if buffer else await self._drive(self._engine.next_event(NO_LIMIT))
        if event is None:
            raise StopAsyncIteration
        return event


class AsyncConversation(AsyncSession):
    """``velquin.Conversation`` for async programs: ``async for`` the events of every
    turn, ``send()``, ``interrupt()``, ``await wait_turn()``, ``async with`` (leaving the
    block closes it). ``on_permission`` may be a coroutine function; it is awaited within
    the conversation's permission time limit."""

    def __init__(self, engine: ConversationEngine, on_permission: Optional[Callable[..., Any]]) -> None:
        super().__init__(engine)
        self._chat = engine  # the engine, seen as the conversation's
        self._on_permission = on_permission

    def send(self, text: str) -> None:
        """The next message, as ``Conversation.send``; never waits."""
        self._chat.send(text)

    def interrupt(self) -> None:
        """Ends the running turn, as ``Conversation.interrupt``; never waits."""
        self._chat.interrupt()

    @property
    def turns(self) -> List[Turn]:
        """Every turn that ended so far, in order."""
        return list(self._chat.ended_turns)

    async def wait_turn(self, timeout: Optional[float] = None) -> Turn:
        """The next turn's outcome, as ``Conversation.wait_turn``."""
        deadline = Deadline(timeout)
        while True:
            turn = self._chat.ended_turn()
            if turn is not None:
                return turn
            event = await self._drive(self._chat.next_event(deadline))
            self._chat.handed_out(event)
            await self._answer_questions()
            if event is None:
                raise _ended_error(await self.wait())

    async def __anext__(self) -> _velquin.PyEvent:
        event = await super().__anext__()
        self._chat.handed_out(event)
        await self._answer_questions()
        return event

    async def _answer_questions(self) -> None:
        engine = self._chat
        while engine.questions:
            question = engine.questions.popleft()
            try:
                returned = await self._decide(question)
            except Exception as exc:  # the question is denied; the error reaches the caller
                engine.answer(question, error=exc)
            else:
                engine.answer(question, returned)
        engine.raise_callback_error()

    async def _decide(self, question: PermissionRequest) -> Any:
        if self._on_permission is None:
            return None
        returned = self._on_permission(question)
        if asyncio.iscoroutine(returned) or isinstance(returned, asyncio.Future):
            return await asyncio.wait_for(returned, self._chat.permission_time_limit)
        return returned


class AsyncGroup(_Watched, Generic[ItemT]):
    """A batch: ``async for item in group`` (merged events, plus ``RunFinished`` items
    with ``report_finished=True``), ``await group.wait()``, ``async for index, result in
    group.as_completed()``, or ``async with`` (leaving cancels what still runs and waits)."""

    _engine: BatchEngine

    def __init__(self, engine: BatchEngine) -> None:
        super().__init__(engine)
        self._native: _velquin.Group = engine.native

    def __repr__(self) -> str:
        return self._engine.describe(public_name(self))

    @property
    def native(self) -> _velquin.Group:
        """The ``_velquin.Group`` underneath."""
        return self._native

    def cancel(self) -> None:
        """Stops all active and pending runs; returns at once."""
        self._native.cancel()

    async def next_event(self, timeout: Optional[float] = None) -> Optional[ItemT]:
        """The next merged event (or ``RunFinished``), or ``None`` once all runs ended.
        TimeoutError if none came within ``timeout`` seconds."""
        return cast(Optional[ItemT], await self._drive(self._engine.next_item(Deadline(timeout))))

    async def wait(self, timeout: Optional[float] = None) -> List[_velquin.PyGroupResult]:
        """Every run's result, in request order. TimeoutError if they are not all in
        within ``timeout`` seconds (the runs go on)."""
        return await self._drive(self._engine.wait(Deadline(timeout), "the batch"))

    def events(self, timeout: Optional[float] = None) -> AsyncIterator[ItemT]:
        """The merged stream as ``async for`` gives it; ``timeout`` covers the whole
        iteration (TimeoutError; the runs go on)."""
        return cast(AsyncIterator[ItemT], self._stream(self._engine.next_item, Deadline(timeout)))

    async def as_completed(self, timeout: Optional[float] = None) -> AsyncIterator[Tuple[int, _velquin.PyGroupResult]]:
        """``(index, result)`` for each run as it ends; the time limit covers the whole
        iteration. Each result is delivered once: do not combine with
        ``report_finished=True`` on the same batch."""
        deadline = Deadline(timeout)
        ended = False
        while not ended:
            done, ended = await self._drive(self._engine.next_finished(deadline))
            for result in done:
                yield result.index, result

    def __aiter__(self) -> AsyncIterator[ItemT]:
        return self

    async def __anext__(self) -> ItemT:
        buffer = self._engine.buffer
        item = buffer.popleft() if buffer else await self._drive(self._engine.next_item(NO_LIMIT))
        if item is None:
            raise StopAsyncIteration
        return cast(ItemT, item)


class AsyncRunner:
    """``velquin.Runner`` for async programs: same options, awaitable calls."""

    def __init__(self, executable: Optional[_types.StrPath] = None,
                 **options: Unpack[AgentOptions]) -> None:
        self._runner = Runner(executable, **options)

    def __repr__(self) -> str:
        return repr(self._runner).replace(public_name(self._runner), public_name(self), 1)

    @property
    def native(self) -> _velquin.Runner:
        """The ``_velquin.Runner`` underneath."""
        return self._runner.native

    async def run(self, req: Any, timeout: Optional[float] = None, *,
                  cancel_on_interrupt: bool = True, keep_events: bool = True) -> _velquin.PyOutcome:
        """Runs one agent to completion. With ``timeout`` (seconds) the run is cancelled
        when it is exceeded and RunTimeout (carrying the cancelled outcome) is raised.
        ``keep_events=False`` keeps no events in the outcome."""
        # Nobody reads this session's stream.
        session = await self._start(req, Deadline(timeout), cancel_on_interrupt, stream=False,
                                    keep_events=keep_events)
        try:
            return await session._drive(session._engine.run())
        finally:
            session._release()

    async def start(self, req: Any, timeout: Optional[float] = None, *,
                    cancel_on_interrupt: bool = True, keep_events: bool = True) -> AsyncSession:
        """Launches one agent and returns its session. The launch (fork and exec) happens
        on the runtime: the event loop goes on meanwhile. ``timeout`` limits the whole
        run, as for ``Runner.start``. ``keep_events=False`` is for a caller that reads the
        events from the session: the outcome then keeps none."""
        return await self._start(req, Deadline(timeout), cancel_on_interrupt, stream=True,
                                 keep_events=keep_events)

    async def _start(self, req: Any, run_deadline: Deadline, cancel_on_interrupt: bool, *,
                     stream: bool, keep_events: bool) -> AsyncSession:
        native_runner = self._runner._native_for(req)
        req = native_request(req)
        pending = native_runner._start_pending(req, stream, keep_events)
        launch = _Watcher(pending)
        try:
            try:
                native = await _launched(launch, pending)
            except GeneratorExit:
                # Collected during the launch: nothing can be awaited any more. The pending
                # start cancels the session it launches when nobody has taken it.
                raise
            except BaseException:
                # Cancelled during the launch: the launch ends anyway; stop what it started
                # and reap it before the cancellation goes on.
                native = await _shielded(lambda: _launched(launch, pending))
                await AsyncSession(RunEngine(native, self._runner._agent, True)).aclose()
                raise
        finally:
            launch.close()
        log_start(self._runner._agent, native, req)
        engine = RunEngine(native, self._runner._agent, cancel_on_interrupt, run_deadline,
                           self._runner._executable)
        return AsyncSession(engine)

    async def converse(self, req: Any, *, on_permission: Optional[Callable[..., Any]] = None,
                       permission_timeout: float = PERMISSION_TIME_LIMIT,
                       keep_events: bool = True) -> AsyncConversation:
        """Starts a conversation, as ``Runner.converse``; ``on_permission`` may be a
        coroutine function."""
        # The spawn blocks for about a millisecond, as a start does before its launch.
        engine = self._runner._conversation_engine(req, on_permission, permission_timeout,
                                                   keep_events)
        return AsyncConversation(engine, on_permission)

    @overload
    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, timeout: Optional[float] = None, *,
                 cancel_on_interrupt: bool = True, keep_events: bool = True,
                 report_finished: Literal[False] = False) -> "AsyncGroup[_velquin.PyRunEvent]": ...

    @overload
    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, timeout: Optional[float] = None, *,
                 cancel_on_interrupt: bool = True, keep_events: bool = True,
                 report_finished: Literal[True]) -> "AsyncGroup[GroupItem]": ...

    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, timeout: Optional[float] = None, *,
                 cancel_on_interrupt: bool = True, keep_events: bool = True,
                 report_finished: bool = False) -> "AsyncGroup[Any]":
        """Launches many agents with bounded concurrency; returns at once. ``timeout``
        limits the whole batch, as for ``Runner.run_many``. ``keep_events=False``: the
        results keep no events, only the merged stream has them."""
        return AsyncGroup[Any](self._runner._batch(reqs, max_concurrent, event_buffer, timeout,
                                                   cancel_on_interrupt, keep_events,
                                                   report_finished))
