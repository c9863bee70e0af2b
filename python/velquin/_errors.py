"""Exceptions for callers who want them. Runs and account queries report failures as
values (``outcome.error``); ``raise_for_error`` turns such a value into the exception of
its kind, for scripts that would rather stop at the first failure."""

from __future__ import annotations

import errno
from typing import Any, ClassVar, Dict, Optional, Tuple, Type, TypeVar

import _velquin
from velquin._values import from_dict

__all__ = [
    "AgentError", "PromptRequired", "InvalidRequest", "AgentExited", "DecodeError",
    "AgentReportedError", "CodexError", "ClaudeError", "GrokError", "Cancelled",
    "ProcessError", "AgentNotFound", "raise_for_error", "exception_for",
]

# How many lines of the agent's standard error an AgentExited shows in its message.
STDERR_TAIL_LINES = 10


def _reason_of(error: Optional[_velquin.PyError]) -> Optional[str]:
    return error.reason if error is not None else None


class AgentError(Exception):
    """A run or account query ended with an error.

    ``kind`` is the error kind (the ``PyError.kind`` text), ``error`` the ``PyError``,
    ``outcome`` the whole outcome the error came with (``None`` when there was none) and
    ``reason`` the agent's own reason for the failure when it gave one (``error.reason``),
    which the message shows after the error's text: ``"agent exited with code 1; reason:
    Error: ..."``.
    """

    kind: ClassVar[str] = ""

    def __init__(self, message: str, *, error: Optional[_velquin.PyError] = None,
                 outcome: Any = None) -> None:
        self.reason = _reason_of(error)
        if self.reason and self.reason not in message:
            message = f"{message}; reason: {self.reason}"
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
    lines. The message shows the reason, the lines of the standard error that report an
    error, or else its last lines: those that end a backtrace say nothing."""

    kind = "exit"

    def __init__(self, message: str, *, error: Optional[_velquin.PyError] = None,
                 outcome: Any = None, code: int = 0, stderr: str = "") -> None:
        self.code = code
        self.stderr = stderr
        self.stderr_tail = "\n".join(stderr.rstrip("\n").splitlines()[-STDERR_TAIL_LINES:])
        if self.stderr_tail and not _reason_of(error):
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
                 outcome: Any = None, program: str = "", error_number: int = errno.ENOENT) -> None:
        super().__init__(message, error=error, outcome=outcome)
        self.program = program
        self.errno = error_number
        self.strerror = message
        self.filename = program


_BY_KIND: Dict[str, Type[AgentError]] = {
    cls.kind: cls
    for cls in (PromptRequired, InvalidRequest, AgentExited, DecodeError, CodexError,
                ClaudeError, GrokError, Cancelled, ProcessError)
}


def error_fields(error: _velquin.PyError) -> Dict[str, Any]:
    """What ``error`` carries besides its display text, read from the native module:
    ``detail`` (the agent's own error text, or what went wrong), ``errno``, ``program``
    (the program that was not found), ``directory`` (the working directory that was
    missing) and ``closed_set`` (the set of texts a refused value is not in); ``None``
    where the error has none."""
    fields: Dict[str, Any] = _velquin._error_fields(error)
    return fields


def closed_set(name: str) -> Tuple[str, ...]:
    """The values of one closed set of texts ("agent", "sandbox mode", "approval policy",
    "permission mode"), as the native module declares them."""
    values: Tuple[str, ...] = _velquin._closed_sets()[name]
    return values


def listed(values: Tuple[str, ...]) -> str:
    """"'a', 'b', 'c'": the values as messages list them."""
    return ", ".join(repr(v) for v in values)


def _with_valid_values(message: str, fields: Dict[str, Any]) -> str:
    if fields["closed_set"] is None:
        return message
    return f"{message} (valid: {listed(closed_set(fields['closed_set']))})"


def failed_outcome(kind: str, detail: str = "") -> Any:
    """An outcome holding only an error of ``kind`` with ``detail``: for a run that ended
    without an agent result of its own (cancelled before it started, lost with its
    machine). The display text is the native module's, as for every other error."""
    error: Dict[str, Any] = {"kind": kind}
    if detail:
        error["message"] = detail
    return from_dict(_velquin.PyOutcome, {"error": error})


def exception_for(error: _velquin.PyError, outcome: Any = None) -> AgentError:
    """The exception that stands for ``error`` (not raised)."""
    kind, message = error.kind, error.message
    fields = error_fields(error)
    if kind == "exit":
        return AgentExited(message, error=error, outcome=outcome, code=error.code or 0,
                           stderr=error.stderr or "")
    if kind == "decode":
        return DecodeError(message, error=error, outcome=outcome, line=error.line or 0)
    if kind == "invalidRequest":
        return InvalidRequest(_with_valid_values(message, fields), error=error, outcome=outcome)
    if kind == "process" and fields["program"] is not None:
        return AgentNotFound(message, error=error, outcome=outcome, program=fields["program"],
                             error_number=fields["errno"])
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
