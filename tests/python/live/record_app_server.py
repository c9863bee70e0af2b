"""Records conversations with `codex app-server` against the mock model server, one case
per file, as the conversation protocol's test fixtures:
tests/fixtures/app_server/codex-<version>/<case>.txt holds every line in the order it
passed, "> " before what the client wrote and "< " before what the server printed.

    python tests/python/live/record_app_server.py PATH/TO/codex

Each case also records `codex exec --json` doing the same work against the same script
(<case>.exec.jsonl) where a one-shot run can: the events of both must agree.

Every run has a private home and the mock as its only server.
"""

from __future__ import annotations

import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import mock_responses
from live_agents import CODEX_CONFIG
from mock_http import Fail, RunShell, Say, Script
from mock_responses import SayInPieces

REPO_ROOT = Path(__file__).resolve().parents[3]
INITIALIZE = {"clientInfo": {"name": "velquin", "version": "0.1.0"}}
READ_TIMEOUT = 60.0


@dataclass
class Case:
    name: str
    replies: list[object]
    prompts: list[str] = field(default_factory=lambda: ["run the case"])
    approval: str = "never"
    sandbox: str = "danger-full-access"
    # The decision for each approval request in turn ("accept", "decline", ...).
    decisions: list[str] = field(default_factory=list)
    # Interrupt the turn once a command is running.
    interrupt_during_command: bool = False
    # Also record `codex exec --json` with the first prompt.
    with_exec: bool = False
    # A request of our own that the server cannot serve (an error response).
    bad_turn: bool = False


def apply_patch(path: str, text: str) -> object:
    """The model asks the agent to write a file through its shell tool with a patch."""
    patch = f"*** Begin Patch\n*** Add File: {path}\n+{text}\n*** End Patch\n"
    return RunShell(f"apply_patch <<'EOF'\n{patch}EOF\n")


CASES = [
    Case("three_turns", [Say("first answer"), Say("second answer"), Say("third answer")],
         prompts=["turn one", "turn two", "turn three"]),
    Case("shell", [RunShell("echo shell-output; exit 3"), Say("the command ran")],
         with_exec=True),
    Case("approval_allow", [RunShell("echo allowed > allowed.txt"), Say("done")],
         approval="untrusted", sandbox="read-only", decisions=["accept"]),
    Case("approval_deny", [RunShell("echo denied > denied.txt"), Say("it was denied")],
         approval="untrusted", sandbox="read-only", decisions=["decline"]),
    Case("file_change", [apply_patch("patched.txt", "patched"), Say("patched")],
         approval="untrusted", sandbox="read-only", decisions=["accept"]),
    Case("interrupt", [RunShell("sleep 30; echo late > late.txt"), Say("after interrupt")],
         prompts=["long command", "next turn"], interrupt_during_command=True),
    Case("deltas", [SayInPieces(("hel", "lo ", "wor", "ld"), thinking=("think", "ing"))],
         with_exec=True),
    Case("error", [Fail(400, "mock bad request")], with_exec=True),
    Case("bad_turn", [Say("never asked")], bad_turn=True),
]


