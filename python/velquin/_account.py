"""Ready-made request objects for the two account queries."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Optional

from velquin import types as _types

__all__ = ["AccountUsageRequest", "ClaudeAccountUsageRequest"]


@dataclass
class AccountUsageRequest:
    """What ``get_account_usage`` asks: the Codex program (``None``: ``codex`` on the
    PATH), variables laid over the inherited environment, and the seconds to wait for
    each answer of its app server (``None``: 10)."""

    executable: Optional[_types.StrPath] = None
    env: Optional[Dict[str, str]] = None
    timeout: Optional[float] = None


@dataclass
class ClaudeAccountUsageRequest:
    """What ``get_claude_account_usage`` asks: the Claude Code program (``None``:
    ``claude`` on the PATH), variables laid over the inherited environment, and the
    seconds to wait for the whole answer (``None``: 10)."""

    executable: Optional[_types.StrPath] = None
    env: Optional[Dict[str, str]] = None
    timeout: Optional[float] = None
