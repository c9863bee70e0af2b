"""velquin.Runner's blocking calls: time limits, Ctrl-C, context managers, the finished
signal of batches, pid/argv and logging."""

from __future__ import annotations

import logging
import math
import os
import signal
from pathlib import Path
from typing import Any, Callable

import pytest

import velquin
from processes import process_gone
from stubborn import PATIENCE, eventually, sigint_when, started_pids, write_stubborn_agent
from velquin import Request

pytestmark = pytest.mark.timeout(120)


@pytest.fixture
def stubborn(stubborn_dir: Path, tmp_path: Path) -> velquin.Runner:
    return velquin.Runner(executable=write_stubborn_agent(tmp_path))


def all_gone(directory: Path) -> bool:
    return all(process_gone(pid) for pid in started_pids(directory))


def some_started(directory: Path, count: int = 1) -> Callable[[], bool]:
    return lambda: len(started_pids(directory)) >= count


HANG = Request(prompt="hang")


# ---- Bad time limits --------------------------------------------------------------------

BAD_TIMEOUTS = [(-1, ValueError), (-0.001, ValueError), (math.nan, ValueError),
                ("1", TypeError), (True, TypeError)]

CALLS_WITH_TIMEOUT = {
    "run": lambda runner, t: runner.run(HANG, timeout=t),
    "run_many": lambda runner, t: runner.run_many([HANG], timeout=t),
    "Session.wait": lambda runner, t: runner.start(Request(prompt="events 0")).wait(timeout=t),
    "Session.next_event": lambda runner, t: runner.start(Request(prompt="events 0")).next_event(timeout=t),
    "Group.wait": lambda runner, t: runner.run_many([Request(prompt="events 0")]).wait(timeout=t),
    "Group.next_event": lambda runner, t: runner.run_many([Request(prompt="events 0")]).next_event(timeout=t),
    "Group.as_completed": lambda runner, t: next(runner.run_many([Request(prompt="events 0")]).as_completed(timeout=t)),
}


@pytest.mark.parametrize("call", CALLS_WITH_TIMEOUT.values(), ids=CALLS_WITH_TIMEOUT.keys())
@pytest.mark.parametrize("value, error", BAD_TIMEOUTS, ids=["-1", "-tiny", "nan", "str", "bool"])
def test_bad_timeouts_are_refused(stubborn, stubborn_dir, call, value, error):
    with pytest.raises(error):
        call(stubborn, value)
    # run and run_many refuse before starting anything.
    assert started_pids(stubborn_dir, "hang") == []


# ---- Run time limits and wait time limits -------------------------------------------------

def test_run_timeout_cancels_the_run_and_carries_its_outcome(stubborn, stubborn_dir):
    with pytest.raises(velquin.RunTimeout) as raised:
        stubborn.run(HANG, timeout=0.2)
    assert isinstance(raised.value, TimeoutError)
    outcome = raised.value.outcome
    assert outcome.error.kind == "cancelled" and outcome.result.run_id
    assert all_gone(stubborn_dir)


def test_a_run_within_its_limit_returns_its_outcome(stubborn):
    outcome = stubborn.run(Request(prompt="events 2"), timeout=PATIENCE)
    assert outcome.error is None and len(outcome.result.events) == 4


def test_run_many_timeout_cancels_the_batch_and_carries_every_result(stubborn, stubborn_dir):
    group = stubborn.run_many([HANG, Request(prompt="events 1"), HANG], max_concurrent=3,
                              timeout=0.3)
    with pytest.raises(velquin.RunTimeout) as raised:
        group.wait()
    results = raised.value.outcomes
    assert [r.index for r in results] == [0, 1, 2]
    assert [r.error.kind for r in (results[0], results[2])] == ["cancelled", "cancelled"]
    assert all_gone(stubborn_dir)


@pytest.mark.parametrize("consume", [list, lambda g: list(g.as_completed())], ids=["stream", "as_completed"])
def test_a_batch_that_keeps_talking_still_stops_at_its_limit(stubborn, stubborn_dir, consume):
    group = stubborn.run_many([Request(prompt="stream"), Request(prompt="events 1")], 2, timeout=0.5)
    with pytest.raises(velquin.RunTimeout) as raised:
        consume(group)
    assert len(raised.value.outcomes) == 2
    assert raised.value.outcomes[0].error.kind == "cancelled"
    assert all_gone(stubborn_dir)


