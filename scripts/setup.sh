#!/usr/bin/env bash
# Installs what building and testing need, then builds and installs the package.
# Safe to run any number of times: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
DEBIAN_PACKAGES=(g++ cmake ninja-build libasio-dev rapidjson-dev libgtest-dev)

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

echo "== installing Python build and test tools"
"$PYTHON" -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.8" "pybind11>=2.12" pytest pytest-timeout mypy numpy 2>&1 \
  | grep -v -i "running pip as the 'root' user" || true

echo "== building and installing velquin"
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation . 2>&1 \
  | grep -v -i "running pip as the 'root' user" || true
"$PYTHON" -c "import _velquin, velquin" 
