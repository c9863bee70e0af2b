"""A process short of memory gets errors, not a crash, when agents print huge lines.

The JSON reader used to write through the NULL that a failed growth of its parse stack
returned, and the process died with SIGSEGV. The program below caps its address space,
runs agents that each print one line of tens of MiB, and reports every outcome: each run
must end with its result or with a typed error, and the process must exit normally.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

if "asan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("AddressSanitizer cannot run under an address-space limit",
                allow_module_level=True)

PROGRAM = textwrap.dedent(
    """\
    import os, resource, sys, velquin
    agent, agents, limit_mib = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    runner = velquin.Runner(executable=agent)
    runner.run(velquin.Request(prompt="warm up"))  # the runtime and its threads exist
    limit = int(limit_mib.lstrip("+")) << 20
    if limit_mib.startswith("+"):  # room on top of what is mapped now
        with open("/proc/self/statm") as statm:
            limit += int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    requests = [velquin.Request(prompt="huge")] * agents
    for done in runner.run_many(requests, max_concurrent=agents).wait():
        try:
            if done.error:
                print("error", done.error.kind, done.error.message[:200])
            else:
                print("ok", len(done.result.final_message))
        except MemoryError:
            # Turning a 60 MiB text into a Python string can itself exceed the limit: a
            # clean exception in the caller, not a fault of the run.
            print("python MemoryError")
    """
)

# One agent_message line whose text is MIB mebibytes of "x".
AGENT = textwrap.dedent(
    """\
    #!/bin/sh
    printf '{"type":"thread.started","thread_id":"t"}\\n'
    printf '{"type":"item.completed","item":{"id":"m","type":"agent_message","text":"'
    head -c $((MIB << 20)) /dev/zero | tr '\\0' x
    printf '"}}\\n{"type":"turn.completed","usage":{"input_tokens":1}}\\n'
    """
)


@pytest.mark.timeout(300)
@pytest.mark.parametrize(
    "agents, line_mib, limit_mib",
    [
        # One 60 MiB line with 150 MiB to spare: enough to read the line, not to parse it.
        (1, 60, "+150"),
        # As reported: sixteen such lines, 1 GiB for the whole process. Memory also runs
        # out outside the JSON reader here; the run's task then ends it with an internal
        # error.
        (16, 60, "1024"),
    ],
)
def test_huge_lines_under_a_memory_limit(tmp_path, agents, line_mib, limit_mib):
    agent = tmp_path / "agent.sh"
    agent.write_text(AGENT.replace("MIB", str(line_mib)))
    agent.chmod(0o755)
    completed = subprocess.run(
        [sys.executable, "-c", PROGRAM, str(agent), str(agents), str(limit_mib)],
        capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, (completed.returncode, completed.stderr[-2000:])
    outcomes = completed.stdout.splitlines()
    assert len(outcomes) == agents, completed.stdout
    for outcome in outcomes:
        assert (outcome == f"ok {line_mib << 20}" or outcome.startswith("error ")
                or outcome == "python MemoryError"), outcome
