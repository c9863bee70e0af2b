"""Batches of agent runs spread over the nodes of a Ray cluster.

``velquin.ray.run_many`` has the shape of the local batch API: the handle it returns
yields one merged stream of events tagged with the request's index, ``wait()`` returns
every run's ``PyGroupResult`` in request order, ``cancel()`` stops every run on every
node, and ``as_completed()`` yields ``(index, result)`` as runs end. Switching between a local
batch and a cluster batch is one import.

How the work moves: one actor is placed on each alive node of the cluster (limited to
nodes that have ``resources``, when given; the actor takes none of them). The caller's
process keeps the queue of requests and hands each actor up to twice
``max_concurrent_per_node`` of them; the actor runs at most ``max_concurrent_per_node`` at
once, each as a session of its own ``_velquin.Runner``, and buffers their events. The
caller's process fetches them in chunks (one remote call returns every event and outcome
buffered since the last one), never one remote call per event. A run's events cross as
one compact binary buffer per chunk (``_velquin._pack_events``) and are rebuilt as values
on the caller's side; an outcome crosses without the events already streamed and gets them
back there.

Working directories: ``Request.dir`` names a directory *on the node* that runs the
request. When the node must fetch the work first (a git clone, an unpacked archive), pass
``prepare``: a picklable callable that the node calls with the request just before the
run, and whose result (a path, or None to keep the request's own ``dir``) becomes the
request's ``dir``::

    def clone(request):
        target = tempfile.mkdtemp(prefix="task-")
        subprocess.run(["git", "clone", "--depth=1", request.repo_url, target], check=True)
        return target

An exception in ``prepare`` ends that run with a ``process`` error naming it.

A lost node or actor never loses a result silently: every run that had started on it ends
with a ``process`` error saying the node was lost, or, with ``retries=1``, is started once
more on another node (the events of the lost attempt have already been delivered, under
the lost attempt's run id); runs still queued on it start elsewhere. The rest of the batch
goes on. Only the nodes alive when the batch starts take part.

Importing this module imports Ray; ``import velquin`` alone does not.
"""

from __future__ import annotations

import os
import pickle
import threading
from collections import deque
from dataclasses import dataclass, field
from typing import (TYPE_CHECKING, Any, Callable, Deque, Dict, List, Literal, Mapping, Optional,
                    Sequence, Set, Tuple, Union, overload)

try:
    import ray
except ModuleNotFoundError as missing:
    if missing.name != "ray":
        raise
    raise ModuleNotFoundError(
        "velquin.ray needs Ray, which is not installed: pip install \"velquin[ray]\"",
        name="ray") from None
from ray.exceptions import RayActorError
from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

import _velquin

from . import _runner
from ._engine import BatchEngine, RunFinished
from ._options import RunnerOptions, agent_of, native_arguments, native_runner
from ._requests import native_requests
from ._errors import failed_outcome
from ._ray_node import NodeWorker as _NodeWorker
from ._runner import ItemT
from ._timeouts import Deadline

if TYPE_CHECKING:
    from typing_extensions import Unpack

__all__ = ["run_many", "Group", "RunEvent"]

# The local batch's default, so that a batch moved to the cluster keeps its per-machine load.
DEFAULT_MAX_CONCURRENT_PER_NODE = 4

# Events a node returns in one fetch at most (with every start and outcome buffered
# before them); large enough that a busy node ships thousands of events per remote call,
# small enough that one chunk stays a few MB.
_CHUNK_EVENTS = 8192
# How long a fetch waits on the node for something to return before it returns empty; it
# bounds how late the caller's side notices a cancel or a finished batch, nothing else.
_FETCH_WAIT_SECONDS = 0.5

# How long a node's actor may take to start before the node is left out of the batch.
_ACTOR_START_SECONDS = 60.0

# Runs handed to a node per run it may hold at once: the node starts the next queued one
# the moment one ends, without waiting for a round trip to the caller.
_QUEUED_PER_SLOT = 2

_LOST_NODE = "the node running this agent was lost"


@dataclass(frozen=True)
class RunEvent:
    """One event of the merged stream: the request's position in the batch, the run id
    and the agent event (the attributes of ``_velquin.PyRunEvent``)."""

    index: int
    run_id: str
    event: _velquin.PyEvent


