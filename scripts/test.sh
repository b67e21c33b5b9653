#!/usr/bin/env bash
# Builds everything and runs every test: the optimised build with warnings as errors (preset ci, in
# build-ci/, with the benchmarks and the install test of the package), a short libFuzzer run of every
# fuzz target (clang, build-fuzz/), then the Debug build under AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan, build-asan/). Each has its own build folder, so none of them
# touches build/, the main job's programs, which may be running.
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
