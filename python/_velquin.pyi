"""The native `_velquin` extension module."""

import os
from typing import Any, Dict, Iterator, List, Optional, Protocol, Sequence, Tuple, Union, final, type_check_only

__all__ = [
    "Runner",
    "Session",
    "Group",
    "PyEvent",
    "PyItem",
    "PyModelUsage",
    "PyUsage",
    "PyFileChange",
    "PyRunResult",
    "PyOutcome",
    "PyError",
    "PyAccountUsage",
    "PyAccountUsageAccount",
    "PyAccountRateLimits",
    "PyAccountRateLimitWindow",
    "PyAccountCredits",
    "PyAccountSpendLimit",
    "PyAccountTokenUsage",
    "PyAccountTokenUsageSummary",
    "PyAccountTokenUsageDailyBucket",
    "PyAccountUsageOutcome",
    "PyClaudeAccountUsage",
    "PyClaudeAccountUsageWindow",
    "PyClaudeAccountUsageOutcome",
    "PyRunEvent",
    "PyGroupResult",
    "get_account_usage",
    "get_claude_account_usage",
]

# A path field takes a str or an os.PathLike that gives one (pathlib.Path, say).
_StrPath = Union[str, "os.PathLike[str]"]

# Requests are duck-typed: any object with these attributes is accepted (velquin.Request
# and velquin.ConfigOverride are ready-made ones). Read-only here so that narrower
# attribute types (a plain `str` prompt, a `list` of tools) still match.
@type_check_only
class _ConfigLike(Protocol):
    @property
    def key(self) -> str: ...
    @property
    def value(self) -> str: ...

@type_check_only
class _RequestLike(Protocol):
    @property
    def prompt(self) -> Optional[str]: ...
    @property
    def stdin(self) -> Optional[str]: ...
    @property
    def dir(self) -> Optional[_StrPath]: ...
    @property
    def add_dirs(self) -> Optional[Sequence[_StrPath]]: ...
    @property
    def images(self) -> Optional[Sequence[_StrPath]]: ...
    @property
    def model(self) -> Optional[str]: ...
    @property
    def profile(self) -> Optional[str]: ...
    @property
    def sandbox(self) -> Optional[str]: ...
    @property
    def approval(self) -> Optional[str]: ...
    @property
    def permission_mode(self) -> Optional[str]: ...
    @property
    def allowed_tools(self) -> Optional[Sequence[str]]: ...
    @property
    def disallowed_tools(self) -> Optional[Sequence[str]]: ...
    @property
    def config(self) -> Optional[Sequence[_ConfigLike]]: ...
    @property
    def enable(self) -> Optional[Sequence[str]]: ...
    @property
    def disable(self) -> Optional[Sequence[str]]: ...
    @property
    def strict_config(self) -> Optional[bool]: ...
    @property
    def persistent(self) -> Optional[bool]: ...
    @property
    def ignore_user_config(self) -> Optional[bool]: ...
    @property
    def ignore_rules(self) -> Optional[bool]: ...
    @property
    def require_git_repo(self) -> Optional[bool]: ...
    @property
    def output_schema_path(self) -> Optional[_StrPath]: ...
    @property
    def output_schema(self) -> Optional[str]: ...
    @property
    def output_last_message_path(self) -> Optional[_StrPath]: ...
    @property
    def dangerously_bypass_sandbox(self) -> Optional[bool]: ...
    @property
    def dangerously_bypass_hooks(self) -> Optional[bool]: ...
    @property
    def env(self) -> Optional[Dict[str, str]]: ...
    @property
    def resume_id(self) -> Optional[str]: ...
    @property
    def resume_last(self) -> Optional[bool]: ...
    @property
    def resume_all(self) -> Optional[bool]: ...

@type_check_only
class _AccountRequestLike(Protocol):
    @property
    def executable(self) -> Optional[_StrPath]: ...
    @property
    def env(self) -> Optional[Dict[str, str]]: ...
    @property
    def timeout(self) -> Optional[float]: ...

class PanicException(BaseException):
    """An internal invariant of the module failed."""

