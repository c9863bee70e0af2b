"""Runs, sessions and groups against the stand-in agent: what comes back, and how
failures before and during a run are returned rather than raised."""

from __future__ import annotations

import json
import os
import signal
import textwrap

import pytest

import _velquin
import velquin
from processes import process_gone, write_python_agent
from stubborn import eventually
from velquin import Request

pytestmark = pytest.mark.timeout(120)


def test_run_returns_the_whole_outcome(runner):
    outcome = runner.run(Request(prompt="echo hello"))
    assert outcome.error is None
    result = outcome.result
    assert result.run_id.startswith("run-")
    assert result.thread_id == "thread-1"
    assert result.final_message == "echo hello"
    assert [e.type for e in result.events] == [
        "thread.started", "turn.started", "item.completed", "turn.completed"]
    assert all(e.run_id == result.run_id and e.thread_id == "thread-1" for e in result.events)
    assert (result.usage.input_tokens, result.usage.output_tokens) == (7, 3)
    assert result.usage.model_usage == {}
    assert 0 < result.started_at_ms <= result.finished_at_ms
    message = result.events[2]
    assert message.item.type == "agent_message" and message.item.text == "echo hello"
    assert message.item.exit_code is None and message.item.status == ""
    assert message.usage is None and message.error is None
    assert result.events[3].usage.total_tokens == 10


def test_items_file_changes_and_model_usage(runner):
    outcome = runner.run(Request(prompt="rich"))
    assert outcome.error is None
    command, edit = (event.item for event in outcome.result.events[2:4])
    assert (command.type, command.command, command.exit_code) == ("command_execution", "true", 0)
    assert command.status == "completed" and '"exit_code": 0' in command.raw
    assert [(c.path, c.kind) for c in edit.changes] == [("a.txt", "add"), ("b.txt", "update")]
    usage = outcome.result.usage
    models = usage.model_usage
    assert list(models) == ["m1"] and models is not usage.model_usage
    assert (models["m1"].input_tokens, models["m1"].cost_usd) == (5, 0.25)
    assert (usage.total_cost_usd, models["m1"].output_tokens) == (0.25, 0)


@pytest.mark.parametrize("prompt, kind, message, line", [
    ("fail", "codex", "codex turn failed: boom", None),
    ("garbage", "decode", "decode agent JSONL line 3: ", 3),
])
def test_agent_and_decode_failures(runner, prompt, kind, message, line):
    outcome = runner.run(Request(prompt=prompt))
    error = outcome.error
    assert error.kind == kind and error.message.startswith(message)
    assert (error.line, error.code, error.stderr) == (line, None, None)
    last = outcome.result.events[-1]
    assert last.error == ("boom" if kind == "codex" else None)


def test_values_are_fresh_on_every_read_and_read_only(runner):
    outcome = runner.run(Request(prompt="echo hi"))
    assert outcome.result is not outcome.result
    events = outcome.result.events
    assert events is not outcome.result.events
    events.clear()
    assert len(outcome.result.events) == 4
    item = outcome.result.events[2].item
    assert item.changes is not item.changes and item.receiver_thread_ids == []
    with pytest.raises(AttributeError):
        outcome.result = None
    with pytest.raises(AttributeError):
        item.text = "changed"
    # A nested object outlives the objects it was read from.
    del outcome, events
    assert item.text == "echo hi"


@pytest.mark.parametrize("stderr_limit, stderr", [(None, "stand-in failing on purpose\n"),
                                                  (0, "")])
def test_exit_status_is_a_returned_error(agent, stderr_limit, stderr):
    runner = _velquin.Runner(executable=agent, stderr_limit=stderr_limit)
    outcome = runner.run(Request(prompt="exit 3"))
    error = outcome.error
    assert (error.kind, error.message, error.code) == ("exit", "agent exited with code 3", 3)
    assert error.stderr == stderr and error.line is None
    assert outcome.result.stderr == stderr and outcome.result.run_id.startswith("run-")


