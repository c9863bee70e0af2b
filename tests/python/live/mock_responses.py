"""The model API that the Codex CLI talks to through a custom provider (wire_api
"responses"): POST <base_url>/responses answered with a Responses API event stream.

Codex offers the model an `exec_command` function tool for shell commands when the model
name is one it has no preset for, so the tests name a made-up model (MODEL) and a shell
request is an `exec_command` function call.
"""

from __future__ import annotations

import itertools
import json

from dataclasses import dataclass

from mock_http import (Answer, Fail, MockServer, RecordedRequest, RunShell, Say, Script, Stall,
                       Structured)

MODEL = "mock-model"
PROVIDER = "mock"
API_KEY_VARIABLE = "VELQUIN_MOCK_API_KEY"

# What every reply reports as used; Codex passes these through to turn.completed.
USAGE = {"input_tokens": 11, "input_tokens_details": {"cached_tokens": 3},
         "output_tokens": 7, "output_tokens_details": {"reasoning_tokens": 0},
         "total_tokens": 18}


@dataclass(frozen=True)
class SayInPieces:
    """The model streams its answer as these text pieces (and, when given, its reasoning
    first as `thinking` pieces), then ends its turn: what a client that shows text as it is
    written sees as deltas."""

    pieces: tuple[str, ...]
    thinking: tuple[str, ...] = ()


class ResponsesMock:
    """A Responses API endpoint that answers each model request with the script's next
    reply."""

    def __init__(self, script: Script):
        self._script = script
        self._ids = itertools.count(1)
        self.server = MockServer(self._route)

    @property
    def base_url(self) -> str:
        return self.server.url + "/v1"

    def model_requests(self) -> list[dict]:
        return [r.json() or {} for r in self._model_requests()]

    def session_ids(self) -> list[str]:
        """The thread id that Codex sent with each model request."""
        return [r.headers.get("thread-id", "") for r in self._model_requests()]

    def requested_schemas(self) -> list[object]:
        """The output schema of each model request (None where it asked for none)."""
        return [((body.get("text") or {}).get("format") or {}).get("schema")
                for body in self.model_requests()]

    def _model_requests(self) -> list[RecordedRequest]:
        return [r for r in self.server.requests() if _is_model_request(r)]

    def close(self) -> None:
        self.server.close()

    def _route(self, request: RecordedRequest, answer: Answer) -> None:
        if not _is_model_request(request):
            answer.empty(404)
            return
        reply = self._script.next_reply()
        if isinstance(reply, Stall):
            answer.stall()
            return
        if isinstance(reply, Fail):
            answer.json(reply.status, {"error": {"type": "invalid_request_error",
                                                 "code": "mock_failure",
                                                 "message": reply.message}})
            return
        number = next(self._ids)
        if isinstance(reply, SayInPieces):
            answer.sse(_streamed_pieces(f"resp_{number}", reply, number))
            return
        answer.sse(_stream(f"resp_{number}", _output_item(reply, number)))


def _is_model_request(request: RecordedRequest) -> bool:
    return request.method == "POST" and request.path.split("?")[0].endswith("/responses")


def _output_item(reply: object, number: int) -> dict:
    if isinstance(reply, Say):
        return {"type": "message", "role": "assistant", "id": f"msg_{number}",
                "content": [{"type": "output_text", "text": reply.text, "annotations": []}]}
    if isinstance(reply, Structured):
        # Codex asks for structured output through the request's text format, so the
        # answer is a plain message holding the JSON text.
        return _output_item(Say(json.dumps(reply.value)), number)
    if isinstance(reply, RunShell):
        return {"type": "function_call", "id": f"fc_{number}", "call_id": f"call_{number}",
                "name": "exec_command", "arguments": json.dumps({"cmd": reply.command})}
    raise TypeError(f"no Responses API rendering for {reply!r}")


def _stream(response_id: str, item: dict) -> list[tuple[str, dict]]:
    return [
        ("response.created", {"type": "response.created",
                              "response": {"id": response_id, "status": "in_progress"}}),
        ("response.output_item.done", {"type": "response.output_item.done",
                                       "output_index": 0, "item": item}),
        ("response.completed", {"type": "response.completed",
                                "response": {"id": response_id, "status": "completed",
                                             "usage": USAGE}}),
    ]


def _streamed_pieces(response_id: str, reply: SayInPieces, number: int) -> list[tuple[str, dict]]:
    """The Responses API stream of a reply whose texts arrive in pieces: each output item
    is announced, its deltas follow, and the finished item repeats the whole text."""
    events: list[tuple[str, dict]] = [
        ("response.created", {"type": "response.created",
                              "response": {"id": response_id, "status": "in_progress"}})]
    items: list[dict] = []
    if reply.thinking:
        reasoning_id = f"rs_{number}"
        events.append(("response.output_item.added", {
            "type": "response.output_item.added", "output_index": 0,
            "item": {"type": "reasoning", "id": reasoning_id, "summary": []}}))
        for piece in reply.thinking:
            events.append(("response.reasoning_summary_text.delta", {
                "type": "response.reasoning_summary_text.delta", "item_id": reasoning_id,
                "output_index": 0, "summary_index": 0, "delta": piece}))
        items.append({"type": "reasoning", "id": reasoning_id,
                      "summary": [{"type": "summary_text", "text": "".join(reply.thinking)}]})
    message_id = f"msg_{number}"
    index = len(items)
    events.append(("response.output_item.added", {
        "type": "response.output_item.added", "output_index": index,
        "item": {"type": "message", "role": "assistant", "id": message_id, "content": []}}))
    for piece in reply.pieces:
        events.append(("response.output_text.delta", {
            "type": "response.output_text.delta", "item_id": message_id,
            "output_index": index, "content_index": 0, "delta": piece}))
    items.append(_output_item(Say("".join(reply.pieces)), number))
    for position, item in enumerate(items):
        events.append(("response.output_item.done", {
            "type": "response.output_item.done", "output_index": position, "item": item}))
    events.append(("response.completed", {
        "type": "response.completed",
        "response": {"id": response_id, "status": "completed", "usage": USAGE}}))
    return events


def _provider_fields(base_url: str) -> list[tuple[str, str]]:
    """Our own provider, without retries so that an error reaches the run at once."""
    return [("name", f'"{PROVIDER}"'), ("base_url", f'"{base_url}"'),
            ("wire_api", '"responses"'), ("env_key", f'"{API_KEY_VARIABLE}"'),
            ("request_max_retries", "0"), ("stream_max_retries", "0")]


def provider_overrides(base_url: str) -> list[tuple[str, str]]:
    """The two `-c` overrides that point Codex at the mock."""
    table = ", ".join(f"{key}={value}" for key, value in _provider_fields(base_url))
    return [("model_provider", PROVIDER), (f"model_providers.{PROVIDER}", "{" + table + "}")]


def provider_table(base_url: str) -> str:
    """The same provider as a config.toml table."""
    lines = [f"[model_providers.{PROVIDER}]"]
    lines += [f"{key} = {value}" for key, value in _provider_fields(base_url)]
    return "\n".join(lines) + "\n"
