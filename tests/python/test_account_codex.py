"""get_account_usage against a generated stand-in app server.

The stand-in reads JSON-RPC lines, records each one, and answers per method as the
test's scenario says. It also records its arguments, CODEX_HOME and its pid, so tests
can check the command line and that the child is gone (killed and reaped) when the call
returns.
"""

from __future__ import annotations

import json
import os
import stat
import sys
import textwrap
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

import _velquin

pytestmark = pytest.mark.timeout(120)

SERVER = textwrap.dedent(
    """\
    import json, os, subprocess, sys, time

    here = os.path.dirname(os.path.realpath(__file__))
    scenario = json.load(open(os.path.join(here, "scenario.json")))
    with open(os.path.join(here, "meta.json"), "w") as meta:
        json.dump({"argv": sys.argv[1:], "codex_home": os.environ.get("CODEX_HOME"),
                   "pid": os.getpid(), "marker": os.environ.get("MARKER")}, meta)
    record = open(os.path.join(here, "received.txt"), "a")
    out = sys.stdout.buffer

    def send(text):
        out.write(text if isinstance(text, bytes) else text.encode())
        out.write(b"\\n")
        out.flush()

    if scenario.get("stderr"):
        sys.stderr.write(scenario["stderr"])
        sys.stderr.flush()
    if scenario.get("grandchild"):
        # Keeps our standard error open after we are gone.
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1000)"])
        open(os.path.join(here, "grandchild.pid"), "w").write(str(child.pid))

    for line in sys.stdin:
        record.write(line)
        record.flush()
        message = json.loads(line)
        if "id" not in message:
            continue
        ident = message["id"]
        action = scenario.get(message["method"], {"result": {}})
        for extra in action.get("before", []):
            send(extra.replace("$ID", str(ident)))
        for _ in range(action.get("chatter", 0)):
            send('{"method":"chatter","params":{}}')
            time.sleep(0.1)
        if "exit" in action:
            sys.exit(action["exit"])
        if action.get("silent"):
            time.sleep(1000)
        if "raw" in action:
            send(action["raw"].replace("$ID", str(ident)).encode("latin-1"))
        elif "error" in action:
            send(json.dumps({"id": ident, "error": action["error"]}))
        else:
            send(json.dumps({"id": ident, "result": action["result"]}))
    """
)

RATE_LIMITS = {
    "rateLimits": {
        "limitId": "codex", "limitName": "Codex", "planType": "pro",
        "primary": {"usedPercent": "42.5", "windowDurationMins": 300, "resetsAt": "1700000000"},
        "secondary": None,
        "credits": {"hasCredits": "true", "unlimited": 0, "balance": 12},
        "individualLimit": {"limit": 100, "used": "25", "remainingPercent": 75.0, "resetsAt": 5},
    },
    "rateLimitsByLimitId": {"other": {"limit_id": "other", "rate_limit_reached_type": "hard"}},
}
TOKEN_USAGE = {
    "summary": {"lifetimeTokens": 123456789012, "peakDailyTokens": "77"},
    "dailyUsageBuckets": [{"startDate": "2024-01-01", "tokens": 42}],
}
ACCOUNT = {
    "account": {"type": "chatgpt", "email": "a@example.com", "planType": "pro",
                "requiresOpenaiAuth": True},
    "requiresOpenaiAuth": False,
}

NORMAL = {
    "initialize": {"result": {"userAgent": "stand-in"}},
    "account/rateLimits/read": {"result": RATE_LIMITS},
    "account/usage/read": {"result": TOKEN_USAGE},
    "account/read": {"result": ACCOUNT},
}


class Server:
    """One stand-in app server in its own directory."""

    def __init__(self, directory: Path, scenario: dict):
        self.directory = directory
        self.path = directory / "app_server"
        self.path.write_text(f"#!{sys.executable}\n" + SERVER)
        self.path.chmod(self.path.stat().st_mode | stat.S_IXUSR)
        (directory / "scenario.json").write_text(json.dumps(scenario))

    def received(self) -> list[str]:
        path = self.directory / "received.txt"
        return path.read_text().splitlines() if path.exists() else []

    def meta(self) -> dict:
        return json.loads((self.directory / "meta.json").read_text())

    def started(self) -> bool:
        return (self.directory / "meta.json").exists()

    def call(self, timeout=None, env=None, executable=None):
        req = SimpleNamespace(executable=executable or str(self.path), env=env, timeout=timeout)
        return _velquin.get_account_usage(req)


@pytest.fixture
def server(tmp_path: Path):
    count = 0

    def make(scenario: dict = NORMAL) -> Server:
        nonlocal count
        count += 1
        directory = tmp_path / f"server{count}"
        directory.mkdir()
        return Server(directory, {**NORMAL, **scenario})
    return make


