"""Checks of arguments before they reach the native module, with messages that say what
was wrong and what is accepted.

The native module keeps its own, narrower checks: it falls back to the default for an
unknown ``default_sandbox`` or ``default_approval``, and it reports an unknown sandbox or
approval in a request as an error outcome. ``check_runner_options`` and ``check_request``
refuse such values up front instead.
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Mapping, Optional, Tuple

from velquin._errors import closed_set, listed

__all__ = ["check_runner_options", "check_request", "AGENTS", "SANDBOX_MODES",
           "APPROVAL_POLICIES", "PERMISSION_MODES"]

# The native module declares the closed sets; velquin.types spells them out for type
# checkers, and a test holds the two to the same values.
AGENTS: Tuple[str, ...] = closed_set("agent")
SANDBOX_MODES: Tuple[str, ...] = closed_set("sandbox mode")
APPROVAL_POLICIES: Tuple[str, ...] = closed_set("approval policy")
# Claude Code's modes; the Grok CLI takes "default" and "dontAsk" of them.
PERMISSION_MODES: Tuple[str, ...] = closed_set("permission mode")

# The kernel refuses a single command-line argument or environment entry longer than
# this (MAX_ARG_STRLEN); anything that ends up on the agent's command line must fit.
MAX_ARGUMENT_LENGTH = 128 * 1024
# The native module counts sizes in 32 bits.
MAX_UINT32 = 2**32 - 1


def _fail_type(name: str, expected: str, value: object) -> TypeError:
    return TypeError(f"argument {name!r}: expected {expected}, got {type(value).__name__}")


def _text(name: str, value: object, *, on_command_line: bool = True, path: bool = False) -> str:
    """``value`` as checked text: a str (or a path, where ``path``) that encodes as UTF-8,
    holds no NUL character and, where it goes on a command line, fits there."""
    if path and isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise _fail_type(name, "str or os.PathLike" if path else "str", value)
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"argument {name!r}: not valid text (a lone surrogate at index {error.start})"
        ) from None
    if on_command_line:
        if "\0" in value:
            raise ValueError(f"argument {name!r}: {value!r} contains a NUL character")
        if len(value) > MAX_ARGUMENT_LENGTH:
            raise ValueError(f"argument {name!r}: {len(value)} characters is too long "
                             f"(at most {MAX_ARGUMENT_LENGTH})")
    return value


def _one_of(name: str, value: object, what: str) -> None:
    if value is None:
        return
    text = _text(name, value)
    valid = closed_set(what)
    if text not in valid:
        raise ValueError(f"argument {name!r}: unknown {what} {text!r} (valid: {listed(valid)})")


def _count(name: str, value: object) -> None:
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int):
        raise _fail_type(name, "int", value)
    if not 0 <= value <= MAX_UINT32:
        raise ValueError(f"argument {name!r}: {value} is out of range (0 to {MAX_UINT32})")


def check_byte_bound(name: str, value: object) -> None:
    """A number of bytes, or None: a positive int below 2**64."""
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int):
        raise _fail_type(name, "int", value)
    if not 0 < value < 2**64:
        raise ValueError(f"argument {name!r}: {value} is out of range (1 to {2**64 - 1})")


def _env(name: str, value: object) -> None:
    if value is None:
        return
    if not isinstance(value, Mapping):
        raise _fail_type(name, "a dict of str to str", value)
    for key, entry in value.items():
        key_text = _text(f"{name} key", key)
        if not key_text or "=" in key_text:
            raise ValueError(f"argument {name!r}: {key_text!r} is not a variable name "
                             "(empty, or contains '=')")
        _text(f"{name}[{key_text!r}]", entry)


def _text_list(name: str, value: object, *, path: bool = False) -> None:
    if value is None:
        return
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise _fail_type(name, "a list of str", value)
    for index, entry in enumerate(value):
        _text(f"{name}[{index}]", entry, path=path)


def check_runner_options(
    executable: Optional[Any] = None,
    env: Optional[Mapping[str, str]] = None,
    event_buffer: Optional[int] = None,
    stderr_limit: Optional[int] = None,
    scan_max_bytes: Optional[int] = None,
    default_sandbox: Optional[str] = None,
    default_approval: Optional[str] = None,
    agent: Optional[str] = None,
    **_other: Any,
) -> None:
    """Raises TypeError or ValueError, naming the argument, for a ``Runner`` argument
    that the runner would refuse or silently replace. Arguments other than the native
    runner's are not looked at."""
    if executable is not None:
        _text("executable", executable, path=True)
    _env("env", env)
    _count("event_buffer", event_buffer)
    _count("stderr_limit", stderr_limit)
    _count("scan_max_bytes", scan_max_bytes)
    _one_of("default_sandbox", default_sandbox, "sandbox mode")
    _one_of("default_approval", default_approval, "approval policy")
    _one_of("agent", agent, "agent")


_REQUEST_PATHS = ("dir", "output_schema_path", "output_last_message_path")
_REQUEST_TEXTS = ("model", "profile", "output_schema", "resume_id")
_REQUEST_PATH_LISTS = ("add_dirs", "images")
_REQUEST_TEXT_LISTS = ("allowed_tools", "disallowed_tools", "enable", "disable")


def check_request(req: Any) -> None:
    """Raises TypeError or ValueError, naming the field, for a request field that is
    not accepted: an unknown sandbox, approval or permission mode (the message lists the
    valid ones), text that is not valid Unicode, a NUL character or an over-long text
    where it would go on the agent's command line."""
    for name in ("prompt", "stdin"):
        value = getattr(req, name, None)
        if value is not None:
            _text(name, value, on_command_line=False)
    for name in _REQUEST_PATHS:
        value = getattr(req, name, None)
        if value is not None:
            _text(name, value, path=True)
    for name in _REQUEST_TEXTS:
        value = getattr(req, name, None)
        if value is not None:
            _text(name, value)
    for name in _REQUEST_PATH_LISTS:
        _text_list(name, getattr(req, name, None), path=True)
    for name in _REQUEST_TEXT_LISTS:
        _text_list(name, getattr(req, name, None))
    _one_of("sandbox", getattr(req, "sandbox", None), "sandbox mode")
    _one_of("approval", getattr(req, "approval", None), "approval policy")
    _one_of("permission_mode", getattr(req, "permission_mode", None), "permission mode")
    _env("env", getattr(req, "env", None))
    for index, entry in enumerate(getattr(req, "config", None) or ()):
        _text(f"config[{index}].key", getattr(entry, "key", None))
        _text(f"config[{index}].value", getattr(entry, "value", None))
