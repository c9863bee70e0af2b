"""Ready-made request objects for runs: any object with the same attributes works as
well."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence

# jsonschema ships no type information of its own (its stubs are a separate package), and
# a type checker of a user's program may not see it installed at all.
from jsonschema import (  # type: ignore[import-untyped, import-not-found, unused-ignore]
    SchemaError, ValidationError)
from jsonschema.validators import (  # type: ignore[import-untyped, import-not-found, unused-ignore]
    validator_for)

from velquin import types
from velquin._checks import REQUEST_FIELDS, check_request

__all__ = ["Request", "ConfigOverride", "native_request", "native_requests", "schema_text",
           "structured_answer"]


@dataclass
class ConfigOverride:
    """One agent configuration override, rendered as ``key=value``."""

    key: str
    value: str


@dataclass
class Request:
    """One agent run. ``None`` leaves an optional setting to the agent or the runner."""

    prompt: str = ""
    stdin: Optional[str] = None
    dir: Optional[types.StrPath] = None
    add_dirs: List[types.StrPath] = field(default_factory=list)
    images: List[types.StrPath] = field(default_factory=list)
    model: Optional[str] = None
    profile: Optional[str] = None
    sandbox: Optional[types.SandboxMode] = None
    approval: Optional[types.ApprovalPolicy] = None
    permission_mode: Optional[types.PermissionMode] = None
    allowed_tools: List[str] = field(default_factory=list)
    disallowed_tools: List[str] = field(default_factory=list)
    config: List[ConfigOverride] = field(default_factory=list)
    enable: List[str] = field(default_factory=list)
    disable: List[str] = field(default_factory=list)
    strict_config: bool = False
    persistent: bool = False
    ignore_user_config: bool = False
    ignore_rules: bool = False
    require_git_repo: bool = False
    output_schema_path: Optional[types.StrPath] = None
    output_schema: Optional[types.OutputSchema] = None
    output_last_message_path: Optional[types.StrPath] = None
    dangerously_bypass_sandbox: bool = False
    dangerously_bypass_hooks: bool = False
    env: Optional[Dict[str, str]] = None
    resume_id: Optional[str] = None
    resume_last: bool = False
    resume_all: bool = False
    #: Claude: the text of each message also comes in pieces as it is written, as
    #: ``item.delta`` events (for one run started with ``run`` or ``start``).
    text_deltas: bool = False


# ---- What the front ends hand the native runner -------------------------------------------

class _WithFields:
    """``request`` seen with some fields replaced: the object a caller passed stays what
    every other reader sees (a cluster batch's ``prepare`` gets its own attributes back)."""

    def __init__(self, request: Any, **fields: Any) -> None:
        self.__dict__.update(fields)
        self.__dict__["_request"] = request

    def __getattr__(self, name: str) -> Any:
        # Looked up before __dict__ is filled when unpickled: no request to ask yet.
        request = self.__dict__.get("_request")
        if request is None:
            raise AttributeError(name)
        return getattr(request, name)


def native_request(req: Any) -> Any:
    """``req`` as the native runner reads it, refusing in this package's words what the
    native runner would refuse with its internal names: every front end passes its
    requests through here before they reach the native runner.

    A str is the prompt of a request with every other field left unset. ``output_schema``
    may be JSON text, a dict, or a Pydantic model class; it must be a valid JSON Schema
    and reaches the agent as JSON text. A missing field or a field of the wrong type
    raises TypeError naming it; a schema that is not valid raises ValueError. Values of
    the right type that the agent cannot take (an unknown sandbox, a NUL character, text
    that is not valid Unicode) are left to the native runner, which reports them as an
    ``invalidRequest`` error outcome naming the field.
    """
    if isinstance(req, str):
        return Request(prompt=req)
    if req is None or isinstance(req, (bytes, bytearray, int, float, dict, list, tuple)):
        raise TypeError(f"a request is a str (the prompt) or an object with the request "
                        f"fields such as velquin.Request, not {type(req).__name__}")
    missing = [name for name in REQUEST_FIELDS if not hasattr(req, name)]
    if missing:
        raise TypeError(f"the request ({type(req).__name__}) has no field {missing[0]!r}: "
                        "pass a velquin.Request, or an object with every request field")
    check_request(req, values=False)
    schema = getattr(req, "output_schema")
    if schema is None:
        return req
    text = schema_text(schema)
    return req if text is schema else _WithFields(req, output_schema=text)


def native_requests(reqs: Any) -> List[Any]:
    """Every request of a batch as ``native_request`` gives it, refusing a str or a
    non-sequence as the whole batch."""
    if isinstance(reqs, (str, bytes)) or not isinstance(reqs, Sequence):
        raise TypeError("the requests of a batch are a list (or other sequence) of requests, "
                        f"not {type(reqs).__name__}")
    checked: List[Any] = []
    for index, req in enumerate(reqs):
        try:
            checked.append(native_request(req))
        except (TypeError, ValueError) as error:
            raise type(error)(f"request {index}: {error}") from None
    return checked


def _is_model_class(schema: Any) -> bool:
    return isinstance(schema, type) and callable(getattr(schema, "model_json_schema", None))


def _schema_value(schema: Any) -> Any:
    """The schema as a JSON value, from JSON text, a dict or a model class."""
    if isinstance(schema, str):
        try:
            return json.loads(schema)
        except json.JSONDecodeError as error:
            raise ValueError(f"argument 'output_schema': not JSON text ({error}): "
                             f"{schema[:60]!r}") from None
    if _is_model_class(schema):
        return schema.model_json_schema()
    if isinstance(schema, Mapping):
        return schema
    raise TypeError("argument 'output_schema': expected JSON text, a dict or a Pydantic model "
                    f"class, got {type(schema).__name__}")


def _checked_schema(schema: Any) -> Dict[str, Any]:
    found: Any = _schema_value(schema)
    # The agents take an object schema; a bare true or false says nothing to them.
    if not isinstance(found, Mapping):
        raise ValueError("argument 'output_schema': a JSON Schema is an object, "
                         f"not {type(found).__name__}")
    value: Dict[str, Any] = dict(found)
    try:
        validator_for(value).check_schema(value)
    except SchemaError as error:
        where = "/".join(str(part) for part in error.absolute_path)
        raise ValueError(f"argument 'output_schema': not a valid JSON Schema"
                         f"{f' at {where}' if where else ''}: {error.message}") from None
    return value


def schema_text(schema: Any) -> str:
    """``output_schema`` (JSON text, a dict or a Pydantic model class) as the JSON text
    the agent gets, once checked to be a valid JSON Schema; text that is valid is passed
    as it was written."""
    value = _checked_schema(schema)
    if isinstance(schema, str):
        return schema
    try:
        return json.dumps(value, ensure_ascii=False, allow_nan=False)
    except (TypeError, ValueError) as error:
        raise ValueError(f"argument 'output_schema': not JSON data: {error}") from None


def structured_answer(outcome: Any, output_schema: Any) -> Any:
    """The run's structured answer: its final message read as JSON and checked against
    ``output_schema`` (what the request's ``output_schema`` was: JSON text, a dict or a
    Pydantic model class). For a model class, the validated instance; otherwise the
    parsed JSON value. ValueError when the run has no answer (it failed: see
    ``outcome.error``) or the answer is not JSON that fits the schema."""
    schema = _checked_schema(output_schema)
    if outcome.error is not None or outcome.result is None:
        raise ValueError("the run has no answer: it ended with an error "
                         f"({outcome.error.kind if outcome.error else 'no result'})")
    text = outcome.result.final_message
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(f"the answer is not JSON ({error}): {text[:60]!r}") from None
    try:
        validator_for(schema)(schema).validate(value)
    except ValidationError as error:
        where = "/".join(str(part) for part in error.absolute_path)
        raise ValueError(f"the answer does not fit the schema"
                         f"{f' at {where}' if where else ''}: {error.message}") from None
    if _is_model_class(output_schema):
        return output_schema.model_validate(value)
    return value