def assert_gone(pid: int) -> None:
    """The child is neither running nor a zombie: it was killed and reaped."""
    assert not Path(f"/proc/{pid}").exists()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_normal_exchange_sends_exact_lines_and_decodes_everything(server):
    srv = server()
    outcome = srv.call()
    assert outcome.error is None
    assert srv.received() == [
        '{"id":1,"method":"initialize","params":{"clientInfo":{"name":"velquin","version":"0.1.0"}}}',
        '{"method":"initialized","params":{}}',
        '{"id":2,"method":"account/rateLimits/read"}',
        '{"id":3,"method":"account/usage/read"}',
        '{"id":4,"method":"account/read","params":{}}',
    ]
    # No approval flag: codex 0.169 and later refuse `-a untrusted` before starting.
    assert srv.meta()["argv"] == ["-s", "read-only", "app-server", "--stdio"]
    assert_gone(srv.meta()["pid"])

    usage = outcome.result
    assert usage.raw_rate_limits == json.dumps(RATE_LIMITS)
    assert usage.raw_token_usage == json.dumps(TOKEN_USAGE)
    assert usage.raw_account == json.dumps(ACCOUNT)
    limits = usage.rate_limits
    assert (limits.limit_id, limits.limit_name, limits.plan_type, limits.rate_limit_reached_type) == (
        "codex", "Codex", "pro", "")
    assert (limits.primary.used_percent, limits.primary.window_duration_mins,
            limits.primary.resets_at) == (42.5, 300, 1700000000)
    assert limits.secondary is None
    assert (limits.credits.has_credits, limits.credits.unlimited, limits.credits.balance) == (
        True, False, "12")
    spend = limits.individual_limit
    assert (spend.limit, spend.used, spend.remaining_percent, spend.resets_at) == (100.0, 25.0, 75.0, 5)
    other = usage.rate_limits_by_limit_id
    assert list(other) == ["other"]
    assert (other["other"].limit_id, other["other"].rate_limit_reached_type) == ("other", "hard")
    summary = usage.token_usage.summary
    assert (summary.lifetime_tokens, summary.peak_daily_tokens, summary.longest_running_turn_sec,
            summary.current_streak_days, summary.longest_streak_days) == (
        "123456789012", "77", None, None, None)
    [bucket] = usage.token_usage.daily_usage_buckets
    assert (bucket.start_date, bucket.tokens) == ("2024-01-01", "42")
    account = usage.account
    assert (account.type, account.email, account.plan_type, account.requires_openai_auth) == (
        "chatgpt", "a@example.com", "pro", False)


def test_values_are_read_only_fresh_copies(server):
    usage = server().call().result
    assert usage.rate_limits is not usage.rate_limits
    mapping = usage.rate_limits_by_limit_id
    mapping.clear()
    assert list(usage.rate_limits_by_limit_id) == ["other"]
    buckets = usage.token_usage.daily_usage_buckets
    buckets.clear()
    assert len(usage.token_usage.daily_usage_buckets) == 1
    with pytest.raises(AttributeError):
        usage.raw_account = "x"
    with pytest.raises(AttributeError):
        usage.rate_limits.primary.used_percent = 1.0
    for name in ["PyAccountUsage", "PyAccountRateLimits", "PyAccountUsageOutcome",
                 "PyClaudeAccountUsageWindow"]:
        with pytest.raises(TypeError):
            getattr(_velquin, name)()


@pytest.mark.parametrize("scenario, checks", [
    pytest.param({"account/usage/read": {"error": {"code": -1, "message": "nope"}},
                  "account/read": {"error": {"message": None}}},
                 dict(token_usage=None, raw_token_usage=None, account=None, raw_account=None),
                 id="usage and account answered with errors"),
    pytest.param({"account/read": {"result": {"account": None, "requiresOpenaiAuth": True}}},
                 dict(account=None, raw_account='{"account": null, "requiresOpenaiAuth": true}'),
                 id="null account keeps its raw text"),
    pytest.param({"account/usage/read": {"raw": '{"id":$ID,"error":{},"result":{"summary":{}}}'}},
                 dict(token_usage=None, raw_token_usage=None),
                 id="error and result together count as an error"),
    pytest.param({"account/rateLimits/read": {"result": {}}},
                 dict(rate_limits_by_limit_id={}, raw_rate_limits="{}"),
                 id="empty rate limits"),
])
def test_tolerated_answers(server, scenario, checks):
    outcome = server(scenario).call()
    assert outcome.error is None
    for name, expected in checks.items():
        assert getattr(outcome.result, name) == expected, name
    assert outcome.result.rate_limits is not None


