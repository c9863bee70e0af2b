"""A Python process that ends while runs are in flight exits cleanly, and its agents die
with it."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = textwrap.dedent(
    """\
    import os, sys, time, velquin
    agent, pid_file, ending = sys.argv[1:4]
    runner = velquin.Runner(executable=agent)
    session = runner.start(velquin.Request(prompt="hang"))
    group = runner.run_many([velquin.Request(prompt="hang")], max_concurrent=1)
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    if ending == "exception":
        raise RuntimeError("unhandled on purpose")
    if ending == "exit":
        sys.exit(3)
    """
)


def _gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.timeout(60)
@pytest.mark.parametrize("ending, returncode", [("normal", 0), ("exception", 1), ("exit", 3)])
def test_exit_with_runs_in_flight(tmp_path, ending, returncode):
    pid_file = tmp_path / "agent.pid"
    agent = tmp_path / "agent.sh"
    agent.write_text(f"#!/bin/sh\necho $$ >> {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\n"
                     "exec sleep 600\n")
    agent.chmod(0o755)
    completed = subprocess.run([sys.executable, "-c", SCRIPT, str(agent), str(pid_file), ending],
                               capture_output=True, text=True, timeout=30)
    assert completed.returncode == returncode, completed.stderr
    assert "Abort" not in completed.stderr and "terminate" not in completed.stderr
    pids = [int(line) for line in pid_file.read_text().split()]
    deadline = time.monotonic() + 10
    while not all(_gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(_gone(pid) for pid in pids), "an agent outlived the Python process"
