"""Runs of the real Grok CLI (PyPI's grok-cli-bin), driven through _velquin and velquin
against the mock chat model.

Its streaming-json output shows the model's text and reasoning and how the turn ended,
but no tool calls: a shell command shows only in what it did and in what went back to the
model. A tool call that its permission mode does not allow ends the whole turn, which the
run reports as a failed turn."""

from __future__ import annotations

import json
import os

import pytest

import velquin
from live_agents import LIVE_TIMEOUT
from mock_http import Fail, RunShell, Say, Stall, Structured
from process_tree import agent_tree, find_run_root, tree_of, wait_until

pytestmark = LIVE_TIMEOUT

# A correct cancel ends the tree at once; this only bounds the wait for the kernel.
TREE_GONE_TIMEOUT = 10


def _final_types(outcome) -> list[str]:
    return [event.type for event in outcome.result.events if event.type != "text"]


def test_plain_run_returns_message_thread_and_usage(grok):
    grok.script.add(Say("hello from the mock"))
    outcome = grok.runner().run(grok.request("say hello"))

    assert outcome.error is None, outcome.result.stderr
    result = outcome.result
    assert result.final_message == "hello from the mock"
    assert result.thread_id
    assert _final_types(outcome) == ["thread.started", "item.completed", "turn.completed"]
    assert "say hello" in json.dumps(grok.mock.model_requests()[0])
    usage = result.usage
    # Input without the cached part, like Claude Code's; the program's own total.
    assert (usage.input_tokens, usage.cached_input_tokens, usage.output_tokens,
            usage.total_tokens) == (8, 3, 7, 18)


def test_the_velquin_package_drives_it_too(grok):
    grok.script.add(Say("through the package"))
    runner = velquin.Runner(agent="grok", executable=grok.program, env=grok.env())
    outcome = runner.run(grok.request("say something"), timeout=60)
    assert outcome.error is None, outcome.result.stderr
    assert outcome.result.final_message == "through the package"


def test_shell_command_runs_and_its_output_reaches_the_model(grok):
    grok.script.add(RunShell("touch written.txt && echo wrote-it"), Say("ran it"))
    outcome = grok.runner().run(grok.request("run the command", may_run_commands=True))

    assert outcome.error is None, outcome.result.stderr
    assert (grok.workdir / "written.txt").exists()
    assert "wrote-it" in json.dumps(grok.mock.model_requests()[1])
    assert outcome.result.final_message == "ran it"


@pytest.mark.parametrize("permission_mode", ["default", "dontAsk", "plan", "acceptEdits"])
def test_a_denied_tool_fails_the_turn_and_never_runs(grok, permission_mode):
    grok.script.add(RunShell("touch denied.txt"), Say("should not come"))
    outcome = grok.runner().run(grok.request("run the command",
                                             permission_mode=permission_mode))

    error = outcome.error
    assert error is not None and error.kind == "grok", outcome.result.stderr
    assert error.message.startswith("grok turn failed: the turn ended with stop reason Cancelled")
    assert not (grok.workdir / "denied.txt").exists()
    assert outcome.result.thread_id  # the session exists and can be resumed


SCHEMA = {"type": "object", "properties": {"answer": {"type": "integer"}},
          "required": ["answer"], "additionalProperties": False}


def test_output_schema_shapes_the_answer(grok):
    grok.script.add(Structured({"answer": 42}))
    outcome = grok.runner().run(grok.request("answer", output_schema=json.dumps(SCHEMA)))

    assert outcome.error is None, outcome.result.stderr
    assert json.loads(outcome.result.final_message) == {"answer": 42}
    assert grok.mock.requested_schemas()[0] == SCHEMA


def test_resume_continues_the_first_runs_thread(grok):
    grok.script.add(Say("first answer"), Say("second answer"))
    runner = grok.runner()
    first = runner.run(grok.request("first question"))
    assert first.error is None, first.result.stderr
    thread_id = first.result.thread_id

    second = runner.run(grok.request("second question", resume_id=thread_id))

    assert second.error is None, second.result.stderr
    assert second.result.final_message == "second answer"
    assert second.result.thread_id == thread_id
    history = json.dumps(grok.mock.model_requests()[1])
    assert "first question" in history and "first answer" in history


def test_api_error_ends_the_run_with_the_programs_message(grok):
    # A client error is not retried; a server error is, with waits far beyond a test's.
    grok.script.add(Fail(400, "the mock refuses"))
    outcome = grok.runner().run(grok.request("say hello"))

    error = outcome.error
    assert error is not None and error.kind == "grok", outcome.result.stderr
    assert error.message.startswith("grok error: ") and "the mock refuses" in error.message
    assert outcome.result.thread_id == ""


def test_not_signed_in_is_an_error_not_an_empty_success(grok):
    # The program takes an empty key for a key, so the variable must be missing; the run
    # environment can only set variables over the inherited ones.
    if os.environ.get("XAI_API_KEY") is not None:
        pytest.skip("XAI_API_KEY is set in this environment")
    env = grok.env()
    del env["XAI_API_KEY"]
    runner = velquin.Runner(agent="grok", executable=grok.program, env=env)
    outcome = runner.run(grok.request("say hello"), timeout=60)

    assert outcome.error is not None and outcome.error.kind == "grok"
    assert outcome.error.message.startswith("grok error: Not signed in.")
    assert grok.mock.model_requests() == []


def _started_tree(grok, session, command_word: str):
    root = find_run_root(grok.program)
    assert root is not None, "the agent is not running under a supervisor of ours"
    assert wait_until(lambda: any(p.cmdline.startswith(command_word) for p in tree_of(root)),
                      timeout=30), [p.cmdline for p in tree_of(root)]
    return agent_tree(root)


def test_cancel_during_a_shell_command_stops_the_whole_tree(grok):
    marker = grok.workdir / "cancel-marker"
    # The command's sleep never ends by itself; the marker after it proves it went on.
    grok.script.add(RunShell(f"sleep 600; touch {marker}"), Stall())
    session = grok.runner().start(grok.request("run the slow command", may_run_commands=True))
    tree = _started_tree(grok, session, "sleep")

    session.cancel()
    outcome = session.wait()

    assert (outcome.error.kind, outcome.error.message) == ("cancelled", "agent run cancelled")
    assert wait_until(lambda: not any(p.is_running() for p in tree), timeout=TREE_GONE_TIMEOUT), (
        [p.cmdline for p in tree if p.is_running()])
    assert not marker.exists()


def test_timeout_cancels_a_run_whose_model_never_answers(grok):
    grok.script.add(Stall())
    runner = velquin.Runner(agent="grok", executable=grok.program, env=grok.env())
    with pytest.raises(velquin.RunTimeout) as raised:
        runner.run(grok.request("wait forever"), timeout=3)

    assert raised.value.outcome.error.kind == "cancelled"
    assert find_run_root(grok.program) is None or not find_run_root(grok.program).is_running()
