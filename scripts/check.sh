#!/usr/bin/env bash
# The slow checks that scripts/test.sh leaves out, run by CI after it:
#   1. the core suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the module suite against an AddressSanitizer build of the module, installed into a
#      private virtualenv so that the normal installation stays as it is;
#   3. the core suite built with ThreadSanitizer;
#   4. every libFuzzer target (clang) for FUZZ_SECONDS (60) on the seeds and the corpus of
#      real agent output in tests/fuzz;
#   5. the manylinux wheels (scripts/wheel.sh) of the oldest and newest supported Python
#      and of $PYTHON's, each installed without a compiler and smoke-tested, and the
#      type-check test (mypy --strict, pyright) against $PYTHON's. Every version's wheel
#      is built by running scripts/wheel.sh alone.
# Stops at the first failure and says which step failed. Assumes scripts/setup.sh has run
# (scripts/test.sh runs it); installs clang itself when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=2  # the machine is shared: never more
BUILD=build/check

step="setup"
passed=0
trap 'status=$?
if [ $status -ne 0 ]; then
  echo >&2
  echo "!! check.sh FAILED in step \"$step\" (exit status $status)" >&2
  echo "check: $passed passed, 1 failed" >&2
fi' EXIT

started_at=$SECONDS
step_started_at=$SECONDS
begin() {
  step=$1
  step_started_at=$SECONDS
  echo "== check: $step"
}
done_step() {
  passed=$((passed + 1))
  echo "== check: $step passed in $((SECONDS - step_started_at)) s"
}

# Configures (once) and builds one sanitizer build of the given targets.
build_sanitized() {
  local dir=$1 sanitizers=$2 python=$3
  shift 3
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DVELQUIN_SANITIZE="$sanitizers" -DVELQUIN_BUILD_TESTS=ON -DVELQUIN_BUILD_PYTHON="$python" \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
  cmake --build "$dir" -j"$JOBS" "$@"
}

# Stops at the first sanitizer report instead of printing it and carrying on.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

begin "core suite with AddressSanitizer and UndefinedBehaviorSanitizer"
build_sanitized "$BUILD/asan" address,undefined ON
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
  ctest --test-dir "$BUILD/asan" --output-on-failure -j"$JOBS"
done_step

begin "module suite against the AddressSanitizer build"
venv="$PWD/$BUILD/asan-venv"
[ -x "$venv/bin/python" ] || "$PYTHON" -m venv --system-site-packages "$venv"
site=$("$venv/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")
cmake --install "$BUILD/asan" --prefix "$site" >/dev/null
rm -rf "$site/velquin"
cp -r python/velquin "$site/velquin"
# The interpreter itself is not instrumented, so the runtime must be loaded first, and
# libstdc++ with it: otherwise AddressSanitizer finds no __cxa_throw to wrap when it
# starts and aborts at the module's first C++ exception. Python's own allocations are
# never freed at exit: leak reports would be noise.
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
(cd tests/python &&
  LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider .)
done_step

begin "core suite with ThreadSanitizer"
build_sanitized "$BUILD/tsan" thread OFF
# ThreadSanitizer cannot follow a child forked from a threaded parent that starts threads of
# its own ("starting new threads after multi-threaded fork is not supported"), which is what
# the fork test checks; it runs in the plain and AddressSanitizer suites instead.
ctest --test-dir "$BUILD/tsan" --output-on-failure -j"$JOBS" -E '^fork_test$'
done_step

begin "fuzz targets, ${FUZZ_SECONDS} s each"
if ! command -v clang++ >/dev/null; then
  echo "== installing clang"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null
fi
fuzz="$BUILD/fuzz"
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELQUIN_BUILD_FUZZ=ON -DVELQUIN_BUILD_PYTHON=OFF >/dev/null
targets=(fuzz_codex_decoder fuzz_stream_decoder fuzz_json_document fuzz_codex_app_server)
cmake --build "$fuzz" -j"$JOBS" --target "${targets[@]}"
# Which seed folders each target starts from (tests/fuzz/seeds/X and tests/fuzz/corpus/X).
declare -A inputs=([fuzz_codex_decoder]="codex" [fuzz_stream_decoder]="stream"
                   [fuzz_json_document]="codex stream json"
                   [fuzz_codex_app_server]="app_server")
mkdir -p "$fuzz/artifacts"
pids=()
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus in the build tree; the checked-in folders are only
  # read.
  work="$fuzz/corpus/$target"
  mkdir -p "$work"
  folders=("$work")
  for kind in ${inputs[$target]}; do
    for folder in "tests/fuzz/seeds/$kind" "tests/fuzz/corpus/$kind"; do
      [ -d "$folder" ] && folders+=("$folder")
    done
  done
  "$fuzz/tests/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$fuzz/artifacts/$target-" "${folders[@]}" \
    >"$fuzz/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "   ${targets[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "$fuzz/${targets[$i]}.log" | grep -o '[0-9]*$') inputs, no failure"
  else
    echo "!! ${targets[$i]} failed; its log ends:" >&2
    tail -n 40 "$fuzz/${targets[$i]}.log" >&2
    failed=1
  fi
done
[ $failed -eq 0 ]
done_step

begin "manylinux wheels and type checkers against one"
# Through a file, not `tee /dev/stderr`: reopening /dev/stderr truncates a log file that
# the caller sent stderr to, and wiped every earlier step's output from it.
mkdir -p "$BUILD"
wheel_log="$BUILD/wheel.log"
PYTHON="$PYTHON" bash scripts/wheel.sh oldest current newest >"$wheel_log"
cat "$wheel_log"
own_tag=$("$PYTHON" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(sed -n "s/^== wheel: \(dist\/.*-$own_tag-$own_tag-.*\.whl\)\$/\1/p" "$wheel_log")
(cd tests/python &&
  VELQUIN_WHEEL="$PWD/../../$wheel" "$PYTHON" -m pytest -q -p no:cacheprovider test_typing.py)
done_step

echo "== check: everything passed in $((SECONDS - started_at)) s"
echo "check: $passed passed, 0 failed"
