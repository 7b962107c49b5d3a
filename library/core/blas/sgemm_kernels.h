#pragma once

// Compute kernels of the built-in matrix product, one translation unit per
// instruction set. They take plain pointers and ranges only: everything that
// touches the pool, task sets or standard-library templates stays in the
// baseline-compiled drivers, so no inline function compiled with wider
// instruction-set flags can be shared with code that runs on any processor.
//
// Operands are dense, packed and row-major; "trans" means the operand is
// stored transposed (A as K x M, B as N x K). C is M x N and overwritten.

#include <cstddef>

namespace tovra {
namespace blas {
namespace kernels {

using RangeKernel = void (*)(const float* A, const float* B, float* C, unsigned M, unsigned N,
                             unsigned K, int first, int last);

// Cache blocking of a packed product: the rows of a packed A block, the
// depth of a K block and the columns of a packed B panel. mc and nc are
// multiples of the register tile's rows and columns.
struct GemmBlocking {
    int mc, kc, nc;
};

// Operands packed once for a whole product (null: packed per block). The
// K blocks of depth kc follow each other; block pc holds all padded rows of
// op(A) (or columns of op(B)) in the region kernel's own panel layout, and
// starts at pc * (rows rounded up to the panel height) for A, likewise for B.
struct PrePacked {
    const float* A = nullptr;
    const float* B = nullptr;
};

// --- AVX-512 (sgemm_avx512.cpp) ---
// Register tile: 6 rows x 64 columns (four vectors), 24 accumulators: ten
// loads per 24 fused multiply-adds.
constexpr int kAvx512TileRows = 6;
constexpr int kAvx512TileCols = 64;
// Regions of one row tile and at most this many columns (one panel, which
// would read a packed A once), with A untransposed and not packed
// beforehand, read A as stored.
constexpr int kAvx512DirectACols = kAvx512TileCols;
// Floats of the scratch a region needs: one A block and one B panel.
size_t avx512_work_floats(const GemmBlocking& blocking);
// The rows [row0, row1) x columns [col0, col1) of C of one form, packed
// through `work` (64-byte aligned, avx512_work_floats floats). Every element
// is the ascending fused multiply-add chain over k, whatever the blocking.
void avx512_gemm_region(bool transA, bool transB, const float* A, const float* B, float* C,
                        unsigned M, unsigned N, unsigned K, int row0, int row1, int col0, int col1,
                        const GemmBlocking& blocking, const PrePacked& pre, float* work);
// Floats of op(A) (M x K) or op(B) (K x N) packed whole with K blocks of kc,
// and the packing of the rows [row0, row1) of op(A) or the columns
// [col0, col1) of op(B) into that layout (row0 a multiple of the tile rows,
// col0 of the tile columns).
size_t avx512_packed_a_floats(unsigned M, unsigned K);
size_t avx512_packed_b_floats(unsigned N, unsigned K);
void avx512_pack_a_rows(bool transA, const float* A, unsigned M, unsigned K, int kc, int row0, int row1,
                        float* dst);
void avx512_pack_b_cols(bool transB, const float* B, unsigned N, unsigned K, int kc, int col0, int col1,
                        float* dst);
// y[c] = sum_r x[r] * matrix[r][c] for the 16-column blocks [first, last).
void avx512_gemv_t(unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
                   int first, int last);
// y[r] = sum_c matrix[r][c] * x[c] for the rows [first, last).
void avx512_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                   int last);
// The one-row product y = matrix * x of a constant matrix (rows x cols)
// packed once as groups of kAvx512GemvGroupRows rows: in a group, the cols
// (rounded up to 16, zero-padded) come in chunks of 16, each chunk of every
// row of the group in turn, so a group is one stream of whole lines. The
// sums have the bits of avx512_gemv_n on the matrix as stored.
constexpr int kAvx512GemvGroupRows = 8;
size_t avx512_gemv_groups_floats(unsigned rows, unsigned cols);
void avx512_pack_gemv_groups(unsigned rows, unsigned cols, const float* matrix, float* dst);
void avx512_unpack_gemv_groups(unsigned rows, unsigned cols, const float* groups, float* matrix);
// The groups [first, last), in 1, 2 or 3 (streams 3 and more) far-apart
// streams, each fetching its lines ahead; groups 64-byte aligned.
void avx512_gemv_groups(unsigned rows, unsigned cols, const float* groups, const float* x, float* y, int first,
                        int last, int streams);

// --- AVX2 with FMA (sgemm_avx2.cpp) ---
// Register tile: 6 rows x 16 columns (two vectors), 12 accumulators: eight
// loads per 12 fused multiply-adds. The layout and contract of the blocked
// product and its packing are those of the AVX-512 member with this tile.
constexpr int kFmaTileRows = 6;
constexpr int kFmaTileCols = 16;
// Regions of at most this many columns, with A untransposed and not packed
// beforehand, read A as stored.
constexpr int kFmaDirectACols = 4 * kFmaTileCols;
size_t fma_work_floats(const GemmBlocking& blocking);
void fma_gemm_region(bool transA, bool transB, const float* A, const float* B, float* C, unsigned M,
                     unsigned N, unsigned K, int row0, int row1, int col0, int col1,
                     const GemmBlocking& blocking, const PrePacked& pre, float* work);
size_t fma_packed_a_floats(unsigned M, unsigned K);
size_t fma_packed_b_floats(unsigned N, unsigned K);
void fma_pack_a_rows(bool transA, const float* A, unsigned M, unsigned K, int kc, int row0, int row1,
                     float* dst);
void fma_pack_b_cols(bool transB, const float* B, unsigned N, unsigned K, int kc, int col0, int col1,
                     float* dst);
// Untransposed strip kernel over the columns [first, last); first is a multiple of 8.
void fma_strip(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
               int first, int last);
// Untransposed product with N = 1, 2 or 3, whole.
void fma_narrow(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K);
void fma_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                int last);
// The one-row product y = matrix * x of a constant matrix (rows x cols)
// packed once as groups of kFmaGemvGroupRows rows: in a group, the cols
// (rounded up to 8, zero-padded) come in chunks of 8, each chunk of every
// row of the group in turn, so a group is one stream. The sums have the bits
// of fma_gemv_n on the matrix as stored.
constexpr int kFmaGemvGroupRows = 3;
size_t fma_gemv_groups_floats(unsigned rows, unsigned cols);
void fma_pack_gemv_groups(unsigned rows, unsigned cols, const float* matrix, float* dst);
void fma_unpack_gemv_groups(unsigned rows, unsigned cols, const float* groups, float* matrix);
// The groups [first, last), in 1, 2 or 4 far-apart streams (streams 4 and
// more: 4), each fetching its lines ahead; groups 64-byte aligned.
void fma_gemv_groups(unsigned rows, unsigned cols, const float* groups, const float* x, float* y, int first,
                     int last, int streams);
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
