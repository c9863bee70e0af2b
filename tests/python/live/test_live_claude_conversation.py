"""Conversations with the pinned Claude Code programs against the mock Messages API: turns
that carry the earlier ones, an interrupt during a command, permission questions answered
from Python, and text streamed as deltas."""

from __future__ import annotations

import json
import time

import pytest

from live_agents import CLAUDE_VERSIONS, LIVE_TIMEOUT
from mock_http import RunShell, Say
from velquin import Allow, Deny, Runner

pytestmark = LIVE_TIMEOUT
TURN = 60


def conversation_runner(claude) -> Runner:
    return Runner(agent="claude", executable=claude.program, env=claude.env())


def user_texts(body: dict) -> list:
    """The texts of the user messages a model request carries, in order."""
    texts = []
    for message in body.get("messages", []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        blocks = [{"type": "text", "text": content}] if isinstance(content, str) else content
        texts.extend(block.get("text", "") for block in blocks if block.get("type") == "text")
    return texts


@pytest.mark.parametrize("claude", [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS], indirect=True)
def test_three_turns_each_carrying_the_earlier_ones(claude):
    claude.script.add(Say("one"), Say("two"), Say("three"))
    with conversation_runner(claude).converse(claude.request("first question")) as chat:
        answers = [chat.wait_turn(TURN).final_message]
        for question in ("second question", "third question"):
            chat.send(question)
            answers.append(chat.wait_turn(TURN).final_message)
    assert answers == ["one", "two", "three"]
    requests = claude.mock.model_requests()
    assert len(requests) == 3
    for number, body in enumerate(requests):
        said = " ".join(user_texts(body))
        for earlier in ("first question", "second question", "third question")[:number + 1]:
            assert earlier in said, (number, said)
    assert chat.wait().error is None


@pytest.mark.parametrize("claude", [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS], indirect=True)
def test_an_interrupt_during_a_command_stops_it_and_the_next_turn_works(claude):
    marker = claude.workdir / "interrupted-marker"
    claude.script.add(RunShell(f"sleep 3; touch {marker}"), Say("after the interrupt"))
    request = claude.request("run the slow command", may_run_commands=True)
    with conversation_runner(claude).converse(request) as chat:
        for event in chat:
            if event.type == "item.started" and event.item.type == "command_execution":
                break
        time.sleep(0.5)  # the command is under way
        chat.interrupt()
        interrupted = chat.wait_turn(TURN)
        chat.send("go on")
        after = chat.wait_turn(TURN)
        time.sleep(3.5)  # past the moment the command would have written its file
    assert interrupted.interrupted and interrupted.error is not None
    assert after.final_message == "after the interrupt"
    assert not marker.exists()


@pytest.mark.parametrize("claude", [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS], indirect=True)
def test_a_callback_allows_one_command_and_denies_another(claude):
    allowed, denied = claude.workdir / "allowed", claude.workdir / "denied"
    claude.script.add(RunShell(f"touch {allowed}"), Say("first done"),
                      RunShell(f"touch {denied}"), Say("second done"))
    asked = []

    def decide(question):
        asked.append(question)
        return Allow() if question.command.endswith("allowed") else Deny("not that one")

    with conversation_runner(claude).converse(claude.request("touch one"), on_permission=decide) as chat:
        assert chat.wait_turn(TURN).final_message == "first done"
        chat.send("touch the other")
        assert chat.wait_turn(TURN).final_message == "second done"
    assert allowed.exists() and not denied.exists()
    assert [(q.kind, q.tool) for q in asked] == [("command", "Bash")] * 2
    assert json.loads(asked[1].arguments)["command"] == f"touch {denied}"
    # The model was told of the denial, with the callback's reason.
    denial = json.dumps(claude.mock.model_requests()[3])
    assert "not that one" in denial and '"is_error": true' in denial


@pytest.mark.parametrize("claude", [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS], indirect=True)
def test_deltas_concatenate_to_the_final_text(claude):
    text = "a streamed answer, with \"quotes\" and ünïcode"
    claude.script.add(Say(text))
    with conversation_runner(claude).converse(claude.request("stream it")) as chat:
        turn = chat.wait_turn(TURN)
    deltas = [e for e in turn.events if e.type == "item.delta"]
    completed = [e.item for e in turn.events
                 if e.type == "item.completed" and e.item.type == "agent_message"]
    assert deltas and turn.final_message == text
    assert "".join(e.item.text for e in deltas) == text
    assert {e.item.id for e in deltas} == {completed[-1].id}