def test_missing_prompt_fails_before_starting(runner):
    outcome = runner.run(Request())
    assert (outcome.error.kind, outcome.error.message) == (
        "promptRequired", "velquin: prompt or stdin is required")
    assert outcome.result.run_id == "" and outcome.result.usage.total_cost_usd == 0.0


@pytest.mark.parametrize("request_, kind, message", [
    # A NUL was refused only by the launcher, as a process failure naming no field.
    (Request(prompt="echo", model="gpt\0evil"), "invalidRequest",
     "request field 'model': 'gpt\\x00evil' contains a NUL character"),
    (Request(prompt="echo", env={"A=B": "1"}), "process",
     "agent process error: environment variable name is empty or contains '='"),
], ids=["nul byte", "name with equals"])
def test_texts_exec_would_cut_or_misread_are_refused(runner, request_, kind, message):
    outcome = runner.run(request_)
    assert (outcome.error.kind, outcome.error.message) == (kind, message)
    assert outcome.result.run_id == ""


@pytest.mark.parametrize("request_", [Request(), Request(prompt="echo")],
                         ids=["rejected", "unstartable"])
def test_failed_session(runner, missing_executable, request_):
    if request_.prompt:
        runner = _velquin.Runner(executable=missing_executable)
    session = runner.start(request_)
    assert session.id == "" and session.thread_id() == ""
    assert session.next_event() is None and list(session) == []
    session.cancel()
    first, second = session.wait(), session.wait()
    assert first.error.kind == second.error.kind == (
        "process" if request_.prompt else "promptRequired")
    assert first.result.events == [] and first.result.finished_at_ms == 0.0


def test_session_streams_then_waits(runner):
    session = runner.start(Request(prompt="events 5"))
    assert iter(session) is session
    events = list(session)
    assert len(events) == 8 and events[0].type == "thread.started"
    # A closed stream stays closed.
    assert session.next_event() is None
    with pytest.raises(StopIteration):
        next(session)
    first, second = session.wait(), session.wait()
    assert first is not second
    assert [e.raw for e in first.result.events] == [e.raw for e in events]
    assert first.result.run_id == second.result.run_id == session.id
    assert session.thread_id() == first.result.thread_id == "thread-1"


def test_unread_session_still_collects_every_event(runner):
    session = runner.start(Request(prompt="events 300"))
    assert len(session.wait().result.events) == 303


def test_cancel_running_session(runner):
    session = runner.start(Request(prompt="hang"))
    assert session.next_event().type == "thread.started"
    assert session.thread_id() == "thread-1"
    session.cancel()
    outcome = session.wait()
    assert (outcome.error.kind, outcome.error.message) == ("cancelled", "agent run cancelled")
    assert (outcome.error.code, outcome.error.stderr, outcome.error.line) == (None, None, None)
    while session.next_event() is not None:
        pass
    session.cancel()
    assert session.wait().error.kind == "cancelled"


def test_cancel_after_finish_changes_nothing(runner):
    session = runner.start(Request(prompt="echo done"))
    before = session.wait()
    session.cancel()
    after = session.wait()
    assert before.error is None and after.error is None
    assert after.result.final_message == "echo done"


# Completes its turn or not, then exits 0 or stays, as its input says; it leaves a
# process holding its standard output for 30 s either way, so that a run whose agent
# exited is still draining that output when the test cancels it.
LINGERING = textwrap.dedent(
    """\
    import json, os, subprocess, sys, time

    turn, then = sys.stdin.read().split()
    holder = subprocess.Popen(["sleep", "30"])

    def emit(event):
        print(json.dumps(event), flush=True)

    emit({"type": "thread.started", "thread_id": "lingering"})
    emit({"type": "turn.started"})
    emit({"type": "item.completed",
          "item": {"id": "m", "type": "agent_message",
                   "text": json.dumps({"agent": os.getpid(), "holder": holder.pid})}})
    if turn == "complete":
        emit({"type": "turn.completed", "usage": {"input_tokens": 2, "output_tokens": 1}})
    if then == "stays":
        time.sleep(30)
    """
)

