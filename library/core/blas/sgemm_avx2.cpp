// AVX2 with fused multiply-add: the blocked product (a B panel of one K block
// packed once for all the A blocks that read it, an A block once for all its
// column panels, a 6 x 16 register tile over K blocks of 128) and the
// small-shape kernels. Every ragged edge is
// handled with lane masks, so nothing outside A, B or C is touched.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/blas/sgemm_kernels.h"

namespace tovra {
namespace blas {
namespace kernels {
namespace {

alignas(32) const int32_t kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                            0,  0,  0,  0,  0,  0,  0,  0};

// First n lanes set, n = 0 .. 8 (or 0 .. 4).
inline __m256i mask8(int n) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n));
}
inline __m128i mask4(int n) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMaskTable + 8 - n));
}
inline int imin(int a, int b) { return a < b ? a : b; }

constexpr int kBlockCols = 16;  // columns of the small-M kernel's tile
constexpr int kTileRows = kFmaTileRows;
constexpr int kTileCols = kFmaTileCols;
constexpr int kDepthStep = kFmaDepthStep;
constexpr int kGroupStride = 1024;  // floats per 8-row group (or 8-column panel)
constexpr int kFewRows = 64;
constexpr int kFewRowsPanelCols = 512;  // a multiple of kTileCols

inline void transpose8x8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Packs `rows` rows of kc values each (row stride `stride`) so that every
// k-slice of an 8-row group holds the 8 rows: element (8g + r, k) at
// dst[g * 1024 + k * 8 + r]. Slices from kc up to the next multiple of 8 and
// rows past `rows` in the last group are zero. This packs A as stored and B
// stored N x K (its columns in the role of rows).
void pack_transposed(float* dst, const float* src, size_t stride, int rows, int kc) {
    for (int g = 0; 8 * g < rows; ++g) {
        const int valid = imin(8, rows - 8 * g);
        const float* s = src + size_t(8 * g) * stride;
        float* d = dst + g * kGroupStride;
        // The rows of a group are short runs of one K block, too short for
        // the hardware prefetcher: the next group's lines are fetched while
        // this one is turned.
        const int nextValid = imin(8, rows - 8 * (g + 1));
        for (int i = 0; i < nextValid; ++i)
            for (int kk = 0; kk < kc; kk += 16)
                _mm_prefetch(reinterpret_cast<const char*>(s + size_t(8 + i) * stride + kk), _MM_HINT_T0);
        for (int kk = 0; kk < kc; kk += 8) {
            const int n = imin(8, kc - kk);
            __m256 r[8];
            if (n == 8) {
                for (int i = 0; i < 8; ++i)
                    r[i] = i < valid ? _mm256_loadu_ps(s + i * stride + kk) : _mm256_setzero_ps();
            } else {
                const __m256i m = mask8(n);
                for (int i = 0; i < 8; ++i)
                    r[i] = i < valid ? _mm256_maskload_ps(s + i * stride + kk, m)
                                     : _mm256_setzero_ps();
            }
            transpose8x8(r);
            for (int c = 0; c < 8; ++c) _mm256_store_ps(d + (kk + c) * 8, r[c]);
        }
    }
}

inline void load_b_trans(float* dst, const float* src, int K, int N, int k0, int col) {
    pack_transposed(dst, src, size_t(K), imin(N - col, kBlockCols), imin(K - k0, kDepthStep));
}

