// AVX2 indirect member: two 8-float accumulators per position for blocks of
// more than 8 valid channels, one of 8 or of 4 otherwise; fused multiply-adds,
// taps outer and input channels inner.
#include <immintrin.h>

#include "core/simd/indirect_convolution_walk.h"
#include "core/simd/indirect_transpose_x86.h"
#include "util/prefetch.h"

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
    // Each position reads the shared patch through its own window origin, so positions differ only
    // in rows[q] and share every weight load.
    const float* p[POS];
    Vec a[POS];
#pragma GCC unroll 8
    for (int q = 0; q < POS; ++q) {
        p[q] = patch + rows[q];
        a[q] = Zero();
    }
    // The weights are read strictly in order, 16 floats for each pair of tap and input channel,
    // taps outer. This loop order has to match the packed layout, because w is only ever advanced
    // and never recomputed from t and c.
    for (unsigned t = 0; t < kernel_volume; ++t) {
        const unsigned o = taps[t];
        // w steps by 16 even when Vec holds 8 or 4 lanes: the block is packed 16 output channels
        // wide, and the lanes past the vector are skipped. With 4 lanes, floats 0 to 3 are read,
        // then 16 to 19.
        for (unsigned c = 0; c < cg; ++c, w += 16) {
            const Vec wv = Load(w);
#pragma GCC unroll 8
            // The patch is channels-last, so input channel c of a tap lies c floats after the
            // tap's offset. With POS = 8 this takes 8 accumulators, the weight and one broadcast,
            // 10 of the 16 vector registers.
            for (int q = 0; q < POS; ++q) a[q] = Fma(Broadcast(p[q] + o + c), wv, a[q]);
        }
    }
#pragma GCC unroll 8
    // Tile slots stay 16 floats apart at every width; the lanes past the vector are left
    // unwritten.
    for (int q = 0; q < POS; ++q) Store(tile + 16 * q, a[q]);
}

// POS positions of all 16 lanes, two 8-lane accumulators each. With FETCH
// each weight line read also fetches the line `ahead` floats on into L2.
template <int POS, bool FETCH = false>
inline void wide_positions(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                           const unsigned* taps, const unsigned* rows, ptrdiff_t ahead = 0) {
    // POS = 6 needs 12 accumulators, two weight halves and one broadcast, 15 of the 16 ymm
    // registers; a seventh position would spill.
    const float* p[POS];
    __m256 lo[POS], hi[POS];
#pragma GCC unroll 8
    for (int q = 0; q < POS; ++q) {
        p[q] = patch + rows[q];
        lo[q] = hi[q] = _mm256_setzero_ps();
    }
    for (unsigned t = 0; t < kernel_volume; ++t) {
        const unsigned o = taps[t];
        for (unsigned c = 0; c < cg; ++c, w += 16) {
            // Both loads are the aligned form, so w must start on a 32-byte boundary; steps of 16
            // floats (64 bytes) keep it there.
            const __m256 wl = _mm256_load_ps(w), wh = _mm256_load_ps(w + 8);
            if constexpr (FETCH) Util::prefetch_t1(w + ahead);
#pragma GCC unroll 8
            for (int q = 0; q < POS; ++q) {
                // One broadcast feeds both halves, so the input value is loaded once for all 16
                // output channels.
                const __m256 x = _mm256_broadcast_ss(p[q] + o + c);
                lo[q] = _mm256_fmadd_ps(x, wl, lo[q]);
                hi[q] = _mm256_fmadd_ps(x, wh, hi[q]);
            }
        }
    }
#pragma GCC unroll 8
    for (int q = 0; q < POS; ++q) {
        _mm256_store_ps(tile + 16 * q, lo[q]);
        _mm256_store_ps(tile + 16 * q + 8, hi[q]);
    }
}

// These wrappers give the intrinsics the plain function signatures that positions takes as
// template arguments. The 8-lane loads and stores need 32-byte alignment, the 4-lane ones 16-byte.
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

// The stateless Core that the unit walk is instantiated over. Its convolution functions start from
// zero and overwrite the tile, so a single call has to cover all taps and input channels of a
// block; splitting the taps over two calls would lose the first part's sums.
struct IndirectConvolution_AVX2 {
    // Up to four rows of 4 positions: the 16-lane form takes them 6 at a
    // time, the 8- and 4-lane forms two rows at a time.
    static constexpr int kRowGroup = 4;
    static constexpr bool kFetchNext = true;