def still_going(session: velquin.Session) -> bool:
    try:
        session.wait(timeout=0)
    except TimeoutError:
        return True
    return False


CANCELS_AFTER_A_TURN = {
    # the agent's input, then how the cancelled run ends (None: as the agent ended it)
    "after the agent exited with its turn complete": ("complete exits", None),
    "while the agent still runs": ("complete stays", "cancelled"),
    "after the agent exited without completing its turn": ("open exits", "cancelled"),
}


@pytest.mark.parametrize("prompt, ends", CANCELS_AFTER_A_TURN.values(),
                         ids=CANCELS_AFTER_A_TURN.keys())
def test_a_cancel_after_the_agent_finished_keeps_its_outcome(tmp_path, prompt, ends):
    runner = velquin.Runner(write_python_agent(tmp_path / "lingering", LINGERING))
    session = runner.start(Request(prompt=prompt))
    message = next(event for event in session if event.type == "item.completed").item.text
    pids = json.loads(message)
    try:
        if prompt.endswith("exits"):
            # Reaped, not only exited: its supervisor reports the end as it reaps it.
            assert eventually(lambda: not os.path.exists(f"/proc/{pids['agent']}"))  # a hang catcher
            if not still_going(session):
                pytest.skip("the drain of the agent's output ended before the test could cancel")
        session.cancel()
        outcome = session.wait()
    finally:
        if not process_gone(pids["holder"]):
            os.kill(pids["holder"], signal.SIGKILL)  # started by our stand-in
    assert (outcome.error.kind if outcome.error else None) == ends
    if ends is None:
        assert outcome.result.final_message == message
        assert [event.type for event in outcome.result.events] == [
            "thread.started", "turn.started", "item.completed", "turn.completed"]


def test_run_many_translates_indexes_around_rejected_requests(runner):
    reqs = [Request(prompt="events 2"), Request(prompt="echo", approval="sometimes"),
            Request(prompt="events 3")]
    group = runner.run_many(reqs, max_concurrent=0)
    assert iter(group) is group
    events = list(group)
    assert group.next_event() is None
    results = group.wait()
    assert [r.index for r in results] == [0, 1, 2]
    rejected = results[1]
    assert (rejected.run_id, rejected.result) == ("", None)
    assert (rejected.error.kind, rejected.error.message) == (
        "invalidRequest", "unknown approval policy: sometimes")
    assert {e.index for e in events} == {0, 2}
    for event in events:
        assert event.run_id == results[event.index].run_id == event.event.run_id
    assert [len(results[i].result.events) for i in (0, 2)] == [5, 6]
    assert results[0].error is None and results[0].result.run_id != results[2].result.run_id
    assert [r.index for r in group.wait()] == [0, 1, 2]


def test_run_many_reports_each_failure_in_its_own_result(runner, missing_executable):
    reqs = [Request(prompt="exit 2"), Request(), Request(prompt="echo fine")]
    results = runner.run_many(reqs, max_concurrent=2).wait()
    assert [r.error.kind if r.error else None for r in results] == [
        "exit", "promptRequired", None]
    assert results[0].result.stderr.startswith("stand-in failing")
    assert results[1].result is None and results[1].run_id == ""
    assert results[2].result.final_message == "echo fine"


def test_run_many_empty(runner):
    group = runner.run_many([])
    assert group.next_event() is None and group.wait() == []


def test_group_cancel_stops_running_and_pending(runner):
    group = runner.run_many([Request(prompt="hang")] * 3, max_concurrent=1, event_buffer=0)
    first = group.next_event()
    assert first.index == 0 and first.event.type == "thread.started"
    group.cancel()
    while group.next_event() is not None:
        pass
    results = group.wait()
    assert [r.error.kind for r in results] == ["cancelled"] * 3
    assert results[0].result is not None and results[0].run_id == first.run_id
    # Requests never launched have no run at all; one whose permit came after the cancel
    # may still have been launched and then stopped at once.
    assert results[2].result is None and results[2].run_id == ""
