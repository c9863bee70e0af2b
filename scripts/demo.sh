#!/usr/bin/env bash
# Sets everything up, then runs the demo: one streamed run against the bundled stand-in
# agent (pass --real to drive an installed codex instead).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec "${PYTHON:-python3}" examples/demo.py "$@"
