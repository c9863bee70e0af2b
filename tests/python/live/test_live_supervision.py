"""The real agents' trees never outlive their runs: not when the agent (or the npm
launcher in front of it) is killed with kill -9 while its command runs, not when our own
process is killed, and a cancel asks the agent alone first, so that it ends promptly and
sends its model nothing more.

The command writes a marker a few seconds in: once the tree is gone before that, the
marker can never appear. Claude Code 2.1.346 refuses a command that begins with a long
sleep, hence the echo in front."""

from __future__ import annotations

import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from live_agents import LIVE_TIMEOUT
from mock_http import RunShell, Say, Stall
from process_tree import Process, agent_tree, find_run_root, tree_of, wait_until

pytestmark = LIVE_TIMEOUT

SLEEP_SECONDS = 3
MARKER_MARGIN_SECONDS = 2
COMMAND = "echo started; sleep {seconds}; echo after > {marker}; sleep 600"
TREE_GONE_TIMEOUT = 10
OUR_DEATH_TRIALS = 3


@pytest.fixture
def leftovers():
    """Processes a test saw in an agent's tree; any still running at the end are killed by
    pid, with what they started since."""
    seen: list[Process] = []
    yield seen
    for process in [p for process in seen if process.is_running() for p in tree_of(process)]:
        try:
            os.kill(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def start_slow_command(live, leftovers):
    """Starts a run whose command is running; returns the session, the marker, the root
    of the tree (its supervisor) and the moment the command's sleep began."""
    marker = live.workdir / "after-kill.txt"
    live.script.add(RunShell(COMMAND.format(seconds=SLEEP_SECONDS, marker=marker)), Say("done"), Stall())
    session = live.runner().start(live.request("run the slow command", may_run_commands=True))
    wait_for_command_start(session)
    root = find_run_root(live.program)
    assert root is not None
    assert wait_until(lambda: any(p.cmdline.startswith("sleep") for p in tree_of(root)), timeout=30)
    leftovers.extend(agent_tree(root))
    return session, marker, root, time.monotonic()


def wait_for_command_start(events) -> None:
    for event in events:
        if event.type == "item.started" and event.item.type == "command_execution":
            return
    pytest.fail("the run ended before its command started")


def assert_nothing_left(tree: list[Process], marker, sleep_started: float) -> None:
    running = lambda: [p for p in tree if p.is_running()]  # noqa: E731
    assert wait_until(lambda: not running(), timeout=TREE_GONE_TIMEOUT), (
        "outlived the run: " + "; ".join(f"{p.pid} {p.cmdline[:80]}" for p in running()))
    remaining = sleep_started + SLEEP_SECONDS + MARKER_MARGIN_SECONDS - time.monotonic()
    assert not wait_until(marker.exists, timeout=max(remaining, 0)), "the command ran to its end"


def launcher_and_agent(root: Process, program: str) -> dict[str, Process]:
    """The supervisor's child (for codex the npm launcher, for Claude Code the agent
    itself) and the agent program under it (codex's native program)."""
    tree = agent_tree(root)
    launcher = next(p for p in tree if p.pid != root.pid and program in p.cmdline)
    native = [p for p in tree_of(launcher)[1:] if "codex" in p.cmdline and "sandbox" not in p.cmdline]
    return {"launcher": launcher, "agent": native[0] if native else launcher}


@pytest.mark.parametrize("target", ["launcher", "agent"])
def test_kill_9_mid_command_takes_the_whole_tree(live, leftovers, target):
    if target == "agent" and not live.is_codex:
        pytest.skip("Claude Code is its own launcher")
    session, marker, root, sleep_started = start_slow_command(live, leftovers)
    tree = agent_tree(root)
    os.kill(launcher_and_agent(root, live.program)[target].pid, signal.SIGKILL)
    outcome = session.wait()
    assert outcome.error is not None
    assert_nothing_left(tree, marker, sleep_started)


# Starts the run it is given (pickled on stdin) and says "ready" once its command runs.
DRIVER = textwrap.dedent(
    """\
    import pickle, sys, time, _velquin
    options, request = pickle.load(sys.stdin.buffer)
    session = _velquin.Runner(**options).start(request)
    for event in session:
        if event.type == "item.started" and event.item.type == "command_execution":
            break
    print("ready", flush=True)
    time.sleep(600)
    """
)


@pytest.mark.parametrize("trial", range(OUR_DEATH_TRIALS))
def test_our_process_killed_mid_command_takes_the_whole_tree(live, leftovers, trial):
    marker = live.workdir / "after-kill.txt"
    live.script.add(RunShell(COMMAND.format(seconds=SLEEP_SECONDS, marker=marker)), Say("done"), Stall())
    options = {"agent": live.pinned.agent, "executable": live.program, "env": live.env()}
    request = live.request("run the slow command", may_run_commands=True)
    driver = subprocess.Popen([sys.executable, "-c", DRIVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        driver.stdin.write(pickle.dumps((options, request)))
        driver.stdin.close()
        assert driver.stdout.readline() == b"ready\n"
        driver_process = next(p for p in tree_of(Process(driver.pid, 0, "")) if p.pid == driver.pid)
        assert wait_until(lambda: any(p.cmdline.startswith("sleep") for p in tree_of(driver_process)),
                          timeout=30)
        sleep_started = time.monotonic()
        tree = tree_of(driver_process)[1:]
        leftovers.extend(tree)
        driver.kill()
    finally:
        driver.kill()
        driver.wait()
    assert_nothing_left(tree, marker, sleep_started)


def test_cancel_asks_the_agent_first_and_no_request_follows(live, leftovers, record_property):
    session, marker, root, sleep_started = start_slow_command(live, leftovers)
    tree = agent_tree(root)
    requests_before = len(live.mock.model_requests())
    began = time.monotonic()
    session.cancel()
    outcome = session.wait()
    latency = time.monotonic() - began
    record_property("cancel_latency_s", round(latency, 3))
    print(f"\n{live.pinned.id}: wait() after cancel() took {latency:.3f} s")
    assert outcome.error is not None and outcome.error.kind == "cancelled"
    assert_nothing_left(tree, marker, sleep_started)
    assert len(live.mock.model_requests()) == requests_before, "a model request after the stop"
