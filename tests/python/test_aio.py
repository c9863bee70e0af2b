"""velquin.aio under asyncio and trio (through anyio): runs, streams, batches, and
cancellation at every await, which must stop and reap the agents before it goes on."""

from __future__ import annotations

import asyncio
import gc
import os
import signal
import sys
import threading
import weakref
from pathlib import Path
from typing import Any, Awaitable, Callable, List

import pytest

anyio = pytest.importorskip("anyio")

import velquin  # noqa: E402
import velquin.aio  # noqa: E402
from processes import descends_from_us, process_gone  # noqa: E402
from stubborn import PATIENCE, eventually, started_pids, write_stubborn_agent  # noqa: E402
from velquin import Request  # noqa: E402

pytestmark = [pytest.mark.anyio, pytest.mark.timeout(120)]

HANG = Request(prompt="hang")


@pytest.fixture(params=["asyncio", "trio"])
def anyio_backend(request: pytest.FixtureRequest) -> str:
    if request.param == "trio":
        pytest.importorskip("trio")
    return str(request.param)


@pytest.fixture
def runner(stubborn_dir: Path, tmp_path: Path) -> velquin.aio.AsyncRunner:
    return velquin.aio.AsyncRunner(executable=write_stubborn_agent(tmp_path))


def all_gone(directory: Path) -> bool:
    return all(process_gone(pid) for pid in started_pids(directory))


async def started(directory: Path, count: int) -> None:
    with anyio.fail_after(PATIENCE):  # a hang catcher
        while len(started_pids(directory)) < count:
            await anyio.sleep(0.005)


# ---- What works without cancellation ----------------------------------------------------

async def test_run_stream_and_wait(runner):
    outcome = await runner.run(Request(prompt="events 2"))
    assert outcome.error is None and len(outcome.result.events) == 4

    async with await runner.start(Request(prompt="events 3")) as session:
        types = [event.type async for event in session]
        outcome = await session.wait()
    assert types == ["thread.started"] + ["item.completed"] * 3 + ["turn.completed"]
    assert len(outcome.result.events) == 5 and session.pid and session.argv


MIXED = [Request(prompt="events 3"), Request(prompt="fail"),
         Request(prompt="echo", approval="sometimes"), Request(prompt="events 1")]


async def test_batch_stream_with_finished_items_and_as_completed(runner):
    async with runner.run_many(MIXED, max_concurrent=2, report_finished=True) as group:
        items = [item async for item in group]
        results = await group.wait()
    finished_at = {item.index: n for n, item in enumerate(items) if isinstance(item, velquin.RunFinished)}
    assert sorted(finished_at) == [0, 1, 2, 3]
    for n, item in enumerate(items):
        if isinstance(item, velquin.PyRunEvent):
            assert n < finished_at[item.index]
    assert [r.index for r in results] == [0, 1, 2, 3]

    finished = {index: result async for index, result in runner.run_many(MIXED, 2).as_completed()}
    assert sorted(finished) == [0, 1, 2, 3] and finished[1].error.code == 3


async def test_runs_that_never_start_end_at_once(runner, tmp_path):
    # No event and no process ever signals these: the watch itself must answer.
    assert (await runner.run(Request())).error.kind == "promptRequired"
    session = await velquin.aio.AsyncRunner(executable=str(tmp_path / "missing")).start(HANG)
    assert [event async for event in session] == []
    assert (await session.wait()).error.kind == "process" and session.pid is None
    rejected = [Request(), Request(prompt="x", approval="sometimes")]
    assert [item async for item in runner.run_many(rejected, report_finished=True)] != []
    assert [r.error is not None for r in await runner.run_many(rejected).wait()] == [True, True]
    assert sorted([i async for i, _ in runner.run_many(rejected).as_completed()]) == [0, 1]
    assert [item async for item in runner.run_many([])] == []


async def test_run_timeout_cancels_and_carries_the_outcome(runner, stubborn_dir):
    with pytest.raises(velquin.RunTimeout) as raised:
        await runner.run(HANG, timeout=0.2)
    assert raised.value.outcome.error.kind == "cancelled"
    assert all_gone(stubborn_dir)
    for bad in (-1, float("nan")):
        with pytest.raises(ValueError):
            await runner.run(HANG, timeout=bad)


