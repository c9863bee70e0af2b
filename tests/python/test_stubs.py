"""The type stubs describe the built module exactly (mypy's stubtest)."""

from __future__ import annotations

import importlib.util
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


def load_stub_writer():
    path = Path(__file__).resolve().parents[2] / "scripts" / "value_stubs.py"
    found = importlib.util.spec_from_file_location("value_stubs", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_the_value_classes_of_the_stub_are_written_from_the_field_tables():
    # Byte for byte: a field added to a table and not to the stub, or a type or docstring
    # changed in one place only, fails here.
    writer = load_stub_writer()
    stub = (STUB_DIR / "_velquin.pyi").read_text()
    assert writer.with_value_classes(stub, _velquin._value_classes()) == stub


def test_every_value_class_and_field_is_described_with_its_docstring():
    described = {name: (doc, fields) for name, doc, fields in _velquin._value_classes()}
    assert list(described) == [n for n in _velquin.__all__ if n.startswith("Py")]
    for name, (doc, fields) in described.items():
        cls = getattr(_velquin, name)
        assert cls.__doc__ == doc
        declared = [n for n, v in vars(cls).items() if isinstance(v, property)]
        assert declared == [field for field, _, _ in fields]
        for field, type_text, field_doc in fields:
            assert getattr(cls, field).__doc__ == field_doc and type_text