// ROWS consecutive rows from row r0 of a packed A block times PANELS 8-column
// panels of B, kc <= 128 steps, into C (the first `cols` columns). Each
// element's chain over the K block starts at zero; the first K block stores
// it, later ones add it to C. The rows may straddle two 8-row groups. 6 x 16
// keeps twelve accumulators, the two B vectors and a broadcast in the
// sixteen registers, enough independent chains to cover the multiply-add
// latency on both pipes. The first steps fetch the rows of the next tile's C
// (nextRows rows from nextC), one row each.
template <int ROWS, int PANELS>
void micro_kernel(const float* ap, int r0, const float* b, float* C, size_t ldc, int kc, int cols,
                  bool first, const float* nextC, int nextRows) {
    const float* a[ROWS];
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) a[r] = ap + ((r0 + r) >> 3) * kGroupStride + ((r0 + r) & 7);
    __m256 acc[ROWS][PANELS];
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r)
#pragma GCC unroll 2
        for (int p = 0; p < PANELS; ++p) acc[r][p] = _mm256_setzero_ps();
    for (int k = 0; k < kc; ++k) {
        if (k < nextRows) {
            const char* row = reinterpret_cast<const char*>(nextC + size_t(k) * ldc);
            _mm_prefetch(row, _MM_HINT_T0);
            _mm_prefetch(row + 16 * PANELS * sizeof(float) - 1, _MM_HINT_T0);
        }
        __m256 bv[PANELS];
#pragma GCC unroll 2
        for (int p = 0; p < PANELS; ++p) bv[p] = _mm256_load_ps(b + p * kGroupStride + k * 8);
#pragma GCC unroll 8
        for (int r = 0; r < ROWS; ++r) {
            const __m256 av = _mm256_broadcast_ss(a[r] + k * 8);
#pragma GCC unroll 2
            for (int p = 0; p < PANELS; ++p) acc[r][p] = _mm256_fmadd_ps(av, bv[p], acc[r][p]);
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
        float* c = C + (r0 + r) * ldc;
#pragma GCC unroll 2
        for (int p = 0; p < PANELS; ++p) {
            const int n = imin(8, cols - 8 * p);
            if (n == 8) {
                _mm256_storeu_ps(c + 8 * p, first ? acc[r][p] : _mm256_add_ps(_mm256_loadu_ps(c + 8 * p), acc[r][p]));
            } else if (n > 0) {
                const __m256i m = mask8(n);
                _mm256_maskstore_ps(c + 8 * p, m,
                                    first ? acc[r][p] : _mm256_add_ps(_mm256_maskload_ps(c + 8 * p, m), acc[r][p]));
            }
        }
    }
}

using MicroKernel = void (*)(const float*, int, const float*, float*, size_t, int, int, bool, const float*, int);
const MicroKernel kMicroKernels[2][kTileRows + 1] = {
    {nullptr, micro_kernel<1, 1>, micro_kernel<2, 1>, micro_kernel<3, 1>, micro_kernel<4, 1>, micro_kernel<5, 1>,
     micro_kernel<6, 1>},
    {nullptr, micro_kernel<1, 2>, micro_kernel<2, 2>, micro_kernel<3, 2>, micro_kernel<4, 2>, micro_kernel<5, 2>,
     micro_kernel<6, 2>}};

// Tile rows [0, mr) x columns [0, wc) into C: stored on the first K step,
// added to C on the later ones.
void write_back(const float* tile, float* C, size_t N, int row0, int col, int mr, int wc,
                bool first) {
    const int full = wc & ~7;
    const __m256i m = mask8(wc - full);
    for (int r = 0; r < mr; ++r) {
        const float* t = tile + r * kBlockCols;
        float* c = C + size_t(row0 + r) * N + col;
        for (int j = 0; j < full; j += 8) {
            __m256 v = _mm256_load_ps(t + j);
            if (!first) v = _mm256_add_ps(_mm256_loadu_ps(c + j), v);
            _mm256_storeu_ps(c + j, v);
        }
        if (full < wc) {
            __m256 v = _mm256_load_ps(t + full);
            if (!first) v = _mm256_add_ps(_mm256_maskload_ps(c + full, m), v);
            _mm256_maskstore_ps(c + full, m, v);
        }
    }
}

// Packs op(A) rows [row0, row0 + rows) x depth [k0, k0 + kc) in 8-row groups
// (the layout of pack_transposed).
void pack_a_block(bool transA, const float* A, int M, int K, int row0, int rows, int k0, int kc, float* ap) {
    if (!transA) {
        pack_transposed(ap, A + size_t(row0) * size_t(K) + k0, size_t(K), rows, kc);
        return;
    }
    // A stored K x M: the 8 rows of a group lie together for each k.
    const int groups = (rows + 7) / 8;
    const int kEnd = (kc + 7) & ~7;
    for (int g = 0; g < groups; ++g) {
        const int valid = imin(8, rows - 8 * g);
        const __m256i m = mask8(valid);
        const float* s = A + size_t(k0) * size_t(M) + row0 + 8 * g;
        float* d = ap + g * kGroupStride;
        for (int k = 0; k < kc; ++k)
            _mm256_store_ps(d + k * 8, valid == 8 ? _mm256_loadu_ps(s + size_t(k) * size_t(M))
                                                  : _mm256_maskload_ps(s + size_t(k) * size_t(M), m));
        for (int k = kc; k < kEnd; ++k) _mm256_store_ps(d + k * 8, _mm256_setzero_ps());
    }
}

