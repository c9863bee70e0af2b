"""Results behave as values: readable repr, equality by value, pickling, plain data.

Real values come from runs of the stand-in agent (conftest.py) and the stand-in account
servers; hand-written states cover the classes that a run cannot easily produce.
"""

from __future__ import annotations

import copy
import json
import pickle
from pathlib import Path
from types import SimpleNamespace

import pytest

import _velquin
import velquin
from test_account_claude import REPORT, Cli, reply
from test_account_codex import NORMAL, Server

pytestmark = pytest.mark.timeout(120)

PROMPTS = ["echo hello", "rich", "fail", "exit 3", "garbage", "events 5"]


def request(prompt: str) -> velquin.Request:
    return velquin.Request(prompt=prompt)


@pytest.fixture(scope="module")
def outcomes(agent):
    runner = velquin.Runner(executable=agent)
    return {prompt: runner.run(request(prompt)) for prompt in PROMPTS}


def nested_values(value):
    """The value and every value inside it, depth first."""
    yield value
    for name, member in vars(type(value)).items():
        if not isinstance(member, property):
            continue
        field = getattr(value, name)
        children = field.values() if isinstance(field, dict) else field if isinstance(field, list) else [field]
        for child in children:
            if type(child).__module__ == "_velquin":
                yield from nested_values(child)


def assert_round_trips(value):
    copied = pickle.loads(pickle.dumps(value))
    assert type(copied) is type(value)
    assert copied == value and not copied != value
    assert hash(copied) == hash(value)
    assert velquin.to_dict(copied) == velquin.to_dict(value)
    data = json.loads(json.dumps(velquin.to_dict(value)))
    rebuilt = velquin.from_dict(type(value), data)
    assert type(rebuilt) is type(value) and rebuilt == value
    assert copy.deepcopy(value) == value


@pytest.mark.parametrize("prompt", PROMPTS)
def test_run_outcomes_round_trip_with_everything_inside(outcomes, prompt):
    outcome = outcomes[prompt]
    for value in nested_values(outcome):
        assert_round_trips(value)


def test_copies_keep_raw_texts_items_and_errors(outcomes):
    rich = pickle.loads(pickle.dumps(outcomes["rich"]))
    original = outcomes["rich"]
    assert [e.raw for e in rich.result.events] == [e.raw for e in original.result.events]
    command = rich.result.events[2].item
    assert (command.type, command.command, command.exit_code, command.status) == (
        "command_execution", "true", 0, "completed")
    assert [(c.path, c.kind) for c in rich.result.events[3].item.changes] == [
        ("a.txt", "add"), ("b.txt", "update")]
    assert rich.result.usage.model_usage["m1"].cost_usd == 0.25
    assert rich.result.started_at_ms == original.result.started_at_ms > 0

    failed = pickle.loads(pickle.dumps(outcomes["exit 3"]))
    assert (failed.error.kind, failed.error.code, failed.error.message) == (
        "exit", 3, "agent exited with code 3")
    assert "stand-in failing on purpose" in failed.error.stderr


def test_a_decode_error_keeps_the_line_that_failed(outcomes):
    state = velquin.to_dict(outcomes["garbage"].error)
    assert state["kind"] == "decode" and state["raw_line"] == "this is not json"
    without_line = {key: value for key, value in state.items() if key != "raw_line"}
    assert velquin.from_dict(velquin.PyError, without_line) != outcomes["garbage"].error


def test_equality_is_by_value(outcomes, agent):
    again = velquin.Runner(executable=agent).run(request("echo hello"))
    first = outcomes["echo hello"]
    # Same events, different run ids and times: the outcomes differ, their items do not.
    assert again != first
    assert again.result.events[2].item == first.result.events[2].item
    assert len({again.result.events[2].item, first.result.events[2].item}) == 1
    assert first.result.usage != outcomes["rich"].result.usage
    assert first != "not a value" and first.result != first
    assert (first == 1) is False


def test_group_values_round_trip(agent):
    group = velquin.Runner(executable=agent).run_many([request("echo a"), request("exit 2")])
    events = list(group)
    results = group.wait()
    assert events and len(results) == 2
    for value in [*events, *results]:
        assert_round_trips(value)
    copied = pickle.loads(pickle.dumps(results))
    assert [r.index for r in copied] == [0, 1]
    assert copied[1].error.code == 2


@pytest.fixture
def account_outcomes(tmp_path: Path):
    (tmp_path / "codex").mkdir()
    (tmp_path / "claude").mkdir()
    codex = Server(tmp_path / "codex", NORMAL).call()
    claude = Cli(tmp_path / "claude", {"stdout": reply(result=REPORT, is_error=False, errors=[])}).call()
    return codex, claude


