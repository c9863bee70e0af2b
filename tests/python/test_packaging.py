"""How the package installs and builds: type information where checkers look for it, and
a clear early failure when the system headers the build needs are missing."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

import _velquin
import velquin

ROOT = Path(__file__).resolve().parents[2]


def test_type_information_is_installed_where_checkers_look():
    site = Path(_velquin.__file__).parent
    stubs = site / "_velquin-stubs" / "__init__.pyi"
    assert stubs.read_text() == (ROOT / "python" / "_velquin.pyi").read_text()
    assert not (site / "_velquin.pyi").exists()  # a lone stub beside the module is ignored
    assert (Path(velquin.__file__).parent / "py.typed").exists()


@pytest.mark.timeout(120)
def test_missing_headers_stop_the_build_before_compiling(tmp_path):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    # Searching for headers only below a folder that does not exist finds none.
    done = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DVELQUIN_BUILD_PYTHON=OFF",
         f"-DCMAKE_FIND_ROOT_PATH={tmp_path / 'nothing'}", "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY"],
        capture_output=True, text=True)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert "velquin needs the Asio and RapidJSON headers" in message
    assert "apt-get install libasio-dev rapidjson-dev" in message
