#!/usr/bin/env python3
"""Stream one agent run: print each event as it arrives, then the final outcome.

    python examples/demo.py "Summarise this repository"
    python examples/demo.py --real "Summarise this repository"   # uses an installed codex

Without --real the bundled stand-in agent (stand_in_codex.py) answers, so the demo
needs no agent, account or network.
"""

from __future__ import annotations

import argparse
import shutil
import sys
from pathlib import Path

import velquin

STAND_IN = Path(__file__).resolve().parent / "stand_in_codex.py"


def make_runner(use_real_agent: bool) -> velquin.Runner:
    if use_real_agent:
        if shutil.which("codex") is None:
            sys.exit("--real needs the codex program on the search path")
        return velquin.Runner()
    return velquin.Runner(executable=str(STAND_IN))


def describe(event: velquin.PyEvent) -> str:
    if event.item is not None:
        item = event.item
        detail = item.text or item.command or item.status
        return f"{event.type:<15} {item.type}: {detail}"
    if event.usage is not None:
        return f"{event.type:<15} {event.usage.total_tokens} tokens"
    if event.error is not None:
        return f"{event.type:<15} {event.error}"
    return f"{event.type:<15} thread {event.thread_id or '-'}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("prompt", nargs="?", default="Say hello")
    parser.add_argument("--real", action="store_true", help="drive the installed codex")
    options = parser.parse_args()

    session = make_runner(options.real).start(velquin.Request(prompt=options.prompt))
    print(f"started {session.id or '(failed to start)'}")
    for event in session:  # each event is printed the moment the agent reports it
        print(describe(event), flush=True)

    outcome = session.wait()
    result = outcome.result
    seconds = (result.finished_at_ms - result.started_at_ms) / 1000
    print(f"\nthread:  {result.thread_id}")
    print(f"answer:  {result.final_message}")
    print(f"events:  {len(result.events)} in {seconds:.1f}s")
    if outcome.error is not None:
        print(f"error:   {outcome.error.kind}: {outcome.error.message}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
