#!/usr/bin/env bash
# Builds the libFuzzer targets in the clang build (cmake --preset clang, build/clang) and runs each
# for a bounded time, starting from the seed corpus fuzz_corpus writes (requests, answers and files
# as the service and the simulator make them). A crash, a sanitizer report, a leak, a slow input or
# an out-of-memory input fails the run; the input that did it is kept as
# build/clang/fuzz-runs/<target>-crash-* (or -leak-, -timeout-, -oom-). Each target's corpus grows
# across runs in build/clang/fuzz-runs/corpus-<target>.
#   scripts/fuzz.sh [TARGET...]   the named targets only (default: all)
#   FUZZ_SECONDS                  seconds per target (30); a soak: FUZZ_SECONDS=600
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-30}
dir=build/clang
jobs=$(nproc 2>/dev/null || echo 2)
all=(sim_request_fuzz response_parse_fuzz cbdf_parse_fuzz convert_answer_fuzz http_request_fuzz json_scan_fuzz coin_file_fuzz
     config_file_fuzz locker_answer_fuzz drd_answer_fuzz stored_file_fuzz legacy_file_fuzz object_answer_fuzz
     beacon_answer_fuzz)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
cmake --preset clang >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}" fuzz_corpus
# The targets that plant files write and sync them on every input: on a memory file system when
# there is one.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
runs="$dir/fuzz-runs"
rm -rf "$runs/seeds"
mkdir -p "$runs"
"$dir/fuzz/fuzz_corpus" "$runs/seeds"
for t in "${targets[@]}"; do
  work="$runs/corpus-$t"
  # A target without seeds of its own starts from an empty corpus.
  mkdir -p "$work" "$runs/seeds/${t%_fuzz}"
  echo "fuzzing $t for ${secs} s"
  # The outer time-out only guards against a hung fuzzer; libFuzzer stops itself at max_total_time.
  if ! timeout $((secs + 120)) "$dir/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$runs/$t-" "$work" "$runs/seeds/${t%_fuzz}" \
      >"$runs/$t.log" 2>&1; then
    tail -n 60 "$runs/$t.log"
    echo "FAILED: $t (log: $runs/$t.log)" >&2
    exit 1
  fi
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t.log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$runs/$t.log")
  echo "$t: ${units:-?} runs in ${secs} s ($(( ${units:-0} / secs )) per second), peak ${rss:-?} MB, corpus $(ls "$work" | wc -l) inputs"
done
