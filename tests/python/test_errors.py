"""Exceptions on request (raise_for_error), the missing-agent message, and the argument
checks of the velquin layer (velquin._checks)."""

from __future__ import annotations

import errno
import json
import pickle
import textwrap
import typing
from pathlib import Path
from types import SimpleNamespace

import pytest

import _velquin
import velquin
import velquin.types
from velquin import _checks
from processes import write_python_agent

pytestmark = pytest.mark.timeout(120)


def error(**state) -> velquin.PyError:
    return velquin.from_dict(velquin.PyError, state)


EXCEPTIONS = [
    # (error state, exception class, also an instance of)
    ({"kind": "promptRequired"}, velquin.PromptRequired, ValueError),
    ({"kind": "invalidRequest", "message": "velquin: invalid request: x"}, velquin.InvalidRequest, ValueError),
    ({"kind": "exit", "code": 3, "stderr": "e"}, velquin.AgentExited, velquin.AgentError),
    ({"kind": "decode", "line": 2, "message": "bad"}, velquin.DecodeError, velquin.AgentError),
    ({"kind": "codex", "message": "m"}, velquin.CodexError, velquin.AgentReportedError),
    ({"kind": "claude", "message": "m"}, velquin.ClaudeError, velquin.AgentReportedError),
    ({"kind": "grok", "message": "m"}, velquin.GrokError, velquin.AgentReportedError),
    ({"kind": "cancelled"}, velquin.Cancelled, velquin.AgentError),
    ({"kind": "process", "message": "pipe broke"}, velquin.ProcessError, velquin.AgentError),
    ({"kind": "process", "message": "No such file or directory (os error 2): program 'x' not found"},
     velquin.AgentNotFound, FileNotFoundError),
]


@pytest.mark.parametrize("state, cls, also", EXCEPTIONS)
def test_one_exception_class_per_error_kind(state, cls, also):
    outcome = velquin.from_dict(velquin.PyOutcome, {"error": state})
    with pytest.raises(cls) as raised:
        velquin.raise_for_error(outcome)
    exception = raised.value
    assert type(exception) is cls and isinstance(exception, also)
    assert isinstance(exception, velquin.AgentError)
    assert exception.outcome is outcome and exception.error == outcome.error
    assert exception.kind == outcome.error.kind
    assert str(exception).startswith(outcome.error.message)
    copied = pickle.loads(pickle.dumps(exception))
    assert type(copied) is cls and str(copied) == str(exception) and copied.outcome == outcome


def test_no_error_returns_the_outcome(runner):
    outcome = runner.run(velquin.Request(prompt="echo ok"))
    assert velquin.raise_for_error(outcome) is outcome
    with pytest.raises(TypeError, match="needs an outcome with an 'error', got str"):
        velquin.raise_for_error("outcome")


def test_exit_errors_carry_code_and_the_end_of_stderr(runner):
    outcome = runner.run(velquin.Request(prompt="exit 7"))
    with pytest.raises(velquin.AgentExited) as raised:
        velquin.raise_for_error(outcome)
    assert raised.value.code == 7
    assert raised.value.stderr_tail == "stand-in failing on purpose"
    # A line that speaks of a failure is the reason, shown instead of the tail.
    assert raised.value.reason == "stand-in failing on purpose"
    assert str(raised.value) == "agent exited with code 7; reason: stand-in failing on purpose"
    long = error(kind="exit", code=1, stderr="".join(f"line {n}\n" for n in range(50)))
    tail = velquin.exception_for(long).stderr_tail
    assert tail.splitlines() == [f"line {n}" for n in range(40, 50)]


def test_group_and_account_outcomes_raise_too(runner, missing_executable):
    results = runner.run_many([velquin.Request(prompt="exit 2"), velquin.Request()]).wait()
    with pytest.raises(velquin.AgentExited):
        velquin.raise_for_error(results[0])
    with pytest.raises(velquin.PromptRequired):
        velquin.raise_for_error(results[1])
    account = _velquin.get_claude_account_usage(
        SimpleNamespace(executable=missing_executable, env=None, timeout=None))
    with pytest.raises(velquin.AgentNotFound) as raised:
        velquin.raise_for_error(account)
    assert raised.value.filename == raised.value.program == missing_executable


