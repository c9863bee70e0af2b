"""Ctrl-C to KeyboardInterrupt with ``velquin.Runner.run`` on an agent that ignores SIGINT.

A helper thread sends SIGINT to this process once the agent runs and notes the time; the
main thread notes when the KeyboardInterrupt reaches it. Three cases: without cancelling
(the signal wake-up alone), cancelling an agent that stops on SIGTERM, and cancelling one
that also ignores SIGTERM (which waits for the stop grace, then SIGKILL).

    python3 bench/interrupt_latency.py [--reps 20]
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import tempfile
import threading
import time
from pathlib import Path

import velquin

AGENT = """#!/bin/sh
trap '' INT
[ "$(cat)" = deaf ] && trap '' TERM
echo '{"type":"thread.started","thread_id":"t"}'
touch "$MARKER"
while :; do sleep 1; done
"""


def one_interrupt(runner: velquin.Runner, marker: Path, prompt: str, cancel: bool) -> float:
    marker.unlink(missing_ok=True)
    sent = []

    def interrupt() -> None:
        while not marker.exists():
            time.sleep(0.001)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    helper = threading.Thread(target=interrupt, daemon=True)
    helper.start()
    session = None
    try:
        if cancel:
            runner.run(velquin.Request(prompt=prompt))
        else:
            session = runner.start(velquin.Request(prompt=prompt), cancel_on_interrupt=False)
            session.wait()
    except KeyboardInterrupt:
        caught = time.monotonic()
    helper.join()
    if session is not None:
        session.cancel()
        session.wait()
    return (caught - sent[0]) * 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--reps", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        agent = Path(directory) / "agent.sh"
        agent.write_text(AGENT)
        agent.chmod(0o755)
        marker = Path(directory) / "running"
        runner = velquin.Runner(executable=str(agent), env={"MARKER": str(marker)})
        cases = [("no cancel (signal wake-up only)", "hang", False, args.reps),
                 ("cancel, agent stops on SIGTERM", "hang", True, args.reps),
                 ("cancel, agent ignores SIGTERM too", "deaf", True, 3)]
        for name, prompt, cancel, reps in cases:
            latencies = [one_interrupt(runner, marker, prompt, cancel) for _ in range(reps)]
            print(f"{name:36s} median {statistics.median(latencies):7.1f} ms   "
                  f"max {max(latencies):7.1f} ms   ({reps} interrupts)")


if __name__ == "__main__":
    main()