_RemoteNodeWorker = ray.remote(_NodeWorker)


# -- the caller's side --------------------------------------------------------------------


@dataclass
class _Node:
    """One node's actor and what the caller's side has handed it: ``assigned`` holds
    every unfinished run handed to the node, ``started`` those of them the node has begun
    (the rest wait in the node's queue and can move to another node if this one is lost)."""

    node_id: str
    actor: Any
    slots: int  # runs the node holds at once
    capacity: int  # runs handed to it at once, the queued ones included
    assigned: Set[int] = field(default_factory=set)
    started: Set[int] = field(default_factory=set)
    fetch: Any = None  # the outstanding next_chunk call, if any


class _Dispatcher:
    """Feeds the nodes from the queue of requests and collects what they return, on one
    thread of the caller's process. Everything here is touched by that thread only, except
    what it publishes through the ``Group`` (queues and the finished flag)."""

    def __init__(self, group: _ClusterBatch, requests: Sequence[Any], nodes: List[_Node],
                 prepare: Optional[Callable[[Any], Any]], retries: int) -> None:
        self._group = group
        self._requests = requests
        self._nodes = nodes
        self._prepare = prepare
        self._retries = retries
        self._pending: Deque[int] = deque(range(len(requests)))
        # The events of each running run as they arrived, to put back into its outcome.
        self._streamed: Dict[int, List[_velquin.PyEvent]] = {}
        self._attempts = [0] * len(requests)
        self._cancel_sent = False

    def run(self) -> None:
        try:
            self._nodes = _started_nodes(self._nodes)
            while not self._group._all_finished():
                if not ray.is_initialized():
                    # Ray was shut down under the batch; calling it now would start a new one.
                    self._finish_all_left("agent process error: Ray was shut down during the batch")
                    return
                if self._group._cancel_requested.is_set() and not self._cancel_sent:
                    self._cancel()
                self._dispatch()
                self._collect()
        except BaseException as error:
            # A fault of ours, or Ray shut down under the batch (its calls then raise
            # SystemExit in this thread): either way the caller must not be left waiting.
            self._finish_all_left(f"agent process error: cluster batch failed: {error!r}")
        finally:
            for node in self._nodes:
                _stop_actor(node.actor)

    def _cancel(self) -> None:
        self._cancel_sent = True
        while self._pending:
            self._group._finish(self._pending.popleft(),
                                failed_outcome("cancelled"))
        for node in self._nodes:
            node.actor.cancel_all.remote()

    def _dispatch(self) -> None:
        # Free slots on every node first, then the queues: a batch smaller than the
        # cluster's capacity spreads over all nodes rather than queueing on the first.
        handed: Dict[int, List[int]] = {}
        for up_to in ("slots", "capacity"):
            for number, node in enumerate(self._nodes):
                handed.setdefault(number, []).extend(self._hand_out(node, getattr(node, up_to)))
        for number, indexes in handed.items():
            if indexes:
                self._nodes[number].actor.submit.remote(
                    [(i, self._requests[i], self._prepare) for i in indexes])
        if self._pending and not self._nodes:
            self._finish_all_left(f"{_LOST_NODE} (no node of the cluster is left)")
        for node in self._nodes:
            if node.fetch is None and node.assigned:
                node.fetch = node.actor.next_chunk.remote(_CHUNK_EVENTS, _FETCH_WAIT_SECONDS)

    def _hand_out(self, node: _Node, up_to: int) -> List[int]:
        count = min(up_to - len(node.assigned), len(self._pending))
        indexes = [self._pending.popleft() for _ in range(max(count, 0))]
        node.assigned.update(indexes)
        return indexes

    def _collect(self) -> None:
        fetches = {node.fetch: node for node in self._nodes if node.fetch is not None}
        if not fetches:
            return
        ready, _ = ray.wait(list(fetches), num_returns=1, timeout=_FETCH_WAIT_SECONDS * 2)
        for ref in ready:
            node = fetches[ref]
            node.fetch = None
            try:
                messages = pickle.loads(ray.get(ref))
            except RayActorError as error:
                self._lose(node, error)
                continue
            self._deliver(node, messages)

    def _deliver(self, node: _Node, messages: List[Tuple[Any, ...]]) -> None:
        # The chunk's events reach the stream as one batch, published before any outcome
        # of the chunk: a run's end (and the stream's) must come after its last event.
        batch: List[RunEvent] = []
        for message in messages:
            kind = message[0]
            if kind == "events":
                _, index, run_id, packed = message
                events = _velquin._unpack_events(packed)
                self._streamed.setdefault(index, []).extend(events)
                batch.extend([RunEvent(index, run_id, event) for event in events])
            elif kind == "started":
                index = message[1]
                node.started.add(index)
                self._attempts[index] += 1
            else:
                if batch:
                    self._group._publish(batch)
                    batch = []
                _, index, outcome = message
                node.assigned.discard(index)
                node.started.discard(index)
                self._group._finish(index, outcome, self._streamed.pop(index, []))
        if batch:
            self._group._publish(batch)

    def _lose(self, node: _Node, error: BaseException) -> None:
        """The node's actor is gone (or unreachable, which we cannot tell apart and treat
        alike: the actor is killed so that no run of it goes on unseen). Runs it had not
        begun go back to the queue, to start elsewhere as if never handed out."""
        self._nodes.remove(node)
        _stop_actor(node.actor)
        detail = f"{_LOST_NODE} (node {node.node_id}: {type(error).__name__})"
        for index in sorted(node.assigned, reverse=True):
            # Its events stay in the stream; the outcome of a retry holds only its own.
            self._streamed.pop(index, None)
            never_started = index not in node.started
            if self._cancel_sent:
                self._group._finish(index, failed_outcome(
                    "cancelled" if never_started else "process", "" if never_started else detail))
            elif never_started or self._attempts[index] <= self._retries:
                self._pending.appendleft(index)
            else:
                self._group._finish(index, failed_outcome("process", detail))

    def _finish_all_left(self, message: str) -> None:
        self._pending.clear()
        for index in self._group._unfinished():
            self._group._finish(index, failed_outcome("process", message))


