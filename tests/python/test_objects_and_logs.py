"""What a newcomer reads: reprs of runners, sessions and batches, docstrings of every
public function, the hint for a missing Ray, and the log records of runs and batches."""

from __future__ import annotations

import ast
import asyncio
import inspect
import logging
import subprocess
import sys
from pathlib import Path

import pytest

import velquin
import velquin.aio

pytestmark = pytest.mark.timeout(60)


def test_runner_session_and_group_show_agent_executable_and_state(agent):
    runner = velquin.Runner(agent)
    assert repr(runner) == f"<velquin.Runner agent='codex' executable={agent!r}>"
    assert repr(velquin.Runner(agent="claude")) == "<velquin.Runner agent='claude'>"

    with runner.start("hang") as session:
        shown = repr(session)
        assert shown.startswith(f"<velquin.Session agent='codex' executable={agent!r} id='run-")
        assert f"pid={session.pid} state='running'>" in shown
        session.cancel()
        session.wait()
        assert repr(session).endswith("state='ended: cancelled'>")
    with runner.start("exit 3") as session:
        session.wait()
        assert repr(session).endswith("pid=%d state='ended: exit (exit code 3)'>" % session.pid)
    with runner.start("echo hi") as finished:
        finished.wait()
        assert repr(finished).endswith("state='ended: ok'>")

    with runner.run_many(["echo a", "exit 1"]) as group:
        group.wait()
        assert repr(group) == (f"<velquin.Group agent='codex' executable={agent!r} "
                               "state='ended: 1 ok, 1 failed'>")


def test_async_objects_show_the_same(agent):
    async def shown():
        runner = velquin.aio.AsyncRunner(agent)
        async with await runner.start("echo hi") as session:
            await session.wait()
            group = runner.run_many(["echo a"])
            await group.wait()
            return repr(runner), repr(session), repr(group)

    runner, session, group = asyncio.run(shown())
    assert runner == f"<velquin.aio.AsyncRunner agent='codex' executable={agent!r}>"
    assert session.startswith("<velquin.aio.AsyncSession agent='codex'") and "ended: ok" in session
    assert group.startswith("<velquin.aio.AsyncGroup agent='codex'") and "1 ok, 0 failed" in group


def public_callables():
    """Every public function of the package's modules, and every public method of their
    public classes (the native value classes aside: their texts are the native module's)."""
    modules = [velquin, velquin.aio]
    for module in modules:
        for name in module.__all__:
            member = getattr(module, name)
            if getattr(member, "__module__", "").startswith("_velquin") or name.startswith("Py"):
                continue
            if inspect.isfunction(member):
                yield f"{module.__name__}.{name}", member
            elif inspect.isclass(member) and not issubclass(member, BaseException):
                for attribute, value in vars(member).items():
                    if attribute.startswith("_"):
                        continue
                    function = value.fget if isinstance(value, property) else value
                    if inspect.isfunction(function):
                        yield f"{module.__name__}.{name}.{attribute}", function


def test_every_public_function_has_a_docstring():
    undocumented = [name for name, function in public_callables() if not function.__doc__]
    assert undocumented == []
    assert "Codex account" in velquin.get_account_usage.__doc__
    assert "Claude Code account" in velquin.get_claude_account_usage.__doc__


def test_the_cluster_modules_document_every_public_function():
    # Read from their source: importing them needs Ray, which this machine may not have.
    undocumented = []
    for path in (Path(velquin.__file__).parent / name for name in ("ray.py", "_ray_node.py")):
        tree = ast.parse(path.read_text())
        for node in tree.body:
            public_class = isinstance(node, ast.ClassDef) and not node.name.startswith("_")
            members = node.body if public_class else []
            for function in [node, *members]:
                if not isinstance(function, (ast.FunctionDef, ast.ClassDef)):
                    continue
                overload = any(getattr(d, "id", "") == "overload" for d in function.decorator_list)
                if not function.name.startswith("_") and not overload \
                        and not ast.get_docstring(function):
                    undocumented.append(f"{path.name}: {function.name}")
    assert undocumented == []


def test_importing_velquin_ray_without_ray_says_how_to_install_it():
    done = subprocess.run(
        [sys.executable, "-c", "import sys; sys.modules['ray'] = None; import velquin.ray"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last == ('ModuleNotFoundError: velquin.ray needs Ray, which is not installed: '
                    'pip install "velquin[ray]"')


def velquin_records(caplog):
    return [record for record in caplog.records if record.name == "velquin"]


def test_a_batch_logs_each_of_its_runs(runner, caplog):
    caplog.set_level(logging.INFO, logger="velquin")
    results = runner.run_many(["echo a", "exit 2", "echo c"]).wait()
    *members, batch = velquin_records(caplog)
    assert [(r.index, r.run_id, r.status) for r in members] == [
        (0, results[0].run_id, "ok"), (1, results[1].run_id, "exit (exit code 2)"),
        (2, results[2].run_id, "ok")]
    assert f"run {results[1].run_id} (batch #1) ended" in members[1].getMessage()
    assert batch.getMessage().startswith("batch of 3 runs ended: agent=codex ok=2 failed=1")


def test_a_run_that_never_started_is_not_logged_as_started(missing_executable, caplog):
    caplog.set_level(logging.DEBUG, logger="velquin")
    outcome = velquin.Runner(missing_executable).run("echo hi")
    assert outcome.error.kind == "process"
    records = velquin_records(caplog)
    assert not any("started" in record.getMessage() for record in records)
    assert [record.status for record in records] == ["process"]
