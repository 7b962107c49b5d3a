// AVX2 indirect member: two 8-float accumulators per position for blocks of
// more than 8 valid channels, one of 8 or of 4 otherwise; fused multiply-adds,
// taps outer and input channels inner.
#include <immintrin.h>

#include "core/simd/indirect_convolution_walk.h"
#include "core/simd/indirect_transpose_x86.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// POS positions of one 8- or 4-lane accumulator each.
template <int POS, class Vec, Vec (*Load)(const float*), Vec (*Broadcast)(const float*), Vec (*Fma)(Vec, Vec, Vec),
          void (*Store)(float*, Vec), Vec (*Zero)()>
inline void positions(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                      const unsigned* taps, const unsigned* rows) {
    const float* p[POS];
    Vec a[POS];
#pragma GCC unroll 8
    for (int q = 0; q < POS; ++q) {
        p[q] = patch + rows[q];
        a[q] = Zero();
    }
    for (unsigned t = 0; t < kernel_volume; ++t) {
        const unsigned o = taps[t];
        for (unsigned c = 0; c < cg; ++c, w += 16) {
            const Vec wv = Load(w);
#pragma GCC unroll 8
            for (int q = 0; q < POS; ++q) a[q] = Fma(Broadcast(p[q] + o + c), wv, a[q]);
        }
    }
#pragma GCC unroll 8
    for (int q = 0; q < POS; ++q) Store(tile + 16 * q, a[q]);
}

inline __m256 load8(const float* p) { return _mm256_load_ps(p); }
inline __m256 broadcast8(const float* p) { return _mm256_broadcast_ss(p); }
inline __m256 fma8(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
inline void store8(float* p, __m256 v) { _mm256_store_ps(p, v); }
inline __m256 zero8() { return _mm256_setzero_ps(); }
inline __m128 load4(const float* p) { return _mm_load_ps(p); }
inline __m128 broadcast4(const float* p) { return _mm_broadcast_ss(p); }
inline __m128 fma4(__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ps(a, b, c); }
inline void store4(float* p, __m128 v) { _mm_store_ps(p, v); }
inline __m128 zero4() { return _mm_setzero_ps(); }

}  // namespace

struct IndirectConvolution_AVX2 {
    // Two rows of 4 positions for the 8- and 4-lane forms.
    static constexpr int kRowGroup = 2;

    static void transpose_4x4_core(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                   int count) {
        indirect_transpose_4x4(dst, src, dst_stride, src_stride, rows, count);
    }
    static void calc_conv_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                               unsigned valid, const unsigned* taps, const unsigned* rows, int count);
    static void calc_conv(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                          unsigned valid, const unsigned* taps, const unsigned* rows) {
        const float* p[4] = {patch + rows[0], patch + rows[1], patch + rows[2], patch + rows[3]};
        if (valid > 8) {
            __m256 lo[4], hi[4];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) lo[q] = hi[q] = _mm256_setzero_ps();
            for (unsigned t = 0; t < kernel_volume; ++t) {
                const unsigned o = taps[t];
                for (unsigned c = 0; c < cg; ++c, w += 16) {
                    const __m256 wl = _mm256_load_ps(w), wh = _mm256_load_ps(w + 8);
#pragma GCC unroll 4
                    for (int q = 0; q < 4; ++q) {
                        const __m256 x = _mm256_broadcast_ss(p[q] + o + c);
                        lo[q] = _mm256_fmadd_ps(x, wl, lo[q]);
                        hi[q] = _mm256_fmadd_ps(x, wh, hi[q]);
                    }
                }
            }
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                _mm256_store_ps(tile + 16 * q, lo[q]);
                _mm256_store_ps(tile + 16 * q + 8, hi[q]);
            }
        } else if (valid > 4) {
            __m256 a[4];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) a[q] = _mm256_setzero_ps();
            for (unsigned t = 0; t < kernel_volume; ++t) {
                const unsigned o = taps[t];
                for (unsigned c = 0; c < cg; ++c, w += 16) {
                    const __m256 wv = _mm256_load_ps(w);
#pragma GCC unroll 4
                    for (int q = 0; q < 4; ++q) a[q] = _mm256_fmadd_ps(_mm256_broadcast_ss(p[q] + o + c), wv, a[q]);
                }
            }
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) _mm256_store_ps(tile + 16 * q, a[q]);
        } else {
            __m128 a[4];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) a[q] = _mm_setzero_ps();
            for (unsigned t = 0; t < kernel_volume; ++t) {
                const unsigned o = taps[t];
                for (unsigned c = 0; c < cg; ++c, w += 16) {
                    const __m128 wv = _mm_load_ps(w);
#pragma GCC unroll 4
                    for (int q = 0; q < 4; ++q) a[q] = _mm_fmadd_ps(_mm_broadcast_ss(p[q] + o + c), wv, a[q]);
                }
            }
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) _mm_store_ps(tile + 16 * q, a[q]);
        }
    }
};

// Two rows: the 16-lane form already holds 8 accumulators and takes them one
// after the other; the narrower forms take all 8 positions at once.
void IndirectConvolution_AVX2::calc_conv_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume,
                                              unsigned cg, unsigned valid, const unsigned* taps, const unsigned* rows,
                                              int count) {
    if (count == 1 || valid > 8) {
        for (int q = 0; q < count; ++q) calc_conv(tile + 64 * q, patch, w, kernel_volume, cg, valid, taps, rows + 4 * q);
    } else if (valid > 4) {
        positions<8, __m256, load8, broadcast8, fma8, store8, zero8>(tile, patch, w, kernel_volume, cg, taps, rows);
    } else {
        positions<8, __m128, load4, broadcast4, fma4, store4, zero4>(tile, patch, w, kernel_volume, cg, taps, rows);
    }
}

template class IndirectConvolutionNDLogic<IndirectConvolution_AVX2>;

TOVRA_INDIRECT_ND_CREATOR(avx2) {
    return IndirectConvolutionNDLogic<IndirectConvolution_AVX2>::create(
        std::move(instance), ndim, kernel, stride, pads, dilation, group, out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