// Packs op(B) depth [k0, k0 + kc) x columns [col0, col0 + cols) in 8-column
// panels of kGroupStride floats: panel g, step k, column c at
// bp[g * kGroupStride + k * 8 + c]; columns past `cols` are zero.
void pack_b_panel(bool transB, const float* B, int N, int K, int k0, int kc, int col0, int cols, float* bp) {
    if (transB) {
        pack_transposed(bp, B + size_t(col0) * size_t(K) + k0, size_t(K), cols, kc);
        return;
    }
    // Eight rows of B at a time: B is read along its rows, and each panel
    // gets 256 contiguous bytes (a step per row would write to addresses a
    // panel apart, which share their cache sets).
    const int full = cols / 8, tail = cols - 8 * full;
    const __m256i m = mask8(tail);
    for (int k8 = 0; k8 < kc; k8 += 8) {
        const int steps = imin(8, kc - k8);
        const float* s = B + size_t(k0 + k8) * size_t(N) + col0;
        float* d = bp + k8 * 8;
        for (int g = 0; g < full; ++g)
            for (int k = 0; k < steps; ++k)
                _mm256_store_ps(d + g * kGroupStride + k * 8, _mm256_loadu_ps(s + size_t(k) * size_t(N) + 8 * g));
        if (tail > 0)
            for (int k = 0; k < steps; ++k)
                _mm256_store_ps(d + full * kGroupStride + k * 8,
                                _mm256_maskload_ps(s + size_t(k) * size_t(N) + 8 * full, m));
    }
}

// Horizontal sum of the low and high 128-bit halves: lane l holds l + (l + 4).
inline __m128 fold256(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

}  // namespace

size_t fma_work_floats(const GemmBlocking& b) {
    return size_t((b.mc + 7) / 8 + (b.nc + 7) / 8) * kGroupStride;
}

// Packed whole: K block p, 8-row group (or 8-column panel) g at
// (p * groups + g) * kGroupStride, each as the per-block packing lays it out.
size_t fma_packed_a_floats(unsigned M, unsigned K) {
    return (size_t(K) + kDepthStep - 1) / kDepthStep * ((size_t(M) + 7) / 8) * kGroupStride;
}
size_t fma_packed_b_floats(unsigned N, unsigned K) {
    return (size_t(K) + kDepthStep - 1) / kDepthStep * ((size_t(N) + 7) / 8) * kGroupStride;
}

void fma_pack_a_rows(bool transA, const float* A, unsigned M, unsigned K, int row0, int row1, float* dst) {
    if (row0 >= row1) return;
    const size_t groups = (size_t(M) + 7) / 8;
    for (int pc = 0; pc < int(K); pc += kDepthStep)
        pack_a_block(transA, A, int(M), int(K), row0, row1 - row0, pc, imin(kDepthStep, int(K) - pc),
                     dst + (size_t(pc / kDepthStep) * groups + size_t(row0 / 8)) * kGroupStride);
}

void fma_pack_b_cols(bool transB, const float* B, unsigned N, unsigned K, int col0, int col1, float* dst) {
    if (col0 >= col1) return;
    const size_t groups = (size_t(N) + 7) / 8;
    for (int pc = 0; pc < int(K); pc += kDepthStep)
        pack_b_panel(transB, B, int(N), int(K), pc, imin(kDepthStep, int(K) - pc), col0, col1 - col0,
                     dst + (size_t(pc / kDepthStep) * groups + size_t(col0 / 8)) * kGroupStride);
}

