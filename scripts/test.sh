#!/usr/bin/env bash
# Runs every test through CTest, then the unit tests again in an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${JOBS:-8}
BUILD_DIR=${BUILD_DIR:-build}
ASAN_DIR=${ASAN_DIR:-build-asan}
# One SPIR-V cache folder for the Vulkan tests of every run on this machine,
# outside the build folders (cached shaders are checked before use).
export TOVRA_VULKAN_SPV_CACHE=${TOVRA_VULKAN_SPV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovra/spirv}
mkdir -p "$TOVRA_VULKAN_SPV_CACHE"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

# The fuzz targets build in the background while the sanitizer passes run:
# a few of the library's files take minutes each under clang's sanitizers,
# which would otherwise end that build alone. They run at the end.
fuzz_build_pid=
if [[ -x tests/fuzz/run.sh ]]; then
  fuzz_dir=${FUZZ_DIR:-build-fuzz}
  mkdir -p "$fuzz_dir"
  fuzz_build_log=$(cd "$fuzz_dir" && pwd)/build.log
  tests/fuzz/run.sh --build-only > "$fuzz_build_log" 2>&1 &
  fuzz_build_pid=$!
  # A failing pass above leaves no build running behind the script.
  trap 'if [[ -n $fuzz_build_pid ]]; then wait "$fuzz_build_pid" || true; fi' EXIT
fi

if [[ "${TOVRA_SKIP_SANITIZE:-0}" != 1 ]]; then
  cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=ON -DTOVRA_BUILD_BENCH=OFF \
    -DTOVRA_TEST_SHARDS=${ASAN_TEST_SHARDS:-8}
  cmake --build "$ASAN_DIR" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS" -L unit
fi

# The thread pool, the caches shared between threads and the concurrent reads
# of one blob, under ThreadSanitizer.
if [[ "${TOVRA_SKIP_SANITIZE:-0}" != 1 ]]; then
  TSAN_DIR=${TSAN_DIR:-build-tsan}
  cmake -S . -B "$TSAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_SANITIZE_THREAD=ON -DTOVRA_BUILD_BENCH=OFF
  tsan_targets=(tsan_tests)
  if cmake --build "$TSAN_DIR" --target help | grep -q '^cuda_module_tests:'; then
    tsan_targets+=(cuda_module_tests)
  fi
  cmake --build "$TSAN_DIR" -j "$JOBS" --target "${tsan_targets[@]}"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  "$TSAN_DIR/bin/tsan_tests" --gtest_filter='ThreadPool*:PhysicalCores*:Blob.ConcurrentReads*'
  if [[ -x "$TSAN_DIR/bin/cuda_module_tests" ]]; then
    "$TSAN_DIR/bin/cuda_module_tests" --gtest_filter='CudaConvolutionCache*:CudaConvolutionKey*'
  fi
fi

# Short, bounded fuzzing runs of the readers (clang only), once their build
# from above is done.
if [[ -n $fuzz_build_pid ]]; then
  fuzz_status=0
  wait "$fuzz_build_pid" || fuzz_status=$?
  fuzz_build_pid=
  if (( fuzz_status != 0 )); then
    tail -n 80 "$fuzz_build_log"
    echo "fuzz build failed (log $fuzz_build_log)"
    exit 1
  fi
  tests/fuzz/run.sh
fi
