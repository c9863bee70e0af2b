"""Batches on a Ray cluster (velquin.ray): a local Ray, then a cluster of several nodes on
this machine, against a stand-in agent of this module that can be held at a gate."""

from __future__ import annotations

import json
import os
import pickle
import subprocess
import sys
import textwrap
import time
from collections import defaultdict
from pathlib import Path

import pytest

if "asan" in os.environ.get("LD_PRELOAD", ""):
    # Ray's own servers and workers would inherit the sanitizer preload and run under it.
    pytest.skip("Ray's processes do not run under the AddressSanitizer preload",
                allow_module_level=True)

# Every node and the driver on loopback addresses: with this off (it is read when Ray is
# imported), Ray takes 127.0.0.1 for this machine instead of its outward address.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
ray = pytest.importorskip("ray", reason="Ray cannot be imported (pip install 'velquin[ray]')",
                         exc_type=ImportError)
from ray.cluster_utils import Cluster  # noqa: E402

import _velquin  # noqa: E402
import velquin  # noqa: E402
import velquin.ray as vray  # noqa: E402
from velquin import Request  # noqa: E402
from processes import write_python_agent  # noqa: E402

pytestmark = pytest.mark.timeout(180)

# The first words of its input choose what it does:
#     events N        thread, turn, N reasoning items, turn.completed
#     gate PATH       thread, turn, then waits until PATH exists before it completes
#     cd              an agent_message holding the directory codex was told to work in
#     exit CODE       exits with CODE, printing no event
GATED_STAND_IN = textwrap.dedent(
    """\
    import json
    import os
    import sys
    import time

    words = sys.stdin.read().split()
    command, argument = (words + ["", ""])[:2]


    def emit(event):
        print(json.dumps(event), flush=True)


    if command == "exit":
        sys.exit(int(argument))
    emit({"type": "thread.started", "thread_id": "thread-1"})
    emit({"type": "turn.started"})
    if command == "events":
        for number in range(int(argument)):
            emit({"type": "item.completed",
                  "item": {"id": f"item-{number}", "type": "reasoning", "text": str(number)}})
    elif command == "gate":
        # Bounded, so that an agent whose test broke off still ends by itself.
        deadline = time.monotonic() + 150
        while not os.path.exists(argument) and time.monotonic() < deadline:
            time.sleep(0.02)
    elif command == "cd":
        flags = [n for n, word in enumerate(sys.argv) if word in ("-C", "--cd")]
        directory = sys.argv[flags[0] + 1] if flags else ""
        emit({"type": "item.completed",
              "item": {"id": "msg", "type": "agent_message", "text": directory}})
    emit({"type": "turn.completed",
          "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}})
    """
)

HANG_GUARD = 120  # seconds; only catches a hang, never decides a result


@pytest.fixture(scope="module")
def stand_in(tmp_path_factory: pytest.TempPathFactory) -> str:
    return write_python_agent(tmp_path_factory.mktemp("ray-agent") / "gated_codex", GATED_STAND_IN)


@pytest.fixture
def gate(tmp_path: Path):
    """A gate file path; opened at teardown so that no held agent outlives its test."""
    path = tmp_path / "gate"
    yield str(path)
    path.touch()


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.02)


def read_until_started(group, indexes) -> dict:
    """Reads the stream until each run in ``indexes`` has sent an event; returns the run
    ids seen per index."""
    seen = defaultdict(set)
    while not set(indexes) <= set(seen):
        event = group.next_event(timeout=HANG_GUARD)
        assert event is not None, "the stream closed before every run started"
        seen[event.index].add(event.run_id)
    return seen


def comparable(result) -> dict:
    """A batch result as plain data, less what differs from one run to the next."""
    data = velquin.to_dict(result)
    data.pop("run_id")
    if data["result"] is not None:
        for key in ("run_id", "started_at_ms", "finished_at_ms"):
            data["result"].pop(key)
        for event in data["result"]["events"]:
            event.pop("run_id")
    return data


def error_kinds(outcomes):
    return [outcome.error.kind if outcome.error else None for outcome in outcomes]


def test_importing_velquin_leaves_ray_out():
    code = "import sys, velquin; print('ray' in sys.modules)"
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                               check=True)
    assert completed.stdout.strip() == "False"


# -- one machine ------------------------------------------------------------------------


@pytest.fixture(scope="class")
def local_ray():
    # "local": a Ray of its own even when an earlier cluster left its address behind.
    ray.init(address="local", num_cpus=2, include_dashboard=False)
    yield
    ray.shutdown()


