#!/usr/bin/env python3
"""A tiny stand-in for the codex agent, for trying velquin without a real agent.

It accepts (and ignores) codex's command-line arguments, reads its prompt from standard
input like the real agent, and prints a short session in the Codex JSON event format,
pausing briefly between events so that streaming can be watched.
"""

import json
import sys
import time

PAUSE_SECONDS = 0.3


def emit(event: dict) -> None:
    print(json.dumps(event), flush=True)
    time.sleep(PAUSE_SECONDS)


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
          "item": {"id": "item_2", "type": "agent_message", "text": f"You said: {prompt}"}})
    words = len(prompt.split())
    emit({"type": "turn.completed",
          "usage": {"input_tokens": words, "cached_input_tokens": 0, "output_tokens": 3,
                    "total_tokens": words + 3}})


if __name__ == "__main__":
    main()
