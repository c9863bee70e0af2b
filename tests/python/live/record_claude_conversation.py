"""Records what Claude Code prints in a conversation against the mock Messages API, one
case per file, as the conversation protocol's test fixtures:
tests/fixtures/claude-code-<version>/conversation_<case>.jsonl holds the program's
standard output as it was, with each line written to its standard input before the line
that answered it, marked by a leading ">> ".

    python tests/python/live/record_claude_conversation.py PATH/TO/claude

Every run has a private home and the mock as its only server.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from mock_http import RunShell, Say, Script
from mock_messages import API_KEY, MessagesMock

REPO_ROOT = Path(__file__).resolve().parents[3]
ARGS = ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--permission-prompt-tool", "stdio"]


def _user(text: str) -> dict:
    return {"type": "user", "message": {"role": "user", "content": text}}


def _answer(request: dict, allow: bool) -> dict:
    decision = ({"behavior": "allow", "updatedInput": request["request"]["input"]} if allow
                else {"behavior": "deny", "message": "not today"})
    return {"type": "control_response", "response": {
        "subtype": "success", "request_id": request["request_id"], "response": decision}}


# name, model replies, whether a permission question is allowed, interrupt after allowing
CASES = [
    ("turns", [Say("first answer"), Say("second answer")], True, False),
    ("denied", [RunShell("touch marker"), Say("done after the refusal")], False, False),
    ("interrupt", [RunShell("sleep 3; touch marker"), Say("after the interrupt")], True, True),
]


def _record(program: str, home: Path, replies: list, allow: bool, interrupt: bool) -> list[str]:
    script = Script()
    script.add(*replies)
    mock = MessagesMock(script)
    work = home / "work"
    work.mkdir(parents=True)
    env = dict(os.environ, HOME=str(home), CLAUDE_CONFIG_DIR=str(home / ".claude"),
               ANTHROPIC_BASE_URL=mock.base_url, ANTHROPIC_API_KEY=API_KEY,
               CLAUDE_CODE_MAX_RETRIES="0", DISABLE_AUTOUPDATER="1", DISABLE_TELEMETRY="1",
               DISABLE_ERROR_REPORTING="1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1",
               IS_SANDBOX="1", NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    child = subprocess.Popen([program, *ARGS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, cwd=work, env=env, text=True)
    assert child.stdin and child.stdout
    lines: list[str] = []

    def write(message: dict) -> None:
        text = json.dumps(message, separators=(",", ":"))
        lines.append(">> " + text)
        child.stdin.write(text + "\n")
        child.stdin.flush()

    try:
        write(_user("the first turn"))
        results = 0
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
            message = json.loads(line)
            if message.get("type") == "control_request":
                write(_answer(message, allow))
                if interrupt:
                    time.sleep(1)
                    write({"type": "control_request", "request_id": "velquin-interrupt-1",
                           "request": {"subtype": "interrupt"}})
            elif message.get("type") == "result":
                results += 1
                if results == 1 and len(replies) > 1 and (interrupt or allow and not
                                                          any(isinstance(r, RunShell) for r in replies)):
                    write(_user("the second turn"))
                else:
                    child.stdin.close()
        child.wait(timeout=60)
    finally:
        mock.close()
    return lines


def main(program: str) -> None:
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[0]
    folder = REPO_ROOT / "tests" / "fixtures" / f"claude-code-{version}"
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="velquin-claude-record-") as scratch:
        for name, replies, allow, interrupt in CASES:
            lines = _record(program, Path(scratch) / name, replies, allow, interrupt)
            (folder / f"conversation_{name}.jsonl").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
