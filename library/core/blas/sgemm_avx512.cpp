// AVX-512 Foundation: the blocked product of the four forms and the one-row
// matrix-vector products. The product packs a B panel of one K block once for
// all the A blocks that read it and an A block once for all its B column
// panels (a region of one column panel reads A as stored where it is one row
// tile or its B was packed beforehand),
// and keeps a 6 x 64 tile of C in registers over the whole K block (a panel's
// last tile only as many vectors as it has columns).
// Packing reads with masked, zero-filling loads, so the compute loop runs
// fixed trip counts and no element outside A, B or C is touched.
// GCC 12 warns about its own AVX-512 unpack intrinsics (an undefined merge
// operand inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

inline int imin(int a, int b) { return a < b ? a : b; }
inline int imax(int a, int b) { return a > b ? a : b; }
inline size_t roundUpTo(unsigned n, int multiple) { return (size_t(n) + multiple - 1) / multiple * multiple; }

// Lanes j with j < n, for any n (n <= 0 gives no lane).
inline __mmask16 firstLanes(int n) {
    if (n <= 0) return 0;
    if (n >= 16) return 0xFFFF;
    return __mmask16((1u << n) - 1u);
}

inline __m512 loadMasked(__mmask16 m, const float* p) {
    return m ? _mm512_maskz_loadu_ps(m, p) : _mm512_setzero_ps();
}

constexpr int MR = kAvx512TileRows;
constexpr int NR = kAvx512TileCols;
constexpr int VR = NR / 16;  // vectors per tile row

inline __mmask16 lanesFrom(int n, int v) { return firstLanes(n - 16 * v); }

inline __m256 loadRow8(const float* p, int n) {
    if (n >= 8) return _mm256_loadu_ps(p);
    if (n <= 0) return _mm256_setzero_ps();
    return _mm256_maskz_loadu_ps(__mmask8((1u << n) - 1u), p);
}

// Packs op(A) rows [row0, row0 + rows) x depth [k0, k0 + kc) into panels of
// MR rows: panel p, step k, row r at ap[p * MR * kc + k * MR + r]. Rows past
// `rows` in the last panel are zero.
void pack_a(bool transA, const float* A, unsigned M, unsigned K, int row0, int rows, int k0, int kc,
            float* ap) {
    if (!transA) {
        // A as stored: blocks of 8 steps of a panel's MR rows turned at once
        // through an 8 x 8 transpose, each step stored as MR floats.
        static_assert(MR <= 8, "one 8 x 8 transpose per block of steps");
        const __mmask8 panelRows = __mmask8((1u << MR) - 1u);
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
                for (int c = 0; c < 8; ++c) _mm256_mask_storeu_ps(d + (k + c) * MR, panelRows, r[c]);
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
                for (int c = 0; c < n; ++c) _mm256_mask_storeu_ps(d + (k + c) * MR, panelRows, r[c]);
            }
        }
        return;
    }
    // A stored K x M: the MR rows of a panel lie together at each step.
    for (int p = 0; MR * p < rows; ++p) {
        const __mmask16 m = firstLanes(imin(MR, rows - MR * p));
        float* d = ap + size_t(p) * MR * kc;
        const float* s = A + size_t(k0) * M + unsigned(row0 + MR * p);
        for (int k = 0; k < kc; ++k)
            _mm512_mask_storeu_ps(d + k * MR, __mmask16((1u << MR) - 1u), loadMasked(m, s + size_t(k) * M));
    }
}

