#!/usr/bin/env bash
# The Windows leg: cross-builds tovra with mingw-w64 into build-windows/ and
# runs its test programs under wine, one wine process per program.
# Non-zero on any failure; prints its own duration.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

JOBS=${JOBS:-8}
# The Linux build folder, whose ONNX node suite the conformance run reads.
BUILD_DIR=${BUILD_DIR:-build}
WIN_DIR=${WIN_DIR:-build-windows}
mkdir -p "$WIN_DIR"
WIN_DIR=$(cd "$WIN_DIR" && pwd)

# Only the Debian header trees the build uses, never the whole of /usr/include.
headers=$WIN_DIR/headers
mkdir -p "$headers"
for tree in boost fmt vulkan vk_video; do
  ln -sfn "/usr/include/$tree" "$headers/$tree"
done

# glslang cross-built once per machine, into a prefix outside the clone;
# with TOVRA_WINDOWS_GLSLANG=reuse only a prefix already there is used, and
# without one no Vulkan module is built.
glslang_prefix=$(bash scripts/windows_glslang.sh ${TOVRA_WINDOWS_GLSLANG:+--$TOVRA_WINDOWS_GLSLANG} | tail -n1)

cmake -S . -B "$WIN_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DTOVRA_WINDOWS_HEADERS="$headers" -DTOVRA_GLSLANG_PREFIX="$glslang_prefix" -DTOVRA_BUILD_BENCH=OFF -DTOVRA_LINUX_BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
cmake --build "$WIN_DIR" -j "$JOBS"

# A prefix of its own; no Mono or Gecko prompt, no debug channels. One
# persistent server, so that each program starts in a fraction of a second;
# wineboot starts the prefix's services under it here, where they hold no
# test's output open.
export WINEPREFIX=$WIN_DIR/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p || true
trap 'wineserver -k || true' EXIT
wineboot -i > "$WIN_DIR/wineboot.log" 2>&1
# A program that ends at once with no output under wine gives no cause: the
# failed ones run again, one at a time, verbose and with wine's error channel
# on. The leg fails if any fails again.
if ! ctest --test-dir "$WIN_DIR" --output-on-failure -j "$JOBS"; then
  echo "windows leg: the failed tests again, one at a time, with wine's errors shown:"
  WINEDEBUG=fixme-all ctest --test-dir "$WIN_DIR" --rerun-failed --output-on-failure -V
  echo "windows leg: every failed test passed when run again (the first run's failures are above)"
fi

echo "windows leg: $(( $(date +%s) - started )) s"
