"""The node's side of a cluster batch (``velquin.ray``): the worker that one actor per
node holds, which runs the requests handed to it there and buffers what they produce for
the caller's side to fetch. Nothing here imports Ray, so the worker is tested without it.
"""

from __future__ import annotations

import heapq
import pickle
import threading
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import _velquin

from ._engine import RunEngine
from ._errors import failed_outcome
from ._options import agent_of, native_runner
from ._runner import drive
from ._timeouts import NO_LIMIT

# -- the node's side ----------------------------------------------------------------------


class _WithDir:
    """A request seen with another ``dir``: the result of ``prepare``. Any request-like
    object works, so the request is wrapped rather than copied."""

    def __init__(self, request: Any, directory: str) -> None:
        self._request = request
        self.dir = directory

    def __getattr__(self, name: str) -> Any:
        return getattr(self._request, name)


class NodeWorker:
    """Runs the requests handed to it on its own node, at most ``limit`` at once, and
    buffers what they produce.

    The caller's side hands a node more requests than it runs at once, so that a run that
    ends is followed at once by the next one queued here rather than after a round trip to
    the caller. Each run is a session of this node's runner, drained by a thread of its
    own (the session's wait releases the interpreter lock); there are at most ``limit``."""

    def __init__(self, runner_options: Mapping[str, Any], limit: int) -> None:
        self._runner = native_runner(runner_options)
        self._agent = agent_of(runner_options)
        self._limit = limit
        self._ready = threading.Condition()
        # A heap by request index: submissions may run in any order on this threaded
        # actor, and the runs should still start in the order the caller listed them.
        self._queued: List[Tuple[int, Any, Optional[Callable[[Any], Any]]]] = []
        self._active = 0
        # ("started", index), ("events", index, [PyEvent, ...]) and ("done", index,
        # outcome without its events), in the order they happened. Events of a run that
        # arrive one after another share one message.
        self._messages: List[Tuple[Any, ...]] = []
        self._sessions: Dict[int, _velquin.Session] = {}
        self._cancelled = False

    def ready(self) -> bool:
        """True once the actor is up: the caller waits on this before handing it work."""
        return True

    def submit(self, assignments: Sequence[Tuple[int, Any, Optional[Callable[[Any], Any]]]]) -> None:
        """Queues ``(index, request, prepare)`` runs, started in index order as slots free."""
        with self._ready:
            for assignment in assignments:
                heapq.heappush(self._queued, assignment)
            self._launch_queued()

    def next_chunk(self, max_events: int, wait_seconds: float) -> bytes:
        """The buffered messages holding up to ``max_events`` events, pickled here: Ray
        would pickle the list with cloudpickle, which calls back into Python for every
        object of it and made this path three times slower. Each run's events become
        ("events", index, run_id, buffer): one packed buffer instead of a dict per event,
        which cost more than everything else on this path."""
        with self._ready:
            self._ready.wait_for(lambda: self._messages, timeout=wait_seconds)
            chunk = self._take(max_events)
        pack = _velquin._pack_events
        shipped = [("events", message[1], message[2][0].run_id, pack(message[2]))
                   if message[0] == "events" else message for message in chunk]
        return pickle.dumps(shipped, protocol=pickle.HIGHEST_PROTOCOL)

    def _take(self, max_events: int) -> List[Tuple[Any, ...]]:
        """Removes and returns the first messages, up to ``max_events`` events in all (a
        run's events are split there); the lock is held."""
        taken = 0
        for position, message in enumerate(self._messages):
            if message[0] != "events":
                continue
            events = message[2]
            if taken + len(events) >= max_events:
                keep = max_events - taken
                if keep < len(events):
                    self._messages[position] = ("events", message[1], events[keep:])
                    chunk = self._messages[:position] + [("events", message[1], events[:keep])]
                    del self._messages[:position]
                    return chunk
                chunk = self._messages[:position + 1]
                del self._messages[:position + 1]
                return chunk
            taken += len(events)
        chunk = self._messages
        self._messages = []
        return chunk

    def cancel_all(self) -> None:
        """Cancels every run of this node, queued or running; returns at once."""
        with self._ready:
            self._cancelled = True
            never_started = [index for index, _, _ in self._queued]
            self._queued.clear()
            sessions = list(self._sessions.values())
        for index in never_started:
            self._push(("done", index, failed_outcome("cancelled")))
        for session in sessions:
            session.cancel()

    def _launch_queued(self) -> None:
        """Starts queued runs while fewer than ``limit`` are active; the lock is held."""
        while self._queued and self._active < self._limit:
            index, request, prepare = heapq.heappop(self._queued)
            self._active += 1
            self._messages.append(("started", index))
            self._ready.notify()
            threading.Thread(target=self._run, args=(index, request, prepare),
                             name=f"velquin-run-{index}", daemon=True).start()

    def _run(self, index: int, request: Any, prepare: Optional[Callable[[Any], Any]]) -> None:
        try:
            self._push(("done", index, self._outcome_of(index, request, prepare)))
        finally:
            with self._ready:
                self._active -= 1
                self._launch_queued()

    def _outcome_of(self, index: int, request: Any,
                    prepare: Optional[Callable[[Any], Any]]) -> Any:
        try:
            request = _prepared(request, prepare)
        except Exception as error:  # the caller's code: any failure ends only this run
            return failed_outcome("process", f"prepare failed: {error!r}")
        session = self._start(index, request)
        if session is None:
            return failed_outcome("cancelled")
        # The run's rules are the local session's; this thread is its blocking shell.
        engine = RunEngine(session, self._agent, cancel_on_interrupt=False)
        while True:
            event = drive(engine.next_event(NO_LIMIT))
            if event is None:
                break
            # Whatever has arrived, at once: one lock and one message per batch, not per event.
            self._push_events(index, [event, *engine.buffer])
            engine.buffer.clear()
        outcome = drive(engine.wait(NO_LIMIT, f"run {session.id}"))
        with self._ready:
            del self._sessions[index]
        return _velquin._outcome_with_events(outcome, [])

    def _start(self, index: int, request: Any) -> Optional[_velquin.Session]:
        """Starts the run unless the batch was cancelled first. Registering under the same
        lock as the cancel flag means a cancel either sees the session or stops it here."""
        with self._ready:
            if self._cancelled:
                return None
            # The events travel in the stream; the outcome need not keep them too.
            session = self._runner._start(request, True, False)
            self._sessions[index] = session
            return session

    def _push(self, message: Tuple[Any, ...]) -> None:
        with self._ready:
            self._messages.append(message)
            self._ready.notify()

    def _push_events(self, index: int, events: List[_velquin.PyEvent]) -> None:
        with self._ready:
            last = self._messages[-1] if self._messages else None
            if last is not None and last[0] == "events" and last[1] == index:
                last[2].extend(events)
            else:
                self._messages.append(("events", index, events))
            self._ready.notify()


def _prepared(request: Any, prepare: Optional[Callable[[Any], Any]]) -> Any:
    if prepare is None:
        return request
    directory = prepare(request)
    return request if directory is None else _WithDir(request, str(directory))
