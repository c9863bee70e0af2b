"""Shared fixtures: a generated stand-in for the codex agent and request helpers.

The stand-in speaks the Codex JSON event format. Its behaviour is chosen by the first
word of the text it receives on standard input, so one script serves every test and a
batch can mix behaviours:

    echo ...        thread, turn, an agent_message echoing the input, turn.completed
    events N        thread, turn, N reasoning items, turn.completed
    hang            thread and turn, then sleeps until it is killed
    exit CODE       writes to stderr and exits with CODE, printing no event
    env NAME        an agent_message holding the value of environment variable NAME
    args            an agent_message holding the JSON list of its command-line arguments
    rich            a command with exit code, a file change and per-model usage
    fail            a turn.failed event ("boom"), then exit status 1
    garbage         two valid lines, then a line that is not JSON
"""

from __future__ import annotations

import os
import textwrap
from pathlib import Path

import pytest

import velquin
from processes import write_python_agent

STAND_IN = textwrap.dedent(
    """\
    import json
    import os
    import sys
    import time

    text = sys.stdin.read()
    words = text.split()
    command = words[0] if words else ""
    argument = words[1] if len(words) > 1 else ""


    def emit(event):
        print(json.dumps(event), flush=True)


    def open_turn():
        emit({"type": "thread.started", "thread_id": "thread-1"})
        emit({"type": "turn.started"})


    def say(message):
        emit({"type": "item.completed",
              "item": {"id": "msg", "type": "agent_message", "text": message}})


    def close_turn():
        emit({"type": "turn.completed",
              "usage": {"input_tokens": 7, "output_tokens": 3, "total_tokens": 10}})


    if command == "exit":
        print("stand-in failing on purpose", file=sys.stderr, flush=True)
        sys.exit(int(argument))
    open_turn()
    if command == "events":
        for number in range(int(argument)):
            emit({"type": "item.completed",
                  "item": {"id": f"item-{number}", "type": "reasoning", "text": str(number)}})
    elif command == "hang":
        while True:
            time.sleep(60)
    elif command == "rich":
        emit({"type": "item.completed",
              "item": {"id": "cmd", "type": "command_execution", "command": "true",
                       "exit_code": 0, "status": "completed"}})
        emit({"type": "item.completed",
              "item": {"id": "edit", "type": "file_change",
                       "changes": [{"path": "a.txt", "kind": "add"},
                                   {"path": "b.txt", "kind": "update"}]}})
        emit({"type": "turn.completed",
              "usage": {"input_tokens": 1, "total_cost_usd": 0.25,
                        "model_usage": {"m1": {"inputTokens": 5, "costUSD": 0.25}}}})
        sys.exit(0)
    elif command == "fail":
        emit({"type": "turn.failed", "error": {"message": "boom"}})
        sys.exit(1)
    elif command == "garbage":
        print("this is not json", flush=True)
        time.sleep(60)
    elif command == "args":
        say(json.dumps(sys.argv[1:]))
    elif command == "env":
        say(os.environ.get(argument, "<unset>"))
    else:
        say(text)
    close_turn()
    """
)


# A stand-in for the Grok CLI: it names streaming-json in its --help, reads its prompt
# from the --prompt-file it is given, and answers in that format. The first word of the
# prompt chooses the answer, as for the Codex stand-in: "env NAME" and "args" as there,
# anything else is echoed.
GROK_STAND_IN = textwrap.dedent(
    """\
    import json
    import os
    import sys

    args = sys.argv[1:]
    if "--help" in args:
        print("  --output-format <FORMAT>  text, json, streaming-json")
        sys.exit(0)
    with open(args[args.index("--prompt-file") + 1]) as prompt:
        words = prompt.read().split()
    if words[:1] == ["env"]:
        answer = os.environ.get(words[1], "<unset>")
    elif words[:1] == ["args"]:
        answer = json.dumps(args)
    else:
        answer = " ".join(words)
    print(json.dumps({"type": "text", "data": answer}), flush=True)
    print(json.dumps({"type": "end", "stopReason": "EndTurn", "sessionId": "grok-session",
                      "usage": {"input_tokens": 3, "output_tokens": 2}}), flush=True)
    """
)


@pytest.fixture(scope="session")
def grok_agent(tmp_path_factory: pytest.TempPathFactory) -> str:
    """Path of the executable Grok stand-in (run it with agent="grok")."""
    return write_python_agent(tmp_path_factory.mktemp("grok") / "stand_in_grok", GROK_STAND_IN)


@pytest.fixture(scope="session")
def agent(tmp_path_factory: pytest.TempPathFactory) -> str:
    """Path of the executable stand-in agent."""
    return write_python_agent(tmp_path_factory.mktemp("agent") / "stand_in_codex", STAND_IN)


@pytest.fixture
def runner(agent: str) -> velquin.Runner:
    return velquin.Runner(executable=agent)


@pytest.fixture
def missing_executable(tmp_path: Path) -> str:
    return os.fspath(tmp_path / "no-such-agent")


@pytest.fixture
def stubborn_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """Where the stubborn stand-in agent (stubborn.py) notes the pid of each agent it runs."""
    directory = tmp_path / "agents"
    directory.mkdir()
    monkeypatch.setenv("STUBBORN_DIR", str(directory))
    return directory