    static void transpose_4x4_core(float* dst, const float* src, int dst_stride, int src_stride, int rows,
                                   int count) {
        indirect_transpose_4x4(dst, src, dst_stride, src_stride, rows, count);
    }
    // rows holds 4 * count offsets and the tile spans 64 * count floats: count = 3 reads 12
    // offsets and spans 192 floats. valid only picks the vector width.
    static void calc_conv_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                               unsigned valid, const unsigned* taps, const unsigned* rows, int count);
    // The same, the 16-lane form's first positions fetching with each weight
    // line read the one `ahead` floats on (the next block's) into L2.
    static void calc_conv_rows_fetching(float* tile, const float* patch, const float* w, unsigned kernel_volume,
                                        unsigned cg, unsigned valid, const unsigned* taps, const unsigned* rows,
                                        int count, ptrdiff_t ahead);
    // Handles exactly one row and reads rows[0] to rows[3]; calc_conv_rows also uses it for the
    // odd row left over in the narrow forms.
    static void calc_conv(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
                          unsigned valid, const unsigned* taps, const unsigned* rows) {
        const float* p[4] = {patch + rows[0], patch + rows[1], patch + rows[2], patch + rows[3]};
        // The width is rounded up from valid: 9 to 16 channels use two ymm halves, 5 to 8 one ymm,
        // 1 to 4 one xmm. With valid = 5, lanes 5 to 7 are still computed and stored.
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
                // Only the first 4 of every 16 packed floats are loaded, yet the step stays 16 to
                // reach the next input channel's weights.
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

namespace {

// The 16-lane positions [0, total) in steps of 6, 4 where 6 would leave 2;
// with FETCH the first step fetches.
template <bool FETCH>
void wide_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume, unsigned cg,
               const unsigned* taps, const unsigned* rows, int total, ptrdiff_t ahead) {
    // total is a multiple of 4. A step of 6 is taken only when it leaves 0 or at least 4
    // positions, so the steps end exactly at total: 16 goes as 6, 6, 4; 12 as 6, 6; 8 as 4, 4.
    for (int q = 0; q < total;) {
        const int left = total - q;
        // Every step rereads the same weights from w, so the first pass alone already touches each
        // line of the block once; fetching again in later steps would repeat the same requests.
        const bool fetch = FETCH && q == 0;
        if (left == 6 || left >= 10) {
            // fetch implies q == 0, which is why these calls pass tile and rows without an offset.
            if (fetch)
                wide_positions<6, true>(tile, patch, w, kernel_volume, cg, taps, rows, ahead);
            else
                wide_positions<6>(tile + 16 * q, patch, w, kernel_volume, cg, taps, rows + q);
            q += 6;
        } else {
            if (fetch)
                wide_positions<4, true>(tile, patch, w, kernel_volume, cg, taps, rows, ahead);
            else
                wide_positions<4>(tile + 16 * q, patch, w, kernel_volume, cg, taps, rows + q);
            q += 4;
        }
    }
}

}  // namespace

// The 16-lane form takes the rows' positions 6 at a time (12 accumulators),
// 4 where 6 would leave 2; the narrower forms take two rows, 8 positions, at
// once and a last single row as one.
void IndirectConvolution_AVX2::calc_conv_rows(float* tile, const float* patch, const float* w, unsigned kernel_volume,
                                              unsigned cg, unsigned valid, const unsigned* taps, const unsigned* rows,
                                              int count) {
    const int total = 4 * count;
    if (valid > 8) return wide_rows<false>(tile, patch, w, kernel_volume, cg, taps, rows, total, 0);
    int q = 0;
    // Three rows give total = 12: one pass of 8 here, then calc_conv for the last 4. A single row
    // skips this loop.
    for (; q + 8 <= total; q += 8) {
        if (valid > 4)
            positions<8, __m256, load8, broadcast8, fma8, store8, zero8>(tile + 16 * q, patch, w, kernel_volume, cg,
                                                                         taps, rows + q);
        else
            positions<8, __m128, load4, broadcast4, fma4, store4, zero4>(tile + 16 * q, patch, w, kernel_volume, cg,
                                                                         taps, rows + q);
    }
    // The remainder is 0 or 4 because total is a multiple of 4, which matches the single row
    // calc_conv expects.
    if (q < total) calc_conv(tile + 16 * q, patch, w, kernel_volume, cg, valid, taps, rows + q);
}

void IndirectConvolution_AVX2::calc_conv_rows_fetching(float* tile, const float* patch, const float* w,
                                                       unsigned kernel_volume, unsigned cg, unsigned valid,
                                                       const unsigned* taps, const unsigned* rows, int count,
                                                       ptrdiff_t ahead) {
    // Blocks of 8 or fewer valid channels ignore ahead and fetch nothing; the computed tile is the
    // same either way.
    if (valid <= 8) return calc_conv_rows(tile, patch, w, kernel_volume, cg, valid, taps, rows, count);
    wide_rows<true>(tile, patch, w, kernel_volume, cg, taps, rows, 4 * count, ahead);
}

template class IndirectConvolutionNDLogic<IndirectConvolution_AVX2>;

// The caller holds the object through the IndirectConvolutionND base. The instance arrives by
// value as a weak_ptr and is moved on rather than copied again.
TOVRA_INDIRECT_ND_CREATOR(avx2) {
    return IndirectConvolutionNDLogic<IndirectConvolution_AVX2>::create(
        std::move(instance), ndim, kernel, stride, pads, dilation, group, out_channels, in_channels_per_group);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
