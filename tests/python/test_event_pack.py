"""Many events in one buffer (_velquin._pack_events / _unpack_events), the way velquin.ray
ships a run's events between machines: every field comes back, and a buffer that is not
whole and well-formed raises ValueError instead of being read past its end."""

from __future__ import annotations

import json

import pytest

import _velquin
import velquin

pytestmark = pytest.mark.timeout(120)


def lines(*events) -> list:
    return [json.dumps(event) for event in events]


def assistant(*blocks, message_id="m1"):
    return {"type": "assistant", "session_id": "S",
            "message": {"id": message_id, "content": list(blocks)}}


def user(*blocks, **extra):
    return {"type": "user", "session_id": "S", "message": {"content": list(blocks)}, **extra}


def tool_use(tool_id, name, **tool_input):
    return {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}


def tool_result(tool_id, content, **extra):
    return {"type": "tool_result", "tool_use_id": tool_id, "content": content, **extra}


# Every item type the decoders make, from the stream agents' tools (claude and grok).
STREAM_LINES = lines(
    {"type": "system", "subtype": "init", "session_id": "S", "model": "x"},
    assistant({"type": "text", "text": "caf\u00e9 \u2603 \"quoted\"\n"},
              {"type": "thinking", "thinking": "hmm"},
              tool_use("t1", "Bash", command="ls -l"),
              tool_use("w1", "Write", file_path="a.txt", content="x"),
              tool_use("e1", "Edit", file_path="b.txt", old_string="a", new_string="b"),
              tool_use("k1", "Task", prompt="p"),
              tool_use("s1", "WebSearch", query="q"),
              tool_use("p1", "TodoWrite", todos=[]),
              tool_use("m1", "mcp__srv__tool", x=1),
              tool_use("o1", "SomethingElse")),
    user(tool_result("t1", "total 0\nExit code 3", is_error=True)),
    user(tool_result("w1", [{"type": "text", "text": "ok"}]), tool_use_result={"type": "create"}),
    user(tool_result("e1", "edited")),
    user(tool_result("k1", "done"), tool_use_result={"agentId": "", "task_id": "t-7"}),
    user(tool_result("s1", "found")),
    user(tool_result("p1", "planned")),
    user(tool_result("m1", "mcp says")),
    user(tool_result("o1", "other")),
    {"type": "system", "subtype": "permission_denied", "session_id": "S", "tool_name": "Bash",
     "message": "Permission to use Bash has been denied."},
    {"type": "result", "session_id": "S", "result": "final", "total_cost_usd": 0.25,
     "usage": {"input_tokens": 10, "cache_creation_input_tokens": 20,
               "cache_read_input_tokens": 30, "output_tokens": 40},
     "modelUsage": {"a": {"inputTokens": 1, "outputTokens": 2, "cacheReadInputTokens": 3,
                          "cacheCreationInputTokens": 4, "webSearchRequests": 5,
                          "costUSD": 0.125, "contextWindow": 200000, "maxOutputTokens": 64000},
                    "b": {"inputTokens": 5}}},
)
FAILED_STREAM_LINES = lines(
    {"type": "system", "subtype": "init", "session_id": "S"},
    {"type": "result", "is_error": True, "result": "limit", "errors": ["x"], "session_id": "S"},
)
CODEX_LINES = lines(
    {"type": "thread.started", "thread_id": "thread-1"},
    {"type": "turn.started"},
    {"type": "item.started", "item": {"id": "c1", "type": "command_execution",
                                      "command": "false", "status": "in_progress"}},
    {"type": "item.completed", "item": {"id": "c1", "type": "command_execution", "command": "false",
                                        "aggregated_output": "no\u00a0way", "exit_code": -2,
                                        "status": "failed"}},
    {"type": "item.completed", "item": {"id": "f1", "type": "file_change", "status": "completed",
                                        "changes": [{"path": "a.txt", "kind": "add"},
                                                    {"path": "dir/b\\n.txt", "kind": "delete"}]}},
    {"type": "item.completed", "item": {"id": "x1", "type": "some_future_item", "text": "?"}},
    {"type": "item.completed", "item": {"id": "e1", "type": "error", "message": "item went wrong"}},
    {"type": "error", "message": "stream hiccup"},
    {"type": "something.new", "payload": [1, 2, 3]},
    {"type": "turn.failed", "error": {"message": "boom"}},
    {"type": "turn.completed", "usage": {"input_tokens": 7, "cached_input_tokens": 2,
                                         "output_tokens": 3, "reasoning_output_tokens": 1,
                                         "total_tokens": 10}},
)


