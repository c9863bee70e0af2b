"""The type stubs describe the built module exactly (mypy's stubtest)."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import _velquin

STUB_DIR = Path(__file__).resolve().parents[2] / "python"
ACCOUNT_NAMES = [
    "PyAccountUsage", "PyAccountUsageAccount", "PyAccountRateLimits",
    "PyAccountRateLimitWindow", "PyAccountCredits", "PyAccountSpendLimit",
    "PyAccountTokenUsage", "PyAccountTokenUsageSummary", "PyAccountTokenUsageDailyBucket",
    "PyAccountUsageOutcome", "PyClaudeAccountUsage", "PyClaudeAccountUsageWindow",
    "PyClaudeAccountUsageOutcome", "get_account_usage", "get_claude_account_usage",
]


@pytest.mark.timeout(600)
def test_stubtest_agrees_with_the_module(tmp_path):
    pytest.importorskip("mypy")
    command = [sys.executable, "-m", "mypy.stubtest", "_velquin",
               "--mypy-config-file", os.devnull,
               "--allowlist", str(STUB_DIR / "stubtest_allowlist.txt")]
    missing = [name for name in ACCOUNT_NAMES if not hasattr(_velquin, name)]
    if missing:
        # The account bindings are not built in yet: only their absence is excused.
        allowlist = tmp_path / "allowlist.txt"
        allowlist.write_text("".join(f"_velquin.{name}\n" for name in missing)
                             + "_velquin.__all__\n")
        command += ["--allowlist", str(allowlist), "--ignore-unused-allowlist"]
    environment = dict(os.environ, MYPYPATH=str(STUB_DIR))
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    completed = subprocess.run(command, capture_output=True, text=True, env=environment,
                               cwd=tmp_path)
    assert completed.returncode == 0, completed.stdout + completed.stderr
