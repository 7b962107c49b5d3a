#!/usr/bin/env bash
# Median latency of two small generated CNNs and a perceptron on the plain CPU (environment 0,
# the built-in SGEMM) and on the BLAS environment (1, libtovra_blas), through
# tools/tovra_run, which links libtovra.so and so sees the module beside it.
# Usage: bench/core/blas/blas_networks.sh [build folder] [threads]
# OpenBLAS's own thread count follows the same figure (OPENBLAS_NUM_THREADS).
# With OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE set, the BLAS environment runs
# as set and once more with both unset.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../../build}"
threads="${2:-1}"
models="$build/bench/core/blas/cnn_models"
/usr/bin/python3 "$here/make_bench_cnns.py" "$models"
run() {
  "${@:3}" env OPENBLAS_NUM_THREADS="$threads" "$build/bin/tovra_run" "$1" --env "$2" --threads "$threads" \
    --repeat 50 | sed -n 's/^\(environment .*\|latency: .*\)$/  \1/p'
}
for model in cnn_3x3 cnn_1x1 mlp; do
  echo "$model, $threads thread(s):"
  for env in 0 1; do
    run "$models/$model.onnx" "$env" || echo "  environment $env: failed"
  done
  if [[ -n "${OPENBLAS_CORETYPE:-}${OPENBLAS_L2_SIZE:-}" ]]; then
    echo "  (OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset)"
    run "$models/$model.onnx" 1 env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE || echo "  environment 1: failed"
  fi
done
