// AVX-512 indirect member: one accumulator per position (16, 8 or 4 lanes by
// the block's valid channels), fused multiply-adds with the input broadcast
// from the patch, taps outer and input channels inner.
#include <immintrin.h>

#include "core/simd/indirect_convolution_walk.h"
#include "core/simd/indirect_transpose_x86.h"
#include "util/prefetch.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// ROWS rows of 4 positions of V-lane accumulators, V = 16, 8 or 4; the
// input broadcast from the patch. The block's positions are evenly spaced,
// so each row keeps one pointer and its columns lie at the first row's
// distances from it: 16 pointers would not fit the registers. With FETCH each
// weight line read also fetches the line `ahead` floats on into L2.
template <int ROWS, bool FETCH, class Vec, Vec (*Load)(const float*), Vec (*Broadcast)(const float*), Vec (*Fma)(Vec, Vec, Vec),
          void (*Store)(float*, Vec), Vec (*Zero)()>
inline void positions(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                      const unsigned* taps, const unsigned* rows, ptrdiff_t ahead) {
    const ptrdiff_t s1 = ptrdiff_t(rows[1]) - rows[0], s2 = ptrdiff_t(rows[2]) - rows[0];
    const ptrdiff_t s3 = ptrdiff_t(rows[3]) - rows[0];
    Vec a[ROWS][4];
#pragma GCC unroll 4
    for (int j = 0; j < ROWS; ++j)
#pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) a[j][l] = Zero();
    for (unsigned t = 0; t < kernel_volume; ++t) {
        const float* x[ROWS];
#pragma GCC unroll 4
        for (int j = 0; j < ROWS; ++j) x[j] = patch + rows[4 * j] + taps[t];
        for (unsigned c = 0; c < cg; ++c, w += 16) {
            const Vec wv = Load(w);
            if constexpr (FETCH) Util::prefetch_t1(w + ahead);
#pragma GCC unroll 4
            for (int j = 0; j < ROWS; ++j) {
                a[j][0] = Fma(Broadcast(x[j]), wv, a[j][0]);
                a[j][1] = Fma(Broadcast(x[j] + s1), wv, a[j][1]);
                a[j][2] = Fma(Broadcast(x[j] + s2), wv, a[j][2]);
                a[j][3] = Fma(Broadcast(x[j] + s3), wv, a[j][3]);
                ++x[j];
            }
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < ROWS; ++j)
#pragma GCC unroll 4
        for (int l = 0; l < 4; ++l) Store(tile + 16 * (4 * j + l), a[j][l]);
}

inline __m512 load16(const float* p) { return _mm512_load_ps(p); }
inline __m512 broadcast16(const float* p) { return _mm512_set1_ps(*p); }
inline __m512 fma16(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
inline void store16(float* p, __m512 v) { _mm512_store_ps(p, v); }
inline __m512 zero16() { return _mm512_setzero_ps(); }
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

template <int ROWS, bool FETCH = false>
inline void calc_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                      unsigned valid, const unsigned* taps, const unsigned* rows, ptrdiff_t ahead = 0) {
    if (valid > 8)
        positions<ROWS, FETCH, __m512, load16, broadcast16, fma16, store16, zero16>(tile, patch, w, kernel_volume, cg,
                                                                                  taps, rows, ahead);
    else if (valid > 4)
        positions<ROWS, FETCH, __m256, load8, broadcast8, fma8, store8, zero8>(tile, patch, w, kernel_volume, cg, taps,
                                                                             rows, ahead);
    else
        positions<ROWS, FETCH, __m128, load4, broadcast4, fma4, store4, zero4>(tile, patch, w, kernel_volume, cg, taps,
                                                                             rows, ahead);
}

template <bool FETCH>
inline void calc_row_group(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                           unsigned valid, const unsigned* taps, const unsigned* rows, int count, ptrdiff_t ahead) {
    switch (count) {
        case 4: return calc_rows<4, FETCH>(tile, patch, w, kernel_volume, cg, valid, taps, rows, ahead);
        case 3: return calc_rows<3, FETCH>(tile, patch, w, kernel_volume, cg, valid, taps, rows, ahead);
        case 2: return calc_rows<2, FETCH>(tile, patch, w, kernel_volume, cg, valid, taps, rows, ahead);
        default: return calc_rows<1, FETCH>(tile, patch, w, kernel_volume, cg, valid, taps, rows, ahead);
    }
}

}  // namespace

struct IndirectConvolution_AVX512 {
    // Up to 4 rows of 4 positions: 16 accumulators.
    static constexpr int kRowGroup = 4;

    static void transpose_4x4_core(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                   int count) {
        indirect_transpose_4x4(dst, src, dst_stride, src_stride, rows, count);
    }
    // One 512-, 256- or 128-bit accumulator per position.
    static void calc_conv(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                          unsigned valid, const unsigned* taps, const unsigned* rows) {
        calc_rows<1>(tile, patch, w, kernel_volume, cg, valid, taps, rows);
    }
    static void calc_conv_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                               unsigned valid, const unsigned* taps, const unsigned* rows, int count) {
        calc_row_group<false>(tile, patch, w, kernel_volume, cg, valid, taps, rows, count, 0);
    }
    // The same, each weight line read fetching the one `ahead` floats on
    // (the next block's) into L2.
    static constexpr bool kFetchNext = true;
    static void calc_conv_rows_fetching(float* tile, const float* patch, const float* w, unsigned kernel_volume,
                                        unsigned cg, unsigned valid, const unsigned* taps, const unsigned* rows,
                                        int count, ptrdiff_t ahead) {
        calc_row_group<true>(tile, patch, w, kernel_volume, cg, valid, taps, rows, count, ahead);
    }
};

template class IndirectConvolutionNDLogic<IndirectConvolution_AVX512>;

TOVRA_INDIRECT_ND_CREATOR(avx512) {
    return IndirectConvolutionNDLogic<IndirectConvolution_AVX512>::create(
        std::move(instance), ndim, kernel, stride, pads, dilation, group, out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
