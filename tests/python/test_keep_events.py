"""keep_events=False: a caller that reads the events as they come gets every one of them,
the outcome keeps none (but its final message, usage and thread id), and memory stays
flat however much the agent prints."""

from __future__ import annotations

import os
import stat
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest

import velquin
from velquin import Request

pytestmark = pytest.mark.timeout(300)

# Prints a thread, `count` agent messages of about `size` bytes, then a turn with usage.
CHATTY = r"""
import sys
count, size = int(sys.argv[-2]), int(sys.argv[-1])
sys.stdin.read()
out = sys.stdout
out.write('{"type":"thread.started","thread_id":"T-1"}\n')
pad = "x" * size
for i in range(count):
    out.write('{"type":"item.completed","item":{"id":"m%d","type":"agent_message","text":"said %d\\n%s"}}\n' % (i, i, pad))
out.write('{"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":3}}\n')
"""


@pytest.fixture
def chatty(tmp_path: Path) -> Callable[[int, int], str]:
    """The path of an agent that prints `count` messages of `size` bytes."""
    (tmp_path / "chatty.py").write_text(CHATTY)

    def make(count: int, size: int) -> str:
        path = tmp_path / f"chatty_{count}_{size}"
        path.write_text(f"#!/bin/sh\nexec {sys.executable} {tmp_path / 'chatty.py'} {count} {size}\n")
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return str(path)
    return make


def check_outcome_without_events(outcome: Any, count: int) -> None:
    assert outcome.error is None
    result = outcome.result
    assert result.events == []
    assert result.thread_id == "T-1"
    assert result.final_message.startswith(f"said {count - 1}\n")
    assert (result.usage.input_tokens, result.usage.output_tokens) == (7, 3)


def streamed_types(events: List[Any]) -> List[str]:
    return [event.type for event in events]


EXPECTED = ["thread.started"] + ["item.completed"] * 5 + ["turn.completed"]

CALLS: Dict[str, Callable[[velquin.Runner], Any]] = {
    "run": lambda runner: (runner.run(Request(prompt="p"), keep_events=False), None),
    "start": lambda runner: (lambda session: (session.wait(), list(session)))(
        runner.start(Request(prompt="p"), keep_events=False)),
    "run_many": lambda runner: (lambda group: (group.wait()[0], [e.event for e in group]))(
        runner.run_many([Request(prompt="p")], keep_events=False)),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_outcomes_keep_no_events_and_streams_still_have_them(chatty, call):
    outcome, streamed = call(velquin.Runner(executable=chatty(5, 10)))
    check_outcome_without_events(outcome, 5)
    if streamed is not None:
        assert streamed_types(streamed) == EXPECTED
        assert streamed[1].item.text == "said 0\n" + "x" * 10


def test_events_are_kept_by_default(chatty):
    outcome = velquin.Runner(executable=chatty(5, 10)).run(Request(prompt="p"))
    assert streamed_types(outcome.result.events) == EXPECTED


def rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_a_stream_read_without_keeping_events_leaves_memory_flat(chatty):
    count, size = 24_000, 4096  # about 100 MB of output
    runner = velquin.Runner(executable=chatty(count, size))
    before = rss_bytes()
    peak = before
    seen = 0
    with runner.start(Request(prompt="p"), keep_events=False) as session:
        for event in session:
            seen += 1
            if seen % 500 == 0:
                peak = max(peak, rss_bytes())
        outcome = session.wait()
    check_outcome_without_events(outcome, count)
    assert seen == count + 2
    # Kept, these events would take over 100 MB.
    assert peak - before < 40 * 1024 * 1024, f"grew by {(peak - before) >> 20} MiB"


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_async_runs_keep_no_events_when_asked(chatty, backend):
    anyio = pytest.importorskip("anyio")
    if backend == "trio":
        pytest.importorskip("trio")
    import velquin.aio

    async def scenario() -> None:
        runner = velquin.aio.AsyncRunner(executable=chatty(5, 10))
        check_outcome_without_events(await runner.run(Request(prompt="p"), keep_events=False), 5)
        session = await runner.start(Request(prompt="p"), keep_events=False)
        async with session:
            streamed = [event async for event in session]
            check_outcome_without_events(await session.wait(), 5)
        assert streamed_types(streamed) == EXPECTED
        group = runner.run_many([Request(prompt="p")], keep_events=False)
        async with group:
            merged = [item.event async for item in group]
            check_outcome_without_events((await group.wait())[0], 5)
        assert streamed_types(merged) == EXPECTED

    anyio.run(scenario, backend=backend)


# Prints a thread, then `count` agent messages of about 1 KiB, then writes `done_file`.
PRINT_THEN_MARK = r"""
import sys
count, done_file = int(sys.argv[-2]), sys.argv[-1]
sys.stdin.read()
out = sys.stdout
out.write('{"type":"thread.started","thread_id":"T-1"}\n')
line = '{"type":"item.completed","item":{"id":"m","type":"agent_message","text":"%s"}}\n' % ("x" * 1000)
for i in range(count):
    out.write(line)
out.flush()
open(done_file, "w").close()
"""

BOUNDED_COUNT = 20_000  # about 20 MB: far past the bound and any pipe


@pytest.fixture
def marking_agent(tmp_path: Path) -> Callable[[], str]:
    (tmp_path / "mark.py").write_text(PRINT_THEN_MARK)
    path = tmp_path / "marking"
    path.write_text(f"#!/bin/sh\nexec {sys.executable} {tmp_path / 'mark.py'} {BOUNDED_COUNT} {tmp_path / 'done'}\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.mark.parametrize("value, error, message", [
    ("64", TypeError, "argument 'max_buffered_bytes'"),
    (True, TypeError, "argument 'max_buffered_bytes'"),
    (0, ValueError, "argument 'max_buffered_bytes': 0 is out of range"),
    (-1, ValueError, "argument 'max_buffered_bytes': -1 is out of range"),
    (2**64, ValueError, "is out of range"),
])
def test_a_bound_on_unread_events_is_a_positive_count(value, error, message):
    with pytest.raises(error, match=message):
        velquin.Runner(max_buffered_bytes=value)


