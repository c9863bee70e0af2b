"""Nanoseconds per Python object for the per-event value classes, without a child process:
a 100k-event result is made from plain data, then each figure repeats one operation and
prints the best of several rounds divided by the number of objects it made or read.

    python3 bench/event_objects.py [--events 100000] [--rounds 15]

Figures: `len(result.events)` (one new PyEvent per event, made, listed and freed),
`_unpack_events` (the same from a packed buffer, decoding included), `[e.item for e in
events]` (one new PyItem per event) and `[e.type for e in events]` (a property read that
makes a str). Each includes the list comprehension's own ~8 ns per element.
"""

from __future__ import annotations

import argparse
import time
from typing import Callable

import _velquin
import velquin

EVENT = {
    "type": "item.completed", "run_id": "run-1", "thread_id": "thread-1",
    "raw": '{"type":"item.completed","item":{"id":"item_1","type":"reasoning","text":"thinking"}}',
    "item": {"id": "item_1", "type": "reasoning", "text": "thinking"},
}


def best_ns_per_object(operation: Callable[[], object], objects: int, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        started = time.perf_counter_ns()
        operation()
        best = min(best, time.perf_counter_ns() - started)
    return best / objects


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--events", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    event = velquin.from_dict(_velquin.PyEvent, EVENT)
    outcome = _velquin._outcome_with_events(velquin.from_dict(_velquin.PyOutcome, {}),
                                            [event] * args.events)
    result = outcome.result
    events = result.events
    packed = _velquin._pack_events(events)
    figures = {
        "len(result.events)": lambda: len(result.events),
        "_unpack_events(buffer)": lambda: _velquin._unpack_events(packed),
        "[e.item for e in events]": lambda: [e.item for e in events],
        "[e.type for e in events]": lambda: [e.type for e in events],
    }
    print(f"{args.events:,} events, best of {args.rounds} rounds")
    for name, operation in figures.items():
        print(f"  {name:28s} {best_ns_per_object(operation, args.events, args.rounds):8.1f} ns per event")


if __name__ == "__main__":
    main()
