#!/usr/bin/env python3
"""A tiny stand-in for Claude Code in a conversation, for trying velquin's conversations
without a real agent.

It takes Claude Code's command line for a conversation (``-p --input-format stream-json
--output-format stream-json ...``) and speaks its protocol: each user message on standard
input is one turn, answered in the same stream-json lines the real program prints, with
the answer's text streamed in pieces first, one per word (STAND_IN_PAUSE: the seconds
between lines, default 0; STAND_IN_DELTAS=N: every answer is N dots, one piece each, for
benchmarks). What a message asks for:

* ``run: COMMAND``: the turn uses its shell tool; given ``--permission-prompt-tool
  stdio`` it asks the host first (a ``can_use_tool`` control request) and runs the
  command only when allowed;
* ``sleep: SECONDS``: the turn takes that long, unless an interrupt request ends it;
* ``ask: SUBTYPE``: the stand-in sends the host a control request of that subtype and
  says what came back;
* ``die``: the program exits with status 3 in the middle of the turn;
* ``garble``: it prints a line that is not JSON.
Anything else is answered with "You said: <message>".
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import uuid

PAUSE_SECONDS = float(os.environ.get("STAND_IN_PAUSE", "0"))
DELTAS = int(os.environ.get("STAND_IN_DELTAS", "0"))
SESSION = str(uuid.uuid4())
ASKS_HOST = "--permission-prompt-tool" in sys.argv
inbox: "queue.Queue[dict | None]" = queue.Queue()
output_lock = threading.Lock()


def emit(line: dict, *, flush: bool = False) -> None:
    """Prints one line. Lines are flushed where the host waits for them (a turn's end, a
    question) or when pausing; a turn's many deltas go out in few writes."""
    line.setdefault("session_id", SESSION)
    with output_lock:
        sys.stdout.write(json.dumps(line, separators=(",", ":")) + "\n")
        if flush or PAUSE_SECONDS:
            sys.stdout.flush()
    if PAUSE_SECONDS:
        time.sleep(PAUSE_SECONDS)


def read_input() -> None:
    for line in sys.stdin:
        if line.strip():
            inbox.put(json.loads(line))
    inbox.put(None)


def next_message(timeout=None):
    """The next line from the host; None at the end of input, "timeout" if none came."""
    try:
        return inbox.get(timeout=timeout)
    except queue.Empty:
        return "timeout"


def pieces(text: str) -> list:
    if DELTAS > 0:
        return list(text)
    words = text.split(" ")
    return [word + (" " if i < len(words) - 1 else "") for i, word in enumerate(words)]


def say(number: int, text: str) -> None:
    message_id = f"msg_stand_in_{number}"
    emit({"type": "stream_event", "event": {"type": "message_start", "message": {
        "id": message_id, "type": "message", "role": "assistant", "content": []}}})
    emit({"type": "stream_event", "event": {"type": "content_block_start", "index": 0,
                                            "content_block": {"type": "text", "text": ""}}})
    written: dict = {}  # piece -> its line: a benchmark's pieces are all alike
    for piece in pieces(text):
        line = written.get(piece)
        if line is None:
            line = written[piece] = json.dumps({
                "type": "stream_event", "session_id": SESSION, "event": {
                    "type": "content_block_delta", "index": 0,
                    "delta": {"type": "text_delta", "text": piece}}}, separators=(",", ":")) + "\n"
        with output_lock:
            sys.stdout.write(line)
        if PAUSE_SECONDS:
            sys.stdout.flush()
            time.sleep(PAUSE_SECONDS)
    emit({"type": "assistant", "message": {"id": message_id, "role": "assistant",
                                           "content": [{"type": "text", "text": text}]}})
    emit({"type": "stream_event", "event": {"type": "content_block_stop", "index": 0}})


def result(text: str, *, failed: bool = False) -> None:
    usage = {"input_tokens": 5, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
             "output_tokens": len(text.split())}
    line = {"type": "result", "subtype": "error_during_execution" if failed else "success",
            "is_error": failed, "usage": usage}
    if not failed:
        line["result"] = text
    emit(line, flush=True)


