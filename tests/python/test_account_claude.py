"""get_claude_account_usage against a generated stand-in CLI.

The stand-in records its arguments, its pid and the exact bytes it received on standard
input (read to end of input), then prints, exits or hangs as the test's scenario says.
"""

from __future__ import annotations

import json
import os
import stat
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

import _velquin

pytestmark = pytest.mark.timeout(120)

CLI = textwrap.dedent(
    """\
    import json, os, signal, sys, time

    here = os.path.dirname(os.path.realpath(__file__))
    scenario = json.load(open(os.path.join(here, "scenario.json")))
    received = sys.stdin.buffer.read()
    with open(os.path.join(here, "meta.json"), "w") as meta:
        json.dump({"argv": sys.argv[1:], "stdin": received.decode("latin-1"),
                   "pid": os.getpid(), "marker": os.environ.get("MARKER")}, meta)
    sys.stdout.write(scenario.get("stdout", ""))
    sys.stdout.flush()
    sys.stderr.write(scenario.get("stderr", ""))
    sys.stderr.flush()
    if scenario.get("hang"):
        time.sleep(1000)
    if scenario.get("kill_self"):
        os.kill(os.getpid(), signal.SIGKILL)
    sys.exit(scenario.get("exit", 0))
    """
)

REPORT = "Current session: 5% used, resets 3pm\r\nCurrent week (all models): 40.5% used\nExtra: none"


def reply(**members) -> str:
    return json.dumps({"type": "result", **members})


class Cli:
    def __init__(self, directory: Path, scenario: dict):
        self.directory = directory
        self.path = directory / "claude"
        self.path.write_text(f"#!{sys.executable}\n" + CLI)
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR)
        (directory / "scenario.json").write_text(json.dumps(scenario))

    def meta(self) -> dict:
        return json.loads((self.directory / "meta.json").read_text())

    def started(self) -> bool:
        return (self.directory / "meta.json").exists()

    def call(self, timeout=None, env=None):
        req = SimpleNamespace(executable=str(self.path), env=env, timeout=timeout)
        return _velquin.get_claude_account_usage(req)


@pytest.fixture
def cli(tmp_path: Path):
    def make(**scenario) -> Cli:
        return Cli(tmp_path, scenario)
    return make


def assert_gone(pid: int) -> None:
    assert not Path(f"/proc/{pid}").exists()


def test_sends_usage_and_parses_windows(cli):
    stdout = "\n  " + reply(result=REPORT, is_error=False, errors=[]) + "  \n"
    c = cli(stdout=stdout, stderr="noise")
    outcome = c.call(env={"MARKER": "m"})
    assert outcome.error is None
    meta = c.meta()
    assert meta["argv"] == ["-p", "--output-format", "json", "--no-session-persistence"]
    assert meta["stdin"] == "/usage"
    assert meta["marker"] == "m"
    assert_gone(meta["pid"])
    usage = outcome.result
    assert usage.report == REPORT
    assert usage.raw == stdout.strip()
    assert [(w.label, w.used_percent, w.resets_at) for w in usage.windows] == [
        ("Current session", 5.0, "3pm"), ("Current week (all models)", 40.5, "")]
    assert usage.windows is not usage.windows
    with pytest.raises(AttributeError):
        usage.windows[0].label = "x"


def test_default_program_is_claude_on_the_path(cli, monkeypatch, tmp_path):
    c = cli(stdout=reply(result="Session: 1% used"))
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    assert _velquin.get_claude_account_usage().result.windows[0].used_percent == 1.0
    outcome = _velquin.get_claude_account_usage(SimpleNamespace(executable="", env=None, timeout=None))
    assert outcome.error is None


def test_exit_status_comes_before_decoding(cli):
    c = cli(stdout="not json", stderr="  login required \n", exit=1)
    error = c.call().error
    assert (error.kind, error.code, error.stderr, error.line) == ("exit", 1, "login required", None)
    assert error.message == "agent exited with code 1"


