"""Process bookkeeping shared by the tests."""

from __future__ import annotations


def process_gone(pid: int) -> bool:
    """The process has ended: it no longer exists, or is a zombie awaiting its reap."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True
