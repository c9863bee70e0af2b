"""Rendering of events and account usage for the command line: one short line per event,
coloured with rich when the output is a terminal and rich is installed, plain otherwise."""

from __future__ import annotations

import sys
from typing import Any, Callable, Optional, TextIO, Tuple

import _velquin

# (tag, style) per event or item type; the tag starts each line.
_STYLES = {
    "thread": "dim", "turn": "dim", "message": "bold", "thinking": "italic dim",
    "command": "cyan", "change": "magenta", "tool": "blue", "usage": "green",
    "failed": "bold red", "error": "bold red", "item": "", "event": "dim",
}
_TEXT_LIMIT = 400


def _short(text: str, limit: int = _TEXT_LIMIT) -> str:
    text = text.strip()
    return text if len(text) <= limit else text[:limit] + f"… ({len(text)} chars)"


def usage_text(usage: _velquin.PyUsage) -> str:
    text = (f"{usage.total_tokens} tokens (input {usage.input_tokens}, "
            f"output {usage.output_tokens})")
    if usage.total_cost_usd:
        text += f", ${usage.total_cost_usd:.4f}"
    return text


def _item_line(item: _velquin.PyItem, started: bool) -> Optional[Tuple[str, str]]:
    kind = item.type
    if started:
        # Only long-running items are worth a line when they start.
        return ("command", f"$ {item.command} …") if kind == "command_execution" else None
    if kind == "agent_message":
        return "message", _short(item.text)
    if kind == "reasoning":
        return "thinking", _short(item.text)
    if kind == "command_execution":
        status = f" (exit {item.exit_code})" if item.exit_code is not None else ""
        return "command", f"$ {_short(item.command, 200)}{status}"
    if kind == "file_change":
        return "change", ", ".join(f"{c.kind} {c.path}" for c in item.changes)
    if kind in ("mcp_tool_call", "tool_call", "collab_tool_call", "web_search"):
        return "tool", f"{kind} {item.tool}".strip()
    if kind == "error":
        return "error", _short(item.message or item.text)
    return "item", f"{kind} {item.id}".strip()


def event_line(event: _velquin.PyEvent) -> Optional[Tuple[str, str]]:
    """(tag, text) for one event, or None for events not worth a line."""
    kind = event.type
    if kind == "thread.started":
        return "thread", event.thread_id
    if kind == "turn.started":
        return "turn", "started"
    if kind in ("item.started", "item.completed") and event.item is not None:
        return _item_line(event.item, kind == "item.started")
    if kind == "turn.completed" and event.usage is not None:
        return "usage", usage_text(event.usage)
    if kind == "turn.failed":
        return "failed", event.error or ""
    if kind == "error":
        return "error", event.error or ""
    return "event", kind


class Printer:
    """Writes tagged lines, with rich's colours on a terminal."""

    def __init__(self, stream: TextIO = sys.stdout, color: Optional[bool] = None) -> None:
        self.stream = stream
        self._console: Any = None
        if color is None:
            color = stream.isatty()
        if color:
            try:
                from rich.console import Console
            except ImportError:
                pass
            else:
                self._console = Console(file=stream, highlight=False)

    @property
    def rich(self) -> bool:
        """Whether lines are rendered with rich."""
        return self._console is not None

    def line(self, tag: str, text: str, prefix: str = "") -> None:
        if self._console is not None:
            from rich.text import Text

            rendered = Text(prefix)
            rendered.append(f"{tag:<9}", style=_STYLES.get(tag, "") or "bold")
            rendered.append(text)
            self._console.print(rendered)
        else:
            self.stream.write(f"{prefix}{tag:<9}{text}\n")
            self.stream.flush()

    def event(self, event: _velquin.PyEvent, prefix: str = "") -> None:
        shown = event_line(event)
        if shown is not None:
            self.line(*shown, prefix=prefix)


def account_lines(name: str, outcome: Any, emit: Callable[[str, str], None]) -> None:
    """Lines for one account outcome (Codex's or Claude's)."""
    if outcome.error is not None:
        emit("error", f"{name}: {outcome.error.message}")
        return
    usage = outcome.result
    if isinstance(usage, _velquin.PyClaudeAccountUsage):
        for window in usage.windows:
            resets = f", resets {window.resets_at}" if window.resets_at else ""
            emit(name, f"{window.label}: {window.used_percent:g}% used{resets}")
        if not usage.windows:
            emit(name, _short(usage.report))
        return
    if usage.account is not None:
        emit(name, f"account {usage.account.email or usage.account.type} "
                   f"({usage.account.plan_type or 'no plan'})")
    limits = usage.rate_limits
    for label, window in (("primary", limits.primary), ("secondary", limits.secondary)):
        if window is not None:
            emit(name, f"{label}: {window.used_percent:g}% used of "
                       f"{window.window_duration_mins} min, resets at {window.resets_at}")
    if limits.credits is not None:
        credits = limits.credits
        balance = "unlimited" if credits.unlimited else (credits.balance or "none")
        emit(name, f"credits: {balance}")