WAIT_TIMEOUTS = {
    "Session.wait": lambda runner: runner.start(HANG).wait(timeout=0.05),
    "Session.next_event": lambda runner: (lambda s: (s.next_event(), s.next_event(timeout=0.05)))(runner.start(HANG)),
    "Group.wait": lambda runner: runner.run_many([HANG]).wait(timeout=0.05),
    "Group.as_completed": lambda runner: list(runner.run_many([HANG]).as_completed(timeout=0.05)),
    "Group.next_event": lambda runner: (lambda g: (g.next_event(), g.next_event(timeout=0.05)))(runner.run_many([HANG])),
}


@pytest.mark.parametrize("call", WAIT_TIMEOUTS.values(), ids=WAIT_TIMEOUTS.keys())
def test_a_wait_timeout_only_raises_and_leaves_the_run_going(stubborn, stubborn_dir, call):
    with pytest.raises(TimeoutError) as raised:
        call(stubborn)
    assert not isinstance(raised.value, velquin.RunTimeout)
    assert eventually(some_started(stubborn_dir))
    assert not any(process_gone(pid) for pid in started_pids(stubborn_dir))
    for pid in started_pids(stubborn_dir):
        os.kill(pid, signal.SIGKILL)


def test_a_timed_out_session_can_still_be_waited_for(stubborn):
    session = stubborn.start(HANG)
    with pytest.raises(TimeoutError):
        session.wait(timeout=0)
    session.cancel()
    assert session.wait(timeout=PATIENCE).error.kind == "cancelled"


# ---- Ctrl-C ----------------------------------------------------------------------------

def drain(iterable: Any) -> None:
    for _ in iterable:
        pass


INTERRUPTED_SESSION_CALLS = {
    "run": lambda runner, **kw: runner.run(HANG, **kw),
    "Session.wait": lambda runner, **kw: runner.start(HANG, **kw).wait(),
    "Session iteration": lambda runner, **kw: drain(runner.start(HANG, **kw)),
    "Session.next_event": lambda runner, **kw: (lambda s: [s.next_event(), s.next_event()])(runner.start(HANG, **kw)),
}

INTERRUPTED_GROUP_CALLS = {
    "Group.wait": lambda runner, **kw: runner.run_many([HANG, HANG], 2, **kw).wait(),
    "Group iteration": lambda runner, **kw: drain(runner.run_many([HANG, HANG], 2, **kw)),
    "Group finished stream": lambda runner, **kw: drain(runner.run_many([HANG, HANG], 2, report_finished=True, **kw)),
    "Group.as_completed": lambda runner, **kw: drain(runner.run_many([HANG, HANG], 2, **kw).as_completed()),
}


@pytest.mark.parametrize("call", INTERRUPTED_SESSION_CALLS.values(), ids=INTERRUPTED_SESSION_CALLS.keys())
def test_ctrl_c_cancels_the_run_and_attaches_its_outcome(stubborn, stubborn_dir, call):
    with sigint_when(some_started(stubborn_dir)):
        with pytest.raises(KeyboardInterrupt) as raised:
            call(stubborn)
    assert raised.value.outcome.error.kind == "cancelled"
    assert all_gone(stubborn_dir)


@pytest.mark.parametrize("call", INTERRUPTED_GROUP_CALLS.values(), ids=INTERRUPTED_GROUP_CALLS.keys())
def test_ctrl_c_cancels_the_batch_and_attaches_every_result(stubborn, stubborn_dir, call):
    with sigint_when(some_started(stubborn_dir, 2)):
        with pytest.raises(KeyboardInterrupt) as raised:
            call(stubborn)
    assert [r.error.kind for r in raised.value.outcomes] == ["cancelled", "cancelled"]
    assert all_gone(stubborn_dir)


# (call, how many agents it starts): the interrupt waits for all of them, so that the
# test ends every agent it left going (a batch's second agent may start a little later).
UNCANCELLED_CALLS = {**{name: (call, 1) for name, call in INTERRUPTED_SESSION_CALLS.items()},
                     **{name: (call, 2) for name, call in INTERRUPTED_GROUP_CALLS.items()}}