@final
class Runner:
    """Starts selected-agent processes with safe automation defaults."""

    def __init__(
        self,
        executable: Optional[str] = None,
        env: Optional[Dict[str, str]] = None,
        event_buffer: Optional[int] = None,
        stderr_limit: Optional[int] = None,
        scan_max_bytes: Optional[int] = None,
        default_sandbox: Optional[str] = None,
        default_approval: Optional[str] = None,
        agent: Optional[str] = None,
    ) -> None: ...
    def run(self, req: _RequestLike) -> PyOutcome:
        """Runs one process to completion and returns its outcome."""
    def start(self, req: _RequestLike) -> Session:
        """Launches one process and returns a [`Session`]."""
    def run_many(
        self,
        reqs: Sequence[_RequestLike],
        max_concurrent: Optional[int] = None,
        event_buffer: Optional[int] = None,
    ) -> Group:
        """Launches many processes with bounded concurrency."""
    # Private entry points for the `velquin` package.
    def _start_pending(
        self, req: _RequestLike, stream: bool = True, keep_events: bool = True
    ) -> _PendingStart: ...
    def _start(self, req: _RequestLike, stream: bool, keep_events: bool) -> Session: ...
    def _with_stop_leftovers(self, stop: bool) -> Runner: ...
    def _run_many(
        self,
        reqs: Sequence[_RequestLike],
        max_concurrent: Optional[int],
        event_buffer: Optional[int],
        keep_events: bool,
    ) -> Group: ...
    def _start_into(
        self, req: _RequestLike, into: List[Session], stream: bool, keep_events: bool
    ) -> None: ...
    def _run_many_into(
        self,
        reqs: Sequence[_RequestLike],
        max_concurrent: Optional[int],
        event_buffer: Optional[int],
        into: List[Group],
    ) -> None: ...

@final
class Session:
    """A running selected-agent process. Iterate it for events; call `wait()` for the
    final outcome."""

    def next_event(self) -> Optional[PyEvent]:
        """Awaits the next event, or `None` once the stream closes."""
    def wait(self) -> PyOutcome:
        """Waits for the process to exit and returns its outcome."""
    @property
    def id(self) -> str:
        """The wrapper-assigned run id."""
    def thread_id(self) -> str:
        """The agent thread or session id once known."""
    def cancel(self) -> None:
        """Stops the child process."""
    def __iter__(self) -> Iterator[PyEvent]: ...
    def __next__(self) -> PyEvent: ...
    # Private entry points for the `velquin` package.
    def _next_events(self, timeout: float) -> Tuple[List[PyEvent], bool]: ...
    def _wait(self, timeout: float) -> Optional[PyOutcome]: ...
    def _watch(self, notifier: Optional[_ReadinessNotifier], token: int) -> None: ...
    def _pid(self) -> Optional[int]: ...
    def _argv(self) -> List[str]: ...

@final
class Group:
    """A batch of running selected-agent processes."""

    def next_event(self) -> Optional[PyRunEvent]:
        """Awaits the next multiplexed event, or `None` once every run finishes."""
    def wait(self) -> List[PyGroupResult]:
        """Returns every run result."""
    def cancel(self) -> None:
        """Stops all active and pending runs."""
    def __iter__(self) -> Iterator[PyRunEvent]: ...
    def __next__(self) -> PyRunEvent: ...
    # Private entry points for the `velquin` package.
    def _next_events(self, timeout: float) -> Tuple[List[PyRunEvent], bool]: ...
    def _next_finished(self, timeout: float) -> Tuple[List[PyGroupResult], bool]: ...
    def _wait(self, timeout: float) -> Optional[List[PyGroupResult]]: ...
    def _watch(self, notifier: Optional[_ReadinessNotifier], token: int) -> None: ...

@final
class _PendingStart:
    """A launch completing on the runtime."""

    def _watch(self, notifier: Optional[_ReadinessNotifier], token: int) -> None: ...
    def _take(self) -> Optional[Session]: ...

@final
class _ReadinessNotifier:
    """One eventfd that the core signals when watched sessions or groups change."""

    def __init__(self) -> None: ...
    def fileno(self) -> int:
        """The descriptor to watch for reading."""
    def take_ready(self) -> List[int]:
        """The tokens marked since the last call, each once."""
    def wait_readable(self, timeout: float) -> bool:
        """True once a token is marked."""
    def close(self) -> None:
        """Closes the descriptor; watches using it go quiet."""

