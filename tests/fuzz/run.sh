#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own folder and runs each for a
# short, bounded time. Non-zero when a target crashes, leaks or hangs.
# With --build-only it builds them and stops.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "note: clang not found; fuzzing skipped"
  exit 0
fi

FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
FUZZ_TIME=${FUZZ_TIME:-25}
JOBS=${JOBS:-8}

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVRA_BUILD_FUZZ=ON -DTOVRA_SANITIZE=ON -DTOVRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$FUZZ_DIR" -j "$JOBS" --target tovra_fuzzers
if [[ ${1:-} == --build-only ]]; then
  exit 0
fi

work="$root/$FUZZ_DIR/fuzz"
# The targets are single-threaded: they run side by side, each for FUZZ_TIME.
names=()
pids=()
for exe in "$root/$FUZZ_DIR"/bin/fuzz_*; do
  name=${exe##*/fuzz_}
  [[ $name == seed_writer ]] && continue
  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [[ -d $work/seeds/$name ]] && dirs+=("$work/seeds/$name")
  echo "fuzzing $name for ${FUZZ_TIME}s"
  # Crash files land in a work folder per target, not in the source tree.
  # A unit that runs past the timeout counts as a hang: one-node models of
  # legitimate size (a few G multiply-adds, tens of thousands of sequence
  # elements) take 7-8 s under the sanitizers and coverage on a quiet core.
  mkdir -p "$work/$name.run"
  (cd "$work/$name.run" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      exec "$exe" -max_total_time="$FUZZ_TIME" -timeout=30 -rss_limit_mb=2048 -max_len=65536 "${dirs[@]}") \
      >"$work/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_${names[$i]} failed:"
    tail -n 60 "$work/${names[$i]}.log"
    status=1
  fi
done
exit $status