// Packs op(B) depth [k0, k0 + kc) x columns [col0, col0 + cols) into panels
// of NR columns: panel q, step k, column c at bp[q * NR * kc + k * NR + c];
// columns past `cols` are zero.
void pack_b(bool transB, const float* B, unsigned N, unsigned K, int k0, int kc, int col0, int cols,
            float* bp) {
    const int panels = (cols + NR - 1) / NR;
    if (!transB) {
        // Eight rows of B at a time: B is read along its rows, and each panel
        // gets 1 KiB of contiguous stores (a step per row would write to
        // addresses a panel apart, which share their cache sets).
        const int full = cols / NR, tail = cols - full * NR;
        for (int k8 = 0; k8 < kc; k8 += 8) {
            const int steps = imin(8, kc - k8);
            const float* s = B + size_t(k0 + k8) * N + unsigned(col0);
            float* d = bp + k8 * NR;
            for (int q = 0; q < full; ++q)
                for (int k = 0; k < steps; ++k)
                    for (int v = 0; v < VR; ++v)
                        _mm512_store_ps(d + size_t(q) * NR * kc + k * NR + 16 * v,
                                        _mm512_loadu_ps(s + size_t(k) * N + q * NR + 16 * v));
            if (tail > 0)
                for (int k = 0; k < steps; ++k)
                    for (int v = 0; v < VR; ++v)
                        _mm512_store_ps(d + size_t(full) * NR * kc + k * NR + 16 * v,
                                        loadMasked(lanesFrom(tail, v), s + size_t(k) * N + full * NR + 16 * v));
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

// ROWS x (16 VECS + EXTRA) of C (row stride ldc, the first `cols` columns)
// from one A panel and one B panel over kc steps. The first K block starts
// every chain at zero; later blocks continue the chains from the values C
// holds, so each element is one ascending fused chain over the whole depth.
// The rows of the next tile's C are prefetched while this one computes, and
// the `aheadLines` cache lines from `ahead` (a slice of the next B
// micro-panel) one every few steps over the tile: fetched at once, lines that
// come from memory fill the outstanding misses and stall the steps.
// EXTRA (full-height tiles only) columns past the VECS vectors are computed
// as vectors over the tile's MR rows: EXTRA fused multiply-adds a step
// instead of MR for a vector that would hold only those columns (a
// 49-column panel: 19 instead of 24).
// DIRECT: A as stored, row r of the tile at a + r * lda, its steps
// adjacent (lda is not read otherwise).
template <int ROWS, int VECS, int EXTRA = 0, bool DIRECT = false>
void micro_kernel(const float* a, size_t lda, const float* b, float* C, size_t ldc, int kc, int cols, bool first,
                  const float* nextC, int nextRows, const char* ahead, int aheadLines) {
    static_assert(EXTRA == 0 || ROWS == MR, "columns over the rows only in full-height tiles");
    static_assert(EXTRA == 0 || !DIRECT, "extra columns read a packed A column");
    static_assert(MR <= 8, "a column of the tile fits one 8-lane vector");
    constexpr int V = VECS > 0 ? VECS : 1;
    constexpr int E = EXTRA > 0 ? EXTRA : 1;
    __m512 acc[ROWS][V];
    __m256 col[E];
    __mmask16 m[V];
    float* tail = C + 16 * VECS;
#pragma GCC unroll 4
    for (int v = 0; v < VECS; ++v) m[v] = lanesFrom(cols, v);
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < VECS; ++v)
            acc[r][v] = first ? _mm512_setzero_ps() : loadMasked(m[v], C + r * ldc + 16 * v);
#pragma GCC unroll 4
    for (int e = 0; e < EXTRA; ++e) {
        alignas(32) float t[8] = {};
        if (!first)
            for (int r = 0; r < MR; ++r) t[r] = tail[r * ldc + e];
        col[e] = _mm256_load_ps(t);
    }
    const auto step = [&](int k) __attribute__((always_inline)) {
        __m512 bv[V];
#pragma GCC unroll 4
        for (int v = 0; v < VECS; ++v) bv[v] = _mm512_load_ps(b + k * NR + 16 * v);
#pragma GCC unroll 16
        for (int r = 0; r < ROWS; ++r) {
            const __m512 av = _mm512_set1_ps(DIRECT ? a[r * lda + k] : a[k * MR + r]);
#pragma GCC unroll 4
            for (int v = 0; v < VECS; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
        }
        if (EXTRA > 0) {
            const __m256 ac = _mm256_maskz_loadu_ps(__mmask8((1u << MR) - 1u), a + k * MR);
#pragma GCC unroll 4
            for (int e = 0; e < EXTRA; ++e)
                col[e] = _mm256_fmadd_ps(ac, _mm256_set1_ps(b[k * NR + 16 * VECS + e]), col[e]);
        }
    };
    int k = 0;
    // The first steps also fetch the next tile, one row each.
    for (const int rows = nextC ? imin(kc, nextRows) : 0; k < rows; ++k) {
#pragma GCC unroll 4
        for (int v = 0; v < VR; ++v) Util::prefetch_t0(nextC + k * ldc + 16 * v);
        step(k);
    }
    if (aheadLines > 0) {
        const int every = imin(8, imax(1, (kc - k) / aheadLines));
        for (int l = 0; l < aheadLines; ++l) {
            Util::prefetch_t0(ahead + 64 * size_t(l));
            for (const int end = imin(kc, k + every); k < end; ++k) step(k);
        }
    }
#pragma GCC unroll 2
    for (; k < kc; ++k) step(k);
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < VECS; ++v) {
            if (m[v] == 0xFFFF)
                _mm512_storeu_ps(C + r * ldc + 16 * v, acc[r][v]);
            else if (m[v])
                _mm512_mask_storeu_ps(C + r * ldc + 16 * v, m[v], acc[r][v]);
        }
#pragma GCC unroll 4
    for (int e = 0; e < EXTRA; ++e) {
        alignas(32) float t[8];
        _mm256_store_ps(t, col[e]);
        for (int r = 0; r < MR; ++r) tail[r * ldc + e] = t[r];
    }
}

using MicroKernel = void (*)(const float*, size_t, const float*, float*, size_t, int, int, bool, const float*, int,
                             const char*, int);

template <int ROWS, bool DIRECT>
struct RowKernels {
    static constexpr MicroKernel kByVectors[VR + 1] = {
        nullptr, micro_kernel<ROWS, 1, 0, DIRECT>, micro_kernel<ROWS, 2, 0, DIRECT>, micro_kernel<ROWS, 3, 0, DIRECT>,
        micro_kernel<ROWS, 4, 0, DIRECT>};
};
static_assert(MR == 6 && VR == 4, "the kernel tables below list 6 rows and 4 vectors");
// By A packed or as stored, by rows, then by the vectors a column panel holds.
template <bool DIRECT>
struct TileKernels {
    static constexpr const MicroKernel* kByRows[MR + 1] = {nullptr,
                                                           RowKernels<1, DIRECT>::kByVectors,
                                                           RowKernels<2, DIRECT>::kByVectors,
                                                           RowKernels<3, DIRECT>::kByVectors,
                                                           RowKernels<4, DIRECT>::kByVectors,
                                                           RowKernels<5, DIRECT>::kByVectors,
                                                           RowKernels<6, DIRECT>::kByVectors};
};

// Full-height tiles that end at most this many columns past a vector.
constexpr int kMaxColumnTail = 4;

template <int VECS>
struct ColumnKernels {
    static constexpr MicroKernel kByExtra[kMaxColumnTail + 1] = {nullptr, micro_kernel<MR, VECS, 1>,
                                                                 micro_kernel<MR, VECS, 2>, micro_kernel<MR, VECS, 3>,
                                                                 micro_kernel<MR, VECS, 4>};
};
static_assert(kMaxColumnTail == 4, "the kernel table below lists 1 to 4 extra columns");
// By whole vectors, then by the columns past them.
const MicroKernel* const kColumnKernels[VR] = {ColumnKernels<0>::kByExtra, ColumnKernels<1>::kByExtra,
                                               ColumnKernels<2>::kByExtra, ColumnKernels<3>::kByExtra};

// The tile's kernel: whole vectors, or (A packed) a few columns past them as
// columns.
inline MicroKernel tileKernel(int rows, int cols, bool direct) {
    if (direct) return TileKernels<true>::kByRows[rows][(cols + 15) / 16];
    const int extra = cols % 16;
    if (rows == MR && extra > 0 && extra <= kMaxColumnTail) return kColumnKernels[cols / 16][extra];
    return TileKernels<false>::kByRows[rows][(cols + 15) / 16];
}

// The B panel starts on a cache line after the A block.
size_t aBlockFloats(const GemmBlocking& b) { return (size_t(b.mc) * b.kc + 15) & ~size_t(15); }

}  // namespace

size_t avx512_work_floats(const GemmBlocking& b) { return aBlockFloats(b) + size_t(b.kc) * b.nc; }

size_t avx512_packed_a_floats(unsigned M, unsigned K) { return roundUpTo(M, MR) * K; }
size_t avx512_packed_b_floats(unsigned N, unsigned K) { return roundUpTo(N, NR) * K; }

void avx512_pack_a_rows(bool transA, const float* A, unsigned M, unsigned K, int kc, int row0, int row1,
                        float* dst) {
    if (row0 >= row1) return;
    for (int pc = 0; pc < int(K); pc += kc) {
        const int depth = imin(kc, int(K) - pc);
        pack_a(transA, A, M, K, row0, row1 - row0, pc, depth,
               dst + size_t(pc) * roundUpTo(M, MR) + size_t(row0) * unsigned(depth));
    }
}

void avx512_pack_b_cols(bool transB, const float* B, unsigned N, unsigned K, int kc, int col0, int col1,
                        float* dst) {
    if (col0 >= col1) return;
    for (int pc = 0; pc < int(K); pc += kc) {
        const int depth = imin(kc, int(K) - pc);
        pack_b(transB, B, N, K, pc, depth, col0, col1 - col0,
               dst + size_t(pc) * roundUpTo(N, NR) + size_t(col0) * unsigned(depth));
    }
}

void avx512_gemm_region(bool transA, bool transB, const float* A, const float* B, float* C, unsigned M,
                        unsigned N, unsigned K, int row0, int row1, int col0, int col1, const GemmBlocking& b,
                        const PrePacked& pre, float* work) {
    if (row0 >= row1 || col0 >= col1) return;
    if (K == 0) {
        for (int i = row0; i < row1; ++i)
            for (int j = col0; j < col1; ++j) C[size_t(i) * N + unsigned(j)] = 0.0f;
        return;
    }
    const size_t paddedM = roundUpTo(M, MR), paddedN = roundUpTo(N, NR);
    // One row tile of one column panel would read a packed A once, and so
    // would the tiles of one column panel over a B packed beforehand: they
    // read A as stored instead of packing it first.
    const bool direct =
        !pre.A && !transA && col1 - col0 <= kAvx512DirectACols && (row1 - row0 <= MR || pre.B != nullptr);
    for (int jc = col0; jc < col1; jc += b.nc) {
        const int nc = imin(b.nc, col1 - jc);
        for (int pc = 0; pc < int(K); pc += b.kc) {
            const int kc = imin(b.kc, int(K) - pc);
            const float* bp = nullptr;
            if (pre.B) {
                bp = pre.B + size_t(pc) * paddedN + size_t(jc) * unsigned(kc);
            } else {
                float* panel = work + aBlockFloats(b);
                pack_b(transB, B, N, K, pc, kc, jc, nc, panel);
                bp = panel;
            }
            for (int ic = row0; ic < row1; ic += b.mc) {
                const int mc = imin(b.mc, row1 - ic);
                const float* ap = work;
                if (pre.A)
                    ap = pre.A + size_t(pc) * paddedM + size_t(ic) * unsigned(kc);
                else if (direct)
                    ap = A + size_t(ic) * K + unsigned(pc);
                else
                    pack_a(transA, A, M, K, ic, mc, pc, kc, work);
                for (int jr = 0; jr < nc; jr += NR) {
                    const float* bpanel = bp + size_t(jr) * kc;
                    const int cols = imin(NR, nc - jr);
                    float* c = C + size_t(ic) * N + unsigned(jc + jr);
                    // A B packed beforehand (constant weights) is read from
                    // memory: the next micro-panel is fetched in slices, one
                    // per row tile of this one, spread over the tile's steps
                    // (one thread, B from memory, 50 x 3072 x 768 1150 ->
                    // 920 us with the slices fetched at once into L2).
                    const char* ahead = nullptr;
                    size_t aheadLines = 0, perTile = 0;
                    if (pre.B && mc >= 4 * MR) {
                        if (jr + NR < nc) {
                            ahead = reinterpret_cast<const char*>(bpanel + size_t(NR) * kc);
                            aheadLines = size_t(NR) * kc / 16;
                        } else if (pc + kc < int(K)) {
                            const int nextKc = imin(b.kc, int(K) - pc - kc);
                            ahead = reinterpret_cast<const char*>(pre.B + size_t(pc + kc) * paddedN +
                                                                  size_t(jc) * unsigned(nextKc));
                            aheadLines = size_t(NR) * nextKc / 16;
                        }
                        const size_t tiles = size_t(mc + MR - 1) / MR;
                        perTile = (aheadLines + tiles - 1) / tiles;
                    }
                    for (int ir = 0; ir < mc; ir += MR) {
                        const int rows = imin(MR, mc - ir);
                        const char* slice = nullptr;
                        int sliceLines = 0;
                        if (ahead && size_t(ir / MR) * perTile < aheadLines) {
                            const size_t first = size_t(ir / MR) * perTile;
                            slice = ahead + 64 * first;
                            sliceLines = int(perTile < aheadLines - first ? perTile : aheadLines - first);
                        }
                        // The next tile down, or the top of the next column panel.
                        const float* next = nullptr;
                        int nextRows = 0;
                        if (ir + MR < mc) {
                            next = c + size_t(ir + MR) * N;
                            nextRows = imin(MR, mc - ir - MR);
                        } else if (jr + NR < nc) {
                            next = c + NR;
                            nextRows = imin(MR, mc);
                        }
                        const float* a = direct ? ap + size_t(ir) * K : ap + size_t(ir) * kc;
                        tileKernel(rows, cols, direct)(a, K, bpanel, c + size_t(ir) * N, N, kc, cols, pc == 0, next,
                                                       nextRows, slice, sliceLines);
                    }
                }
            }
        }
    }
}

// Four 16-column blocks side by side walk each row once with four chains in
// flight; every column keeps its own ascending chain over the rows.
void avx512_gemv_t(unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
                   int first, int last) {
    constexpr int kBlocks = 4;
    for (int j = first; j < last; j += kBlocks) {
        const int blocks = imin(kBlocks, last - j);
        const size_t col0 = 16u * unsigned(j);
        __mmask16 m[kBlocks];
        __m512 acc[kBlocks];
        for (int b = 0; b < kBlocks; ++b) {
            m[b] = b < blocks ? firstLanes(int(cols) - int(col0) - 16 * b) : 0;
            acc[b] = _mm512_setzero_ps();
        }
        if (blocks == kBlocks && m[kBlocks - 1] == 0xFFFF) {
            for (unsigned r = 0; r < rows; ++r) {
                const float* row = matrix + size_t(r) * cols + col0;
                const __m512 xr = _mm512_set1_ps(x[r]);
                for (int b = 0; b < kBlocks; ++b) acc[b] = _mm512_fmadd_ps(_mm512_loadu_ps(row + 16 * b), xr, acc[b]);
            }
        } else {
            for (unsigned r = 0; r < rows; ++r) {
                const float* row = matrix + size_t(r) * cols + col0;
                const __m512 xr = _mm512_set1_ps(x[r]);
                for (int b = 0; b < blocks; ++b)
                    acc[b] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m[b], row + 16 * b), xr, acc[b]);
            }
        }
        for (int b = 0; b < blocks; ++b) _mm512_mask_storeu_ps(y + col0 + 16 * b, m[b], acc[b]);
    }
}

