"""No process of an agent outlives its run, however the run ends. Every agent runs under
velquin's supervisor (a child subreaper), so that a tool started in any shape — in the
agent's group, in a session of its own, orphaned by a double fork, deaf to SIGTERM, under a
launcher that forwards SIGTERM — goes with the run when the agent dies, fails, is stopped,
or when our own process is killed. A successful run leaves deliberate background work
alone unless the runner is told to stop leftovers."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import _velquin
import velquin
from processes import process_gone

# Records its pid and its sleep's, and writes `after` once the sleep is over: the side
# effect that must never happen once the run has ended abnormally.
TOOL = textwrap.dedent(
    """\
    #!/bin/sh
    echo $$ >> "$1/pids"
    sleep 3 & s=$!
    echo $s >> "$1/pids"
    wait $s
    echo after > "$1/after"
    """
)

# A codex stand-in whose prompt is "<shape> <ending>": it starts the tool in that shape,
# and once both of the tool's pids are recorded ends as told.
AGENT = textwrap.dedent(
    """\
    #!/bin/sh
    read -r shape ending rest
    dir=$SHAPES_DIR
    echo '{"type":"thread.started","thread_id":"t"}'
    echo '{"type":"turn.started"}'
    case $shape in
      group) "$dir/tool" "$dir" & ;;
      session) setsid "$dir/tool" "$dir" & ;;
      double) ( "$dir/tool" "$dir" & ) ;;
      deaf) trap '' TERM; setsid "$dir/tool" "$dir" & ;;
      launcher) sh -c 'trap "kill -TERM \\$p; wait \\$p" TERM; setsid "$0/tool" "$0" & p=$!; wait' "$dir" & ;;
    esac
    while [ "$(cat "$dir/pids" 2>/dev/null | wc -l)" -lt 2 ]; do sleep 0.01; done
    case $ending in
      killed) kill -9 $$ ;;
      failed) exit 3 ;;
      succeeded) echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}'; exit 0 ;;
      waits) wait; sleep 60 ;;
    esac
    """
)

SHAPES = ["group", "session", "double", "deaf", "launcher"]
GONE_TIMEOUT = 10


@pytest.fixture
def shapes(tmp_path: Path) -> Path:
    """A directory with the tool and the stand-in agent; the tool's pids are noted there,
    and any still running at the end are killed by pid."""
    for name, text in (("tool", TOOL), ("agent", AGENT)):
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    yield tmp_path
    for pid in tool_pids(tmp_path):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def tool_pids(directory: Path) -> list[int]:
    pids = directory / "pids"
    return [int(word) for word in pids.read_text().split()] if pids.exists() else []


def all_gone(pids: list[int]) -> bool:
    deadline = time.monotonic() + GONE_TIMEOUT
    while not all(process_gone(pid) for pid in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def runner_for(directory: Path, **options) -> velquin.Runner:
    return velquin.Runner(executable=str(directory / "agent"),
                          env={"SHAPES_DIR": str(directory)}, **options)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("ending, code", [("killed", -1), ("failed", 3)])
def test_an_agent_that_dies_mid_tool_takes_the_tool_with_it(shapes, shape, ending, code):
    outcome = runner_for(shapes).run(velquin.Request(prompt=f"{shape} {ending}"))
    assert outcome.error is not None and outcome.error.code == code
    pids = tool_pids(shapes)
    assert len(pids) == 2
    assert all_gone(pids), "the tool outlived its agent"
    assert not (shapes / "after").exists()  # its writer is gone: this is final


@pytest.mark.timeout(60)
@pytest.mark.parametrize("stop_leftovers", [False, True])
def test_a_successful_run_leaves_background_work_unless_told_to_stop_it(shapes, stop_leftovers):
    outcome = runner_for(shapes, stop_leftovers=stop_leftovers).run(
        velquin.Request(prompt="session succeeded"))
    assert outcome.error is None
    pids = tool_pids(shapes)
    if stop_leftovers:
        assert all_gone(pids)
        assert not (shapes / "after").exists()
    else:
        assert not any(process_gone(pid) for pid in pids)


# Drives one run and says "ready" once its tool runs, having written the pids of its
# supervisor server and of the server's supervisors to "servers"; then waits to be killed.
DRIVER = textwrap.dedent(
    """\
    import os, sys, time, velquin
    directory, shape = sys.argv[1:3]
    runner = velquin.Runner(executable=os.path.join(directory, "agent"),
                            env={"SHAPES_DIR": directory})
    session = runner.start(velquin.Request(prompt=shape + " waits"))
    pids = os.path.join(directory, "pids")
    while not os.path.exists(pids) or len(open(pids).read().split()) < 2:
        time.sleep(0.01)
    serving = {}
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                if b"\\0--serve\\0" in cmdline.read():
                    serving[int(entry)] = parent
        except (OSError, ValueError):
            continue
    server = next(pid for pid, parent in serving.items() if parent == os.getpid())
    ours = [server] + [pid for pid, parent in serving.items() if parent == server]
    open(os.path.join(directory, "servers"), "w").write(" ".join(map(str, ours)))
    print("ready", flush=True)
    time.sleep(600)
    """
)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("shape", SHAPES)
def test_our_process_killed_mid_run_takes_the_whole_tree(shapes, shape):
    driver = subprocess.Popen([sys.executable, "-c", DRIVER, str(shapes), shape],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert driver.stdout.readline() == "ready\n"
        driver.kill()
    finally:
        driver.kill()
        driver.wait()
    pids = tool_pids(shapes)
    assert len(pids) == 2
    assert all_gone(pids), "the tool outlived our killed process"
    assert not (shapes / "after").exists()
    servers = [int(pid) for pid in (shapes / "servers").read_text().split()]
    assert len(servers) >= 2  # the server, and the supervisor of the run at least
    assert all_gone(servers), "the supervisor server or one of its supervisors outlived us"


@pytest.mark.timeout(60)
def test_a_forked_childs_exit_leaves_the_parents_agent_running(shapes):
    session = runner_for(shapes).start(velquin.Request(prompt="group waits"))
    try:
        while len(tool_pids(shapes)) < 2:
            time.sleep(0.01)
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        time.sleep(0.3)  # room for a supervisor that took this exit for ours to act
        assert not process_gone(session.pid)
        assert not any(process_gone(pid) for pid in tool_pids(shapes))
    finally:
        session.cancel()
    assert session.wait().error.kind == "cancelled"
    assert all_gone(tool_pids(shapes))


# Runs one agent with the module copied to `sys.argv[1]`, where the supervisor may be
# missing or not executable.
LONE_MODULE = textwrap.dedent(
    """\
    import sys
    sys.path.insert(0, sys.argv[1])
    import _velquin, velquin
    assert _velquin.__file__.startswith(sys.argv[1]), _velquin.__file__
    outcome = _velquin.Runner(executable="true").run(velquin.Request(prompt="hi"))
    print(outcome.error.kind if outcome.error else None)
    print(outcome.error.message if outcome.error else None)
    """
)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("supervisor, says", [
    ("missing", "is missing or not executable"),
    ("not executable", "is missing or not executable"),
    # Another version's, say, which exits at once without a word.
    ("broken", "could not be started"),
])
def test_a_supervisor_that_cannot_run_fails_the_first_run_naming_it(tmp_path, supervisor, says):
    module_dir = Path(_velquin.__file__).parent
    shutil.copy(_velquin.__file__, tmp_path)
    if supervisor == "not executable":
        shutil.copy(module_dir / "velquin-supervisor", tmp_path)
        (tmp_path / "velquin-supervisor").chmod(0o644)
    if supervisor == "broken":
        (tmp_path / "velquin-supervisor").write_text("#!/bin/sh\nexit 125\n")
        (tmp_path / "velquin-supervisor").chmod(0o755)
    completed = subprocess.run([sys.executable, "-c", LONE_MODULE, str(tmp_path)],
                               capture_output=True, text=True, timeout=30)
    assert completed.returncode == 0, completed.stderr
    kind, message = completed.stdout.splitlines()
    assert kind == "process"
    assert str(tmp_path / "velquin-supervisor") in message
    assert says in message


@pytest.mark.timeout(60)
@pytest.mark.parametrize("place", ["missing", "a file"])
def test_a_working_directory_that_cannot_be_entered_is_not_taken_for_a_missing_supervisor(tmp_path, place):
    # Claude Code runs in the request's folder. That folder missing once read "the process
    # supervisor ... is missing or not executable".
    directory = tmp_path / "work"
    if place == "a file":
        directory.write_text("x")
    outcome = _velquin.Runner(executable="true", agent="claude").run(
        velquin.Request(prompt="hi", dir=str(directory)))
    assert outcome.error is not None and outcome.error.kind == "process"
    assert "supervisor" not in outcome.error.message
    assert ("No such file" if place == "missing" else "Not a directory") in outcome.error.message
