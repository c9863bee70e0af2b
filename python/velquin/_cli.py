"""The ``velquin`` command (also ``python -m velquin``): run an agent with live output,
run a batch from a JSONL file, query account usage, decode a saved transcript.

Exit status: 0 when everything succeeded, 1 when a run or query ended with an error
(its message on standard error), 2 for bad arguments.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence

import _velquin
import velquin
from velquin import _checks
from velquin._render import Printer, account_lines, usage_text


class UsageError(Exception):
    """A mistake in the command line or its input files; exit status 2."""


# ---- Helpers ---------------------------------------------------------------------------

def _print_json(value: Any) -> None:
    print(json.dumps(velquin.to_dict(value), ensure_ascii=False), flush=True)


def _fail(message: str) -> None:
    print(f"velquin: {message}", file=sys.stderr, flush=True)


def _runner(args: argparse.Namespace) -> velquin.Runner:
    try:
        return velquin.Runner(executable=args.executable, agent=args.agent)
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None


def _checked(request: velquin.Request, where: str = "") -> velquin.Request:
    try:
        _checks.check_request(request)
    except (TypeError, ValueError) as error:
        raise UsageError(f"{where}{error}") from None
    return request


def _prompt(args: argparse.Namespace) -> str:
    if args.prompt is not None and args.prompt != "-":
        return str(args.prompt)
    if sys.stdin.isatty():
        raise UsageError("give a prompt, or pipe one into standard input")
    return sys.stdin.read()


def _request_from_args(args: argparse.Namespace) -> velquin.Request:
    return _checked(velquin.Request(
        prompt=_prompt(args), dir=args.dir, add_dirs=list(args.add_dir), images=list(args.image),
        model=args.model, sandbox=args.sandbox, approval=args.approval,
        permission_mode=args.permission_mode, persistent=args.persistent,
        resume_id=args.resume))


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
    session = _runner(args).start(_request_from_args(args), keep_events=False)
    for event in session:
        if args.json:
            _print_json(event)
        else:
            printer.event(event)
    outcome = session.wait()
    if outcome.error is not None:
        _fail(str(velquin.exception_for(outcome.error, outcome)))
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
    try:
        with _runner(args).run_many(requests, max(1, args.max_concurrent), keep_events=False,
                                    report_finished=True) as group:
            for item in group:
                if isinstance(item, velquin.RunFinished):
                    outcomes[item.index] = item.outcome
                    progress.finished(item.index, item.outcome)
                elif args.json:
                    print(json.dumps({"index": item.index, "run_id": item.run_id,
                                      "event": velquin.to_dict(item.event)}, ensure_ascii=False),
                          flush=True)
    finally:
        progress.close()
    if not args.json:
        for index in sorted(outcomes):
            outcome = outcomes[index]
            if outcome.error is None and outcome.result is not None:
                printer.line("done", f"#{index} {usage_text(outcome.result.usage)}: "
                                     f"{outcome.result.final_message.strip()[:200]}")
            elif outcome.error is not None:
                printer.line("failed", f"#{index} {outcome.error.message}")
    return 1 if any(o.error is not None for o in outcomes.values()) else 0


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
            account_lines(name, outcome, printer.line)
    failed = [name for name, outcome in outcomes.items() if outcome.error is not None]
    for name in failed:
        _fail(f"{name} account usage: {outcomes[name].error.message}")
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
        _fail(f"{path}: {error.message}")
        return 1
    return 0


# ---- The parser ------------------------------------------------------------------------

def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velquin", description="Drive command-line coding agents.")
    parser.add_argument("--version", action="version", version=f"velquin {velquin.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", help="run an agent and show its events as they come")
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
    run.add_argument("--persistent", action="store_true", help="keep the session for resuming")
    run.add_argument("--resume", metavar="ID", help="resume the session with this id")
    run.add_argument("--json", action="store_true", help="print events as JSON lines")
    run.add_argument("--many", metavar="FILE.jsonl",
                     help="run every request of a JSONL file (Request fields, or a prompt string)")
    run.add_argument("--max-concurrent", type=int, default=4, metavar="N",
                     help="runs at a time with --many (default 4)")
    run.set_defaults(handler=_cmd_run)

    usage = commands.add_parser("usage", help="show account usage of Codex and Claude Code")
    usage.add_argument("--agent", choices=("codex", "claude"), help="only this agent's account")
    usage.add_argument("--executable", help="the agent's program")
    usage.add_argument("--timeout", type=float, help="seconds to wait for answers")
    usage.add_argument("--json", action="store_true", help="print the outcomes as JSON")
    usage.set_defaults(handler=_cmd_usage)

    decode = commands.add_parser("decode", help="decode a saved agent transcript (JSON lines)")
    decode.add_argument("file", help="the transcript: the agent's standard output, saved")
    decode.add_argument("--agent", choices=_checks.AGENTS, required=True)
    decode.add_argument("--json", action="store_true", help="print events as JSON lines")
    decode.set_defaults(handler=_cmd_decode)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if getattr(args, "executable", None) is not None and args.command == "usage" and args.agent is None:
        parser.error("--executable needs --agent: the two account queries run different programs")
    try:
        return int(args.handler(args))
    except UsageError as error:
        parser.error(str(error))
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return 1
    return 0
