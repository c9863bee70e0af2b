"""A stand-in agent that ignores SIGINT, and helpers to interrupt this test process.

The agent writes its pid to ``$STUBBORN_DIR/<prompt word>.<pid>.pid`` when it starts, so a
test knows that a run is under way (and which process to check) without timing. Its
first word chooses what it does after ``thread.started``:

    hang          sleeps until killed
    deaf          also ignores SIGTERM, and writes ``<pid>.term`` when one arrives
    events N      prints N items, then completes its turn
    fail          exits with status 3 without another event
    stream        prints an item every 10 ms until killed
"""

from __future__ import annotations

import os
import signal
import textwrap
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List

from contextlib import contextmanager

from processes import write_python_agent

STUBBORN = textwrap.dedent(
    """\
    import json, os, signal, sys, time

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    words = sys.stdin.read().split() or ["hang"]
    directory = os.environ["STUBBORN_DIR"]

    def emit(event):
        print(json.dumps(event), flush=True)

    def on_term(number, frame):
        open(os.path.join(directory, f"{os.getpid()}.term"), "w").close()

    if words[0] == "deaf":
        signal.signal(signal.SIGTERM, on_term)
    path = os.path.join(directory, f"{words[0]}.{os.getpid()}.pid")
    with open(path + ".tmp", "w") as marker:
        marker.write(str(os.getpid()))
    os.rename(path + ".tmp", path)
    emit({"type": "thread.started", "thread_id": "stubborn"})
    if words[0] == "events":
        for number in range(int(words[1])):
            emit({"type": "item.completed",
                  "item": {"id": f"i{number}", "type": "reasoning", "text": str(number)}})
        emit({"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}})
    elif words[0] == "fail":
        sys.exit(3)
    elif words[0] == "stream":
        while True:
            emit({"type": "item.completed", "item": {"id": "s", "type": "reasoning", "text": "."}})
            time.sleep(0.01)
    else:
        while True:
            time.sleep(60)
    """
)

# Hang catcher for the waits below: never decides a result.
PATIENCE = 30.0


def write_stubborn_agent(directory: Path) -> str:
    return write_python_agent(directory / "stubborn_agent", STUBBORN)


def started_pids(directory: Path, word: str = "") -> List[int]:
    """Pids of the stubborn agents started so far (with that first word, if given)."""
    return [int(p.name.split(".")[1]) for p in directory.glob(f"{word}*.pid")]


def eventually(condition: Callable[[], bool], limit: float = PATIENCE) -> bool:
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


@contextmanager
def sigint_when(condition: Callable[[], bool], then: Callable[[], bool] = lambda: False) -> Iterator[None]:
    """Sends SIGINT to this process (a real ``os.kill``) once ``condition()`` holds, and a
    second one once ``then()`` holds, from a helper thread."""
    stop = threading.Event()

    def interrupt() -> None:
        for wanted in (condition, then):
            while not stop.is_set() and not wanted():
                time.sleep(0.005)
            if stop.is_set():
                return
            os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=interrupt, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(PATIENCE)
