"""Exceptions for callers who want them. Runs and account queries report failures as
values (``outcome.error``); ``raise_for_error`` turns such a value into the exception of
its kind, for scripts that would rather stop at the first failure."""

from __future__ import annotations

import errno
import re
from typing import Any, ClassVar, Dict, Optional, Type, TypeVar

import _velquin

__all__ = [
    "AgentError", "PromptRequired", "InvalidRequest", "AgentExited", "DecodeError",
    "AgentReportedError", "CodexError", "ClaudeError", "GrokError", "Cancelled",
    "ProcessError", "AgentNotFound", "raise_for_error", "exception_for",
]

# How many lines of the agent's standard error an AgentExited shows in its message.
STDERR_TAIL_LINES = 10


class AgentError(Exception):
    """A run or account query ended with an error.

    ``kind`` is the error kind (the ``PyError.kind`` text), ``error`` the ``PyError`` and
    ``outcome`` the whole outcome the error came with (``None`` when there was none).
    """

    kind: ClassVar[str] = ""

    def __init__(self, message: str, *, error: Optional[_velquin.PyError] = None,
                 outcome: Any = None) -> None:
        super().__init__(message)
        self.message = message
        self.error = error
        self.outcome = outcome

    def __str__(self) -> str:
        return self.message


class PromptRequired(AgentError, ValueError):
    """The request had neither a prompt nor stdin text."""

    kind = "promptRequired"


class InvalidRequest(AgentError, ValueError):
    """The request or its conversion was refused before any process started."""

    kind = "invalidRequest"


class AgentExited(AgentError):
    """The agent exited with a failure status. ``code`` is the exit code (-1 when a
    signal ended it), ``stderr`` the agent's standard error and ``stderr_tail`` its last
    lines, which the message shows."""

    kind = "exit"

    def __init__(self, message: str, *, error: Optional[_velquin.PyError] = None,
                 outcome: Any = None, code: int = 0, stderr: str = "") -> None:
        self.code = code
        self.stderr = stderr
        self.stderr_tail = "\n".join(stderr.rstrip("\n").splitlines()[-STDERR_TAIL_LINES:])
        if self.stderr_tail:
            message = f"{message}; standard error ends with:\n{self.stderr_tail}"
        super().__init__(message, error=error, outcome=outcome)


class DecodeError(AgentError):
    """A line of the agent's output could not be decoded; ``line`` is its number."""

    kind = "decode"

    def __init__(self, message: str, *, error: Optional[_velquin.PyError] = None,
                 outcome: Any = None, line: int = 0) -> None:
        super().__init__(message, error=error, outcome=outcome)
        self.line = line


class AgentReportedError(AgentError):
    """The agent itself reported a failure (a failed turn, an error event)."""


class CodexError(AgentReportedError):
    """The Codex CLI reported a failure."""

    kind = "codex"


class ClaudeError(AgentReportedError):
    """Claude Code reported a failure."""

    kind = "claude"


class GrokError(AgentReportedError):
    """The Grok CLI reported a failure."""

    kind = "grok"


class Cancelled(AgentError):
    """The run was cancelled."""

    kind = "cancelled"


class ProcessError(AgentError):
    """Starting, feeding or reading the agent's process failed."""

    kind = "process"


class AgentNotFound(ProcessError, FileNotFoundError):
    """The agent's program was not found. Also a ``FileNotFoundError``: ``filename`` (and
    ``program``) is the program that was looked for."""

    def __init__(self, message: str, *, error: Optional[_velquin.PyError] = None,
                 outcome: Any = None, program: str = "") -> None:
        super().__init__(message, error=error, outcome=outcome)
        self.program = program
        self.errno = errno.ENOENT
        self.strerror = message
        self.filename = program


_BY_KIND: Dict[str, Type[AgentError]] = {
    cls.kind: cls
    for cls in (PromptRequired, InvalidRequest, AgentExited, DecodeError, CodexError,
                ClaudeError, GrokError, Cancelled, ProcessError)
}

_MISSING_PROGRAM = re.compile(r"No such file or directory \(os error 2\): program '(.*)' not found")

# The closed sets whose unknown values the native module reports as "unknown <what>: X".
_VALID_VALUES = {
    "sandbox mode": ("read-only", "workspace-write", "danger-full-access"),
    "approval policy": ("untrusted", "on-request", "never"),
}


def _with_valid_values(message: str) -> str:
    for what, values in _VALID_VALUES.items():
        if message.startswith(f"unknown {what}: "):
            listed = ", ".join(repr(v) for v in values)
            return f"{message} (valid: {listed})"
    return message


def exception_for(error: _velquin.PyError, outcome: Any = None) -> AgentError:
    """The exception that stands for ``error`` (not raised)."""
    kind, message = error.kind, error.message
    if kind == "exit":
        return AgentExited(message, error=error, outcome=outcome, code=error.code or 0,
                           stderr=error.stderr or "")
    if kind == "decode":
        return DecodeError(message, error=error, outcome=outcome, line=error.line or 0)
    if kind == "invalidRequest":
        return InvalidRequest(_with_valid_values(message), error=error, outcome=outcome)
    if kind == "process":
        missing = _MISSING_PROGRAM.search(message)
        if missing:
            return AgentNotFound(message, error=error, outcome=outcome, program=missing.group(1))
    return _BY_KIND.get(kind, AgentError)(message, error=error, outcome=outcome)


_Outcome = TypeVar("_Outcome")


def raise_for_error(outcome: _Outcome) -> _Outcome:
    """Raises the ``AgentError`` of ``outcome.error`` if it has one, else returns
    ``outcome``. Works with every value that has an ``error``: ``PyOutcome``,
    ``PyGroupResult`` and both account outcomes.

    >>> result = velquin.raise_for_error(runner.run(request)).result
    """
    try:
        error = outcome.error  # type: ignore[attr-defined]
    except AttributeError:
        raise TypeError(
            f"raise_for_error() needs an outcome with an 'error', got {type(outcome).__name__}"
        ) from None
    if error is not None:
        raise exception_for(error, outcome)
    return outcome
