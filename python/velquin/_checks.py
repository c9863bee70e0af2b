"""Checks of arguments before they reach the native module, with messages that say what
was wrong and what is accepted.

The native module keeps its own, narrower checks: it falls back to the default for an
unknown ``default_sandbox`` or ``default_approval``, and it reports an unknown sandbox or
approval in a request as an error outcome. ``check_runner_options`` and ``check_request``
refuse such values up front instead.
"""

from __future__ import annotations

import os
from typing import Any, Mapping, Optional, Sequence, Tuple

from velquin._errors import closed_set, listed

__all__ = ["check_runner_options", "check_request", "REQUEST_FIELDS", "AGENTS", "SANDBOX_MODES",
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
    return TypeError(f"argument {name!r}: expected {expected}, got {type(value).__name__}"
                     f"{_shown(value)}")


def _shown(value: object) -> str:
    """`` (the value)``, cut to a readable length; nothing for None and containers, whose
    type says enough."""
    if value is None or isinstance(value, (list, tuple, dict, set)):
        return ""
    text = repr(value)
    return f" ({text[:57]}...)" if len(text) > 60 else f" ({text})"


def _text(name: str, value: object, *, on_command_line: bool = True, path: bool = False,
          values: bool = True) -> str:
    """``value`` as checked text: a str (or a path, where ``path``) that encodes as UTF-8,
    holds no NUL character and, where it goes on a command line, fits there. With
    ``values=False`` only its type is checked."""
    if path and isinstance(value, os.PathLike):
        try:
            value = os.fspath(value)
        except Exception as error:
            raise TypeError(f"argument {name!r}: its __fspath__ failed: {error}") from error
    if not isinstance(value, str):
        raise _fail_type(name, "str or os.PathLike" if path else "str", value)
    if not values:
        return value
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


def _one_of(name: str, value: object, what: str, values: bool = True) -> None:
    if value is None:
        return
    text = _text(name, value, values=values)
    if not values:
        return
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


def _env(name: str, value: object, values: bool = True) -> None:
    if value is None:
        return
    # The native module reads a dict, not any mapping.
    if not isinstance(value, dict):
        raise _fail_type(name, "a dict of str to str", value)
    for key, entry in value.items():
        key_text = _text(f"{name} key", key, values=values)
        if values and (not key_text or "=" in key_text):
            raise ValueError(f"argument {name!r}: {key_text!r} is not a variable name "
                             "(empty, or contains '=')")
        _text(f"{name}[{key_text!r}]", entry, values=values)


def _text_list(name: str, value: object, *, path: bool = False, values: bool = True) -> None:
    if value is None:
        return
    # The native module reads a sequence (a list or tuple), not any iterable.
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise _fail_type(name, "a list of str", value)
    for index, entry in enumerate(value):
        _text(f"{name}[{index}]", entry, path=path, values=values)


def _flag(name: str, value: object) -> None:
    # numpy's bool is not a bool subclass, and the native module takes it as one.
    if value is None or isinstance(value, bool) or type(value).__name__ in ("bool_", "bool"):
        return
    raise _fail_type(name, "True or False", value)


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
# output_schema is checked where it is turned into JSON text (velquin._requests).
_REQUEST_TEXTS = ("model", "profile", "resume_id")
_REQUEST_PATH_LISTS = ("add_dirs", "images")
_REQUEST_TEXT_LISTS = ("allowed_tools", "disallowed_tools", "enable", "disable")
_REQUEST_FLAGS = ("strict_config", "persistent", "ignore_user_config", "ignore_rules",
                  "require_git_repo", "dangerously_bypass_sandbox", "dangerously_bypass_hooks",
                  "resume_last", "resume_all")

# Every field the native runner reads from a request, in its order of reading.
REQUEST_FIELDS: Tuple[str, ...] = (
    "prompt", "stdin", "dir", "add_dirs", "images", "model", "profile", "sandbox", "approval",
    "permission_mode", "allowed_tools", "disallowed_tools", "config", "enable", "disable",
    "strict_config", "persistent", "ignore_user_config", "ignore_rules", "require_git_repo",
    "output_schema_path", "output_schema", "output_last_message_path",
    "dangerously_bypass_sandbox", "dangerously_bypass_hooks", "env", "resume_id",
    "resume_last", "resume_all")


def check_request(req: Any, *, values: bool = True) -> None:
    """Raises TypeError or ValueError, naming the field, for a request field that is
    not accepted: a value of the wrong type, an unknown sandbox, approval or permission
    mode (the message lists the valid ones), text that is not valid Unicode, a NUL
    character or an over-long text where it would go on the agent's command line. With
    ``values=False`` only the types are checked (TypeError)."""
    for name in ("prompt", "stdin"):
        value = getattr(req, name, None)
        if value is not None:
            _text(name, value, on_command_line=False, values=values)
    for name in _REQUEST_PATHS:
        value = getattr(req, name, None)
        if value is not None:
            _text(name, value, path=True, values=values)
    for name in _REQUEST_TEXTS:
        value = getattr(req, name, None)
        if value is not None:
            _text(name, value, values=values)
    for name in _REQUEST_PATH_LISTS:
        _text_list(name, getattr(req, name, None), path=True, values=values)
    for name in _REQUEST_TEXT_LISTS:
        _text_list(name, getattr(req, name, None), values=values)
    for name in _REQUEST_FLAGS:
        _flag(name, getattr(req, name, None))
    _one_of("sandbox", getattr(req, "sandbox", None), "sandbox mode", values)
    _one_of("approval", getattr(req, "approval", None), "approval policy", values)
    _one_of("permission_mode", getattr(req, "permission_mode", None), "permission mode", values)
    _env("env", getattr(req, "env", None), values)
    config = getattr(req, "config", None)
    if config is not None and (isinstance(config, (str, bytes)) or not isinstance(config, Sequence)):
        raise _fail_type("config", "a list of ConfigOverride", config)
    for index, entry in enumerate(config or ()):
        _text(f"config[{index}].key", getattr(entry, "key", None), values=values)
        _text(f"config[{index}].value", getattr(entry, "value", None), values=values)
