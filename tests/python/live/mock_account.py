"""The ChatGPT backend that `codex app-server` asks for account state when it is logged in
with a ChatGPT account: `chatgpt_base_url` in CODEX_HOME/config.toml points here, and a
dummy login in CODEX_HOME/auth.json makes Codex use it.

Codex reads the rate limits from GET <base>/wham/usage and the token-usage profile from
GET <base>/wham/profiles/me. Everything else it asks for here (plugins, the workspace
routing behind account/read) is answered 404: Codex reports those parts as unavailable.
"""

from __future__ import annotations

import base64
import json
import time
from pathlib import Path

from mock_http import Answer, MockServer, RecordedRequest

ACCOUNT_ID = "acct-live-mock"
EMAIL = "live@example.com"
PLAN = "pro"

RATE_LIMITS = {
    "plan_type": PLAN,
    "rate_limit": {
        "allowed": True, "limit_reached": False,
        "primary_window": {"used_percent": 42, "limit_window_seconds": 5 * 3600,
                           "reset_after_seconds": 600, "reset_at": 1_900_000_000},
        "secondary_window": {"used_percent": 7, "limit_window_seconds": 7 * 24 * 3600,
                             "reset_after_seconds": 6000, "reset_at": 1_900_086_400},
    },
    "credits": {"has_credits": True, "unlimited": False, "balance": "12.5"},
}
TOKEN_PROFILE = {
    "stats": {"lifetime_tokens": 123456, "peak_daily_tokens": 777,
              "longest_running_turn_sec": 95, "current_streak_days": 3,
              "longest_streak_days": 9,
              "daily_usage_buckets": [{"start_date": "2026-12-01", "tokens": 42}]},
}
ANSWERS = {"/backend-api/wham/usage": RATE_LIMITS,
           "/backend-api/wham/profiles/me": TOKEN_PROFILE}


class AccountMock:
    def __init__(self) -> None:
        self.server = MockServer(self._route)

    @property
    def chatgpt_base_url(self) -> str:
        return self.server.url + "/backend-api/"

    def close(self) -> None:
        self.server.close()

    def _route(self, request: RecordedRequest, answer: Answer) -> None:
        payload = ANSWERS.get(request.path.split("?")[0]) if request.method == "GET" else None
        if payload is None:
            answer.empty(404)
        else:
            answer.json(200, payload)


def write_chatgpt_login(codex_home: Path) -> None:
    """A ChatGPT login that Codex accepts without refreshing it: unsigned tokens (Codex
    reads their claims, it does not check signatures) that expire in a year, refreshed
    just now."""
    auth_claims = {"https://api.openai.com/auth": {
        "chatgpt_plan_type": PLAN, "chatgpt_account_id": ACCOUNT_ID,
        "chatgpt_user_id": "user-live-mock"}}
    expires = int(time.time()) + 365 * 24 * 3600
    login = {
        "OPENAI_API_KEY": None,
        "tokens": {"id_token": _unsigned_jwt({"email": EMAIL, "exp": expires, **auth_claims}),
                   "access_token": _unsigned_jwt({"exp": expires, **auth_claims}),
                   "refresh_token": "mock-refresh-token",
                   "account_id": ACCOUNT_ID},
        "last_refresh": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
    }
    (codex_home / "auth.json").write_text(json.dumps(login))


def _unsigned_jwt(claims: dict) -> str:
    def part(value: dict) -> str:
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'none', 'typ': 'JWT'})}.{part(claims)}.c2lnbmF0dXJl"
