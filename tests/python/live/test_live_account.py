"""get_account_usage against the real `codex app-server`, logged in with a dummy ChatGPT
account whose backend is a mock: the limits and usage the backend reports must come back
through Codex's JSON-RPC answers unchanged."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

import _velquin

import mock_account
from live_agents import LIVE_TIMEOUT

pytestmark = LIVE_TIMEOUT


@pytest.fixture
def account_backend(codex):
    backend = mock_account.AccountMock()
    # The mock model provider in config.toml as well: with the default provider and a
    # ChatGPT login, the app server contacts the real ChatGPT host at start.
    codex.write_codex_config(with_provider=True, chatgpt_base_url=backend.chatgpt_base_url)
    mock_account.write_chatgpt_login(codex.codex_home)
    yield backend
    backend.close()


def test_account_usage_from_the_chatgpt_backend(codex, account_backend):
    outcome = _velquin.get_account_usage(
        SimpleNamespace(executable=codex.program, env=codex.env(), timeout=30.0))

    assert outcome.error is None, outcome.error.message
    usage = outcome.result
    limits = usage.rate_limits
    assert limits.plan_type == mock_account.PLAN
    assert (limits.primary.used_percent, limits.primary.window_duration_mins,
            limits.primary.resets_at) == (42.0, 300, 1_900_000_000)
    assert (limits.secondary.used_percent, limits.secondary.window_duration_mins) == (7.0, 10080)
    assert (limits.credits.has_credits, limits.credits.unlimited,
            limits.credits.balance) == (True, False, "12.5")
    assert limits.limit_id in usage.rate_limits_by_limit_id
    summary = usage.token_usage.summary
    assert (summary.lifetime_tokens, summary.peak_daily_tokens,
            summary.longest_streak_days) == ("123456", "777", "9")
    assert [(b.start_date, b.tokens) for b in usage.token_usage.daily_usage_buckets] == [
        ("2026-12-01", "42")]
    requested = {r.path for r in account_backend.server.requests()}
    assert {"/backend-api/wham/usage", "/backend-api/wham/profiles/me"} <= requested
