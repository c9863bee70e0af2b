"""What a caller sees of the module without running anything: names, order,
docstrings, signatures and the read-only, copy-on-read nature of the value classes."""

from __future__ import annotations

import inspect

import pytest

import _velquin
import velquin

RUN_CLASSES = [
    "Runner", "Session", "Group", "PyEvent", "PyItem", "PyModelUsage", "PyUsage",
    "PyFileChange", "PyRunResult", "PyOutcome", "PyError",
]
ACCOUNT_CLASSES = [
    "PyAccountUsage", "PyAccountUsageAccount", "PyAccountRateLimits",
    "PyAccountRateLimitWindow", "PyAccountCredits", "PyAccountSpendLimit",
    "PyAccountTokenUsage", "PyAccountTokenUsageSummary", "PyAccountTokenUsageDailyBucket",
    "PyAccountUsageOutcome", "PyClaudeAccountUsage", "PyClaudeAccountUsageWindow",
    "PyClaudeAccountUsageOutcome",
]
GROUP_CLASSES = ["PyRunEvent", "PyGroupResult"]
FUNCTIONS = ["get_account_usage", "get_claude_account_usage"]
ACCOUNT_READY = hasattr(_velquin, "get_account_usage")

CLASS_DOCS = {
    "Runner": "Starts selected-agent processes with safe automation defaults.",
    "Session": "A running selected-agent process. Iterate it for events; call `wait()` for "
               "the\nfinal outcome.",
    "Group": "A batch of running selected-agent processes.",
    "PyEvent": "One decoded agent event.",
    "PyItem": "A typed projection of an agent item.",
    "PyModelUsage": "Per-model usage reported by an agent.",
    "PyUsage": "Token usage reported by an agent.",
    "PyFileChange": "One file edit inside a `file_change` item.",
    "PyRunResult": "Summary of a completed run.",
    "PyOutcome": "A run result paired with any terminal error.",
    "PyError": "A typed run error.",
    "PyRunEvent": "One multiplexed event from `run_many`.",
    "PyGroupResult": "One result from `run_many`.",
}

METHODS = [
    ("Runner", "run", "($self, req)", "Runs one process to completion and returns its outcome."),
    ("Runner", "start", "($self, req)", "Launches one process and returns a [`Session`]."),
    ("Runner", "run_many", "($self, reqs, max_concurrent=None, event_buffer=None)",
     "Launches many processes with bounded concurrency."),
    ("Session", "next_event", "($self)",
     "Awaits the next event, or `None` once the stream closes."),
    ("Session", "wait", "($self)", "Waits for the process to exit and returns its outcome."),
    ("Session", "thread_id", "($self)", "The agent thread or session id once known."),
    ("Session", "cancel", "($self)", "Stops the child process."),
    ("Group", "next_event", "($self)",
     "Awaits the next multiplexed event, or `None` once every run finishes."),
    ("Group", "wait", "($self)", "Returns every run result."),
    ("Group", "cancel", "($self)", "Stops all active and pending runs."),
]

PROPERTIES = {
    "Session": ["id"],
    "PyEvent": ["type", "run_id", "thread_id", "raw", "item", "usage", "error"],
    "PyItem": ["id", "type", "status", "text", "message", "command", "aggregated_output",
               "exit_code", "raw", "changes", "tool", "sender_thread_id", "receiver_thread_ids"],
    "PyModelUsage": ["input_tokens", "output_tokens", "cache_read_input_tokens",
                     "cache_creation_input_tokens", "web_search_requests", "cost_usd",
                     "context_window", "max_output_tokens"],
    "PyUsage": ["input_tokens", "cached_input_tokens", "cache_creation_input_tokens",
                "output_tokens", "reasoning_output_tokens", "total_tokens", "total_cost_usd",
                "model_usage"],
    "PyFileChange": ["path", "kind"],
    "PyRunResult": ["run_id", "thread_id", "final_message", "usage", "events", "stderr",
                    "started_at_ms", "finished_at_ms"],
    "PyOutcome": ["result", "error"],
    "PyError": ["kind", "message", "code", "stderr", "line", "reason"],
    "PyRunEvent": ["run_id", "index", "event"],
    "PyGroupResult": ["index", "run_id", "result", "error"],
}


