"""Process bookkeeping shared by the tests."""

from __future__ import annotations

import stat
import sys
from pathlib import Path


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
    except FileNotFoundError:
        return True
