"""Importing the module in a sub-interpreter is refused with an ImportError. It used to
deadlock the whole process: the module's initialisation waited for the interpreter lock
that its own thread held."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_testcapi")

# Prints the sub-interpreter's own traceback to stderr when its import fails.
PROGRAM = textwrap.dedent(
    """\
    import sys, _testcapi
    if sys.argv[1] == "main first":
        import _velquin
    if _testcapi.run_in_subinterp("import _velquin") != -1:
        sys.exit("the sub-interpreter imported _velquin")
    import velquin
    velquin.Runner()  # the main interpreter still has a working module
    """
)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("order", ["sub-interpreter first", "main first"])
def test_sub_interpreter_import_is_refused(order):
    completed = subprocess.run([sys.executable, "-c", PROGRAM, order],
                               capture_output=True, text=True, timeout=30)
    assert completed.returncode == 0, completed.stderr
    assert "ImportError: _velquin can only be imported in the main interpreter" in completed.stderr
