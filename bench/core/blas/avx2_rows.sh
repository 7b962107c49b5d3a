#!/usr/bin/env bash
# The AVX2+FMA members on a processor that also has AVX-512, where the
# dispatchers never pick them: the SGEMM's FMA rows next to the 8-lane FMA
# peak and OpenBLAS held to its Haswell kernels, then the convolution
# members (pointwise, im2col, Winograd, depthwise) next to their AVX-512
# siblings and both FMA peaks.
# Usage: bench/core/blas/avx2_rows.sh [build folder] [sgemm filter] [convolution filter]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../../build}"
sgemm="${2:-^(BM_FmaPeak|FMA/skinny|OpenBLAS/skinny)}"
conv="${3:-^(FmaPeak|(Conv|Pointwise|Winograd|Depthwise)/(avx2|avx512)/)}"
OPENBLAS_CORETYPE=Haswell "$build/bin/sgemm_bench" --benchmark_filter="$sgemm"
"$build/bin/convolution_bench" --benchmark_filter="$conv"
