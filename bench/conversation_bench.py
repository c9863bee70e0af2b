"""Conversations with the stand-in Claude Code (examples/stand_in_claude.py): how many text
deltas per second reach Python, and whether the memory of a long conversation that keeps
no events stays flat.

* deltas: one turn whose answer comes in N pieces (default 1,000,000), read with
  ``for event in chat`` until the turn ends; the rate counts only item.delta events.
* memory: T turns (default 1,000) with ``keep_events=False``, each read to its end; the
  process's resident size after the first tenth of them and after all.

    python3 bench/conversation_bench.py [--deltas 1000000] [--turns 1000]
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import velquin

STAND_IN = str(Path(__file__).resolve().parents[1] / "examples" / "stand_in_claude.py")


def resident_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def runner(**env: str) -> velquin.Runner:
    return velquin.Runner(agent="claude", executable=STAND_IN, env={"STAND_IN_PAUSE": "0", **env})


def read_turn(chat: velquin.Conversation) -> int:
    deltas = 0
    for event in chat:
        if event.type == "item.delta":
            deltas += 1
        elif event.type in ("turn.completed", "turn.failed"):
            break
    return deltas


def deltas_per_second(count: int) -> None:
    with runner(STAND_IN_DELTAS=str(count)).converse(velquin.Request(prompt="stream"),
                                                     keep_events=False) as chat:
        started = time.perf_counter()
        seen = read_turn(chat)
        elapsed = time.perf_counter() - started
    print(f"deltas: {seen} in {elapsed:.2f} s = {seen / elapsed:,.0f}/s "
          "(the stand-in writing them included)")


def memory_of_turns(turns: int) -> None:
    with runner().converse(velquin.Request(prompt="turn 1"), keep_events=False) as chat:
        early = 0.0
        for number in range(1, turns + 1):
            read_turn(chat)
            if number == max(1, turns // 10):
                early = resident_mib()
            if number < turns:
                chat.send(f"turn {number + 1} " + "x" * 200)
        late = resident_mib()
    print(f"memory: {early:.1f} MiB after {max(1, turns // 10)} turns, {late:.1f} MiB after "
          f"{turns} ({late - early:+.1f} MiB)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deltas", type=int, default=1_000_000)
    parser.add_argument("--turns", type=int, default=1_000)
    args = parser.parse_args()
    print(f"pid {os.getpid()}")
    deltas_per_second(args.deltas)
    memory_of_turns(args.turns)


if __name__ == "__main__":
    main()