void fma_gemm_region(bool transA, bool transB, const float* A, const float* B, float* C, unsigned uM, unsigned uN,
                     unsigned uK, int row0, int row1, int col0, int col1, const GemmBlocking& b,
                     const PrePacked& pre, float* work) {
    if (row0 >= row1 || col0 >= col1) return;
    const int M = int(uM), N = int(uN), K = int(uK);
    if (K == 0) {
        for (int i = row0; i < row1; ++i)
            for (int j = col0; j < col1; ++j) C[size_t(i) * size_t(N) + j] = 0.0f;
        return;
    }
    const size_t groupsM = (size_t(M) + 7) / 8, groupsN = (size_t(N) + 7) / 8;
    // A region of few rows uses each B value it packs on few tiles only, so
    // packing the panel is a large share of its work: the panel is cut to be
    // written to and read from L2 rather than the outer caches. B packed
    // whole beforehand gains nothing from the cut.
    const int panelCols = !pre.B && row1 - row0 <= kFewRows ? imin(b.nc, kFewRowsPanelCols) : b.nc;
    for (int jc = col0; jc < col1; jc += panelCols) {
        const int nc = imin(panelCols, col1 - jc);
        for (int pc = 0; pc < K; pc += kDepthStep) {
            const int kc = imin(kDepthStep, K - pc);
            const size_t block = size_t(pc / kDepthStep);
            const float* bp = nullptr;
            if (pre.B) {
                bp = pre.B + (block * groupsN + size_t(jc / 8)) * kGroupStride;
            } else {
                float* panel = work + size_t((b.mc + 7) / 8) * kGroupStride;
                pack_b_panel(transB, B, N, K, pc, kc, jc, nc, panel);
                bp = panel;
            }
            for (int ic = row0; ic < row1; ic += b.mc) {
                const int mc = imin(b.mc, row1 - ic);
                // A packed whole starts at the group that holds row ic.
                const float* ap = work;
                int rowInGroup = 0;
                if (pre.A) {
                    ap = pre.A + (block * groupsM + size_t(ic / 8)) * kGroupStride;
                    rowInGroup = ic % 8;
                } else {
                    pack_a_block(transA, A, M, K, ic, mc, pc, kc, work);
                }
                for (int jr = 0; jr < nc; jr += kTileCols) {
                    const int cols = imin(kTileCols, nc - jr);
                    const MicroKernel* row = kMicroKernels[cols > 8 ? 1 : 0];
                    const float* panel = bp + size_t(jr / 8) * kGroupStride;
                    float* c = C + size_t(ic) * size_t(N) + jc + jr;
                    for (int ir = 0; ir < mc; ir += kTileRows) {
                        // The next tile: further down this column panel, else
                        // the top of the next one.
                        const float* nextC = nullptr;
                        int nextRows = 0;
                        if (ir + kTileRows < mc) {
                            nextC = c + size_t(ir + kTileRows) * size_t(N);
                            nextRows = imin(kTileRows, mc - ir - kTileRows);
                        } else if (jr + kTileCols < nc) {
                            nextC = c + kTileCols;
                            nextRows = imin(kTileRows, mc);
                        }
                        row[imin(kTileRows, mc - ir)](ap, rowInGroup + ir, panel, c - size_t(rowInGroup) * size_t(N),
                                                      size_t(N), kc, cols, pc == 0, nextC, nextRows);
                    }
                }
            }
        }
    }
}

void fma_strip(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
               int first, int last) {
    const int full = last & ~7, tail = last - full;
    const size_t n = N, kk = K;
    for (size_t i = 0; i < M; ++i) {
        const float* a = A + i * kk;
        float* c = C + i * n;
        int col = first;
        // Four column vectors at a time for independent chains; the order
        // within each element's chain is the same as one at a time.
        for (; col + 32 <= full; col += 32) {
            __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            for (size_t k = 0; k < kk; ++k) {
                const __m256 av = _mm256_broadcast_ss(a + k);
                const float* b = B + k * n + col;
                s0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b), s0);
                s1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b + 8), s1);
                s2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b + 16), s2);
                s3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(b + 24), s3);
            }
            _mm256_storeu_ps(c + col, s0);
            _mm256_storeu_ps(c + col + 8, s1);
            _mm256_storeu_ps(c + col + 16, s2);
            _mm256_storeu_ps(c + col + 24, s3);
        }
        for (; col < full; col += 8) {
            __m256 s = _mm256_setzero_ps();
            for (size_t k = 0; k < kk; ++k)
                s = _mm256_fmadd_ps(_mm256_broadcast_ss(a + k), _mm256_loadu_ps(B + k * n + col), s);
            _mm256_storeu_ps(c + col, s);
        }
        if (tail > 0) {
            const __m256i m = mask8(tail);
            __m256 s = _mm256_setzero_ps();
            for (size_t k = 0; k < kk; ++k)
                s = _mm256_fmadd_ps(_mm256_broadcast_ss(a + k),
                                    _mm256_maskload_ps(B + k * n + full, m), s);
            _mm256_maskstore_ps(c + full, m, s);
        }
    }
}

