"""The model API that the Grok CLI talks to when GROK_CLI_CHAT_PROXY_BASE_URL and
GROK_MODELS_BASE_URL point here: GET /models lists one model, POST /chat/completions is
answered with a stream of `chat.completion.chunk` events ended by `data: [DONE]`.

The shell tool is whichever function the Grok CLI offers whose parameters have a
`command`; the mock reads its name from the request, so a renamed tool still works.
"""

from __future__ import annotations

import itertools
import json

from dataclasses import dataclass

from mock_http import (Answer, Fail, MockServer, RecordedRequest, RunShell, Say, Script, Stall,
                       Structured)

MODEL = "mock-model"
API_KEY = "xai-mock-key"

# What every reply reports as used; the Grok CLI adds these up over a run's requests.
USAGE = {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18,
         "prompt_tokens_details": {"cached_tokens": 3}}


@dataclass(frozen=True)
class ThinkThenSay:
    """The model streams its reasoning, then its answer in two pieces: how the Grok CLI
    reports reasoning and partial text."""

    thought: str
    text: str


class ChatMock:
    """A chat completions endpoint that answers each model request with the script's next
    reply."""

    def __init__(self, script: Script):
        self._script = script
        self._ids = itertools.count(1)
        self.server = MockServer(self._route)

    @property
    def base_url(self) -> str:
        return self.server.url

    def model_requests(self) -> list[dict]:
        return [r.json() or {} for r in self._model_requests()]

    def requested_schemas(self) -> list[object]:
        """The JSON schema of each model request's response format (None where none)."""
        return [((body.get("response_format") or {}).get("json_schema") or {}).get("schema")
                for body in self.model_requests()]

    def _model_requests(self) -> list[RecordedRequest]:
        return [r for r in self.server.requests() if _is_model_request(r)]

    def close(self) -> None:
        self.server.close()

    def _route(self, request: RecordedRequest, answer: Answer) -> None:
        path = request.path.split("?")[0]
        if request.method == "GET" and path.endswith("/models"):
            answer.json(200, {"object": "list", "data": [
                {"id": MODEL, "object": "model", "created": 0, "owned_by": "mock"}]})
            return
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
        body = request.json() or {}
        answer.sse_data(_chunks(f"chatcmpl-mock-{number}", body.get("model", MODEL),
                                _deltas(reply, number, body)))


def _is_model_request(request: RecordedRequest) -> bool:
    return request.method == "POST" and request.path.split("?")[0].endswith("/chat/completions")


def shell_tool_name(body: dict) -> str:
    """The name of the offered function that takes a `command`."""
    for tool in body.get("tools") or []:
        function = tool.get("function") or {}
        if "command" in ((function.get("parameters") or {}).get("properties") or {}):
            return function.get("name", "")
    return "bash"


def _deltas(reply: object, number: int, body: dict) -> list[dict]:
    if isinstance(reply, ThinkThenSay):
        half = len(reply.text) // 2
        return [{"role": "assistant", "reasoning_content": reply.thought},
                {"content": reply.text[:half]}, {"content": reply.text[half:]}]
    return [_delta(reply, number, body)]


def _delta(reply: object, number: int, body: dict) -> dict:
    if isinstance(reply, Say):
        return {"role": "assistant", "content": reply.text}
    if isinstance(reply, Structured):
        # The Grok CLI asks for structured output through the request's response format,
        # so the answer is plain content holding the JSON text.
        return {"role": "assistant", "content": json.dumps(reply.value)}
    if isinstance(reply, RunShell):
        return {"role": "assistant", "content": None, "tool_calls": [{
            "index": 0, "id": f"call_mock_{number}", "type": "function",
            "function": {"name": shell_tool_name(body),
                         "arguments": json.dumps({"command": reply.command,
                                                    "description": "Run the scripted command"})}}]}
    raise TypeError(f"no chat completions rendering for {reply!r}")


def _chunks(completion_id: str, model: str, deltas: list[dict]) -> list[object]:
    """The reply as a stream: the deltas, then the finish reason with the usage."""
    finish = "tool_calls" if any(delta.get("tool_calls") for delta in deltas) else "stop"

    def chunk(choice_delta: dict, finish_reason, **extra) -> dict:
        return {"id": completion_id, "object": "chat.completion.chunk", "created": 0,
                "model": model, "choices": [{"index": 0, "delta": choice_delta,
                                             "finish_reason": finish_reason}], **extra}

    return [*(chunk(delta, None) for delta in deltas), chunk({}, finish, usage=USAGE), "[DONE]"]