def test_a_missing_agent_names_the_program_and_the_path_searched(tmp_path):
    runner = velquin.Runner(executable="velquin-no-such-agent", env={"PATH": f"{tmp_path}:/nowhere"})
    outcome = runner.run(velquin.Request(prompt="echo"))
    assert outcome.error.message == (
        "agent process error: No such file or directory (os error 2): "
        f"program 'velquin-no-such-agent' not found in PATH {tmp_path}:/nowhere")
    with pytest.raises(FileNotFoundError) as raised:
        velquin.raise_for_error(outcome)
    assert raised.value.filename == "velquin-no-such-agent"


def test_a_missing_working_directory_is_not_blamed_on_the_agent(agent, tmp_path):
    runner = velquin.Runner(executable=agent)
    outcome = runner.run(velquin.Request(prompt="echo", dir=str(tmp_path / "gone")))
    assert "not found in PATH" not in (outcome.error.message if outcome.error else "")


def test_unknown_closed_set_values_list_the_valid_ones(runner):
    outcome = runner.run(velquin.Request(prompt="echo", sandbox="read_only"))
    assert outcome.error.message == "unknown sandbox mode: read_only"  # the native text
    with pytest.raises(velquin.InvalidRequest) as raised:
        velquin.raise_for_error(outcome)
    assert str(raised.value) == ("unknown sandbox mode: read_only "
                                 "(valid: 'read-only', 'workspace-write', 'danger-full-access')")


def test_the_native_runner_reports_an_agent_with_a_nul_whole():
    with pytest.raises(ValueError) as raised:
        _velquin.Runner(agent="codex\0x")
    assert str(raised.value) == "unknown agent: codex\0x"


RUNNER_OPTIONS = [
    # (arguments, exception, message)
    ({"default_sandbox": "wrkspace-write"}, ValueError,
     "argument 'default_sandbox': unknown sandbox mode 'wrkspace-write' "
     "(valid: 'read-only', 'workspace-write', 'danger-full-access')"),
    ({"default_approval": "always"}, ValueError,
     "argument 'default_approval': unknown approval policy 'always' "
     "(valid: 'untrusted', 'on-request', 'never')"),
    ({"agent": "codex\0x"}, ValueError, "argument 'agent': 'codex\\x00x' contains a NUL character"),
    ({"agent": "gemini"}, ValueError,
     "argument 'agent': unknown agent 'gemini' (valid: 'codex', 'claude', 'grok')"),
    ({"agent": 3}, TypeError, "argument 'agent': expected str, got int"),
    ({"executable": "\ud800codex"}, ValueError,
     "argument 'executable': not valid text (a lone surrogate at index 0)"),
    ({"executable": "x" * (_checks.MAX_ARGUMENT_LENGTH + 1)}, ValueError,
     f"argument 'executable': {_checks.MAX_ARGUMENT_LENGTH + 1} characters is too long"),
    ({"env": {"A=B": "1"}}, ValueError, "argument 'env': 'A=B' is not a variable name"),
    ({"env": {"A": "\ud800"}}, ValueError, "argument \"env['A']\": not valid text"),
    ({"env": ["A=B"]}, TypeError, "argument 'env': expected a dict of str to str, got list"),
    ({"event_buffer": -1}, ValueError, "argument 'event_buffer': -1 is out of range"),
    ({"stderr_limit": True}, TypeError, "argument 'stderr_limit': expected int, got bool"),
    ({"scan_max_bytes": 2**40}, ValueError, "argument 'scan_max_bytes': 1099511627776 is out of range"),
]


@pytest.mark.parametrize("arguments, exception, message", RUNNER_OPTIONS)
def test_runner_options_that_would_be_refused_or_replaced(arguments, exception, message):
    with pytest.raises(exception) as raised:
        _checks.check_runner_options(**arguments)
    assert str(raised.value).startswith(message)


