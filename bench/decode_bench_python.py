"""Python reference for decode_bench: json.loads plus building event dataclasses over
the same corpus. Write the corpus first with `decode_bench <dir>`, then run
`python3 decode_bench_python.py <dir>`.
"""

import json
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional


@dataclass
class ModelUsage:
    input_tokens: int = 0
    output_tokens: int = 0
    cache_read_input_tokens: int = 0
    cache_creation_input_tokens: int = 0
    web_search_requests: int = 0
    cost_usd: float = 0.0
    context_window: int = 0
    max_output_tokens: int = 0


@dataclass
class Usage:
    input_tokens: int = 0
    cached_input_tokens: int = 0
    cache_creation_input_tokens: int = 0
    output_tokens: int = 0
    reasoning_output_tokens: int = 0
    total_tokens: int = 0
    total_cost_usd: float = 0.0
    model_usage: dict = field(default_factory=dict)


@dataclass
class Item:
    id: str = ""
    type: str = ""
    status: str = ""
    text: str = ""
    message: str = ""
    command: str = ""
    aggregated_output: str = ""
    exit_code: Optional[int] = None
    raw: str = ""
    changes: list = field(default_factory=list)
    tool: str = ""


@dataclass
class Event:
    type: str
    run_id: str
    thread_id: str
    raw: str
    item: Optional[Item] = None
    usage: Optional[Usage] = None
    error: Optional[str] = None


def codex_item(obj: dict) -> Item:
    return Item(
        id=obj.get("id", ""), type=obj.get("type", ""), status=obj.get("status", ""),
        text=obj.get("text", ""), message=obj.get("message", ""), command=obj.get("command", ""),
        aggregated_output=obj.get("aggregated_output", ""), exit_code=obj.get("exit_code"),
        raw=json.dumps(obj), tool=obj.get("tool", ""))


def codex_usage(obj: dict) -> Usage:
    return Usage(
        input_tokens=obj.get("input_tokens", 0), cached_input_tokens=obj.get("cached_input_tokens", 0),
        output_tokens=obj.get("output_tokens", 0),
        reasoning_output_tokens=obj.get("reasoning_output_tokens", 0))


def decode_codex(line: str, thread_id: str) -> Event:
    obj = json.loads(line)
    kind = obj["type"]
    event = Event(kind, "run-1-1", thread_id, line)
    if kind == "thread.started":
        event.thread_id = obj.get("thread_id", "")
    elif kind in ("item.started", "item.completed"):
        event.item = codex_item(obj["item"])
    elif kind == "turn.completed":
        event.usage = codex_usage(obj.get("usage", {}))
    return event


def decode_claude(line: str, pending: dict, counters: dict) -> list:
    obj = json.loads(line)
    kind = obj["type"]
    thread = obj.get("session_id") or "thread"
    events = []
    message = obj.get("message") or {}
    if kind == "assistant":
        for block in message.get("content", []):
            if block["type"] == "text":
                n = counters.get(message.get("id", ""), 0)
                counters[message.get("id", "")] = n + 1
                item = Item(id=f"{message.get('id')}_{n}", type="agent_message", status="completed",
                            text=block["text"], raw=json.dumps(block))
                events.append(Event("item.completed", "run-1-1", thread, line, item=item))
            elif block["type"] == "tool_use":
                item = Item(id=block["id"], type="command_execution", status="in_progress",
                            command=block.get("input", {}).get("command", ""), raw=json.dumps(block))
                pending[block["id"]] = item
                events.append(Event("item.started", "run-1-1", thread, line, item=item))
    elif kind == "user":
        for block in message.get("content", []):
            item = pending.pop(block.get("tool_use_id"), None)
            if item is not None:
                item.aggregated_output = block.get("content", "")
                item.status = "failed" if block.get("is_error") else "completed"
                item.exit_code = 0
                events.append(Event("item.completed", "run-1-1", thread, line, item=item))
    elif kind == "result":
        usage = obj.get("usage", {})
        models = {name: ModelUsage(m.get("inputTokens", 0), m.get("outputTokens", 0),
                                   m.get("cacheReadInputTokens", 0), m.get("cacheCreationInputTokens", 0),
                                   m.get("webSearchRequests", 0), m.get("costUSD", 0.0),
                                   m.get("contextWindow", 0), m.get("maxOutputTokens", 0))
                  for name, m in obj.get("modelUsage", {}).items()}
        events.append(Event("turn.completed", "run-1-1", thread, line, usage=Usage(
            input_tokens=usage.get("input_tokens", 0), output_tokens=usage.get("output_tokens", 0),
            total_cost_usd=obj.get("total_cost_usd", 0.0), model_usage=models)))
    else:
        events.append(Event(kind, "run-1-1", thread, line))
    return events


def one_pass(codex: list, claude: list) -> int:
    count = 0
    for line in codex:
        decode_codex(line, "thread")
        count += 1
    pending, counters = {}, {}
    for line in claude:
        count += len(decode_claude(line, pending, counters))
    return count


def main() -> None:
    corpus = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    codex = (corpus / "codex.jsonl").read_text(encoding="utf-8").splitlines()
    claude = (corpus / "claude.jsonl").read_text(encoding="utf-8").splitlines()
    lines = len(codex) + len(claude)
    size = sum(len(line.encode("utf-8")) for line in codex + claude)
    one_pass(codex, claude)
    passes, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        one_pass(codex, claude)
        passes += 1
    seconds = (time.perf_counter() - start) / passes
    print(f"{'python json + dataclasses':<26} {lines / seconds:12.0f} lines/s {size / seconds / 1e6:10.1f} MB/s")


if __name__ == "__main__":
    main()