def _environment(home: Path) -> dict[str, str]:
    env = dict(os.environ, HOME=str(home), CODEX_HOME=str(home / ".codex"),
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    env[mock_responses.API_KEY_VARIABLE] = "mock-key"
    for name in ("HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "LD_PRELOAD"):
        env.pop(name, None)
    return env


def _overrides(base_url: str) -> list[str]:
    args: list[str] = []
    for key, value in mock_responses.provider_overrides(base_url):
        args += ["-c", f"{key}={value}"]
    return args


class Server:
    """One `codex app-server` child and the transcript of its lines."""

    def __init__(self, program: str, home: Path, base_url: str):
        self.transcript: list[str] = []
        self._lines: queue.Queue[Optional[str]] = queue.Queue()
        self._next_id = 0
        self.process = subprocess.Popen(
            [program, "app-server", *_overrides(base_url)], cwd=home / "work",
            env=_environment(home), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.process.stdout
        for line in self.process.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def write(self, message: dict) -> None:
        line = json.dumps(message, separators=(",", ":"))
        self.transcript.append("> " + line)
        assert self.process.stdin
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def request(self, method: str, params: object) -> int:
        self._next_id += 1
        self.write({"id": self._next_id, "method": method, "params": params})
        return self._next_id

    def next(self) -> dict:
        line = self._lines.get(timeout=READ_TIMEOUT)
        if line is None:
            raise RuntimeError("codex app-server closed its output")
        self.transcript.append("< " + line)
        return json.loads(line)

    def until(self, done: Callable[[dict], bool], on_message: Callable[[dict], None]) -> dict:
        while True:
            message = self.next()
            on_message(message)
            if done(message):
                return message

    def close(self) -> None:
        assert self.process.stdin
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _is_response(message: dict, request_id: int) -> bool:
    return "method" not in message and message.get("id") == request_id


def _converse(server: Server, case: Case, workdir: Path) -> None:
    decisions = list(case.decisions)
    thread_id = ""
    turn_id = ""
    interrupted = False

    def on_message(message: dict) -> None:
        nonlocal turn_id, interrupted
        method = message.get("method", "")
        params = message.get("params") or {}
        if method == "turn/started":
            turn_id = params["turn"]["id"]
        if "id" in message and method:
            decision = decisions.pop(0) if decisions else "decline"
            server.write({"id": message["id"], "result": {"decision": decision}})
        if (case.interrupt_during_command and not interrupted and method == "item/started"
                and params.get("item", {}).get("type") == "commandExecution"):
            interrupted = True
            time.sleep(0.5)
            server.request("turn/interrupt", {"threadId": thread_id, "turnId": turn_id})

    init = server.request("initialize", INITIALIZE)
    server.until(lambda m: _is_response(m, init), on_message)
    server.write({"method": "initialized", "params": {}})
    start = server.request("thread/start", {
        "model": mock_responses.MODEL, "cwd": str(workdir), "approvalPolicy": case.approval,
        "sandbox": case.sandbox})
    started = server.until(lambda m: _is_response(m, start), on_message)
    thread_id = started["result"]["thread"]["id"]
    for prompt in case.prompts:
        params: dict = {"threadId": thread_id, "input": [{"type": "text", "text": prompt}]}
        if case.bad_turn:
            params["threadId"] = "no-such-thread"
        turn = server.request("turn/start", params)
        if case.bad_turn:
            server.until(lambda m: _is_response(m, turn), on_message)
            return
        server.until(lambda m: m.get("method") == "turn/completed", on_message)
    # Whatever the server still prints before its input ends.
    time.sleep(0.3)


def _record_exec(program: str, home: Path, case: Case, folder: Path) -> None:
    script = Script()
    script.add(*case.replies)
    mock = mock_responses.ResponsesMock(script)
    try:
        completed = subprocess.run(
            [program, "exec", "--json", "--color", "never", "--skip-git-repo-check",
             "--ephemeral", "-m", mock_responses.MODEL, "--sandbox", case.sandbox, "-c",
             f'approval_policy="{case.approval}"', *_overrides(mock.base_url), "-"],
            input=case.prompts[0], cwd=home / "work", env=_environment(home),
            capture_output=True, text=True, timeout=120)
    finally:
        mock.close()
    (folder / f"{case.name}.exec.jsonl").write_text(completed.stdout)


def _prepare_home(home: Path) -> Path:
    (home / ".codex").mkdir(parents=True)
    (home / ".codex" / "config.toml").write_text(CODEX_CONFIG)
    workdir = home / "work"
    workdir.mkdir()
    return workdir


def main(program: str, only: list[str]) -> None:
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]
    folder = REPO_ROOT / "tests" / "fixtures" / "app_server" / f"codex-{version}"
    folder.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="velquin-app-server-record-") as scratch:
        for case in CASES:
            if only and case.name not in only:
                continue
            home = Path(scratch) / case.name
            workdir = _prepare_home(home)
            script = Script()
            script.add(*case.replies)
            mock = mock_responses.ResponsesMock(script)
            server = Server(program, home, mock.base_url)
            try:
                _converse(server, case, workdir)
            finally:
                server.close()
                mock.close()
            (folder / f"{case.name}.txt").write_text("\n".join(server.transcript) + "\n")
            if case.with_exec:
                exec_home = Path(scratch) / (case.name + "-exec")
                _prepare_home(exec_home)
                _record_exec(program, exec_home, case, folder)
            print(case.name, "recorded", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