def decoded(agent: str, agent_lines: list) -> list:
    events, error = _velquin._decode_lines(agent, agent_lines)
    assert error is None, error
    return events


# Values a decoder never makes but an event can hold: texts that are not slices of the raw
# line, an item with every field, numbers at the ends of their ranges.
BY_HAND = [
    {"type": "item.completed", "run_id": "r", "thread_id": "t", "raw": "{}",
     "item": {"id": "i", "type": "collab_tool_call", "status": "completed", "text": "t",
              "message": "m", "command": "c", "aggregated_output": "o", "exit_code": -2**31,
              "raw": "not in the line", "changes": [{"path": "", "kind": "add"}],
              "tool": "spawn", "sender_thread_id": "s", "receiver_thread_ids": ["a", "", "b"]}},
    {"type": "item.started", "item": {"exit_code": 2**31 - 1}},
    {"type": "turn.completed", "usage": {"input_tokens": 2**63 - 1, "output_tokens": -2**63,
                                         "total_cost_usd": -0.0,
                                         "model_usage": {"": {"cost_usd": 1e300}}}},
    {"type": "turn.failed", "error": ""},
    {"type": "error", "error": "x" * 300},
    {"type": "thread.started", "thread_id": "other thread"},
    {"type": "", "raw": "\u0000\u00ff\U0001f600"},
    {"type": "item.delta", "item": {"id": "msg_1-0", "type": "agent_message", "text": "caf\u00e9 "}},
]


def by_hand() -> list:
    return [velquin.from_dict(velquin.PyEvent, state) for state in BY_HAND]


def event_sets(runner, agent) -> dict:
    outcomes = [runner.run(velquin.Request(prompt=p)) for p in ("rich", "fail", "events 3")]
    return {
        "codex stand-in runs": [e for o in outcomes for e in o.result.events],
        "codex lines": decoded("codex", CODEX_LINES),
        "claude lines": decoded("claude", STREAM_LINES + FAILED_STREAM_LINES),
        "grok lines": decoded("grok", STREAM_LINES),
        "built by hand": by_hand(),
        "none": [],
    }


@pytest.fixture(scope="module")
def all_events(agent):
    return event_sets(velquin.Runner(executable=agent), agent)


@pytest.mark.parametrize("name", ["codex stand-in runs", "codex lines", "claude lines",
                                  "grok lines", "built by hand", "none"])
def test_events_come_back_with_every_field(all_events, name):
    events = all_events[name]
    copies = _velquin._unpack_events(_velquin._pack_events(events))
    assert [velquin.to_dict(e) for e in copies] == [velquin.to_dict(e) for e in events]
    assert copies == events
    assert all(type(copy) is _velquin.PyEvent for copy in copies)


def test_the_decoders_make_every_item_type(all_events):
    types = {e.item.type for events in all_events.values() for e in events if e.item}
    assert {"agent_message", "reasoning", "command_execution", "file_change", "mcp_tool_call",
            "web_search", "plan_update", "tool_call", "collab_tool_call", "error",
            "some_future_item"} <= types


def test_events_of_several_runs_keep_their_own_ids(all_events):
    # Run and thread ids are written once and then "the same as before": a change between
    # events must not be lost, nor an empty id taken for "the same".
    mixed = (all_events["codex stand-in runs"] + all_events["claude lines"]
             + all_events["built by hand"])
    copies = _velquin._unpack_events(_velquin._pack_events(mixed))
    assert [(e.run_id, e.thread_id) for e in copies] == [(e.run_id, e.thread_id) for e in mixed]
    assert copies == mixed


