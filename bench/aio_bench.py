"""``velquin.aio`` against ``run_many`` for many concurrent slow runs.

N runs of a stand-in that answers after one second (default 1,000), all at once: through
``AsyncRunner.run`` gathered on one asyncio loop, and through ``Runner.run_many`` with
max_concurrent=N. Prints the wall time of each, their ratio, and the most threads the
process had meanwhile (sampled every 10 ms from /proc).

    python3 bench/aio_bench.py [--runs 1000] [--reps 3]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import statistics
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, List, Tuple

import velquin
import velquin.aio

ONE_SECOND_AGENT = """#!/bin/sh
cat >/dev/null
echo '{"type":"thread.started","thread_id":"t"}'
sleep 1
echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}'
"""


def process_threads() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def timed_with_thread_peak(work: Callable[[], int]) -> Tuple[float, int, int]:
    """(seconds, most threads seen, failed runs)."""
    peak = process_threads()
    done = threading.Event()

    def sample() -> None:
        nonlocal peak
        while not done.wait(0.01):
            peak = max(peak, process_threads())

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.monotonic()
    failed = work()
    elapsed = time.monotonic() - started
    done.set()
    sampler.join()
    return elapsed, peak - 1, failed  # the sampler itself is not counted


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # a few descriptors per agent

    with tempfile.TemporaryDirectory() as directory:
        agent = Path(directory) / "agent.sh"
        agent.write_text(ONE_SECOND_AGENT)
        agent.chmod(0o755)
        requests = [velquin.Request(prompt="go") for _ in range(args.runs)]

        def with_run_many() -> int:
            group = velquin.Runner(executable=str(agent)).run_many(requests, max_concurrent=args.runs)
            return sum(1 for result in group.wait() if result.error is not None)

        def with_aio() -> int:
            async def main_task() -> List[velquin.PyOutcome]:
                runner = velquin.aio.AsyncRunner(executable=str(agent))
                return await asyncio.gather(*(runner.run(request) for request in requests))
            return sum(1 for outcome in asyncio.run(main_task()) if outcome.error is not None)

        with_run_many()  # warm-up: the runtime and the page cache
        figures = {"run_many": [], "aio": []}
        for rep in range(args.reps):
            order = [("run_many", with_run_many), ("aio", with_aio)]
            for name, work in order if rep % 2 == 0 else reversed(order):
                figures[name].append(timed_with_thread_peak(work))
        print(f"{args.runs} concurrent one-second runs, nproc={os.cpu_count()}, {args.reps} repetitions")
        for name, seen in figures.items():
            print(f"  {name:9s} median {statistics.median(s for s, _, _ in seen):6.2f} s   "
                  f"threads at most {max(t for _, t, _ in seen)}   failed runs {sum(f for _, _, f in seen)}")
        ratio = statistics.median(a[0] / b[0] for a, b in zip(figures["aio"], figures["run_many"]))
        print(f"  aio / run_many: {ratio:.3f}")


if __name__ == "__main__":
    main()