void fma_narrow(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K) {
    if (N == 0 || N > 3) return;
    const size_t kk = K, K4 = kk & ~size_t(3);
    const int R = int(kk - K4);
    const __m128i mr = mask4(R);
    for (size_t i = 0; i < M; ++i) {
        const float* a = A + i * kk;
        if (N == 1) {
            __m128 acc = _mm_setzero_ps();
            for (size_t k = 0; k < K4; k += 4)
                acc = _mm_fmadd_ps(_mm_loadu_ps(a + k), _mm_loadu_ps(B + k), acc);
            if (R > 0)
                acc = _mm_fmadd_ps(_mm_maskload_ps(a + K4, mr), _mm_maskload_ps(B + K4, mr), acc);
            alignas(16) float l[4];
            _mm_store_ps(l, acc);
            C[i] = (l[0] + l[1]) + (l[2] + l[3]);
        } else if (N == 2) {
            __m128 acc = _mm_setzero_ps();
            for (size_t k = 0; k < K4; k += 4) {
                const __m128 av = _mm_loadu_ps(a + k);
                acc = _mm_fmadd_ps(_mm_permute_ps(av, _MM_SHUFFLE(1, 1, 0, 0)),
                                   _mm_loadu_ps(B + 2 * k), acc);
                acc = _mm_fmadd_ps(_mm_permute_ps(av, _MM_SHUFFLE(3, 3, 2, 2)),
                                   _mm_loadu_ps(B + 2 * k + 4), acc);
            }
            const __m128i m2 = mask4(2);
            for (size_t k = K4; k < kk; ++k)
                acc = _mm_fmadd_ps(_mm_set1_ps(a[k]), _mm_maskload_ps(B + 2 * k, m2), acc);
            alignas(16) float l[4];
            _mm_store_ps(l, acc);
            C[2 * i] = l[0] + l[2];
            C[2 * i + 1] = l[1] + l[3];
        } else {
            __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0;
            for (size_t k = 0; k < K4; k += 4) {
                const __m128 av = _mm_loadu_ps(a + k);
                const float* b = B + 3 * k;
                s0 = _mm_fmadd_ps(_mm_permute_ps(av, _MM_SHUFFLE(1, 0, 0, 0)), _mm_loadu_ps(b), s0);
                s1 = _mm_fmadd_ps(_mm_permute_ps(av, _MM_SHUFFLE(2, 2, 1, 1)), _mm_loadu_ps(b + 4), s1);
                s2 = _mm_fmadd_ps(_mm_permute_ps(av, _MM_SHUFFLE(3, 3, 3, 2)), _mm_loadu_ps(b + 8), s2);
            }
            const __m128i m3 = mask4(3);
            for (size_t k = K4; k < kk; ++k)
                s0 = _mm_fmadd_ps(_mm_set1_ps(a[k]), _mm_maskload_ps(B + 3 * k, m3), s0);
            alignas(16) float S0[4], S1[4], S2[4];
            _mm_store_ps(S0, s0);
            _mm_store_ps(S1, s1);
            _mm_store_ps(S2, s2);
            float* c = C + 3 * i;
            c[0] = (S1[2] + S0[0]) + (S2[1] + S0[3]);
            c[1] = (S1[3] + S0[1]) + (S2[2] + S1[0]);
            c[2] = (S2[0] + S0[2]) + (S2[3] + S1[1]);
        }
    }
}

