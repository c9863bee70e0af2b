"""A Python process that ends while runs are in flight exits cleanly, and its agents die
with it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from processes import process_gone

SCRIPT = textwrap.dedent(
    """\
    import os, sys, time, velquin
    agent, pid_file, ending = sys.argv[1:4]
    runner = velquin.Runner(executable=agent)
    session = runner.start(velquin.Request(prompt="hang"))
    group = runner.run_many([velquin.Request(prompt="hang")], max_concurrent=1)
    while not os.path.exists(pid_file):
        time.sleep(0.01)
    if ending == "exception":
        raise RuntimeError("unhandled on purpose")
    if ending == "exit":
        sys.exit(3)
    """
)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("ending, returncode", [("normal", 0), ("exception", 1), ("exit", 3)])
def test_exit_with_runs_in_flight(tmp_path, ending, returncode):
    pid_file = tmp_path / "agent.pid"
    agent = tmp_path / "agent.sh"
    agent.write_text(f"#!/bin/sh\necho $$ >> {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\n"
                     "exec sleep 600\n")
    agent.chmod(0o755)
    completed = subprocess.run([sys.executable, "-c", SCRIPT, str(agent), str(pid_file), ending],
                               capture_output=True, text=True, timeout=30)
    assert completed.returncode == returncode, completed.stderr
    assert "Abort" not in completed.stderr and "terminate" not in completed.stderr
    pids = [int(line) for line in pid_file.read_text().split()]
    deadline = time.monotonic() + 10
    while not all(process_gone(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(process_gone(pid) for pid in pids), "an agent outlived the Python process"


# ---- Blocking calls that return while the interpreter finalizes ----------------------
#
# CPython ends a daemon thread that asks for the interpreter lock back during
# finalization; a blocking call that returned then used to abort the whole process
# ("terminate called without an active exception"). The program below keeps daemon
# threads busy in every kind of blocking call, waits until their calls have returned
# twice per thread, and then ends its main thread one of several ways, so that calls keep
# returning while the interpreter goes down. Each program runs many times: one run catches the
# fault only sometimes.

BUSY_PROGRAM = textwrap.dedent(
    """\
    import signal, sys, threading, velquin
    agent, ending = sys.argv[1:3]
    runner = velquin.Runner(executable=agent)
    quick, stream, hang = (velquin.Request(prompt=word) for word in ("quick", "stream", "hang"))
    returned = threading.Semaphore(0)

    def repeat(call):
        while True:
            call()
            returned.release()

    def drain(events):
        for _ in events:
            returned.release()

    def block_on(call):
        returned.release()  # counted as the thread is about to block
        call()

    if ending == "cancel":
        # Every thread blocks on a run that only the main thread's cancel() ends.
        session, group = runner.start(hang), runner.run_many([hang, hang])
        loops = [lambda: block_on(session.wait),
                 lambda: block_on(lambda: drain(session)),
                 lambda: block_on(group.wait),
                 lambda: block_on(lambda: drain(group))] * 2
    else:
        loops = [lambda: repeat(lambda: runner.run(quick)),
                 lambda: repeat(lambda: runner.start(quick).wait()),
                 lambda: repeat(runner.start(stream).next_event),
                 lambda: drain(runner.start(stream)),
                 lambda: repeat(lambda: runner.run_many([quick, quick]).wait()),
                 lambda: drain(runner.run_many([stream, stream])),
                 lambda: repeat(lambda: runner.run(quick)),
                 lambda: repeat(runner.start(stream).next_event)]
    for loop in loops:
        threading.Thread(target=loop, daemon=True).start()
    for _ in range(len(loops) * (1 if ending == "cancel" else 2)):
        if not returned.acquire(timeout=60):
            sys.exit("the daemon threads never got going")
    if ending == "cancel":
        session.cancel()
        group.cancel()
    elif ending == "sigint":
        signal.raise_signal(signal.SIGINT)  # Ctrl-C: KeyboardInterrupt in the main thread
    elif ending == "exit":
        sys.exit(3)
    """
)

# The stand-in: "quick" finishes a turn at once, "stream" prints events until it is
# killed, "hang" starts a turn and sleeps.
BUSY_AGENT = textwrap.dedent(
    """\
    #!/bin/sh
    read -r command rest
    echo '{"type":"thread.started","thread_id":"t"}'
    echo '{"type":"turn.started"}'
    case "$command" in
      stream) while :; do
                echo '{"type":"item.completed","item":{"id":"i","type":"reasoning","text":"x"}}'
              done ;;
      hang) exec sleep 600 ;;
    esac
    echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}'
    """
)

EXIT_RUNS = 12


@pytest.mark.timeout(600)
@pytest.mark.parametrize(
    "ending, returncode",
    [("return", 0), ("exit", 3), ("sigint", -signal.SIGINT), ("cancel", 0)],
)
def test_exit_while_blocking_calls_return(tmp_path, ending, returncode):
    agent = tmp_path / "agent.sh"
    agent.write_text(BUSY_AGENT)
    agent.chmod(0o755)

    def one_exit(_: int) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-c", BUSY_PROGRAM, str(agent), ending],
                              capture_output=True, text=True, timeout=120)

    with ThreadPoolExecutor(max_workers=3) as pool:
        exits = list(pool.map(one_exit, range(EXIT_RUNS)))
    failed = [done for done in exits
              if done.returncode != returncode or "terminate called" in done.stderr]
    assert not failed, (
        f"{len(failed)} of {EXIT_RUNS} exits went wrong; first: "
        f"returncode {failed[0].returncode}, stderr {failed[0].stderr[-2000:]!r}")
