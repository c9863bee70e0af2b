"""Failures of the real agent programs whose display text does not say why: the error's
reason must, in the agent's own words."""

from __future__ import annotations

import pytest

import velquin
from live_agents import CLAUDE_VERSIONS, CODEX_VERSIONS, LIVE_TIMEOUT
from mock_http import RunShell, Say

pytestmark = LIVE_TIMEOUT

CODEX = [pytest.param(p, id=p.id) for p in CODEX_VERSIONS]
CLAUDE = [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS]
# Codex refuses a prompt longer than this many characters.
CODEX_INPUT_LIMIT = 1_048_576


@pytest.mark.parametrize("codex", CODEX, indirect=True)
def test_codex_says_why_it_refuses_an_approval_policy(codex):
    outcome = codex.runner().run(codex.request("say hello", approval="untrusted"))
    error = outcome.error
    assert (error.kind, error.message) == ("exit", "agent exited with code 1")
    # The cause is above a backtrace whose frames fill the end of the standard error.
    assert error.reason == 'Error: approval_policy = "untrusted" is no longer supported; remove this setting'
    assert error.reason in str(velquin.exception_for(error))


@pytest.mark.parametrize("codex", CODEX, indirect=True)
def test_codex_says_why_it_refuses_a_long_input(codex):
    outcome = codex.runner().run(codex.request("x" * (CODEX_INPUT_LIMIT + 1)))
    error = outcome.error
    assert error.kind == "exit", error.message
    assert "Input exceeds the maximum length of 1048576 characters" in error.reason
    assert codex.mock.model_requests() == []


@pytest.mark.parametrize("claude", CLAUDE, indirect=True)
def test_claude_names_a_working_directory_that_is_not_one(claude):
    file = claude.workdir / "a-file"
    file.write_text("not a folder")
    for dir, problem in ((claude.workdir / "gone", "does not exist"), (file, "is not a directory")):
        outcome = claude.runner().run(claude.request("say hello", dir=str(dir)))
        assert outcome.error.kind == "process"
        assert outcome.error.reason == f"working directory '{dir}' {problem}"


# Claude Code 2.1.346 in permission mode plan fails a turn whose tool it could not check,
# with the result "done" and the reason in the result line's errors; 2.1.197 ends the same
# turn as a success.
@pytest.mark.parametrize("claude", [p for p in CLAUDE if p.values[0].version == "2.1.346"],
                         indirect=True)
def test_claude_says_why_a_plan_mode_turn_failed(claude):
    marker = claude.workdir / "plan-marker"
    claude.script.add(RunShell(f"touch {marker}"), Say("done"))
    outcome = claude.runner().run(claude.request("write the file", permission_mode="plan"))
    error = outcome.error
    assert (error.kind, error.message) == ("claude", "claude turn failed: done")
    assert "did not run: Bash" in error.reason
    assert error.reason in str(velquin.exception_for(error))
    assert not marker.exists()
