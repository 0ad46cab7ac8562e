#!/usr/bin/env bash
# Runs the money soak for as long as asked: random operations, faults and kills against the real
# binaries, with every money invariant checked after each step.
#   scripts/soak.sh --seed S --steps N        one seed, N steps (or until --seconds run out)
#   scripts/soak.sh --seeds 5 --steps 4000    five random seeds in turn
#   scripts/soak.sh --seed S --only 3,17,18   replays some steps of a seed (a shrunk failure)
# Options: --seconds T (per seed; default: an hour when --steps is given, else 600), --shrink T
# (seconds for finding a shorter failing sequence, default 600), --build DIR (default build/dev),
# --verbose (print every step). Prints each seed and its steps; exits 1 at the first failing seed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev seed="" seeds=1 steps=0 seconds="" only="" shrink=600 verbose=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seed) seed=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --shrink) shrink=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --verbose) verbose=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$seconds" ]; then
  if [ "$steps" -gt 0 ]; then seconds=3600; else seconds=600; fi
fi
ninja -C "$build" tests_soak >/dev/null
for ((i = 0; i < seeds; i++)); do
  s=${seed:-$(( (RANDOM << 15 | RANDOM) % 1000000000 ))}
  echo "soak: seed $s"
  SOAK_SEED=$s SOAK_STEPS=$steps SOAK_SECONDS=$seconds SOAK_ONLY=$only SOAK_SHRINK_SECONDS=$shrink \
    SOAK_VERBOSE=$verbose "$build/tests/tests_soak" --gtest_filter=MoneySoak.SeededStepsKeepEveryMoneyInvariant ||
    { echo "soak: seed $s failed"; exit 1; }
  [ -n "$seed" ] && break
done