@pytest.mark.parametrize("call, agents", UNCANCELLED_CALLS.values(), ids=UNCANCELLED_CALLS.keys())
def test_ctrl_c_without_cancel_leaves_the_runs_going(stubborn, stubborn_dir, call, agents):
    with sigint_when(some_started(stubborn_dir, agents)):
        with pytest.raises(KeyboardInterrupt) as raised:
            call(stubborn, cancel_on_interrupt=False)
    assert not hasattr(raised.value, "outcome") and not hasattr(raised.value, "outcomes")
    pids = started_pids(stubborn_dir)
    assert pids and not any(process_gone(pid) for pid in pids)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)


def test_ctrl_c_surfaces_inside_the_loop_body(stubborn, stubborn_dir):
    session = stubborn.start(HANG)
    seen = []
    with sigint_when(lambda: bool(seen)):
        try:
            for event in session:
                seen.append(event.type)
            where = "after the loop"
        except KeyboardInterrupt as interrupt:
            where = "inside the loop"
            outcome = interrupt.outcome
    assert where == "inside the loop" and seen == ["thread.started"]
    assert outcome.error.kind == "cancelled"
    assert all_gone(stubborn_dir)


def test_a_second_ctrl_c_during_the_cancel_is_not_swallowed(stubborn, stubborn_dir):
    # The agent ignores SIGTERM, so the cancel waits for the kill after the grace period;
    # the second Ctrl-C, sent once the agent got its SIGTERM, ends that wait at once.
    got_term = lambda: any(stubborn_dir.glob("*.term"))  # noqa: E731
    with sigint_when(some_started(stubborn_dir), then=got_term):
        with pytest.raises(KeyboardInterrupt) as raised:
            stubborn.run(Request(prompt="deaf"))
    assert isinstance(raised.value.__context__, KeyboardInterrupt)
    assert not hasattr(raised.value.__context__, "outcome")
    # The core still stops the agent on its own.
    assert eventually(lambda: all_gone(stubborn_dir))


def test_an_interrupt_during_start_up_leaves_nothing_behind(stubborn, stubborn_dir, tmp_path,
                                                             monkeypatch):
    # The exception lands right after the launch, before any wait: the moment at which a
    # plain call would lose the only handle on the agent.
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    stubborn.run(Request(prompt="events 0"))  # the runtime's own descriptors exist now
    launched = []

    def interrupted_log(agent: str, native: Any, request: Any) -> None:
        launched.append(native._pid())
        raise KeyboardInterrupt

    monkeypatch.setattr(velquin._runner, "log_start", interrupted_log)
    fds_before = set(os.listdir("/proc/self/fd"))
    with pytest.raises(KeyboardInterrupt) as raised:
        stubborn.run(Request(prompt="hang", output_schema='{"type": "object"}'))
    assert raised.value.outcome.error.kind == "cancelled"
    assert launched and process_gone(launched[0])
    assert list(temp.iterdir()) == []  # the schema file went with the run
    assert set(os.listdir("/proc/self/fd")) <= fds_before


# ---- Context managers -------------------------------------------------------------------

def test_leaving_a_session_block_cancels_and_waits(stubborn, stubborn_dir):
    with stubborn.start(HANG) as session:
        assert session.next_event().type == "thread.started"
    assert all_gone(stubborn_dir)
    assert session.wait().error.kind == "cancelled"


def test_an_exception_in_the_block_still_stops_the_runs(stubborn, stubborn_dir):
    with pytest.raises(RuntimeError):
        with stubborn.run_many([HANG, HANG], 2) as group:
            assert eventually(some_started(stubborn_dir, 2))
            raise RuntimeError("in the block")
    assert all_gone(stubborn_dir)
    assert [r.error.kind for r in group.wait()] == ["cancelled", "cancelled"]


def test_leaving_the_block_of_a_finished_run_keeps_its_outcome(stubborn):
    with stubborn.start(Request(prompt="events 1")) as session:
        events = list(session)
    assert len(events) == 3 and session.wait().error is None


# ---- Runs as they finish -----------------------------------------------------------------

MIXED = [Request(prompt="events 3"), Request(prompt="fail"), Request(prompt="echo", approval="sometimes"),
         Request(prompt="events 1")]