def test_skips_server_requests_notifications_and_foreign_ids(server):
    before = [
        '{"id":$ID,"method":"item/tool/requestApproval","params":{}}',  # a server request, our id
        '{"method":"account/updated","params":{"x":1}}',
        '{"id":999,"result":{"not":"ours"}}',
        '{"id":null,"error":{"message":"unrelated"}}',
    ]
    srv = server({"account/rateLimits/read": {"before": before, "result": RATE_LIMITS}})
    outcome = srv.call()
    assert outcome.error is None
    assert outcome.result.rate_limits.limit_id == "codex"


def test_chatter_keeps_each_wait_alive(server):
    # Thirty notifications 0.1 s apart outlast a 1 s limit that only bounds each silence.
    srv = server({"account/rateLimits/read": {"chatter": 30, "result": RATE_LIMITS}})
    outcome = srv.call(timeout=1)
    assert outcome.error is None


P = "agent process error: "
CLOSED = "codex app-server closed stdout"


@pytest.mark.parametrize("scenario, message", [
    ({"initialize": {"exit": 0}, "stderr": "  fatal: no auth\n"},
     P + "initialize codex app-server: " + P + CLOSED + ": fatal: no auth"),
    ({"initialize": {"error": {"code": 1, "message": "too old"}}},
     P + "initialize codex app-server: " + P + "too old"),
    ({"account/rateLimits/read": {"error": {"code": 1}}},
     P + "read codex account rate limits: " + P + "codex app-server JSON-RPC error"),
    ({"account/rateLimits/read": {"result": None}},
     P + "read codex account rate limits: " + P + "codex app-server response missing result"),
    ({"account/rateLimits/read": {"raw": '{"id":"$ID","result":{}}'}},
     P + "read codex account rate limits: " + P + "decode codex app-server JSON-RPC: "),
    ({"account/rateLimits/read": {"raw": ""}},
     P + "read codex account rate limits: " + P + "decode codex app-server JSON-RPC: "),
    ({"account/rateLimits/read": {"raw": '{"id":$ID,"result":"\xff"}'}},
     P + "read codex account rate limits: " + P + "read codex app-server: "),
    ({"account/rateLimits/read": {"result": {"rateLimits": None}}},
     P + "decode codex account rate limits: "),
    ({"account/usage/read": {"exit": 3}, "stderr": "bye\n"},
     P + "read codex account usage: " + P + CLOSED + ": bye"),
    ({"account/usage/read": {"result": {"summary": None}}},
     P + "decode codex account usage: "),
    ({"account/read": {"exit": 0}},
     P + "read codex account: " + P + CLOSED),
    ({"account/read": {"result": {"account": 5}}, "stderr": "warn"},
     P + "decode codex account: "),
], ids=["handshake closed", "handshake rpc error", "rate limits rpc error",
        "missing result", "id as text", "empty line", "invalid utf-8", "rate limits decode",
        "usage transport", "usage decode", "account transport", "account decode"])
def test_failures_are_wrapped_and_carry_stderr(server, scenario, message):
    srv = server(scenario)
    outcome = srv.call()
    assert outcome.result is None
    error = outcome.error
    assert (error.kind, error.code, error.stderr, error.line) == ("process", None, None, None)
    assert error.message.startswith(message)
    stderr = scenario.get("stderr", "").strip()
    if stderr:
        assert error.message.endswith(": " + stderr)
    elif message.endswith(CLOSED) or message.endswith("error") or message.endswith("result"):
        assert error.message == message
    assert_gone(srv.meta()["pid"])


def test_decode_failures_name_the_record(server):
    outcome = server({"account/usage/read": {"result": {"dailyUsageBuckets": [None]}}}).call()
    assert "struct AccountTokenUsageDailyBucket" in outcome.error.message


def test_post_handshake_timeout(server):
    srv = server({"account/usage/read": {"silent": True}, "stderr": "waiting"})
    outcome = srv.call(timeout=0.2)
    assert outcome.error.message == (
        P + "read codex account usage: " + P +
        "codex app-server JSON-RPC timeout waiting for account/usage/read: waiting")
    assert_gone(srv.meta()["pid"])


def test_handshake_waits_eight_seconds_whatever_the_timeout(server):
    srv = server({"initialize": {"silent": True}})
    started = time.monotonic()
    outcome = srv.call(timeout=0)
    assert time.monotonic() - started >= 7.9
    assert outcome.error.message == (
        P + "initialize codex app-server: " + P +
        "codex app-server JSON-RPC timeout waiting for initialize")
    assert_gone(srv.meta()["pid"])


def test_missing_program_fails_without_stderr(tmp_path):
    outcome = _velquin.get_account_usage(
        SimpleNamespace(executable=str(tmp_path / "nope"), env=None, timeout=None))
    assert outcome.result is None
    assert outcome.error.kind == "process"
    assert outcome.error.message == (
        P + "start codex app-server: No such file or directory (os error 2): "
        f"program '{tmp_path / 'nope'}' not found")


