"""What people pass as a request: a plain string, an output schema in any of its three
forms, and refusals that name the field and the value in this package's words."""

from __future__ import annotations

import asyncio
import json
import os
import re

import pydantic
import pytest

import _velquin
import velquin
import velquin.aio

pytestmark = pytest.mark.timeout(60)

# Words of the native module's own internals that a refusal must never show.
INTERNAL_WORDS = re.compile(r"ReqData|PyString|PyDict|PyBool|Sequence'|has no attribute")


def final(outcome):
    assert outcome.error is None, outcome.error
    return outcome.result.final_message


# ---- A plain string is the prompt -----------------------------------------------------

def run_blocking(agent, req):
    runner = velquin.Runner(agent)
    return final(runner.run(req))


def start_blocking(agent, req):
    runner = velquin.Runner(agent)
    with runner.start(req) as session:
        return final(session.wait())


def batch_blocking(agent, req):
    runner = velquin.Runner(agent)
    results = runner.run_many([req, req]).wait()
    assert [r.result.final_message for r in results] == [final(results[0])] * 2
    return final(results[0])


def run_async(agent, req):
    return final(asyncio.run(velquin.aio.AsyncRunner(agent).run(req)))


def start_async(agent, req):
    async def go():
        async with await velquin.aio.AsyncRunner(agent).start(req) as session:
            return await session.wait()
    return final(asyncio.run(go()))


def batch_async(agent, req):
    async def go():
        return await velquin.aio.AsyncRunner(agent).run_many([req]).wait()
    return final(asyncio.run(go())[0])


FRONT_ENDS = [run_blocking, start_blocking, batch_blocking, run_async, start_async, batch_async]


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_a_plain_string_is_the_prompt_on_every_front_end(agent, front_end):
    assert front_end(agent, "echo plain string") == "echo plain string"


# ---- Refused before anything starts, in our words -------------------------------------

REFUSED = [
    # (request, exception, words of the message)
    (b"echo bytes", TypeError, "a request is a str (the prompt) or an object"),
    (None, TypeError, "not NoneType"),
    ({"prompt": "x"}, TypeError, "not dict"),
    (object(), TypeError, "the request (object) has no field 'prompt'"),
    (velquin.Request(prompt="x", model=5), TypeError, "argument 'model': expected str, got int (5)"),
    (velquin.Request(prompt="x", add_dirs="a"), TypeError, "argument 'add_dirs': expected a list of str"),
    (velquin.Request(prompt="x", env={"A": 1}), TypeError, "argument \"env['A']\": expected str, got int (1)"),
    (velquin.Request(prompt="x", persistent="yes"), TypeError, "argument 'persistent': expected True or False, got str ('yes')"),
    (velquin.Request(prompt="x", output_schema=5), TypeError, "argument 'output_schema': expected JSON text, a dict or a Pydantic model class, got int"),
    (velquin.Request(prompt="x", output_schema="{not json"), ValueError, "argument 'output_schema': not JSON text"),
    (velquin.Request(prompt="x", output_schema='"text"'), ValueError, "a JSON Schema is an object, not str"),
    (velquin.Request(prompt="x", output_schema={"type": 3}), ValueError, "argument 'output_schema': not a valid JSON Schema at type: 3 is not valid"),
    (velquin.Request(prompt="x", output_schema={"properties": {"a": {"type": "strin"}}}), ValueError, "not a valid JSON Schema at properties/a/type"),
    (velquin.Request(prompt="x", output_schema={"n": float("nan")}), ValueError, "argument 'output_schema': not JSON data"),
]


@pytest.mark.parametrize("req, exception, words", REFUSED)
def test_refusals_name_the_field_and_value_in_our_words(runner, tmp_path, req, exception, words):
    for call in (runner.run, runner.start, lambda r: runner.run_many([r])):
        with pytest.raises(exception) as raised:
            call(req)
        assert words in str(raised.value)
        assert not INTERNAL_WORDS.search(str(raised.value)), str(raised.value)


def test_a_batch_names_the_refused_request(runner):
    with pytest.raises(TypeError, match=r"^request 1: argument 'model': expected str"):
        runner.run_many(["echo ok", velquin.Request(prompt="x", model=3)])
    with pytest.raises(TypeError, match="a list .* of requests, not str"):
        runner.run_many("echo one")


# ---- Values the agent cannot take: an invalid request naming the field -----------------

