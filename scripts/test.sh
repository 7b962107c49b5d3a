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

if [[ "${TOVRA_SKIP_SANITIZE:-0}" != 1 ]]; then
  cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=ON -DTOVRA_BUILD_BENCH=OFF
  cmake --build "$ASAN_DIR" -j "$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$JOBS" -L unit
fi

# Short, bounded fuzzing runs of the readers (clang only).
if [[ -x tests/fuzz/run.sh ]]; then
  tests/fuzz/run.sh
fi