@pytest.mark.usefixtures("local_ray")
class TestLocalRay:
    def test_outcomes_in_order_and_every_event_tagged(self, stand_in):
        counts = [3, 0, 7, 1, 5, 2]
        requests = [Request(prompt=f"events {n}") for n in counts]
        group = vray.run_many(requests, executable=stand_in, max_concurrent_per_node=3)
        events = list(group)
        outcomes = group.wait(timeout=HANG_GUARD)
        assert error_kinds(outcomes) == [None] * len(counts)
        by_index = defaultdict(list)
        for event in events:
            assert isinstance(event, vray.RunEvent)
            assert event.run_id == event.event.run_id == outcomes[event.index].result.run_id
            by_index[event.index].append(event.event)
        for index, count in enumerate(counts):
            received = by_index[index]
            assert len(received) == count + 3
            assert [e.raw for e in received] == [e.raw for e in outcomes[index].result.events]
        assert len({o.run_id for o in outcomes}) == len(counts)
        assert [o.index for o in outcomes] == list(range(len(counts)))

    def test_plain_strings_and_schemas_are_taken_as_locally(self, agent):
        schema = {"type": "object", "properties": {"a": {"type": "string"}}}
        group = vray.run_many(["echo plain", Request(prompt="args", output_schema=schema)],
                              executable=agent)
        outcomes = group.wait(timeout=HANG_GUARD)
        assert outcomes[0].result.final_message == "echo plain"
        assert "--output-schema" in json.loads(outcomes[1].result.final_message)
        with pytest.raises(TypeError, match=r"^request 1: argument 'model': expected str"):
            vray.run_many(["echo", Request(prompt="x", model=3)], executable=agent)

    def test_results_arrive_as_a_local_batch_returns_them(self, agent):
        # The shared stand-in's richest answers: command, file changes, model usage, an
        # agent failure, an exit status with stderr; and a request rejected before it ran.
        requests = [Request(prompt=p) for p in ["rich", "fail", "exit 3", "echo hi"]]
        requests.append(Request())
        group = vray.run_many(requests, executable=agent)
        streamed = defaultdict(list)
        for event in group:
            streamed[event.index].append(event.event)
        remote = group.wait(timeout=HANG_GUARD)
        local = velquin.Runner(executable=agent).run_many(requests).wait()
        assert [comparable(r) for r in remote] == [comparable(r) for r in local]
        for index in range(4):
            assert streamed[index] == remote[index].result.events
        assert (remote[4].result, remote[4].run_id) == (None, "")

    def test_bad_requests_end_alone_and_the_rest_go_on(self, stand_in):
        requests = [Request(prompt="events 1"), Request(),
                    Request(prompt="echo", approval="sometimes"), Request(prompt="exit 3"),
                    Request(prompt="events 2")]
        outcomes = vray.run_many(requests, executable=stand_in).wait(timeout=HANG_GUARD)
        assert error_kinds(outcomes) == [None, "promptRequired", "invalidRequest", "exit", None]
        assert outcomes[2].error.message == "unknown approval policy: sometimes"
        assert outcomes[3].error.code == 3

    @pytest.mark.parametrize("requests, options, error, message", [
        ([Request(prompt="echo"), Request(prompt=5)], {}, TypeError, "prompt"),
        ([Request(prompt="echo")], {"max_concurrent_per_node": 0}, ValueError, "at least 1"),
        ([Request(prompt="echo")], {"retries": 2}, ValueError, "retries"),
        ([Request(prompt="echo")], {"default_sandbox": 7}, TypeError, "default_sandbox"),
        # The native runner would put its default in place of these without a word.
        ([Request(prompt="echo")], {"default_sandbox": "sandboxed"}, ValueError, "default_sandbox"),
        ([Request(prompt="echo")], {"default_approval": "sometimes"}, ValueError, "default_approval"),
        ([Request(prompt="echo")], {"prepare": lambda r, lock=__import__("threading").Lock(): None},
         TypeError, "pickle"),
    ], ids=["malformed request", "no slot per node", "two retries", "bad runner option",
            "unknown sandbox", "unknown approval", "unpicklable prepare"])
    def test_mistakes_raise_before_anything_starts(self, requests, options, error, message):
        with pytest.raises(error, match=message):
            vray.run_many(requests, **options)

    def test_no_node_with_the_resources(self, stand_in):
        with pytest.raises(RuntimeError, match="resources"):
            vray.run_many([Request(prompt="echo")], executable=stand_in,
                          resources={"no-such-resource": 1})

    def test_empty_batch(self):
        group = vray.run_many([])
        assert group.next_event() is None and group.wait() == []
        assert list(group.as_completed()) == []

    def test_as_completed_yields_each_run_once(self, stand_in):
        group = vray.run_many([Request(prompt=f"events {n}") for n in range(5)],
                              executable=stand_in, max_concurrent_per_node=2)
        finished = dict(group.as_completed(timeout=HANG_GUARD))
        assert sorted(finished) == list(range(5))
        outcomes = group.wait()
        assert all(finished[i] is outcomes[i] for i in range(5))

    def test_cancel_in_the_middle_stops_running_and_pending(self, stand_in, gate):
        requests = [Request(prompt=f"gate {gate}")] * 5
        group = vray.run_many(requests, executable=stand_in, max_concurrent_per_node=2)
        seen = read_until_started(group, [0, 1])
        group.cancel()
        outcomes = group.wait(timeout=HANG_GUARD)
        assert error_kinds(outcomes) == ["cancelled"] * 5
        assert {o.run_id for o in outcomes[:2]} == {*seen[0], *seen[1]}
        # Never started: no run at all.
        assert [(o.run_id, o.result) for o in outcomes[2:]] == [("", None)] * 3
        while group.next_event(timeout=HANG_GUARD) is not None:
            pass

    @pytest.mark.parametrize("call", [
        lambda group, t: group.wait(timeout=t), lambda group, t: group.next_event(timeout=t),
        lambda group, t: next(group.as_completed(timeout=t)),
        lambda group, t: vray.run_many([], timeout=t),
    ], ids=["wait", "next_event", "as_completed", "run_many"])
    @pytest.mark.parametrize("value, error", [(-1, ValueError), (float("nan"), ValueError),
                                              ("1", TypeError)], ids=["-1", "nan", "str"])
    def test_bad_timeouts_are_refused(self, call, value, error):
        with pytest.raises(error):
            call(vray.run_many([]), value)

    def test_the_batch_stops_at_its_time_limit(self, stand_in, gate):
        group = vray.run_many([Request(prompt=f"gate {gate}")] * 2, executable=stand_in,
                              timeout=0.5)
        with pytest.raises(velquin.RunTimeout) as raised:
            list(group)
        assert error_kinds(raised.value.outcomes) == ["cancelled"] * 2

    def test_leaving_the_block_cancels_and_waits(self, stand_in, gate):
        with vray.run_many([Request(prompt=f"gate {gate}")] * 2, executable=stand_in) as group:
            read_until_started(group, [0])
        assert error_kinds(group.wait(timeout=0)) == ["cancelled"] * 2

    @pytest.mark.parametrize("call", [
        lambda group: group.wait(timeout=0.05),
        # The gated run sends two events, then nothing until the gate opens.
        lambda group: [group.next_event(timeout=HANG_GUARD), group.next_event(timeout=HANG_GUARD),
                       group.next_event(timeout=0.05)],
        lambda group: list(group.as_completed(timeout=0.05)),
    ], ids=["wait", "next_event", "as_completed"])
    def test_wait_timeout_leaves_the_batch_running(self, stand_in, gate, call):
        group = vray.run_many([Request(prompt=f"gate {gate}")], executable=stand_in)
        with pytest.raises(TimeoutError) as raised:
            call(group)
        assert not isinstance(raised.value, velquin.RunTimeout)
        Path(gate).touch()
        assert error_kinds(group.wait(timeout=HANG_GUARD)) == [None]

    def test_prepare_gives_the_run_its_directory(self, stand_in, tmp_path):
        def prepare(request):
            if request.model == "fail":
                raise OSError("clone failed")
            if request.dir:
                return None  # keeps the request's own directory
            target = tmp_path / f"work-{request.model}"
            target.mkdir()
            return target

        requests = [Request(prompt="cd", model="a"), Request(prompt="cd", model="fail"),
                    Request(prompt="cd", dir="/kept")]
        outcomes = vray.run_many(requests, executable=stand_in,
                                 prepare=prepare).wait(timeout=HANG_GUARD)
        assert outcomes[0].error is None
        assert outcomes[0].result.final_message == str(tmp_path / "work-a")
        assert outcomes[2].result.final_message == "/kept"
        assert (outcomes[1].error.kind, outcomes[1].error.message) == (
            "process", "agent process error: prepare failed: OSError('clone failed')")