def test_good_runner_options_pass(tmp_path):
    _checks.check_runner_options(executable=tmp_path / "codex", env={"A": "1"}, event_buffer=0,
                                 default_sandbox="workspace-write", default_approval="never",
                                 agent="claude", timeout=3.0)


def test_the_native_runner_falls_back_for_unknown_defaults(agent):
    # What check_runner_options exists for: the native runner accepts the typo and runs
    # with its default sandbox.
    native = _velquin.Runner(executable=agent, default_sandbox="wrkspace-write")
    outcome = native.run(velquin.Request(prompt="args"))
    assert outcome.error is None and '"read-only"' in outcome.result.final_message


REQUESTS = [
    ({"sandbox": "read_only"}, ValueError,
     "argument 'sandbox': unknown sandbox mode 'read_only' (valid: 'read-only'"),
    ({"approval": "sometimes"}, ValueError, "argument 'approval': unknown approval policy"),
    ({"permission_mode": "yolo"}, ValueError,
     "argument 'permission_mode': unknown permission mode 'yolo' (valid: 'default', 'acceptEdits'"),
    ({"prompt": "hi \ud83d"}, ValueError, "argument 'prompt': not valid text"),
    ({"model": "gpt\0"}, ValueError, "argument 'model': 'gpt\\x00' contains a NUL character"),
    ({"add_dirs": ["ok", 3]}, TypeError, "argument 'add_dirs[1]': expected str or os.PathLike, got int"),
    ({"allowed_tools": "Bash"}, TypeError, "argument 'allowed_tools': expected a list of str, got str"),
    ({"dir": "d" * (_checks.MAX_ARGUMENT_LENGTH + 1)}, ValueError, "argument 'dir': "),
    ({"config": [velquin.ConfigOverride("k", "\0")]}, ValueError, "argument 'config[0].value'"),
]


@pytest.mark.parametrize("fields, exception, message", REQUESTS)
def test_request_fields_that_would_be_refused(fields, exception, message):
    with pytest.raises(exception) as raised:
        _checks.check_request(velquin.Request(**{"prompt": "p", **fields}))
    assert str(raised.value).startswith(message)


def test_a_good_request_passes(tmp_path):
    _checks.check_request(velquin.Request(prompt="p" * 10**6, dir=str(tmp_path), sandbox="read-only",
                                          approval="never", permission_mode="plan"))


# ---- The fields an error carries -----------------------------------------------------------

def fields_after_every_copy(error: velquin.PyError) -> list:
    """The error's fields as the core made them, after pickling and after to_dict/from_dict."""
    copies = [error, pickle.loads(pickle.dumps(error)),
              velquin.from_dict(velquin.PyError, velquin.to_dict(error))]
    assert all(copy == error for copy in copies)
    return [_velquin._error_fields(copy) for copy in copies]


def test_a_missing_program_travels_as_fields(tmp_path):
    runner = velquin.Runner(executable="velquin-no-such-agent", env={"PATH": str(tmp_path)})
    error = runner.run(velquin.Request(prompt="echo")).error
    for fields in fields_after_every_copy(error):
        assert (fields["errno"], fields["program"], fields["directory"]) == (
            errno.ENOENT, "velquin-no-such-agent", None)
        assert fields["detail"] == error.message.removeprefix("agent process error: ")


def test_a_missing_working_directory_travels_as_fields(agent, tmp_path):
    # Claude Code is the agent started inside the request's directory.
    gone = str(tmp_path / "gone")
    runner = velquin.Runner(executable=agent, agent="claude")
    error = runner.run(velquin.Request(prompt="echo", dir=gone)).error
    for fields in fields_after_every_copy(error):
        assert (fields["errno"], fields["program"], fields["directory"]) == (errno.ENOENT, None, gone)
    assert type(velquin.exception_for(error)) is velquin.ProcessError


def test_the_exception_reads_the_program_from_the_fields_not_the_message():
    # A program whose name holds the words around it in the message: only the field says
    # where the name ends.
    state = {"kind": "process", "message": "start failed", "errno": 2,
             "program": "it' not found in PATH '/x"}
    raised = velquin.exception_for(error(**state))
    assert type(raised) is velquin.AgentNotFound
    assert raised.filename == raised.program == state["program"] and raised.errno == 2
    assert type(velquin.exception_for(error(kind="process", message="start failed"))) is velquin.ProcessError


