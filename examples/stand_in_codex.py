#!/usr/bin/env python3
"""A tiny stand-in for the codex agent, for trying velquin without a real agent.

It accepts codex's command-line arguments, reads its prompt from standard input like the
real agent, and prints a short session in the Codex JSON event format, pausing briefly
between events so that streaming can be watched (STAND_IN_PAUSE: the seconds, default
0.3). Given ``--output-schema FILE``, its answer is a JSON object with every property of
that schema, the strings saying what it was asked.
"""

import json
import os
import sys
import time

PAUSE_SECONDS = float(os.environ.get("STAND_IN_PAUSE", "0.3"))
EMPTY = {"string": "", "number": 0, "integer": 0, "boolean": True, "array": [], "object": {},
         "null": None}


def structured_reply(schema_path: str, text: str) -> str:
    with open(schema_path, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    answer = {}
    for name, field in schema.get("properties", {}).items():
        kind = field.get("type", "string")
        answer[name] = text if kind == "string" else EMPTY.get(kind)
    return json.dumps(answer)


def emit(event: dict) -> None:
    print(json.dumps(event), flush=True)
    time.sleep(PAUSE_SECONDS)


def reply(prompt: str) -> str:
    text = f"You said: {prompt}"
    if "--output-schema" in sys.argv[:-1]:
        return structured_reply(sys.argv[sys.argv.index("--output-schema") + 1], text)
    return text


def main() -> None:
    prompt = sys.stdin.read().strip()
    emit({"type": "thread.started", "thread_id": "stand-in-thread"})
    emit({"type": "turn.started"})

    command = {"id": "item_0", "type": "command_execution", "command": "ls",
               "status": "in_progress"}
    emit({"type": "item.started", "item": command})
    emit({"type": "item.completed",
          "item": dict(command, status="completed", aggregated_output="README.md\n",
                       exit_code=0)})
    emit({"type": "item.completed",
          "item": {"id": "item_1", "type": "reasoning", "text": "Composing an answer."}})
    emit({"type": "item.completed",
          "item": {"id": "item_2", "type": "agent_message", "text": reply(prompt)}})
    words = len(prompt.split())
    emit({"type": "turn.completed",
          "usage": {"input_tokens": words, "cached_input_tokens": 0, "output_tokens": 3,
                    "total_tokens": words + 3}})


if __name__ == "__main__":
    main()