namespace {
inline float sumLanes(__m512 acc) {
    const __m256 s = _mm256_add_ps(_mm512_castps512_ps256(acc),
                                   _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
    const __m128 tq = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 u = _mm_add_ps(tq, _mm_movehl_ps(tq, tq));
    return _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
}
}  // namespace

// Eight rows at a time share the loads of x and keep eight chains in flight
// while the next eight are fetched; each row's sum is the same lane chain and
// fold as alone.
void avx512_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                   int last) {
    constexpr int kRows = 8;
    const unsigned full = cols & ~15u;
    const __mmask16 m = firstLanes(int(cols - full));
    int r = first;
    for (; r + kRows <= last; r += kRows) {
        const float* row = matrix + size_t(r) * cols;
        __m512 acc[kRows];
        for (int i = 0; i < kRows; ++i) acc[i] = _mm512_setzero_ps();
        const float* ahead = row + size_t(kRows) * cols;
        for (unsigned b = 0; b < full; b += 16) {
            const __m512 xv = _mm512_loadu_ps(x + b);
            for (int i = 0; i < kRows; ++i) {
                Util::prefetch_t0(ahead + size_t(i) * cols + b);
                acc[i] = _mm512_fmadd_ps(_mm512_loadu_ps(row + size_t(i) * cols + b), xv, acc[i]);
            }
        }
        if (m) {
            const __m512 xv = _mm512_maskz_loadu_ps(m, x + full);
            for (int i = 0; i < kRows; ++i)
                acc[i] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, row + size_t(i) * cols + full), xv, acc[i]);
        }
        for (int i = 0; i < kRows; ++i) y[r + i] = sumLanes(acc[i]);
    }
    for (; r < last; ++r) {
        const float* row = matrix + size_t(r) * cols;
        __m512 acc = _mm512_setzero_ps();
        for (unsigned b = 0; b < full; b += 16)
            acc = _mm512_fmadd_ps(_mm512_loadu_ps(row + b), _mm512_loadu_ps(x + b), acc);
        if (m) acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, row + full), _mm512_maskz_loadu_ps(m, x + full), acc);
        y[r] = sumLanes(acc);
    }
}


