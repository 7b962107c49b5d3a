// SSE2 pooling window routines: four-float vectors, byte mask entries read
// lane by lane at the borders. max(a, b) is the processor's (a > b) ? a : b,
// so a NaN in b enters the lane.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "core/simd/pooling_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

struct WindowSSE2 {
    static constexpr int mask_bytes = 1;
    static constexpr int run_width = 4;

    template <bool MAX>
    static __m128 op(__m128 running, __m128 v) {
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
    // Lane j is p[j] where m[j] is set, else the neutral value; unset lanes are not read.
    static __m128 pick4(const float* p, const unsigned char* m, float neutral) {
        return _mm_setr_ps(m[0] ? p[0] : neutral, m[1] ? p[1] : neutral, m[2] ? p[2] : neutral, m[3] ? p[3] : neutral);
    }
    // The first n (1 to 3) lanes from p, the others neutral.
    static __m128 tail(const float* p, int n, float neutral) {
        return _mm_setr_ps(p[0], n > 1 ? p[1] : neutral, n > 2 ? p[2] : neutral, neutral);
    }
    // Lanes 2, 3 onto 0, 1, then lane 1 onto lane 0, the lower lane first.
    template <bool MAX>
    static float fold(__m128 v) {
        const __m128 t = MAX ? _mm_max_ps(v, _mm_movehl_ps(v, v)) : _mm_add_ps(v, _mm_movehl_ps(v, v));
        const __m128 u = _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1));
        return _mm_cvtss_f32(MAX ? _mm_max_ss(t, u) : _mm_add_ss(t, u));
    }
    static void store8(float* dst, int count, __m128 lo, __m128 hi) {
        if (count == 8) {
            _mm_storeu_ps(dst, lo);
            _mm_storeu_ps(dst + 4, hi);
            return;
        }
        if (count >= 4) {
            _mm_storeu_ps(dst, lo);
            dst += 4;
            count -= 4;
            lo = hi;
        }
        alignas(16) float staging[4];
        _mm_store_ps(staging, lo);
        for (int j = 0; j < count; ++j) dst[j] = staging[j];
    }

    // One window: four-lane blocks along each row inside the input, the last
    // one to three columns loaded one by one; a window exactly four wide takes
    // its border lanes from the mask run.
    template <bool MAX>
    static float large(const float* plane, const unsigned char* run, float inv, int kh, int kw, int in_h, int in_w,
                       int row0, int col0, int64_t pitch) {
        const float neutral = none<MAX>();
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        const bool cols_in = col0 >= 0 && col0 + kw <= in_w;
        __m128 acc = _mm_set1_ps(neutral);
        if (kw == 4) {
            for (int r = r_lo; r < r_hi; ++r) {
                const float* p = plane + int64_t(row0 + r) * pitch + col0;
                acc = op<MAX>(acc, cols_in ? _mm_loadu_ps(p) : pick4(p, run, neutral));
            }
        } else {
            const int c_lo = cols_in ? 0 : imax(0, -col0);
            const int c_hi = cols_in ? kw : imin(kw, in_w - col0);
            if (r_hi <= r_lo || c_hi <= c_lo) return neutral;
            const int n = c_hi - c_lo, full = n & ~3, rest = n - full;
            for (int r = r_lo; r < r_hi; ++r) {
                const float* p = plane + int64_t(row0 + r) * pitch + col0 + c_lo;
                for (int j = 0; j < full; j += 4) acc = op<MAX>(acc, _mm_loadu_ps(p + j));
                if (rest > 0) acc = op<MAX>(acc, tail(p + full, rest, neutral));
            }
        }
        const float v = fold<MAX>(acc);
        return MAX ? v : v * inv;
    }

    // Four neighbouring outputs at column stride 1 with their windows inside
    // the input columns, lane j of p<t> holding what lane t of output j's
    // window vector holds in large(), folded the same way.
    template <bool MAX>
    static void large_run(float* dst, const float* plane, const float* inv, int kh, int kw, int in_h, int row0,
                          int col0, int64_t pitch) {
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        const __m128 start = _mm_set1_ps(none<MAX>());
        __m128 p0 = start, p1 = start, p2 = start, p3 = start;
        for (int r = r_lo; r < r_hi; ++r) {
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            for (int i = 0; i < kw; i += 4) {
                const int left = kw - i;
                p0 = op<MAX>(p0, _mm_loadu_ps(p + i));
                if (left > 1) p1 = op<MAX>(p1, _mm_loadu_ps(p + i + 1));
                if (left > 2) p2 = op<MAX>(p2, _mm_loadu_ps(p + i + 2));
                if (left > 3) p3 = op<MAX>(p3, _mm_loadu_ps(p + i + 3));
            }
        }
        __m128 v = MAX ? _mm_max_ps(_mm_max_ps(p0, p2), _mm_max_ps(p1, p3))
                       : _mm_add_ps(_mm_add_ps(p0, p2), _mm_add_ps(p1, p3));
        if (!MAX) v = _mm_mul_ps(v, _mm_loadu_ps(inv));
        _mm_storeu_ps(dst, v);
    }

    template <bool MAX, int TYPE>
    static void pack8(float* dst, int count, const float* plane, int64_t pitch, const unsigned char* mask,
                      const float* inv, int kh, int kw, int in_h, int in_w, int row0, int col0, float factor) {
        if (TYPE == PACK8_STRIDE_ONE)
            stride_one<MAX>(dst, count, plane, pitch, mask, inv, kh, kw, in_h, in_w, row0, col0);
        else
            strided<MAX, TYPE>(dst, count, plane, pitch, mask, inv, kh, in_h, in_w, row0, col0, factor);
    }

    template <bool MAX>
    static void stride_one(float* dst, int count, const float* plane, int64_t pitch, const unsigned char* mask,
                           const float* inv, int kh, int kw, int in_h, int in_w, int row0, int col0) {
        const float neutral = none<MAX>();
        const bool plain = count == 8 && col0 >= 0 && col0 + kw + 7 <= in_w;
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        __m128 lo = _mm_set1_ps(neutral), hi = lo;
        for (int r = r_lo; r < r_hi; ++r) {
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            for (int k = 0; k < kw; ++k) {
                if (plain) {
                    lo = op<MAX>(lo, _mm_loadu_ps(p + k));
                    hi = op<MAX>(hi, _mm_loadu_ps(p + k + 4));
                } else {
                    lo = op<MAX>(lo, pick4(p + k, mask + k, neutral));
                    hi = op<MAX>(hi, pick4(p + k + 4, mask + k + 4, neutral));
                }
            }
        }
        if (!MAX) {
            lo = _mm_mul_ps(lo, _mm_loadu_ps(inv));
            hi = _mm_mul_ps(hi, _mm_loadu_ps(inv + 4));
        }
        store8(dst, count, lo, hi);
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
        __m128 v[4];
        float v16 = neutral;
        // The 3-wide maximum outside the interior runs from the lowest float.
        bool any = MAX && K3 && !interior;
        for (__m128& x : v) x = _mm_set1_ps(neutral);
        for (int r = 0; r < kh; ++r) {
            if (row0 + r < 0 || row0 + r >= in_h) continue;
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            __m128 a[4];
            for (int q = 0; q < 4; ++q) a[q] = cols ? _mm_loadu_ps(p + 4 * q) : pick4(p + 4 * q, mask + 4 * q, neutral);
            const float a16 = K3 && (cols || mask[16]) ? p[16] : neutral;
            if (!any) {
                for (int q = 0; q < 4; ++q) v[q] = a[q];
                v16 = a16;
                any = true;
            } else {
                for (int q = 0; q < 4; ++q) v[q] = op<MAX>(v[q], a[q]);
                v16 = op1<MAX>(v16, a16);
            }
        }
        const __m128 even_lo = _mm_shuffle_ps(v[0], v[1], _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd_lo = _mm_shuffle_ps(v[0], v[1], _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 even_hi = _mm_shuffle_ps(v[2], v[3], _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 odd_hi = _mm_shuffle_ps(v[2], v[3], _MM_SHUFFLE(3, 1, 3, 1));
        __m128 lo, hi;
        if (K3) {
            // The even columns one lane on: c(2l + 2), column 16 entering lane 7.
            const __m128 t_lo = _mm_shuffle_ps(even_lo, even_hi, _MM_SHUFFLE(0, 0, 3, 3));
            const __m128 next_lo = _mm_shuffle_ps(even_lo, t_lo, _MM_SHUFFLE(2, 0, 2, 1));
            const __m128 t_hi = _mm_shuffle_ps(even_hi, _mm_set1_ps(v16), _MM_SHUFFLE(0, 0, 3, 3));
            const __m128 next_hi = _mm_shuffle_ps(even_hi, t_hi, _MM_SHUFFLE(2, 0, 2, 1));
            if (MAX) {
                lo = _mm_max_ps(_mm_max_ps(odd_lo, even_lo), next_lo);
                hi = _mm_max_ps(_mm_max_ps(odd_hi, even_hi), next_hi);
            } else {
                lo = _mm_add_ps(_mm_add_ps(even_lo, odd_lo), next_lo);
                hi = _mm_add_ps(_mm_add_ps(even_hi, odd_hi), next_hi);
            }
        } else if (MAX) {
            lo = _mm_max_ps(even_lo, odd_lo);
            hi = _mm_max_ps(even_hi, odd_hi);
        } else {
            lo = _mm_add_ps(even_lo, odd_lo);
            hi = _mm_add_ps(even_hi, odd_hi);
        }
        if (!MAX) {
            const __m128 f = _mm_set1_ps(factor);
            lo = _mm_mul_ps(lo, interior ? f : _mm_loadu_ps(inv));
            hi = _mm_mul_ps(hi, interior ? f : _mm_loadu_ps(inv + 4));
        }
        store8(dst, count, lo, hi);
    }
};

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
