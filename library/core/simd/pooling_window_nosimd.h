// Portable pooling window routines: the readable statement of what every
// variant computes. A maximum takes an element only when it compares
// greater, so NaN elements are skipped; sums add one element at a time.
#pragma once

#include <cstdint>

#include "core/simd/pooling_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

struct WindowNOSIMD {
    static constexpr int mask_bytes = 1;
    static constexpr int run_width = 1;

    template <bool MAX>
    static void large_run(float*, const float*, const float*, int, int, int, int, int, int64_t) {}

    template <bool MAX>
    static void take(float& acc, float v) {
        if (MAX) {
            acc = v > acc ? v : acc;
        } else {
            acc += v;
        }
    }

    // One window clipped by arithmetic, row by row, left to right; the mask is
    // not read.
    template <bool MAX>
    static float large(const float* plane, const unsigned char*, float inv, int kh, int kw, int in_h, int in_w,
                       int row0, int col0, int64_t pitch) {
        const int r_lo = imax(0, -row0), r_hi = imin(kh, in_h - row0);
        const int c_lo = imax(0, -col0), c_hi = imin(kw, in_w - col0);
        float acc = MAX ? kPoolingLowest : 0.0f;
        if (r_hi <= r_lo || c_hi <= c_lo) return acc;
        for (int r = r_lo; r < r_hi; ++r) {
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            for (int k = c_lo; k < c_hi; ++k) take<MAX>(acc, p[k]);
        }
        return MAX ? acc : acc * inv;
    }

    // Eight lanes of running values; lane l covers the columns col0 + l * S
    // to col0 + l * S + KW - 1 of the window rows inside the input.
    template <bool MAX, int TYPE>
    static void pack8(float* dst, int count, const float* plane, int64_t pitch, const unsigned char* mask,
                      const float* inv, int kh, int kw, int in_h, int in_w, int row0, int col0, float) {
        constexpr int S = TYPE == PACK8_STRIDE_ONE ? 1 : 2;
        const int KW = TYPE == PACK8_STRIDE_ONE ? kw : TYPE == PACK8_K2S2 ? 2 : 3;
        const bool interior = col0 >= 0 && col0 + KW + 7 * S <= in_w;
        float acc[8];
        for (float& a : acc) a = MAX ? kPoolingLowest : 0.0f;
        for (int r = 0; r < kh; ++r) {
            if (row0 + r < 0 || row0 + r >= in_h) continue;
            const float* p = plane + int64_t(row0 + r) * pitch + col0;
            if (TYPE == PACK8_STRIDE_ONE) {
                for (int k = 0; k < KW; ++k)
                    for (int l = 0; l < 8; ++l)
                        if (interior || mask[k + l]) take<MAX>(acc[l], p[k + l]);
            } else {
                for (int l = 0; l < 8; ++l)
                    for (int t = 0; t < KW; ++t)
                        if (interior || mask[S * l + t]) take<MAX>(acc[l], p[S * l + t]);
            }
        }
        for (int l = 0; l < count; ++l) dst[l] = MAX ? acc[l] : acc[l] * inv[l];
    }
};

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