def test_an_unknown_closed_set_value_names_its_set(runner):
    refused = runner.run(velquin.Request(prompt="echo", approval="sometimes")).error
    for fields in fields_after_every_copy(refused):
        assert fields["closed_set"] == "approval policy" and fields["errno"] is None
    assert str(velquin.exception_for(refused)) == (
        "unknown approval policy: sometimes (valid: 'untrusted', 'on-request', 'never')")


FIELDS_ONLY_SOME_KINDS_HAVE = [
    ({"kind": "exit", "errno": 2}, "PyError.errno: only 'process' errors"),
    ({"kind": "decode", "program": "codex"}, "PyError.errno: only 'process' errors"),
    ({"kind": "process", "closed_set": "agent"}, "PyError.closed_set: only 'invalidRequest' errors"),
]


@pytest.mark.parametrize("state, message", FIELDS_ONLY_SOME_KINDS_HAVE)
def test_fields_of_another_kind_are_refused(state, message):
    with pytest.raises(ValueError, match=message):
        error(**state)


def test_the_agents_own_text_is_its_detail():
    reported = error(kind="claude", message="overloaded: try later")
    assert _velquin._error_fields(reported)["detail"] == "overloaded: try later"
    assert _velquin._error_fields(error(kind="cancelled"))["detail"] is None


def test_closed_sets_come_from_the_native_module_and_agree_with_the_type_names():
    sets = _velquin._closed_sets()
    assert list(sets) == ["agent", "sandbox mode", "approval policy", "permission mode"]
    names = [velquin.types.AgentName, velquin.types.SandboxMode, velquin.types.ApprovalPolicy,
             velquin.types.PermissionMode]
    assert [typing.get_args(name) for name in names] == list(sets.values())
    with pytest.raises(ValueError, match=r"unknown agent: gemini \(agents: 'codex', 'claude', 'grok'\)"):
        _velquin._decode_lines("gemini", [])


@pytest.mark.parametrize("kind, detail, message", [
    ("cancelled", "", "agent run cancelled"),
    ("process", "the node running this agent was lost", "agent process error: the node running this agent was lost"),
])
def test_a_failed_outcome_takes_its_display_text_from_the_native_module(kind, detail, message):
    outcome = velquin._errors.failed_outcome(kind, detail)
    assert (outcome.error.kind, outcome.error.message, outcome.result.events) == (kind, message, [])


# ---- The agent's own reason ------------------------------------------------------------

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
UNTRUSTED_STDERR = (FIXTURES / "stderr" / "codex-0.171-approval-untrusted.txt").read_text()
TOO_LARGE_STDERR = (FIXTURES / "stderr" / "codex-0.171-input-too-large.txt").read_text()
UNTRUSTED_REASON = 'Error: approval_policy = "untrusted" is no longer supported; remove this setting'

# A stand-in that writes `stdout` lines and `stderr` and exits with `code`.
REPLAYING_AGENT = textwrap.dedent("""\
    import json, sys
    sys.stdin.read()
    script = json.loads({script!r})
    for line in script["stdout"]:
        print(json.dumps(line), flush=True)
    sys.stderr.write(script["stderr"])
    sys.exit(script["code"])
    """)

CLAUDE_INIT = {"type": "system", "subtype": "init", "session_id": "s-1"}


def claude_result(result, errors):
    return {"type": "result", "subtype": "error_during_execution", "is_error": True,
            "result": result, "errors": errors, "session_id": "s-1"}


