"""Reading requests and Runner arguments: which Python values are accepted, which raise,
and which are turned into a returned invalid-request error instead."""

from __future__ import annotations

import json

import pytest

import _velquin
import velquin
from velquin import ConfigOverride, Request

ATTRIBUTE_ORDER = [
    "prompt", "stdin", "dir", "add_dirs", "images", "model", "profile", "sandbox",
    "approval", "permission_mode", "allowed_tools", "disallowed_tools", "config", "enable",
    "disable", "strict_config", "persistent", "ignore_user_config", "ignore_rules",
    "require_git_repo", "output_schema_path", "output_schema", "output_last_message_path",
    "dangerously_bypass_sandbox", "dangerously_bypass_hooks", "env", "resume_id",
    "resume_last", "resume_all",
]


@pytest.fixture
def runner(agent: str) -> _velquin.Runner:
    """The native runner: these are its documented readings. ``velquin.Runner`` refuses
    the same faults first, in its own words (test_request_input.py)."""
    return _velquin.Runner(executable=agent)


def field_error(field: str, inner: str) -> str:
    return f"failed to extract field ReqData.{field}: {inner}"


class Recorder:
    """A request that notes the order in which its attributes are read."""

    def __init__(self) -> None:
        self.reads: list[str] = []

    def __getattr__(self, name: str) -> None:
        self.reads.append(name)
        return None


class Partial:
    """A request object lacking every attribute except the given ones."""

    def __init__(self, **attributes: object) -> None:
        self.__dict__.update(attributes)


def test_attributes_are_read_in_order_and_none_means_absent(runner):
    request = Recorder()
    outcome = runner.run(request)
    assert request.reads == ATTRIBUTE_ORDER
    # Every attribute None: no prompt and no stdin, so the builder refuses the run.
    assert outcome.error.kind == "promptRequired"


BAD_VALUES = [
    ("prompt", 1, "'int' object cannot be converted to 'PyString'"),
    ("sandbox", b"read-only", "'bytes' object cannot be converted to 'PyString'"),
    ("add_dirs", "src", "'str' object cannot be converted to 'Sequence'"),
    ("images", 5, "'int' object cannot be converted to 'Sequence'"),
    ("allowed_tools", ["Read", 3], "'int' object cannot be converted to 'PyString'"),
    ("enable", {"a": "b"}, "'dict' object cannot be converted to 'Sequence'"),
    ("strict_config", 1, "'int' object cannot be converted to 'PyBool'"),
    ("persistent", "yes", "'str' object cannot be converted to 'PyBool'"),
    ("resume_all", 0.0, "'float' object cannot be converted to 'PyBool'"),
    ("env", [("A", "B")], "'list' object cannot be converted to 'PyDict'"),
    ("env", {"A": 1}, "'int' object cannot be converted to 'PyString'"),
    ("config", "key=value", "'str' object cannot be converted to 'Sequence'"),
    ("config", [ConfigOverride("key", 1)],  # type: ignore[arg-type]
     "failed to extract field ConfigData.value: 'int' object cannot be converted to 'PyString'"),
    ("config", [object()], "'object' object has no attribute 'key'"),
]


@pytest.mark.parametrize("field, value, inner", BAD_VALUES)
def test_wrong_types_raise_type_error_naming_the_field(runner, field, value, inner):
    with pytest.raises(TypeError) as raised:
        runner.run(Request(**{"prompt": "echo", field: value}))
    assert str(raised.value) == field_error(field, inner)


def test_unencodable_text_is_an_invalid_request_naming_the_field(runner):
    # It was a TypeError naming ReqData.stdin, although the type was right.
    outcome = runner.run(Request(prompt="echo", stdin="\ud800"))
    assert (outcome.error.kind, outcome.error.message) == (
        "invalidRequest", "request field 'stdin' is not valid text (a lone surrogate at index 0)")


def test_missing_attribute_raises_the_attribute_error_itself(runner):
    attributes = {name: None for name in ATTRIBUTE_ORDER if name != "resume_last"}
    with pytest.raises(AttributeError, match="resume_last"):
        runner.run(Partial(**attributes))