def test_default_program_is_codex_on_the_path(server, monkeypatch, tmp_path):
    srv = server()
    os.symlink(srv.path, tmp_path / "codex")
    monkeypatch.setenv("PATH", f"{tmp_path}{os.pathsep}{os.environ['PATH']}")
    for req in (None, SimpleNamespace(executable="", env=None, timeout=None)):
        outcome = _velquin.get_account_usage(req)
        assert outcome.error is None
    assert len(srv.received()) == 10


# Homes are given by name: "with" has a .codex directory, "without" has none, and "file"
# has a .codex that is a plain file. A trailing "/" is kept.
@pytest.mark.parametrize("home, profile, env, expected", [
    ("with", None, None, "with/.codex"),
    ("with/", None, None, "with/.codex"),
    ("without", None, None, None),
    ("file", None, None, None),
    ("", "with", None, "with/.codex"),
    ("with", None, {"CODEX_HOME": "/custom"}, "/custom"),
    ("with", None, {"CODEX_HOME": "  "}, "with/.codex"),
    ("without", None, {"CODEX_HOME": "  "}, ""),
    ("without", None, {"HOME": "with"}, "with/.codex"),
    ("with", None, {"HOME": "without"}, None),
    (None, None, None, None),
], ids=["home", "home with separator", "no .codex", ".codex is a file", "profile",
        "explicit", "blank replaced", "blank emptied", "request home", "request home without",
        "nothing set"])
def test_codex_home(server, monkeypatch, tmp_path, home, profile, env, expected):
    (tmp_path / "with" / ".codex").mkdir(parents=True)
    (tmp_path / "without").mkdir()
    (tmp_path / "file").mkdir()
    (tmp_path / "file" / ".codex").write_text("")

    def place(name):
        return name if not name or name.startswith("/") else f"{tmp_path}/{name}"

    monkeypatch.delenv("CODEX_HOME", raising=False)
    for name, value in (("HOME", home), ("USERPROFILE", profile)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, place(value))
    request_env = {name: (place(value) if name == "HOME" else value)
                   for name, value in (env or {}).items()}
    srv = server()
    outcome = srv.call(env={**request_env, "MARKER": "m"})
    assert outcome.error is None
    assert srv.meta()["codex_home"] == (place(expected) if expected else expected)
    assert srv.meta()["marker"] == "m"


def test_children_and_descriptors_are_not_leaked(server):
    failing, working = server({"account/read": {"exit": 1}}), server()
    failing.call()  # the runtime's own descriptors exist from here on
    before = open_descriptors()
    for _ in range(5):
        assert failing.call().error is not None
        assert_gone(failing.meta()["pid"])
        assert working.call(timeout=0.2).error is None
        assert_gone(working.meta()["pid"])
    assert open_descriptors() == before


def test_a_process_holding_stderr_does_not_hang_the_call_nor_outlive_it(server):
    srv = server({"grandchild": True})
    try:
        outcome = srv.call()
        assert outcome.error is None
    finally:
        pid = int((srv.directory / "grandchild.pid").read_text())
        # The query stops the server's whole tree once it has its answer.
        assert_gone(pid)


@pytest.mark.parametrize("timeout", [-1, -0.001, float("nan"), float("inf"), 2.0 ** 64, 1e300])
def test_bad_timeout_is_returned_without_starting_anything(server, timeout):
    srv = server()
    outcome = srv.call(timeout=timeout)
    assert outcome.result is None
    assert (outcome.error.kind, outcome.error.code, outcome.error.stderr, outcome.error.line) == (
        "invalidRequest", None, None, None)
    assert outcome.error.message == (
        "account usage timeout must be finite, non-negative, and within the supported duration range")
    assert not srv.started()


def test_huge_accepted_timeout_still_works(server):
    assert server().call(timeout=2.0 ** 63).error is None


@pytest.mark.parametrize("req, exception, text", [
    (SimpleNamespace(executable=None, env=None), AttributeError, "timeout"),
    (SimpleNamespace(env=None, timeout=None), AttributeError, "executable"),
    (SimpleNamespace(executable=5, env=None, timeout=None), TypeError,
     "AccountUsageReqData.executable"),
    (SimpleNamespace(executable=None, env=[("A", "B")], timeout=None), TypeError,
     "AccountUsageReqData.env"),
    (SimpleNamespace(executable=None, env={"A": 1}, timeout=None), TypeError,
     "AccountUsageReqData.env"),
    (SimpleNamespace(executable=None, env=None, timeout="5"), TypeError,
     "AccountUsageReqData.timeout"),
])
def test_malformed_requests_raise(req, exception, text):
    with pytest.raises(exception, match=text):
        _velquin.get_account_usage(req)


def test_signature():
    assert _velquin.get_account_usage.__text_signature__ == "(req=None)"
    assert _velquin.__all__[-2:] == ["get_account_usage", "get_claude_account_usage"]