# -- several nodes ----------------------------------------------------------------------


def add_worker(cluster):
    return cluster.add_node(num_cpus=1, resources={"agents": 1})


@pytest.fixture(scope="class")
def cluster():
    """A head node that runs no agent and two worker nodes that do (only they have the
    "agents" resource)."""
    cluster = Cluster(initialize_head=True,
                      head_node_args={"num_cpus": 1})
    try:
        for _ in range(2):
            add_worker(cluster)
        cluster.wait_for_nodes()
        ray.init(address=cluster.address, include_dashboard=False)
        yield cluster
    finally:
        ray.shutdown()
        cluster.shutdown()


@pytest.fixture
def workers(cluster):
    """The worker nodes, with a fresh one added for each test that removes one."""
    nodes = [node for node in cluster.worker_nodes]
    while len(nodes) < 2:
        nodes.append(add_worker(cluster))
        cluster.wait_for_nodes()
    return nodes


class TestCluster:
    def test_batch_spreads_over_the_nodes(self, cluster, stand_in):
        requests = [Request(prompt=f"events {n}") for n in range(8)]
        group = vray.run_many(requests, executable=stand_in, resources={"agents": 1},
                              max_concurrent_per_node=2)
        events = list(group)
        outcomes = group.wait(timeout=HANG_GUARD)
        assert error_kinds(outcomes) == [None] * 8
        assert sorted(len([e for e in events if e.index == i]) for i in range(8)) == \
            sorted(n + 3 for n in range(8))

    @pytest.mark.parametrize("retries", [0, 1])
    def test_node_removed_in_the_middle(self, cluster, workers, stand_in, gate, retries):
        # One run at a time per worker node, one more queued on each, two left with the
        # caller; the gate holds every run until a node is gone. The lost node had one
        # run going (lost, or retried) and one queued (moved elsewhere, no error).
        group = vray.run_many([Request(prompt=f"gate {gate}")] * 6, executable=stand_in,
                              resources={"agents": 1}, max_concurrent_per_node=1,
                              retries=retries)
        seen = read_until_started(group, [0, 1])
        cluster.remove_node(workers[-1])
        if retries == 0:
            # Nothing else can end while the gate is closed.
            lost_index, lost = next(group.as_completed(timeout=HANG_GUARD))
            assert lost.error.kind == "process"
            assert "node running this agent was lost" in lost.error.message
            assert lost_index in (0, 1)
        Path(gate).touch()
        outcomes = group.wait(timeout=HANG_GUARD)
        expected = [None] * 6
        if retries == 0:
            expected[lost_index] = "process"
        assert error_kinds(outcomes) == expected
        for event in group:
            seen[event.index].add(event.run_id)
        # A retried run streams under a second run id: the lost attempt's and its own.
        assert sorted(len(ids) for ids in seen.values()) == [1] * 5 + [1 + retries]


