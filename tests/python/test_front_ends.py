"""Every front end keeps the same rules: the blocking and the async runner take the same
time limits on the same calls, a batch's finished items follow their runs' events in
both, and an async session answers whichever event loop awaits it."""

from __future__ import annotations

import asyncio
import inspect
from pathlib import Path
from typing import Any, List

import pytest

import velquin
import velquin.aio
from processes import process_gone
from stubborn import PATIENCE, started_pids, write_stubborn_agent
from velquin import Request

anyio = pytest.importorskip("anyio")

pytestmark = pytest.mark.timeout(120)

HANG = Request(prompt="hang")


@pytest.fixture
def agent(stubborn_dir: Path, tmp_path: Path) -> str:
    return write_stubborn_agent(tmp_path)


def all_gone(directory: Path) -> bool:
    return all(process_gone(pid) for pid in started_pids(directory))


# ---- The same signature on every front end -------------------------------------------

BLOCKING_CALLS = {
    "start": (velquin.Runner.start, velquin.aio.AsyncRunner.start),
    "run": (velquin.Runner.run, velquin.aio.AsyncRunner.run),
    "run_many": (velquin.Runner.run_many, velquin.aio.AsyncRunner.run_many),
    "Session.wait": (velquin.Session.wait, velquin.aio.AsyncSession.wait),
    "Session.next_event": (velquin.Session.next_event, velquin.aio.AsyncSession.next_event),
    "Group.wait": (velquin.Group.wait, velquin.aio.AsyncGroup.wait),
    "Group.next_event": (velquin.Group.next_event, velquin.aio.AsyncGroup.next_event),
    "Group.as_completed": (velquin.Group.as_completed, velquin.aio.AsyncGroup.as_completed),
}


@pytest.mark.parametrize("blocking, awaitable", BLOCKING_CALLS.values(), ids=BLOCKING_CALLS.keys())
def test_blocking_and_async_calls_take_the_same_arguments(blocking, awaitable):
    parameters = inspect.signature(blocking).parameters
    assert "timeout" in parameters
    assert list(parameters.values()) == list(inspect.signature(awaitable).parameters.values())


def test_every_runner_takes_the_same_options():
    assert inspect.signature(velquin.Runner) == inspect.signature(velquin.aio.AsyncRunner)
    with pytest.raises(TypeError, match="unexpected runner option 'agnet'"):
        velquin.Runner(agnet="codex")  # type: ignore[call-arg]
    with pytest.raises(ValueError, match="unknown agent 'gemini'"):
        velquin.aio.AsyncRunner(agent="gemini")  # type: ignore[typeddict-item]


def test_the_program_may_still_come_first_as_the_native_runner_takes_it():
    program = str(Path(__file__).resolve().parents[2] / "examples" / "stand_in_codex.py")
    request = Request(prompt="hi")
    outcomes = [velquin.Runner(program).run(request, timeout=60),
                asyncio.run(velquin.aio.AsyncRunner(program).run(request, timeout=60))]
    assert [outcome.error for outcome in outcomes] == [None, None]


# ---- A run's time limit given at start ------------------------------------------------

def test_a_started_run_stops_at_its_limit_in_whichever_wait(agent, stubborn_dir):
    # Long enough for the stand-in to start on a loaded machine: the limit must run out in
    # the wait below, not before the first event.
    session = velquin.Runner(executable=agent).start(HANG, timeout=1.5)
    assert session.next_event(timeout=PATIENCE).type == "thread.started"
    with pytest.raises(velquin.RunTimeout) as raised:
        session.wait()
    assert raised.value.outcome.error.kind == "cancelled"
    assert all_gone(stubborn_dir)
    assert session.wait(timeout=0).error.kind == "cancelled"  # a finished run just answers


async def test_an_async_started_run_stops_at_its_limit(agent, stubborn_dir):
    session = await velquin.aio.AsyncRunner(executable=agent).start(HANG, timeout=0.3)
    with pytest.raises(velquin.RunTimeout) as raised:
        async for _ in session:
            pass
    assert raised.value.outcome.error.kind == "cancelled"
    await session.aclose()
    assert all_gone(stubborn_dir)


