"""The Grok CLI's recorded streaming-json output (tests/fixtures) decoded through the module,
as `velquin decode --agent grok` and a run read it: no program needed."""

from __future__ import annotations

from pathlib import Path

import pytest

import _velquin

RECORDINGS = Path(__file__).resolve().parents[1] / "fixtures" / "grok-cli-0.2.111"

CASES = [
    # recording, last event type, last agent message, error text of the last event
    ("plain", "turn.completed", "hello from the mock", None),
    ("reasoning", "turn.completed", "hello world", None),
    ("schema", "turn.completed", '{"n":3}', None),
    ("denied_default", "turn.failed", None,
     "the turn ended with stop reason Cancelled (a tool call that the permission mode does "
     "not allow ends it so)"),
    ("max_turns", "turn.failed", None, "max turns reached"),
    ("not_signed_in", "error", None, "Not signed in. To authenticate without a browser, run:"),
]


@pytest.mark.parametrize("recording, last_type, message, error", CASES,
                         ids=[case[0] for case in CASES])
def test_recorded_output_decodes(recording, last_type, message, error):
    lines = (RECORDINGS / f"{recording}.jsonl").read_text().splitlines()
    events, decode_error = _velquin._decode_lines("grok", lines)

    assert decode_error is None
    assert events[-1].type == last_type
    messages = [e.item.text for e in events
                if e.item is not None and e.item.type == "agent_message"]
    assert (messages[-1] if messages else None) == message
    if error is None:
        assert events[-1].error is None
    else:
        assert events[-1].error.splitlines()[0] == error
    # Every line is kept in order, as the raw text of at least one event.
    assert [line for line in lines] == list(dict.fromkeys(e.raw for e in events))


def test_a_known_type_with_a_wrong_field_names_its_line():
    lines = ['{"type":"text","data":"fine"}', '{"type":"end","sessionId":7}']
    events, error = _velquin._decode_lines("grok", lines)
    assert error is not None and error.kind == "decode" and error.line == 2
    assert error.message == ("decode agent JSONL line 2: invalid type: integer, expected a "
                             "string")
