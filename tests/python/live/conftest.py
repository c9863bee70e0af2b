"""Fixtures of the live suite: one pinned agent program, its mock model server and a
private home per test. A pinned version that cannot be installed (no npm, registry out of
reach) skips its tests with the installer's one-line reason."""

from __future__ import annotations

import contextlib
from pathlib import Path
from typing import Callable, Iterator

import pytest

from live_agents import CLAUDE_VERSIONS, CODEX_VERSIONS, GROK_VERSIONS, LiveAgent, Pinned, installed_program


def _live_agent(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[LiveAgent]:
    pinned: Pinned = request.param
    agent = LiveAgent(pinned, installed_program(pinned, _announcer(request.config)),
                      tmp_path / "home")
    try:
        yield agent
    finally:
        agent.close()


def _announcer(config: pytest.Config) -> Callable[[str], None]:
    """Writes a line to the terminal even under -q, so that a skipped version says why
    without -rs. Output capture is suspended for it: it is written from a fixture."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    capture = config.pluginmanager.get_plugin("capturemanager")

    def announce(line: str) -> None:
        if reporter is None:
            return
        with capture.global_and_fixture_disabled() if capture else contextlib.nullcontext():
            reporter.write_line(line)

    return announce


def _ids(pinned: Pinned) -> str:
    return pinned.id


@pytest.fixture(params=CODEX_VERSIONS + CLAUDE_VERSIONS, ids=_ids)
def live(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[LiveAgent]:
    """Every pinned version of every agent; a test may narrow or mark them with
    `@pytest.mark.parametrize("live", [...], indirect=True)`."""
    yield from _live_agent(request, tmp_path)


@pytest.fixture(params=CODEX_VERSIONS, ids=_ids)
def codex(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[LiveAgent]:
    yield from _live_agent(request, tmp_path)


@pytest.fixture(params=CLAUDE_VERSIONS, ids=_ids)
def claude(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[LiveAgent]:
    yield from _live_agent(request, tmp_path)


@pytest.fixture(params=GROK_VERSIONS, ids=_ids)
def grok(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[LiveAgent]:
    yield from _live_agent(request, tmp_path)
