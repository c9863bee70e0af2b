"""Type checkers see the package as its users import it: a user program that uses the
whole API (time limits, context managers, as_completed, keep_events, async, Ray) passes
mypy --strict and pyright, and each mistake planted in a second program is reported by
both, on its own line.

The package under test is the wheel $VELQUIN_WHEEL when set (scripts/check.sh passes the
repaired one), else the package this test imports (the installed one under
scripts/test.sh), copied with its stub into a fresh virtual environment.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Dict, List

import pytest

pytestmark = pytest.mark.timeout(900)

ROOT = Path(__file__).resolve().parents[2]

PROGRAM = textwrap.dedent(
    """\
    from __future__ import annotations

    import asyncio
    import json
    from pathlib import Path
    from typing import Dict, List, Optional

    import velquin
    import velquin.aio
    import velquin.ray
    from velquin.types import AgentName, SandboxMode


    def make_runner(agent: AgentName, sandbox: SandboxMode) -> velquin.Runner:
        return velquin.Runner(agent=agent, default_sandbox=sandbox, executable=Path("/bin/agent"),
                              env={"A": "b"}, event_buffer=64)


    def summarise(runner: velquin.Runner, folder: Path) -> str:
        request = velquin.Request(prompt="Summarise", dir=folder, add_dirs=[folder / "docs"],
                                  sandbox="workspace-write", approval="never")
        try:
            outcome = velquin.raise_for_error(runner.run(request, timeout=60, keep_events=False))
        except velquin.RunTimeout as timeout:
            assert timeout.outcome is not None
            return str(len(timeout.outcome.result.events))
        usage: int = outcome.result.usage.total_tokens
        print(usage, json.dumps(velquin.to_dict(outcome)))
        return outcome.result.final_message


    def stream(runner: velquin.Runner) -> List[str]:
        with runner.start(velquin.Request(prompt="List the TODOs"), timeout=600.0) as session:
            first: Optional[velquin.PyEvent] = session.next_event(timeout=5)
            types = [event.type for event in session]
            error: Optional[velquin.PyError] = session.wait(timeout=1.5).error
        if error is not None:
            raise velquin.exception_for(error)
        print(first, session.pid, session.argv, session.thread_id())
        return types


    def batch(runner: velquin.Runner) -> int:
        with runner.run_many([velquin.Request(prompt="a"), velquin.Request(prompt="b")],
                             max_concurrent=2, timeout=300) as group:
            for run_event in group:
                print(run_event.index, run_event.event.type)
        finished = runner.run_many([velquin.Request(prompt="c")], report_finished=True)
        for item in finished:
            if isinstance(item, velquin.RunFinished):
                print(item.index, item.outcome.error)
            else:
                print(item.run_id)
        for index, result in runner.run_many([velquin.Request(prompt="d")]).as_completed(timeout=9):
            print(index, result.run_id)
        return sum(1 for result in group.wait() if result.error is None)


    async def run_async(agent: AgentName) -> Dict[int, str]:
        runner = velquin.aio.AsyncRunner(agent=agent, executable="agent")
        outcome: velquin.PyOutcome = await runner.run(velquin.Request(prompt="x"), timeout=5)
        async with await runner.start(velquin.Request(prompt="y"), keep_events=False) as session:
            async for event in session:
                print(event.type)
            print((await session.wait(timeout=3)).error, await session.next_event(timeout=1))
        done: Dict[int, str] = {}
        async with runner.run_many([velquin.Request(prompt="z")], timeout=30) as group:
            async for index, result in group.as_completed(timeout=20):
                done[index] = result.run_id
            results: List[velquin.PyGroupResult] = await group.wait(timeout=1)
        print(outcome, results)
        return done


    def on_a_cluster() -> List[velquin.PyGroupResult]:
        with velquin.ray.run_many([velquin.Request(prompt="e")], executable=Path("codex"),
                                  max_concurrent_per_node=2, timeout=3600) as group:
            for run_event in group:
                print(run_event.index, run_event.run_id, run_event.event.type)
            return group.wait(timeout=10)


    def structured(runner: velquin.Runner) -> object:
        schema: Dict[str, object] = {"type": "object"}
        outcome = runner.run(velquin.Request(prompt="x", output_schema=schema))
        print(runner.run("a plain prompt").error, velquin.Request(output_schema='{"type": "object"}'))
        return velquin.structured_answer(outcome, schema)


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
    print(asyncio.run(run_async("codex")), on_a_cluster())
    accounts()
    print(structured(make_runner("codex", "read-only")))
    """
)

# Each line is one mistake a user could make; both checkers must report each, and nothing
# else.
MISTAKES = textwrap.dedent(
    """\
    from __future__ import annotations

    from typing import List

    import velquin
    import velquin.aio
    import velquin.ray

    request = velquin.Request(prompt="x")
    runner = velquin.Runner()
    session = runner.start(request)
    group = runner.run_many([request])
    velquin.Runner(agent="gemini")  # planted: not an agent
    velquin.Runner(executable=5)  # planted: not a path
    velquin.Runner(agnet="codex")  # planted: no such option
    velquin.Request(prompt="x", sandbox="read_only")  # planted: not a sandbox mode
    velquin.Request(prompt=5)  # planted: a prompt is text
    velquin.Request(prompt="x", output_schema=5)  # planted: not a schema
    runner.run(request, timeout="5")  # planted: a time limit is a number
    session.wait(timeout="1")  # planted: a time limit is a number
    group.as_completed(timeout=[1])  # planted: a time limit is a number
    velquin.ray.run_many([request], agent="gemini")  # planted: not an agent
    velquin.ray.run_many([request], timeout="5")  # planted: a time limit is a number


    async def confused(aio_runner: velquin.aio.AsyncRunner) -> None:
        await runner.run(request)  # planted: the blocking runner's run is not awaitable
        outcomes: List[velquin.PyGroupResult] = aio_runner.run_many([request]).wait()  # planted: not awaited
        for event in await aio_runner.start(request):  # planted: an async session is iterated with async for
            print(event)
    """
)
PLANTED_LINES = [number for number, line in enumerate(MISTAKES.splitlines(), 1)
                 if "# planted" in line]


def plain_environment() -> dict:
    """Our environment without what would change the tools' behaviour: a preloaded
    sanitizer runtime (the AddressSanitizer suite sets one) or paths into this tree."""
    dropped = ("LD_PRELOAD", "ASAN_OPTIONS", "MYPYPATH", "PYTHONPATH")
    return {k: v for k, v in os.environ.items() if k not in dropped}


def stub_of(package: Path) -> Path:
    """The native module's stub beside ``package``: the source tree's, or the installed
    stub package's."""
    for stub in (package.parent / "_velquin.pyi", package.parent / "_velquin-stubs" / "__init__.pyi"):
        if stub.exists():
            return stub
    raise FileNotFoundError(f"no _velquin stub beside {package}")


