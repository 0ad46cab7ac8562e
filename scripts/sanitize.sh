#!/usr/bin/env bash
# The sanitizer stages of the test command, each named on the command line (build, asan, threads
# when none is):
#   build    the clang build (cmake --preset clang, build/clang): AddressSanitizer, UndefinedBehavior-
#            Sanitizer and libFuzzer coverage over every library, the tests, both programs and the
#            fuzz targets
#   unit     every unit test binary of build/clang
#   e2e      the end-to-end suites of deposit, lockers, make change and health, plus the object
#            transfers and an upload-then-tell and a failed queued payment of mail, whose rest_core
#            and kovra-sim are the ASan builds of build/clang (E2E_FILTER overrides the gtest filter)
#   asan     unit and e2e side by side (their tests mostly wait on sockets, timers and children)
#   threads  the threaded unit tests under ThreadSanitizer (cmake --preset tsan, build/tsan, only
#            the target tests_threads)
# Every process writes its sanitizer reports into a fresh folder (<build>/sanitizer-reports/<stage>);
# any report there fails the stage even when the process that made it exited 0 (a service's leak
# at shutdown, a child of a test), and is printed. Each binary's output is
# <build>/sanitizer-reports/<binary>-<shard>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(build asan threads)
# The mail tests picked are the ones that reach the simulator's object commands and the tell and
# payment paths (about 40 s more); the whole of mail would add over three minutes.
mail_filter='ObjectTransferSim.*:ObjectTransferE2e.*:TellE2e.UploadThenTellAndItsRefusals:TellE2e.FailedQueuedPaymentLeavesItsLockerInLimboWithItsCoinsListed'
e2e_filter=${E2E_FILTER:-"DepositE2E.*:LockerE2E.*:LockerOneInstance.*:LockerServicesSim.*:MakeChangeE2e.*:Health*E2E.*:$mail_filter"}

# A fresh report folder for a stage; prints its absolute path.
reports_for() {
  local dir="$1/sanitizer-reports/$2"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && pwd)
}

# Fails, printing them, when the folder holds any report.
check_reports() {
  local dir=$1 stage=$2 f
  if [ -n "$(ls -A "$dir")" ]; then
    for f in "$dir"/*; do
      echo "==== $f"
      head -n 80 "$f"
    done
    echo "FAILED: sanitizer reports in $stage ($dir)" >&2
    return 1
  fi
}

address_env() {
  local dir=$1
  export ASAN_OPTIONS="log_path=$dir/asan:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="log_path=$dir/ubsan:print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="log_path=$dir/lsan"
}

# Runs one test binary (absolute path) from its folder, its output into a log; prints the log's
# end when it fails.
run_binary() {
  local bin=$1 out=$2
  shift 2
  if ! (cd "$(dirname "$bin")" && "$bin" --gtest_brief=1 "$@") >"$out" 2>&1; then
    tail -n 80 "$out"
    echo "FAILED: $bin (log: $out)" >&2
    return 1
  fi
}
export -f run_binary

# Runs a test binary as $jobs shards side by side (each test starts its own servers on free
# ports). Fails when any shard fails.
run_sharded() {
  local bin=$1 dir=$2 name pids=() i failed=0
  shift 2
  name=$(basename "$bin")
  for ((i = 0; i < jobs; i++)); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i run_binary "$(pwd)/$bin" "$dir/../$name-$i.log" "$@" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  return $failed
}

stage_build() {
  cmake --preset clang >/dev/null || return 1
  cmake --build build/clang -j "$jobs"
}

stage_unit() {
  local dir failed=0
  dir=$(reports_for build/clang unit)
  address_env "$dir"
  # Each binary in two shards, $jobs at a time, so that the long ones (the simulator's, the
  # vault's) do not end the stage alone.
  find build/clang/tests -maxdepth 1 -type f -name 'tests_*' -executable ! -name 'tests_e2e*' | sort |
    while read -r bin; do echo "$bin 0"; echo "$bin 1"; done |
    xargs -P "$jobs" -L 1 bash -c 'GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=$2 \
      run_binary "$(pwd)/$1" "$0/../$(basename "$1")-$2.log"' "$dir" || failed=1
  check_reports "$dir" unit || failed=1
  return $failed
}

stage_e2e() {
  local dir failed=0
  dir=$(reports_for build/clang e2e)
  address_env "$dir"
  run_sharded build/clang/tests/tests_e2e "$dir" --gtest_filter="$e2e_filter" || failed=1
  check_reports "$dir" e2e || failed=1
  return $failed
}

stage_asan() {
  local unit e2e failed=0
  (stage_unit) &
  unit=$!
  (stage_e2e) &
  e2e=$!
  wait $unit || failed=1
  wait $e2e || failed=1
  return $failed
}

stage_threads() {
  local dir failed=0
  cmake --preset tsan >/dev/null || return 1
  cmake --build build/tsan -j "$jobs" --target tests_threads || return 1
  dir=$(reports_for build/tsan threads)
  export TSAN_OPTIONS="log_path=$dir/tsan:halt_on_error=1:second_deadlock_stack=1"
  run_sharded build/tsan/tests/tests_threads "$dir" || failed=1
  check_reports "$dir" threads || failed=1
  return $failed
}

for stage in "${stages[@]}"; do
  start=$SECONDS
  case $stage in
    build | unit | e2e | asan | threads) "stage_$stage" || { echo "FAILED: sanitize $stage" >&2; exit 1; } ;;
    *)
      echo "unknown stage: $stage (build, unit, e2e, asan, threads)" >&2
      exit 2
      ;;
  esac
  echo "sanitize $stage: $((SECONDS - start)) s"
done
