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
    def _converse(
        self,
        req: _RequestLike,
        on_permission: bool,
        permission_time_limit: float,
        keep_events: bool,
    ) -> Union[_Conversation, Session]: ...
    def _with_stop_leftovers(self, stop: bool) -> Runner: ...
    def _with_text_deltas(self, deltas: bool) -> Runner: ...
    def _with_max_buffered_bytes(self, bytes: int) -> Runner: ...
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
    def _lift_bound(self) -> None: ...

@final
class _Conversation:
    """A live conversation with an agent."""

    def _session(self) -> Session: ...
    def _send(self, text: str) -> Optional[str]: ...
    def _interrupt(self) -> Optional[str]: ...
    def _answer(self, id: str, allow: bool, reason: str) -> Optional[str]: ...
    def _questions(self) -> List[Dict[str, str]]: ...
    def _turns(self) -> List[Dict[str, Any]]: ...
    def cancel(self) -> None: ...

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

# The value classes: written by scripts/value_stubs.py from the module's field tables
# (python/src/value_fields.h). Change the tables, then run the script.

@final
class PyEvent:
    """One decoded agent event."""

    @property
    def type(self) -> str:
        """The event type: "thread.started", "item.completed", ... or the agent's own."""
    @property
    def run_id(self) -> str:
        """The id of the run the event belongs to ("" for a decoded transcript)."""
    @property
    def thread_id(self) -> str:
        """The agent's thread or session id, once announced."""
    @property
    def raw(self) -> str:
        """The whole output line the event was decoded from."""
    @property
    def item(self) -> Optional[PyItem]:
        """The item of an item.started or item.completed event, else None."""
    @property
    def usage(self) -> Optional[PyUsage]:
        """The token usage of a turn.completed or turn.failed event, else None."""
    @property
    def error(self) -> Optional[str]:
        """The failure text of a turn.failed or error event, else None."""

@final
class PyItem:
    """A typed projection of an agent item."""

    @property
    def id(self) -> str:
        """The item's id."""
    @property
    def type(self) -> str:
        """The item type: "agent_message", "command_execution", ... or the agent's own."""
    @property
    def status(self) -> str:
        """"in_progress", "completed", "failed", or "" when the agent gave none."""
    @property
    def text(self) -> str:
        """The text of a message or reasoning item."""
    @property
    def message(self) -> str:
        """The message of an error item."""
    @property
    def command(self) -> str:
        """The command line of a command_execution item."""
    @property
    def aggregated_output(self) -> str:
        """The output a command printed."""
    @property
    def exit_code(self) -> Optional[int]:
        """The exit code of a finished command, else None."""
    @property
    def raw(self) -> str:
        """The item's JSON as the agent sent it."""
    @property
    def changes(self) -> List[PyFileChange]:
        """The file edits of a file_change item."""
    @property
    def tool(self) -> str:
        """The tool a tool-call item used."""
    @property
    def sender_thread_id(self) -> str:
        """The thread that sent a collab_tool_call."""
    @property
    def receiver_thread_ids(self) -> List[str]:
        """The threads a collab_tool_call went to."""

@final
class PyModelUsage:
    """Per-model usage reported by an agent."""

    @property
    def input_tokens(self) -> int:
        """Input tokens of this model."""
    @property
    def output_tokens(self) -> int:
        """Output tokens of this model."""
    @property
    def cache_read_input_tokens(self) -> int:
        """Input tokens read from the cache."""
    @property
    def cache_creation_input_tokens(self) -> int:
        """Input tokens written to the cache."""
    @property
    def web_search_requests(self) -> int:
        """Web searches this model made."""
    @property
    def cost_usd(self) -> float:
        """Cost in US dollars."""
    @property
    def context_window(self) -> int:
        """The model's context window, in tokens."""
    @property
    def max_output_tokens(self) -> int:
        """The model's output limit, in tokens."""

@final
class PyUsage:
    """Token usage reported by an agent."""

    @property
    def input_tokens(self) -> int:
        """Input tokens."""
    @property
    def cached_input_tokens(self) -> int:
        """Input tokens served from the cache."""
    @property
    def cache_creation_input_tokens(self) -> int:
        """Input tokens written to the cache."""
    @property
    def output_tokens(self) -> int:
        """Output tokens."""
    @property
    def reasoning_output_tokens(self) -> int:
        """Output tokens spent on reasoning."""
    @property
    def total_tokens(self) -> int:
        """All tokens of the turn."""
    @property
    def total_cost_usd(self) -> float:
        """Cost in US dollars, when the agent reports it."""
    @property
    def model_usage(self) -> Dict[str, PyModelUsage]:
        """Usage per model name, when the agent reports it."""

@final
class PyFileChange:
    """One file edit inside a `file_change` item."""

    @property
    def path(self) -> str:
        """The edited file."""
    @property
    def kind(self) -> str:
        """"add", "delete" or "update"."""