def test_a_buffer_is_smaller_than_pickled_events(all_events):
    events = all_events["codex stand-in runs"]
    import pickle
    assert len(_velquin._pack_events(events)) < len(pickle.dumps(events)) / 2


def test_any_bytes_like_buffer_is_read(all_events):
    packed = _velquin._pack_events(all_events["codex lines"])
    assert _velquin._unpack_events(memoryview(packed)) == all_events["codex lines"]
    assert _velquin._unpack_events(bytearray(packed)) == all_events["codex lines"]


@pytest.mark.parametrize("events, error", [
    ([object()], TypeError),
    ("not a list of events", TypeError),
    (5, TypeError),
])
def test_packing_refuses_what_is_not_events(events, error):
    with pytest.raises(error):
        _velquin._pack_events(events)


def packed_sample(all_events) -> bytes:
    return _velquin._pack_events(all_events["codex lines"] + all_events["built by hand"])


def with_byte(data: bytes, position: int, value: int) -> bytes:
    return data[:position] + bytes([value]) + data[position + 1:]


# (name, how the sample buffer is spoiled, what the error says)
SPOILED = [
    ("empty", lambda b: b"", "not an event buffer"),
    ("magic only", lambda b: b[:4], "truncated"),
    ("wrong magic", lambda b: b"XQE1" + b[4:], "not an event buffer"),
    ("last byte cut", lambda b: b[:-1], "truncated"),
    ("half cut", lambda b: b[: len(b) // 2], "truncated"),
    ("byte added", lambda b: b + b"\x00", "after the last event"),
    ("count too large", lambda b: b[:4] + b"\xff\xff\xff\xff\x0f" + b[5:], "count exceeds"),
    ("count one more", lambda b: b[:4] + bytes([b[4] + 1]) + b[5:], "truncated"),
    ("endless number", lambda b: b[:4] + b"\xff" * 11, "out of range"),
    ("unknown event kind", lambda b: with_byte(b, 5, 0x7f), "unknown event kind"),
    ("other type without its text", lambda b: with_byte(b, 5, 0x07), "without its type text"),
    ("run id longer than the buffer", lambda b: b[:6] + b"\xff\xff\x03" + b[7:], "truncated"),
]


@pytest.mark.parametrize("spoil, message", [case[1:] for case in SPOILED],
                         ids=[case[0] for case in SPOILED])
def test_spoiled_buffers_raise_value_error(all_events, spoil, message):
    with pytest.raises(ValueError, match=message):
        _velquin._unpack_events(spoil(packed_sample(all_events)))


def test_every_truncation_and_every_flipped_byte_raises_or_reads(all_events):
    # Whatever the damage, the reader either refuses the buffer with ValueError or returns
    # events: never a crash, a hang or another error.
    data = packed_sample(all_events)
    for end in range(len(data)):
        with pytest.raises(ValueError):
            _velquin._unpack_events(data[:end])
    for position in range(len(data)):
        for value in (0x00, 0x7F, 0x80, 0xFF, data[position] ^ 0x01):
            try:
                _velquin._unpack_events(with_byte(data, position, value))
            except ValueError:
                pass


def test_a_slice_pointing_outside_its_line_is_refused():
    # An item whose id is a slice of the raw line, with the slice moved past the line's end.
    line = json.dumps({"type": "item.completed", "item": {"id": "abc", "type": "reasoning"}})
    event = decoded("codex", [line])[0]
    data = bytearray(_velquin._pack_events([event]))
    slice_header = 3 * 2 + 1  # "abc": three bytes, as a slice
    at = data.index(bytes([slice_header]), 6 + len(line))
    data[at + 1] = len(line) - 1  # offset near the end: the slice would run past it
    with pytest.raises(ValueError, match="slice outside the raw line"):
        _velquin._unpack_events(bytes(data))
