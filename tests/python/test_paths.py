"""Path fields take os.PathLike objects (pathlib.Path) as well as str; the files a run
hands its agent go where the agent's TMPDIR points."""

from __future__ import annotations

import json
from pathlib import Path, PurePosixPath

import pytest

import _velquin
import velquin

pytestmark = pytest.mark.timeout(120)


def test_request_paths_may_be_path_objects(runner, tmp_path: Path):
    (tmp_path / "docs").mkdir()
    req = velquin.Request(prompt="args", dir=tmp_path, add_dirs=[tmp_path / "docs"],
                          images=[PurePosixPath("/img.png")],
                          output_last_message_path=tmp_path / "last.txt")
    outcome = runner.run(req)
    assert outcome.error is None, outcome.error
    arguments = json.loads(outcome.result.final_message)
    assert str(tmp_path / "docs") in arguments and "/img.png" in arguments
    assert str(tmp_path / "last.txt") in arguments
    assert velquin.to_dict(req)["dir"] == str(tmp_path)


class BytesPath:
    def __fspath__(self) -> bytes:
        return b"/tmp"


class BrokenPath:
    def __fspath__(self) -> str:
        raise RuntimeError("no path today")


@pytest.mark.parametrize("value, exception, message", [
    (BytesPath(), TypeError, "ReqData.dir: 'BytesPath' object cannot be converted to 'PyString'"),
    (b"/tmp", TypeError, "ReqData.dir: 'bytes' object cannot be converted to 'PyString'"),
    (BrokenPath(), TypeError, "failed to extract field ReqData.dir: no path today"),
])
def test_paths_that_do_not_give_text_are_refused(agent, value, exception, message):
    # The native runner's readings; velquin.Runner refuses them first in its own words.
    with pytest.raises(exception, match=message):
        _velquin.Runner(executable=agent).run(velquin.Request(prompt="echo", dir=value))
    with pytest.raises(TypeError, match=r"^argument 'dir': (expected str or os.PathLike, got bytes|its __fspath__ failed: no path today)"):
        velquin.Runner(agent).run(velquin.Request(prompt="echo", dir=value))


@pytest.mark.parametrize("cls, query", [
    (velquin.AccountUsageRequest, _velquin.get_account_usage),
    (velquin.ClaudeAccountUsageRequest, _velquin.get_claude_account_usage),
])
def test_account_requests(cls, query, tmp_path: Path):
    outcome = query(cls(executable=tmp_path / "missing", env={"A": "1"}, timeout=1.0))
    assert outcome.error.kind == "process"
    assert f"program '{tmp_path / 'missing'}' not found" in outcome.error.message
    assert velquin.from_dict(cls, velquin.to_dict(cls(executable=tmp_path))) == cls(executable=str(tmp_path))


# The files handed to the agent (Codex's output schema, Grok's prompt) go where the agent's
# own TMPDIR points: the run's variables over ours, the request's over the runner's.
TMPDIR_GIVEN_BY = {
    # the one that decides, then whether the runner and the request give one
    "ours": ("ours", False, False),
    "the runner's": ("runner", True, False),
    "the request's over the runner's": ("request", True, True),
    "the request's": ("request", False, True),
}


@pytest.mark.parametrize("kind, flag", [("codex", "--output-schema"), ("grok", "--prompt-file")],
                         ids=["codex", "grok"])
@pytest.mark.parametrize("decides, by_runner, by_request", TMPDIR_GIVEN_BY.values(),
                         ids=TMPDIR_GIVEN_BY.keys())
def test_files_for_the_agent_go_to_its_tmpdir(agent, grok_agent, tmp_path: Path, monkeypatch,
                                               kind, flag, decides, by_runner, by_request):
    directories = {name: tmp_path / name for name in ("ours", "runner", "request")}
    for directory in directories.values():
        directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directories["ours"]))
    runner_env = {"TMPDIR": str(directories["runner"])} if by_runner else None
    request_env = {"TMPDIR": str(directories["request"])} if by_request else None
    if kind == "codex":
        runner = velquin.Runner(agent, env=runner_env)
        req = velquin.Request(prompt="args", output_schema="{}", env=request_env)
    else:
        runner = velquin.Runner(grok_agent, agent="grok", env=runner_env)
        req = velquin.Request(prompt="args", env=request_env)
    outcome = runner.run(req)
    assert outcome.error is None, outcome.error.message
    arguments = json.loads(outcome.result.final_message)
    assert Path(arguments[arguments.index(flag) + 1]).parent == directories[decides]
    assert all(list(directory.iterdir()) == [] for directory in directories.values())