def _stop_actor(actor: Any) -> None:
    """Ends a node's actor, and with it any agent it still runs. The actor may be gone
    already, and Ray itself may have been shut down under a running batch (then nothing
    is left to stop, and calling Ray would start it again)."""
    if not ray.is_initialized():
        return
    try:
        ray.kill(actor)
    except Exception:  # the actor is gone already
        pass


def _started_nodes(nodes: List[_Node]) -> List[_Node]:
    """The nodes whose actor came up within ``_ACTOR_START_SECONDS``. An actor pinned to
    a node that has just left the cluster (the node list can still show it alive) would
    otherwise wait for its node forever, and the runs handed to it with it."""
    readiness = {node.actor.ready.remote(): node for node in nodes}
    ready, _ = ray.wait(list(readiness), num_returns=len(readiness), timeout=_ACTOR_START_SECONDS)
    started = []
    for ref, node in readiness.items():
        try:
            if ref in ready and ray.get(ref):
                started.append(node)
                continue
        except RayActorError:
            pass
        _stop_actor(node.actor)
    return started


# How long closing a finished batch waits for its actors to be stopped (a hang guard: the
# stop is one call per node).
_DISPATCHER_JOIN_SECONDS = 30.0


class _ClusterBatch:
    """The caller's side of a cluster batch, with the waiting calls of a native batch
    (``_next_events``, ``_next_finished``, ``_wait``, ``cancel``), so that the local
    batch's engine drives it and every rule of a batch (take order, time limits, Ctrl-C,
    ``with`` blocks) is the local one. The dispatcher thread publishes into it."""

    def __init__(self, count: int) -> None:
        self._changed = threading.Condition()
        self._events: List[RunEvent] = []
        self._finished: List[_velquin.PyGroupResult] = []
        self._results: List[Optional[_velquin.PyGroupResult]] = [None] * count
        self._left = count
        self._cancel_requested = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def _join_dispatcher(self) -> None:
        """Waits (briefly) for the dispatcher to stop the nodes' actors once every run
        has ended. A program that ended right after its batch otherwise raced Ray's own
        shutdown at exit against that last call, and Ray ended the process with status 1
        ("The core worker has already been shutdown")."""
        thread = self._thread
        if thread is not None and thread is not threading.current_thread() and self._all_finished():
            thread.join(_DISPATCHER_JOIN_SECONDS)

    # -- what the engine calls: each waits at most `seconds` --

    def _next_events(self, seconds: float) -> Tuple[List[RunEvent], bool]:
        with self._changed:
            self._changed.wait_for(lambda: self._events or not self._left, seconds)
            events, self._events = self._events, []
            return events, not self._left

    def _next_finished(self, seconds: float) -> Tuple[List[_velquin.PyGroupResult], bool]:
        with self._changed:
            self._changed.wait_for(lambda: self._finished or not self._left, seconds)
            done, self._finished = self._finished, []
            return done, not self._left

    def _lift_bound(self) -> None:
        """Nothing to lift: the dispatcher takes every event from the nodes as it comes."""

    def _wait(self, seconds: float) -> Optional[List[_velquin.PyGroupResult]]:
        with self._changed:
            if not self._changed.wait_for(lambda: not self._left, seconds):
                return None
            return [result for result in self._results if result is not None]  # all set

    def cancel(self) -> None:
        """Stops every running and pending run on every node; the dispatcher gives an
        result for each (``cancelled`` for those stopped)."""
        self._cancel_requested.set()

    # -- what the dispatcher publishes --

    def _publish(self, events: List[RunEvent]) -> None:
        with self._changed:
            self._events.extend(events)
            self._changed.notify_all()

    def _finish(self, index: int, outcome: Any, events: Sequence[Any] = ()) -> None:
        """Records the run's end: its outcome (which crossed without its events) joined
        with the events streamed for it, as the local batch reports a result."""
        result = _velquin._group_result(index, outcome, list(events))
        with self._changed:
            if self._results[index] is not None:
                return
            self._results[index] = result
            self._left -= 1
            self._finished.append(result)
            self._changed.notify_all()

    def _all_finished(self) -> bool:
        with self._changed:
            return not self._left

    def _unfinished(self) -> List[int]:
        with self._changed:
            return [i for i, result in enumerate(self._results) if result is None]


