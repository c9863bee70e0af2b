"""Runs of the real agent programs, driven through _velquin against a mock model server:
what the model says, does and fails with must come back as the same events and results
for every pinned version of every agent."""

from __future__ import annotations

import json

import pytest

from live_agents import LIVE_TIMEOUT
from mock_http import Fail, RunShell, Say, Structured

pytestmark = LIVE_TIMEOUT

# What one model reply costs in the mocks: 11 input tokens (3 of them cached), 7 output.
# Codex counts cached tokens inside its input tokens, Claude Code beside them, so their
# totals differ.
ONE_REPLY_TOTAL = {"codex": 11 + 7, "claude": 11 + 7 + 3}


def test_plain_run_returns_message_thread_and_usage(live):
    live.script.add(Say("hello from the mock"))
    outcome = live.runner().run(live.request("say hello"))

    assert outcome.error is None, outcome.result.stderr
    result = outcome.result
    assert result.final_message == "hello from the mock"
    # The id the run reports is the one the agent sent to the model with its request.
    assert result.thread_id and live.mock.session_ids() == [result.thread_id]
    assert "say hello" in json.dumps(live.mock.model_requests()[0])
    types = [event.type for event in result.events]
    assert types[0] == "thread.started" and types[-1] == "turn.completed", types
    assert all(event.thread_id == result.thread_id for event in result.events)
    usage = result.usage
    assert (usage.input_tokens, usage.cached_input_tokens, usage.output_tokens) == (11, 3, 7)


def test_usage_total_counts_every_token(live):
    live.script.add(Say("counted"))
    outcome = live.runner().run(live.request("count"))
    assert outcome.error is None, outcome.result.stderr
    assert outcome.result.usage.total_tokens == ONE_REPLY_TOTAL[live.pinned.agent]


SHELL_CASES = [
    # (case, command, may run commands, output that proves it ran, file it writes)
    ("read-only command, default permissions", "echo live-shell-$((6 * 7))", False,
     "live-shell-42", None),
    ("writing command, permissions bypassed", "touch written.txt && echo wrote", True,
     "wrote", "written.txt"),
]


@pytest.mark.parametrize("command, may_run_commands, output, written",
                         [case[1:] for case in SHELL_CASES], ids=[c[0] for c in SHELL_CASES])
def test_shell_command_the_model_asks_for(live, command, may_run_commands, output, written):
    live.script.add(RunShell(command), Say("ran it"))
    outcome = live.runner().run(live.request("run the command",
                                             may_run_commands=may_run_commands))

    assert outcome.error is None, outcome.result.stderr
    items = [e.item for e in outcome.result.events
             if e.item is not None and e.item.type == "command_execution"]
    started, completed = items[0], items[-1]
    assert [item.status for item in items] == ["in_progress", "completed"]
    assert started.id == completed.id and command in completed.command
    assert completed.aggregated_output.strip() == output
    assert completed.exit_code == 0
    if written:
        assert (live.workdir / written).exists()
    # The command's output went back to the model, which then ended the turn.
    assert output in json.dumps(live.mock.model_requests()[1])
    assert outcome.result.final_message == "ran it"


@pytest.mark.parametrize("status", [400, 500])
def test_api_error_ends_the_run_with_the_agents_error(live, status):
    live.script.add(Fail(status, "the mock refuses"))
    outcome = live.runner().run(live.request("say hello"))

    agent = live.pinned.agent
    error = outcome.error
    assert error is not None and error.kind == agent, outcome.result.stderr
    assert error.message.startswith(f"{agent} turn failed: ")
    if status == 400:  # a client error passes the API's own message on
        assert "the mock refuses" in error.message
    assert outcome.result.events[-1].type == "turn.failed"
    assert outcome.result.events[-1].error in error.message


SCHEMA = {"type": "object", "properties": {"answer": {"type": "integer"}},
          "required": ["answer"], "additionalProperties": False}


def test_output_schema_reaches_the_model_and_shapes_the_answer(live):
    live.script.add(Structured({"answer": 42}))
    outcome = live.runner().run(live.request("answer", output_schema=json.dumps(SCHEMA)))

    assert outcome.error is None, outcome.result.stderr
    assert live.mock.requested_schemas()[0] == SCHEMA
    assert json.loads(outcome.result.final_message) == {"answer": 42}


def test_resume_continues_the_first_runs_thread(live):
    live.script.add(Say("first answer"), Say("second answer"))
    runner = live.runner()
    first = runner.run(live.request("first question", persistent=True))
    assert first.error is None, first.result.stderr
    thread_id = first.result.thread_id

    second = runner.run(live.request("second question", persistent=True, resume_id=thread_id))

    assert second.error is None, second.result.stderr
    assert second.result.final_message == "second answer"
    assert second.result.thread_id == thread_id
    assert live.mock.session_ids() == [thread_id, thread_id]
    # The resumed conversation carries the first exchange to the model.
    history = json.dumps(live.mock.model_requests()[1])
    assert "first question" in history and "first answer" in history
