#!/usr/bin/env bash
# Builds everything and runs every test: the optimised build (warnings are errors), a short libFuzzer
# run of every fuzz target (clang), then the Debug build under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
scripts/install-deps.sh
status=0
run_preset() {
  echo "== build ($1)"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  echo "== test ($1)"
  ctest --preset "$1" -j "$jobs" || status=1
}
run_preset ci
echo "== fuzz smoke"
FUZZ_SECONDS="${FUZZ_SECONDS:-10}" scripts/fuzz-smoke.sh || status=1
run_preset asan
exit $status
