// AVX2 with fused multiply-add: the blocked product of the four forms (a B
// panel of one K block packed once for all the A blocks that read it, an A
// block once for all its column panels, or A read as stored for a few column
// panels, a 6 x 16 tile of C kept in registers over the whole K block, a
// last panel of one vector as 12 x 8 tiles, or of up to four columns as
// vectors down the columns, A as stored turned in registers or, for one
// column after whole panels, blended from the row tiles' broadcasts) and the
// small-shape kernels. Every ragged edge is handled with lane masks, so
// nothing outside A, B or C is touched.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/blas/gemv_groups.h"
#include "core/blas/sgemm_kernels.h"
#include "core/simd/transpose8x8_avx.h"
#include "util/prefetch.h"

namespace tovra {
namespace blas {
namespace kernels {
namespace {

using core::simd::transpose8x8;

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
inline int imax(int a, int b) { return a > b ? a : b; }

// The small-M kernel: 16-column tiles over K blocks of 128 steps, B turned
// into 8-column groups.
constexpr int kBlockCols = 16;
constexpr int kDepthStep = 128;
constexpr int kGroupStride = 8 * kDepthStep;  // floats per 8-column group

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
                Util::prefetch_t0(s + size_t(8 + i) * stride + kk);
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

// ---- blocked product ----

constexpr int MR = kFmaTileRows;
constexpr int NR = kFmaTileCols;
constexpr int VR = NR / 8;  // vectors per tile row
constexpr int kFewRows = 64;
constexpr int kFewRowsPanelCols = 512;  // a multiple of NR
// Regions of at most kFmaDirectACols columns read A as stored: each A value
// serves few tiles, so packing it would cost a large share of the work.
constexpr int kDirectACols = kFmaDirectACols;

inline size_t roundUpTo(unsigned n, int multiple) { return (size_t(n) + multiple - 1) / multiple * multiple; }

// The first n of 8 floats (none for n <= 0), zeros in the other lanes.
inline __m256 loadRow8(const float* p, int n) {
    if (n >= 8) return _mm256_loadu_ps(p);
    if (n <= 0) return _mm256_setzero_ps();
    return _mm256_maskload_ps(p, mask8(n));
}

// The first MR lanes of v at p, in two plain stores: a masked store costs
// several times as much on some processors (AMD's among them).
inline void storeStep(float* p, __m256 v) {
    static_assert(MR == 6, "a step of a panel is four floats and two");
    _mm_storeu_ps(p, _mm256_castps256_ps128(v));
    _mm_storel_pi(reinterpret_cast<__m64*>(p + 4), _mm256_extractf128_ps(v, 1));
}

// Rows [0, rows) (at most 8) of one column of C as a vector, zeros past
// them and on the first K block; and back.
inline __m256 loadColumn(const float* c, size_t ldc, int rows, bool first) {
    alignas(32) float v[8] = {};
    if (!first)
        for (int r = 0; r < rows; ++r) v[r] = c[size_t(r) * ldc];
    return _mm256_load_ps(v);
}
inline void storeColumn(float* c, size_t ldc, int rows, __m256 x) {
    alignas(32) float v[8];
    _mm256_store_ps(v, x);
    for (int r = 0; r < rows; ++r) c[size_t(r) * ldc] = v[r];
}

// Packs op(A) rows [row0, row0 + rows) x depth [k0, k0 + kc) into panels of
// MR rows: panel p, step k, row r at ap[p * MR * kc + k * MR + r]. Rows past
// `rows` in the last panel are zero.
void pack_a(bool transA, const float* A, unsigned M, unsigned K, int row0, int rows, int k0, int kc, float* ap) {
    if (!transA) {
        // A as stored: blocks of 8 steps of a panel's MR rows turned at once
        // through an 8 x 8 transpose, each step stored as MR floats.
        const int fullPanels = rows / MR, fullDepth = kc & ~7;
        for (int p = 0; p < fullPanels; ++p) {
            float* d = ap + size_t(p) * MR * kc;
            const float* s = A + size_t(row0 + MR * p) * K + unsigned(k0);
            // The rows of a panel are short runs of one K block: the next
            // panel's lines are fetched while this one is turned.
            if (p + 1 < fullPanels)
                for (int i = 0; i < MR; ++i)
                    for (int k = 0; k < kc; k += 16)
                        Util::prefetch_t0(s + size_t(MR + i) * K + k);
            for (int k = 0; k < fullDepth; k += 8) {
                __m256 r[8];
#pragma GCC unroll 8
                for (int i = 0; i < 8; ++i) r[i] = i < MR ? _mm256_loadu_ps(s + size_t(i) * K + k) : _mm256_setzero_ps();
                transpose8x8(r);
#pragma GCC unroll 8
                for (int c = 0; c < 8; ++c) storeStep(d + (k + c) * MR, r[c]);
            }
        }
        for (int p = 0; MR * p < rows; ++p) {
            float* d = ap + size_t(p) * MR * kc;
            const int kFirst = p < fullPanels ? fullDepth : 0;
            if (kFirst >= kc) continue;
            const int valid = imin(MR, rows - MR * p);
            const float* s = A + size_t(row0 + MR * p) * K + unsigned(k0);
            for (int k = kFirst; k < kc; k += 8) {
                const int n = imin(8, kc - k);
                __m256 r[8];
                // No address past A is formed for rows that are not there.
                for (int i = 0; i < 8; ++i)
                    r[i] = i < valid ? loadRow8(s + size_t(i) * K + k, n) : _mm256_setzero_ps();
                transpose8x8(r);
                for (int c = 0; c < n; ++c) storeStep(d + (k + c) * MR, r[c]);
            }
        }
        return;
    }
    // A stored K x M: the MR rows of a panel lie together at each step.
    for (int p = 0; MR * p < rows; ++p) {
        const int valid = imin(MR, rows - MR * p);
        float* d = ap + size_t(p) * MR * kc;
        const float* s = A + size_t(k0) * M + unsigned(row0 + MR * p);
        for (int k = 0; k < kc; ++k) storeStep(d + k * MR, loadRow8(s + size_t(k) * M, valid));
    }
}

// Packs op(B) depth [k0, k0 + kc) x columns [col0, col0 + cols) into panels
// of NR columns: panel q, step k, column c at bp[q * NR * kc + k * NR + c];
// columns past `cols` are zero.
void pack_b(bool transB, const float* B, unsigned N, unsigned K, int k0, int kc, int col0, int cols, float* bp) {
    const int panels = (cols + NR - 1) / NR;
    if (!transB) {
        // Eight rows of B at a time: B is read along its rows, and each panel
        // gets 512 contiguous bytes (a step per row would write to addresses
        // a panel apart, which share their cache sets).
        const int full = cols / NR, tail = cols - full * NR;
        for (int k8 = 0; k8 < kc; k8 += 8) {
            const int steps = imin(8, kc - k8);
            const float* s = B + size_t(k0 + k8) * N + unsigned(col0);
            float* d = bp + k8 * NR;
            for (int q = 0; q < full; ++q)
                for (int k = 0; k < steps; ++k)
#pragma GCC unroll 4
                    for (int v = 0; v < VR; ++v)
                        _mm256_store_ps(d + size_t(q) * NR * kc + k * NR + 8 * v,
                                        _mm256_loadu_ps(s + size_t(k) * N + q * NR + 8 * v));
            if (tail > 0)
                for (int k = 0; k < steps; ++k)
                    for (int v = 0; v < VR; ++v)
                        _mm256_store_ps(d + size_t(full) * NR * kc + k * NR + 8 * v,
                                        loadRow8(s + size_t(k) * N + full * NR + 8 * v, tail - 8 * v));
        }
        return;
    }
    // B stored N x K: 8 columns at a time, turned into steps of 8 columns.
    for (int q = 0; q < panels; ++q) {
        const int valid = imin(NR, cols - NR * q);
        float* d = bp + size_t(q) * NR * kc;
        for (int c = 0; c < NR; c += 8) {
            const int lines = imin(8, valid - c);
            if (lines <= 0) {
                // Columns past the edge: zeros, and no address outside B is formed.
                for (int k = 0; k < kc; ++k) _mm256_store_ps(d + k * NR + c, _mm256_setzero_ps());
                continue;
            }
            const float* s = B + size_t(col0 + NR * q + c) * K + unsigned(k0);
            for (int k = 0; k < kc; k += 8) {
                const int n = imin(8, kc - k);
                __m256 r[8];
                for (int i = 0; i < 8; ++i)
                    r[i] = i < lines ? loadRow8(s + size_t(i) * K + k, n) : _mm256_setzero_ps();
                transpose8x8(r);
                for (int e = 0; e < n; ++e) _mm256_store_ps(d + (k + e) * NR + c, r[e]);
            }
        }
    }
}

// ROWS x (8 VECS + EXTRA) of C (row stride ldc, the first `cols` columns)
// from one A panel and one B panel over kc steps. The first K block starts
// every chain at zero; later blocks continue the chains from the values C
// holds, so each element is one ascending fused chain over the whole depth.
// 6 x 16 keeps twelve accumulators, the two B vectors and a broadcast in the
// sixteen registers: eight loads per twelve multiply-adds. The rows of the
// next tile's C are prefetched while this one computes. EXTRA (full-height
// tiles of one vector only) columns past the vector are computed as vectors
// over the tile's MR rows: 6 + EXTRA chains a step instead of the twelve of
// a second, masked vector. The `aheadLines` cache lines from `ahead` (a
// slice of the next B micro-panel) are fetched one every few steps over the
// tile: fetched at once, lines that come from memory fill the outstanding
// misses and stall the steps.
//
// DIRECT reads A as stored (row stride lda) instead of from a packed panel.
// A tile of one vector per row spans two panels (2 MR rows): twelve chains
// cover the multiply-add latency where six would leave the pipes waiting.
//
// FOLD (a whole tile of A as stored) also runs the one column of the next B
// panel (`bOther`, C's column 16 of the tile) as a vector over the tile's
// rows: the row broadcasts the tile loads anyway are blended into it, so
// that column costs one multiply-add a step and no turn of A.
//
// COPYB (a whole tile, the first of its column panel) reads the panel's B
// as stored (`bOther`, rows ldc apart) and writes the packed panel to `b`
// for the tiles below it; `ahead`, when set, is the next panel's B as
// stored, one row of it fetched a step.
template <int ROWS, int VECS, int EXTRA = 0, bool DIRECT = false, bool FOLD = false, bool COPYB = false>
inline __attribute__((always_inline)) void tile_steps(const float* a, size_t lda, const float* b, float* C, size_t ldc, int kc, int cols, bool first,
                  const float* nextC, int nextRows, const char* ahead, int aheadLines, const float* bOther) {
    static_assert(EXTRA == 0 || ROWS == MR, "columns over the rows only in full-height tiles");
    static_assert(EXTRA == 0 || !DIRECT, "columns over the rows read a packed panel");
    static_assert(!FOLD || (DIRECT && ROWS == MR && VECS == VR), "a folded column rides on whole tiles of A as stored");
    static_assert(!COPYB || (!FOLD && EXTRA == 0 && ROWS == MR && VECS == VR), "whole tiles copy whole panels");
    static_assert(ROWS <= MR || (ROWS <= 2 * MR && VECS == 1), "two panels only for one vector a row");
    // Row r of the tile: its first value and the step between values.
    constexpr size_t kStep = DIRECT ? 1 : MR;
    const auto rowOf = [&](int r) __attribute__((always_inline)) {
        return DIRECT ? a + size_t(r) * lda : a + size_t(r / MR) * MR * size_t(kc) + r % MR;
    };
    constexpr int V = VECS > 0 ? VECS : 1;
    constexpr int E = EXTRA > 0 ? EXTRA : 1;
    __m256 acc[ROWS][V];
    __m256 col[E];
    const int lastLanes = cols - 8 * (VECS - 1);  // of the last whole-or-partial vector
    const __m256i m = mask8(imin(8, lastLanes));
    float* tail = C + 8 * VECS;
#pragma GCC unroll 12
    for (int r = 0; r < ROWS; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < VECS; ++v) {
            if (first)
                acc[r][v] = _mm256_setzero_ps();
            else if (v + 1 < VECS || lastLanes >= 8)
                acc[r][v] = _mm256_loadu_ps(C + r * ldc + 8 * v);
            else
                acc[r][v] = _mm256_maskload_ps(C + r * ldc + 8 * v, m);
        }
#pragma GCC unroll 4
    for (int e = 0; e < EXTRA; ++e) col[e] = loadColumn(tail + e, ldc, MR, first);
    __m256 folded = FOLD ? loadColumn(C + NR, ldc, MR, first) : _mm256_setzero_ps();
    const __m256i panelRows = mask8(MR);
    const auto step = [&](int k) __attribute__((always_inline)) {
        if (FOLD) {
            // Sixteen registers: the second B vector is read by each
            // multiply-add from L1.
            const __m256 b0 = _mm256_load_ps(b + k * NR);
            const float* b1 = b + k * NR + 8;
            __m256 rows = _mm256_setzero_ps();
#pragma GCC unroll 6
            for (int r = 0; r < MR; ++r) {
                const __m256 av = _mm256_broadcast_ss(rowOf(r) + k);
                acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
                // Kept from being held in a register (and the column's sum
                // from being spilled for it).
                asm("" : "+r"(b1));
                acc[r][1] = _mm256_fmadd_ps(av, _mm256_load_ps(b1), acc[r][1]);
#if defined(__OPTIMIZE__) && !defined(__clang__)
                rows = r == 0 ? av : _mm256_blend_ps(rows, av, 1 << r);
#else
                // Where the loop stays a loop (unoptimised) or the lane must be
                // a constant before unrolling (clang), a variable blend.
                rows = r == 0 ? av
                              : _mm256_blendv_ps(rows, av,
                                                 _mm256_castsi256_ps(_mm256_xor_si256(mask8(r + 1), mask8(r))));
#endif
            }
            folded = _mm256_fmadd_ps(rows, _mm256_broadcast_ss(bOther + k * NR), folded);
            return;
        }
        __m256 bv[V];
        if (COPYB) {
            const float* row = bOther + size_t(k) * ldc;
#pragma GCC unroll 2
            for (int v = 0; v < VECS; ++v) {
                bv[v] = _mm256_loadu_ps(row + 8 * v);
                _mm256_store_ps(const_cast<float*>(b) + k * NR + 8 * v, bv[v]);
            }
            if (ahead) {
                const char* nextRow = ahead + size_t(k) * ldc * sizeof(float);
                Util::prefetch_t0(nextRow);
                Util::prefetch_t0(nextRow + NR * sizeof(float) - 1);
            }
        } else {
#pragma GCC unroll 2
            for (int v = 0; v < VECS; ++v) bv[v] = _mm256_load_ps(b + k * NR + 8 * v);
        }
#pragma GCC unroll 12
        for (int r = 0; r < ROWS; ++r) {
            const __m256 av = _mm256_broadcast_ss(rowOf(r) + k * kStep);
#pragma GCC unroll 2
            for (int v = 0; v < VECS; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
        }
        if (EXTRA > 0) {
            const __m256 ac = _mm256_maskload_ps(a + k * MR, panelRows);
#pragma GCC unroll 4
            for (int e = 0; e < EXTRA; ++e)
                col[e] = _mm256_fmadd_ps(ac, _mm256_broadcast_ss(b + k * NR + 8 * VECS + e), col[e]);
        }
    };
    int k = 0;
    // The first steps also fetch the next tile, one row each.
    for (const int rows = nextC ? imin(kc, nextRows) : 0; k < rows; ++k) {
        const char* row = reinterpret_cast<const char*>(nextC + k * ldc);
        Util::prefetch_t0(row);
        Util::prefetch_t0(row + NR * sizeof(float) - 1);
        step(k);
    }
    if (!COPYB && aheadLines > 0) {
        const int every = imin(8, imax(1, (kc - k) / aheadLines));
        for (int l = 0; l < aheadLines; ++l) {
            Util::prefetch_t0(ahead + 64 * size_t(l));
            for (const int end = imin(kc, k + every); k < end; ++k) step(k);
        }
    }
#pragma GCC unroll 2
    for (; k < kc; ++k) step(k);
#pragma GCC unroll 12
    for (int r = 0; r < ROWS; ++r)
#pragma GCC unroll 2
        for (int v = 0; v < VECS; ++v) {
            if (v + 1 < VECS || lastLanes >= 8)
                _mm256_storeu_ps(C + r * ldc + 8 * v, acc[r][v]);
            else
                _mm256_maskstore_ps(C + r * ldc + 8 * v, m, acc[r][v]);
        }
#pragma GCC unroll 4
    for (int e = 0; e < EXTRA; ++e) storeColumn(tail + e, ldc, MR, col[e]);
    if (FOLD) storeColumn(C + NR, ldc, MR, folded);
}

template <int ROWS, int VECS, int EXTRA = 0, bool DIRECT = false>
inline __attribute__((always_inline)) void micro_kernel(const float* a, size_t lda, const float* b, float* C, size_t ldc, int kc, int cols, bool first,
                  const float* nextC, int nextRows, const char* ahead, int aheadLines) {
    tile_steps<ROWS, VECS, EXTRA, DIRECT>(a, lda, b, C, ldc, kc, cols, first, nextC, nextRows, ahead, aheadLines,
                                          nullptr);
}

using MicroKernel = void (*)(const float*, size_t, const float*, float*, size_t, int, int, bool, const float*, int,
                             const char*, int);

template <int ROWS, bool DIRECT>
struct RowKernels {
    static constexpr MicroKernel kByVectors[VR + 1] = {nullptr, micro_kernel<ROWS, 1, 0, DIRECT>,
                                                       micro_kernel<ROWS, 2, 0, DIRECT>};
};
// Tiles of one vector a row from packed A, by rows (up to two panels).
struct NarrowKernels {
    static constexpr MicroKernel kByRows[2 * MR + 1] = {
        nullptr,
        micro_kernel<1, 1>,
        micro_kernel<2, 1>,
        micro_kernel<3, 1>,
        micro_kernel<4, 1>,
        micro_kernel<5, 1>,
        micro_kernel<6, 1>,
        micro_kernel<7, 1>,
        micro_kernel<8, 1>,
        micro_kernel<9, 1>,
        micro_kernel<10, 1>,
        micro_kernel<11, 1>,
        micro_kernel<12, 1>};
};
static_assert(MR == 6 && VR == 2, "the kernel tables below list 6 rows and 2 vectors");
// By A packed or as stored, by rows, then by the vectors a column panel holds.
template <bool DIRECT>
struct TileKernels {
    static constexpr const MicroKernel* kByRows[MR + 1] = {
        nullptr,
        RowKernels<1, DIRECT>::kByVectors,
        RowKernels<2, DIRECT>::kByVectors,
        RowKernels<3, DIRECT>::kByVectors,
        RowKernels<4, DIRECT>::kByVectors,
        RowKernels<5, DIRECT>::kByVectors,
        RowKernels<6, DIRECT>::kByVectors};
};

// Full-height tiles of one vector and at most this many columns more.
constexpr int kMaxColumnTail = 4;
static_assert(kMaxColumnTail == 4, "the kernel table below lists 1 to 4 extra columns");
const MicroKernel kColumnKernels[kMaxColumnTail + 1] = {nullptr, micro_kernel<MR, 1, 1>, micro_kernel<MR, 1, 2>,
                                                        micro_kernel<MR, 1, 3>, micro_kernel<MR, 1, 4>};

// The tile's kernel: whole vectors, or (A packed) a few columns past one
// vector as columns. Columns alone are not worth it: a few chains over the
// steps wait on the multiply-add latency longer than a masked vector per row
// takes.
inline MicroKernel tileKernel(int rows, int cols, bool direct) {
    if (direct) return TileKernels<true>::kByRows[rows][(cols + 7) / 8];
    if (cols <= 8) return NarrowKernels::kByRows[rows];
    const int extra = cols % 8;
    if (rows == MR && cols > 8 && extra > 0 && extra <= kMaxColumnTail) return kColumnKernels[extra];
    return TileKernels<false>::kByRows[rows][(cols + 7) / 8];
}

// The last column panel when it holds at most kPanelTailCols columns: each
// column of P panels of A (P x MR rows) is kept as vectors over the rows,
// one chain per panel and column, fed by the panel's MR rows of a step and a
// broadcast B value. A masked vector per row would spend a whole multiply-add
// on one to four columns. `rows` rows from the first panel on are written.
// Each element is the same ascending fused chain as in a row tile.
constexpr int kPanelTailCols = 4;
template <int T, int P>
void column_panels(const float* a, const float* b, float* C, size_t ldc, int kc, int rows, bool first) {
    __m256 acc[P][T];
    const __m256i panelRows = mask8(MR);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            acc[p][t] = loadColumn(C + size_t(p * MR) * ldc + t, ldc, imin(MR, rows - p * MR), first);
    const size_t panel = size_t(MR) * kc;
    // The last step of a panel reads its MR rows alone: two floats more would
    // lie past the last panel.
    const auto rowsOf = [&](int p, int k) __attribute__((always_inline)) {
        const float* ak = a + p * panel + k * MR;
        return k + 1 < kc ? _mm256_loadu_ps(ak) : _mm256_maskload_ps(ak, panelRows);
    };
    for (int k = 0; k < kc; ++k) {
        if (P * T + T + 1 <= 16) {
            // The T broadcasts held, one panel's rows at a time.
            __m256 bv[T];
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t) bv[t] = _mm256_broadcast_ss(b + k * NR + t);
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) {
                const __m256 av = rowsOf(p, k);
#pragma GCC unroll 4
                for (int t = 0; t < T; ++t) acc[p][t] = _mm256_fmadd_ps(av, bv[t], acc[p][t]);
            }
        } else {
            // The P panels' rows held, one broadcast at a time.
            __m256 av[P];
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) av[p] = rowsOf(p, k);
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t) {
                const __m256 bv = _mm256_broadcast_ss(b + k * NR + t);
#pragma GCC unroll 8
                for (int p = 0; p < P; ++p) acc[p][t] = _mm256_fmadd_ps(av[p], bv, acc[p][t]);
            }
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            storeColumn(C + size_t(p * MR) * ldc + t, ldc, imin(MR, rows - p * MR), acc[p][t]);
}

using ColumnPanelKernel = void (*)(const float*, const float*, float*, size_t, int, int, bool);
// Panels at a time for each number of columns: twelve chains at most, and
// for one column eight, since each panel costs a load per step.
constexpr int kColumnPanels[kPanelTailCols + 1] = {0, 8, 6, 4, 3};
template <int T>
struct ColumnPanelKernels {
    static constexpr ColumnPanelKernel kByPanels[9] = {
        nullptr,
        column_panels<T, 1>,
        column_panels<T, 2 <= kColumnPanels[T] ? 2 : 1>,
        column_panels<T, 3 <= kColumnPanels[T] ? 3 : 1>,
        column_panels<T, 4 <= kColumnPanels[T] ? 4 : 1>,
        column_panels<T, 5 <= kColumnPanels[T] ? 5 : 1>,
        column_panels<T, 6 <= kColumnPanels[T] ? 6 : 1>,
        column_panels<T, 7 <= kColumnPanels[T] ? 7 : 1>,
        column_panels<T, 8 <= kColumnPanels[T] ? 8 : 1>};
};
const ColumnPanelKernel* const kColumnPanelKernels[kPanelTailCols + 1] = {
    nullptr, ColumnPanelKernels<1>::kByPanels, ColumnPanelKernels<2>::kByPanels, ColumnPanelKernels<3>::kByPanels,
    ColumnPanelKernels<4>::kByPanels};

// The rows [0, mc) of a packed A block times a B panel of `cols` <= 4 columns.
void column_tail(const float* ap, const float* bpanel, float* C, size_t ldc, int mc, int kc, int cols, bool first) {
    const int most = kColumnPanels[cols];
    for (int ir = 0; ir < mc; ir += most * MR) {
        const int rows = imin(most * MR, mc - ir);
        const int panels = (rows + MR - 1) / MR;
        kColumnPanelKernels[cols][panels](ap + size_t(ir) * kc, bpanel, C + size_t(ir) * ldc, ldc, kc, rows, first);
    }
}

// The same last panel from A as stored (row stride lda): eight rows by eight
// steps are turned in registers into eight steps of eight rows, then each
// column is kept as vectors over the rows as above, G groups of eight rows
// at a time. A masked vector per row would run six chains of one useful lane.
// Rows of the group past `rows` are zeros, read from nowhere; `rows` rows
// are written.
template <int T, int G>
void direct_columns(const float* a, size_t lda, const float* b, float* C, size_t ldc, int kc, int rows, bool first) {
    __m256 acc[G][T];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            acc[g][t] = loadColumn(C + size_t(8 * g) * ldc + t, ldc, imin(8, rows - 8 * g), first);
    const auto fma8 = [&](int g, const __m256* steps, int k, int n) __attribute__((always_inline)) {
#pragma GCC unroll 8
        for (int e = 0; e < n; ++e)
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t)
                acc[g][t] = _mm256_fmadd_ps(steps[e], _mm256_broadcast_ss(b + (k + e) * NR + t), acc[g][t]);
    };
    // Sixteen steps (a cache line of each row) of one group, then the next:
    // the group's eight lines stay in L1 while they are read, where rows a
    // multiple of 4 KiB apart share one set.
    const size_t ld = lda * sizeof(float), ld3 = 3 * ld;
    const int lineDepth = kc & ~15;
    int k = 0;
    for (; k < lineDepth; k += 16) {
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            if (8 * g + 8 > rows) {
                for (int h = 0; h < 16; h += 8) {
                    __m256 r[8];
                    const float* s = a + size_t(8 * g) * lda + k + h;
                    for (int i = 0; i < 8; ++i, s += lda)
                        r[i] = 8 * g + i < rows ? _mm256_loadu_ps(s) : _mm256_setzero_ps();
                    transpose8x8(r);
                    fma8(g, r, k + h, 8);
                }
                continue;
            }
            // Rows i and i + 4 share a register (low and high halves): a
            // 4 x 4 turn within the halves gives each step's eight rows.
            const char* p0 = reinterpret_cast<const char*>(a + size_t(8 * g) * lda + k);
            const char* p4 = p0 + 4 * ld;
            const auto rows4 = [&](size_t at, int h) __attribute__((always_inline)) {
                const __m128 low = _mm_loadu_ps(reinterpret_cast<const float*>(p0 + at) + 4 * h);
                return _mm256_insertf128_ps(_mm256_castps128_ps256(low),
                                            _mm_loadu_ps(reinterpret_cast<const float*>(p4 + at) + 4 * h), 1);
            };
#pragma GCC unroll 4
            for (int h = 0; h < 4; ++h) {
                const __m256 x0 = rows4(0, h), x1 = rows4(ld, h), x2 = rows4(2 * ld, h), x3 = rows4(ld3, h);
                const __m256 t0 = _mm256_unpacklo_ps(x0, x1), t1 = _mm256_unpackhi_ps(x0, x1);
                const __m256 t2 = _mm256_unpacklo_ps(x2, x3), t3 = _mm256_unpackhi_ps(x2, x3);
                const __m256 steps[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                                         _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
                fma8(g, steps, k + 4 * h, 4);
            }
        }
    }
    for (; k < kc; k += 8) {
        const int n = imin(8, kc - k);
        for (int g = 0; g < G; ++g) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i)
                r[i] = 8 * g + i < rows ? loadRow8(a + size_t(8 * g + i) * lda + k, n) : _mm256_setzero_ps();
            transpose8x8(r);
            fma8(g, r, k, n);
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            storeColumn(C + size_t(8 * g) * ldc + t, ldc, imin(8, rows - 8 * g), acc[g][t]);
}

// Groups of eight rows at a time for each number of columns: enough chains
// to cover the multiply-add latency while the turns keep the shuffle pipes
// busy.
constexpr int kDirectColumnGroups[kPanelTailCols + 1] = {0, 4, 3, 2, 1};
using DirectColumnKernel = void (*)(const float*, size_t, const float*, float*, size_t, int, int, bool);
template <int T>
struct DirectColumns {
    static constexpr DirectColumnKernel kByGroups[5] = {
        nullptr, direct_columns<T, 1>, direct_columns<T, 2 <= kDirectColumnGroups[T] ? 2 : 1>,
        direct_columns<T, 3 <= kDirectColumnGroups[T] ? 3 : 1>, direct_columns<T, 4 <= kDirectColumnGroups[T] ? 4 : 1>};
};
const DirectColumnKernel* const kDirectColumnKernels[kPanelTailCols + 1] = {
    nullptr, DirectColumns<1>::kByGroups, DirectColumns<2>::kByGroups, DirectColumns<3>::kByGroups,
    DirectColumns<4>::kByGroups};

// The rows [0, mc) of A as stored times a B panel of `cols` <= 4 columns.
void direct_column_tail(const float* a, size_t lda, const float* bpanel, float* C, size_t ldc, int mc, int kc,
                        int cols, bool first) {
    const int most = kDirectColumnGroups[cols];
    for (int ir = 0; ir < mc; ir += 8 * most) {
        const int rows = imin(8 * most, mc - ir);
        kDirectColumnKernels[cols][(rows + 7) / 8](a + size_t(ir) * lda, lda, bpanel, C + size_t(ir) * ldc, ldc, kc,
                                                   rows, first);
    }
}

// The B panel starts on a cache line after the A block.
size_t aBlockFloats(const GemmBlocking& b) { return (size_t(b.mc) * b.kc + 15) & ~size_t(15); }

// Horizontal sum of the low and high 128-bit halves: lane l holds l + (l + 4).
inline __m128 fold256(__m256 v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

}  // namespace

size_t fma_work_floats(const GemmBlocking& b) { return aBlockFloats(b) + size_t(b.kc) * b.nc; }

size_t fma_packed_a_floats(unsigned M, unsigned K) { return roundUpTo(M, MR) * K; }
size_t fma_packed_b_floats(unsigned N, unsigned K) { return roundUpTo(N, NR) * K; }

void fma_pack_a_rows(bool transA, const float* A, unsigned M, unsigned K, int kc, int row0, int row1, float* dst) {
    if (row0 >= row1) return;
    for (int pc = 0; pc < int(K); pc += kc) {
        const int depth = imin(kc, int(K) - pc);
        pack_a(transA, A, M, K, row0, row1 - row0, pc, depth,
               dst + size_t(pc) * roundUpTo(M, MR) + size_t(row0) * unsigned(depth));
    }
}

void fma_pack_b_cols(bool transB, const float* B, unsigned N, unsigned K, int kc, int col0, int col1, float* dst) {
    if (col0 >= col1) return;
    for (int pc = 0; pc < int(K); pc += kc) {
        const int depth = imin(kc, int(K) - pc);
        pack_b(transB, B, N, K, pc, depth, col0, col1 - col0,
               dst + size_t(pc) * roundUpTo(N, NR) + size_t(col0) * unsigned(depth));
    }
}

void fma_gemm_region(bool transA, bool transB, const float* A, const float* B, float* C, unsigned M, unsigned N,
                     unsigned K, int row0, int row1, int col0, int col1, const GemmBlocking& b, const PrePacked& pre,
                     float* work) {
    if (row0 >= row1 || col0 >= col1) return;
    if (K == 0) {
        for (int i = row0; i < row1; ++i)
            for (int j = col0; j < col1; ++j) C[size_t(i) * N + unsigned(j)] = 0.0f;
        return;
    }
    const size_t paddedM = roundUpTo(M, MR), paddedN = roundUpTo(N, NR);
    // A region of few rows uses each B value it packs on few tiles only, so
    // packing the panel is a large share of its work: the panel is cut to be
    // written to and read from L2 rather than the outer caches. B packed
    // whole beforehand is one stream over all columns of a K block, read
    // once whatever the panels: the region is one panel, so that each A
    // block is packed once for all its columns.
    const int panelCols =
        pre.B ? col1 - col0 : row1 - row0 <= kFewRows ? imin(b.nc, kFewRowsPanelCols) : b.nc;
    const bool direct = !pre.A && !transA && col1 - col0 <= kDirectACols;
    // One A block of one K block serves every column panel: packed once.
    const bool packAOnce = !pre.A && !direct && int(K) <= b.kc && row1 - row0 <= b.mc;
    if (packAOnce) pack_a(transA, A, M, K, row0, row1 - row0, 0, int(K), work);
    // A region of few rows reads each packed B step on few tiles: the first
    // row tile of each whole column panel copies that panel from B as stored
    // while it runs, rather than a pass over the panel beforehand (K = 27 and
    // 147 on 64 rows, 1 thread, 6-15% less time).
    const bool copyB = !pre.B && !transB && !direct && row1 - row0 >= MR && row1 - row0 <= kFewRows;
    for (int jc = col0; jc < col1; jc += panelCols) {
        const int nc = imin(panelCols, col1 - jc);
        for (int pc = 0; pc < int(K); pc += b.kc) {
            const int kc = imin(b.kc, int(K) - pc);
            const float* bp = nullptr;
            if (pre.B) {
                bp = pre.B + size_t(pc) * paddedN + size_t(jc) * unsigned(kc);
            } else {
                // Copied by the first row tiles, but for a last panel of fewer columns.
                float* panel = work + aBlockFloats(b);
                const int copied = copyB ? nc / NR * NR : 0;
                if (copied < nc)
                    pack_b(transB, B, N, K, pc, kc, jc + copied, nc - copied, panel + size_t(copied) * kc);
                bp = panel;
            }
            for (int ic = row0; ic < row1; ic += b.mc) {
                const int mc = imin(b.mc, row1 - ic);
                const float* ap = work;
                if (pre.A)
                    ap = pre.A + size_t(pc) * paddedM + size_t(ic) * unsigned(kc);
                else if (direct)
                    ap = A + size_t(ic) * K + unsigned(pc);
                else if (!packAOnce)
                    pack_a(transA, A, M, K, ic, mc, pc, kc, work);
                // A last column after whole panels, A as stored: the whole row
                // tiles of the panel before it run it too, the rows below them
                // are left to the column's own pass.
                const bool foldColumn = direct && nc > NR && nc % NR == 1;
                const int foldedRows = foldColumn ? mc / MR * MR : 0;
                for (int jr = 0; jr < nc; jr += NR) {
                    const float* bpanel = bp + size_t(jr) * kc;
                    const int cols = imin(NR, nc - jr);
                    if (cols <= kPanelTailCols) {
                        float* c = C + size_t(ic) * N + unsigned(jc + jr);
                        if (!direct)
                            column_tail(ap, bpanel, c, N, mc, kc, cols, pc == 0);
                        else if (foldedRows < mc)
                            direct_column_tail(ap + size_t(foldedRows) * K, K, bpanel, c + size_t(foldedRows) * N, N,
                                               mc - foldedRows, kc, cols, pc == 0);
                        continue;
                    }
                    // Rows of A as stored lie a row apart, often a multiple of
                    // 4 KiB: twelve of them would share too few L1 ways.
                    const int tileRows = cols <= 8 && !direct ? 2 * MR : MR;
                    float* c = C + size_t(ic) * N + unsigned(jc + jr);
                    // The next micro-panel of B is fetched in slices, one per
                    // row tile of this one.
                    const char* ahead = nullptr;
                    size_t aheadLines = 0, perTile = 0;
                    if (mc >= 4 * MR) {
                        if (jr + NR < nc) {
                            ahead = reinterpret_cast<const char*>(bpanel + size_t(NR) * kc);
                            aheadLines = size_t(NR) * kc / 16;
                        } else if (pre.B && pc + kc < int(K)) {
                            const int nextKc = imin(b.kc, int(K) - pc - kc);
                            ahead = reinterpret_cast<const char*>(pre.B + size_t(pc + kc) * paddedN +
                                                                  size_t(jc) * unsigned(nextKc));
                            aheadLines = size_t(NR) * nextKc / 16;
                        }
                        const size_t tiles = size_t(mc + tileRows - 1) / tileRows;
                        perTile = (aheadLines + tiles - 1) / tiles;
                    }
                    for (int ir = 0, tile = 0; ir < mc; ir += tileRows, ++tile) {
                        const int rows = imin(tileRows, mc - ir);
                        // This tile's slice: fetched by the kernel over its steps from
                        // a packed A; at once before a few columns' tiles that read A as
                        // stored (spread, those lost 6-21% at 8 threads, B from memory).
                        const char* slice = nullptr;
                        int sliceLines = 0;
                        if (ahead) {
                            const size_t first = size_t(tile) * perTile;
                            if (direct) {
                                for (size_t l = first; l < first + perTile && l < aheadLines; ++l)
                                    Util::prefetch_t0(ahead + 64 * l);
                            } else if (first < aheadLines) {
                                slice = ahead + 64 * first;
                                sliceLines = int(perTile < aheadLines - first ? perTile : aheadLines - first);
                            }
                        }
                        // The next tile down, or the top of the next column panel.
                        const float* next = nullptr;
                        int nextRows = 0;
                        if (ir + tileRows < mc) {
                            next = c + size_t(ir + tileRows) * N;
                            nextRows = imin(tileRows, mc - ir - tileRows);
                        } else if (jr + NR < nc) {
                            next = c + NR;
                            nextRows = imin(MR, mc);
                        }
                        const float* a = direct ? ap + size_t(ir) * K : ap + size_t(ir) * kc;
                        // Whole tiles run inlined here: no call and setup per tile,
                        // a large share of a tile over few steps.
                        if (copyB && ic == row0 && ir == 0 && cols == NR) {
                            const float* own = B + size_t(pc) * N + unsigned(jc + jr);
                            const bool nextWhole = jr + 2 * NR <= nc;
                            tile_steps<MR, VR, 0, false, false, true>(
                                a, K, bpanel, c + size_t(ir) * N, N, kc, cols, pc == 0, next, nextRows,
                                nextWhole ? reinterpret_cast<const char*>(own + NR) : nullptr, 0, own);
                        } else if (rows == MR && cols == NR && direct && foldColumn && jr + NR + 1 == nc)
                            tile_steps<MR, VR, 0, true, true>(a, K, bpanel, c + size_t(ir) * N, N, kc, cols, pc == 0,
                                                              next, nextRows, slice, sliceLines, bpanel + size_t(NR) * kc);
                        else if (rows == MR && cols == NR && direct)
                            micro_kernel<MR, VR, 0, true>(a, K, bpanel, c + size_t(ir) * N, N, kc, cols, pc == 0,
                                                          next, nextRows, slice, sliceLines);
                        else if (rows == MR && cols == NR)
                            micro_kernel<MR, VR>(a, K, bpanel, c + size_t(ir) * N, N, kc, cols, pc == 0, next,
                                                 nextRows, slice, sliceLines);
                        else
                            tileKernel(rows, cols, direct)(a, K, bpanel, c + size_t(ir) * N, N, kc, cols, pc == 0,
                                                           next, nextRows, slice, sliceLines);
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
        // Eight column vectors at a time, then four: independent chains that
        // keep both multiply-add pipes busy over the latency (four fill
        // half). The order within each element's chain is the same as one
        // at a time.
        for (; col + 64 <= full; col += 64) {
            __m256 s[8];
#pragma GCC unroll 8
            for (int v = 0; v < 8; ++v) s[v] = _mm256_setzero_ps();
            for (size_t k = 0; k < kk; ++k) {
                const __m256 av = _mm256_broadcast_ss(a + k);
                const float* b = B + k * n + col;
#pragma GCC unroll 8
                for (int v = 0; v < 8; ++v) s[v] = _mm256_fmadd_ps(av, _mm256_loadu_ps(b + 8 * v), s[v]);
            }
#pragma GCC unroll 8
            for (int v = 0; v < 8; ++v) _mm256_storeu_ps(c + col + 8 * v, s[v]);
        }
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

namespace {
// The row sum of a gemv accumulator: ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
inline float gemvSum(__m256 acc) {
    alignas(16) float l[4];
    _mm_store_ps(l, fold256(acc));  // l[i] = lane i + lane i + 4
    return (l[0] + l[1]) + (l[2] + l[3]);
}
}  // namespace

// Four rows at a time share the loads of x and keep four chains in flight;
// each row's sum is the same lane chain and fold as alone. The matrix is
// read once, usually from memory: the next four rows, which follow these,
// are fetched two lines a step, since four short row streams at a time keep
// the hardware prefetcher from running far enough ahead.
void fma_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                int last) {
    constexpr int kRows = 4;
    const size_t n = cols, full = n & ~size_t(7);
    const int tail = int(n - full);
    const __m256i m = mask8(tail);
    const auto store = [&](int r, __m256 acc) { y[r] = gemvSum(acc); };
    int r = first;
    for (; r + kRows <= last; r += kRows) {
        const float* row = matrix + size_t(r) * n;
        __m256 acc[kRows];
        for (int i = 0; i < kRows; ++i) acc[i] = _mm256_setzero_ps();
        const char* ahead = r + 2 * kRows <= last ? reinterpret_cast<const char*>(row + kRows * n) : nullptr;
        for (size_t k = 0; k < full; k += 8) {
            if (ahead) {
                Util::prefetch_t0(ahead + 16 * k);
                Util::prefetch_t0(ahead + 16 * k + 64);
            }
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

using Groups = GemvGroups<kFmaGemvGroupRows, 8>;

size_t fma_gemv_groups_floats(unsigned rows, unsigned cols) { return Groups::floats(rows, cols); }

void fma_pack_gemv_groups(unsigned rows, unsigned cols, const float* matrix, float* dst) {
    Groups::pack(rows, cols, matrix, dst);
}

void fma_unpack_gemv_groups(unsigned rows, unsigned cols, const float* groups, float* matrix) {
    Groups::unpack(rows, cols, groups, matrix);
}

namespace {
// Lines fetched ahead in each stream: 4 KiB (one thread, one stream, in the
// network, us: MNASNet's 1280 -> 1000 Gemm 147-155 without -> 125-132,
// 133 at 2 KiB, 126 at 8 KiB; ResNet-50's 2048 -> 1000 288 at 2 KiB, 231 at
// 4 KiB, 327 at 8 KiB).
constexpr size_t kGemvAhead = 1024;

struct GemvOps {
    using V = __m256;
    static constexpr int W = 8;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_load_ps(p); }
    static V loadx(const float* p) { return _mm256_loadu_ps(p); }
    static __m256i tail(int n) { return mask8(n); }
    static V loadxTail(const float* p, __m256i m) { return _mm256_maskload_ps(p, m); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static float sum(V v) { return gemvSum(v); }
    // A step's R * 8 floats touch at most two lines.
    static void fetch(const float* at) {
        Util::prefetch_t0(at + kGemvAhead);
        Util::prefetch_t0(at + kGemvAhead + kFmaGemvGroupRows * 8 - 1);
    }
};
}  // namespace

// The range in `streams` parts read side by side, then the groups left
// over. Each row is the lane chain and fold of fma_gemv_n: the padding is
// zero, as its masked loads are.
void fma_gemv_groups(unsigned rows, unsigned cols, const float* groups, const float* x, float* y, int first,
                     int last, int streams) {
    constexpr int R = kFmaGemvGroupRows;
    const size_t n = cols, padded = roundUpTo(cols, 8);
    const int count = streams >= 4 ? 4 : 2, part = streams >= 2 ? (last - first) / count : 0;
    if (count == 4) gemvGroupsSideBySide<GemvOps, R, 4>(rows, n, padded, groups, x, y, first, part, part);
    else gemvGroupsSideBySide<GemvOps, R, 2>(rows, n, padded, groups, x, y, first, part, part);
    for (int g = first + count * part; g < last; ++g)
        gemvGroupsSideBySide<GemvOps, R, 1>(rows, n, padded, groups, x, y, g, 0, 1);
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