def test_account_values_round_trip(account_outcomes):
    codex, claude = account_outcomes
    assert codex.error is None and claude.error is None
    assert codex.result.token_usage is not None and claude.result.windows
    for outcome in account_outcomes:
        for value in nested_values(outcome):
            assert_round_trips(value)


@pytest.mark.parametrize("query", [_velquin.get_account_usage, _velquin.get_claude_account_usage])
def test_failed_account_queries_round_trip(query, missing_executable):
    outcome = query(SimpleNamespace(executable=missing_executable, env=None, timeout=None))
    assert outcome.result is None and outcome.error is not None
    assert_round_trips(outcome)


# ---- repr ------------------------------------------------------------------------------

def test_repr_shows_class_and_fields(outcomes):
    outcome = outcomes["exit 3"]
    text = repr(outcome)
    assert text.startswith("PyOutcome(result=PyRunResult(")
    assert "error=PyError(kind='exit', message='agent exited with code 3', code=3" in text
    assert " at 0x" not in text
    item = velquin.from_dict(velquin.PyItem, {"id": "msg", "type": "agent_message", "text": "hi"})
    # Every field, empty ones too: one left out would look like one the class lacks.
    text = repr(item)
    assert text.startswith("PyItem(id='msg', type='agent_message', ")
    positions = [text.find(f" {name}=") for name in list(velquin.to_dict(item))[1:]]
    assert -1 not in positions and positions == sorted(positions)
    assert ", exit_code=None" in text and ", changes=[]" in text


def test_repr_shows_every_field_in_full(outcomes):
    result = outcomes["events 5"].result
    text = repr(result)
    assert "…" not in text
    for event in result.events:  # thread, turn, five items, turn end
        assert repr(event) in text
    long = velquin.from_dict(velquin.PyItem, {"text": "x" * 500})
    assert "text=" + repr("x" * 500) in repr(long)
    message = "codex turn failed: " + "y" * 300
    error = velquin.from_dict(velquin.PyError, {"kind": "codex", "message": message, "reason": "z" * 300})
    assert repr(error) == (f"PyError(kind='codex', message={message!r}, code=None, stderr=None, "
                           f"line=None, reason={'z' * 300!r})")


def test_every_value_class_has_a_readable_repr():
    for name in _velquin.__all__:
        if name.startswith("Py"):
            state = {"kind": "cancelled"} if name == "PyError" else {}
            value = velquin.from_dict(getattr(velquin, name), state)
            assert repr(value).startswith(name + "("), name


# ---- from_dict -------------------------------------------------------------------------

def test_an_outcome_built_by_hand():
    outcome = velquin.from_dict(velquin.PyOutcome, {
        "result": {"run_id": "r1", "final_message": "partial"},
        "error": {"kind": "process", "message": "node lost"},
    })
    assert outcome.error.kind == "process"
    assert outcome.error.message == "agent process error: node lost"
    assert (outcome.result.run_id, outcome.result.final_message, outcome.result.events) == (
        "r1", "partial", [])
    assert outcome.result.usage.total_tokens == 0


ERRORS = [
    # (state, kind, message, code, stderr, line)
    ({"kind": "promptRequired"}, "promptRequired", "velquin: prompt or stdin is required", None, None, None),
    ({"kind": "invalidRequest", "message": "velquin: invalid request: bad dir"}, "invalidRequest",
     "velquin: invalid request: bad dir", None, None, None),
    ({"kind": "invalidRequest", "message": "timeout must be finite"}, "invalidRequest",
     "timeout must be finite", None, None, None),
    ({"kind": "exit", "code": -1, "stderr": "killed"}, "exit", "agent exited with code -1", -1, "killed", None),
    ({"kind": "decode", "line": 4, "message": "decode agent JSONL line 4: bad"}, "decode",
     "decode agent JSONL line 4: bad", None, None, 4),
    ({"kind": "decode", "line": 4, "message": "bad"}, "decode", "decode agent JSONL line 4: bad", None, None, 4),
    ({"kind": "claude", "message": "overloaded"}, "claude", "overloaded", None, None, None),
    ({"kind": "cancelled"}, "cancelled", "agent run cancelled", None, None, None),
    ({"kind": "process", "message": "agent process error: spawn failed"}, "process",
     "agent process error: spawn failed", None, None, None),
]


