"""What scripts/wheel.sh runs through each installed wheel: the package's front ends once
each against the bundled stand-in agent, from outside the source tree.

    python wheel_smoke.py STAND_IN
"""

from __future__ import annotations

import asyncio
import json
import pickle
import subprocess
import sys
from pathlib import Path

import velquin
import velquin.aio
import velquin.types  # noqa: F401  (imported for its runtime aliases)


def main() -> None:
    stand_in = sys.argv[1]
    package = Path(velquin.__file__).resolve()
    assert "site-packages" in package.parts, f"velquin imported from {package}, not the wheel"

    runner = velquin.Runner(executable=stand_in)
    outcome = velquin.raise_for_error(runner.run(velquin.Request(prompt="hello")))
    assert outcome.result.final_message == "You said: hello", outcome

    # The values cross processes and JSON: pickling and to_dict/from_dict keep them.
    assert pickle.loads(pickle.dumps(outcome)).result.final_message == "You said: hello"
    record = json.loads(json.dumps(velquin.to_dict(outcome)))
    assert velquin.from_dict(velquin.PyOutcome, record).result.final_message == "You said: hello"

    with runner.start(velquin.Request(prompt="streamed")) as session:
        types = [event.type for event in session]
    assert types and types[-1] == "turn.completed", types

    async def run_async() -> str:
        answer = await velquin.aio.AsyncRunner(executable=stand_in).run(
            velquin.Request(prompt="async"))
        return velquin.raise_for_error(answer).result.final_message

    assert asyncio.run(run_async()) == "You said: async"

    with runner.run_many([velquin.Request(prompt=f"n{i}") for i in range(4)]) as group:
        answers = {r.index: r.result.final_message for r in group.wait() if r.result}
    assert answers == {i: f"You said: n{i}" for i in range(4)}, answers

    cli = subprocess.run([sys.executable, "-m", "velquin", "run", "--executable", stand_in,
                          "from the command line"], capture_output=True, text=True, timeout=60)
    assert cli.returncode == 0 and "You said: from the command line" in cli.stdout, cli

    print(f"   velquin {velquin.__version__} on Python {sys.version.split()[0]}: "
          f"blocking, streamed, async, batch and command line runs answered")


if __name__ == "__main__":
    main()