def test_killed_by_signal_gives_code_minus_one(cli):
    error = cli(kill_self=True).call().error
    assert (error.kind, error.code, error.message) == ("exit", -1, "agent exited with code -1")


P = "agent process error: "


@pytest.mark.parametrize("scenario, message", [
    (dict(stdout=reply(is_error=True, result="rate limited")),
     P + "claude account usage failed: rate limited"),
    (dict(stdout=reply(is_error=True, result="", errors=["first", "second"])),
     P + "claude account usage failed: first; second"),
    (dict(stdout=reply(is_error=True, result="")),
     P + "claude account usage failed: unknown error"),
])
def test_reported_failures(cli, scenario, message):
    outcome = cli(**scenario).call()
    assert outcome.result is None
    assert (outcome.error.kind, outcome.error.message) == ("process", message)


@pytest.mark.parametrize("stdout, stderr", [
    (reply(is_error=False, result=None), "warned\n"),
    (reply(result="a", errors="oops"), ""),
    ("", ""),
    ("[]", "x"),
])
def test_undecodable_replies(cli, stdout, stderr):
    error = cli(stdout=stdout, stderr=stderr).call().error
    assert error.kind == "process"
    assert error.message.startswith(P + "decode claude account usage: ")
    if stderr.strip():
        assert error.message.endswith(": " + stderr.strip())
    if stdout.startswith("["):
        assert "struct ClaudeUsageResponse" in error.message


def test_timeout_kills_and_reaps_the_child(cli):
    c = cli(hang=True)
    outcome = c.call(timeout=0.3)
    assert outcome.result is None
    assert (outcome.error.kind, outcome.error.message) == (
        "process", P + "claude account usage command timed out")
    assert_gone(c.meta()["pid"])


def test_missing_program(tmp_path):
    outcome = _velquin.get_claude_account_usage(
        SimpleNamespace(executable=str(tmp_path / "nope"), env=None, timeout=None))
    assert outcome.error.message == (
        P + "start claude account usage: No such file or directory (os error 2): "
        f"program '{tmp_path / 'nope'}' not found")


@pytest.mark.parametrize("timeout", [-1, float("nan"), float("-inf"), float("inf"), 2.0 ** 64])
def test_bad_timeout_is_returned_without_starting_anything(cli, timeout):
    c = cli(stdout=reply(result=""))
    outcome = c.call(timeout=timeout)
    assert outcome.result is None
    assert (outcome.error.kind, outcome.error.message, outcome.error.code) == (
        "invalidRequest", "timeout must be a finite non-negative number", None)
    assert not c.started()


@pytest.mark.parametrize("req, exception, text", [
    (SimpleNamespace(executable=None, env=None), AttributeError, "timeout"),
    (SimpleNamespace(executable=b"claude", env=None, timeout=None), TypeError,
     "ClaudeAccountUsageReqData.executable"),
    (SimpleNamespace(executable=None, env={"A": None}, timeout=None), TypeError,
     "ClaudeAccountUsageReqData.env"),
    (SimpleNamespace(executable=None, env=None, timeout=[1]), TypeError,
     "ClaudeAccountUsageReqData.timeout"),
])
def test_malformed_requests_raise(req, exception, text):
    with pytest.raises(exception, match=text):
        _velquin.get_claude_account_usage(req)


def test_signature():
    assert _velquin.get_claude_account_usage.__text_signature__ == "(req=None)"
    names = _velquin.__all__
    start = names.index("PyError") + 1
    assert names[start:start + 13] == [
        "PyAccountUsage", "PyAccountUsageAccount", "PyAccountRateLimits",
        "PyAccountRateLimitWindow", "PyAccountCredits", "PyAccountSpendLimit",
        "PyAccountTokenUsage", "PyAccountTokenUsageSummary", "PyAccountTokenUsageDailyBucket",
        "PyAccountUsageOutcome", "PyClaudeAccountUsage", "PyClaudeAccountUsageWindow",
        "PyClaudeAccountUsageOutcome"]
    assert _velquin.PyClaudeAccountUsageOutcome.__doc__ == (
        "Claude account usage paired with any terminal error.")
