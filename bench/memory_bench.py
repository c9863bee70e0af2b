"""Resident memory of runs that print a lot, against what the caller holds.

Each case runs in a fresh interpreter and prints one row: the growth of resident memory
(VmRSS) over a baseline taken after a warm-up run, next to what the case holds.

  hold      a keep_events=False session of SIZE MiB of ~200-byte lines, read to the end,
            keeping every 1000th event: growth against the held events' bytes
  release   an unread SIZE MiB session (events kept) waited for, then the session and
            outcome released: growth left over, with no malloc_trim
  line      the outcome of one agent message line of LINE MiB: growth against the line
  bound     an unread SIZE MiB session with max_buffered_bytes=64 MiB: the largest growth
            while the agent is held back (then cancelled)
  group     the same for an unread run_many group of 4 agents of SIZE/4 MiB each, all
            running at once

Usage: python bench/memory_bench.py [--size MIB] [--lines 32,8] [--only hold,release,...]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

MIB = 1 << 20

# A stand-in agent, told by its prompt ("stream N" or "line N") to print N bytes of
# ~200-byte agent messages as fast as a pipe takes them, or one message line of N bytes;
# then a completed turn.
AGENT = textwrap.dedent(
    """\
    import sys
    mode, size = sys.stdin.read().split()
    size = int(size)
    out = sys.stdout.buffer
    out.write(b'{"type":"thread.started","thread_id":"T-1"}\\n')
    if mode == "stream":
        line = b'{"type":"item.completed","item":{"id":"m","type":"agent_message","text":"' + b"x" * 120 + b'"}}\\n'
        block = line * ((1 << 20) // len(line))
        for _ in range(size // len(block)):
            out.write(block)
    else:
        out.write(b'{"type":"item.completed","item":{"id":"m","type":"agent_message","text":"')
        out.write(b"x" * size)
        out.write(b'"}}\\n')
    out.write(b'{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}\\n')
    out.flush()
    """
)

CASE = textwrap.dedent(
    """\
    import gc, sys, time, velquin
    agent, case, size = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def rss():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    def runner(mode, n, **options):
        return velquin.Runner(executable=agent, **options), velquin.Request(prompt=f"{mode} {n}")

    r, req = runner("stream", 1 << 20)
    r.run(req)
    gc.collect()
    base = rss()
    MIB = 1 << 20
    if case == "hold":
        r, req = runner("stream", size)
        session = r.start(req, keep_events=False)
        held = [event for index, event in enumerate(session) if index % 1000 == 0]
        session.wait()
        del session
        gc.collect()
        held_bytes = sum(len(event.raw.encode()) for event in held)
        growth = rss() - base
        print(f"hold      {len(held)} events, {held_bytes / MIB:.2f} MiB held: "
              f"+{growth / MIB:.1f} MiB ({growth / held_bytes:.2f}x)")
    elif case == "release":
        r, req = runner("stream", size)
        session = r.start(req)
        outcome = session.wait()
        peak = rss() - base
        del session, outcome
        gc.collect()
        growth = rss() - base
        print(f"release   {size / MIB:.0f} MiB unread: +{peak / MIB:.0f} MiB while held, "
              f"+{growth / MIB:.1f} MiB after release")
    elif case == "line":
        r, req = runner("line", size)
        outcome = r.run(req)
        assert outcome.error is None, outcome.error.message
        gc.collect()
        growth = rss() - base
        print(f"line      one {size / MIB:.0f} MiB line, outcome held: "
              f"+{growth / MIB:.1f} MiB ({growth / size:.2f}x)")
    elif case in ("bound", "group"):
        members = 4 if case == "group" else 1
        r, req = runner("stream", size // members, max_buffered_bytes=64 * MIB)
        held = r.start(req) if case == "bound" else r.run_many([req] * members, max_concurrent=members)
        peak, last_change, last = 0, time.monotonic(), 0
        while time.monotonic() - last_change < 3:
            now = rss() - base
            peak = max(peak, now)
            if abs(now - last) > MIB:
                last, last_change = now, time.monotonic()
            time.sleep(0.1)
        held.cancel()
        read = sum(1 for _ in held)
        what = "agent" if case == "bound" else f"group of {members}"
        print(f"{case:<9} {size / MIB:.0f} MiB {what}, bound 64 MiB, unread: "
              f"+{peak / MIB:.0f} MiB at most ({read} events buffered)")
    """
)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1024, help="MiB the streaming agent prints")
    parser.add_argument("--lines", default="32,8", help="MiB of the single-line cases")
    parser.add_argument("--only", default="hold,release,line,bound,group")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        script = os.path.join(directory, "agent.py")
        with open(script, "w") as file:
            file.write(AGENT)
        agent = os.path.join(directory, "agent")
        with open(agent, "w") as file:
            file.write(f"#!/bin/sh\nexec {sys.executable} {script}\n")
        os.chmod(agent, 0o755)
        case_file = os.path.join(directory, "case.py")
        with open(case_file, "w") as file:
            file.write(CASE)
        cases = []
        for case in args.only.split(","):
            if case == "line":
                cases += [("line", int(mib) * MIB) for mib in args.lines.split(",")]
            else:
                cases.append((case, args.size * MIB))
        for case, size in cases:
            started = time.monotonic()
            subprocess.run([sys.executable, case_file, agent, case, str(size)], check=True)
            sys.stdout.flush()
            print(f"          ({time.monotonic() - started:.1f} s)", flush=True)


if __name__ == "__main__":
    main()
