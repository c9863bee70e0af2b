"""Ready-made request objects for runs: any object with the same attributes works as
well."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional

from velquin import types

__all__ = ["Request", "ConfigOverride"]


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
