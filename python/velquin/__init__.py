"""Drive command-line coding agents as child processes.

Everything of the native ``_velquin`` module is re-exported here. ``Request`` and
``ConfigOverride`` are ready-made request objects: any object with the same attributes
works as well.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from importlib import metadata as _metadata
from typing import Dict, List, Optional

import _velquin
from _velquin import *  # noqa: F401,F403
from _velquin import PanicException  # noqa: F401  (raised only for internal failures)

from velquin._errors import (
    AgentError,
    AgentExited,
    AgentNotFound,
    AgentReportedError,
    Cancelled,
    ClaudeError,
    CodexError,
    DecodeError,
    GrokError,
    InvalidRequest,
    ProcessError,
    PromptRequired,
    exception_for,
    raise_for_error,
)
from velquin._values import from_dict, to_dict
from velquin import types
from velquin._account import AccountUsageRequest, ClaudeAccountUsageRequest

try:
    __version__ = _metadata.version("velquin")
except _metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

__all__ = [
    *_velquin.__all__,
    "to_dict", "from_dict",
    "raise_for_error", "exception_for", "AgentError", "PromptRequired", "InvalidRequest",
    "AgentExited", "DecodeError", "AgentReportedError", "CodexError", "ClaudeError",
    "GrokError", "Cancelled", "ProcessError", "AgentNotFound",
    "AccountUsageRequest", "ClaudeAccountUsageRequest",
    "RunTimeout", "RunFinished",
    "Request", "ConfigOverride",
]

# The package's own Runner, Session and Group wrap the native ones (same constructor and
# methods, plus time limits, Ctrl-C handling and context managers); they replace the
# native names re-exported above.
from ._runner import Group, RunFinished, Runner, Session  # type: ignore[assignment]  # noqa: E402,F811
from ._timeouts import RunTimeout  # noqa: E402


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
    output_schema: Optional[str] = None
    output_last_message_path: Optional[types.StrPath] = None
    dangerously_bypass_sandbox: bool = False
    dangerously_bypass_hooks: bool = False
    env: Optional[Dict[str, str]] = None
    resume_id: Optional[str] = None
    resume_last: bool = False
    resume_all: bool = False
