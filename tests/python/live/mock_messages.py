"""The model API that Claude Code talks to when ANTHROPIC_BASE_URL points here:
POST /v1/messages answered with a Messages API event stream (or one JSON message when the
request does not ask for a stream).

Only requests that offer tools are the conversation itself; Claude Code also sends side
requests without tools (a title for the session, a summary, a quota probe), which get a
fixed reply and do not use up the script.
"""

from __future__ import annotations

import itertools
import json

from mock_http import (Answer, Fail, MockServer, RecordedRequest, RunShell, Say, Script, Stall,
                       Structured, UseTool)

API_KEY = "sk-ant-mock-key"
SIDE_REPLY = "mock side reply"
STRUCTURED_OUTPUT_TOOL = "StructuredOutput"

USAGE = {"input_tokens": 11, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 3,
         "output_tokens": 7}


class MessagesMock:
    """A Messages API endpoint that answers each conversation request with the script's
    next reply."""

    def __init__(self, script: Script):
        self._script = script
        self._ids = itertools.count(1)
        self.server = MockServer(self._route)

    @property
    def base_url(self) -> str:
        return self.server.url

    def model_requests(self) -> list[dict]:
        """The conversation requests, side requests left out."""
        return [r.json() or {} for r in self._conversation_requests()]

    def session_ids(self) -> list[str]:
        """The session id that Claude Code sent with each conversation request."""
        return [r.headers.get("x-claude-code-session-id", "")
                for r in self._conversation_requests()]

    def requested_schemas(self) -> list[object]:
        """The output schema of each conversation request: the input schema of the tool
        that Claude Code offers for structured output (None where it offered none)."""
        return [next((tool.get("input_schema") for tool in body.get("tools", [])
                      if tool.get("name") == STRUCTURED_OUTPUT_TOOL), None)
                for body in self.model_requests()]

    def _conversation_requests(self) -> list[RecordedRequest]:
        return [r for r in self.server.requests()
                if _is_model_request(r) and (r.json() or {}).get("tools")]

    def close(self) -> None:
        self.server.close()

    def _route(self, request: RecordedRequest, answer: Answer) -> None:
        if request.method == "HEAD":
            answer.empty(200)  # Claude Code probes the base URL before its first request
            return
        if not _is_model_request(request):
            answer.empty(404)
            return
        body = request.json() or {}
        reply = self._script.next_reply() if body.get("tools") else Say(SIDE_REPLY)
        if isinstance(reply, Stall):
            answer.stall()
            return
        if isinstance(reply, Fail):
            answer.json(reply.status, {"type": "error", "error": {
                "type": "invalid_request_error", "message": reply.message}})
            return
        number = next(self._ids)
        message = _message(f"msg_mock_{number}", body.get("model", ""), _block(reply, number))
        if body.get("stream"):
            answer.sse(_stream(message))
        else:
            answer.json(200, message)


def _is_model_request(request: RecordedRequest) -> bool:
    return request.method == "POST" and request.path.split("?")[0] == "/v1/messages"


def _block(reply: object, number: int) -> dict:
    if isinstance(reply, Say):
        return {"type": "text", "text": reply.text}
    if isinstance(reply, RunShell):
        return {"type": "tool_use", "id": f"toolu_mock_{number}", "name": "Bash",
                "input": {"command": reply.command, "description": "Run the scripted command"}}
    if isinstance(reply, UseTool):
        return {"type": "tool_use", "id": f"toolu_mock_{number}", "name": reply.name,
                "input": reply.input}
    if isinstance(reply, Structured):
        # Claude Code offers the schema as a tool of its own and ends the turn when the
        # model calls it.
        return {"type": "tool_use", "id": f"toolu_mock_{number}",
                "name": STRUCTURED_OUTPUT_TOOL, "input": reply.value}
    raise TypeError(f"no Messages API rendering for {reply!r}")


def _message(message_id: str, model: str, block: dict) -> dict:
    stop_reason = "tool_use" if block["type"] == "tool_use" else "end_turn"
    return {"id": message_id, "type": "message", "role": "assistant", "model": model,
            "content": [block], "stop_reason": stop_reason, "stop_sequence": None,
            "usage": USAGE}


def _stream(message: dict) -> list[tuple[str, dict]]:
    """The message as a stream: start (no content yet), one block, the stop reason."""
    (block,) = message["content"]
    if block["type"] == "text":
        opening, delta = {"type": "text", "text": ""}, {"type": "text_delta", "text": block["text"]}
    else:
        opening = {**block, "input": {}}
        delta = {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}
    start = {**message, "content": [], "stop_reason": None,
             "usage": {**USAGE, "output_tokens": 1}}
    return [
        ("message_start", {"type": "message_start", "message": start}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": opening}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta",
                           "delta": {"stop_reason": message["stop_reason"],
                                     "stop_sequence": None},
                           "usage": {"output_tokens": USAGE["output_tokens"]}}),
        ("message_stop", {"type": "message_stop"}),
    ]
