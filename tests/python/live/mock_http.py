"""A small loopback HTTP server that records what the agents send and answers through a
protocol module (mock_responses, mock_messages, mock_account).

Also the protocol-neutral "script" a test hands to a mock: one entry per model reply, in
the order the agent asks for them. Each protocol module renders the same entries in its
own wire format, so one test can be written once for every agent.
"""

from __future__ import annotations

import json
import threading
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Iterable, Optional


# ---- the script -------------------------------------------------------------------------

@dataclass(frozen=True)
class Say:
    """The model answers with this text and ends its turn."""

    text: str


@dataclass(frozen=True)
class RunShell:
    """The model asks the agent to run this shell command through its shell tool."""

    command: str


@dataclass(frozen=True)
class UseTool:
    """The model asks the agent to use the tool `name` with `input` (Messages API only)."""

    name: str
    input: dict


@dataclass(frozen=True)
class Structured:
    """The model ends its turn with this value as the structured output that the request's
    schema asked for."""

    value: dict


@dataclass(frozen=True)
class Stall:
    """The model API never answers: the request stays open until the mock closes. An
    agent waiting for it stays alive for as long as nothing stops it."""


@dataclass(frozen=True)
class Fail:
    """The model API answers with an HTTP error instead of a stream, to this request and
    every later one: an agent that retries in some other way still ends with the error."""

    status: int
    message: str


class Script:
    """The replies of one test, handed out one per model request, thread-safe."""

    def __init__(self) -> None:
        self._replies: list[object] = []
        self._lock = threading.Lock()

    def add(self, *replies: object) -> None:
        with self._lock:
            self._replies.extend(replies)

    def next_reply(self) -> object:
        with self._lock:
            if self._replies:
                head = self._replies[0]
                return head if isinstance(head, Fail) else self._replies.pop(0)
        # An agent that asks more often than the test planned gets a plain answer, so the
        # run still ends and the test's assertions, not a hang, show the difference.
        return Say("the mock has no more scripted replies")


# ---- requests and answers ---------------------------------------------------------------

@dataclass
class RecordedRequest:
    """One request as the agent sent it."""

    method: str
    path: str
    headers: dict[str, str]
    body: bytes

    def json(self) -> Optional[dict]:
        try:
            value = json.loads(self.body)
        except ValueError:
            return None
        return value if isinstance(value, dict) else None


class Answer:
    """What a protocol module uses to answer one request."""

    def __init__(self, handler: BaseHTTPRequestHandler, closing: threading.Event):
        self._handler = handler
        self._closing = closing

    def stall(self) -> None:
        """No answer until the server closes; then the connection just ends."""
        self._closing.wait()
        self._handler.close_connection = True

    def json(self, status: int, payload: object) -> None:
        body = json.dumps(payload).encode()
        handler = self._handler
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    def empty(self, status: int) -> None:
        handler = self._handler
        handler.send_response(status)
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    def sse(self, events: Iterable[tuple[str, object]]) -> None:
        """A complete server-sent event stream, one `event:`/`data:` pair per event. The
        connection closes after it, which ends the stream without a length or chunking."""
        handler = self._handler
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Cache-Control", "no-cache")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        for name, data in events:
            handler.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
            handler.wfile.flush()


    def sse_data(self, events: Iterable[object]) -> None:
        """A stream of unnamed server-sent events, one `data:` line each: JSON values, or
        a text as it is (the `[DONE]` that ends a chat completions stream)."""
        handler = self._handler
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Cache-Control", "no-cache")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        for data in events:
            text = data if isinstance(data, str) else json.dumps(data)
            handler.wfile.write(f"data: {text}\n\n".encode())
            handler.wfile.flush()


Route = Callable[[RecordedRequest, Answer], None]


class MockServer:
    """Serves `route` on 127.0.0.1 at a free port until `close()`, recording every request."""

    def __init__(self, route: Route):
        self._route = route
        self._requests: list[RecordedRequest] = []
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def requests(self) -> list[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    def close(self) -> None:
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def _record(self, request: RecordedRequest) -> None:
        with self._lock:
            self._requests.append(request)

    def _handler_class(self) -> type[BaseHTTPRequestHandler]:
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                request = RecordedRequest(self.command, self.path,
                                          {k.lower(): v for k, v in self.headers.items()},
                                          self.rfile.read(length))
                server._record(request)
                try:
                    server._route(request, Answer(self, server._closing))
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the agent went away mid-answer: cancelled, or it gave up

            do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _serve

            def log_message(self, format: str, *args: object) -> None:
                pass  # the recorded requests say more, and only when a test fails

        return Handler

