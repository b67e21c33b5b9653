#!/usr/bin/env bash
# Builds every libFuzzer target under fuzz/ with clang and runs each one for a short while
# (FUZZ_SECONDS, default 10) over its seed corpus and dictionary. New inputs go to a scratch
# directory, so the seed corpus in the tree stays as it is. A crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++ not found, skipped"
  exit 0
fi
seconds="${FUZZ_SECONDS:-10}"
build="$PWD/build-fuzz"
jobs=$(nproc 2>/dev/null || echo 2)
targets=()
for dir in fuzz/*/; do
  name=$(basename "$dir")
  [ -f "$dir/CMakeLists.txt" ] && targets+=("${name}_fuzz")
done
[ ${#targets[@]} -eq 0 ] && exit 0
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSMTPRV_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  args=()
  dict=$(ls "fuzz/$name"/*.dict 2>/dev/null | head -n 1 || true)
  [ -n "$dict" ] && args+=("-dict=$PWD/$dict")
  mkdir -p "$scratch/$name"
  echo "== fuzz $target (${seconds}s)"
  if ! "$build/bin/$target" "${args[@]}" -max_total_time="$seconds" -print_final_stats=0 \
      -artifact_prefix="$scratch/$name/" "$scratch/$name" "$PWD/fuzz/$name/corpus" >"$scratch/$name.log" 2>&1; then
    # Keep what shows the fault: the end of the report and the input that caused it.
    tail -n 40 "$scratch/$name.log"
    mkdir -p "$build/artifacts"
    cp "$scratch/$name"/crash-* "$scratch/$name"/leak-* "$scratch/$name"/timeout-* "$build/artifacts/" 2>/dev/null || true
    echo "fuzz-smoke: $target failed; inputs kept in $build/artifacts" >&2
    exit 1
  fi
  tail -n 1 "$scratch/$name.log"
done
echo "fuzz-smoke: ${#targets[@]} targets ran without a crash"
