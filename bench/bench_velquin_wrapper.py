"""The shared harness's module figures for the ``velquin.Runner`` wrapper.

Same figures, same checks, same stand-in agent as the harness's ``bench_velquin.py``; only
the runner differs: ``velquin.Runner`` (time limits, interruptible waits, context managers)
instead of ``_velquin.Runner``. ``wrapper_overhead.py`` runs both and prints the ratio.

    python3 bench/bench_velquin_wrapper.py throughput    (see the harness's bench_common.py)

The harness is looked for in $VELQUIN_BENCH_HARNESS, else in ../shared/bench beside the
checkout's parent folder.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path


def harness_dir() -> Path:
    configured = os.environ.get("VELQUIN_BENCH_HARNESS")
    if configured:
        return Path(configured)
    return Path(__file__).resolve().parents[2] / "shared" / "bench"


sys.path.insert(0, str(harness_dir()))

import bench_common  # noqa: E402
import bench_velquin  # noqa: E402


class Impl(bench_velquin.Impl):
    name = "wrapper"

    def __init__(self) -> None:
        super().__init__()
        import velquin

        self.vq = velquin  # velquin.Runner: the same constructor and calls


if __name__ == "__main__":
    bench_common.main(Impl)
