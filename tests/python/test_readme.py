"""Every example of the README runs, as a reader would paste it, against the stand-in
agent of examples/ (installed as `codex` on the PATH, so the examples that leave the
program out find it too)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.timeout(360)

ROOT = Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)

# Examples that cannot run here, and why.
NOT_RUN = {
    "git clone": "it clones a repository from the network",
}
NEEDS_RAY = "velquin.ray"


# What the examples take as given, and what the test checks once they have run.
PRELUDE = """\
import io, json
import velquin


class Progress:
    def __init__(self):
        self.count = 0

    def update(self, step):
        self.count += step


request = velquin.Request(prompt="hello")
requests = given_requests = [velquin.Request(prompt=f"Task {n}") for n in range(3)]
progress = Progress()
sink = io.StringIO()
"""

EPILOGUE = """\
# The keep-events example writes JSON lines that read back one by one.
lines = sink.getvalue().splitlines()
assert lines and all(isinstance(json.loads(line), dict) for line in lines), lines
assert progress.count == len(given_requests), progress.count
assert "You said: Summarise README.md" in answer["summary"], answer
print("every example ran")
"""


def runnable(block: str) -> bool:
    if any(words in block for words in NOT_RUN):
        return False
    if NEEDS_RAY in block:
        try:
            import ray  # noqa: F401
        except ImportError:
            return False
    return True


@pytest.fixture
def reader(tmp_path, monkeypatch):
    """A folder as a reader's, with the stand-in as `codex` on the PATH and the examples
    folder beside."""
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "codex").symlink_to(ROOT / "examples" / "stand_in_codex.py")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("STAND_IN_PAUSE", "0")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_the_readme_has_examples():
    assert len(BLOCKS) >= 10


def test_every_python_example_runs(reader):
    # In a program of its own, as a reader would run them: the cluster example starts Ray,
    # which must not linger in this process.
    blocks = [block for block in BLOCKS if runnable(block)]
    assert len(blocks) >= len(BLOCKS) - len(NOT_RUN) - 2
    script = reader / "examples_of_the_readme.py"
    script.write_text("\n".join([PRELUDE, *blocks, EPILOGUE]))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "every example ran"


def test_the_command_line_example_runs(reader):
    line = next(l.strip() for l in (ROOT / "README.md").read_text().splitlines()
                if "velquin run" in l and "stand_in_codex" in l)
    args = line.split()[1:]
    done = subprocess.run([sys.executable, "-m", "velquin",
                           *[a.strip('"') for a in args]], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "message  You said: hello" in done.stdout.splitlines()
