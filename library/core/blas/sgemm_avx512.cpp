// AVX-512 Foundation: the blocked T x T kernel (T = 128, 64, 32) of the four
// forms and the one-row matrix-vector products. Panels are filled with masked,
// zero-filling loads, so the compute loop runs fixed trip counts without tail
// code and no element outside A, B or C is touched. Every element of C is the
// ascending fused multiply-add chain over k, whatever T or the split.
// GCC 12 warns about its own AVX-512 unpack intrinsics (an undefined merge
// operand inside the header), not about this code.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/blas/sgemm_kernels.h"

namespace tovra {
namespace blas {
namespace kernels {
namespace {

inline int imin(int a, int b) { return a < b ? a : b; }

// Lanes j with j < n, for any n (n <= 0 gives no lane).
inline __mmask16 firstLanes(int n) {
    if (n <= 0) return 0;
    if (n >= 16) return 0xFFFF;
    return __mmask16((1u << n) - 1u);
}

inline __m512 loadMasked(__mmask16 m, const float* p) {
    return m ? _mm512_maskz_loadu_ps(m, p) : _mm512_setzero_ps();
}

// The captured values of a tile task.
struct Tile {
    const float* A;
    const float* B;
    float* C;
    unsigned M, N, K;
};

template <int T>
struct Layout {
    static constexpr int W = T == 32 ? 32 : 64;  // columns of one B panel and register block
    static constexpr int panels = T / W;
};

// A panel, untransposed A: quad q holds rows 4q .. 4q + 3, the four values
// of one depth step together (ap[q * 4T + k * 4 + i]).
template <int T>
void pack_a_n(float* ap, const Tile& t, int row0, int k0, int quads) {
    const __m512i idxLo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i idxHi =
        _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i pairLo =
        _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i pairHi =
        _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    const int M = int(t.M), K = int(t.K);
    for (int q = 0; q < quads; ++q) {
        float* dst = ap + q * 4 * T;
        for (int c = 0; c < T / 16; ++c) {
            const __mmask16 km = firstLanes(K - k0 - 16 * c);
            __m512 R[4];
            for (int i = 0; i < 4; ++i) {
                const int r = row0 + 4 * q + i;
                R[i] = r < M ? loadMasked(km, t.A + unsigned(r) * t.K + unsigned(k0 + 16 * c))
                             : _mm512_setzero_ps();
            }
            const __m512 P0 = _mm512_permutex2var_ps(R[0], idxLo, R[1]);
            const __m512 P1 = _mm512_permutex2var_ps(R[0], idxHi, R[1]);
            const __m512 P2 = _mm512_permutex2var_ps(R[2], idxLo, R[3]);
            const __m512 P3 = _mm512_permutex2var_ps(R[2], idxHi, R[3]);
            float* d = dst + 16 * c * 4;
            _mm512_store_ps(d, _mm512_permutex2var_ps(P0, pairLo, P2));
            _mm512_store_ps(d + 16, _mm512_permutex2var_ps(P0, pairHi, P2));
            _mm512_store_ps(d + 32, _mm512_permutex2var_ps(P1, pairLo, P3));
            _mm512_store_ps(d + 48, _mm512_permutex2var_ps(P1, pairHi, P3));
        }
    }
}

// A panel from A stored K x M, in 16-row groups.
template <int T>
void pack_a_t(float* ap, const Tile& t, int row0, int k0) {
    const __m512i stage1Lo =
        _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i stage1Hi =
        _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    const __m512i stage2Lo =
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m512i stage2Hi =
        _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    const int M = int(t.M), K = int(t.K);
    const int packedRows = imin(((M - row0 + 15) / 16) * 16, T);
    for (int s = 0; s < T; s += 4) {
        for (int g = 0; 16 * g < packedRows; ++g) {
            const __mmask16 rm = firstLanes((M - row0) - 16 * g);
            __m512 R[4];
            for (int d = 0; d < 4; ++d)
                R[d] = (K - k0 - s) > d
                           ? loadMasked(rm, t.A + unsigned(k0 + s + d) * t.M + unsigned(row0 + 16 * g))
                           : _mm512_setzero_ps();
            const __m512 P01 = _mm512_permutex2var_ps(R[0], stage1Lo, R[1]);
            const __m512 Q01 = _mm512_permutex2var_ps(R[0], stage1Hi, R[1]);
            const __m512 P23 = _mm512_permutex2var_ps(R[2], stage1Lo, R[3]);
            const __m512 Q23 = _mm512_permutex2var_ps(R[2], stage1Hi, R[3]);
            float* d = ap + (4 * g) * 4 * T + s * 4;
            _mm512_store_ps(d, _mm512_permutex2var_ps(P01, stage2Lo, P23));
            _mm512_store_ps(d + 4 * T, _mm512_permutex2var_ps(P01, stage2Hi, P23));
            _mm512_store_ps(d + 8 * T, _mm512_permutex2var_ps(Q01, stage2Lo, Q23));
            _mm512_store_ps(d + 12 * T, _mm512_permutex2var_ps(Q01, stage2Hi, Q23));
        }
    }
}

// Address of depth row k, column j of the B panel(s).
template <int T>
inline float* panelAt(float* bp, int k, int j) {
    constexpr int W = Layout<T>::W;
    return bp + (j / W) * (T * W) + k * W + (j % W);
}

// B panel from B as stored: rows of B copied as they lie.
template <int T>
void pack_b_n(float* bp, const Tile& t, int col0, int k0) {
    const int N = int(t.N), K = int(t.K);
    for (int k = 0; k < T; ++k) {
        const bool inDepth = k0 + k < K;
        for (int g = 0; g < T / 16; ++g) {
            const __mmask16 m = inDepth ? firstLanes(N - col0 - 16 * g) : __mmask16(0);
            _mm512_store_ps(panelAt<T>(bp, k, 16 * g),
                            loadMasked(m, t.B + unsigned(k0 + k) * t.N + unsigned(col0 + 16 * g)));
        }
    }
}

// B panel from B stored N x K: four rows of B (four output columns) at a time,
// sixteen depth steps each, turned into depth rows by 4 x 4 transposes inside
// each 128-bit quarter.
template <int T>
void pack_b_t(float* bp, const Tile& t, int col0, int k0) {
    const int N = int(t.N), K = int(t.K);
    for (int c = 0; c < T; c += 4) {
        for (int h = 0; h < T / 16; ++h) {
            const __mmask16 km = firstLanes((K - k0) - 16 * h);
            __m512 V[4];
            for (int d = 0; d < 4; ++d)
                V[d] = (N - col0 - c) > d
                           ? loadMasked(km, t.B + unsigned(col0 + c + d) * t.K + unsigned(k0 + 16 * h))
                           : _mm512_setzero_ps();
            const __m512 t0 = _mm512_unpacklo_ps(V[0], V[1]), t1 = _mm512_unpackhi_ps(V[0], V[1]);
            const __m512 t2 = _mm512_unpacklo_ps(V[2], V[3]), t3 = _mm512_unpackhi_ps(V[2], V[3]);
            __m512 We[4];
            We[0] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
            We[1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t2)));
            We[2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
            We[3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t1), _mm512_castps_pd(t3)));
            for (int e = 0; e < 4; ++e) {
                const int k = 16 * h + e;
                _mm_store_ps(panelAt<T>(bp, k, c), _mm512_extractf32x4_ps(We[e], 0));
                _mm_store_ps(panelAt<T>(bp, k + 4, c), _mm512_extractf32x4_ps(We[e], 1));
                _mm_store_ps(panelAt<T>(bp, k + 8, c), _mm512_extractf32x4_ps(We[e], 2));
                _mm_store_ps(panelAt<T>(bp, k + 12, c), _mm512_extractf32x4_ps(We[e], 3));
            }
        }
    }
}

// 4 rows x W columns of the accumulator tile against one B panel, all T depth steps.
template <int T>
inline __attribute__((always_inline)) void compute_block(float* acc, const float* a,
                                                         const float* b, int colOffset) {
    constexpr int W = Layout<T>::W, V = W / 16;
    __m512 blk[4][V];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) blk[i][v] = _mm512_load_ps(acc + i * T + colOffset + 16 * v);
    for (int k = 0; k < T; ++k) {
        __m512 bv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) bv[v] = _mm512_load_ps(b + k * W + 16 * v);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const __m512 av = _mm512_set1_ps(a[k * 4 + i]);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) blk[i][v] = _mm512_fmadd_ps(av, bv[v], blk[i][v]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) _mm512_store_ps(acc + i * T + colOffset + 16 * v, blk[i][v]);
}