@final
class PyRunResult:
    """Summary of a completed run."""

    @property
    def run_id(self) -> str:
        """The run's id ("" when no process was started)."""
    @property
    def thread_id(self) -> str:
        """The agent's thread or session id; resume it with Request.resume_id."""
    @property
    def final_message(self) -> str:
        """The text of the last completed agent_message item."""
    @property
    def usage(self) -> PyUsage:
        """The usage of the last completed or failed turn."""
    @property
    def events(self) -> List[PyEvent]:
        """Every event of the run, in order."""
    @property
    def stderr(self) -> str:
        """What the agent wrote to standard error (its last part when long)."""
    @property
    def started_at_ms(self) -> float:
        """When the run started, in milliseconds since the epoch (0 if never)."""
    @property
    def finished_at_ms(self) -> float:
        """When the run finished, in milliseconds since the epoch (0 if never started)."""

@final
class PyOutcome:
    """A run result paired with any terminal error."""

    @property
    def result(self) -> PyRunResult:
        """What the run produced, also when it failed."""
    @property
    def error(self) -> Optional[PyError]:
        """Why the run failed, or None."""

@final
class PyError:
    """A typed run error."""

    @property
    def kind(self) -> str:
        """The error kind: "exit", "decode", "process", ..."""
    @property
    def message(self) -> str:
        """The error's display text."""
    @property
    def code(self) -> Optional[int]:
        """The exit code of an "exit" error (-1: killed by a signal), else None."""
    @property
    def stderr(self) -> Optional[str]:
        """The agent's standard error for an "exit" error, else None."""
    @property
    def line(self) -> Optional[int]:
        """The number of the line that failed to decode, for a "decode" error, else None."""
    @property
    def reason(self) -> Optional[str]:
        """The agent's own reason for the failure, when it gave one: the error lines of its standard error, the errors of its result line, or the missing working directory; else None."""

@final
class PyAccountUsage:
    """Codex account limits and credits."""

    @property
    def account(self) -> Optional[PyAccountUsageAccount]:
        """The signed-in account, or None when it could not be read."""
    @property
    def token_usage(self) -> Optional[PyAccountTokenUsage]:
        """The account's token-usage summary, or None when it could not be read."""
    @property
    def rate_limits(self) -> PyAccountRateLimits:
        """The default rate-limit set."""
    @property
    def rate_limits_by_limit_id(self) -> Dict[str, PyAccountRateLimits]:
        """Every rate-limit set, by limit id."""
    @property
    def raw_rate_limits(self) -> str:
        """The rate-limit answer's JSON."""
    @property
    def raw_token_usage(self) -> Optional[str]:
        """The token-usage answer's JSON, or None."""
    @property
    def raw_account(self) -> Optional[str]:
        """The account answer's JSON, or None."""

@final
class PyAccountUsageAccount:
    """Authenticated account reported by Codex."""

    @property
    def type(self) -> str:
        """The kind of sign-in."""
    @property
    def email(self) -> str:
        """The account's e-mail address."""
    @property
    def plan_type(self) -> str:
        """The account's plan."""
    @property
    def requires_openai_auth(self) -> bool:
        """Whether the agent needs the user to sign in."""

@final
class PyAccountRateLimits:
    """One Codex rate-limit set."""

    @property
    def limit_id(self) -> str:
        """The limit's id."""
    @property
    def limit_name(self) -> str:
        """The limit's name."""
    @property
    def primary(self) -> Optional[PyAccountRateLimitWindow]:
        """The shorter usage window, or None."""
    @property
    def secondary(self) -> Optional[PyAccountRateLimitWindow]:
        """The longer usage window, or None."""
    @property
    def credits(self) -> Optional[PyAccountCredits]:
        """The credit balance, or None."""
    @property
    def individual_limit(self) -> Optional[PyAccountSpendLimit]:
        """The individual spend limit, or None."""
    @property
    def plan_type(self) -> str:
        """The plan these limits belong to."""
    @property
    def rate_limit_reached_type(self) -> str:
        """Which limit was reached, or ""."""

@final
class PyAccountRateLimitWindow:
    """One account usage window."""

    @property
    def used_percent(self) -> float:
        """How much of the window is used, in percent."""
    @property
    def window_duration_mins(self) -> int:
        """The window's length in minutes."""
    @property
    def resets_at(self) -> int:
        """When the window resets, in seconds since the epoch."""

@final
class PyAccountCredits:
    """Codex credit balance snapshot."""

    @property
    def has_credits(self) -> bool:
        """Whether the account has credits."""
    @property
    def unlimited(self) -> bool:
        """Whether the credits are unlimited."""
    @property
    def balance(self) -> Optional[str]:
        """The balance as the server wrote it, or None."""