class Group(_runner.Group[ItemT]):
    """A batch running on a Ray cluster, with the shape of the local batch: iterate it for
    the merged stream of :class:`RunEvent`; ``wait()`` returns every run's result in
    request order; ``as_completed()``, ``cancel()`` and ``with`` blocks as locally."""

    def close(self) -> None:
        """Cancels what is still running, waits for its end and for the nodes' actors to
        be stopped."""
        super().close()
        self._native._join_dispatcher()

    @property
    def native(self) -> Any:
        """The caller's side of the batch, which the dispatcher fills."""
        return self._native


@overload
def run_many(requests: Sequence[Any], *, max_concurrent_per_node: Optional[int] = None,
             resources: Optional[Dict[str, float]] = None,
             prepare: Optional[Callable[[Any], Any]] = None, retries: int = 0,
             timeout: Optional[float] = None, cancel_on_interrupt: bool = True,
             report_finished: Literal[False] = False,
             **options: Unpack[RunnerOptions]) -> Group[RunEvent]: ...


@overload
def run_many(requests: Sequence[Any], *, max_concurrent_per_node: Optional[int] = None,
             resources: Optional[Dict[str, float]] = None,
             prepare: Optional[Callable[[Any], Any]] = None, retries: int = 0,
             timeout: Optional[float] = None, cancel_on_interrupt: bool = True,
             report_finished: Literal[True],
             **options: Unpack[RunnerOptions]) -> Group[Union[RunEvent, RunFinished]]: ...


