"""Type checkers see the installed package: a small user program, checked with mypy
--strict and with pyright against a wheel installed into a fresh virtual environment,
reports exactly the one mistake planted in it.

The wheel is $VELQUIN_WHEEL when set (scripts/check.sh passes the repaired one), else one
built from this tree (incremental, in the same build folder as scripts/setup.sh).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.timeout(900)

ROOT = Path(__file__).resolve().parents[2]

PROGRAM = textwrap.dedent(
    """\
    from __future__ import annotations

    import json
    from pathlib import Path
    from typing import List, Optional

    import velquin
    from velquin.types import AgentName, SandboxMode


    def make_runner(agent: AgentName, sandbox: SandboxMode) -> velquin.Runner:
        return velquin.Runner(agent=agent, default_sandbox=sandbox)


    def summarise(runner: velquin.Runner, folder: Path) -> str:
        request = velquin.Request(prompt="Summarise", dir=folder, add_dirs=[folder / "docs"],
                                  sandbox="workspace-write", approval="never")
        outcome = velquin.raise_for_error(runner.run(request))
        usage: int = outcome.result.usage.total_tokens
        print(usage, json.dumps(velquin.to_dict(outcome)))
        return outcome.result.final_message


    def stream(runner: velquin.Runner) -> List[str]:
        session = runner.start(velquin.Request(prompt="List the TODOs"))
        types = [event.type for event in session]
        error: Optional[velquin.PyError] = session.wait().error
        if error is not None:
            raise velquin.exception_for(error)
        return types


    def batch(runner: velquin.Runner) -> int:
        group = runner.run_many([velquin.Request(prompt="a"), velquin.Request(prompt="b")])
        for run_event in group:
            print(run_event.index, run_event.event.type)
        return sum(1 for result in group.wait() if result.error is None)


    def accounts() -> None:
        codex = velquin.get_account_usage(velquin.AccountUsageRequest(executable=Path("codex")))
        claude = velquin.get_claude_account_usage(velquin.ClaudeAccountUsageRequest(timeout=5.0))
        if codex.result is not None:
            print(codex.result.rate_limits.limit_id)
        copy = velquin.from_dict(velquin.PyClaudeAccountUsageOutcome, velquin.to_dict(claude))
        print(copy == claude)


    try:
        print(summarise(make_runner("claude", "read-only"), Path(".")))
    except velquin.AgentNotFound as missing:
        print(missing.filename)
    print(stream(make_runner("codex", "read-only")), batch(make_runner("grok", "read-only")))
    accounts()
    mistake = velquin.Request(prompt="x", sandbox="read_only")  # planted: not a sandbox mode
    """
)
PLANTED_LINE = next(number for number, line in enumerate(PROGRAM.splitlines(), 1)
                    if "planted" in line)


def plain_environment() -> dict:
    """Our environment without what would change the tools' behaviour: a preloaded
    sanitizer runtime (the AddressSanitizer suite sets one) or paths into this tree."""
    dropped = ("LD_PRELOAD", "ASAN_OPTIONS", "MYPYPATH", "PYTHONPATH")
    return {k: v for k, v in os.environ.items() if k not in dropped}


@pytest.fixture(scope="module")
def wheel(tmp_path_factory: pytest.TempPathFactory) -> Path:
    given = os.environ.get("VELQUIN_WHEEL")
    if given:
        return Path(given)
    out = tmp_path_factory.mktemp("wheel")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
                    "-q", "-w", str(out), str(ROOT)], check=True, env=plain_environment())
    return next(out.glob("velquin-*.whl"))


@pytest.fixture(scope="module")
def fresh_python(wheel: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A virtual environment that holds the wheel and nothing else."""
    directory = tmp_path_factory.mktemp("fresh")
    subprocess.run([sys.executable, "-m", "venv", str(directory)], check=True, env=plain_environment())
    python = directory / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index",
                    "--disable-pip-version-check", str(wheel)], check=True, env=plain_environment())
    return python


@pytest.fixture
def program(tmp_path: Path) -> Path:
    path = tmp_path / "user_program.py"
    path.write_text(PROGRAM)
    return path


def test_mypy_strict_reports_only_the_planted_mistake(fresh_python, program):
    pytest.importorskip("mypy")
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", str(fresh_python), "--config-file", os.devnull, program.name],
        capture_output=True, text=True, cwd=program.parent, env=plain_environment())
    errors = [line for line in completed.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, completed.stdout + completed.stderr
    assert errors[0].startswith(f"{program.name}:{PLANTED_LINE}:")
    assert '"sandbox"' in errors[0] and "read_only" in errors[0]


def test_pyright_reports_only_the_planted_mistake(fresh_python, program):
    pytest.importorskip("pyright")
    completed = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", str(fresh_python),
         program.name],
        capture_output=True, text=True, cwd=program.parent, env=plain_environment())
    report = json.loads(completed.stdout[completed.stdout.index("{"):])
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert len(errors) == 1, json.dumps(report["generalDiagnostics"], indent=1)
    assert errors[0]["range"]["start"]["line"] + 1 == PLANTED_LINE
    assert "read_only" in errors[0]["message"]


def test_closed_set_names_agree_with_what_is_checked_and_reported():
    import typing

    import velquin
    from velquin import _checks, types

    assert typing.get_args(types.AgentName) == _checks.AGENTS
    assert typing.get_args(types.SandboxMode) == _checks.SANDBOX_MODES
    assert typing.get_args(types.ApprovalPolicy) == _checks.APPROVAL_POLICIES
    assert typing.get_args(types.PermissionMode) == _checks.PERMISSION_MODES
    for kind in typing.get_args(types.ErrorKind):
        state = {"kind": kind, "message": "m"}
        assert velquin.from_dict(velquin.PyError, state).kind == kind
    with pytest.raises(ValueError) as raised:
        velquin.from_dict(velquin.PyError, {"kind": "?"})
    listed = str(raised.value).split("(kinds: ")[1].rstrip(")")
    assert listed == ", ".join(repr(k) for k in typing.get_args(types.ErrorKind))


def test_the_package_itself_passes_mypy_strict(tmp_path):
    """The package's own annotations hold together (a wrong return type in a wrapper
    would reach every user program that checks against it)."""
    pytest.importorskip("mypy")
    # Ray is optional: without it, velquin.ray's imports of it are unknown, not errors.
    command = [sys.executable, "-m", "mypy", "--strict", "--no-warn-unused-ignores",
               "--ignore-missing-imports", "--cache-dir", os.devnull, "-p", "velquin"]
    checked = subprocess.run(command, capture_output=True, text=True, cwd=tmp_path)
    assert checked.returncode == 0, checked.stdout + checked.stderr
