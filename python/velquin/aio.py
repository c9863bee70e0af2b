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
leaves them running instead.
"""

from __future__ import annotations

import asyncio
import itertools
import time
import weakref
from collections import deque
from types import TracebackType
from typing import (Any, AsyncIterator, Awaitable, Callable, Deque, Dict, Generic, List,
                    Literal, Optional, Sequence, Sized, Tuple, Type, TypeVar, cast, overload)

import _velquin

from ._run_log import log_batch_start, log_start
from . import types as _types
from ._runner import BatchView, GroupItem, ItemT, RunFinished, Runner, RunView, attach
from ._timeouts import RunTimeout, check_timeout

__all__ = ["AsyncRunner", "AsyncSession", "AsyncGroup", "RunFinished", "RunTimeout"]

T = TypeVar("T")
Watched = Any  # a _velquin.Session or _velquin.Group: both have _watch(notifier, token)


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


class _AsyncioHub:
    """The one readiness descriptor of an asyncio loop and the tasks waiting on it."""

    _hubs: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _AsyncioHub]" = weakref.WeakKeyDictionary()
    _tokens = itertools.count(1)  # process-wide, so a stale watch never names a new waiter

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._notifier = _velquin._ReadinessNotifier()
        self._fd = self._notifier.fileno()
        self._events: Dict[int, asyncio.Event] = {}
        loop.add_reader(self._fd, self._dispatch)

    @classmethod
    def for_running_loop(cls) -> "_AsyncioHub":
        loop = asyncio.get_running_loop()
        hub = cls._hubs.get(loop)
        if hub is None:
            hub = cls._hubs[loop] = cls(loop)
        return hub

    def watch(self, native: Watched) -> "_AsyncioWaker":
        token = next(self._tokens)
        event = asyncio.Event()
        self._events[token] = event
        native._watch(self._notifier, token)
        return _AsyncioWaker(self, token, event)

    def forget(self, token: int) -> None:
        self._events.pop(token, None)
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
        if not self._loop.is_closed():
            self._loop.remove_reader(self._fd)
        self._notifier.close()


class _AsyncioWaker:
    def __init__(self, hub: _AsyncioHub, token: int, event: asyncio.Event) -> None:
        self._hub = hub
        self._token = token
        self._event = event

    def arm(self) -> None:
        self._event.clear()

    async def wait(self, timeout: Optional[float]) -> None:
        if timeout is None:
            await self._event.wait()
            return
        # A wake-up of our own at the deadline; the caller looks at the clock.
        alarm = asyncio.get_running_loop().call_later(timeout, self._event.set)
        try:
            await self._event.wait()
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


def _make_waker(native: Watched) -> Any:
    if _current_library() == "trio":
        return _TrioWaker(native)
    return _AsyncioHub.for_running_loop().watch(native)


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


async def _answer(waker: Any, take: Callable[[], Optional[T]], deadline: Optional[float]) -> Optional[T]:
    """The first non-None answer of ``take()``, waiting for the core's signal between
    tries; ``None`` once the monotonic ``deadline`` (if any) has passed."""
    while True:
        waker.arm()
        answer = take()
        if answer is not None:
            return answer
        timeout = None if deadline is None else deadline - time.monotonic()
        if timeout is not None and timeout <= 0:
            return None
        await waker.wait(timeout)


async def _launched(pending: _velquin._PendingStart) -> _velquin.Session:
    """The session of a launch going on on the runtime, once the launch is done."""
    waker = _make_waker(pending)
    try:
        session = await _answer(waker, pending._take, None)
    finally:
        waker.close()
    assert session is not None
    return session


class _Watched:
    """What AsyncSession and AsyncGroup share: the waker and the guarded wait."""

    def __init__(self, native: Watched, cancel_on_interrupt: bool) -> None:
        self._cancel_on_interrupt = cancel_on_interrupt
        waker = _make_waker(native)
        self._waker = waker
        # Forgotten sessions give their place on the loop back when collected.
        self._finalizer = weakref.finalize(self, waker.close)

    async def _until(self, take: Callable[[], Optional[T]]) -> T:
        """The first non-None answer of ``take()``, waiting for the core's signal."""
        answer = await self._until_deadline(take, None)
        assert answer is not None
        return answer

    async def _until_deadline(self, take: Callable[[], Optional[T]], deadline: Optional[float]) -> Optional[T]:
        """As _until, but ``None`` once the monotonic ``deadline`` has passed."""
        return await _answer(self._waker, take, deadline)

    def _release(self) -> None:
        self._finalizer()


