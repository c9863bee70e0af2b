#!/usr/bin/env bash
# Sets everything up, then runs every test: the core suite (GoogleTest through CTest)
# and the module suite (pytest against the installed package).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== core tests"
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELQUIN_BUILD_TESTS=ON -DVELQUIN_BUILD_PYTHON=OFF >/dev/null
cmake --build build/core-tests -j"$(nproc)"
ctest --test-dir build/core-tests --output-on-failure -j"$(nproc)"

echo "== agent programs for the live tests (pinned versions from npm and PyPI; skipped when unreachable)"
bash scripts/install_agents.sh || true

echo "== Ray for the cluster tests (optional; they skip when it cannot be installed)"
PIP_ROOT_USER_ACTION=ignore "${PYTHON:-python3}" -m pip install -q --disable-pip-version-check \
  "ray>=2.9" || true

echo "== module tests"
# Run from the tests folder so that the installed package, not the source tree, is tested.
cd tests/python
exec "${PYTHON:-python3}" -m pytest -q -p no:cacheprovider .