@final
class PyAccountSpendLimit:
    """Individual spend or credit-control limit."""

    @property
    def limit(self) -> float:
        """The limit."""
    @property
    def used(self) -> float:
        """How much of it is used."""
    @property
    def remaining_percent(self) -> float:
        """How much is left, in percent."""
    @property
    def resets_at(self) -> int:
        """When the limit resets, in seconds since the epoch."""

@final
class PyAccountTokenUsage:
    """Account token-usage summary reported by Codex."""

    @property
    def summary(self) -> PyAccountTokenUsageSummary:
        """The aggregate figures."""
    @property
    def daily_usage_buckets(self) -> List[PyAccountTokenUsageDailyBucket]:
        """Tokens per day."""

@final
class PyAccountTokenUsageSummary:
    """Aggregate account token-usage metrics."""

    @property
    def lifetime_tokens(self) -> Optional[str]:
        """All tokens ever used, as the server wrote the number."""
    @property
    def peak_daily_tokens(self) -> Optional[str]:
        """The most tokens used in one day."""
    @property
    def longest_running_turn_sec(self) -> Optional[str]:
        """The longest turn, in seconds."""
    @property
    def current_streak_days(self) -> Optional[str]:
        """Days in a row with usage, up to today."""
    @property
    def longest_streak_days(self) -> Optional[str]:
        """The most days in a row with usage."""

@final
class PyAccountTokenUsageDailyBucket:
    """One daily account token-usage bucket."""

    @property
    def start_date(self) -> str:
        """The day."""
    @property
    def tokens(self) -> str:
        """Tokens used that day, as the server wrote the number."""

@final
class PyAccountUsageOutcome:
    """Account usage result paired with any terminal error."""

    @property
    def result(self) -> Optional[PyAccountUsage]:
        """The usage, or None when the query failed."""
    @property
    def error(self) -> Optional[PyError]:
        """Why the query failed, or None."""

@final
class PyClaudeAccountUsage:
    """Claude account usage report."""

    @property
    def report(self) -> str:
        """The usage report text."""
    @property
    def windows(self) -> List[PyClaudeAccountUsageWindow]:
        """The usage windows read from the report."""
    @property
    def raw(self) -> str:
        """The whole answer."""

@final
class PyClaudeAccountUsageWindow:
    """One Claude usage window."""

    @property
    def label(self) -> str:
        """The window's name ("Current session", ...)."""
    @property
    def used_percent(self) -> float:
        """How much of the window is used, in percent."""
    @property
    def resets_at(self) -> str:
        """When the window resets, as the report words it, or ""."""

@final
class PyClaudeAccountUsageOutcome:
    """Claude account usage paired with any terminal error."""

    @property
    def result(self) -> Optional[PyClaudeAccountUsage]:
        """The usage, or None when the query failed."""
    @property
    def error(self) -> Optional[PyError]:
        """Why the query failed, or None."""

@final
class PyRunEvent:
    """One multiplexed event from `run_many`."""

    @property
    def run_id(self) -> str:
        """The id of the run the event belongs to."""
    @property
    def index(self) -> int:
        """The position of the run's request in the list given to run_many."""
    @property
    def event(self) -> PyEvent:
        """The event."""

@final
class PyGroupResult:
    """One result from `run_many`."""

    @property
    def index(self) -> int:
        """The position of the request in the list given to run_many."""
    @property
    def run_id(self) -> str:
        """The run's id ("" when no process was started)."""
    @property
    def result(self) -> Optional[PyRunResult]:
        """What the run produced, or None when it never started."""
    @property
    def error(self) -> Optional[PyError]:
        """Why the run failed, or None."""

# End of the value classes written by scripts/value_stubs.py.

def get_account_usage(req: Optional[_AccountRequestLike] = None) -> PyAccountUsageOutcome: ...
def get_claude_account_usage(
    req: Optional[_AccountRequestLike] = None,
) -> PyClaudeAccountUsageOutcome: ...

# Private entry points of the `velquin` package (values as plain data); not in __all__.
def _value_state(value: object) -> Dict[str, Any]: ...
def _value_from_state(name: str, state: Dict[str, Any]) -> Any: ...
def _decode_lines(agent: str, lines: Sequence[str]) -> tuple[List[PyEvent], Optional[PyError]]: ...
def _error_fields(error: PyError) -> Dict[str, Any]: ...
def _closed_sets() -> Dict[str, Tuple[str, ...]]: ...

# Private entry point of `velquin.ray` (outcomes sent without the events already streamed).
def _outcome_with_events(outcome: PyOutcome, events: Sequence[PyEvent]) -> PyOutcome: ...
def _group_result(index: int, outcome: PyOutcome, events: Sequence[PyEvent]) -> PyGroupResult: ...
# Private entry points of `velquin.ray` (many events in one compact buffer between machines).
def _pack_events(events: Sequence[PyEvent]) -> bytes: ...
def _unpack_events(data: bytes) -> List[PyEvent]: ...
