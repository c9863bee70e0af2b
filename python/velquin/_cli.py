"""The ``velquin`` command (also ``python -m velquin``): run an agent with live output,
run a batch from a JSONL file, query account usage, decode a saved transcript.

Exit status: 0 when everything succeeded, 1 when a run, query or decoded turn ended with
an error (its message, once, on standard error), 2 for bad arguments or input files, 130
when interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import _velquin
import velquin
from velquin import _checks
from velquin._render import Printer, account_lines, usage_text
from velquin._requests import native_request


class UsageError(Exception):
    """A mistake in the command line or its input files; exit status 2."""


# ---- Helpers ---------------------------------------------------------------------------

def _print_json(value: Any) -> None:
    print(json.dumps(velquin.to_dict(value), ensure_ascii=False), flush=True)


# The native module's display texts of some errors start with the program's name already.
_OWN_PREFIX = "velquin: "


def _fail(message: str) -> None:
    if message.startswith(_OWN_PREFIX):
        message = message[len(_OWN_PREFIX):]
    print(f"{_OWN_PREFIX}{message}", file=sys.stderr, flush=True)


def _with_reason(text: str, error: Any) -> str:
    """``text``, then the agent's own reason for ``error`` when it carries one that the
    text does not show yet."""
    reason = getattr(error, "reason", None)
    if reason and reason not in text:
        return f"{text}\nreason: {reason}"
    return text


def _runner(args: argparse.Namespace) -> velquin.Runner:
    try:
        return velquin.Runner(executable=args.executable, agent=args.agent)
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None


def _checked(request: Any, where: str = "") -> Any:
    """The request as a run takes it, checked: a refusal is a usage error (exit 2)."""
    try:
        _checks.check_request(request)
        return native_request(request)
    except (TypeError, ValueError) as error:
        raise UsageError(f"{where}{error}") from None


def _prompt(args: argparse.Namespace) -> str:
    if args.prompt is not None and args.prompt != "-":
        prompt = str(args.prompt)
    elif sys.stdin is None or sys.stdin.isatty():
        prompt = ""
    else:
        prompt = sys.stdin.read()
    if not prompt.strip():
        raise UsageError("give a prompt, or pipe one into standard input")
    return prompt


def _pairs(values: Sequence[str], option: str) -> List[Tuple[str, str]]:
    """``NAME=VALUE`` texts as pairs; a text without '=' or with nothing before it is a
    usage error naming the option."""
    pairs = []
    for value in values:
        name, sep, rest = value.partition("=")
        if not sep or not name:
            raise UsageError(f"{option} takes NAME=VALUE, not {value!r}")
        pairs.append((name, rest))
    return pairs


def _split_list(values: Sequence[str]) -> List[str]:
    """Repeated options, each possibly a comma-separated list."""
    return [part.strip() for value in values for part in value.split(",") if part.strip()]


def _output_schema(value: Optional[str]) -> Optional[str]:
    """``--output-schema``: JSON text when it starts with '{', else a file holding it."""
    if value is None or value.lstrip().startswith("{"):
        return value
    try:
        return Path(value).read_text(encoding="utf-8")
    except OSError as error:
        raise UsageError(f"cannot read the output schema {value}: {error.strerror}") from None


def _request_from_args(args: argparse.Namespace) -> Any:
    return _checked(velquin.Request(
        prompt=_prompt(args), dir=args.dir, add_dirs=list(args.add_dir), images=list(args.image),
        model=args.model, sandbox=args.sandbox, approval=args.approval,
        permission_mode=args.permission_mode, persistent=args.persistent,
        resume_id=args.resume, output_schema=_output_schema(args.output_schema),
        allowed_tools=_split_list(args.allowed_tools),
        env=dict(_pairs(args.env, "--env")) or None,
        config=[velquin.ConfigOverride(key, value) for key, value in _pairs(args.config, "-c")]))


def _requests_from_file(path: Path) -> List[velquin.Request]:
    """One request per non-blank line: a JSON object of Request fields, or a string
    (the prompt)."""
    requests = []
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        where = f"{path}:{number}: "
        try:
            data = json.loads(line)
            fields = {"prompt": data} if isinstance(data, str) else data
            request = velquin.from_dict(velquin.Request, fields)
        except (json.JSONDecodeError, TypeError, ValueError) as error:
            raise UsageError(f"{where}{error}") from None
        requests.append(_checked(request, where))
    if not requests:
        raise UsageError(f"{path} holds no requests")
    return requests


# ---- run ---------------------------------------------------------------------------------

# The command line shows each event as it comes; outcomes need not keep them as well.

def _run_one(args: argparse.Namespace, printer: Printer) -> int:
    request = _request_from_args(args)
    try:
        with _runner(args).start(request, timeout=args.timeout, keep_events=False) as session:
            for event in session:
                if args.json:
                    _print_json(event)
                else:
                    printer.event(event)
            outcome = session.wait()
    except velquin.RunTimeout as timeout:
        _fail(str(timeout))
        if args.json and timeout.outcome is not None:
            _print_json(timeout.outcome)
        return 1
    if args.json:
        _print_json(outcome)  # the last line: velquin.from_dict(velquin.PyOutcome, ...) reads it
    if outcome.error is not None:
        _fail(_with_reason(str(velquin.exception_for(outcome.error, outcome)), outcome.error))
        return 1
    return 0


class _Progress:
    """Counts finished runs: a rich progress bar on a terminal, else a line per run on
    standard error."""

    def __init__(self, total: int, use_rich: bool) -> None:
        self.total, self.done = total, 0
        self._bar: Any = None
        if use_rich:
            try:
                from rich.progress import Progress
            except ImportError:
                return
            self._bar = Progress(transient=False)
            self._task = self._bar.add_task("runs", total=total)
            self._bar.start()

    def finished(self, index: int, outcome: _velquin.PyGroupResult) -> None:
        self.done += 1
        status = "ok" if outcome.error is None else f"{outcome.error.kind}: {outcome.error.message}"
        if self._bar is not None:
            self._bar.update(self._task, advance=1)
            self._bar.console.print(f"[{self.done}/{self.total}] #{index} {status}", highlight=False)
        else:
            print(f"[{self.done}/{self.total}] #{index} {status}", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.stop()


def _run_many(args: argparse.Namespace, printer: Printer) -> int:
    requests = _requests_from_file(Path(args.many))
    progress = _Progress(len(requests), use_rich=printer.rich and not args.json)
    outcomes: Dict[int, _velquin.PyGroupResult] = {}
    timed_out = None
    try:
        with _runner(args).run_many(requests, args.max_concurrent, keep_events=False,
                                    timeout=args.timeout, report_finished=True) as group:
            for item in group:
                if isinstance(item, velquin.RunFinished):
                    outcomes[item.index] = item.outcome
                    progress.finished(item.index, item.outcome)
                    if args.json:  # velquin.from_dict(velquin.PyGroupResult, ...) reads "outcome"
                        print(json.dumps({"index": item.index,
                                          "outcome": velquin.to_dict(item.outcome)},
                                         ensure_ascii=False), flush=True)
                elif args.json:
                    print(json.dumps({"index": item.index, "run_id": item.run_id,
                                      "event": velquin.to_dict(item.event)}, ensure_ascii=False),
                          flush=True)
    except velquin.RunTimeout as timeout:
        timed_out = timeout
        for result in timeout.outcomes or ():
            outcomes.setdefault(result.index, result)
    finally:
        progress.close()
    if timed_out is not None:
        _fail(str(timed_out))
    if not args.json:
        for index in sorted(outcomes):
            outcome = outcomes[index]
            if outcome.error is None and outcome.result is not None:
                printer.line("done", f"#{index} {usage_text(outcome.result.usage)}: "
                                     f"{outcome.result.final_message.strip()[:200]}")
            elif outcome.error is not None:
                reason = getattr(outcome.error, "reason", None)
                printer.line("failed", f"#{index} {outcome.error.message}"
                                       + (f" ({reason})" if reason else ""))
    failed = timed_out is not None or any(o.error is not None for o in outcomes.values())
    return 1 if failed else 0


def _cmd_run(args: argparse.Namespace) -> int:
    printer = Printer()
    if args.many:
        if args.prompt is not None:
            raise UsageError("give either a prompt or --many, not both")
        return _run_many(args, printer)
    return _run_one(args, printer)


# ---- usage -------------------------------------------------------------------------------

def _cmd_usage(args: argparse.Namespace) -> int:
    queries: Dict[str, Callable[[], Any]] = {}
    if args.agent in (None, "codex"):
        queries["codex"] = lambda: velquin.get_account_usage(velquin.AccountUsageRequest(
            executable=args.executable, timeout=args.timeout))
    if args.agent in (None, "claude"):
        queries["claude"] = lambda: velquin.get_claude_account_usage(
            velquin.ClaudeAccountUsageRequest(executable=args.executable, timeout=args.timeout))
    outcomes = {name: query() for name, query in queries.items()}
    if args.json:
        _print_json(outcomes)
    else:
        printer = Printer()
        for name, outcome in outcomes.items():
            if outcome.error is None:
                account_lines(name, outcome, printer.line)
    # Each failure once, on standard error (the JSON above has it too).
    failed = [name for name, outcome in outcomes.items() if outcome.error is not None]
    for name in failed:
        error = outcomes[name].error
        _fail(_with_reason(f"{name} account usage: {error.message}", error))
    return 1 if failed else 0


# ---- decode ------------------------------------------------------------------------------

def _cmd_decode(args: argparse.Namespace) -> int:
    path = Path(args.file)
    try:
        # Undecodable bytes become U+FFFD, as a run's lossy reading would show them.
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    except OSError as failure:
        raise UsageError(f"cannot read {path}: {failure.strerror}") from None
    events, error = _velquin._decode_lines(args.agent, lines)
    printer = Printer()
    for event in events:
        if args.json:
            _print_json(event)
        else:
            printer.event(event)
    if error is not None:
        _fail(_with_reason(f"{path}: {error.message}", error))
        return 1
    # A transcript of a failed turn fails as the run that wrote it did.
    failed = [event for event in events if event.type == "turn.failed"]
    if failed:
        _fail(f"{path}: {args.agent} turn failed: {failed[-1].error or 'no reason given'}")
        return 1
    return 0


# ---- The parser ------------------------------------------------------------------------

_RUN_EXAMPLES = """examples:
  velquin run "Summarise README.md"
  git diff | velquin run --agent claude --allowed-tools Read,Grep
  velquin run "List the TODOs" --json --timeout 300 > events.jsonl
  velquin run "Name the files" --output-schema schema.json --env HOME=/tmp/agent-home
  velquin run "..." -c model_reasoning_effort=high
  velquin run --many batch.jsonl --max-concurrent 4