class AsyncSession(_Watched, RunView):
    """A running agent: ``async for event in session``, ``await session.wait()``, or
    ``async with`` (leaving the block cancels the run if it is still going and waits)."""

    def __init__(self, native: _velquin.Session, agent: str, cancel_on_interrupt: bool) -> None:
        super().__init__(native, cancel_on_interrupt)
        self._native = native
        self._agent = agent
        self._buffer: Deque[_velquin.PyEvent] = deque()
        self._ended = False
        self._outcome: Optional[_velquin.PyOutcome] = None

    async def next_event(self) -> Optional[_velquin.PyEvent]:
        """The next event, or ``None`` once the stream has closed."""
        if not self._buffer:
            batch = await self._guarded(self._next_batch())
            if batch is None:
                return None
            self._buffer.extend(batch)
        return self._buffer.popleft()

    async def wait(self) -> _velquin.PyOutcome:
        """The outcome, once the agent has exited."""
        if self._outcome is not None:
            fresh = self._native._wait(0)  # a fresh object for every call, as natively
            assert fresh is not None
            return fresh
        outcome = await self._guarded(self._until(lambda: self._native._wait(0)))
        self._remember(outcome)
        return outcome

    async def _wait_until(self, deadline: float) -> Optional[_velquin.PyOutcome]:
        outcome = await self._guarded(self._until_deadline(lambda: self._native._wait(0), deadline))
        self._remember(outcome)
        return outcome

    def __aiter__(self) -> AsyncIterator[_velquin.PyEvent]:
        return self

    async def __anext__(self) -> _velquin.PyEvent:
        event = await self.next_event()
        if event is None:
            raise StopAsyncIteration
        return event

    async def __aenter__(self) -> "AsyncSession":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Cancels the run if it is still going and waits (shielded) for its outcome."""
        if self._outcome is None:
            if self._native._wait(0) is None:
                self._native.cancel()
            self._remember(await _shielded(lambda: self._until(lambda: self._native._wait(0))))
        self._release()

    async def _next_batch(self) -> Optional[List[_velquin.PyEvent]]:
        if self._ended:
            return None
        events, ended = await self._until(self._take_events)
        if ended:
            self._ended = True
            self._remember(self._native._wait(0))
        return events or None

    def _take_events(self) -> Optional[Tuple[List[_velquin.PyEvent], bool]]:
        events, ended = self._native._next_events(0)
        return (events, ended) if events or ended else None

    async def _guarded(self, waiting: Awaitable[T]) -> T:
        try:
            return await waiting
        except BaseException as exc:
            if self._cancel_on_interrupt and self._outcome is None:
                self._native.cancel()
                outcome = await _shielded(lambda: self._until(lambda: self._native._wait(0)))
                self._remember(outcome)
                attach(exc, "outcome", outcome)
            raise


class AsyncGroup(_Watched, BatchView, Generic[ItemT]):
    """A batch: ``async for item in group`` (merged events, plus ``RunFinished`` items
    with ``report_finished=True``), ``await group.wait()``, ``async for index, result in
    group.as_completed()``, or ``async with`` (leaving cancels what still runs and waits)."""

    def __init__(self, native: _velquin.Group, agent: str, cancel_on_interrupt: bool,
                 report_finished: bool) -> None:
        super().__init__(native, cancel_on_interrupt)
        self._native = native
        self._agent = agent
        self._report_finished = report_finished
        self._buffer: Deque[GroupItem] = deque()
        self._events_ended = False
        self._finished_ended = not report_finished
        self._results: Optional[List[_velquin.PyGroupResult]] = None

    def cancel(self) -> None:
        """Stops all active and pending runs; returns at once."""
        self._native.cancel()

    async def next_event(self) -> Optional[ItemT]:
        """The next merged event (or ``RunFinished``), or ``None`` once all runs ended."""
        if not self._buffer:
            if self._events_ended and self._finished_ended:
                return None
            self._buffer.extend(await self._guarded(self._until(self._take_items)))
            if not self._buffer:
                self._remember(self._native._wait(0))
                return None
        return cast(ItemT, self._buffer.popleft())

    async def wait(self) -> List[_velquin.PyGroupResult]:
        """Every run's result, in request order."""
        if self._results is not None:
            return self._native._wait(0) or []  # a fresh list for every call, as natively
        results = await self._guarded(self._until(lambda: self._native._wait(0)))
        self._remember(results)
        return results

    async def as_completed(self) -> AsyncIterator[Tuple[int, _velquin.PyGroupResult]]:
        """``(index, result)`` for each run as it ends. Each result is delivered once: do
        not combine with ``report_finished=True`` on the same batch."""
        ended = False
        while not ended:
            done, ended = await self._guarded(self._until(self._take_finished))
            for result in done:
                yield result.index, result

    def __aiter__(self) -> AsyncIterator[ItemT]:
        return self

    async def __anext__(self) -> ItemT:
        item = await self.next_event()
        if item is None:
            raise StopAsyncIteration
        return item

    async def __aenter__(self) -> "AsyncGroup[ItemT]":
        return self

    async def __aexit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        """Cancels what is still running and waits (shielded) for every result."""
        if self._results is None:
            if self._native._wait(0) is None:
                self._native.cancel()
            self._remember(await _shielded(lambda: self._until(lambda: self._native._wait(0))))
        self._release()

    def _take_finished(self) -> Optional[Tuple[List[_velquin.PyGroupResult], bool]]:
        done, ended = self._native._next_finished(0)
        return (done, ended) if done or ended else None

    # As in the blocking Group: finished results first, then events, so that each
    # RunFinished follows every event of its run. An empty list means the end.
    def _take_items(self) -> Optional[List[GroupItem]]:
        done: List[_velquin.PyGroupResult] = []
        if not self._finished_ended:
            done, self._finished_ended = self._native._next_finished(0)
        items: List[GroupItem] = []
        if not self._events_ended:
            events, self._events_ended = self._native._next_events(0)
            items.extend(events)
        items.extend(RunFinished(result.index, result) for result in done)
        if items or (self._events_ended and self._finished_ended):
            return items
        return None

    async def _guarded(self, waiting: Awaitable[T]) -> T:
        try:
            return await waiting
        except BaseException as exc:
            if self._cancel_on_interrupt and self._results is None:
                self._native.cancel()
                results = await _shielded(lambda: self._until(lambda: self._native._wait(0)))
                self._remember(results)
                attach(exc, "outcomes", results)
            raise


