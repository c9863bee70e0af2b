"""What real agents do that the first versions did not expect: request values that look
like flags, coloured standard error, Claude Code's text-valued "message" on a denied tool,
and Codex usage records without a total."""

from __future__ import annotations

import json
import stat
import sys
from pathlib import Path

import pytest

import velquin
from velquin import Request

pytestmark = pytest.mark.timeout(120)


def _script(path: Path, body: str) -> str:
    path.write_text(f"#!{sys.executable}\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_a_resume_id_that_reads_as_a_flag_is_refused_before_starting(runner):
    flag = "--dangerously-bypass-approvals-and-sandbox"
    session = runner.start(Request(prompt="echo", resume_id=flag))
    assert session.id == "" and list(session) == []
    for outcome in [runner.run(Request(prompt="echo", resume_id="-x")), session.wait()]:
        assert (outcome.error.kind, outcome.error.message) == (
            "invalidRequest", "velquin: invalid request: resume id must not start with '-'")


def test_values_that_read_as_flags_reach_the_agent_joined_to_their_option(runner):
    flag = "--dangerously-bypass-approvals-and-sandbox"
    outcome = runner.run(Request(prompt="args", model=flag, images=["-a.png"]))
    assert outcome.error is None
    arguments = json.loads(outcome.result.final_message)
    assert flag not in arguments
    assert f"--model={flag}" in arguments and "--image=-a.png" in arguments


def test_terminal_escapes_never_reach_stderr_texts(tmp_path):
    agent = _script(tmp_path / "agent", (
        "import sys\n"
        "sys.stdin.read()\n"
        "sys.stderr.write('\\x1b[1;31merror\\x1b[0m: \\x1b]0;pwned\\x07no auth\\n')\n"
        "sys.exit(2)\n"))
    outcome = velquin.Runner(executable=agent).run(Request(prompt="go"))
    assert outcome.error.kind == "exit"
    assert outcome.error.stderr == outcome.result.stderr == "error: no auth\n"


def test_claude_permission_denied_line_is_a_plain_event(tmp_path):
    denied = {"type": "system", "subtype": "permission_denied", "session_id": "S",
              "tool_name": "Bash", "message": "Permission to use Bash has been denied."}
    lines = [
        {"type": "system", "subtype": "init", "session_id": "S"},
        denied,
        {"type": "assistant", "session_id": "S",
         "message": {"id": "m", "content": [{"type": "text", "text": "could not run it"}]}},
        {"type": "result", "session_id": "S", "result": "could not run it",
         "usage": {"input_tokens": 3, "output_tokens": 2}},
    ]
    agent = _script(tmp_path / "claude", (
        "import sys\n"
        "sys.stdin.read()\n"
        f"for line in {[json.dumps(line) for line in lines]!r}:\n"
        "    print(line, flush=True)\n"))
    outcome = velquin.Runner(agent="claude", executable=agent).run(Request(prompt="run ls"))
    assert outcome.error is None
    events = outcome.result.events
    assert [e.type for e in events] == [
        "thread.started", "turn.started", "system", "item.completed", "turn.completed"]
    assert json.loads(events[2].raw) == denied
    assert outcome.result.final_message == "could not run it"


def test_codex_usage_without_total_counts_input_and_output(tmp_path):
    usage = {"input_tokens": 7, "cached_input_tokens": 2, "cache_write_input_tokens": 4,
             "output_tokens": 3}
    agent = _script(tmp_path / "codex", (
        "import json, sys\n"
        "sys.stdin.read()\n"
        "for event in [{'type': 'thread.started', 'thread_id': 't'}, {'type': 'turn.started'},\n"
        f"              {{'type': 'turn.completed', 'usage': {usage!r}}}]:\n"
        "    print(json.dumps(event), flush=True)\n"))
    outcome = velquin.Runner(executable=agent).run(Request(prompt="go"))
    assert outcome.error is None
    got = outcome.result.usage
    assert (got.input_tokens, got.cached_input_tokens, got.cache_creation_input_tokens,
            got.output_tokens, got.total_tokens) == (7, 2, 4, 3, 10)