"""

_USAGE_EXAMPLES = """examples:
  velquin usage
  velquin usage --agent claude --json
"""

_DECODE_EXAMPLES = """examples:
  velquin decode saved.jsonl --agent claude
  velquin decode saved.jsonl --agent codex --json
"""


def _positive_int(text: str) -> int:
    try:
        number = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if number < 1:
        raise argparse.ArgumentTypeError(f"{number} is not a positive number (at least 1)")
    return number


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return seconds


def _subcommand(commands: Any, name: str, help_text: str, examples: str) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = commands.add_parser(
        name, help=help_text, description=help_text[0].upper() + help_text[1:] + ".",
        epilog=examples, formatter_class=argparse.RawDescriptionHelpFormatter)
    return parser


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velquin", description="Drive command-line coding agents.",
        epilog="exit status: 0 ok, 1 a run, query or decoded turn failed, 2 bad arguments, "
               "130 interrupted.\n\n" + _RUN_EXAMPLES + "".join(
                   examples.split("\n", 1)[1] for examples in (_USAGE_EXAMPLES, _DECODE_EXAMPLES)),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"velquin {velquin.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = _subcommand(commands, "run", "run an agent and show its events as they come",
                      _RUN_EXAMPLES)
    run.add_argument("prompt", nargs="?", help="the prompt ('-' or none: standard input)")
    run.add_argument("--agent", choices=_checks.AGENTS, help="the agent (default codex)")
    run.add_argument("--executable", help="the agent's program (default: the agent's name on PATH)")
    run.add_argument("--dir", help="the agent's working directory")
    run.add_argument("--add-dir", action="append", default=[], help="another writable directory")
    run.add_argument("--image", action="append", default=[], help="an image to attach")
    run.add_argument("--model", help="the model")
    run.add_argument("--sandbox", choices=_checks.SANDBOX_MODES)
    run.add_argument("--approval", choices=_checks.APPROVAL_POLICIES)
    run.add_argument("--permission-mode", choices=_checks.PERMISSION_MODES)
    run.add_argument("--allowed-tools", action="append", default=[], metavar="TOOLS",
                     help="tools the agent may use without asking (comma-separated; repeatable)")
    run.add_argument("--output-schema", metavar="FILE_OR_JSON",
                     help="a JSON Schema the final message must follow: a file, or JSON text")
    run.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                     help="a variable laid over the agent's environment (repeatable)")
    run.add_argument("-c", "--config", action="append", default=[], metavar="KEY=VALUE",
                     help="an agent configuration override (repeatable)")
    run.add_argument("--timeout", type=_seconds, metavar="SECONDS",
                     help="cancel the run (or the whole --many batch) after this long; exit 1")
    run.add_argument("--persistent", action="store_true", help="keep the session for resuming")
    run.add_argument("--resume", metavar="ID", help="resume the session with this id")
    run.add_argument("--json", action="store_true",
                     help="print events as JSON lines, then the outcome as the last line")
    run.add_argument("--many", metavar="FILE.jsonl",
                     help="run every request of a JSONL file (Request fields, or a prompt string)")
    run.add_argument("--max-concurrent", type=_positive_int, default=4, metavar="N",
                     help="runs at a time with --many (default 4)")
    run.set_defaults(handler=_cmd_run, parser=run)

    usage = _subcommand(commands, "usage", "show account usage of Codex and Claude Code",
                        _USAGE_EXAMPLES)
    usage.add_argument("--agent", choices=("codex", "claude"), help="only this agent's account")
    usage.add_argument("--executable", help="the agent's program")
    usage.add_argument("--timeout", type=_seconds, help="seconds to wait for answers")
    usage.add_argument("--json", action="store_true", help="print the outcomes as JSON")
    usage.set_defaults(handler=_cmd_usage, parser=usage)

    decode = _subcommand(commands, "decode", "decode a saved agent transcript (JSON lines)",
                         _DECODE_EXAMPLES)
    decode.add_argument("file", help="the transcript: the agent's standard output, saved")
    decode.add_argument("--agent", choices=_checks.AGENTS, required=True)
    decode.add_argument("--json", action="store_true", help="print events as JSON lines")
    decode.set_defaults(handler=_cmd_decode, parser=decode)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "executable", None) is not None and args.command == "usage" and args.agent is None:
        args.parser.error("--executable needs --agent: the two account queries run different programs")
    try:
        return int(args.handler(args))
    except UsageError as error:
        args.parser.error(str(error))  # the subcommand's usage line, then the message
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 1
    return 0
