#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then configures
# and builds tovra into build/ (Release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev libopenblas-pthread-dev
  clang libclang-rt-14-dev
  protobuf-compiler
  python3 python3-numpy python3-scipy python3-onnx python3-torch python3-torchvision python3-torchaudio python3-resampy python3-opencv
  python3-cryptography
  libopencv-imgproc-dev
  libvulkan-dev mesa-vulkan-drivers glslang-dev glslang-tools spirv-tools vulkan-validationlayers vulkan-tools
  # The Windows leg (scripts/windows.sh): the posix-thread mingw-w64 compilers and wine.
  g++-mingw-w64-x86-64-posix wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The CUDA toolkit (nvcc, cuBLAS, cuDNN 9) comes with the machine, not from a
# Debian package; without it the CUDA back-end module is skipped.
cuda_root=${CUDAToolkit_ROOT:-/usr/local/cuda}
if [[ ! -x "$cuda_root/bin/nvcc" ]]; then
  echo "setup: no CUDA toolkit at $cuda_root: the CUDA back-end module is not built"
fi

JOBS=${JOBS:-8}
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS"
