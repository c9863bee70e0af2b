"""Cancelling a real agent while the command its model asked for is running: the whole
process tree must go, so that the command never finishes its work.

The npm `codex` program is a Node launcher that starts the native codex, which starts a
shell for the command; Claude Code starts the shell itself. Killing only the direct child
leaves the rest running: the command completes and its side effect appears.
"""

from __future__ import annotations

import os
import signal
import time

import pytest

from live_agents import LIVE_TIMEOUT
from mock_http import RunShell, Stall
from process_tree import Process, agent_tree, find_run_root, tree_of, wait_until

pytestmark = LIVE_TIMEOUT

SLEEP_SECONDS = 3
# How long after the command would have finished its sleep the marker is looked for.
MARKER_MARGIN_SECONDS = 3
# The command: a sleep to cancel in, the marker as proof that it went on, then a sleep
# that does not end by itself, so that a process which outlived the cancel is still
# there to be seen however late the check comes.
COMMAND = "sleep {seconds}; touch {marker}; sleep 600"
# A correct cancel ends the tree at once; this only bounds the wait for the kernel.
TREE_GONE_TIMEOUT = 10


@pytest.fixture
def leftovers():
    """Processes a test saw in an agent's tree. Any still running at the end are killed,
    by pid, with the children they started since, so that a failed cancel does not leak
    them into later tests."""
    seen: list[Process] = []
    yield seen
    survivors = [p for process in seen if process.is_running() for p in tree_of(process)]
    for process in survivors:
        try:
            os.kill(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_cancel_during_a_shell_command_stops_the_whole_tree(live, leftovers):
    marker = live.workdir / "cancel-marker"
    # Stalling the next model request keeps an agent that outlived the cancel waiting,
    # instead of ending by itself once its command yields.
    live.script.add(RunShell(COMMAND.format(seconds=SLEEP_SECONDS, marker=marker)), Stall())
    session = live.runner().start(live.request("run the slow command", may_run_commands=True))

    _wait_for_command_start(session)
    root = find_run_root(live.program)
    assert root is not None, "the agent is not running under a supervisor of ours"
    # The command is running once its sleep shows up in the agent's tree.
    assert wait_until(lambda: any(p.cmdline.startswith("sleep") for p in tree_of(root)),
                      timeout=30), [p.cmdline for p in tree_of(root)]
    sleep_started = time.monotonic()
    tree = agent_tree(root)
    leftovers.extend(tree)

    session.cancel()
    outcome = session.wait()

    assert outcome.error is not None
    assert (outcome.error.kind, outcome.error.message) == ("cancelled", "agent run cancelled")
    still_running = lambda: [p for p in tree if p.is_running()]  # noqa: E731
    assert wait_until(lambda: not still_running(), timeout=TREE_GONE_TIMEOUT), (
        "outlived the cancel: " + "; ".join(f"{p.pid} {p.cmdline[:80]}" for p in still_running()))
    remaining = sleep_started + SLEEP_SECONDS + MARKER_MARGIN_SECONDS - time.monotonic()
    assert not wait_until(marker.exists, timeout=max(remaining, 0)), (
        "the cancelled command ran to its end")


def _wait_for_command_start(session) -> None:
    for event in session:
        if event.type == "item.started" and event.item.type == "command_execution":
            return
    pytest.fail(f"the run ended before its command started: {session.wait().error}")