def control_request(request: dict) -> dict:
    """Sends a control request and waits for its response (other lines wait their turn)."""
    request_id = str(uuid.uuid4())
    emit({"type": "control_request", "request_id": request_id, "request": request}, flush=True)
    held = []
    while True:
        message = next_message()
        if message is None:
            sys.exit(0)
        if message.get("type") == "control_response" and \
                message["response"].get("request_id") == request_id:
            for line in held:
                inbox.put(line)
            return message["response"]
        held.append(message)


def use_shell(number: int, command: str) -> str:
    tool_id = f"toolu_stand_in_{number}"
    tool_input = {"command": command, "description": "Run the asked command"}
    emit({"type": "assistant", "message": {"id": f"msg_tool_{number}", "role": "assistant",
                                           "content": [{"type": "tool_use", "id": tool_id,
                                                        "name": "Bash", "input": tool_input}]}})
    allowed, denial = True, ""
    if ASKS_HOST:
        answer = control_request({"subtype": "can_use_tool", "tool_name": "Bash",
                                  "input": tool_input, "description": "Run the asked command",
                                  "tool_use_id": tool_id})
        decision = answer.get("response", {})
        allowed = answer.get("subtype") == "success" and decision.get("behavior") == "allow"
        denial = decision.get("message", "denied")
    if allowed:
        ran = subprocess.run(command, shell=True, capture_output=True, text=True)
        content, is_error = ran.stdout, ran.returncode != 0
    else:
        content, is_error = denial, True
    emit({"type": "user", "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": tool_id, "content": content,
         "is_error": is_error}]}})
    return f"the command {'ran' if allowed else 'was denied: ' + denial}"


def sleep_or_interrupt(seconds: float) -> bool:
    """True when an interrupt request came first (and was acknowledged)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        message = next_message(timeout=left)
        if message is None:
            sys.exit(0)
        if message == "timeout":
            return False
        if message.get("type") == "control_request" and \
                message["request"].get("subtype") == "interrupt":
            emit({"type": "control_response", "response": {
                "subtype": "success", "request_id": message["request_id"]}}, flush=True)
            return True
        inbox.put(message)  # a message for a later turn
        time.sleep(0.01)


def turn(number: int, prompt: str) -> None:
    emit({"type": "system", "subtype": "init", "cwd": os.getcwd(), "model": "stand-in"}, flush=True)
    if prompt == "die":
        sys.stderr.write("Error: the stand-in was asked to die mid-turn\n")
        sys.stderr.flush()
        os._exit(3)
    if prompt == "garble":
        with output_lock:
            sys.stdout.write("this is not json\n")
            sys.stdout.flush()
    if prompt.startswith("run: "):
        text = use_shell(number, prompt[len("run: "):])
    elif prompt.startswith("sleep: "):
        if sleep_or_interrupt(float(prompt[len("sleep: "):])):
            emit({"type": "user", "message": {"role": "user", "content": [
                {"type": "text", "text": "[Request interrupted by user]"}]}})
            result("", failed=True)
            return
        text = "slept well"
    elif prompt.startswith("ask: "):
        answer = control_request({"subtype": prompt[len("ask: "):]})
        text = f"the host answered {answer.get('subtype')}: {answer.get('error', '')}"
    else:
        text = "." * DELTAS if DELTAS > 0 else f"You said: {prompt}"
    say(number, text)
    result(text)


def main() -> None:
    threading.Thread(target=read_input, daemon=True).start()
    number = 0
    while True:
        message = next_message()
        if message is None:
            return
        if message.get("type") == "control_request":  # an interrupt between turns
            emit({"type": "control_response", "response": {
                "subtype": "error", "request_id": message["request_id"],
                "error": "no turn is running"}}, flush=True)
            continue
        if message.get("type") != "user":
            continue
        number += 1
        turn(number, message["message"]["content"])


if __name__ == "__main__":
    main()
