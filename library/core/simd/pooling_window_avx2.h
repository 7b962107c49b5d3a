// AVX2 pooling window routines: eight-float vectors, 32-bit mask entries that
// drive masked loads at the borders (inactive lanes read nothing), masked
// stores for the last block of a row. No product is followed by an addition,
// so nothing here fuses into a multiply-add.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "core/simd/pooling_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

// The loops over a row group's chains unrolled, the chains kept in registers;
// the same over the planes of the whole-plane windows.
#define TOVRA_POOL_UNROLL_ROWS _Pragma("GCC unroll 4")
#define TOVRA_POOL_UNROLL_PLANES _Pragma("GCC unroll 8")

struct WindowAVX2 {
    static constexpr int mask_bytes = 4;
    static constexpr int run_width = 8;

    template <bool MAX>
    static __m256 op(__m256 running, __m256 v) {
        return MAX ? _mm256_max_ps(running, v) : _mm256_add_ps(running, v);
    }
    template <bool MAX>
    static __m128 op4(__m128 running, __m128 v) {
        return MAX ? _mm_max_ps(running, v) : _mm_add_ps(running, v);
    }
    template <bool MAX>
    static float op1(float running, float v) {
        return MAX ? (running > v ? running : v) : running + v;
    }
    template <bool MAX>
    static constexpr float none() {
        return MAX ? kPoolingLowest : 0.0f;
    }
    static __m256i first_lanes(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // Lanes of m read from p, the others neutral and not read.
    template <bool MAX>
    static __m256 masked(const float* p, __m256i m) {
        const __m256 v = _mm256_maskload_ps(p, m);
        return MAX ? _mm256_blendv_ps(_mm256_set1_ps(kPoolingLowest), v, _mm256_castsi256_ps(m)) : v;
    }
    template <bool MAX>
    static __m128 masked4(const float* p, __m128i m) {
        const __m128 v = _mm_maskload_ps(p, m);
        return MAX ? _mm_blendv_ps(_mm_set1_ps(kPoolingLowest), v, _mm_castsi128_ps(m)) : v;
    }
    static __m256i mask8(const unsigned char* m) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)); }
    static bool entry(const unsigned char* m, int i) { return m[4 * i] != 0; }
    // Maxima: lanes 2, 3 onto 0, 1, then lane 1 onto lane 0, the lower lane
    // first. Sums: (lane 0 + lane 1) + (lane 2 + lane 3).
    template <bool MAX>
    static float fold4(__m128 v) {
        if (MAX) {
            const __m128 t = _mm_max_ps(v, _mm_movehl_ps(v, v));
            return _mm_cvtss_f32(_mm_max_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))));
        }
        const __m128 pairs = _mm_add_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
    }
    // The first count lanes of v; short blocks by plain stores of 4, 2 and 1
    // lanes, where the masked store is slow on some processors.
    static void store(float* dst, int count, __m256 v) {
        if (count == 8) {
            _mm256_storeu_ps(dst, v);
            return;
        }
        __m128 x = _mm256_castps256_ps128(v);
        if (count >= 4) {
            _mm_storeu_ps(dst, x);
            x = _mm256_extractf128_ps(v, 1);
            dst += 4;
            count -= 4;
        }
        if (count >= 2) {
            _mm_storel_pi(reinterpret_cast<__m64*>(dst), x);
            x = _mm_movehl_ps(x, x);
            dst += 2;
            count -= 2;
        }
        if (count >= 1) _mm_store_ss(dst, x);
    }
    // The average's product, kept apart from any later addition.
    static __m256 scale(__m256 v, __m256 f) {
        __m256 p = _mm256_mul_ps(v, f);
        __asm__("" : "+x"(p));
        return p;
    }

    // One window: a window four wide is one four-lane vector per row (its
    // border lanes from the mask run); any other width takes full eight-lane
    // blocks of the columns inside the input and a masked tail.
    template <bool MAX>
    static float large(const float* plane, const unsigned char* run, float inv, int kh, int kw, int in_h, int in_w,
                       int row0, int col0, int64_t pitch) {
        const float neutral = none<MAX>();
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        const bool cols_in = col0 >= 0 && col0 + kw <= in_w;
        float v;
        if (kw == 4) {
            __m128 acc = _mm_set1_ps(neutral);
            const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run));
            for (int r = r_lo; r < r_hi; ++r) {
                const float* p = plane + int64_t(row0 + r) * pitch + col0;
                acc = op4<MAX>(acc, cols_in ? _mm_loadu_ps(p) : masked4<MAX>(p, m));
            }
            v = fold4<MAX>(acc);
        } else {
            const int c_lo = cols_in ? 0 : imax(0, -col0);
            const int c_hi = cols_in ? kw : imin(kw, in_w - col0);
            if (r_hi <= r_lo || c_hi <= c_lo) return neutral;
            const int n = c_hi - c_lo, full = n & ~7;
            const __m256i tail = first_lanes(n - full);
            __m256 acc = _mm256_set1_ps(neutral);
            for (int r = r_lo; r < r_hi; ++r) {
                const float* p = plane + int64_t(row0 + r) * pitch + col0 + c_lo;
                for (int j = 0; j < full; j += 8) acc = op<MAX>(acc, _mm256_loadu_ps(p + j));
                if (n > full) acc = op<MAX>(acc, masked<MAX>(p + full, tail));
            }
            v = fold4<MAX>(op4<MAX>(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1)));
        }
        return MAX ? v : v * inv;
    }

    // COUNT whole planes of kh x kw (windows that cover the plane, no
    // padding), each summed as large() sums it, the planes' chains side by
    // side.
    template <bool MAX, int COUNT>
    static void large_planes(float* dst, int64_t dst_step, const float* plane, int64_t plane_step, float inv, int kh,
                             int kw, int64_t pitch) {
        const float neutral = none<MAX>();
        float v[COUNT];
        // Unrolled over the planes: otherwise the compiler kept the sums in
        // memory, each row's addition a reload and a store.
        if (kw == 4) {
            __m128 acc[COUNT];
            TOVRA_POOL_UNROLL_PLANES
            for (int j = 0; j < COUNT; ++j) acc[j] = _mm_set1_ps(neutral);
            for (int r = 0; r < kh; ++r)
                TOVRA_POOL_UNROLL_PLANES
                for (int j = 0; j < COUNT; ++j)
                    acc[j] = op4<MAX>(acc[j], _mm_loadu_ps(plane + j * plane_step + int64_t(r) * pitch));
            TOVRA_POOL_UNROLL_PLANES
            for (int j = 0; j < COUNT; ++j) v[j] = fold4<MAX>(acc[j]);
        } else {
            const int full = kw & ~7;
            const __m256i tail = first_lanes(kw - full);
            __m256 acc[COUNT];
            TOVRA_POOL_UNROLL_PLANES
            for (int j = 0; j < COUNT; ++j) acc[j] = _mm256_set1_ps(neutral);
            for (int r = 0; r < kh; ++r) {
                const float* p = plane + int64_t(r) * pitch;
                for (int i = 0; i < full; i += 8)
                    TOVRA_POOL_UNROLL_PLANES
                    for (int j = 0; j < COUNT; ++j) acc[j] = op<MAX>(acc[j], _mm256_loadu_ps(p + j * plane_step + i));
                if (kw > full)
                    TOVRA_POOL_UNROLL_PLANES
                    for (int j = 0; j < COUNT; ++j) acc[j] = op<MAX>(acc[j], masked<MAX>(p + j * plane_step + full, tail));
            }
            TOVRA_POOL_UNROLL_PLANES
            for (int j = 0; j < COUNT; ++j)
                v[j] = fold4<MAX>(op4<MAX>(_mm256_castps256_ps128(acc[j]), _mm256_extractf128_ps(acc[j], 1)));
        }
        TOVRA_POOL_UNROLL_PLANES
        for (int j = 0; j < COUNT; ++j) dst[j * dst_step] = MAX ? v[j] : v[j] * inv;
    }

    // Eight neighbouring outputs at column stride 1 with their windows inside
    // the input columns, lane j of p<t> holding what lane t of output j's
    // window vector holds in large(), folded the same way.
    template <bool MAX>
    static void large_run(float* dst, const float* plane, const float* inv, int kh, int kw, int in_h, int row0,
                          int col0, int64_t pitch) {
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        const __m256 start = _mm256_set1_ps(none<MAX>());
        __m256 p0 = start, p1 = start, p2 = start, p3 = start, p4 = start, p5 = start, p6 = start, p7 = start;
        for (int r = r_lo; r < r_hi; ++r) {
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            for (int i = 0; i < kw; i += 8) {
                const int left = kw - i;
                p0 = op<MAX>(p0, _mm256_loadu_ps(p + i));
                if (left > 1) p1 = op<MAX>(p1, _mm256_loadu_ps(p + i + 1));
                if (left > 2) p2 = op<MAX>(p2, _mm256_loadu_ps(p + i + 2));
                if (left > 3) p3 = op<MAX>(p3, _mm256_loadu_ps(p + i + 3));
                if (left > 4) p4 = op<MAX>(p4, _mm256_loadu_ps(p + i + 4));
                if (left > 5) p5 = op<MAX>(p5, _mm256_loadu_ps(p + i + 5));
                if (left > 6) p6 = op<MAX>(p6, _mm256_loadu_ps(p + i + 6));
                if (left > 7) p7 = op<MAX>(p7, _mm256_loadu_ps(p + i + 7));
            }
        }
        __m256 v;
        if (kw == 4)
            v = MAX ? _mm256_max_ps(_mm256_max_ps(p0, p2), _mm256_max_ps(p1, p3))
                    : _mm256_add_ps(_mm256_add_ps(p0, p1), _mm256_add_ps(p2, p3));
        else if (MAX)
            v = _mm256_max_ps(_mm256_max_ps(_mm256_max_ps(p0, p4), _mm256_max_ps(p2, p6)),
                              _mm256_max_ps(_mm256_max_ps(p1, p5), _mm256_max_ps(p3, p7)));
        else
            v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p0, p4), _mm256_add_ps(p1, p5)),
                              _mm256_add_ps(_mm256_add_ps(p2, p6), _mm256_add_ps(p3, p7)));
        if (!MAX) v = scale(v, _mm256_loadu_ps(inv));
        _mm256_storeu_ps(dst, v);
    }

    // Eight neighbouring windows four wide at column stride 4 inside the
    // input columns: the four columns of each window combined down the rows
    // and folded as large() folds its four-lane vector, window j in lane j.
    template <bool MAX>
    static void large_run4(float* dst, const float* plane, const float* inv, int kh, int in_h, int row0, int col0,
                           int64_t pitch) {
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        const __m256 start = _mm256_set1_ps(none<MAX>());
        // q<t>: windows 2t (low half) and 2t + 1 (high half).
        __m256 q0 = start, q1 = start, q2 = start, q3 = start;
        for (int r = r_lo; r < r_hi; ++r) {
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            q0 = op<MAX>(q0, _mm256_loadu_ps(p));
            q1 = op<MAX>(q1, _mm256_loadu_ps(p + 8));
            q2 = op<MAX>(q2, _mm256_loadu_ps(p + 16));
            q3 = op<MAX>(q3, _mm256_loadu_ps(p + 24));
        }
        // Column c of windows 0, 2, 4, 6 | 1, 3, 5, 7 in x<c>.
        const __m256 t0 = _mm256_unpacklo_ps(q0, q1), t1 = _mm256_unpackhi_ps(q0, q1);
        const __m256 t2 = _mm256_unpacklo_ps(q2, q3), t3 = _mm256_unpackhi_ps(q2, q3);
        const __m256 x0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
        const __m256 x1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t2)));
        const __m256 x2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
        const __m256 x3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t1), _mm256_castps_pd(t3)));
        __m256 v = MAX ? _mm256_max_ps(_mm256_max_ps(x0, x2), _mm256_max_ps(x1, x3))
                       : _mm256_add_ps(_mm256_add_ps(x0, x1), _mm256_add_ps(x2, x3));
        v = _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        if (!MAX) v = scale(v, _mm256_loadu_ps(inv));
        _mm256_storeu_ps(dst, v);
    }

    template <bool MAX, int TYPE>
    static void pack8(float* dst, int count, const float* plane, int64_t pitch, const unsigned char* mask,
                      const float* inv, int kh, int kw, int in_h, int in_w, int row0, int col0, float factor) {
        if (TYPE == PACK8_STRIDE_ONE)
            stride_one<MAX>(dst, count, plane, pitch, mask, inv, kh, kw, in_h, in_w, row0, col0);
        else
            strided<MAX, TYPE>(dst, count, plane, pitch, mask, inv, kh, in_h, in_w, row0, col0, factor);
    }

    // The block of G neighbouring output rows, row j at dst + j * dst_step
    // from input row row0 + j * row_step: each row's values as pack8() gives
    // them, the rows' chains side by side.
    template <bool MAX, int TYPE, int G>
    static void pack8_rows(float* dst, int64_t dst_step, int count, const float* plane, int64_t pitch,
                           const unsigned char* mask, const float* inv, int64_t inv_step, int kh, int kw, int in_h,
                           int in_w, int row0, int row_step, int col0, float factor) {
        if (TYPE == PACK8_STRIDE_ONE)
            stride_one_rows<MAX, G>(dst, dst_step, count, plane, pitch, mask, inv, inv_step, kh, kw, in_h, in_w, row0,
                                    row_step, col0);
        else
            strided_rows<MAX, TYPE, G>(dst, dst_step, count, plane, pitch, mask, inv, inv_step, kh, in_h, in_w, row0,
                                       row_step, col0, factor);
    }

    // The window rows [lo[j], hi[j]) inside the input of each chain j of a
    // row group.
    template <int G>
    static void group_rows(int* lo, int* hi, int kh, int in_h, int row0, int row_step) {
        TOVRA_POOL_UNROLL_ROWS
        for (int j = 0; j < G; ++j) {
            lo[j] = imax(0, -(row0 + j * row_step));
            hi[j] = imin(kh, in_h - (row0 + j * row_step));
        }
    }

    // The window rows of a stride-one row group into its chains: KW columns
    // (0: kw of them), ALL_ROWS where every chain takes every row of lo[0],
    // hi[0]. Sums add each row's own sum (its columns from the left) to the
    // chain.
    template <bool MAX, int G, int KW, bool ALL_ROWS>
    static void stride_one_pass(__m256* acc, const float* plane, int64_t pitch, int64_t step,
                                const unsigned char* mask, bool plain, int kw_, int row0, const int* lo,
                                const int* hi) {
        const int kw = KW > 0 ? KW : kw_;
        for (int r = lo[G - 1]; r < hi[0]; ++r) {
            bool in_rows[G];
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < G; ++j) in_rows[j] = ALL_ROWS || (r >= lo[j] && r < hi[j]);
            const float* p = plane + int64_t(row0 + r) * pitch;
            if (MAX) {
                if (plain) {
                    for (int k = 0; k < kw; ++k)
                        TOVRA_POOL_UNROLL_ROWS
                        for (int j = 0; j < G; ++j)
                            if (in_rows[j]) acc[j] = op<MAX>(acc[j], _mm256_loadu_ps(p + j * step + k));
                } else {
                    for (int k = 0; k < kw; ++k) {
                        const __m256i m = mask8(mask + 4 * k);
                        TOVRA_POOL_UNROLL_ROWS
                        for (int j = 0; j < G; ++j)
                            if (in_rows[j]) acc[j] = op<MAX>(acc[j], masked<MAX>(p + j * step + k, m));
                    }
                }
                continue;
            }
            __m256 row[G];
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < G; ++j) row[j] = _mm256_setzero_ps();
            for (int k = 0; k < kw; ++k) {
                const __m256i m = plain ? _mm256_setzero_si256() : mask8(mask + 4 * k);
                TOVRA_POOL_UNROLL_ROWS
                for (int j = 0; j < G; ++j) {
                    if (!in_rows[j]) continue;
                    const __m256 x = plain ? _mm256_loadu_ps(p + j * step + k) : masked<MAX>(p + j * step + k, m);
                    row[j] = k == 0 ? x : _mm256_add_ps(row[j], x);
                }
            }
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < G; ++j)
                if (in_rows[j]) acc[j] = _mm256_add_ps(acc[j], row[j]);
        }
    }

    template <bool MAX, int G>
    static void stride_one_rows(float* dst, int64_t dst_step, int count, const float* plane, int64_t pitch,
                                const unsigned char* mask, const float* inv, int64_t inv_step, int kh, int kw,
                                int in_h, int in_w, int row0, int row_step, int col0) {
        const bool plain = count == 8 && col0 >= 0 && col0 + kw + 7 <= in_w;
        const int64_t step = int64_t(row_step) * pitch;
        int lo[G], hi[G];
        group_rows<G>(lo, hi, kh, in_h, row0, row_step);
        __m256 acc[G];
        TOVRA_POOL_UNROLL_ROWS
        for (int j = 0; j < G; ++j) acc[j] = _mm256_set1_ps(none<MAX>());
        // Groups inside the input rows (most of them) take their rows
        // without a test per chain; windows three wide take their columns
        // unrolled.
        const bool rows_in = lo[0] == 0 && hi[G - 1] == kh;
        if (rows_in && kw == 3)
            stride_one_pass<MAX, G, 3, true>(acc, plane + col0, pitch, step, mask, plain, kw, row0, lo, hi);
        else if (rows_in)
            stride_one_pass<MAX, G, 0, true>(acc, plane + col0, pitch, step, mask, plain, kw, row0, lo, hi);
        else
            stride_one_pass<MAX, G, 0, false>(acc, plane + col0, pitch, step, mask, plain, kw, row0, lo, hi);
        TOVRA_POOL_UNROLL_ROWS
        for (int j = 0; j < G; ++j) {
            if (!MAX) acc[j] = scale(acc[j], _mm256_loadu_ps(inv + j * inv_step));
            store(dst + j * dst_step, count, acc[j]);
        }
    }

    template <bool MAX, int TYPE, int G>
    static void strided_rows(float* dst, int64_t dst_step, int count, const float* plane, int64_t pitch,
                             const unsigned char* mask, const float* inv, int64_t inv_step, int kh, int in_h,
                             int in_w, int row0, int row_step, int col0, float factor) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        const float neutral = none<MAX>();
        const bool cols = count == 8 && col0 >= 0 && col0 + (K3 ? 17 : 16) <= in_w;
        const bool z_in = K3 && (cols || entry(mask, 16));
        const __m256i m0 = cols ? _mm256_setzero_si256() : mask8(mask);
        const __m256i m1 = cols ? _mm256_setzero_si256() : mask8(mask + 32);
        const int64_t step = int64_t(row_step) * pitch;
        int lo[G], hi[G];
        group_rows<G>(lo, hi, kh, in_h, row0, row_step);
        __m256 a[G], b[G];
        float a16[G];
        TOVRA_POOL_UNROLL_ROWS
        for (int j = 0; j < G; ++j) {
            a[j] = b[j] = _mm256_set1_ps(neutral);
            a16[j] = neutral;
        }
        if (cols && lo[0] == 0 && hi[G - 1] == kh) {
            // Every chain inside the input: its rows without tests.
            for (int r = 0; r < kh; ++r) {
                const float* p = plane + int64_t(row0 + r) * pitch + col0;
                TOVRA_POOL_UNROLL_ROWS
                for (int j = 0; j < G; ++j) {
                    const float* q = p + j * step;
                    const __m256 x = _mm256_loadu_ps(q), y = _mm256_loadu_ps(q + 8);
                    const float z = K3 ? q[16] : neutral;
                    if (r == 0) {
                        a[j] = x, b[j] = y, a16[j] = z;
                    } else {
                        a[j] = op<MAX>(a[j], x), b[j] = op<MAX>(b[j], y), a16[j] = op1<MAX>(a16[j], z);
                    }
                }
            }
        } else {
            for (int r = lo[G - 1]; r < hi[0]; ++r) {
                const float* p = plane + int64_t(row0 + r) * pitch + col0;
                TOVRA_POOL_UNROLL_ROWS
                for (int j = 0; j < G; ++j) {
                    if (r < lo[j] || r >= hi[j]) continue;
                    const float* q = p + j * step;
                    const __m256 x = cols ? _mm256_loadu_ps(q) : masked<MAX>(q, m0);
                    const __m256 y = cols ? _mm256_loadu_ps(q + 8) : masked<MAX>(q + 8, m1);
                    const float z = z_in ? q[16] : neutral;
                    if (r == lo[j]) {
                        a[j] = x, b[j] = y, a16[j] = z;
                    } else {
                        a[j] = op<MAX>(a[j], x), b[j] = op<MAX>(b[j], y), a16[j] = op1<MAX>(a16[j], z);
                    }
                }
            }
        }
        TOVRA_POOL_UNROLL_ROWS
        for (int j = 0; j < G; ++j) {
            const bool interior = cols && row0 + j * row_step >= 0 && row0 + j * row_step + kh <= in_h;
            const __m256 v = strided_fold<MAX, TYPE>(a[j], b[j], a16[j]);
            store(dst + j * dst_step, count,
                  MAX ? v : scale(v, interior ? _mm256_set1_ps(factor) : _mm256_loadu_ps(inv + j * inv_step)));
        }
    }

    // Four blocks' window sums over the padded plane: block j from p[j] on,
    // each row's sum added to a sum from 0.
    template <int KH, int KW>
    static void padded_sums(__m256 (&acc)[4], const float* const (&p)[4], int64_t pad_w, int kh, int kw) {
        const int rows = KH > 0 ? KH : kh, cols = KW > 0 ? KW : kw;
        TOVRA_POOL_UNROLL_ROWS
        for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
        TOVRA_POOL_UNROLL_ROWS
        for (int r = 0; r < rows; ++r) {
            __m256 row[4];
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < 4; ++j) row[j] = _mm256_loadu_ps(p[j] + r * pad_w);
            TOVRA_POOL_UNROLL_ROWS
            for (int k = 1; k < cols; ++k)
                TOVRA_POOL_UNROLL_ROWS
                for (int j = 0; j < 4; ++j) row[j] = _mm256_add_ps(row[j], _mm256_loadu_ps(p[j] + r * pad_w + k));
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < 4; ++j) acc[j] = _mm256_add_ps(acc[j], row[j]);
        }
    }

    // 3x3 averages of rows of B blocks from the padded plane, row after row:
    // each block keeps its last two padded rows' sums, so the sums are those
    // of a walk down each column of blocks, while the output lines, which a
    // network's pool finds in memory, are written in order.
    template <int B>
    static void average_rows3x3(float* dst, int64_t dst_row, const float* padded, int pad_w, const float* inv,
                                int64_t inv_step, int out_h, int out_w) {
        int at[B], count[B];
        __m256 h0[B], h1[B];
        auto row_sum = [&](int r, int x) {
            const float* p = padded + int64_t(r) * pad_w + x;
            return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 1)), _mm256_loadu_ps(p + 2));
        };
        _Pragma("GCC unroll 8")
        for (int b = 0; b < B; ++b) {
            at[b] = out_w <= 8 ? 0 : imin(8 * b, out_w - 8);
            count[b] = imin(8, out_w - at[b]);
            h0[b] = row_sum(0, at[b]);
            h1[b] = row_sum(1, at[b]);
        }
        for (int i = 0; i < out_h; ++i) {
            _Pragma("GCC unroll 8")
            for (int b = 0; b < B; ++b) {
                const __m256 h2 = row_sum(i + 2, at[b]);
                const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_setzero_ps(), h0[b]), h1[b]), h2);
                store(dst + i * dst_row + at[b], count[b], scale(v, _mm256_loadu_ps(inv + i * inv_step + at[b])));
                h0[b] = h1[b], h1[b] = h2;
            }
        }
    }

    // The averages of a stride-one plane from its copy into zero borders
    // (padded: rows of pad_w floats, 32 more floats of zeros after the last),
    // in the order of stride_one_rows, whose skipped rows add zeros here:
    // first each padded position's row sum of kw columns (sums), then down
    // kh of them from 0, scaled and stored.
    static void average_plane(float* dst, int64_t dst_row, const float* plane, int64_t pitch, int rows, int cols,
                              int top, int left, float* padded, int pad_w, float* sums, const float* inv,
                              int64_t inv_step, int kh, int kw, int out_h, int out_w) {
        // The plane's rows and cols inside the borders, top rows and left
        // columns in.
        const __m256i tail = first_lanes(cols % 8);
        for (int r = 0; r < rows; ++r) {
            const float* from = plane + r * pitch;
            float* to = padded + int64_t(r + top) * pad_w + left;
            int x = 0;
            // Kept a vector loop (as a call to memcpy a row of 35 took 9% of
            // the plane's time).
            for (; x + 8 <= cols; x += 8) {
                __m256 v = _mm256_loadu_ps(from + x);
                __asm__("" : "+x"(v));
                _mm256_storeu_ps(to + x, v);
            }
            // The lanes past the row store zeros: on its right border and
            // the next row's left one, or on positions the next row's copy
            // writes again.
            if (x < cols) _mm256_storeu_ps(to + x, _mm256_maskload_ps(from + x, tail));
        }
        if (kh == 3 && kw == 3) {
            switch ((out_w + 7) / 8) {
                case 1: return average_rows3x3<1>(dst, dst_row, padded, pad_w, inv, inv_step, out_h, out_w);
                case 2: return average_rows3x3<2>(dst, dst_row, padded, pad_w, inv, inv_step, out_h, out_w);
                case 3: return average_rows3x3<3>(dst, dst_row, padded, pad_w, inv, inv_step, out_h, out_w);
                case 4: return average_rows3x3<4>(dst, dst_row, padded, pad_w, inv, inv_step, out_h, out_w);
                case 5: return average_rows3x3<5>(dst, dst_row, padded, pad_w, inv, inv_step, out_h, out_w);
                default: break;
            }
            // Rows of more blocks: down each column of blocks, each padded
            // row's sums once, kept for the three outputs that take them (a
            // short last block of a row goes again over outputs of the block
            // before it).
            for (int x = 0; x < out_w; x += 8) {
                const int at = out_w <= 8 ? 0 : imin(x, out_w - 8), count = imin(8, out_w - at);
                auto row_sum = [&](int r) {
                    const float* p = padded + int64_t(r) * pad_w + at;
                    return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 1)),
                                         _mm256_loadu_ps(p + 2));
                };
                __m256 h0 = row_sum(0), h1 = row_sum(1);
                for (int i = 0; i < out_h; ++i) {
                    const __m256 h2 = row_sum(i + 2);
                    const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_setzero_ps(), h0), h1), h2);
                    store(dst + i * dst_row + at, count, scale(v, _mm256_loadu_ps(inv + i * inv_step + at)));
                    h0 = h1, h1 = h2;
                }
            }
            return;
        }
        if (out_w <= 8) {
            // Rows of one block: four rows' blocks side by side, each summed
            // down the padded rows (the last group repeats its last row).
            for (int t = 0; t < out_h; t += 4) {
                int row[4];
                TOVRA_POOL_UNROLL_ROWS
                for (int j = 0; j < 4; ++j) row[j] = imin(t + j, out_h - 1);
                const float* const p[4] = {padded + row[0] * pad_w, padded + row[1] * pad_w, padded + row[2] * pad_w,
                                           padded + row[3] * pad_w};
                __m256 acc[4];
                if (kh == 3 && kw == 3)
                    padded_sums<3, 3>(acc, p, pad_w, kh, kw);
                else
                    padded_sums<0, 0>(acc, p, pad_w, kh, kw);
                TOVRA_POOL_UNROLL_ROWS
                for (int j = 0; j < 4; ++j)
                    store(dst + row[j] * dst_row, out_w, scale(acc[j], _mm256_loadu_ps(inv + row[j] * inv_step)));
            }
            return;
        }
        // Row sums of all padded rows, four runs of eight side by side (the
        // last ones read into the zeros after the plane; sums has room).
        const int pad_h = out_h + kh - 1;
        const int64_t flat = int64_t(pad_h - 1) * pad_w + out_w;
        for (int64_t q = 0; q < flat; q += 32) {
            const float* p = padded + q;
            __m256 acc[4];
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < 4; ++j) acc[j] = _mm256_loadu_ps(p + 8 * j);
            if (kw == 3) {
                TOVRA_POOL_UNROLL_ROWS
                for (int k = 1; k < 3; ++k)
                    TOVRA_POOL_UNROLL_ROWS
                    for (int j = 0; j < 4; ++j) acc[j] = _mm256_add_ps(acc[j], _mm256_loadu_ps(p + 8 * j + k));
            } else {
                for (int k = 1; k < kw; ++k)
                    TOVRA_POOL_UNROLL_ROWS
                    for (int j = 0; j < 4; ++j) acc[j] = _mm256_add_ps(acc[j], _mm256_loadu_ps(p + 8 * j + k));
            }
            TOVRA_POOL_UNROLL_ROWS
            for (int j = 0; j < 4; ++j) _mm256_storeu_ps(sums + q + 8 * j, acc[j]);
        }
        // Down the rows; a short last block of a row goes again over outputs
        // of the block before it.
        for (int i = 0; i < out_h; ++i) {
            const float* s = sums + int64_t(i) * pad_w;
            for (int x = 0; x < out_w; x += 8) {
                const int at = imin(x, out_w - 8);
                __m256 v = _mm256_setzero_ps();
                if (kh == 3) {
                    TOVRA_POOL_UNROLL_ROWS
                    for (int r = 0; r < 3; ++r) v = _mm256_add_ps(v, _mm256_loadu_ps(s + r * pad_w + at));
                } else {
                    for (int r = 0; r < kh; ++r) v = _mm256_add_ps(v, _mm256_loadu_ps(s + int64_t(r) * pad_w + at));
                }
                store(dst + i * dst_row + at, 8, scale(v, _mm256_loadu_ps(inv + i * inv_step + at)));
            }
        }
    }

    template <bool MAX>
    static void stride_one(float* dst, int count, const float* plane, int64_t pitch, const unsigned char* mask,
                           const float* inv, int kh, int kw, int in_h, int in_w, int row0, int col0) {
        const bool plain = count == 8 && col0 >= 0 && col0 + kw + 7 <= in_w;
        __m256 acc = _mm256_set1_ps(none<MAX>());
        for (int r = 0; r < kh; ++r) {
            if (row0 + r < 0 || row0 + r >= in_h) continue;
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            __m256 row = acc;
            for (int k = 0; k < kw; ++k) {
                const __m256 x = plain ? _mm256_loadu_ps(p + k) : masked<MAX>(p + k, mask8(mask + 4 * k));
                row = MAX ? op<MAX>(row, x) : k == 0 ? x : _mm256_add_ps(row, x);
            }
            acc = MAX ? row : _mm256_add_ps(acc, row);
        }
        if (!MAX) acc = scale(acc, _mm256_loadu_ps(inv));
        store(dst, count, acc);
    }

    // The columns combined down the rows (a: 0-7, b: 8-15, a16: 16) to the
    // eight outputs of the block.
    template <bool MAX, int TYPE>
    static __m256 strided_fold(__m256 a, __m256 b, float a16) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        __m256 v;
        if (!MAX && !K3) {
            // Neighbouring columns added pairwise, then the lane order restored.
            v = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_hadd_ps(a, b)), 0xD8));
        } else {
            const __m256 even =
                _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
            const __m256 odd =
                _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
            if (!K3) {
                v = _mm256_max_ps(odd, even);
            } else {
                // The even columns one lane on: c(2l + 2), column 16 entering lane 7.
                const __m256 next =
                    _mm256_blend_ps(_mm256_permutevar8x32_ps(even, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7)),
                                    _mm256_set1_ps(a16), 0x80);
                v = MAX ? _mm256_max_ps(_mm256_max_ps(even, odd), next) : _mm256_add_ps(_mm256_add_ps(even, odd), next);
            }
        }
        return v;
    }

    // blocks neighbouring blocks of windows 2 or 3 wide at stride 2 whose
    // rows and columns lie inside the input, KH rows each: the values of
    // strided() without its masks and row tests.
    template <bool MAX, int TYPE, int KH>
    static void strided_inner(float* dst, const float* p, int64_t pitch, int blocks, __m256 factor) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        for (int k = 0; k < blocks; ++k, p += 16) {
            __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
            float a16 = K3 ? p[16] : none<MAX>();
            for (int r = 1; r < KH; ++r) {
                const float* q = p + r * pitch;
                a = op<MAX>(a, _mm256_loadu_ps(q)), b = op<MAX>(b, _mm256_loadu_ps(q + 8));
                if (K3) a16 = op1<MAX>(a16, q[16]);
            }
            const __m256 v = strided_fold<MAX, TYPE>(a, b, a16);
            _mm256_storeu_ps(dst + 8 * k, MAX ? v : scale(v, factor));
        }
    }

    // Two output rows of 3x3 maxima at stride 2 inside the input, one block
    // of L::width outputs each, from window rows 0-2 and 2-4 at p: each row's
    // 2 width + 1 columns as two vectors and a float, their shared row read
    // once, and L's fold of each (the lanes' order of one row alone). L, the
    // member's vectors: width, V, load, max, fold, store.
    template <class L>
    static void rows2(float* dst0, float* dst1, const float* p, int64_t pitch) {
        constexpr int W = L::width;
        typename L::V a0 = L::load(p), b0 = L::load(p + W);
        float s0 = p[2 * W];
        const float* q = p + pitch;
        a0 = L::max(a0, L::load(q)), b0 = L::max(b0, L::load(q + W));
        s0 = op1<true>(s0, q[2 * W]);
        q += pitch;
        typename L::V a1 = L::load(q), b1 = L::load(q + W);
        float s1 = q[2 * W];
        a0 = L::max(a0, a1), b0 = L::max(b0, b1), s0 = op1<true>(s0, s1);
        for (int r = 0; r < 2; ++r) {
            q += pitch;
            a1 = L::max(a1, L::load(q)), b1 = L::max(b1, L::load(q + W));
            s1 = op1<true>(s1, q[2 * W]);
        }
        L::store(dst0, L::fold(a0, b0, s0));
        L::store(dst1, L::fold(a1, b1, s1));
    }
    // rows2's columns combined down the rows (a: 0 to W - 1, b: W to 2 W - 1)
    // without its float column, which the block after finds in lane 0 of its a.
    template <class L>
    static void rows2_columns(const float* p, int64_t pitch, typename L::V& a0, typename L::V& b0,
                              typename L::V& a1, typename L::V& b1) {
        constexpr int W = L::width;
        a0 = L::load(p), b0 = L::load(p + W);
        const float* q = p + pitch;
        a0 = L::max(a0, L::load(q)), b0 = L::max(b0, L::load(q + W));
        q += pitch;
        a1 = L::load(q), b1 = L::load(q + W);
        a0 = L::max(a0, a1), b0 = L::max(b0, b1);
        for (int r = 0; r < 2; ++r) {
            q += pitch;
            a1 = L::max(a1, L::load(q)), b1 = L::max(b1, L::load(q + W));
        }
    }
    // rows2 over blocks neighbouring blocks from p: each block's float
    // column from the next block's vectors, the last block's as rows2 takes
    // it. at_half() runs before block half. Capped at AVX2, 1 thread, in the network,
    // SqueezeNet 1.1's first two pools 53 -> 48 and 31 -> 29 us.
    template <class L, class F>
    static void rows2_blocks(float* dst0, float* dst1, const float* p, int64_t pitch, int blocks, int half,
                             F&& at_half) {
        constexpr int W = L::width;
        typename L::V a0, b0, a1, b1;
        rows2_columns<L>(p, pitch, a0, b0, a1, b1);
        for (int k = 0; k + 1 < blocks; ++k, p += 2 * W, dst0 += W, dst1 += W) {
            if (k + 1 == half) at_half();
            typename L::V c0, d0, c1, d1;
            rows2_columns<L>(p + 2 * W, pitch, c0, d0, c1, d1);
            L::store(dst0, L::fold(a0, b0, L::first(c0)));
            L::store(dst1, L::fold(a1, b1, L::first(c1)));
            a0 = c0, b0 = d0, a1 = c1, b1 = d1;
        }
        const float* q = p + 2 * W;
        float s0 = op1<true>(q[0], q[pitch]);
        float s1 = q[2 * pitch];
        s0 = op1<true>(s0, s1);
        s1 = op1<true>(op1<true>(s1, q[3 * pitch]), q[4 * pitch]);
        L::store(dst0, L::fold(a0, b0, s0));
        L::store(dst1, L::fold(a1, b1, s1));
    }
    // Blocks of 8 as strided_inner folds them.
    struct Lanes8 {
        static constexpr int width = 8;
        using V = __m256;
        static V load(const float* p) { return _mm256_loadu_ps(p); }
        static V max(V a, V b) { return op<true>(a, b); }
        static V fold(V a, V b, float s) { return strided_fold<true, PACK8_K3S2>(a, b, s); }
        static float first(V v) { return _mm256_cvtss_f32(v); }
        static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    };

    // Whole output rows of windows 2 or 3 wide at stride 2: row j (of rows)
    // at dst + j * dst_row from input row row0 + j * row_step, each block as
    // strided() gives it. Each row first fetches its new input rows
    // (fetch_floats from fetch_at) ahead floats on.
    template <bool MAX, int TYPE>
    static void strided_span(float* dst, int64_t dst_row, int rows, int out_w, const float* plane, int64_t pitch,
                             const unsigned char* mask, const float* inv, int64_t inv_step, int kh, int in_h,
                             int in_w, int row0, int row_step, int pad_left, float factor, int64_t fetch_at,
                             int64_t fetch_floats, int64_t ahead, bool /* pair_rows: unused */ = false) {
        constexpr int reach = TYPE == PACK8_K3S2 ? 17 : 16;
        // Blocks [first, last) have every column inside the input; a short
        // last block goes again over outputs of the block before it where
        // its columns lie inside (a masked store is slow on some processors).
        const int first = pad_left > 0 ? (pad_left + 15) / 16 : 0;
        int last = out_w / 8;
        while (last > first && 16 * last - 16 - pad_left + reach > in_w) --last;
        const int tail = out_w - 8;
        const bool tail_in = last == out_w / 8 && out_w % 8 != 0 && last > first && 2 * tail - pad_left + reach <= in_w;
        const int blocks = last - first;
        const bool inner = blocks > 0 && kh >= 1 && kh <= 3;
        const __m256 f = _mm256_set1_ps(factor);
        // 3x3 maxima on rows of more than a block whose blocks all lie
        // inside the input columns, but those of a left pad: two rows at a
        // time where both lie inside,
        // their shared row read once; the second row's fetch goes halfway
        // along the first's blocks (rows of one block and a short last one:
        // both at once). On any number of threads, capped at AVX2, in the
        // network, us: 1 thread SqueezeNet 1.1's pools 90 -> 69.5, 58 ->
        // 36.5, 44 -> 23, Inception v3's maxpool1 154 -> 151.5, maxpool2
        // 142.5 -> 113, Mixed_6a 71 -> 44; 8 threads 44 -> 42, 28 -> 22, 26
        // -> 15 and 58.5 -> 55, 45.5 -> 40.5, 24 -> 15.5.
        const bool two = MAX && TYPE == PACK8_K3S2 && kh == 3 && row_step == 2 && out_w > 8 && blocks > 0 &&
                         last == out_w / 8 && (tail_in || out_w % 8 == 0);
        const int64_t ahead_bytes = ahead * int64_t(sizeof(float));
        for (int j = 0; j < rows; ++j, dst += dst_row, row0 += row_step, fetch_at += row_step * pitch) {
            if (two && j + 1 < rows && row0 >= 0 && row0 + 5 <= in_h) {
                // The two rows' bands lie one after the other.
                prefetch_span_ahead(plane, fetch_at, blocks == 1 ? 2 * fetch_floats : fetch_floats, ahead_bytes);
                // Blocks left of the first inside one (a left pad) go a row
                // at a time, through the masks.
                for (int x0 = 0; x0 < 8 * first; x0 += 8)
                    for (int r = 0; r < 2; ++r)
                        strided<MAX, TYPE>(dst + r * dst_row + x0, imin(8, out_w - x0), plane, pitch,
                                           mask + int64_t(2 * x0) * mask_bytes, nullptr, kh, in_h, in_w,
                                           row0 + 2 * r, 2 * x0 - pad_left, factor);
                const float* row = plane + int64_t(row0) * pitch;
                const float* p = row + 16 * first - pad_left;
                const int half = (blocks + 1) / 2;
                float* d = dst + 8 * first;
                rows2_blocks<Lanes8>(d, d + dst_row, p, pitch, blocks, half, [&] {
                    prefetch_span_ahead(plane, fetch_at + fetch_floats, fetch_floats, ahead_bytes);
                });
                if (tail_in) rows2<Lanes8>(dst + tail, dst + dst_row + tail, row + 2 * tail - pad_left, pitch);
                ++j, dst += dst_row, row0 += row_step, fetch_at += row_step * pitch;
                continue;
            }
            prefetch_span_ahead(plane, fetch_at, fetch_floats, ahead * int64_t(sizeof(float)));
            const float* inv_j = MAX ? nullptr : inv + j * inv_step;
            int x0 = 0;
            auto edge = [&](int to) {
                for (; x0 < to; x0 += 8)
                    strided<MAX, TYPE>(dst + x0, imin(8, out_w - x0), plane, pitch,
                                       mask + int64_t(2 * x0) * mask_bytes, MAX ? nullptr : inv_j + x0, kh, in_h, in_w,
                                       row0, 2 * x0 - pad_left, factor);
            };
            // 2x2 windows call the edges only where they have blocks: the
            // calls of empty ones took 16% of a pool over 28x28 planes (the
            // 3x3 ones keep their calls, whose code ran faster).
            constexpr bool K2 = TYPE == PACK8_K2S2;
            if (inner && row0 >= 0 && row0 + kh <= in_h) {
                if (!K2 || first > 0) edge(8 * first);
                const float* p = plane + int64_t(row0) * pitch + 16 * first - pad_left;
                const float* q = plane + int64_t(row0) * pitch + 2 * tail - pad_left;
                if (kh == 3) {
                    strided_inner<MAX, TYPE, 3>(dst + x0, p, pitch, blocks, f);
                    if (tail_in) strided_inner<MAX, TYPE, 3>(dst + tail, q, pitch, 1, f);
                } else if (kh == 2) {
                    strided_inner<MAX, TYPE, 2>(dst + x0, p, pitch, blocks, f);
                    if (tail_in) strided_inner<MAX, TYPE, 2>(dst + tail, q, pitch, 1, f);
                } else {
                    strided_inner<MAX, TYPE, 1>(dst + x0, p, pitch, blocks, f);
                    if (tail_in) strided_inner<MAX, TYPE, 1>(dst + tail, q, pitch, 1, f);
                }
                x0 = tail_in ? out_w : 8 * last;
            }
            if (!K2 || x0 < out_w) edge(out_w);
        }
    }

    // 2x2 windows at stride 2 over back-to-back planes of 2 * out_w columns
    // (out_w below 8) and an even row count, without pads: output row j of
    // the run reads the 4 * out_w floats from src + j * 4 * out_w and writes
    // dst + j * out_w, each value as strided() gives it. A row's lanes past
    // out_w fall on the rows after it, which are written later; only the
    // run's last rows load through masks and store their own lanes.
    template <bool MAX>
    static void narrow_k2s2(float* dst, const float* src, int64_t rows, int out_w, float factor) {
        const int in_w = 2 * out_w;
        const int64_t in_end = rows * 2 * in_w, out_end = rows * out_w;
        const __m256i m0 = first_lanes(imin(8, in_w)), m1 = first_lanes(in_w - 8);
        const __m256 f = _mm256_set1_ps(factor);
        for (int64_t j = 0; j < rows; ++j) {
            const float* p = src + j * 2 * in_w;
            __m256 a, b;
            if (j * 2 * in_w + in_w + 16 <= in_end) {
                a = op<MAX>(_mm256_loadu_ps(p), _mm256_loadu_ps(p + in_w));
                b = op<MAX>(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + in_w + 8));
            } else {
                a = op<MAX>(masked<MAX>(p, m0), masked<MAX>(p + in_w, m0));
                b = op<MAX>(masked<MAX>(p + 8, m1), masked<MAX>(p + in_w + 8, m1));
            }
            const __m256 v = strided_fold<MAX, PACK8_K2S2>(a, b, none<MAX>());
            store(dst + j * out_w, j * out_w + 8 <= out_end ? 8 : out_w, MAX ? v : scale(v, f));
        }
    }

    // Windows 2 or 3 wide at stride 2 over kh rows: the sixteen (seventeen)
    // columns of each row are combined down the rows, then split into even
    // and odd columns.
    template <bool MAX, int TYPE>
    static void strided(float* dst, int count, const float* plane, int64_t pitch, const unsigned char* mask,
                        const float* inv, int kh, int in_h, int in_w, int row0, int col0, float factor) {
        constexpr bool K3 = TYPE == PACK8_K3S2;
        const float neutral = none<MAX>();
        const bool cols = count == 8 && col0 >= 0 && col0 + (K3 ? 17 : 16) <= in_w;
        const bool interior = cols && row0 >= 0 && row0 + kh <= in_h;
        __m256 a = _mm256_set1_ps(neutral), b = a;
        float a16 = neutral;
        bool any = false;
        const __m256i m0 = cols ? _mm256_setzero_si256() : mask8(mask);
        const __m256i m1 = cols ? _mm256_setzero_si256() : mask8(mask + 32);
        for (int r = 0; r < kh; ++r) {
            if (row0 + r < 0 || row0 + r >= in_h) continue;
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            const __m256 x = cols ? _mm256_loadu_ps(p) : masked<MAX>(p, m0);
            const __m256 y = cols ? _mm256_loadu_ps(p + 8) : masked<MAX>(p + 8, m1);
            const float z = K3 && (cols || entry(mask, 16)) ? p[16] : neutral;
            if (!any) {
                a = x, b = y, a16 = z;
                any = true;
            } else {
                a = op<MAX>(a, x), b = op<MAX>(b, y), a16 = op1<MAX>(a16, z);
            }
        }
        const __m256 v = strided_fold<MAX, TYPE>(a, b, a16);
        store(dst, count, MAX ? v : scale(v, interior ? _mm256_set1_ps(factor) : _mm256_loadu_ps(inv)));
    }
};

#undef TOVRA_POOL_UNROLL_ROWS
#undef TOVRA_POOL_UNROLL_PLANES

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
