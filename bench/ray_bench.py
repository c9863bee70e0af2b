"""Cluster batches (velquin.ray) against the local batch, on this machine.

    python3 bench/ray_bench.py [RUNS] [CONCURRENCY]

RUNS (default 1000) runs of a stand-in agent that prints 100 events and then sleeps
0.5 s, with CONCURRENCY (default 100) runs at once in total: first as one local
``run_many``, then over a Ray cluster of two worker nodes on this machine holding half
each. Then a throughput pass with no sleep (runs of 10,000 events) for the rate at which
each path can deliver events, and a one-run batch for the fixed cost of a cluster batch.
Prints figures only; nothing here asserts a timing.
"""

from __future__ import annotations

import json
import os
import stat
import sys
import tempfile
import time
from pathlib import Path

# Every node on loopback addresses: with this off (it is read when Ray is imported), Ray
# takes 127.0.0.1 for this machine instead of its outward address.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import ray  # noqa: E402
from ray.cluster_utils import Cluster  # noqa: E402

import velquin  # noqa: E402
import velquin.ray as vray  # noqa: E402


def write_stand_in(folder: Path, events: int, sleep: float) -> str:
    """A shell stand-in: cheap to start, so the figures are the batch's, not Python's."""
    lines = [{"type": "thread.started", "thread_id": "t"}, {"type": "turn.started"}]
    lines += [{"type": "item.completed",
               "item": {"id": f"i{n}", "type": "reasoning", "text": f"thinking {n}"}}
              for n in range(events)]
    body = folder / f"events-{events}.jsonl"
    body.write_text("".join(json.dumps(line) + "\n" for line in lines))
    done = json.dumps({"type": "turn.completed",
                       "usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2}})
    script = folder / f"agent-{events}-{sleep}"
    script.write_text(f"#!/bin/sh\ncat >/dev/null\ncat {body}\n"
                      + (f"sleep {sleep}\n" if sleep else "") + f"echo '{done}'\n")
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script)


def drain(group) -> tuple[int, list]:
    events = sum(1 for _ in group)
    return events, group.wait()


def check(outcomes) -> None:
    failed = [o.error for o in outcomes if getattr(o, "error", None)]
    if failed:
        raise SystemExit(f"{len(failed)} runs failed, first: {failed[0].kind}: {failed[0].message}")


def timed(label: str, start_batch) -> float:
    started = time.perf_counter()
    events, outcomes = drain(start_batch())
    seconds = time.perf_counter() - started
    check(outcomes)
    print(f"  {label:<28} {seconds:7.2f} s  {events:>8} events  {events / seconds:>10,.0f} events/s")
    return seconds


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    concurrency = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    folder = Path(tempfile.mkdtemp(prefix="velquin-ray-bench-"))
    slow = write_stand_in(folder, 100, 0.5)
    fast = write_stand_in(folder, 10_000, 0)
    prompt = [velquin.Request(prompt="go")]
    per_node = max(1, concurrency // 2)

    print(f"{runs} runs of 100 events + 0.5 s sleep, {concurrency} at once in total")
    runner = velquin.Runner(executable=slow)
    local = timed("local run_many", lambda: runner.run_many(prompt * runs, max_concurrent=concurrency))

    cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1})
    try:
        for _ in range(2):
            cluster.add_node(num_cpus=1, resources={"agents": 1})
        cluster.wait_for_nodes()
        ray.init(address=cluster.address, include_dashboard=False, log_to_driver=False)
        options = dict(resources={"agents": 1}, max_concurrent_per_node=per_node)
        remote = timed("2-node cluster", lambda: vray.run_many(
            prompt * runs, executable=slow, **options))
        print(f"  cluster / local wall time: {remote / local:.2f}x; extra per run "
              f"{(remote - local) * 1000 / runs:.2f} ms of batch time, "
              f"{(remote - local) * concurrency * 1000 / runs:.1f} ms of slot time")

        print("throughput: 20 runs of 10,000 events, no sleep, 10 at once in total")
        fast_runner = velquin.Runner(executable=fast)
        timed("local run_many", lambda: fast_runner.run_many(prompt * 20, max_concurrent=10))
        timed("2-node cluster", lambda: vray.run_many(
            prompt * 20, executable=fast, resources={"agents": 1}, max_concurrent_per_node=5))

        print("fixed cost: a one-run batch of 0 events")
        empty = write_stand_in(folder, 0, 0)
        empty_runner = velquin.Runner(executable=empty)
        timed("local run_many", lambda: empty_runner.run_many(prompt, max_concurrent=1))
        timed("2-node cluster (actors new)", lambda: vray.run_many(
            prompt, executable=empty, resources={"agents": 1}))
    finally:
        ray.shutdown()
        cluster.shutdown()


if __name__ == "__main__":
    main()