# -- the node's buffer, without Ray ------------------------------------------------------


def test_chunks_split_a_run_s_events_and_keep_every_message_in_order():
    # Two runs' events interleaved, a run's end after its events: chunks of at most three
    # events must split a run's events between them and keep all of it in order.
    lines = [f'{{"type": "item.completed", "item": {{"id": "i{n}", "type": "reasoning"}}}}'
             for n in range(7)]
    events, error = _velquin._decode_lines("codex", lines)
    assert error is None
    worker = vray._NodeWorker({}, limit=1)
    worker._push(("started", 0))
    worker._push_events(0, events[:2])
    worker._push_events(0, events[2:5])  # joins the message before it
    worker._push_events(1, events[5:])
    worker._push(("done", 0, "outcome 0"))
    worker._push_events(1, events[:1])

    unpack = _velquin._unpack_events
    chunks = []
    while worker._messages:
        chunk = pickle.loads(worker.next_chunk(3, 0))
        assert sum(len(unpack(m[3])) for m in chunk if m[0] == "events") <= 3
        chunks.append(chunk)
    flat = [m if m[0] != "events" else ("events", m[1], [e.item.id for e in unpack(m[3])])
            for chunk in chunks for m in chunk]
    assert flat == [
        ("started", 0), ("events", 0, ["i0", "i1", "i2"]),
        ("events", 0, ["i3", "i4"]), ("events", 1, ["i5"]),
        ("events", 1, ["i6"]), ("done", 0, "outcome 0"), ("events", 1, ["i0"]),
    ]
    assert [m[2] for chunk in chunks for m in chunk if m[0] == "events" and m[1] == 1] == [
        events[5].run_id] * 3
