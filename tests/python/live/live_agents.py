"""The real agent programs under test: where their pinned versions are installed, and how
one test drives one of them against its own mock model server in a private home folder.

Everything an agent could reach beyond the mock is switched off through its environment
and configuration, and its home folder is a fresh one per test: nothing it does here
leaves this machine or touches the user's own settings.
"""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Union

import pytest

import _velquin
from velquin import ConfigOverride, Request

import mock_chat
import mock_messages
import mock_responses
from mock_http import Script

REPO_ROOT = Path(__file__).resolve().parents[3]
INSTALL_SCRIPT = REPO_ROOT / "scripts" / "install_agents.sh"


@dataclass(frozen=True)
class Pinned:
    agent: str  # the Runner's agent name
    package: str
    version: str
    program: str

    @property
    def id(self) -> str:
        return f"{self.agent}-{self.version}"

    @property
    def from_pypi(self) -> bool:
        """Installed with pip (the Grok CLI); the others come from npm."""
        return self.agent == "grok"


# Keep in step with PINNED in scripts/install_agents.sh.
CODEX_VERSIONS = [Pinned("codex", "@openai/codex", v, "codex") for v in ("0.169.0", "0.171.0")]
CLAUDE_VERSIONS = [Pinned("claude", "@anthropic-ai/claude-code", v, "claude")
                   for v in ("2.1.197", "2.1.346")]
GROK_VERSIONS = [Pinned("grok", "grok-cli-bin", "0.2.111", "grok")]

# Each test of the suite: installing a version (npm, on first use) happens in fixture setup,
# which the timeout leaves out; the timeout is there to catch a hung run.
LIVE_TIMEOUT = pytest.mark.timeout(120, func_only=True)

_REGISTRY_UNREACHABLE = 3
_installed: dict[Pinned, str] = {}
_skip_reasons: dict[Pinned, str] = {}
_registry_unreachable: list[str] = []


def installed_program(pinned: Pinned, announce: Callable[[str], None]) -> str:
    """The path of the pinned program, installed on first use. When it cannot be had,
    skips the calling test with the installer's one-line reason, which `announce` shows
    once. Once the npm registry proved unreachable, no further npm version is tried."""
    if pinned not in _installed and pinned not in _skip_reasons:
        if _registry_unreachable and not pinned.from_pypi:
            _skip_reasons[pinned] = _registry_unreachable[0]
        else:
            _install(pinned, announce)
    if pinned in _skip_reasons:
        pytest.skip(_skip_reasons[pinned])
    return _installed[pinned]


