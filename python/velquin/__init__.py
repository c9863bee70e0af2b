"""Drive command-line coding agents as child processes.

The value classes and account queries of the native ``_velquin`` module are re-exported
here; ``Runner``, ``Session`` and ``Group`` are this package's own (time limits, Ctrl-C
handling, context managers). ``Request`` and ``ConfigOverride`` are ready-made request
objects: any object with the same attributes works as well.
"""

from importlib import metadata as _metadata

from _velquin import PanicException  # raised only for internal failures
from _velquin import (PyAccountCredits, PyAccountRateLimits, PyAccountRateLimitWindow,
                      PyAccountSpendLimit, PyAccountTokenUsage, PyAccountTokenUsageDailyBucket,
                      PyAccountTokenUsageSummary, PyAccountUsage, PyAccountUsageAccount,
                      PyAccountUsageOutcome, PyClaudeAccountUsage, PyClaudeAccountUsageOutcome,
                      PyClaudeAccountUsageWindow, PyError, PyEvent, PyFileChange, PyGroupResult,
                      PyItem, PyModelUsage, PyOutcome, PyRunEvent, PyRunResult, PyUsage)

from velquin import types
from velquin._account import (AccountUsageRequest, ClaudeAccountUsageRequest, get_account_usage,
                             get_claude_account_usage)
from velquin._errors import (AgentError, AgentExited, AgentNotFound, AgentReportedError,
                             Cancelled, ClaudeError, CodexError, DecodeError, GrokError,
                             InvalidRequest, ProcessError, PromptRequired, exception_for,
                             raise_for_error)
from velquin._options import RunnerOptions
from velquin._requests import ConfigOverride, Request, structured_answer
from velquin._conversation import (Allow, ConversationError, Deny, PermissionRequest,
                                   Turn)
from velquin._runner import Conversation, Group, RunFinished, Runner, Session
from velquin._timeouts import RunTimeout
from velquin._values import from_dict, to_dict

try:
    __version__ = _metadata.version("velquin")
except _metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

# The native module's names first, in its order; then the package's own.
__all__ = [
    "Runner", "Session", "Group", "PyEvent", "PyItem", "PyModelUsage", "PyUsage",
    "PyFileChange", "PyRunResult", "PyOutcome", "PyError", "PyAccountUsage",
    "PyAccountUsageAccount", "PyAccountRateLimits", "PyAccountRateLimitWindow",
    "PyAccountCredits", "PyAccountSpendLimit", "PyAccountTokenUsage",
    "PyAccountTokenUsageSummary", "PyAccountTokenUsageDailyBucket", "PyAccountUsageOutcome",
    "PyClaudeAccountUsage", "PyClaudeAccountUsageWindow", "PyClaudeAccountUsageOutcome",
    "PyRunEvent", "PyGroupResult", "get_account_usage", "get_claude_account_usage",
    "to_dict", "from_dict",
    "raise_for_error", "exception_for", "AgentError", "PromptRequired", "InvalidRequest",
    "AgentExited", "DecodeError", "AgentReportedError", "CodexError", "ClaudeError",
    "GrokError", "Cancelled", "ProcessError", "AgentNotFound",
    "AccountUsageRequest", "ClaudeAccountUsageRequest",
    "RunnerOptions", "RunTimeout", "RunFinished", "PanicException", "types",
    "Conversation", "ConversationError", "PermissionRequest", "Allow", "Deny", "Turn",
    "Request", "ConfigOverride", "structured_answer",
]
