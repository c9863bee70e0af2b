"""The velquin command, run as a person or a script would: through a subprocess, against
the stand-in agents of conftest.py, test_account_codex.py and test_account_claude.py."""

from __future__ import annotations

import json
import os
import pty
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import velquin
from test_account_claude import REPORT, Cli, reply
from test_account_codex import NORMAL, Server

pytestmark = pytest.mark.timeout(120)

CLAUDE_LINES = [
    {"type": "system", "subtype": "init", "session_id": "S"},
    {"type": "assistant", "session_id": "S",
     "message": {"id": "m", "content": [{"type": "text", "text": "all done"}]}},
    {"type": "result", "session_id": "S", "result": "all done",
     "usage": {"input_tokens": 3, "output_tokens": 2}},
]


def velquin_cli(*args: str, stdin: str = "", cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "velquin", *args], input=stdin,
                          capture_output=True, text=True, timeout=60, cwd=cwd)


def test_run_renders_events_items_and_usage(agent):
    done = velquin_cli("run", "rich", "--executable", agent)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "thread   thread-1",
        "turn     started",
        "command  $ true (exit 0)",
        "change   add a.txt, update b.txt",
        "usage    1 tokens (input 1, output 0), $0.2500",
    ]


def test_run_reads_the_prompt_from_standard_input(agent):
    done = velquin_cli("run", "--executable", agent, stdin="echo piped in")
    assert "message  echo piped in" in done.stdout.splitlines()


def test_run_json_prints_events_then_the_outcome_that_load_back(agent):
    done = velquin_cli("run", "events 2", "--executable", agent, "--json")
    assert done.returncode == 0, done.stderr
    *lines, last = done.stdout.splitlines()
    events = [velquin.from_dict(velquin.PyEvent, json.loads(line)) for line in lines]
    assert [e.type for e in events] == ["thread.started", "turn.started", "item.completed",
                                        "item.completed", "turn.completed"]
    assert events[2].item.text == "0" and events[-1].usage.total_tokens == 10
    outcome = velquin.from_dict(velquin.PyOutcome, json.loads(last))
    assert outcome.error is None and outcome.result.usage.total_tokens == 10
    assert outcome.result.thread_id == "thread-1"

    failed = velquin_cli("run", "fail", "--executable", agent, "--json")
    assert failed.returncode == 1
    outcome = velquin.from_dict(velquin.PyOutcome, json.loads(failed.stdout.splitlines()[-1]))
    assert outcome.error.kind == "codex"


@pytest.mark.parametrize("args, words", [
    (["exit 3"], "velquin: agent exited with code 3; reason: stand-in failing on purpose"),
    (["fail"], "velquin: codex turn failed: boom"),
])
def test_failed_runs_exit_1_with_the_error(agent, args, words):
    done = velquin_cli("run", *args, "--executable", agent)
    assert done.returncode == 1
    assert words in done.stderr
    assert done.stderr.count(words) == 1 and "velquin: velquin:" not in done.stderr


def test_a_missing_agent_says_where_it_was_looked_for(tmp_path):
    done = velquin_cli("run", "hi", "--executable", "velquin-no-such-agent")
    assert done.returncode == 1
    assert "program 'velquin-no-such-agent' not found in PATH " in done.stderr