template <bool transA, bool transB, int T>
void tile_task(const float* A, const float* B, float* C, unsigned M, unsigned N, unsigned K,
               int begin, int end) {
    if (begin >= end) return;
    constexpr int W = Layout<T>::W;
    const Tile t{A, B, C, M, N, K};
    const unsigned tilesPerRow = (N + T - 1) / T;
    alignas(64) float acc[T * T];
    alignas(64) float bp[T * T];
    alignas(64) float ap[T * T];
    for (int index = begin; index < end; ++index) {
        const int row0 = int(unsigned(index) / tilesPerRow) * T;
        const int col0 = int(unsigned(index) % tilesPerRow) * T;
        const int padded = imin((int(M) - row0 + 3) & ~3, T);
        for (int i = 0; i < padded * T; i += 16) _mm512_store_ps(acc + i, _mm512_setzero_ps());
        for (int k0 = 0; k0 < int(K); k0 += T) {
            if (transA)
                pack_a_t<T>(ap, t, row0, k0);
            else
                pack_a_n<T>(ap, t, row0, k0, padded / 4);
            if (transB)
                pack_b_t<T>(bp, t, col0, k0);
            else
                pack_b_n<T>(bp, t, col0, k0);
            for (int q = 0; q < padded / 4; ++q)
                for (int p = 0; p < Layout<T>::panels; ++p)
                    compute_block<T>(acc + 4 * q * T, ap + q * 4 * T, bp + p * T * W, p * W);
        }
        const int rows = imin(int(M) - row0, T);
        for (int i = 0; i < rows; ++i) {
            float* c = C + unsigned(row0 + i) * N + unsigned(col0);
            for (int g = 0; g < T / 16 && int(N) - col0 > 16 * g; ++g)
                _mm512_mask_storeu_ps(c + 16 * g, firstLanes(int(N) - col0 - 16 * g),
                                      _mm512_load_ps(acc + i * T + 16 * g));
        }
    }
}

