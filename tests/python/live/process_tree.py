"""The processes of an agent's tree, read from /proc: an agent runs under its supervisor,
which descends from this test process, and everything the agent starts stays under the
supervisor, whatever session or process group it moves itself into."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

from processes import descends_from_us


@dataclass(frozen=True)
class Process:
    """A process as it was seen: its start time tells it apart from a later process that
    is given the same pid."""

    pid: int
    start_time: int
    cmdline: str

    def is_running(self) -> bool:
        """True while this very process exists and is not a zombie (a zombie has exited;
        only its parent's reaping is left)."""
        stat = _read_stat(self.pid)
        return stat is not None and int(stat[19]) == self.start_time and stat[0] != "Z"


def find_run_root(text: str) -> Optional[Process]:
    """The supervisor of the run whose program's command line contains `text`, if any:
    the parent of the outermost such process under ours. (A supervisor started directly
    is our child and names the program on its own command line: then it is that process.)"""
    snapshot = _snapshot()
    parents = {pid: ppid for pid, ppid, _ in snapshot}
    processes = {pid: process for pid, _, process in snapshot}

    for pid, ppid, process in snapshot:
        parent = processes.get(ppid)
        if text not in process.cmdline or not descends_from_us(pid, parents):
            continue
        if ppid == os.getpid():
            return process
        if parent is not None and text not in parent.cmdline:
            return parent
    return None


def tree_of(root: Process) -> list[Process]:
    """`root` and every process descended from it, as they are now."""
    children: dict[int, list[Process]] = {}
    for _, ppid, process in _snapshot():
        children.setdefault(ppid, []).append(process)
    tree, pending = [root], [root.pid]
    while pending:
        for child in children.get(pending.pop(), []):
            tree.append(child)
            pending.append(child.pid)
    return tree


def agent_tree(root: Process) -> list[Process]:
    """What the run under the supervisor `root` started, as it is now: `root`'s
    descendants. A supervisor of the supervisor server's pool is not among them: it stays
    to take later runs."""
    return tree_of(root)[1:]


def wait_until(condition: Callable[[], bool], timeout: float, step: float = 0.05) -> bool:
    """Polls `condition` until it holds or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(step)
    return True


def _snapshot() -> list[tuple[int, int, Process]]:
    """(pid, parent pid, process) for every process that can be read right now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        stat = _read_stat(pid)
        if stat is None:
            continue
        found.append((pid, int(stat[1]), Process(pid, int(stat[19]), _read_cmdline(pid))))
    return found


def _read_stat(pid: int) -> Optional[list[str]]:
    """The fields of /proc/PID/stat after the command name (state first, then the parent
    pid; the start time is index 19), or None once the process is gone. The name is cut
    off at its last parenthesis because it may itself hold spaces and parentheses."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text.rsplit(")", 1)[1].split()


def _read_cmdline(pid: int) -> str:
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return ""
    return raw.replace(b"\0", b" ").decode(errors="replace").strip()