def test_as_completed_yields_every_run_once_including_rejected_ones(stubborn):
    finished = dict(stubborn.run_many(MIXED, max_concurrent=2).as_completed(timeout=PATIENCE))
    assert sorted(finished) == [0, 1, 2, 3]
    assert finished[0].error is None and finished[3].error is None
    assert finished[1].error.kind == "exit" and finished[1].error.code == 3
    assert finished[2].run_id == "" and finished[2].error is not None
    assert all(result.index == index for index, result in finished.items())


def test_finished_items_follow_each_runs_events(stubborn):
    items = list(stubborn.run_many(MIXED, max_concurrent=2, report_finished=True))
    finished_at = {item.index: position for position, item in enumerate(items)
                   if isinstance(item, velquin.RunFinished)}
    assert sorted(finished_at) == [0, 1, 2, 3]
    for position, item in enumerate(items):
        if isinstance(item, velquin.PyRunEvent):
            assert position < finished_at[item.index], f"event of run {item.index} after its finish"
    events_per_run = [sum(1 for i in items if isinstance(i, velquin.PyRunEvent) and i.index == n)
                      for n in range(4)]
    assert events_per_run == [5, 1, 0, 3]
    assert items[finished_at[1]].outcome.error.kind == "exit"


def test_batches_without_any_started_run_end_at_once(stubborn):
    rejected = [Request(), Request(prompt="x", approval="sometimes")]
    items = list(stubborn.run_many(rejected, report_finished=True, timeout=PATIENCE))
    assert sorted(item.index for item in items) == [0, 1]
    assert all(isinstance(item, velquin.RunFinished) for item in items)
    assert list(stubborn.run_many([], report_finished=True)) == []
    assert list(stubborn.run_many([]).as_completed()) == []
    assert stubborn.run_many([]).wait(timeout=PATIENCE) == []


def test_without_report_finished_the_stream_is_the_native_one(stubborn):
    items = list(stubborn.run_many(MIXED, max_concurrent=2))
    assert all(isinstance(item, velquin.PyRunEvent) for item in items) and len(items) == 9


# ---- pid, argv and logging --------------------------------------------------------------

def test_pid_and_argv_name_the_agent(stubborn, stubborn_dir, tmp_path):
    with stubborn.start(HANG) as session:
        assert eventually(some_started(stubborn_dir))
        assert started_pids(stubborn_dir) == [session.pid]
        assert session.argv[0] == str(tmp_path / "stubborn_agent")
        assert "exec" in session.argv and "--json" in session.argv
    failed = stubborn.start(Request())  # rejected: no prompt
    assert failed.pid is None and failed.argv == []


def test_the_library_prints_nothing_by_default():
    handlers = logging.getLogger("velquin").handlers
    assert all(isinstance(handler, logging.NullHandler) for handler in handlers)


def test_runs_are_logged_at_start_and_end(stubborn, caplog, tmp_path):
    caplog.set_level(logging.DEBUG, logger="velquin")
    session = stubborn.start(Request(prompt="events 2", dir=str(tmp_path)))
    outcome = session.wait()
    start, end = [r for r in caplog.records if r.name == "velquin"]
    assert (start.levelno, end.levelno) == (logging.DEBUG, logging.INFO)
    assert start.pid == session.pid and start.argv == session.argv
    assert start.agent == "codex" and start.cwd == str(tmp_path) and start.run_id == session.id
    assert end.status == "ok" and end.event_count == 4 == len(outcome.result.events)
    assert end.duration >= 0 and str(session.pid) in start.getMessage()

    caplog.clear()
    stubborn.run(Request(prompt="fail"))
    assert [r for r in caplog.records if r.levelno == logging.INFO][0].status == "exit (exit code 3)"


def test_no_temp_files_or_descriptors_pile_up_over_interrupted_runs(stubborn, stubborn_dir,
                                                                     tmp_path, monkeypatch):
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setenv("TMPDIR", str(temp))
    stubborn.run(Request(prompt="events 0"))  # the runtime's own descriptors exist now
    fds_before = len(os.listdir("/proc/self/fd"))
    for round_ in range(3):
        with sigint_when(lambda: len(started_pids(stubborn_dir, "hang")) > round_):
            with pytest.raises(KeyboardInterrupt):
                stubborn.run(Request(prompt="hang", output_schema="{}"))
    assert all_gone(stubborn_dir)
    assert len(os.listdir("/proc/self/fd")) <= fds_before
    assert list(temp.iterdir()) == []