using Groups = GemvGroups<kAvx512GemvGroupRows, 16>;

size_t avx512_gemv_groups_floats(unsigned rows, unsigned cols) { return Groups::floats(rows, cols); }

void avx512_pack_gemv_groups(unsigned rows, unsigned cols, const float* matrix, float* dst) {
    Groups::pack(rows, cols, matrix, dst);
}

void avx512_unpack_gemv_groups(unsigned rows, unsigned cols, const float* groups, float* matrix) {
    Groups::unpack(rows, cols, groups, matrix);
}

namespace {
// Lines fetched ahead in each stream: 4 KiB (one thread, in the network, us:
// MNASNet's 1280 -> 1000 Gemm 213 without -> 132, from memory on the bench
// 172 at 2 KiB, 119 at 4 KiB, 126-128 at 8 and 16 KiB).
constexpr size_t kGemvAhead = 1024;

struct GemvOps {
    using V = __m512;
    static constexpr int W = 16;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float* p) { return _mm512_load_ps(p); }
    static V loadx(const float* p) { return _mm512_loadu_ps(p); }
    static __mmask16 tail(int n) { return firstLanes(n); }
    static V loadxTail(const float* p, __mmask16 m) { return _mm512_maskz_loadu_ps(m, p); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static float sum(V v) { return sumLanes(v); }
    // A step's rows are one line each.
    static void fetch(const float* at) {
        for (int i = 0; i < kAvx512GemvGroupRows; ++i)
            Util::prefetch_t0(at + kGemvAhead + i * 16);
    }
};
}  // namespace

// The range in `streams` parts read side by side, then the groups left
// over. Each row is the lane chain and fold of avx512_gemv_n: the padding
// is zero, as its masked loads are.
void avx512_gemv_groups(unsigned rows, unsigned cols, const float* groups, const float* x, float* y, int first,
                        int last, int streams) {
    constexpr int R = kAvx512GemvGroupRows;
    const size_t n = cols, padded = roundUpTo(cols, 16);
    int g = first;
    if (streams >= 3) {
        const int part = (last - first) / 3;
        gemvGroupsSideBySide<GemvOps, R, 3>(rows, n, padded, groups, x, y, first, part, part);
        g += 3 * part;
    } else if (streams == 2) {
        const int part = (last - first) / 2;
        gemvGroupsSideBySide<GemvOps, R, 2>(rows, n, padded, groups, x, y, first, part, part);
        g += 2 * part;
    }
    for (; g < last; ++g) gemvGroupsSideBySide<GemvOps, R, 1>(rows, n, padded, groups, x, y, g, 0, 1);
}

}  // namespace kernels
}  // namespace blas
}  // namespace tovra
