#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the gcc build and its whole
# CTest suite, then the clang build with AddressSanitizer and UndefinedBehaviorSanitizer (every unit
# test binary, and the deposit, locker, make-change and health end-to-end suites against its
# rest_core and kovra-sim), the threaded unit tests under ThreadSanitizer, and bounded fuzz runs.
# Each stage prints what it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
start=$SECONDS
stage_start=$SECONDS
took() {
  echo "stage $1: $((SECONDS - stage_start)) s (total $((SECONDS - start)) s)"
  stage_start=$SECONDS
}

cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci -j "$jobs"
took "gcc build"
ctest --test-dir build/ci --output-on-failure -j "$jobs" --timeout 600
took "gcc tests"

for s in build unit e2e threads; do
  bash scripts/sanitize.sh "$s"
  took "sanitize $s"
done

FUZZ_SECONDS=${FUZZ_SECONDS:-20} bash scripts/fuzz.sh
took "fuzz"
