"""Names for the closed sets of texts, so that a type checker catches a typo.

Use them in annotations (``def pick(agent: velquin.types.AgentName) -> ...``); at run time
they are ordinary ``typing.Literal`` types, and ``typing.get_args`` lists their values.
The closed sets (agents, sandbox modes, approval policies, permission modes) are declared
by the native module (``_velquin._closed_sets()``), which checks them; they are spelled out
here because a type checker reads only literal text, and a test holds the two together.
The values that results report (``PyEvent.type``, ``PyItem.type``, ``PyError.kind``) are
typed ``str`` by the native module, because agents may send types this version does not
know; compare them with these names.
"""

from __future__ import annotations

import os
from typing import Any, Literal, Mapping, Type, Union

__all__ = [
    "AgentName", "SandboxMode", "ApprovalPolicy", "PermissionMode", "EventType",
    "ItemType", "ErrorKind", "FileChangeKind", "StrPath", "OutputSchema",
]

AgentName = Literal["codex", "claude", "grok"]
"""The agents a ``Runner`` drives (its ``agent`` argument)."""

SandboxMode = Literal["read-only", "workspace-write", "danger-full-access"]
"""``Request.sandbox`` and ``Runner(default_sandbox=...)``."""

ApprovalPolicy = Literal["untrusted", "on-request", "never"]
"""``Request.approval`` and ``Runner(default_approval=...)``."""

PermissionMode = Literal["default", "acceptEdits", "plan", "bypassPermissions", "dontAsk"]
"""``Request.permission_mode`` (Claude Code; the Grok CLI takes "default" and "dontAsk")."""

EventType = Literal[
    "thread.started", "turn.started", "turn.completed", "turn.failed",
    "item.started", "item.completed", "error", "item.delta",
]
"""``PyEvent.type`` of the events every agent's output is decoded into."""

ItemType = Literal[
    "agent_message", "reasoning", "command_execution", "file_change", "mcp_tool_call",
    "web_search", "plan_update", "tool_call", "collab_tool_call", "error",
]
"""``PyItem.type`` of the known items."""

ErrorKind = Literal[
    "promptRequired", "invalidRequest", "exit", "decode", "codex", "claude", "grok",
    "cancelled", "process",
]
"""``PyError.kind``."""

FileChangeKind = Literal["add", "delete", "update"]
"""``PyFileChange.kind``."""

StrPath = Union[str, os.PathLike[str]]
"""A path: a str or an ``os.PathLike`` such as ``pathlib.Path``."""

OutputSchema = Union[str, Mapping[str, Any], Type[Any]]
"""``Request.output_schema``: a JSON Schema as JSON text, as a dict, or as a Pydantic
model class (its ``model_json_schema()``)."""
