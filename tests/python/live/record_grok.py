"""Records what the Grok CLI prints against the mock chat model, one case per file, as
the decoder's test fixtures: tests/fixtures/grok-cli-<version>/<case>.jsonl holds the
program's standard output as it was, and <case>.exit its exit status and the last line
of its standard error.

    python tests/python/live/record_grok.py PATH/TO/grok

Every run has a private home and the mock as its only server; the cases never resume a
session the program does not have, which would make it ask its own servers.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from mock_chat import API_KEY, MODEL, ChatMock, ThinkThenSay
from mock_http import Fail, RunShell, Say, Script, Structured

REPO_ROOT = Path(__file__).resolve().parents[3]
SCHEMA = '{"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]}'
BYPASS = ["--permission-mode", "bypassPermissions"]

# name, extra arguments, model replies
CASES = [
    ("plain", [], [Say("hello from the mock")]),
    ("reasoning", [], [ThinkThenSay("the user wants a greeting", "hello world")]),
    ("shell", BYPASS, [RunShell("echo shell-output; exit 3"), Say("the command ran")]),
    ("denied_default", ["--permission-mode", "default"], [RunShell("touch marker"), Say("no")]),
    ("denied_dont_ask", ["--permission-mode", "dontAsk"], [RunShell("touch marker"), Say("no")]),
    ("denied_plan", ["--permission-mode", "plan"], [RunShell("touch marker"), Say("no")]),
    ("denied_accept_edits", ["--permission-mode", "acceptEdits"],
     [RunShell("touch marker"), Say("no")]),
    ("schema", ["--json-schema", SCHEMA], [Structured({"n": 3})]),
    ("max_turns", BYPASS + ["--max-turns", "1"], [RunShell("echo a"), Say("done")]),
    ("api_error_400", [], [Fail(400, "mock bad request")]),
    ("not_signed_in", [], [Say("never asked")]),
]


def _run(program: str, home: Path, args: list[str], replies: list[object],
         *, signed_in: bool = True) -> subprocess.CompletedProcess:
    script = Script()
    script.add(*replies)
    mock = ChatMock(script)
    work = home / "work"
    work.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, HOME=str(home), GROK_CLI_CHAT_PROXY_BASE_URL=mock.base_url,
               GROK_MODELS_BASE_URL=mock.base_url, GROK_DISABLE_AUTOUPDATER="1",
               GROK_TELEMETRY_ENABLED="0", NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    env.pop("XAI_API_KEY", None)
    if signed_in:
        env["XAI_API_KEY"] = API_KEY
    try:
        return subprocess.run([program, "--no-auto-update", "-p", "run the case",
                               "--output-format", "streaming-json", "-m", MODEL, *args],
                              env=env, cwd=work, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
    finally:
        mock.close()


def _save(folder: Path, name: str, completed: subprocess.CompletedProcess) -> None:
    (folder / f"{name}.jsonl").write_text(completed.stdout)
    stderr_lines = [line for line in completed.stderr.splitlines() if line.strip()]
    (folder / f"{name}.exit").write_text(
        json.dumps({"exit": completed.returncode,
                    "stderr": stderr_lines[0] if stderr_lines else ""}) + "\n")


def main(program: str) -> None:
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[1]
    folder = REPO_ROOT / "tests" / "fixtures" / f"grok-cli-{version}"
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="velquin-grok-record-") as scratch:
        for name, args, replies in CASES:
            home = Path(scratch) / name
            _save(folder, name, _run(program, home, args, replies,
                                     signed_in=name != "not_signed_in"))
        # A second turn of the plain case's session, by id and as the latest one.
        home = Path(scratch) / "plain"
        session = json.loads((folder / "plain.jsonl").read_text().splitlines()[-1])["sessionId"]
        _save(folder, "resume", _run(program, home, ["--resume", session], [Say("resumed")]))
        _save(folder, "continue", _run(program, home, ["--continue"], [Say("continued")]))


if __name__ == "__main__":
    main(sys.argv[1])
