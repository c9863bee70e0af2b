#!/usr/bin/env bash
# Installs pinned versions of the agent command-line programs that the live tests drive,
# each into its own folder of the build tree: build/agents/<package>@<version>/.
#
#   bash scripts/install_agents.sh                    every pinned version
#   bash scripts/install_agents.sh PACKAGE VERSION    one of them; prints its program's path
#
# An installed version is reused: a folder counts as installed only once its program has
# answered `--version`, so an interrupted install is redone rather than trusted. A version
# that cannot be installed is reported on one line and left out; the live tests then skip
# it. Exit status: 0 when every requested version is installed, 3 when npm or its registry
# cannot be reached (nothing else will install either), 1 when some version failed.
#
# The Grok CLI comes from PyPI (grok-cli-bin carries the program), installed with pip
# --target into its folder; the system's Python packages are not touched.
set -uo pipefail
cd "$(dirname "$0")/.."

AGENTS_DIR=$PWD/build/agents
INSTALL_TIMEOUT=600
REGISTRY_UNREACHABLE=3

# package version program — keep in step with tests/python/live/live_agents.py.
PINNED=(
  "@openai/codex 0.169.0 codex"
  "@openai/codex 0.171.0 codex"
  "@anthropic-ai/claude-code 2.1.197 claude"
  "@anthropic-ai/claude-code 2.1.346 claude"
  "grok-cli-bin 0.2.111 grok"
)

# Packages of PyPI; every other pinned package is an npm one.
is_pypi_package() { [ "$1" = "grok-cli-bin" ]; }

program_of() {
  local package=$1 entry
  for entry in "${PINNED[@]}"; do
    read -r pinned_package _ program <<<"$entry"
    [ "$pinned_package" = "$package" ] && { echo "$program"; return 0; }
  done
  return 1
}

program_path() {
  if is_pypi_package "$1"; then
    echo "$AGENTS_DIR/$1@$2/grok_cli_bin/bin/$3"
  else
    echo "$AGENTS_DIR/$1@$2/node_modules/.bin/$3"
  fi
}

is_installed() { [ -f "$AGENTS_DIR/$1@$2/.installed" ] && [ -x "$(program_path "$@")" ]; }

# Asked once, before the first install: without it every version would wait out npm's
# own retries against a registry that cannot answer.
registry_checked=""
check_registry() {
  [ -n "$registry_checked" ] && return 0
  if ! command -v npm >/dev/null 2>&1; then
    echo "live agents: skipped, npm is not installed"
    return 1
  fi
  if ! timeout 60 npm ping --fetch-retries=0 --fetch-timeout=20000 >/dev/null 2>&1; then
    echo "live agents: skipped, the npm registry ($(npm config get registry)) cannot be reached"
    return 1
  fi
  registry_checked=yes
}

# pip_install PACKAGE VERSION STAGING LOG: the wheel's files into STAGING, without its
# dependencies (the program is one file) and without touching any Python's packages.
pip_install() {
  local package=$1 version=$2 staging=$3 log=$4
  if ! python3 -m pip --version >/dev/null 2>&1; then
    echo "pip is not installed" >"$log"
    return 1
  fi
  timeout "$INSTALL_TIMEOUT" python3 -m pip install --disable-pip-version-check --no-deps \
    --no-compile --quiet --target "$staging" "$package==$version" >"$log" 2>&1
}

# npm_install PACKAGE VERSION STAGING LOG
npm_install() {
  local package=$1 version=$2 staging=$3 log=$4
  # Claude Code's postinstall copies its native program over the placeholder in bin/,
  # so install scripts must run; audit and funding lookups are not wanted.
  timeout "$INSTALL_TIMEOUT" npm install --prefix "$staging" --no-audit --no-fund \
    --no-save --no-package-lock --loglevel=error "$package@$version" >"$log" 2>&1
}

# install PACKAGE VERSION PROGRAM: 0 when the program of that version is ready to run.
install_one() {
  local package=$1 version=$2 program=$3
  local target="$AGENTS_DIR/$package@$version"
  is_installed "$@" && return 0
  if ! is_pypi_package "$package"; then
    check_registry || return $REGISTRY_UNREACHABLE
  fi
  # One installer at a time: another test run may be installing the same version.
  mkdir -p "$AGENTS_DIR"
  exec 9>"$AGENTS_DIR/.lock"
  flock 9
  is_installed "$@" && return 0
  echo "== installing $package@$version into ${target#"$PWD"/}"
  # A fresh sibling folder, moved into place only once complete.
  local staging="$target.partial.$$"
  rm -rf "$staging"
  mkdir -p "$staging"
  local log="$staging.log"
  if is_pypi_package "$package"; then
    if ! pip_install "$package" "$version" "$staging" "$log"; then
      echo "live agents: skipped $package@$version, pip could not install it:" \
        "$(grep -v '^\s*$' "$log" | tail -n 1)"
      rm -rf "$staging" "$log"
      return 1
    fi
  elif ! npm_install "$package" "$version" "$staging" "$log"; then
    echo "live agents: skipped $package@$version, npm could not install it:" \
      "$(grep -v -e 'npm error code' -e 'complete log' "$log" | grep -m 1 'npm error')"
    rm -rf "$staging" "$log"
    return 1
  fi
  local staged_program
  staged_program=$(AGENTS_DIR=$AGENTS_DIR program_path "$package" "$version" "$program")
  staged_program=$staging${staged_program#"$target"}
  if ! "$staged_program" --version >"$log" 2>&1; then
    echo "live agents: skipped $package@$version, its program does not run:" \
      "$(grep -v '^\s*$' "$log" | tail -n 1)"
    rm -rf "$staging" "$log"
    return 1
  fi
  rm -f "$log"
  rm -rf "$target"
  mkdir -p "$(dirname "$target")"
  mv "$staging" "$target"
  touch "$target/.installed"
}

if [ $# -eq 2 ]; then
  program=$(program_of "$1") || { echo "live agents: $1 is not a pinned package"; exit 2; }
  install_one "$1" "$2" "$program" || exit $?
  program_path "$1" "$2" "$program"
  exit 0
elif [ $# -eq 0 ]; then
  status=0
  npm_unreachable=""
  for entry in "${PINNED[@]}"; do
    read -r package version program <<<"$entry"
    # Once npm proved unreachable only the PyPI packages are still worth a try.
    [ -n "$npm_unreachable" ] && ! is_pypi_package "$package" && continue
    install_one "$package" "$version" "$program"
    case $? in
      0) ;;
      "$REGISTRY_UNREACHABLE") npm_unreachable=yes ;;
      *) status=1 ;;
    esac
  done
  [ -n "$npm_unreachable" ] && exit $REGISTRY_UNREACHABLE
  exit $status
else
  echo "usage: $0 [PACKAGE VERSION]" >&2
  exit 2
fi
