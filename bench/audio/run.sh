#!/usr/bin/env bash
# Runs the audio bench and its references in one go, the references on one
# thread. Usage: bench/audio/run.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
"$build/bin/audio_bench" --benchmark_min_time=0.2
# The OpenBLAS work-arounds of this machine slow numpy; numpy.fft does not use BLAS.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
  /usr/bin/python3 "$here/reference_bench.py"
