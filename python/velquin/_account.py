"""The two account queries, and ready-made request objects for them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, Optional

import _velquin

from velquin import types as _types

__all__ = ["AccountUsageRequest", "ClaudeAccountUsageRequest", "get_account_usage",
           "get_claude_account_usage"]


def get_account_usage(req: Any = None) -> _velquin.PyAccountUsageOutcome:
    """The Codex account's state: who is signed in, the rate-limit windows and their
    use, credits and token usage, asked of the Codex program's app server. ``req`` is an
    :class:`AccountUsageRequest` (or any object with its fields; ``None``: every default).
    Failures are values: ``outcome.error`` says what went wrong and ``outcome.result`` is
    ``None``; ``velquin.raise_for_error(outcome)`` raises instead."""
    return _velquin.get_account_usage(req)


def get_claude_account_usage(req: Any = None) -> _velquin.PyClaudeAccountUsageOutcome:
    """The Claude Code account's usage windows (how much of each limit is used, and
    when it resets), asked of the Claude Code program. ``req`` is a
    :class:`ClaudeAccountUsageRequest` (or any object with its fields; ``None``: every
    default). Failures are values, as for :func:`get_account_usage`."""
    return _velquin.get_claude_account_usage(req)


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