def test_module_docstring_and_all_order():
    assert _velquin.__doc__ == "The native `_velquin` extension module."
    expected = RUN_CLASSES + (ACCOUNT_CLASSES if ACCOUNT_READY else []) + GROUP_CLASSES
    expected += FUNCTIONS if ACCOUNT_READY else []
    assert _velquin.__all__ == expected
    for name in expected:
        assert hasattr(_velquin, name)
    if ACCOUNT_READY:
        assert len(_velquin.__all__) == 28


# The package wraps these three in classes of its own (time limits, Ctrl-C, context
# managers); every other native name is re-exported as is.
# The account queries are wrapped for their docstrings (the native ones have none).
WRAPPED = {"Runner", "Session", "Group", "get_account_usage", "get_claude_account_usage"}


def test_package_reexports_everything():
    for name in _velquin.__all__:
        if name in WRAPPED:
            assert getattr(velquin, name) is not getattr(_velquin, name)
            assert getattr(velquin, name).__module__.startswith("velquin")
        else:
            assert getattr(velquin, name) is getattr(_velquin, name)
    assert velquin.__all__[:len(_velquin.__all__)] == _velquin.__all__
    assert velquin.__all__[-3:] == ["Request", "ConfigOverride", "structured_answer"]


def test_the_package_namespace_holds_only_its_public_names():
    # Submodules a program imported become attributes of the package as well.
    submodules = {"aio", "ray"}
    public = {name for name in vars(velquin) if not name.startswith("_")} - submodules
    assert public == set(velquin.__all__)
    assert len(velquin.__all__) == len(set(velquin.__all__))


@pytest.mark.parametrize("name, doc", CLASS_DOCS.items())
def test_class_docstrings(name, doc):
    assert getattr(_velquin, name).__doc__ == doc


@pytest.mark.parametrize("cls, method, signature, doc", METHODS)
def test_method_signatures_and_docstrings(cls, method, signature, doc):
    function = getattr(getattr(_velquin, cls), method)
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc


def test_runner_signature_keeps_every_parameter():
    names = ["executable", "env", "event_buffer", "stderr_limit", "scan_max_bytes",
             "default_sandbox", "default_approval", "agent"]
    parameters = inspect.signature(_velquin.Runner).parameters
    assert list(parameters) == names
    assert all(p.default is None for p in parameters.values())
    assert str(inspect.signature(_velquin.Runner.run_many)) == (
        "(self, /, reqs, max_concurrent=None, event_buffer=None)")


def test_session_id_property_docstring():
    assert _velquin.Session.id.__doc__ == "The wrapper-assigned run id."


NOT_INSTANTIABLE = [n for n in _velquin.__all__
                    if isinstance(getattr(_velquin, n), type) and n != "Runner"
                    and not issubclass(getattr(_velquin, n), BaseException)]


@pytest.mark.parametrize("name", NOT_INSTANTIABLE)
def test_only_runner_is_instantiable(name):
    cls = getattr(_velquin, name)
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()
    # __new__ alone made an empty object whose first property read crashed the process.
    with pytest.raises(TypeError, match="No constructor defined"):
        cls.__new__(cls)


@pytest.mark.parametrize("cls, properties", PROPERTIES.items())
def test_properties_are_read_only_and_in_order(cls, properties):
    klass = getattr(_velquin, cls)
    declared = [n for n, v in vars(klass).items() if isinstance(v, property)]
    assert declared == properties
    for name in properties:
        assert getattr(klass, name).fset is None


def test_panic_exception_is_not_an_ordinary_exception():
    assert issubclass(_velquin.PanicException, BaseException)
    assert not issubclass(_velquin.PanicException, Exception)
    assert "PanicException" not in _velquin.__all__


def test_request_defaults():
    request = velquin.Request()
    assert request.prompt == "" and request.stdin is None and request.env is None
    assert request.add_dirs == [] and request.add_dirs is not velquin.Request().add_dirs
    assert request.strict_config is False and request.resume_all is False
    assert request.text_deltas is False
    assert [f for f in vars(request)][0] == "prompt" and len(vars(request)) == 30