def test_first_fault_in_attribute_order_wins(runner):
    # add_dirs is malformed and model (read later) is missing: add_dirs is reported.
    with pytest.raises(TypeError, match=r"ReqData\.add_dirs"):
        runner.run(Partial(prompt="x", stdin=None, dir=None, add_dirs="oops", images=None))


def test_numpy_booleans_count_as_flags(runner):
    np = pytest.importorskip("numpy")
    outcome = runner.run(Request(prompt="args", persistent=np.True_, strict_config=np.False_))
    assert outcome.error is None
    arguments = json.loads(outcome.result.final_message)
    assert "--ephemeral" not in arguments and "--strict-config" not in arguments


@pytest.mark.parametrize("field, value, message", [
    ("sandbox", "Read-Only", "unknown sandbox mode: Read-Only"),
    ("sandbox", "", "unknown sandbox mode: "),
    ("approval", "sometimes", "unknown approval policy: sometimes"),
])
def test_unknown_enum_text_is_returned_not_raised(runner, field, value, message):
    request = Request(prompt="echo", **{field: value})
    session = runner.start(request)
    assert session.id == "" and list(session) == []
    for outcome in [runner.run(request), session.wait()]:
        error, result = outcome.error, outcome.result
        assert (error.kind, error.message) == ("invalidRequest", message)
        assert (error.code, error.stderr, error.line) == (None, None, None)
        assert (result.run_id, result.events, result.started_at_ms) == ("", [], 0.0)


def test_sandbox_is_checked_before_approval(runner):
    outcome = runner.run(Request(prompt="echo", sandbox="nope", approval="nope"))
    assert outcome.error.message == "unknown sandbox mode: nope"


@pytest.mark.parametrize("arguments, exception, message", [
    ({"event_buffer": -1}, OverflowError, None),
    ({"event_buffer": 4294967296}, OverflowError, None),
    ({"stderr_limit": 2**70}, OverflowError, None),
    ({"scan_max_bytes": "64"}, TypeError, "argument 'scan_max_bytes'"),
    ({"event_buffer": 1.5}, TypeError, "argument 'event_buffer'"),
    ({"executable": 3}, TypeError, "argument 'executable'"),
    ({"env": ["A=B"]}, TypeError, "argument 'env'"),
    ({"agent": "Codex"}, ValueError, "^unknown agent: Codex$"),
])
def test_runner_argument_errors(arguments, exception, message):
    with pytest.raises(exception, match=message):
        _velquin.Runner(**arguments)


def test_runner_accepts_boundaries_positions_and_misspelt_defaults(agent):
    _velquin.Runner(agent, {"A": "B"}, 0, 4294967295, 0, None, None, "codex")
    runner = _velquin.Runner(executable=agent, default_sandbox="Read-Only",
                             default_approval="Never")
    arguments = json.loads(runner.run(Request(prompt="args")).result.final_message)
    assert "read-only" in arguments
    assert any("never" in argument for argument in arguments)


@pytest.mark.parametrize("reqs, exception", [
    ("abc", TypeError),
    (Request(prompt="echo"), TypeError),
    ([Request(prompt="echo"), 5], AttributeError),
    ([Request(prompt="echo"), Request(add_dirs="x")], TypeError),
])
def test_run_many_extraction_failures_raise_before_anything_starts(runner, reqs, exception):
    with pytest.raises(exception):
        runner.run_many(reqs)


@pytest.mark.parametrize("arguments", [{"max_concurrent": -1}, {"event_buffer": 2**32}])
def test_run_many_number_overflow(runner, arguments):
    with pytest.raises(OverflowError):
        runner.run_many([], **arguments)


def test_request_env_overrides_runner_env(agent):
    runner = velquin.Runner(executable=agent, env={"STAND_IN_VALUE": "runner",
                                                   "STAND_IN_OTHER": "kept"})
    request_env = {"STAND_IN_VALUE": "request"}
    outcome = runner.run(Request(prompt="env STAND_IN_VALUE", env=request_env))
    assert outcome.result.final_message == "request"
    outcome = runner.run(Request(prompt="env STAND_IN_OTHER", env=request_env))
    assert outcome.result.final_message == "kept"