@pytest.mark.parametrize("args, words", [
    (["run", "hi", "--sandbox", "read_only"],
     "argument --sandbox: invalid choice: 'read_only' (choose from 'read-only', "),
    (["run", "hi", "--agent", "gemini"], "argument --agent: invalid choice: 'gemini'"),
    (["usage", "--executable", "x"], "--executable needs --agent"),
    (["decode", "nowhere.jsonl", "--agent", "codex"], "cannot read nowhere.jsonl"),
    (["run", "--many", "nowhere.jsonl"], "cannot read nowhere.jsonl"),
    (["run"], "give a prompt, or pipe one into standard input"),
    (["run", ""], "give a prompt, or pipe one into standard input"),
    (["run", "--many", "b.jsonl", "--max-concurrent", "-3"],
     "argument --max-concurrent: -3 is not a positive number (at least 1)"),
    (["run", "--many", "b.jsonl", "--max-concurrent", "0"], "0 is not a positive number"),
    (["run", "hi", "--timeout", "-1"], "argument --timeout: -1 is not a positive number of seconds"),
    (["run", "hi", "--timeout", "soon"], "argument --timeout: 'soon' is not a number of seconds"),
    (["run", "hi", "--env", "NOVALUE"], "--env takes NAME=VALUE, not 'NOVALUE'"),
    (["run", "hi", "--env", "=x"], "--env takes NAME=VALUE, not '=x'"),
    (["run", "hi", "-c", "key"], "-c takes NAME=VALUE, not 'key'"),
    # Bytes that are not UTF-8 reach Python as lone surrogates.
    (["run", "hi", "--model", "m\udcff"], "argument 'model': not valid text (a lone surrogate at index 1)"),
    (["run", "hi", "--output-schema", '{"type": 3}'],
     "argument 'output_schema': not a valid JSON Schema at type: 3 is not valid"),
    (["run", "hi", "--output-schema", "{oops"], "argument 'output_schema': not JSON text"),
    (["run", "hi", "--output-schema", "nowhere.json"], "cannot read the output schema nowhere.json"),
])
def test_bad_arguments_exit_2_saying_what_is_accepted(tmp_path, args, words):
    done = velquin_cli(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert words in done.stderr
    assert done.stderr.count(words) == 1 and "velquin: velquin:" not in done.stderr


def test_run_passes_the_options_to_the_agent(agent, tmp_path):
    schema = tmp_path / "schema.json"
    schema.write_text('{"type": "object"}')
    done = velquin_cli("run", "args", "--executable", agent, "--output-schema", str(schema),
                       "-c", "model_reasoning_effort=high", "--json")
    assert done.returncode == 0, done.stderr
    outcome = velquin.from_dict(velquin.PyOutcome, json.loads(done.stdout.splitlines()[-1]))
    args = json.loads(outcome.result.final_message)
    assert "--output-schema" in args
    overrides = [value for flag, value in zip(args, args[1:]) if flag == "-c"]
    assert "model_reasoning_effort=high" in overrides
    done = velquin_cli("run", "env VELQUIN_CLI_TEST", "--executable", agent,
                       "--env", "VELQUIN_CLI_TEST=a=b")
    assert "message  a=b" in done.stdout.splitlines()


def test_run_passes_allowed_tools_to_an_agent_that_takes_them(grok_agent):
    done = velquin_cli("run", "args", "--agent", "grok", "--executable", grok_agent,
                       "--allowed-tools", "Read,Grep", "--allowed-tools", "Bash", "--json")
    assert done.returncode == 0, done.stderr
    outcome = velquin.from_dict(velquin.PyOutcome, json.loads(done.stdout.splitlines()[-1]))
    args = outcome.result.final_message
    assert all(tool in args for tool in ("Read", "Grep", "Bash")), args


def test_a_run_over_its_timeout_is_cancelled_and_exits_1(agent):
    done = velquin_cli("run", "hang", "--executable", agent, "--timeout", "1", "--json")
    assert done.returncode == 1
    assert "exceeded its time limit of 1.0 s and was cancelled" in done.stderr
    outcome = velquin.from_dict(velquin.PyOutcome, json.loads(done.stdout.splitlines()[-1]))
    assert outcome.error.kind == "cancelled"


def test_ctrl_c_exits_130(agent):
    process = subprocess.Popen([sys.executable, "-m", "velquin", "run", "hang", "--executable", agent],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().startswith("thread")  # the agent is running
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 130
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("command", ["run", "usage", "decode"])
def test_help_shows_examples_of_each_command(command):
    done = velquin_cli(command, "--help")
    assert done.returncode == 0
    examples = done.stdout.split("examples:\n", 1)[1].splitlines()
    assert examples and all(line.strip().startswith(f"velquin {command}") or "| velquin " + command in line
                            for line in examples if line.strip())
    overview = velquin_cli("--help").stdout.split("examples:\n", 1)[1]
    assert f"\n  velquin {command} " in overview


@pytest.fixture
def batch(tmp_path: Path) -> Path:
    path = tmp_path / "batch.jsonl"
    path.write_text("\n".join([json.dumps({"prompt": "echo first"}), json.dumps("exit 2"), "",
                               json.dumps({"prompt": "echo third", "sandbox": "read-only"})]) + "\n")
    return path


def test_run_many_shows_progress_and_a_summary(agent, batch):
    done = velquin_cli("run", "--many", str(batch), "--executable", agent, "--max-concurrent", "2")
    assert done.returncode == 1  # one run failed
    progress = [line for line in done.stderr.splitlines() if line.startswith("[")]
    assert [line.split()[0] for line in progress] == ["[1/3]", "[2/3]", "[3/3]"]
    assert any(line.endswith("#1 exit: agent exited with code 2") for line in progress)
    assert done.stdout.splitlines() == [
        "done     #0 10 tokens (input 7, output 3): echo first",
        "failed   #1 agent exited with code 2 (stand-in failing on purpose)",
        "done     #2 10 tokens (input 7, output 3): echo third",
    ]


def test_run_many_json_tags_events_with_their_request(agent, batch):
    done = velquin_cli("run", "--many", str(batch), "--executable", agent, "--json")
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    events = [line for line in lines if "event" in line]
    assert {line["index"] for line in events} == {0, 2}  # the failing run prints no event
    first = [velquin.from_dict(velquin.PyEvent, l["event"]) for l in events if l["index"] == 0]
    assert first[2].item.text == "echo first"
    assert all(line["run_id"].startswith("run-") for line in events)
    # One outcome record per run, each after that run's last event.
    finished = {line["index"]: velquin.from_dict(velquin.PyGroupResult, line["outcome"])
                for line in lines if "outcome" in line}
    assert sorted(finished) == [0, 1, 2]
    assert finished[1].error.kind == "exit" and finished[2].result.final_message == "echo third"
    last_event_of_0 = max(n for n, line in enumerate(lines) if line.get("index") == 0 and "event" in line)
    assert lines.index(next(l for l in lines if l.get("index") == 0 and "outcome" in l)) > last_event_of_0


@pytest.mark.parametrize("line, words", [
    ('{"prompt": "x", "sandbox": "read_only"}', "batch.jsonl:1: argument 'sandbox': unknown sandbox mode"),
    ('{"promt": "x"}', "batch.jsonl:1: Request: unknown field 'promt'"),
    ("not json", "batch.jsonl:1: Expecting value"),
    (json.dumps({"prompt": "x", "dir": "d" * 200000}),
     "batch.jsonl:1: argument 'dir': 200000 characters is too long"),
])
def test_run_many_names_the_bad_line(tmp_path, line, words):
    (tmp_path / "batch.jsonl").write_text(line + "\n")
    done = velquin_cli("run", "--many", "batch.jsonl", cwd=tmp_path)
    assert done.returncode == 2 and words in done.stderr


def test_usage_shows_both_accounts(tmp_path):
    (tmp_path / "codex").mkdir()
    (tmp_path / "claude").mkdir()
    codex = Server(tmp_path / "codex", NORMAL)
    claude = Cli(tmp_path / "claude", {"stdout": reply(result=REPORT, is_error=False, errors=[])})
    done = velquin_cli("usage", "--agent", "claude", "--executable", str(claude.path))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == [
        "claude   Current session: 5% used, resets 3pm",
        "claude   Current week (all models): 40.5% used"]
    done = velquin_cli("usage", "--agent", "codex", "--executable", str(codex.path), "--json")
    assert done.returncode == 0, done.stderr
    outcome = velquin.from_dict(velquin.PyAccountUsageOutcome, json.loads(done.stdout)["codex"])
    assert outcome.error is None and outcome.result.rate_limits is not None


def test_usage_of_a_missing_program_fails_once(tmp_path):
    done = velquin_cli("usage", "--agent", "codex", "--executable", str(tmp_path / "none"))
    assert done.returncode == 1
    words = ("velquin: codex account usage: agent process error: start codex app-server: "
             "No such file or directory (os error 2): program ")
    assert words in done.stderr
    assert (done.stdout + done.stderr).count("start codex app-server") == 1
    assert done.stderr.count("agent process error:") == 1


def test_decode_shows_a_transcript_as_a_run_would(tmp_path):
    transcript = tmp_path / "claude.jsonl"
    transcript.write_text("".join(json.dumps(line) + "\n" for line in CLAUDE_LINES))
    agent = tmp_path / "claude"
    agent.write_text(f"#!{sys.executable}\nimport sys\nsys.stdin.read()\n"
                     f"sys.stdout.write(open({str(transcript)!r}).read())\n")
    agent.chmod(0o755)
    live = velquin.Runner(agent="claude", executable=str(agent)).run(velquin.Request(prompt="p"))

    done = velquin_cli("decode", str(transcript), "--agent", "claude", "--json")
    assert done.returncode == 0, done.stderr
    decoded = [json.loads(line) for line in done.stdout.splitlines()]
    expected = [velquin.to_dict(event) for event in live.result.events]
    for event in expected:
        event["run_id"] = ""  # offline there is no run
    assert decoded == expected

    plain = velquin_cli("decode", str(transcript), "--agent", "claude")
    assert "message  all done" in plain.stdout.splitlines()


def test_decode_stops_at_the_first_bad_line(tmp_path):
    transcript = tmp_path / "codex.jsonl"
    transcript.write_text('{"type": "thread.started", "thread_id": "t"}\n\nnot json\n'
                          '{"type": "turn.started"}\n')
    done = velquin_cli("decode", str(transcript), "--agent", "codex")
    assert done.returncode == 1
    assert done.stdout.splitlines() == ["thread   t"]
    assert f"{transcript}: decode agent JSONL line 3: " in done.stderr


def test_decode_of_a_failed_turn_exits_1_as_the_run_did(agent, tmp_path):
    transcript = tmp_path / "codex.jsonl"
    transcript.write_text('{"type": "thread.started", "thread_id": "t"}\n'
                          '{"type": "turn.started"}\n'
                          '{"type": "turn.failed", "error": {"message": "boom"}}\n')
    run = velquin_cli("run", "fail", "--executable", agent)
    done = velquin_cli("decode", str(transcript), "--agent", "codex")
    assert run.returncode == done.returncode == 1
    assert done.stderr.strip() == f"velquin: {transcript}: codex turn failed: boom"


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "velquin"
    if not script.exists():
        pytest.skip("the package is not installed into this interpreter's environment")
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == f"velquin {velquin.__version__}"


def test_a_terminal_gets_colours(agent):
    pytest.importorskip("rich")
    controller, terminal = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "velquin", "run", "rich", "--executable", agent],
                               stdout=terminal, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env={**os.environ, "TERM": "xterm-256color", "COLUMNS": "100"})
    os.close(terminal)
    output = b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the terminal's other side closed: the command has ended
            break
        if not chunk:
            break
        output += chunk
    os.close(controller)
    assert process.wait(timeout=60) == 0
    text = output.decode()
    assert "\x1b[" in text and "$ true (exit 0)" in text
