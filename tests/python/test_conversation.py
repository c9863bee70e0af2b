"""Conversations against the stand-in Claude Code (examples/stand_in_claude.py), which
speaks the stream-json conversation protocol: turns, queued messages, interrupts,
permission callbacks, and every way a conversation can go wrong, each ending with no
process left behind."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import threading
import time
from pathlib import Path

import pytest

import velquin
import velquin.aio
from processes import process_gone
from velquin import Allow, ConversationError, Deny, Request

STAND_IN = str(Path(__file__).resolve().parents[2] / "examples" / "stand_in_claude.py")
TURN = 60  # seconds: only catches a hang


@pytest.fixture
def runner() -> velquin.Runner:
    return velquin.Runner(executable=STAND_IN, agent="claude")


def deltas_by_item(events) -> dict:
    pieces: dict = {}
    for event in events:
        if event.type == "item.delta":
            pieces[event.item.id] = pieces.get(event.item.id, "") + event.item.text
    return pieces


def wait_gone(pid: int) -> bool:
    deadline = time.monotonic() + 10
    while not process_gone(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_turns_follow_each_other_and_stream_their_text(runner):
    with runner.converse(Request(prompt="hello there")) as chat:
        chat.send("the second")  # queued: the first turn is running
        first = chat.wait_turn(TURN)
        second = chat.wait_turn(TURN)
        chat.send("the third")
        third = chat.wait_turn(TURN)
        pid = chat.pid
    assert [t.number for t in (first, second, third)] == [1, 2, 3]
    assert [t.final_message for t in (first, second, third)] == [
        "You said: hello there", "You said: the second", "You said: the third"]
    assert first.error is None and not first.interrupted and first.usage.input_tokens == 5
    # The deltas of the answer make its completed text, under the completed item's id.
    completed = [e.item for e in first.events if e.type == "item.completed"]
    assert deltas_by_item(first.events) == {completed[-1].id: "You said: hello there"}
    assert chat.wait().error is None  # closed between turns: no error
    assert [t.number for t in chat.turns] == [1, 2, 3]
    assert wait_gone(pid)


def test_interrupt_keeps_the_conversation_and_steps_out_of_place_fail(runner):
    chat = runner.converse(Request(prompt="sleep: 30"))
    chat.interrupt()
    with pytest.raises(ConversationError, match="being interrupted already"):
        chat.interrupt()
    interrupted = chat.wait_turn(TURN)
    assert interrupted.interrupted and interrupted.error is not None
    with pytest.raises(ConversationError, match="no turn is running"):
        chat.interrupt()
    chat.send("after the interrupt")
    assert chat.wait_turn(TURN).final_message == "You said: after the interrupt"
    chat.close()
    for step in (lambda: chat.send("too late"), chat.interrupt):
        with pytest.raises(ConversationError, match="the conversation is closed"):
            step()
    assert chat.wait().error is None
    assert wait_gone(chat.pid)


def test_a_callback_allows_one_command_and_denies_another(runner, tmp_path):
    allowed, denied = tmp_path / "allowed", tmp_path / "denied"
    asked = []

    def decide(request: velquin.PermissionRequest):
        asked.append(request)
        return Allow() if request.command.endswith("allowed") else Deny("not that one")

    with runner.converse(Request(prompt=f"run: touch {allowed}"), on_permission=decide) as chat:
        assert chat.wait_turn(TURN).final_message == "the command ran"
        chat.send(f"run: touch {denied}")
        assert chat.wait_turn(TURN).final_message == "the command was denied: not that one"
    assert allowed.exists() and not denied.exists()
    first = asked[0]
    assert (first.kind, first.tool, first.command) == ("command", "Bash", f"touch {allowed}")
    assert json.loads(first.arguments)["command"] == f"touch {allowed}"
    assert first.reason == "Run the asked command" and "can_use_tool" in first.raw


def _raises(request):
    raise ValueError("the callback broke")


@pytest.mark.parametrize("decide, error, message", [
    (_raises, ValueError, "the callback broke"),
    (lambda request: True, TypeError, "must return velquin.Allow"),
    (lambda request: None, TypeError, "not NoneType"),
], ids=["raises", "returns-a-bool", "returns-none"])
def test_a_failing_callback_denies_and_its_error_reaches_the_caller(runner, tmp_path, decide,
                                                                    error, message):
    marker = tmp_path / "never"
    with runner.converse(Request(prompt=f"run: touch {marker}"), on_permission=decide) as chat:
        with pytest.raises(error, match=message):
            chat.wait_turn(TURN)
        turn = chat.wait_turn(TURN)
        assert turn.final_message.startswith("the command was denied: the permission callback failed")
        chat.send("still here")
        assert chat.wait_turn(TURN).final_message == "You said: still here"
    assert not marker.exists()


def test_an_unanswered_question_is_denied_in_time_and_reported(runner, tmp_path):
    marker = tmp_path / "never"

    def slow(request):
        time.sleep(1.5)
        return Allow()

    with runner.converse(Request(prompt=f"run: touch {marker}"), on_permission=slow,
                         permission_timeout=0.5) as chat:
        with pytest.raises(TimeoutError, match="answered too late"):
            chat.wait_turn(TURN)
        turn = chat.wait_turn(TURN)
    assert turn.final_message == "the command was denied: no answer came within 0.5 s"
    assert len(turn.unanswered) == 1
    assert not marker.exists()


def test_an_unknown_request_is_refused_and_kept_as_an_event(runner):
    with runner.converse(Request(prompt="ask: mcp_message")) as chat:
        turn = chat.wait_turn(TURN)
    assert turn.final_message == "the host answered error: unsupported control request: mcp_message"
    assert [e.type for e in turn.events if "control_request" in e.raw] == ["control_request"]


@pytest.mark.parametrize("prompt, error, detail", [
    # The stand-in's init line is line 1; the line that is not JSON comes next.
    ("garble", velquin.DecodeError, "decode agent JSONL line 2: "),
    ("die", velquin.AgentExited, "the stand-in was asked to die mid-turn"),
], ids=["malformed-line", "agent-dies"])
def test_a_conversation_that_breaks_ends_with_a_clear_error(runner, prompt, error, detail):
    chat = runner.converse(Request(prompt=prompt))
    with pytest.raises(error) as raised:
        chat.wait_turn(TURN)
    assert detail in str(raised.value)
    with pytest.raises(ConversationError, match="ended"):
        chat.send("anyone?")
    assert wait_gone(chat.pid)


@pytest.mark.parametrize("how", ["close", "ctrl-c"])
def test_stopping_during_a_turn_leaves_nothing_running(runner, how):
    chat = runner.converse(Request(prompt="sleep: 30"))
    first = next(chat)
    assert first.type == "thread.started"
    if how == "close":
        chat.close()
        assert chat.wait().error.kind == "cancelled"
    else:
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        with pytest.raises(KeyboardInterrupt) as interrupted:
            for _ in chat:
                pass
        timer.join()
        assert interrupted.value.outcome.error.kind == "cancelled"
    assert wait_gone(chat.pid)


def test_other_agents_have_no_conversation_yet():
    for agent, message in [("codex", "codex conversations are not available yet"),
                           ("grok", "grok has no conversation protocol")]:
        with pytest.raises(velquin.InvalidRequest, match=message):
            velquin.Runner(executable=STAND_IN, agent=agent).converse(Request(prompt="hi"))


class TestAsync:
    def test_turns_and_an_async_callback(self, tmp_path):
        marker = tmp_path / "allowed"

        async def decide(request):
            await asyncio.sleep(0)
            return Allow()

        async def main():
            runner = velquin.aio.AsyncRunner(executable=STAND_IN, agent="claude")
            async with await runner.converse(Request(prompt=f"run: touch {marker}"),
                                             on_permission=decide) as chat:
                first = await chat.wait_turn(TURN)
                chat.send("next")
                texts = []
                async for event in chat:
                    if event.type == "item.delta":
                        texts.append(event.item.text)
                    if event.type == "turn.completed":
                        break
            return first, "".join(texts)

        first, streamed = asyncio.run(main())
        assert first.final_message == "the command ran" and marker.exists()
        assert streamed == "You said: next"

    def test_cancelling_the_task_stops_the_agent(self):
        async def main():
            runner = velquin.aio.AsyncRunner(executable=STAND_IN, agent="claude")
            chat = await runner.converse(Request(prompt="sleep: 30"))
            task = asyncio.ensure_future(chat.wait_turn())
            await asyncio.sleep(0.3)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return chat

        chat = asyncio.run(main())
        assert wait_gone(chat.pid)


ONE_SHOT_CLAUDE = '''
import json, sys
sys.stdin.read()
def out(line):
    print(json.dumps(line), flush=True)
out({"type": "system", "subtype": "init", "session_id": "s1"})
if "--include-partial-messages" in sys.argv:
    out({"type": "stream_event", "event": {"type": "message_start", "message": {"id": "m1"}}})
    out({"type": "stream_event", "event": {"type": "content_block_start", "index": 0,
                                           "content_block": {"type": "text", "text": ""}}})
    for piece in ["one ", "tw\\u00f6 ", "\\"three\\""]:
        out({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "text_delta", "text": piece}}})
out({"type": "assistant", "message": {"id": "m1", "content": [
    {"type": "text", "text": "one tw\\u00f6 \\"three\\""}]}})
out({"type": "result", "subtype": "success", "is_error": False, "result": "one tw\\u00f6 \\"three\\"",
     "usage": {"input_tokens": 1, "output_tokens": 3}})
'''


def test_one_shot_claude_runs_stream_deltas_only_when_asked(tmp_path):
    from processes import write_python_agent

    runner = velquin.Runner(executable=write_python_agent(tmp_path / "claude", ONE_SHOT_CLAUDE),
                            agent="claude")
    plain = velquin.raise_for_error(runner.run(Request(prompt="x"))).result
    assert [e.type for e in plain.events if e.type == "item.delta"] == []
    streamed = velquin.raise_for_error(runner.run(Request(prompt="x", text_deltas=True))).result
    assert streamed.final_message == 'one twö "three"'
    completed = [e.item for e in streamed.events if e.type == "item.completed"]
    assert deltas_by_item(streamed.events) == {completed[-1].id: 'one twö "three"'}
    for agent in ("codex", "grok"):
        outcome = velquin.Runner(executable=STAND_IN, agent=agent).run(
            Request(prompt="x", text_deltas=True))
        assert outcome.error.message == \
            f"velquin: invalid request: text deltas are not supported by the {agent} agent"
