"""Whether anything of an agent's tree outlives a run that ends abnormally.

``kill-ours``: N trials of our own process killed with SIGKILL mid-run. Each trial is a
Python process that starts one run of a stand-in agent whose tool (`sleep 3`, then a
marker file) runs in one of five shapes — the agent's group, a session of its own, a
double fork, deaf to SIGTERM, under a launcher that forwards SIGTERM (the shape that left
processes behind in 3 of 15 trials when only the parent-death signal guarded it) — and is
killed once the tool runs. Counts the processes of the trial left alive (the tool's, any
naming the trial's directory: the agent, the launcher; and the trial's supervisor server
with its supervisors) and the markers written.

``cancel``: wait() after cancel() of the real pinned agents, mid-command, against the
live suite's mock model servers (installed with scripts/install_agents.sh): the latency per
version and the model requests the mock saw after the stop.

    python3 bench/supervision_bench.py kill-ours [--trials 100]
    python3 bench/supervision_bench.py cancel [--trials 5]
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tests" / "python"), str(REPO / "tests" / "python" / "live")]

from processes import process_gone  # noqa: E402
from test_process_supervisor import AGENT, DRIVER, SHAPES, TOOL  # noqa: E402

SETTLE_SECONDS = 4  # past the tool's sleep: a surviving tool has written its marker by then


def kill_ours_trial(shape: str) -> tuple[int, bool]:
    """One trial: (processes of the tool still alive, whether its marker appeared)."""
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        for file, text in (("tool", TOOL), ("agent", AGENT)):
            (directory / file).write_text(text)
            (directory / file).chmod(0o755)
        driver = subprocess.Popen([sys.executable, "-c", DRIVER, name, shape], stdout=subprocess.PIPE,
                                  text=True)
        try:
            ready = driver.stdout.readline() == "ready\n"
            driver.kill()
        finally:
            driver.kill()
            driver.wait()
        pids = [int(w) for file in ("pids", "servers") if ready
                for w in (directory / file).read_text().split()]
        # Once every process of the tool is gone its marker can never appear; one that
        # survives past its sleep has written it.
        # The rest of the tree (agent, launcher) goes within the same bound.
        deadline = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < deadline and (naming(name) or any(not process_gone(pid) for pid in pids)):
            time.sleep(0.02)
        alive = sorted({pid for pid in pids if not process_gone(pid)} | set(naming(name)))
        for pid in alive:  # the trial's own: recorded, or naming its directory
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return len(alive), (directory / "after").exists()


def naming(text: str) -> list[int]:
    """Live processes whose command line holds `text` (the agent and the tool's shells)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().decode(errors="replace")
        except (OSError, ValueError):
            continue
        if entry.isdigit() and text in cmdline and not process_gone(int(entry)):
            found.append(int(entry))
    return found


def kill_ours(trials: int) -> None:
    left, markers, by_shape = 0, 0, {shape: 0 for shape in SHAPES}
    for trial in range(trials):
        shape = SHAPES[trial % len(SHAPES)]
        alive, marker = kill_ours_trial(shape)
        left += alive
        markers += marker
        by_shape[shape] += alive
    print(f"our process SIGKILLed mid-run, {trials} trials: {left} processes left, "
          f"{markers} markers written; per shape: {by_shape}")


def cancel_trial(pinned) -> tuple[float, int]:
    from live_agents import LiveAgent, installed_program
    from mock_http import RunShell, Say, Stall
    from process_tree import find_run_root, tree_of, wait_until

    with tempfile.TemporaryDirectory() as name:
        live = LiveAgent(pinned, installed_program(pinned, print), Path(name) / "home")
        try:
            live.script.add(RunShell("echo started; sleep 30"), Say("done"), Stall())
            session = live.runner().start(live.request("run it", may_run_commands=True))
            for event in session:
                if event.type == "item.started" and event.item.type == "command_execution":
                    break
            root = find_run_root(live.program)
            wait_until(lambda: any(p.cmdline.startswith("sleep") for p in tree_of(root)), 30)
            before = len(live.mock.model_requests())
            began = time.monotonic()
            session.cancel()
            session.wait()
            latency = time.monotonic() - began
            time.sleep(0.5)
            return latency, len(live.mock.model_requests()) - before
        finally:
            live.close()


def cancel(trials: int) -> None:
    from live_agents import CLAUDE_VERSIONS, CODEX_VERSIONS

    for pinned in CODEX_VERSIONS + CLAUDE_VERSIONS:
        results = [cancel_trial(pinned) for _ in range(trials)]
        latencies = [latency for latency, _ in results]
        print(f"{pinned.id:16} wait() after cancel(): median {statistics.median(latencies):.3f} s, "
              f"max {max(latencies):.3f} s over {trials}; model requests after the stop: "
              f"{sum(after for _, after in results)}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["kill-ours", "cancel"])
    parser.add_argument("--trials", type=int)
    args = parser.parse_args()
    if args.mode == "kill-ours":
        kill_ours(args.trials or 100)
    else:
        cancel(args.trials or 5)


if __name__ == "__main__":
    main()