def _install(pinned: Pinned, announce: Callable[[str], None]) -> None:
    completed = subprocess.run(["bash", str(INSTALL_SCRIPT), pinned.package, pinned.version],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
    lines = completed.stdout.strip().splitlines() or [completed.stderr.strip()]
    if completed.returncode == 0:
        _installed[pinned] = lines[-1]
        return
    reason = lines[-1] or f"live agents: skipped {pinned.id}, it could not be installed"
    _skip_reasons[pinned] = reason
    if completed.returncode == _REGISTRY_UNREACHABLE:
        _registry_unreachable.append(reason)
    announce(reason)


# Variables of the calling environment that would send an agent somewhere else than the
# mock: a cloud provider instead of the API, or a proxy. The run's environment is set over
# the inherited one, so they are blanked (an empty value counts as unset for both agents).
# LD_PRELOAD too: the sanitizer check preloads its runtime into the test process, and the
# agent programs are not built for it (Claude Code 2.1.346 dies at start with it).
_BLANKED = ["CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_AUTH_TOKEN",
            "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy",
            "LD_PRELOAD", "XAI_API_KEY"]

CODEX_CONFIG = """\
# Written by the live tests: nothing but the mock model server may be contacted.
check_for_update_on_startup = false

[analytics]
enabled = false

[feedback]
enabled = false

# Features that reach out on their own: the plugin marketplace (a git ls-remote of its
# repository), ChatGPT apps and remote plugins, in-app updates.
[features]
plugins = false
remote_plugin = false
plugin_sharing = false
apps = false
in_app_updates = false
tool_suggest = false
skill_mcp_dependency_install = false

[otel]
exporter = "none"
trace_exporter = "none"
metrics_exporter = "none"
log_user_prompt = false
"""


class LiveAgent:
    """One pinned agent program, a mock model server and a private home, for one test."""

    def __init__(self, pinned: Pinned, program: str, home: Path):
        self.pinned = pinned
        self.program = program
        self.home = home
        self.script = Script()
        self.workdir = home / "work"
        self.workdir.mkdir(parents=True)
        if self.is_codex:
            self.mock: Union[mock_responses.ResponsesMock, mock_messages.MessagesMock,
                             mock_chat.ChatMock] = mock_responses.ResponsesMock(self.script)
            self.codex_home.mkdir()
            self.write_codex_config()
        elif self.is_grok:
            self.mock = mock_chat.ChatMock(self.script)
        else:
            self.mock = mock_messages.MessagesMock(self.script)

    @property
    def is_codex(self) -> bool:
        return self.pinned.agent == "codex"

    @property
    def is_grok(self) -> bool:
        return self.pinned.agent == "grok"

    @property
    def codex_home(self) -> Path:
        return self.home / ".codex"

    def write_codex_config(self, *, with_provider: bool = False, **top_level: str) -> None:
        """CODEX_HOME/config.toml: the settings that keep Codex quiet, after `top_level`
        string keys (which TOML wants before the first table). `with_provider` also makes
        the mock the configured model provider, for Codex programs that are not given it
        with `-c` overrides on their command line."""
        if with_provider:
            top_level = {"model_provider": mock_responses.PROVIDER,
                         "model": mock_responses.MODEL, **top_level}
        lines = [f'{key} = "{value}"' for key, value in top_level.items()]
        lines.append(CODEX_CONFIG)
        if with_provider:
            lines.append(mock_responses.provider_table(self.mock.base_url))
        (self.codex_home / "config.toml").write_text("\n".join(lines))

    def env(self) -> dict[str, str]:
        env = {name: "" for name in _BLANKED}
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_STATE_HOME": str(self.home / ".local" / "state"),
            "NO_PROXY": "127.0.0.1,localhost",
            "no_proxy": "127.0.0.1,localhost",
        })
        if self.is_codex:
            env.update({"CODEX_HOME": str(self.codex_home),
                        mock_responses.API_KEY_VARIABLE: "mock-key"})
        elif self.is_grok:
            env.update({
                "XAI_API_KEY": mock_chat.API_KEY,
                "GROK_CLI_CHAT_PROXY_BASE_URL": self.mock.base_url,
                "GROK_MODELS_BASE_URL": self.mock.base_url,
                "GROK_DISABLE_AUTOUPDATER": "1",
                "GROK_TELEMETRY_ENABLED": "0",
            })
        else:
            env.update({
                "CLAUDE_CONFIG_DIR": str(self.home / ".claude"),
                "ANTHROPIC_BASE_URL": self.mock.base_url,
                "ANTHROPIC_API_KEY": mock_messages.API_KEY,
                "CLAUDE_CODE_MAX_RETRIES": "0",
                "DISABLE_AUTOUPDATER": "1",
                "DISABLE_TELEMETRY": "1",
                "DISABLE_ERROR_REPORTING": "1",
                "DISABLE_BUG_COMMAND": "1",
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
                # Claude Code refuses --dangerously-skip-permissions to root unless told
                # that it runs in a sandbox.
                "IS_SANDBOX": "1",
            })
        return env

    def runner(self) -> _velquin.Runner:
        return _velquin.Runner(agent=self.pinned.agent, executable=self.program, env=self.env())

    def request(self, prompt: str, *, may_run_commands: bool = False, **fields) -> Request:
        """A request aimed at the mock. With `may_run_commands` the agent runs whatever
        command the mock asks for, files written included: Codex outside its sandbox
        (read-only by default), Claude Code with its permission checks skipped."""
        request = Request(prompt=prompt, **fields)
        if may_run_commands:
            request.dangerously_bypass_sandbox = True
        if self.is_grok and not request.model:
            request.model = mock_chat.MODEL
        if self.is_codex:
            request.model = mock_responses.MODEL
            request.config = [ConfigOverride(k, v) for k, v in
                              mock_responses.provider_overrides(self.mock.base_url)]
            if not request.dir and not request.resume_id:
                request.dir = str(self.workdir)
        elif not request.dir:
            request.dir = str(self.workdir)
        return request

    def close(self) -> None:
        self.mock.close()