@pytest.fixture(scope="module")
def fresh_python(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A virtual environment that holds the package under test and nothing else."""
    directory = tmp_path_factory.mktemp("fresh")
    subprocess.run([sys.executable, "-m", "venv", str(directory)], check=True, env=plain_environment())
    python = directory / "bin" / "python"
    wheel = os.environ.get("VELQUIN_WHEEL")
    if wheel:
        subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index",
                        "--disable-pip-version-check", wheel], check=True, env=plain_environment())
        return python
    import velquin

    package = Path(velquin.__file__).parent
    site = Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    shutil.copytree(package, site / "velquin", ignore=shutil.ignore_patterns("__pycache__"))
    (site / "_velquin-stubs").mkdir()
    shutil.copy(stub_of(package), site / "_velquin-stubs" / "__init__.pyi")
    return python


def mypy_errors(fresh_python: Path, program: Path) -> Dict[int, List[str]]:
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--python-executable", str(fresh_python), "--config-file", os.devnull, program.name],
        capture_output=True, text=True, cwd=program.parent, env=plain_environment())
    errors: Dict[int, List[str]] = {}
    for line in completed.stdout.splitlines():
        found = re.match(rf"{re.escape(program.name)}:(\d+): error: (.*)", line)
        if found:
            errors.setdefault(int(found.group(1)), []).append(found.group(2))
    assert errors or completed.returncode == 0, completed.stdout + completed.stderr
    return errors


def pyright_errors(fresh_python: Path, program: Path) -> Dict[int, List[str]]:
    completed = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", str(fresh_python),
         program.name],
        capture_output=True, text=True, cwd=program.parent, env=plain_environment())
    report = json.loads(completed.stdout[completed.stdout.index("{"):])
    errors: Dict[int, List[str]] = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            line = diagnostic["range"]["start"]["line"] + 1
            errors.setdefault(line, []).append(diagnostic["message"])
    return errors


CHECKERS = {"mypy --strict": ("mypy", mypy_errors), "pyright": ("pyright", pyright_errors)}


@pytest.fixture(params=CHECKERS.values(), ids=CHECKERS.keys())
def checker(request: pytest.FixtureRequest, fresh_python: Path):
    module, errors_of = request.param
    pytest.importorskip(module)
    return lambda program: errors_of(fresh_python, program)


def write(directory: Path, name: str, text: str) -> Path:
    path = directory / name
    path.write_text(text)
    return path


def test_a_correct_program_using_the_whole_api_passes(checker, tmp_path):
    errors = checker(write(tmp_path, "user_program.py", PROGRAM))
    assert errors == {}, json.dumps(errors, indent=1)


def test_every_planted_mistake_is_reported_and_nothing_else(checker, tmp_path):
    errors = checker(write(tmp_path, "mistakes.py", MISTAKES))
    lines = MISTAKES.splitlines()
    missed = [lines[n - 1].strip() for n in PLANTED_LINES if n not in errors]
    assert missed == [], json.dumps(errors, indent=1)
    assert sorted(errors) == PLANTED_LINES, json.dumps(errors, indent=1)
    assert any("read_only" in message for message in errors[PLANTED_LINES[3]])
    assert any("gemini" in message for message in errors[PLANTED_LINES[0]])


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


def test_the_package_itself_passes_pyright():
    pytest.importorskip("pyright")
    import velquin

    completed = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         str(Path(velquin.__file__).parent)],
        capture_output=True, text=True, env=plain_environment())
    report = json.loads(completed.stdout[completed.stdout.index("{"):])
    # Ray is optional: without it, velquin.ray's imports of it are unknown, not errors.
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"
              and d.get("rule") not in ("reportMissingImports", "reportMissingModuleSource")]
    assert errors == [], json.dumps(errors, indent=1)
