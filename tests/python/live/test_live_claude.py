"""What only Claude Code does: it refuses a tool the permission mode does not allow, and
the run goes on with the refusal as the tool's result."""

from __future__ import annotations

import json

import pytest

from live_agents import CLAUDE_VERSIONS, LIVE_TIMEOUT
from mock_http import RunShell, Say, UseTool

pytestmark = LIVE_TIMEOUT

# Since 2.1.346 Claude Code also announces the refusal on a line of its own.
DENIAL_LINES = {"2.1.197": 0, "2.1.346": 1}


@pytest.mark.parametrize("claude", [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS], indirect=True)
def test_denied_tool_is_a_failed_item_not_an_error(claude):
    marker = claude.workdir / "denied-marker"
    claude.script.add(RunShell(f"touch {marker}"), Say("could not write it"))
    # Default permissions in print mode: a command that writes files is refused.
    outcome = claude.runner().run(claude.request("write the file"))

    assert outcome.error is None, outcome.error.message
    assert not marker.exists()
    events = outcome.result.events
    commands = [e.item for e in events if e.item and e.item.type == "command_execution"]
    assert [item.status for item in commands] == ["in_progress", "failed"]
    denial_lines = [e for e in events if '"subtype":"permission_denied"' in e.raw]
    assert len(denial_lines) == DENIAL_LINES[claude.pinned.version]
    assert all(e.error is None and e.item is None for e in denial_lines)
    # The model learnt of the refusal, and the run ended with its answer.
    assert '"is_error": true' in json.dumps(claude.mock.model_requests()[1])
    assert outcome.result.final_message == "could not write it"


@pytest.mark.parametrize("claude", [pytest.param(p, id=p.id) for p in CLAUDE_VERSIONS], indirect=True)
def test_tool_items_keep_their_tool_name(claude):
    notes = claude.workdir / "notes.txt"
    notes.write_text("live-notes-41\n")
    claude.script.add(UseTool("Read", {"file_path": str(notes)}), Say("read it"))
    outcome = claude.runner().run(claude.request("read the notes"))

    assert outcome.error is None, outcome.error.message
    items = [e.item for e in outcome.result.events if e.item and e.item.type == "tool_call"]
    assert [(item.tool, item.status) for item in items] == [("Read", "in_progress"), ("Read", "completed")]
    # The completed item's raw is the result, which does not name the tool.
    assert "live-notes-41" in items[1].aggregated_output and '"Read"' not in items[1].raw
