#!/usr/bin/env bash
# Median latency of two small generated CNNs on the plain CPU (environment 0,
# the built-in SGEMM) and on the BLAS environment (1, libtovra_blas), through
# tools/tovra_run, which links libtovra.so and so sees the module beside it.
# Usage: bench/core/blas/blas_networks.sh [build folder] [threads]
# OpenBLAS's own thread count follows the same figure (OPENBLAS_NUM_THREADS).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../../build}"
threads="${2:-1}"
models="$build/bench/core/blas/cnn_models"
/usr/bin/python3 "$here/make_bench_cnns.py" "$models"
run() {
  OPENBLAS_NUM_THREADS="$threads" "$build/bin/tovra_run" "$1" --env "$2" --threads "$threads" --repeat 50 |
    sed -n 's/^\(environment .*\|latency: .*\)$/  \1/p'
}
for model in cnn_3x3 cnn_1x1; do
  echo "$model, $threads thread(s):"
  for env in 0 1; do
    run "$models/$model.onnx" "$env" || echo "  environment $env: failed"
  done
done