REASONS = [
    # (case, agent, stdout lines, stderr, exit code, message, reason)
    ("codex: the cause above a backtrace", "codex", [], UNTRUSTED_STDERR, 1,
     "agent exited with code 1", UNTRUSTED_REASON),
    ("codex: input over its limit", "codex", [{"type": "thread.started", "thread_id": "t"}],
     TOO_LARGE_STDERR, 1, "agent exited with code 1",
     TOO_LARGE_STDERR.splitlines()[1]),
    ("claude: a result that says less than its errors", "claude",
     [CLAUDE_INIT, claude_result("done", ["Exit plan mode to make edits"])], "", 1,
     "claude turn failed: done", "Exit plan mode to make edits"),
    ("claude: errors the message shows already", "claude",
     [CLAUDE_INIT, claude_result(None, ["a", "b"])], "", 1, "claude turn failed: a; b", None),
    ("claude: no errors, an error line on stderr", "claude",
     [CLAUDE_INIT, claude_result("done", [])], "Error: credit balance too low\n", 1,
     "claude turn failed: done", "Error: credit balance too low"),
    ("codex: a turn failure and an unhelpful stderr", "codex",
     [{"type": "turn.failed", "error": {"message": "boom"}}], "bye\n", 1, "codex turn failed: boom", None),
    ("no error line: no reason", "codex", [], "0: <unknown>\n1: <unknown>\n", 2,
     "agent exited with code 2", None),
]


@pytest.mark.parametrize("agent_kind, stdout, stderr, code, message, reason",
                         [case[1:] for case in REASONS], ids=[case[0] for case in REASONS])
def test_an_error_carries_the_agents_own_reason(tmp_path, agent_kind, stdout, stderr, code, message,
                                                 reason):
    script = json.dumps({"stdout": stdout, "stderr": stderr, "code": code})
    agent = write_python_agent(tmp_path / "agent", REPLAYING_AGENT.format(script=script))
    outcome = velquin.Runner(executable=agent, agent=agent_kind).run(velquin.Request(prompt="go"))
    error = outcome.error
    assert (error.message, error.reason) == (message, reason)
    for copy in (pickle.loads(pickle.dumps(error)), velquin.from_dict(velquin.PyError, velquin.to_dict(error))):
        assert copy == error and copy.reason == reason
    exception = velquin.exception_for(error, outcome)
    assert exception.reason == reason
    if reason is not None:
        assert str(exception).startswith(f"{message}; reason: {reason}")
        # The backtrace that ends the standard error is left out of the message.
        assert "<unknown>" not in str(exception)


def test_exit_errors_without_a_reason_show_the_end_of_stderr():
    exception = velquin.exception_for(error(kind="exit", code=2, stderr="0: <unknown>\n1: <unknown>\n"))
    assert exception.reason is None
    assert str(exception) == "agent exited with code 2; standard error ends with:\n0: <unknown>\n1: <unknown>"


@pytest.mark.parametrize("make_dir, problem", [
    (lambda path: path, "does not exist"),
    (lambda path: path.write_text("a file") and path, "is not a directory"),
], ids=["missing", "a file"])
def test_a_working_directory_that_is_not_one_is_named_in_the_reason(agent, tmp_path, make_dir, problem):
    # Claude Code is the agent started inside the request's directory.
    dir = make_dir(tmp_path / "work")
    error = velquin.Runner(executable=agent, agent="claude").run(
        velquin.Request(prompt="echo", dir=str(dir))).error
    assert error.kind == "process" and error.message.startswith("agent process error: ")
    assert error.reason == f"working directory '{dir}' {problem}"
    assert error.reason in str(velquin.exception_for(error))
    assert pickle.loads(pickle.dumps(error)).reason == error.reason


def test_a_reason_from_plain_data():
    assert error(kind="claude", message="claude turn failed: done", reason="why").reason == "why"
    # An exit error's reason follows from its standard error when the data has none.
    assert error(kind="exit", code=1, stderr=UNTRUSTED_STDERR).reason == UNTRUSTED_REASON
    assert error(kind="exit", code=1, stderr="fine\n").reason is None
    with pytest.raises(TypeError, match="PyError.reason"):
        error(kind="claude", message="m", reason=3)


def test_str_of_an_error_is_its_whole_message():
    long = "codex turn failed: " + "x" * 200 + " the end"
    value = error(kind="codex", message=long)
    assert str(value) == long
    assert f"{value}" == long
    assert repr(long) in repr(value)