async def test_an_async_batch_stops_at_its_limit_and_carries_every_result(agent, stubborn_dir):
    runner = velquin.aio.AsyncRunner(executable=agent)
    group = runner.run_many([HANG, Request(prompt="events 1"), HANG], 3, timeout=0.3)
    with pytest.raises(velquin.RunTimeout) as raised:
        await group.wait()
    results = raised.value.outcomes
    assert [r.index for r in results] == [0, 1, 2]
    assert [results[0].error.kind, results[2].error.kind] == ["cancelled", "cancelled"]
    assert all_gone(stubborn_dir)


async def test_async_waits_have_time_limits_that_leave_the_run_going(agent, stubborn_dir):
    runner = velquin.aio.AsyncRunner(executable=agent)
    async with await runner.start(HANG) as session:
        assert (await session.next_event()).type == "thread.started"
        with pytest.raises(TimeoutError):
            await session.next_event(timeout=0.05)
        with pytest.raises(TimeoutError):
            await session.wait(timeout=0.05)
        assert session.native._wait(0) is None  # still running
    async with runner.run_many([HANG]) as group:
        with pytest.raises(TimeoutError):
            await group.wait(timeout=0.05)
        with pytest.raises(TimeoutError):
            async for _ in group.as_completed(timeout=0.05):
                pass
        assert group.native._wait(0) is None  # still running
    assert all_gone(stubborn_dir)


@pytest.mark.parametrize("anyio_backend", ["asyncio"])
async def test_a_closed_session_answers_without_taking_a_place_on_the_loop(agent, anyio_backend):
    runner = velquin.aio.AsyncRunner(executable=agent)
    async with await runner.start(Request(prompt="events 1")) as session:
        pass
    async with runner.run_many([Request(prompt="events 1")]) as group:
        pass
    hubs, loop = velquin.aio._AsyncioHub._hubs, asyncio.get_running_loop()
    assert loop not in hubs
    assert (await session.wait()).result.run_id == session.id
    assert all(isinstance(event, velquin.PyEvent) for event in [e async for e in session])
    assert len(await group.wait()) == 1
    assert all(isinstance(item, velquin.PyRunEvent) for item in [i async for i in group])
    assert loop not in hubs


# ---- Iteration with a time limit ----------------------------------------------------------

def blocking_session_events(runner: velquin.Runner, timeout: float) -> List[Any]:
    with runner.start(HANG) as session:
        return list(session.events(timeout=timeout))


def blocking_group_events(runner: velquin.Runner, timeout: float) -> List[Any]:
    with runner.run_many([HANG, HANG], 2) as group:
        return list(group.events(timeout=timeout))


async def async_session_events(runner: velquin.aio.AsyncRunner, timeout: float) -> List[Any]:
    async with await runner.start(HANG) as session:
        return [event async for event in session.events(timeout=timeout)]


async def async_group_events(runner: velquin.aio.AsyncRunner, timeout: float) -> List[Any]:
    async with runner.run_many([HANG, HANG], 2) as group:
        return [item async for item in group.events(timeout=timeout)]


ITERATIONS = {
    "Session.events": (velquin.Runner, blocking_session_events),
    "Group.events": (velquin.Runner, blocking_group_events),
    "AsyncSession.events": (velquin.aio.AsyncRunner, async_session_events),
    "AsyncGroup.events": (velquin.aio.AsyncRunner, async_group_events),
}


@pytest.mark.parametrize("make, iterate", ITERATIONS.values(), ids=ITERATIONS.keys())
def test_an_iteration_time_limit_covers_the_whole_stream(agent, stubborn_dir, make, iterate):
    # The agents send thread.started, then nothing: the limit ends the iteration.
    runner = make(executable=agent)
    with pytest.raises(TimeoutError) as raised:
        outcome = iterate(runner, 0.3)
        if inspect.iscoroutine(outcome):
            asyncio.run(outcome)
    assert not isinstance(raised.value, velquin.RunTimeout)
    assert all_gone(stubborn_dir)  # the with block stopped them