// Four rows at a time share the loads of x and keep four chains in flight;
// each row's sum is the same lane chain and fold as alone.
void fma_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                int last) {
    constexpr int kRows = 4;
    const size_t n = cols, full = n & ~size_t(7);
    const int tail = int(n - full);
    const __m256i m = mask8(tail);
    const auto store = [&](int r, __m256 acc) {
        alignas(16) float l[4];
        _mm_store_ps(l, fold256(acc));  // l[i] = lane i + lane i + 4
        y[r] = (l[0] + l[1]) + (l[2] + l[3]);
    };
    int r = first;
    for (; r + kRows <= last; r += kRows) {
        const float* row = matrix + size_t(r) * n;
        __m256 acc[kRows];
        for (int i = 0; i < kRows; ++i) acc[i] = _mm256_setzero_ps();
        for (size_t k = 0; k < full; k += 8) {
            const __m256 xv = _mm256_loadu_ps(x + k);
            for (int i = 0; i < kRows; ++i) acc[i] = _mm256_fmadd_ps(_mm256_loadu_ps(row + i * n + k), xv, acc[i]);
        }
        if (tail > 0) {
            const __m256 xv = _mm256_maskload_ps(x + full, m);
            for (int i = 0; i < kRows; ++i)
                acc[i] = _mm256_fmadd_ps(_mm256_maskload_ps(row + i * n + full, m), xv, acc[i]);
        }
        for (int i = 0; i < kRows; ++i) store(r + i, acc[i]);
    }
    for (; r < last; ++r) {
        const float* row = matrix + size_t(r) * n;
        __m256 acc = _mm256_setzero_ps();
        for (size_t k = 0; k < full; k += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(x + k), acc);
        if (tail > 0)
            acc = _mm256_fmadd_ps(_mm256_maskload_ps(row + full, m), _mm256_maskload_ps(x + full, m),
                                  acc);
        store(r, acc);
    }
}

void fma_small_m(const float* A, const float* B, float* C, unsigned uM, unsigned uN, unsigned uK,
                 int first, int last) {
    const int M = int(uM), N = int(uN), K = int(uK);
    if (first >= last || M == 0) return;
    if (K == 0) {
        for (int b = first; b < last; ++b) {
            const int j = 16 * b, w = imin(16, N - j);
            for (int r = 0; r < M; ++r)
                for (int c = 0; c < w; ++c) C[size_t(r) * size_t(N) + j + c] = 0.0f;
        }
        return;
    }
    alignas(32) float ap[kDepthStep * 4];
    alignas(32) float bp[2 * kGroupStride];
    alignas(32) float tile[4 * kBlockCols];
    for (int k0 = 0; k0 < K; k0 += kDepthStep) {
        const int kc = imin(kDepthStep, K - k0);
        const int kEnd = (kc + 7) & ~7;
        // A panel, k-major: entry (k, r) = A[r][k0 + k], zero for r >= M and k >= kc.
        for (int k = 0; k < kEnd; ++k)
            for (int r = 0; r < 4; ++r)
                ap[k * 4 + r] = (r < M && k < kc) ? A[size_t(r) * size_t(K) + k0 + k] : 0.0f;
        for (int b = first; b < last; ++b) {
            const int j = 16 * b, w = imin(16, N - j);
            load_b_trans(bp, B + size_t(j) * size_t(K) + k0, K, N, k0, j);
            const int halves = w <= 8 ? 1 : 2;
            __m256 acc[2][4];
            for (int h = 0; h < 2; ++h)
                for (int r = 0; r < 4; ++r) acc[h][r] = _mm256_setzero_ps();
            if (halves == 2) {
                for (int k = 0; k < kc; ++k) {
                    const __m256 b0 = _mm256_load_ps(bp + k * 8);
                    const __m256 b1 = _mm256_load_ps(bp + kGroupStride + k * 8);
                    for (int r = 0; r < 4; ++r) {
                        const __m256 av = _mm256_broadcast_ss(ap + k * 4 + r);
                        acc[0][r] = _mm256_fmadd_ps(av, b0, acc[0][r]);
                        acc[1][r] = _mm256_fmadd_ps(av, b1, acc[1][r]);
                    }
                }
            } else {
                for (int k = 0; k < kc; ++k) {
                    const __m256 b0 = _mm256_load_ps(bp + k * 8);
                    for (int r = 0; r < 4; ++r)
                        acc[0][r] = _mm256_fmadd_ps(_mm256_broadcast_ss(ap + k * 4 + r), b0, acc[0][r]);
                }
            }
            for (int h = 0; h < halves; ++h)
                for (int r = 0; r < 4; ++r) _mm256_store_ps(tile + r * kBlockCols + 8 * h, acc[h][r]);
            write_back(tile, C, size_t(N), 0, j, M, w, k0 == 0);
        }
    }
}

}  // namespace kernels
}  // namespace blas
}  // namespace tovra
