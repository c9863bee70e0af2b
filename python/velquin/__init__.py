"""Drive command-line coding agents as child processes.

Everything of the native ``_velquin`` module is re-exported here. ``Request`` and
``ConfigOverride`` are ready-made request objects: any object with the same attributes
works as well.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import _velquin
from _velquin import *  # noqa: F401,F403
from _velquin import PanicException  # noqa: F401  (raised only for internal failures)

from velquin._values import from_dict, to_dict

__all__ = [
    *_velquin.__all__,
    "to_dict", "from_dict",
    "Request", "ConfigOverride",
]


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
    dir: Optional[str] = None
    add_dirs: List[str] = field(default_factory=list)
    images: List[str] = field(default_factory=list)
    model: Optional[str] = None
    profile: Optional[str] = None
    sandbox: Optional[str] = None
    approval: Optional[str] = None
    permission_mode: Optional[str] = None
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
    output_schema_path: Optional[str] = None
    output_schema: Optional[str] = None
    output_last_message_path: Optional[str] = None
    dangerously_bypass_sandbox: bool = False
    dangerously_bypass_hooks: bool = False
    env: Optional[Dict[str, str]] = None
    resume_id: Optional[str] = None
    resume_last: bool = False
    resume_all: bool = False