# ---- Take order after a cancel ----------------------------------------------------------

async def read_async(group: Any) -> List[Any]:
    return [item async for item in group]


def items_after_a_cancel(runner: Any, read: Any) -> List[Any]:
    group = runner.run_many([HANG, Request(prompt="events 1")], 2, report_finished=True)
    group.cancel()
    return read(group)


@pytest.mark.parametrize("front_end", ["blocking", "asyncio"])
def test_a_cancelled_batch_still_reports_every_run_finished(agent, front_end):
    # The merged stream ends at the cancel; each run's finished item must still come,
    # after whatever events of its run were read.
    if front_end == "blocking":
        items = items_after_a_cancel(velquin.Runner(executable=agent), list)
    else:
        items = asyncio.run(_async_items_after_a_cancel(agent))
    finished = [item.index for item in items if isinstance(item, velquin.RunFinished)]
    assert sorted(finished) == [0, 1]
    last_finished = max(n for n, item in enumerate(items) if isinstance(item, velquin.RunFinished))
    assert all(isinstance(item, velquin.RunFinished) or n < last_finished
               for n, item in enumerate(items))


async def _async_items_after_a_cancel(agent: str) -> List[Any]:
    runner = velquin.aio.AsyncRunner(executable=agent)
    group = runner.run_many([HANG, Request(prompt="events 1")], 2, report_finished=True)
    group.cancel()
    return await read_async(group)


# ---- One session, two event loops --------------------------------------------------------

def test_a_session_answers_the_loop_that_awaits_it(agent, stubborn_dir):
    runner = velquin.aio.AsyncRunner(executable=agent)

    async def start_and_read_one() -> velquin.aio.AsyncSession:
        session = await runner.start(Request(prompt="events 2"))
        assert (await session.next_event()).type == "thread.started"
        return session

    async def finish(session: velquin.aio.AsyncSession) -> velquin.PyOutcome:
        with anyio.fail_after(PATIENCE):  # a hang catcher: a stale waker never wakes
            types = [event.type async for event in session]
            assert types == ["item.completed", "item.completed", "turn.completed"]
            return await session.wait()

    session = asyncio.run(start_and_read_one())
    assert asyncio.run(finish(session)).error is None
    # And a loop of the other library.
    trio = pytest.importorskip("trio")
    again = asyncio.run(start_and_read_one())
    assert trio.run(finish, again).error is None


def test_a_session_awaited_in_two_loops_at_once_says_so(agent):
    # A second loop cannot take the watch over while the first loop's task waits with it:
    # that task would never wake.
    import threading

    runner = velquin.aio.AsyncRunner(executable=agent)
    session = asyncio.run(runner.start(HANG))
    first_waits = threading.Event()
    outcomes: List[Any] = []

    async def wait_in_the_first_loop() -> None:
        waiting = asyncio.ensure_future(session.wait())
        while not session._watcher._waiting:
            await asyncio.sleep(0.001)
        first_waits.set()
        outcomes.append(await waiting)

    first = threading.Thread(target=asyncio.run, args=(wait_in_the_first_loop(),))
    first.start()
    assert first_waits.wait(PATIENCE)
    with pytest.raises(RuntimeError, match="another event loop") as raised:
        asyncio.run(session.wait())
    assert not hasattr(raised.value, "outcome")  # refused before it touched the run
    assert session.native._wait(0) is None
    session.cancel()
    first.join(PATIENCE)
    assert [outcome.error.kind for outcome in outcomes] == ["cancelled"]


@pytest.fixture(params=["asyncio", "trio"])
def anyio_backend(request: pytest.FixtureRequest) -> str:
    if request.param == "trio":
        pytest.importorskip("trio")
    return str(request.param)


for _name, _test in list(globals().items()):
    if _name.startswith("test_") and inspect.iscoroutinefunction(_test):
        globals()[_name] = pytest.mark.anyio(_test)