INVALID = [
    # (fields, words of the error message)
    ({"dir": "/tmp/a\0b"}, "request field 'dir': '/tmp/a\\x00b' contains a NUL character"),
    ({"env": {"A": "x\0y"}}, "request field 'env['A']': 'x\\x00y' contains a NUL character"),
    ({"model": "m\0"}, "request field 'model': 'm\\x00' contains a NUL character"),
    ({"allowed_tools": ["Read", "B\0"]}, "request field 'allowed_tools[1]': 'B\\x00' contains a NUL"),
    ({"config": [velquin.ConfigOverride("k", "v\0")]}, "request field 'config[0].value'"),
    ({"prompt": "echo \ud800"}, "request field 'prompt' is not valid text (a lone surrogate at index 5)"),
    ({"dir": "/tmp/\udcff"}, "request field 'dir' is not valid text (a lone surrogate at index 5)"),
    ({"env": {"A": "\ud800"}}, "request field 'env' is not valid text"),
    ({"config": [velquin.ConfigOverride("k\udc80", "v")]}, "request field 'config' is not valid text"),
]


@pytest.mark.parametrize("fields, words", INVALID)
@pytest.mark.parametrize("runner_class", [velquin.Runner, _velquin.Runner])
def test_nul_and_lone_surrogates_are_invalid_requests(agent, runner_class, fields, words):
    request = velquin.Request(**{"prompt": "echo hi", **fields})
    outcome = runner_class(executable=agent).run(request)
    assert outcome.error is not None and outcome.error.kind == "invalidRequest", outcome.error
    assert outcome.error.message == words or outcome.error.message.startswith(words)
    assert outcome.result.started_at_ms == 0 and not outcome.result.events  # never started
    results = runner_class(executable=agent).run_many([velquin.Request(prompt="echo ok"), request]).wait()
    assert results[0].error is None and results[1].error.kind == "invalidRequest"


def test_nul_in_the_prompt_is_the_agents_input_not_a_refusal(runner):
    assert final(runner.run("echo a\0b")) == "echo a\0b"


# ---- Structured output ----------------------------------------------------------------

class Answer(pydantic.BaseModel):
    summary: str
    count: int = 0


SCHEMA = {"type": "object", "properties": {"summary": {"type": "string"}}, "required": ["summary"]}


@pytest.mark.parametrize("schema", [json.dumps(SCHEMA), SCHEMA, Answer],
                         ids=["text", "dict", "model"])
def test_the_schema_reaches_the_agent_as_json_text(runner, schema, tmp_path):
    # The stand-in's "args" answer is its command line; codex gets the schema as a file,
    # which is gone after the run: read it through a schema path of our own instead.
    native = velquin._requests.native_request(velquin.Request(prompt="x", output_schema=schema))
    sent = json.loads(native.output_schema)
    expected = Answer.model_json_schema() if schema is Answer else SCHEMA
    assert sent == expected
    args = json.loads(final(runner.run(velquin.Request(prompt="args", output_schema=schema))))
    assert "--output-schema" in args


STAND_IN = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "stand_in_codex.py")


@pytest.mark.parametrize("schema, expected", [
    (SCHEMA, {"summary": "You said: hello"}),
    (json.dumps(SCHEMA), {"summary": "You said: hello"}),
    (Answer, Answer(summary="You said: hello", count=0)),
])
def test_the_structured_answer_is_read_back_checked(monkeypatch, schema, expected):
    monkeypatch.setenv("STAND_IN_PAUSE", "0")
    outcome = velquin.Runner(STAND_IN).run(velquin.Request(prompt="hello", output_schema=schema))
    assert velquin.structured_answer(outcome, schema) == expected
    assert json.loads(outcome.result.final_message)["summary"] == "You said: hello"


@pytest.mark.parametrize("message, words", [
    ("not json", "the answer is not JSON"),
    ('{"other": 1}', "the answer does not fit the schema: 'summary' is a required property"),
    ('{"summary": 3}', "the answer does not fit the schema at summary: 3 is not of type 'string'"),
])
def test_an_answer_that_does_not_fit_is_refused(message, words):
    outcome = velquin.from_dict(velquin.PyOutcome, {"result": {"final_message": message}})
    with pytest.raises(ValueError, match=re.escape(words)):
        velquin.structured_answer(outcome, SCHEMA)


def test_a_failed_run_has_no_structured_answer(runner):
    outcome = runner.run("exit 3")
    with pytest.raises(ValueError, match=r"the run has no answer: it ended with an error \(exit\)"):
        velquin.structured_answer(outcome, SCHEMA)
