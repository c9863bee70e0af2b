"""Process bookkeeping shared by the tests."""

from __future__ import annotations

import os
import stat
import sys
from pathlib import Path
from typing import Mapping


def write_python_agent(path: Path, source: str) -> str:
    """Writes `source` as an executable script run by this interpreter; returns its path."""
    path.write_text(f"#!{sys.executable}\n" + source)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def process_gone(pid: int) -> bool:
    """The process has ended: it no longer exists, or is a zombie awaiting its reap."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return True


def descends_from_us(pid: int, parents: Mapping[int, int]) -> bool:
    """Whether `pid` is below this process, at any depth, by `parents` (pid to parent
    pid): an agent's supervisor is not always our own child."""
    while pid in parents and pid > 1:
        pid = parents[pid]
        if pid == os.getpid():
            return True
    return False