@pytest.mark.parametrize("state, kind, message, code, stderr, line", ERRORS)
def test_errors_from_plain_data(state, kind, message, code, stderr, line):
    error = velquin.from_dict(velquin.PyError, state)
    assert (error.kind, error.message, error.code, error.stderr, error.line) == (
        kind, message, code, stderr, line)
    assert velquin.from_dict(velquin.PyError, velquin.to_dict(error)) == error


def test_events_from_plain_data_carry_what_their_type_allows():
    event = velquin.from_dict(velquin.PyEvent, {
        "type": "turn.failed", "error": "boom", "usage": {"input_tokens": 2}})
    assert (event.error, event.usage.input_tokens, event.item) == ("boom", 2, None)
    started = velquin.from_dict(velquin.PyEvent, {"type": "item.started", "item": {"id": "i"}})
    assert started.item.id == "i" and started.usage is None and started.error is None
    other = velquin.from_dict(velquin.PyEvent, {"type": "session.custom", "raw": "{}"})
    assert (other.type, other.item, other.usage, other.error) == ("session.custom", None, None, None)


BAD_STATES = [
    # (class, state, exception, words in the message)
    (velquin.PyUsage, {"input_tokens": "3"}, TypeError, "PyUsage.input_tokens: expected int, got str"),
    (velquin.PyUsage, {"input_tokens": True}, TypeError, "PyUsage.input_tokens: expected int, got bool"),
    (velquin.PyUsage, {"input_tokens": 2**70}, ValueError, "PyUsage.input_tokens: "),
    (velquin.PyUsage, {"model_usage": {"m": {"cost_usd": "1"}}}, TypeError,
     "PyUsage.model_usage[m].cost_usd: expected a number"),
    (velquin.PyOutcome, {"result": {"events": [{}, {"typ": "x"}]}}, ValueError,
     "PyOutcome.result.events[1]: unknown field 'typ'"),
    (velquin.PyOutcome, {"result": []}, TypeError, "PyOutcome.result: expected a dict, got list"),
    (velquin.PyOutcome, {"error": {"kind": "exploded"}}, ValueError,
     "unknown error kind 'exploded' (kinds: 'promptRequired', 'invalidRequest', 'exit'"),
    (velquin.PyError, {"kind": "claude", "code": 3}, ValueError, "PyError.code: only 'exit' errors"),
    (velquin.PyEvent, {"type": "turn.started", "item": {}}, ValueError,
     "PyEvent: a 'turn.started' event has no item"),
    (velquin.PyEvent, {"raw": "\ud800"}, ValueError, "PyEvent.raw: text is not valid Unicode"),
    (velquin.PyRunEvent, {"index": -1}, ValueError, "PyRunEvent.index: -1 is out of range"),
    (velquin.PyRunResult, {"started_at_ms": float("nan")}, ValueError, "PyRunResult.started_at_ms"),
    (velquin.PyItem, {"exit_code": 2**31}, ValueError, "PyItem.exit_code: 2147483648 is out of range"),
    (velquin.PyAccountCredits, {"has_credits": 1}, TypeError, "PyAccountCredits.has_credits: expected bool"),
    (velquin.PyFileChange, ["path"], TypeError, "needs a dict of fields, got list"),
    (velquin.Session, {}, TypeError, "cannot build a 'Session'"),
    (velquin.ConfigOverride, {"key": "k", "valu": "v"}, ValueError,
     "ConfigOverride: unknown field 'valu' (fields: key, value)"),
]


@pytest.mark.parametrize("cls, state, exception, words", BAD_STATES)
def test_bad_plain_data_names_the_field(cls, state, exception, words):
    with pytest.raises(exception) as raised:
        velquin.from_dict(cls, state)
    assert words in str(raised.value)


def test_to_dict_refuses_what_it_cannot_convert():
    with pytest.raises(TypeError, match="cannot convert a object"):
        velquin.to_dict(object())
    with pytest.raises(TypeError, match="expected a velquin value"):
        _velquin._value_state(3)
    with pytest.raises(ValueError, match="no value class named 'Runner'"):
        _velquin._value_from_state("Runner", {})


def test_requests_round_trip_through_plain_data(tmp_path):
    req = velquin.Request(prompt="p", dir=str(tmp_path), add_dirs=["a"],
                          config=[velquin.ConfigOverride("model", "x")], env={"A": "1"})
    data = json.loads(json.dumps(velquin.to_dict(req)))
    assert data["config"] == [{"key": "model", "value": "x"}]
    assert velquin.from_dict(velquin.Request, data) == req
