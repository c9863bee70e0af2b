#!/usr/bin/env bash
# Installs what building and testing need, then builds and installs the package.
# Safe to run any number of times: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
# ccache: scripts/wheel.sh builds the same core once per Python version.
DEBIAN_PACKAGES=(g++ cmake ninja-build libasio-dev rapidjson-dev libgtest-dev ccache)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# pip's warning about running as root is noise here (CI runs as root); the setting only
# silences it, so every pip failure still stops this script.
export PIP_ROOT_USER_ACTION=ignore

echo "== installing Python build and test tools"
"$PYTHON" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.8" "pybind11>=2.12" pytest pytest-timeout mypy pyright numpy rich \
  anyio "trio>=0.31" "jsonschema>=4.18" "pydantic>=2"

# The phases pip and the build backend announce, and ninja's "[n/N] ..." step lines. The
# filter itself never fails, so the pipeline's status stays pip's.
show_build_progress() {
  grep --line-buffered -E '^ *(Running command |\*\*\* |\[[0-9]+/[0-9]+\] |Successfully installed )' || true
}

# From the first error line of a failed build (or its last lines when none is marked).
show_build_failure() {
  local first
  first=$(grep -n -m1 -E 'FAILED: |CMake Error|error:' "$1" | cut -d: -f1 || true)
  if [ -n "$first" ]; then
    tail -n +"$first" "$1" | head -n 200
  else
    tail -n 100 "$1"
  fi
}

echo "== building and installing velquin (the first build takes several minutes)"
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! "$PYTHON" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 \
    | tee "$build_log" | show_build_progress; then
  echo "== building velquin failed:" >&2
  show_build_failure "$build_log" >&2
  exit 1
fi
"$PYTHON" -c "import _velquin, velquin"