# ---- Cancellation at every await ----------------------------------------------------------

async def drain(iterable: Any) -> None:
    async for _ in iterable:
        pass


async def next_twice(session: Any) -> None:
    await session.next_event()
    await session.next_event()


CANCELLED_AWAITS: dict[str, tuple[int, Callable[[Any], Awaitable[Any]]]] = {
    "run": (1, lambda r: r.run(HANG)),
    "run with a time limit": (1, lambda r: r.run(HANG, timeout=PATIENCE)),
    "start then wait": (1, lambda r: _then(r.start(HANG), lambda s: s.wait())),
    "start then iterate": (1, lambda r: _then(r.start(HANG), drain)),
    "start then next_event": (1, lambda r: _then(r.start(HANG), next_twice)),
    "group wait": (2, lambda r: r.run_many([HANG, HANG], 2).wait()),
    "group iteration": (2, lambda r: drain(r.run_many([HANG, HANG], 2))),
    "group finished stream": (2, lambda r: drain(r.run_many([HANG, HANG], 2, report_finished=True))),
    "group as_completed": (2, lambda r: drain(r.run_many([HANG, HANG], 2).as_completed())),
    "inside a session block": (1, lambda r: _then(r.start(HANG), _sleep_in_block)),
    "inside a group block": (2, lambda r: _sleep_in_block(r.run_many([HANG, HANG], 2))),
}


async def _then(starting: Awaitable[Any], after: Callable[[Any], Awaitable[Any]]) -> Any:
    return await after(await starting)


async def _sleep_in_block(managed: Any) -> None:
    async with managed:
        await anyio.sleep_forever()


@pytest.mark.parametrize("agents, waiting", CANCELLED_AWAITS.values(), ids=CANCELLED_AWAITS.keys())
async def test_cancelling_at_an_await_stops_and_reaps_the_agents(runner, stubborn_dir, agents, waiting):
    with anyio.fail_after(PATIENCE):
        async with anyio.create_task_group() as tasks:
            async def cancel_once_started() -> None:
                await started(stubborn_dir, agents)
                tasks.cancel_scope.cancel()

            tasks.start_soon(cancel_once_started)
            await waiting(runner)
    # Cancellation went on only after the agents were reaped: no waiting needed here.
    assert len(started_pids(stubborn_dir)) == agents and all_gone(stubborn_dir)


def stubborn_children() -> List[int]:
    """Live processes under ours, at any depth, that run the stubborn agent (an agent's
    supervisor is not always our own child)."""
    parents, commands = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                commands[int(entry)] = cmdline.read()
        except OSError:
            continue

    return [pid for pid, command in commands.items()
            if b"stubborn_agent" in command and descends_from_us(pid, parents)]


async def test_a_cancel_during_start_up_leaves_nothing_behind(runner, tmp_path, monkeypatch):
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    await runner.run(Request(prompt="events 0"))  # the runtime's own descriptors exist now
    descriptors = set(os.listdir("/proc/self/fd"))
    for _ in range(5):
        with anyio.CancelScope() as scope:
            scope.cancel()  # the launch's first await is cancelled (or, if it is done by
            # then, the wait in the block is)
            async with await runner.start(Request(prompt="hang", output_schema="{}")):
                await anyio.sleep_forever()
    assert stubborn_children() == []
    assert set(os.listdir("/proc/self/fd")) <= descriptors
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("anyio_backend", ["asyncio"])
async def test_asyncio_timeout_stops_the_agent(runner, stubborn_dir, anyio_backend):
    if sys.version_info < (3, 11):
        pytest.skip("asyncio.timeout is new in 3.11")
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            await runner.run(HANG)
    assert all_gone(stubborn_dir)