class AsyncRunner:
    """``velquin.Runner`` for async programs: same constructor, awaitable calls."""

    def __init__(self, executable: Optional[_types.StrPath] = None,
                 env: Optional[Dict[str, str]] = None,
                 event_buffer: Optional[int] = None, stderr_limit: Optional[int] = None,
                 scan_max_bytes: Optional[int] = None,
                 default_sandbox: Optional[_types.SandboxMode] = None,
                 default_approval: Optional[_types.ApprovalPolicy] = None,
                 agent: Optional[_types.AgentName] = None) -> None:
        # Built through the blocking Runner, so that both check their options in one place.
        self._runner = Runner(executable=executable, env=env, event_buffer=event_buffer,
                              stderr_limit=stderr_limit, scan_max_bytes=scan_max_bytes,
                              default_sandbox=default_sandbox, default_approval=default_approval,
                              agent=agent)
        self._agent = agent if agent is not None else "codex"

    async def run(self, req: Any, timeout: Optional[float] = None, *,
                  cancel_on_interrupt: bool = True, keep_events: bool = True) -> _velquin.PyOutcome:
        """Runs one agent to completion. With ``timeout`` (seconds) the run is cancelled
        when it is exceeded and RunTimeout (carrying the cancelled outcome) is raised.
        ``keep_events=False`` keeps no events in the outcome."""
        limit = check_timeout(timeout)
        # Nobody reads this session's stream.
        session = await self._start(req, cancel_on_interrupt, stream=False, keep_events=keep_events)
        try:
            if limit is None:
                return await session.wait()
            finished = await session._wait_until(time.monotonic() + limit)
            if finished is not None:
                return finished
            session.cancel()
            outcome = await session.wait()
            raise RunTimeout(f"run {session.id} exceeded its time limit of {timeout} s and was cancelled",
                             outcome=outcome)
        finally:
            session._release()

    async def start(self, req: Any, *, cancel_on_interrupt: bool = True,
                    keep_events: bool = True) -> AsyncSession:
        """Launches one agent and returns its session. The launch (fork and exec) happens
        on the runtime: the event loop goes on meanwhile. ``keep_events=False`` is for a
        caller that reads the events from the session: the outcome then keeps none."""
        return await self._start(req, cancel_on_interrupt, stream=True, keep_events=keep_events)

    async def _start(self, req: Any, cancel_on_interrupt: bool, *, stream: bool,
                     keep_events: bool) -> AsyncSession:
        pending = self._runner.native._start_pending(req, stream, keep_events)
        try:
            native = await _launched(pending)
        except BaseException:
            # Cancelled during the launch: the launch ends anyway; stop what it started
            # and reap it before the cancellation goes on.
            native = await _shielded(lambda: _launched(pending))
            await AsyncSession(native, self._agent, True).aclose()
            raise
        log_start(self._agent, native, req)
        return AsyncSession(native, self._agent, cancel_on_interrupt)

    @overload
    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, *, cancel_on_interrupt: bool = True,
                 keep_events: bool = True,
                 report_finished: Literal[False] = False) -> "AsyncGroup[_velquin.PyRunEvent]": ...

    @overload
    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, *, cancel_on_interrupt: bool = True,
                 keep_events: bool = True,
                 report_finished: Literal[True]) -> "AsyncGroup[GroupItem]": ...

    def run_many(self, reqs: Sequence[Any], max_concurrent: Optional[int] = None,
                 event_buffer: Optional[int] = None, *, cancel_on_interrupt: bool = True,
                 keep_events: bool = True, report_finished: bool = False) -> "AsyncGroup[Any]":
        """Launches many agents with bounded concurrency; returns at once. Call it inside
        the event loop (the batch's readiness is watched by the running loop).
        ``keep_events=False``: the results keep no events, only the merged stream has
        them."""
        native = self._runner.native._run_many(reqs, max_concurrent, event_buffer, keep_events)
        log_batch_start(self._agent, len(reqs) if isinstance(reqs, Sized) else -1, max_concurrent)
        return AsyncGroup[Any](native, self._agent, cancel_on_interrupt, report_finished)
