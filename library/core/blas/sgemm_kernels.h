#pragma once

// Compute kernels of the built-in matrix product, one translation unit per
// instruction set. They take plain pointers and ranges only: everything that
// touches the pool, task sets or standard-library templates stays in the
// baseline-compiled drivers, so no inline function compiled with wider
// instruction-set flags can be shared with code that runs on any processor.
//
// Operands are dense, packed and row-major; "trans" means the operand is
// stored transposed (A as K x M, B as N x K). C is M x N and overwritten.

namespace tovra {
namespace blas {
namespace kernels {

using RangeKernel = void (*)(const float* A, const float* B, float* C, unsigned M, unsigned N,
                             unsigned K, int first, int last);

// --- AVX-512 (sgemm_avx512.cpp) ---
// Tiles [first, last) of the T x T grid (row-major tile numbers) of one form;
// T is 32, 64 or 128.
RangeKernel avx512_tile_task(bool transA, bool transB, int T);
// y[c] = sum_r x[r] * matrix[r][c] for the 16-column blocks [first, last).
void avx512_gemv_t(unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
                   int first, int last);
// y[r] = sum_c matrix[r][c] * x[c] for the rows [first, last).
void avx512_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                   int last);

// --- AVX2 with FMA (sgemm_avx2.cpp) ---
// 64 x 16 blocks [first, last) of the buffered product of one form.
RangeKernel fma_buffered_body(bool transA, bool transB);
// Untransposed strip kernel over the columns [first, last); first is a multiple of 8.
void fma_strip(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
               int first, int last);
// Untransposed product with N = 1, 2 or 3, whole.
void fma_narrow(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K);
void fma_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                int last);
// B stored N x K, M <= 4: the 16-column blocks [first, last).
void fma_small_m(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                 int first, int last);

// --- SSE2 (sgemm_sse2.cpp) ---
// 32 x 32 tiles [first, last) of the buffered product of one form.
RangeKernel sse2_buffered_body(bool transA, bool transB);
// Untransposed strip kernel over the columns [first, last); first is a multiple of 4.
void sse2_strip(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
                int first, int last);
void sse2_narrow(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K);
void sse2_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                 int last);

}  // namespace kernels
}  // namespace blas
}  // namespace tovra