# Each way a caller goes on from an unread session: read it all, wait for the outcome,
# cancel. Before any of them, the agent is held back on its writes.
ENDINGS = ["read", "wait", "cancel"]


@pytest.mark.parametrize("ending", ENDINGS)
def test_an_unread_session_past_its_bound_holds_the_agent_back(marking_agent, tmp_path, ending):
    import time
    runner = velquin.Runner(executable=marking_agent, max_buffered_bytes=256 * 1024)
    with runner.start(Request(prompt="p"), keep_events=False) as session:
        first = next(iter(session))
        assert first.type == "thread.started"
        time.sleep(1)
        assert not (tmp_path / "done").exists(), "the agent printed everything unread"
        if ending == "read":
            assert sum(1 for _ in session) == BOUNDED_COUNT
            assert session.wait().error is None
        elif ending == "wait":
            outcome = session.wait()
            assert outcome.error is None and outcome.result.final_message == "x" * 1000
        else:
            session.cancel()
            assert session.wait().error.kind == "cancelled"


@pytest.mark.parametrize("backend", ["asyncio", "trio"])
def test_an_async_wait_lifts_the_bound(marking_agent, backend):
    anyio = pytest.importorskip("anyio")
    if backend == "trio":
        pytest.importorskip("trio")
    import velquin.aio

    async def scenario() -> None:
        runner = velquin.aio.AsyncRunner(executable=marking_agent, max_buffered_bytes=256 * 1024)
        session = await runner.start(Request(prompt="p"))
        async with session:
            outcome = await session.wait()
        assert outcome.error is None
        assert len(outcome.result.events) == BOUNDED_COUNT + 1

    anyio.run(scenario, backend=backend)


GROUP_ENDINGS = ["read", "wait", "as_completed", "cancel"]


@pytest.mark.parametrize("ending", GROUP_ENDINGS)
def test_an_unread_group_past_its_bound_holds_its_members_back(marking_agent, tmp_path, ending):
    import time
    runner = velquin.Runner(executable=marking_agent, max_buffered_bytes=256 * 1024)
    members = 2
    with runner.run_many([Request(prompt="p")] * members, max_concurrent=members, keep_events=False) as group:
        first = next(iter(group))
        assert first.event.type == "thread.started"
        time.sleep(1)
        assert not (tmp_path / "done").exists(), "a member printed everything unread"
        if ending == "read":
            assert sum(1 for _ in group) == members * (BOUNDED_COUNT + 1) - 1
            assert all(result.error is None for result in group.wait())
        elif ending == "wait":
            results = group.wait()
            assert [result.error for result in results] == [None] * members
            assert all(result.result.final_message == "x" * 1000 for result in results)
        elif ending == "as_completed":
            finished = list(group.as_completed())
            assert sorted(index for index, _ in finished) == list(range(members))
            assert all(result.error is None for _, result in finished)
        else:
            group.cancel()
            assert all(result.error.kind == "cancelled" for result in group.wait())