@final
class PyEvent:
    """One decoded agent event."""

    @property
    def type(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    @property
    def thread_id(self) -> str: ...
    @property
    def raw(self) -> str: ...
    @property
    def item(self) -> Optional[PyItem]: ...
    @property
    def usage(self) -> Optional[PyUsage]: ...
    @property
    def error(self) -> Optional[str]: ...

@final
class PyItem:
    """A typed projection of an agent item."""

    @property
    def id(self) -> str: ...
    @property
    def type(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def command(self) -> str: ...
    @property
    def aggregated_output(self) -> str: ...
    @property
    def exit_code(self) -> Optional[int]: ...
    @property
    def raw(self) -> str: ...
    @property
    def changes(self) -> List[PyFileChange]: ...
    @property
    def tool(self) -> str: ...
    @property
    def sender_thread_id(self) -> str: ...
    @property
    def receiver_thread_ids(self) -> List[str]: ...

@final
class PyModelUsage:
    """Per-model usage reported by an agent."""

    @property
    def input_tokens(self) -> int: ...
    @property
    def output_tokens(self) -> int: ...
    @property
    def cache_read_input_tokens(self) -> int: ...
    @property
    def cache_creation_input_tokens(self) -> int: ...
    @property
    def web_search_requests(self) -> int: ...
    @property
    def cost_usd(self) -> float: ...
    @property
    def context_window(self) -> int: ...
    @property
    def max_output_tokens(self) -> int: ...

@final
class PyUsage:
    """Token usage reported by an agent."""

    @property
    def input_tokens(self) -> int: ...
    @property
    def cached_input_tokens(self) -> int: ...
    @property
    def cache_creation_input_tokens(self) -> int: ...
    @property
    def output_tokens(self) -> int: ...
    @property
    def reasoning_output_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def total_cost_usd(self) -> float: ...
    @property
    def model_usage(self) -> Dict[str, PyModelUsage]: ...

@final
class PyFileChange:
    """One file edit inside a `file_change` item."""

    @property
    def path(self) -> str: ...
    @property
    def kind(self) -> str: ...

@final
class PyRunResult:
    """Summary of a completed run."""

    @property
    def run_id(self) -> str: ...
    @property
    def thread_id(self) -> str: ...
    @property
    def final_message(self) -> str: ...
    @property
    def usage(self) -> PyUsage: ...
    @property
    def events(self) -> List[PyEvent]: ...
    @property
    def stderr(self) -> str: ...
    @property
    def started_at_ms(self) -> float: ...
    @property
    def finished_at_ms(self) -> float: ...

@final
class PyOutcome:
    """A run result paired with any terminal error."""

    @property
    def result(self) -> PyRunResult: ...
    @property
    def error(self) -> Optional[PyError]: ...

@final
class PyError:
    """A typed run error."""

    @property
    def kind(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def code(self) -> Optional[int]: ...
    @property
    def stderr(self) -> Optional[str]: ...
    @property
    def line(self) -> Optional[int]: ...

@final
class PyAccountUsage:
    """Codex account limits and credits."""

    @property
    def account(self) -> Optional[PyAccountUsageAccount]: ...
    @property
    def token_usage(self) -> Optional[PyAccountTokenUsage]: ...
    @property
    def rate_limits(self) -> PyAccountRateLimits: ...
    @property
    def rate_limits_by_limit_id(self) -> Dict[str, PyAccountRateLimits]: ...
    @property
    def raw_rate_limits(self) -> str: ...
    @property
    def raw_token_usage(self) -> Optional[str]: ...
    @property
    def raw_account(self) -> Optional[str]: ...

@final
class PyAccountUsageAccount:
    """Authenticated account reported by Codex."""

    @property
    def type(self) -> str: ...
    @property
    def email(self) -> str: ...
    @property
    def plan_type(self) -> str: ...
    @property
    def requires_openai_auth(self) -> bool: ...

@final
class PyAccountRateLimits:
    """One Codex rate-limit set."""

    @property
    def limit_id(self) -> str: ...
    @property
    def limit_name(self) -> str: ...
    @property
    def primary(self) -> Optional[PyAccountRateLimitWindow]: ...
    @property
    def secondary(self) -> Optional[PyAccountRateLimitWindow]: ...
    @property
    def credits(self) -> Optional[PyAccountCredits]: ...
    @property
    def individual_limit(self) -> Optional[PyAccountSpendLimit]: ...
    @property
    def plan_type(self) -> str: ...
    @property
    def rate_limit_reached_type(self) -> str: ...

@final
class PyAccountRateLimitWindow:
    """One account usage window."""

    @property
    def used_percent(self) -> float: ...
    @property
    def window_duration_mins(self) -> int: ...
    @property
    def resets_at(self) -> int: ...

@final
class PyAccountCredits:
    """Codex credit balance snapshot."""

    @property
    def has_credits(self) -> bool: ...
    @property
    def unlimited(self) -> bool: ...
    @property
    def balance(self) -> Optional[str]: ...

@final
class PyAccountSpendLimit:
    """Individual spend or credit-control limit."""

    @property
    def limit(self) -> float: ...
    @property
    def used(self) -> float: ...
    @property
    def remaining_percent(self) -> float: ...
    @property
    def resets_at(self) -> int: ...

@final
class PyAccountTokenUsage:
    """Account token-usage summary reported by Codex."""

    @property
    def summary(self) -> PyAccountTokenUsageSummary: ...
    @property
    def daily_usage_buckets(self) -> List[PyAccountTokenUsageDailyBucket]: ...

@final
class PyAccountTokenUsageSummary:
    """Aggregate account token-usage metrics."""

    @property
    def lifetime_tokens(self) -> Optional[str]: ...
    @property
    def peak_daily_tokens(self) -> Optional[str]: ...
    @property
    def longest_running_turn_sec(self) -> Optional[str]: ...
    @property
    def current_streak_days(self) -> Optional[str]: ...
    @property
    def longest_streak_days(self) -> Optional[str]: ...

@final
class PyAccountTokenUsageDailyBucket:
    """One daily account token-usage bucket."""

    @property
    def start_date(self) -> str: ...
    @property
    def tokens(self) -> str: ...

@final
class PyAccountUsageOutcome:
    """Account usage result paired with any terminal error."""

    @property
    def result(self) -> Optional[PyAccountUsage]: ...
    @property
    def error(self) -> Optional[PyError]: ...

@final
class PyClaudeAccountUsage:
    """Claude account usage report."""

    @property
    def report(self) -> str: ...
    @property
    def windows(self) -> List[PyClaudeAccountUsageWindow]: ...
    @property
    def raw(self) -> str: ...

@final
class PyClaudeAccountUsageWindow:
    """One Claude usage window."""

    @property
    def label(self) -> str: ...
    @property
    def used_percent(self) -> float: ...
    @property
    def resets_at(self) -> str: ...

@final
class PyClaudeAccountUsageOutcome:
    """Claude account usage paired with any terminal error."""

    @property
    def result(self) -> Optional[PyClaudeAccountUsage]: ...
    @property
    def error(self) -> Optional[PyError]: ...

@final
class PyRunEvent:
    """One multiplexed event from `run_many`."""

    @property
    def run_id(self) -> str: ...
    @property
    def index(self) -> int: ...
    @property
    def event(self) -> PyEvent: ...

@final
class PyGroupResult:
    """One result from `run_many`."""

    @property
    def index(self) -> int: ...
    @property
    def run_id(self) -> str: ...
    @property
    def result(self) -> Optional[PyRunResult]: ...
    @property
    def error(self) -> Optional[PyError]: ...

def get_account_usage(req: Optional[_AccountRequestLike] = None) -> PyAccountUsageOutcome: ...
def get_claude_account_usage(
    req: Optional[_AccountRequestLike] = None,
) -> PyClaudeAccountUsageOutcome: ...

# Private entry points of the `velquin` package (values as plain data); not in __all__.
def _value_state(value: object) -> Dict[str, Any]: ...
def _value_from_state(name: str, state: Dict[str, Any]) -> Any: ...
def _decode_lines(agent: str, lines: Sequence[str]) -> tuple[List[PyEvent], Optional[PyError]]: ...

# Private entry point of `velquin.ray` (outcomes sent without the events already streamed).
def _outcome_with_events(outcome: PyOutcome, events: Sequence[PyEvent]) -> PyOutcome: ...
def _group_result(index: int, outcome: PyOutcome, events: Sequence[PyEvent]) -> PyGroupResult: ...
# Private entry points of `velquin.ray` (many events in one compact buffer between machines).
def _pack_events(events: Sequence[PyEvent]) -> bytes: ...
def _unpack_events(data: bytes) -> List[PyEvent]: ...