def run_many(requests: Sequence[Any], *, max_concurrent_per_node: Optional[int] = None,
             resources: Optional[Dict[str, float]] = None,
             prepare: Optional[Callable[[Any], Any]] = None, retries: int = 0,
             timeout: Optional[float] = None, cancel_on_interrupt: bool = True,
             report_finished: bool = False, **options: Unpack[RunnerOptions]) -> Group[Any]:
    """Runs ``requests`` over the nodes of the Ray cluster and returns at once.

    The runner options (:class:`velquin.RunnerOptions`) are those of ``velquin.Runner``
    and apply on every node: ``executable`` must name the agent as the nodes see it.
    ``max_concurrent_per_node`` (default 4) bounds the runs one node holds at once;
    ``resources`` (Ray custom resources, e.g. ``{"agents": 1}``) limits the batch to nodes
    that have them; ``prepare`` and ``retries`` are described in the module's docstring.
    ``timeout``, ``cancel_on_interrupt`` and ``report_finished`` are those of
    ``Runner.run_many``. Ray is started on this machine alone when it was not started yet.
    """
    requests = native_requests(requests)
    run_deadline = Deadline(timeout)
    limit = DEFAULT_MAX_CONCURRENT_PER_NODE if max_concurrent_per_node is None else max_concurrent_per_node
    if limit < 1:
        raise ValueError(f"max_concurrent_per_node must be at least 1, not {limit}")
    if retries not in (0, 1):
        raise ValueError(f"retries must be 0 or 1, not {retries!r}")
    _raise_if_malformed(requests)
    _raise_if_unpicklable(requests, prepare)
    # Checked here, so that a mistake raises in the caller rather than in every node's
    # actor, and checked as velquin.Runner checks them.
    runner_options = native_arguments(options)
    native_runner(runner_options)

    batch = _ClusterBatch(len(requests))
    executable = options.get("executable")
    group = Group[Any](BatchEngine(batch, agent_of(options), cancel_on_interrupt, run_deadline,
                                   report_finished,
                                   None if executable is None else os.fspath(executable)))
    if not requests:
        return group
    if not ray.is_initialized():
        ray.init()
    nodes = _place_workers(runner_options, limit, resources or {})
    dispatcher = _Dispatcher(batch, requests, nodes, prepare, retries)
    batch._thread = threading.Thread(target=dispatcher.run, name="velquin-ray-dispatch", daemon=True)
    batch._thread.start()
    return group


class _Probe:
    """A request seen with some attributes replaced (``overrides``) so that the runner
    rejects it before starting any process, after it has read every attribute."""

    def __init__(self, request: Any, **overrides: Any) -> None:
        self._request = request
        self.__dict__.update(overrides)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._request, name)


def _raise_if_malformed(requests: List[Any]) -> None:
    """Raises here, in the caller and before anything reaches a node, the TypeError that
    the local batch raises for a malformed request. The runner reads (and type-checks)
    every attribute of a request before it judges the values, so a request that it must
    reject is read in full and started never: once without prompt and stdin (rejected for
    the missing prompt), once with an approval policy no agent has (rejected as invalid),
    which between them type-check every attribute."""
    # Any: a probe answers for the request's attributes through __getattr__, which a
    # request protocol cannot see.
    probe: Any = _velquin.Runner()
    for request in requests:
        probe.start(_Probe(request, prompt=None, stdin=None)).wait()
        probe.start(_Probe(request, approval="velquin-probe: no such policy")).wait()


def _raise_if_unpicklable(requests: List[Any], prepare: Optional[Callable[[Any], Any]]) -> None:
    try:
        ray.cloudpickle.dumps((requests, prepare))  # type: ignore[no-untyped-call]
    except Exception as error:
        raise TypeError(f"requests and prepare must pickle to reach the nodes: {error}") from error


def _place_workers(runner_options: Mapping[str, Any], limit: int,
                   resources: Dict[str, float]) -> List[_Node]:
    nodes = []
    for node in ray.nodes():  # type: ignore[no-untyped-call]
        if not node["Alive"] or not _has_resources(node["Resources"], resources):
            continue
        strategy = NodeAffinitySchedulingStrategy(node["NodeID"], soft=False)
        # The actor takes none of the node's resources: they only choose the nodes, and
        # a second batch on the same nodes must not wait for the first to end.
        actor = _RemoteNodeWorker.options(
            num_cpus=0, max_concurrency=4, max_restarts=0,
            scheduling_strategy=strategy).remote(runner_options, limit)
        nodes.append(_Node(node["NodeID"], actor, slots=limit, capacity=limit * _QUEUED_PER_SLOT))
    if not nodes:
        raise RuntimeError(f"no alive node of the Ray cluster has the resources {resources}")
    return nodes


def _has_resources(available: Mapping[str, float], wanted: Mapping[str, float]) -> bool:
    return all(available.get(name, 0) >= amount for name, amount in wanted.items())