template <bool transA, bool transB>
RangeKernel tileTaskOfSize(int T) {
    if (T == 128) return tile_task<transA, transB, 128>;
    if (T == 64) return tile_task<transA, transB, 64>;
    return tile_task<transA, transB, 32>;
}

}  // namespace

RangeKernel avx512_tile_task(bool transA, bool transB, int T) {
    if (transA) return transB ? tileTaskOfSize<true, true>(T) : tileTaskOfSize<true, false>(T);
    return transB ? tileTaskOfSize<false, true>(T) : tileTaskOfSize<false, false>(T);
}

void avx512_gemv_t(unsigned rows, unsigned cols, const float* matrix, const float* x, float* y,
                   int first, int last) {
    for (int j = first; j < last; ++j) {
        const unsigned col0 = 16u * unsigned(j);
        const __mmask16 m = firstLanes(int(cols - col0));
        __m512 acc = _mm512_setzero_ps();
        for (unsigned r = 0; r < rows; ++r)
            acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, matrix + r * cols + col0),
                                  _mm512_set1_ps(x[r]), acc);
        _mm512_mask_storeu_ps(y + col0, m, acc);
    }
}

void avx512_gemv_n(unsigned cols, const float* matrix, const float* x, float* y, int first,
                   int last) {
    const unsigned full = cols & ~15u;
    const __mmask16 m = firstLanes(int(cols - full));
    for (int r = first; r < last; ++r) {
        const float* row = matrix + unsigned(r) * cols;
        __m512 acc = _mm512_setzero_ps();
        for (unsigned b = 0; b < full; b += 16)
            acc = _mm512_fmadd_ps(_mm512_loadu_ps(row + b), _mm512_loadu_ps(x + b), acc);
        if (m) acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, row + full),
                                     _mm512_maskz_loadu_ps(m, x + full), acc);
        const __m256 s = _mm256_add_ps(_mm512_castps512_ps256(acc),
                                       _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc), 1)));
        const __m128 tq = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        const __m128 u = _mm_add_ps(tq, _mm_movehl_ps(tq, tq));
        y[r] = _mm_cvtss_f32(_mm_add_ss(u, _mm_shuffle_ps(u, u, 1)));
    }
}

}  // namespace kernels
}  // namespace blas
}  // namespace tovra
