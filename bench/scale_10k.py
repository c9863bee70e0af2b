"""scale-10k: 10,000 sessions started at once, each printing 40 Codex lines over a few
seconds, through ``velquin.Runner.start`` against an asyncio subprocess baseline.

Each implementation runs in a fresh process of its own (so that its peak RSS is its own),
raises its descriptor limit to the hard limit (raised first when we may: ~3 pipe ends per
live session), starts every session, then drains them one after another. Prints, per
implementation: the time to start them all, the time until every session has drained,
the peak RSS growth over the figure, and the most threads seen (sampled every 10 ms;
ours must stay at 4 or fewer however many sessions run).

The stand-in agent is the shared harness's ``emit_agent`` (build it with
``cc -O2 -o emit_agent emit_agent.c``): 40 lines 75 ms apart is three seconds of output.

    python3 bench/scale_10k.py path/to/emit_agent [--sessions 10000] [--lines 40]
        [--delay-ms 75] [--reps 1]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from typing import Callable, Dict, List

from aio_bench import timed_with_thread_peak

PROMPT = "go"


def peak_rss_kb() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak_rss() -> None:
    """Lets VmHWM start again from the current RSS (writing 5 to clear_refs)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def raise_descriptor_limit(wanted: int) -> int:
    """Raises RLIMIT_NOFILE towards `wanted` (as far as we may); returns the soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))  # needs privilege
            return wanted
        except (ValueError, OSError):
            pass
    target = hard if hard == resource.RLIM_INFINITY else max(soft, min(hard, wanted))
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


def with_velquin(agent: str, env: Dict[str, str], sessions: int, started: List[float]) -> int:
    """Events drained through our runner; `started` gets the time every session was up."""
    import velquin  # noqa: PLC0415 - only the module's process needs it

    runner = velquin.Runner(executable=agent, env=env)
    live = [runner.start(velquin.Request(prompt=PROMPT)) for _ in range(sessions)]
    started.append(time.perf_counter())
    events = 0
    for session in live:
        with session:
            events += sum(1 for _ in session)
            if session.wait().error is not None:
                raise RuntimeError(f"a session failed: {session.wait().error}")
    return events


def with_asyncio(agent: str, env: Dict[str, str], sessions: int, started: List[float]) -> int:
    """The same through asyncio.create_subprocess_exec, decoding each line with json."""
    async def drain(process: asyncio.subprocess.Process) -> int:
        assert process.stdout is not None
        events = 0
        async for line in process.stdout:
            json.loads(line)
            events += 1
        await process.wait()
        if process.returncode != 0:
            raise RuntimeError(f"a child exited with {process.returncode}")
        return events

    async def start(child_env: Dict[str, str]) -> asyncio.subprocess.Process:
        process = await asyncio.create_subprocess_exec(
            agent, "exec", "--json", "-", env=child_env, stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL, limit=1 << 26)
        assert process.stdin is not None
        process.stdin.write(PROMPT.encode())
        process.stdin.close()
        return process

    async def main() -> int:
        child_env = {**os.environ, **env}
        processes = [await start(child_env) for _ in range(sessions)]
        started.append(time.perf_counter())
        return sum(await asyncio.gather(*(drain(process) for process in processes)))

    return asyncio.run(main())


IMPLEMENTATIONS: Dict[str, Callable[[str, Dict[str, str], int, List[float]], int]] = {
    "velquin": with_velquin,
    "asyncio": with_asyncio,
}


def measure_here(args: argparse.Namespace) -> Dict[str, float]:
    """One implementation in this process: the figure as a dict."""
    limit = raise_descriptor_limit(4 * args.sessions + 256)
    env = {"VQ_EVENTS": str(args.lines), "VQ_LINE": "200", "VQ_DELAY_US": str(args.delay_ms * 1000)}
    work = IMPLEMENTATIONS[args.impl]
    work(args.agent, env, 4, [])  # warm-up: the runtime, the loop, the page cache
    reset_peak_rss()
    rss0 = peak_rss_kb()
    started: List[float] = []
    events = 0

    def figure() -> int:
        nonlocal events
        events = work(args.agent, env, args.sessions, started)
        return 0

    t0 = time.perf_counter()
    drain_s, threads, _ = timed_with_thread_peak(figure)
    return {
        "start_s": started[0] - t0 if started else float("nan"),
        "drain_s": drain_s,
        "peak_rss_growth_mb": (peak_rss_kb() - rss0) / 1024,
        "threads_max": threads,
        "events": events,
        "descriptor_limit": limit,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("agent", help="the built emit_agent")
    parser.add_argument("--sessions", type=int, default=10000)
    parser.add_argument("--lines", type=int, default=40)
    parser.add_argument("--delay-ms", type=int, default=75)
    parser.add_argument("--reps", type=int, default=1)
    parser.add_argument("--impl", choices=sorted(IMPLEMENTATIONS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.agent = os.path.abspath(args.agent)
    if args.impl:
        print(json.dumps(measure_here(args)))
        return

    figures: Dict[str, List[Dict[str, float]]] = {name: [] for name in IMPLEMENTATIONS}
    for rep in range(args.reps):
        names = list(IMPLEMENTATIONS)
        for name in names if rep % 2 == 0 else reversed(names):
            command = [sys.executable, __file__, *sys.argv[1:], "--impl", name]
            output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            figures[name].append(json.loads(output.splitlines()[-1]))
    expected = args.sessions * args.lines
    print(f"scale-10k: {args.sessions} sessions x {args.lines} lines {args.delay_ms} ms apart "
          f"(output takes {args.lines * args.delay_ms / 1000:.1f} s), nproc={os.cpu_count()}, "
          f"{args.reps} repetition(s), medians")
    for name, seen in figures.items():
        def median(key: str) -> float:
            return statistics.median(figure[key] for figure in seen)
        lost = sum(expected - figure["events"] for figure in seen)
        print(f"  {name:8s} start {median('start_s'):6.2f} s   drain {median('drain_s'):6.2f} s   "
              f"peak RSS +{median('peak_rss_growth_mb'):7.1f} MB   "
              f"threads at most {max(figure['threads_max'] for figure in seen):5d}   "
              f"events missing {lost}")
    ratio = statistics.median(a["drain_s"] / b["drain_s"]
                              for a, b in zip(figures["asyncio"], figures["velquin"]))
    memory = statistics.median(a["peak_rss_growth_mb"] / max(b["peak_rss_growth_mb"], 0.1)
                               for a, b in zip(figures["asyncio"], figures["velquin"]))
    print(f"  asyncio / velquin: drain {ratio:.2f}x, peak RSS growth {memory:.2f}x")


if __name__ == "__main__":
    main()