async def test_a_cancelled_wait_can_leave_the_run_going(runner, stubborn_dir):
    session = await runner.start(HANG, cancel_on_interrupt=False)
    with anyio.move_on_after(0.2):
        await session.wait()
    await started(stubborn_dir, 1)
    assert not any(process_gone(pid) for pid in started_pids(stubborn_dir))
    session.cancel()
    assert (await session.wait()).error.kind == "cancelled"


# ---- No thread per waiter, one descriptor per loop -------------------------------------

@pytest.mark.parametrize("anyio_backend", ["asyncio"])
async def test_idle_sessions_cost_no_thread_and_share_one_descriptor(runner, stubborn_dir, anyio_backend):
    await runner.run(Request(prompt="events 0"))  # the runtime's threads exist now
    threads = threading.active_count()
    hubs = velquin.aio._AsyncioHub._hubs
    loop = asyncio.get_running_loop()
    assert loop not in hubs  # nothing waits: the loop holds no descriptor
    count = 40
    sessions: List[velquin.aio.AsyncSession] = [await runner.start(HANG) for _ in range(count)]
    waiting = [asyncio.ensure_future(s.wait()) for s in sessions]
    await started(stubborn_dir, count)
    await asyncio.sleep(0)  # every wait has reached its await
    assert threading.active_count() == threads
    # One descriptor, watched once by the loop, for every session.
    hub = hubs[loop]
    assert {s._waker._hub for s in sessions} == {hub}
    descriptor = hub._fd
    assert os.readlink(f"/proc/self/fd/{descriptor}") == "anon_inode:[eventfd]"
    assert os.get_inheritable(descriptor) is False
    for session in sessions:
        session.cancel()
    outcomes = await asyncio.gather(*waiting)
    assert [o.error.kind for o in outcomes] == ["cancelled"] * count
    for session in sessions:
        await session.aclose()
    assert loop not in hubs  # given back once nothing waits with it
    assert all_gone(stubborn_dir)


# A loop closed with tasks still waiting (loop.close() without asyncio.run's cancelling
# first) never runs them again; once the loop and the task are dropped, the coroutine is
# collected unfinished. Either way the agents must stop as a cancel would stop them, and
# the coroutine must close without awaiting again.
LOOP_CLOSED = [
    # await (of CANCELLED_AWAITS), then the task and loop dropped and collected
    ("run", False),
    ("run", True),
    ("start then iterate", False),
    ("group wait", False),
    ("group wait", True),
    ("inside a session block", True),
]


@pytest.mark.parametrize("awaiting, collected", LOOP_CLOSED,
                         ids=[f"{a}{', collected' if c else ''}" for a, c in LOOP_CLOSED])
def test_closing_the_loop_under_a_pending_await_stops_the_agents(runner, stubborn_dir, monkeypatch,
                                                                  awaiting, collected):
    unraisable: List[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    agents, waiting = CANCELLED_AWAITS[awaiting]
    loop = asyncio.new_event_loop()
    task = loop.create_task(waiting(runner))
    loop.run_until_complete(started(stubborn_dir, agents))
    loop.close()
    if collected:
        coroutine = weakref.ref(task.get_coro())
        del task, loop
        gc.collect()
        assert coroutine() is None
    assert eventually(lambda: all_gone(stubborn_dir))  # PATIENCE only catches a hang
    assert [(u.exc_type, str(u.exc_value)) for u in unraisable] == []


def test_real_ctrl_c_under_asyncio_run_stops_the_agent(runner, stubborn_dir):
    # asyncio.run turns SIGINT into cancelling the main task: the agent is stopped and
    # reaped, and the KeyboardInterrupt reaches the caller.
    async def main() -> None:
        await runner.run(HANG)

    def interrupt_once_started() -> None:
        if wait_until_started():
            os.kill(os.getpid(), signal.SIGINT)

    def wait_until_started() -> bool:
        import time
        deadline = time.monotonic() + PATIENCE
        while not started_pids(stubborn_dir) and time.monotonic() < deadline:
            time.sleep(0.005)
        return bool(started_pids(stubborn_dir))

    helper = threading.Thread(target=interrupt_once_started, daemon=True)
    helper.start()
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(main())
    helper.join(PATIENCE)
    assert all_gone(stubborn_dir)
