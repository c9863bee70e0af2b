"""The runner options, declared once for every front end (``Runner``, ``AsyncRunner``,
``velquin.ray.run_many``, the command line): their names and types for type checkers, and
the one place that checks them and builds the native runner."""

from __future__ import annotations

import os
from typing import Any, Dict, Mapping, Optional, Tuple, TypedDict

import _velquin

from . import types as _types
from ._checks import check_byte_bound, check_runner_options

__all__ = ["AgentOptions", "RunnerOptions", "RUNNER_OPTIONS", "native_arguments", "native_runner", "agent_of"]


class AgentOptions(TypedDict, total=False):
    """The runner options but the program (see :class:`RunnerOptions`). ``Runner`` and
    ``AsyncRunner`` take these by keyword and the program also as their first argument,
    as the native runner does (``velquin.Runner("/opt/bin/codex")``)."""

    env: Optional[Dict[str, str]]
    event_buffer: Optional[int]
    stderr_limit: Optional[int]
    scan_max_bytes: Optional[int]
    default_sandbox: Optional[_types.SandboxMode]
    default_approval: Optional[_types.ApprovalPolicy]
    agent: Optional[_types.AgentName]
    stop_leftovers: bool
    max_buffered_bytes: Optional[int]


class RunnerOptions(AgentOptions, total=False):
    """What every front end's runner takes, all optional: the agent's program
    (``None``: the agent's name on the PATH), variables laid over the inherited
    environment, the size of a session's event buffer, how much standard error an error
    keeps, the longest line read, the sandbox and approval for requests that name none,
    the agent (``None``: ``"codex"``), whether a run that succeeds also stops what its
    agent left running in the background (``stop_leftovers``, off: a run that ends in
    error, is cancelled or times out always takes the agent's whole tree with it), and
    how many bytes of events a session (or a ``run_many`` group, all members together)
    may leave unread before its agents' output is no longer read, so that they wait on
    their writes until the reader catches up (``max_buffered_bytes``, ``None``: no bound;
    waiting for the outcome or the results, cancelling or closing lifts it)."""

    executable: Optional[_types.StrPath]


RUNNER_OPTIONS: Tuple[str, ...] = ("executable",) + tuple(AgentOptions.__annotations__)


def native_arguments(options: Mapping[str, Any]) -> Dict[str, Any]:
    """``options`` as the native runner takes them (paths as text), refusing what it
    would refuse or silently replace (it falls back to its default for an unknown sandbox
    or approval), with a message naming the option and what is accepted."""
    unknown = sorted(set(options) - set(RUNNER_OPTIONS))
    if unknown:
        raise TypeError(f"unexpected runner option {unknown[0]!r} "
                        f"(options: {', '.join(RUNNER_OPTIONS)})")
    check_runner_options(**options)
    if not isinstance(options.get("stop_leftovers", False), bool):
        raise TypeError("stop_leftovers must be True or False")
    check_byte_bound("max_buffered_bytes", options.get("max_buffered_bytes"))
    arguments = dict(options)
    executable = arguments.get("executable")
    if executable is not None:
        arguments["executable"] = os.fspath(executable)
    return arguments


def native_runner(options: Mapping[str, Any]) -> _velquin.Runner:
    """The native runner for ``options``, checked as ``native_arguments`` checks them."""
    arguments = native_arguments(options)
    stop_leftovers = arguments.pop("stop_leftovers", False)
    max_buffered_bytes = arguments.pop("max_buffered_bytes", None)
    runner = _velquin.Runner(**arguments)
    if stop_leftovers:
        runner = runner._with_stop_leftovers(True)
    if max_buffered_bytes is not None:
        runner = runner._with_max_buffered_bytes(max_buffered_bytes)
    return runner


def agent_of(options: Mapping[str, Any]) -> str:
    agent: Optional[str] = options.get("agent")
    return "codex" if agent is None else agent
