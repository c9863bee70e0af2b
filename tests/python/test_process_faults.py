"""Faults inside our own process: forks, memory exhaustion, a changing environment and
agents that start processes of their own. Each ends in a result or a clean exit, never a
hang or a crash."""

from __future__ import annotations

import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velquin
from processes import process_gone


def _exit_status_of(pid: int, limit: float) -> int | None:
    """The exit status of our forked child, or None if it did not end in time (then it is
    killed: it is ours)."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def _echo(agent: str, text: str) -> str:
    outcome = velquin.Runner(executable=agent).run(velquin.Request(prompt=f"echo {text}"))
    assert outcome.error is None, outcome.error.message
    return outcome.result.final_message.strip()


def _echo_in_pool(args: tuple[str, str]) -> str:
    return _echo(*args)


@pytest.mark.timeout(60)
def test_a_forked_child_runs_agents_of_its_own(agent):
    assert _echo(agent, "parent") == "echo parent"  # the runtime exists from here on
    pid = os.fork()
    if pid == 0:
        try:
            ok = _echo(agent, "child") == "echo child"
        finally:
            os._exit(0 if ok else 1)
    assert _exit_status_of(pid, 30) == 0
    assert _echo(agent, "parent") == "echo parent"


@pytest.mark.timeout(120)
def test_a_fork_start_method_pool_runs_agents(agent):
    assert _echo(agent, "warm") == "echo warm"
    with multiprocessing.get_context("fork").Pool(2) as pool:
        answers = pool.map_async(_echo_in_pool, [(agent, str(n)) for n in range(6)]).get(timeout=60)
    assert answers == [f"echo {n}" for n in range(6)]


@pytest.mark.timeout(60)
def test_a_session_of_the_parent_answers_at_once_in_a_forked_child(runner):
    session = runner.start(velquin.Request(prompt="hang"))
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            outcome = session.wait()
            code = 0 if outcome.error is not None and outcome.error.kind == "process" else 2
        finally:
            os._exit(code)
    assert _exit_status_of(pid, 30) == 0
    session.cancel()
    assert session.wait().error.kind == "cancelled"


# One line per event, far more than the address-space limit lets the run keep.
FLOOD = textwrap.dedent(
    """\
    import resource, sys, velquin
    limit = 768 * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        outcome = velquin.Runner(executable=sys.argv[1]).run(velquin.Request(prompt="flood"))
        print("error:", outcome.error.message if outcome.error else None)
    except MemoryError:
        print("MemoryError")
    """
)


@pytest.mark.timeout(300)
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer cannot run under an address-space limit")
def test_running_out_of_memory_ends_the_run_instead_of_hanging(tmp_path):
    agent = tmp_path / "flood.sh"
    agent.write_text("#!/bin/sh\ncat >/dev/null\n"
                     "yes '{\"type\":\"turn.started\"}' | head -n 20000000\n")
    agent.chmod(0o755)
    completed = subprocess.run([sys.executable, "-c", FLOOD, str(agent)], capture_output=True,
                               text=True, timeout=240)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert ("internal error: std::bad_alloc" in completed.stdout or "MemoryError" in completed.stdout), \
        completed.stdout


# What a launch reads of the environment on a runtime worker must come from the run's
# snapshot: glibc frees the old array when os.environ grows it, and an AddressSanitizer
# build then stops at the first read of it (the Grok prompt file and Codex's schema file
# were made under getenv("TMPDIR")).
CHURNED_RUNS = {
    "codex": ("codex", {}),
    "codex with an output schema": ("codex", {"output_schema": '{"type": "string"}'}),
    "grok": ("grok", {}),
}


@pytest.mark.timeout(180)
@pytest.mark.parametrize("kind, fields", CHURNED_RUNS.values(), ids=CHURNED_RUNS.keys())
def test_runs_while_another_thread_changes_the_environment(agent, grok_agent, kind, fields):
    runner = velquin.Runner(agent) if kind == "codex" else velquin.Runner(grok_agent, agent="grok")
    stop = threading.Event()

    def churn():
        n = 0
        while not stop.is_set():
            os.environ[f"VQ_CHURN_{n % 50}"] = "x" * (n % 300)
            if n % 7 == 0:
                os.environ.pop(f"VQ_CHURN_{(n // 7) % 50}", None)
            n += 1

    churner = threading.Thread(target=churn)
    churner.start()
    try:
        os.environ["VQ_STEADY"] = "steady"
        for _ in range(60):
            outcome = runner.run(velquin.Request(prompt="env VQ_STEADY", **fields))
            assert outcome.error is None, outcome.error.message
            assert outcome.result.final_message == "steady"
    finally:
        stop.set()
        churner.join()
        for n in range(50):
            os.environ.pop(f"VQ_CHURN_{n}", None)


LAUNCHER_EXIT = textwrap.dedent(
    """\
    import os, sys, time, velquin
    agent, pid_file = sys.argv[1:3]
    session = velquin.Runner(executable=agent).start(velquin.Request(prompt="x"))
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    """
)


@pytest.mark.timeout(60)
def test_interpreter_exit_stops_what_the_agent_started(tmp_path):
    """A launcher agent (like the npm codex) whose program would outlive a killed launcher."""
    pid_file = tmp_path / "pids"
    agent = tmp_path / "launcher.sh"
    agent.write_text(f"#!/bin/sh\nsetsid sleep 600 & echo $! >> {pid_file}.tmp\n"
                     f"echo $$ >> {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\nwait\n")
    agent.chmod(0o755)
    completed = subprocess.run([sys.executable, "-c", LAUNCHER_EXIT, str(agent), str(pid_file)],
                               capture_output=True, text=True, timeout=30)
    assert completed.returncode == 0, completed.stderr
    pids = [int(line) for line in pid_file.read_text().split()]
    assert all(process_gone(pid) for pid in pids), pids

