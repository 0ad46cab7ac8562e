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
stage_cpu=0
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
took() {
  local cpu
  # The processor time of the processes this shell waited for (`times` must run in this shell).
  times >"$times_file"
  cpu=$(tail -n 1 "$times_file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')
  echo "stage $1: $((SECONDS - stage_start)) s, $((cpu - stage_cpu)) s of processor time (total $((SECONDS - start)) s)"
  stage_start=$SECONDS
  stage_cpu=$cpu
}

# Without debug information: no test reads it, and it costs a third of the compile and most of
# the link. A developer's build keeps it.
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
cmake --build build/ci -j "$jobs"
took "gcc build"
# Most tests wait on sockets, timers and child processes, so twice as many as there are cores.
ctest --test-dir build/ci --output-on-failure -j "$((jobs * 2))" --timeout 600
took "gcc tests"

for s in build asan threads; do
  bash scripts/sanitize.sh "$s"
  took "sanitize $s"
done

FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash scripts/fuzz.sh
took "fuzz"
