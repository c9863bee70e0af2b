"""Events/s of ``velquin.Runner`` against ``_velquin.Runner`` in the shared harness's run
and stream figures. Each repetition runs both, one after the other in alternating order,
each in a fresh process; the ratio is taken within a repetition and the median printed.

    python3 bench/wrapper_overhead.py [--reps 5] [--events 100000]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_velquin_wrapper import harness_dir

HERE = Path(__file__).resolve().parent


def events_per_second(script: Path, figure: str, events: int, bin_dir: str) -> float:
    completed = subprocess.run([sys.executable, str(script), "--bin", bin_dir, figure,
                                "--events", str(events)],
                               capture_output=True, text=True, check=True)
    result = json.loads(completed.stdout.strip().splitlines()[-1])
    return float(result["events_per_s"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--events", type=int, default=100_000)
    args = parser.parse_args()
    scripts = {"module": harness_dir() / "bench_velquin.py", "wrapper": HERE / "bench_velquin_wrapper.py"}
    with tempfile.TemporaryDirectory() as bin_dir:
        subprocess.run(["cc", "-O2", "-o", f"{bin_dir}/emit_agent", str(harness_dir() / "emit_agent.c")],
                       check=True)
        for figure in ("throughput", "stream"):
            ratios, seen = [], {"module": [], "wrapper": []}
            for rep in range(args.reps):
                order = ["module", "wrapper"] if rep % 2 == 0 else ["wrapper", "module"]
                rate = {name: events_per_second(scripts[name], figure, args.events, bin_dir) for name in order}
                ratios.append(rate["wrapper"] / rate["module"])
                for name in rate:
                    seen[name].append(rate[name])
            print(f"{figure:10s} module {statistics.median(seen['module']):>12,.0f} ev/s   "
                  f"wrapper {statistics.median(seen['wrapper']):>12,.0f} ev/s   "
                  f"wrapper/module {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})")


if __name__ == "__main__":
    main()
