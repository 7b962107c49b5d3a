// SSE2 pointwise member: each product rounded before it is added, in
// ascending input channel; the source of wide steps in sub-blocks of 8
// positions, each worked by one pass of 8 accumulators (4 rows, 2 quarters).
#include <emmintrin.h>

#include "core/simd/pointwise_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// 4 rows of 8 positions at dst (row stride row_stride) += the products of
// channels of 8 positions at src.
inline void pass8(float* dst, int row_stride, const float* src, const float* w, int channels) {
    // The accumulators continue from what the tile holds, bias or partial sums, so a block's
    // products are added to the earlier ones term by term. With lo, hi and wr they make eleven
    // values, which fit the sixteen XMM registers of x86-64.
    __m128 acc[4][2];
    for (int r = 0; r < 4; ++r) {
        // The aligned loads and stores need a tile on a 16-byte boundary and a row_stride that is
        // a multiple of 4 floats; the callers pass 8 or 16.
        acc[r][0] = _mm_load_ps(dst + r * row_stride);
        acc[r][1] = _mm_load_ps(dst + r * row_stride + 4);
    }
    for (int k = 0; k < channels; ++k, src += 8, w += 4) {
        const __m128 lo = _mm_load_ps(src), hi = _mm_load_ps(src + 4);
        for (int r = 0; r < 4; ++r) {
            const __m128 wr = _mm_set1_ps(w[r]);
            // Multiply and add stay separate operations; a fused form would skip the product's
            // rounding and give other last bits.
            acc[r][0] = _mm_add_ps(acc[r][0], _mm_mul_ps(lo, wr));
            acc[r][1] = _mm_add_ps(acc[r][1], _mm_mul_ps(hi, wr));
        }
    }
    for (int r = 0; r < 4; ++r) {
        _mm_store_ps(dst + r * row_stride, acc[r][0]);
        _mm_store_ps(dst + r * row_stride + 4, acc[r][1]);
    }
}

// The input may start at any float, hence the unaligned loads, while pass8 reads src back with
// aligned ones. Each row is read 8 floats wide, so 8 positions must remain in it.
inline void pick8(float* src, const float* in, int channels, int stride) {
    for (int k = 0; k < channels; ++k, in += stride, src += 8) {
        _mm_store_ps(src, _mm_loadu_ps(in));
        _mm_store_ps(src + 4, _mm_loadu_ps(in + 4));
    }
}

}  // namespace

// The source tiles of 16 and 64 positions are cut into sub-blocks of 8, but the destination keeps
// rows of 16. pick_src and calc must therefore change together, while load and store can use the
// shared tile operations.
struct PointwiseCoreSSE2 {
    static constexpr int kTileThreshold = 64;
    static constexpr int kGroups16 = 1;
    static constexpr int kGroups4 = 1;

    // 8 sub-blocks of 8 positions, channel-major inside each.
    static void pick_src_64(float* src, const float* in, int channels, int stride) {
        // With 32 channels, sub-block j = 3 is written from src + 768 and holds positions 24 to
        // 31.
        for (int j = 0; j < 8; ++j) pick8(src + size_t(8) * channels * j, in + 8 * j, channels, stride);
    }
    static void pick_src_16(float* src, const float* in, int channels, int stride) {
        for (int j = 0; j < 2; ++j) pick8(src + size_t(8) * channels * j, in + 8 * j, channels, stride);
    }
    static void pick_src_8(float* src, const float* in, int channels, int stride) { pick8(src, in, channels, stride); }
    static void pick_src_4(float* src, const float* in, int channels, int stride, int valid) {
        // Copied float by float because valid may be below 4, where a whole vector load would read
        // past the plane's row. Lanes from valid on are left as they were, and store_dst_4 does
        // not copy them out.
        for (int k = 0; k < channels; ++k, in += stride, src += 4)
            for (int x = 0; x < valid; ++x) src[x] = in[x];
    }

    static void init_dst_64(float* dst, const float* bias4, bool has_bias) {
        for (int r = 0; r < 4; ++r) {
            const __m128 v = _mm_set1_ps(has_bias ? bias4[r] : 0.0f);
            // Row r of sub-tile t starts at 64 t + 16 r, and h steps through its four vectors: r =
            // 2, t = 1, h = 3 fills floats 108 to 111.
            for (int t = 0; t < 4; ++t)
                for (int h = 0; h < 4; ++h) _mm_store_ps(dst + 64 * t + 16 * r + 4 * h, v);
        }
    }
    static void init_dst_16(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<16>(dst, b, has); }
    static void init_dst_8(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<8>(dst, b, has); }
    static void init_dst_4(float* dst, const float* b, bool has) { PointwiseTileOps::init_dst<4>(dst, b, has); }
    static void load_dst_64(float* d, const float* o, int rows, int s) { PointwiseTileOps::load_dst<64>(d, o, rows, s); }
    static void load_dst_16(float* d, const float* o, int rows, int s) { PointwiseTileOps::load_dst<16>(d, o, rows, s); }
    static void load_dst_8(float* d, const float* o, int rows, int s) { PointwiseTileOps::load_dst<8>(d, o, rows, s); }
    static void load_dst_4(float* d, const float* o, int rows, int s, int valid) {
        PointwiseTileOps::load_dst<4>(d, o, rows, s, valid);
    }
    static void store_dst_64(float* o, const float* d, int rows, int s) {
        PointwiseTileOps::store_dst<64>(o, d, rows, s);
    }
    static void store_dst_16(float* o, const float* d, int rows, int s) {
        PointwiseTileOps::store_dst<16>(o, d, rows, s);
    }
    static void store_dst_8(float* o, const float* d, int rows, int s) { PointwiseTileOps::store_dst<8>(o, d, rows, s); }
    static void store_dst_4(float* o, const float* d, int rows, int s, int valid) {
        PointwiseTileOps::store_dst<4>(o, d, rows, s, valid);
    }

    static void calc_64(float* dst, const float* src, const float* w, int channels) {
        // j / 2 picks the sub-tile of 16 positions and j % 2 its left or right half: j = 5 sums
        // into dst + 136, which is positions 40 to 47. The stride of 16 makes pass8 skip the other
        // half of each row.
        for (int j = 0; j < 8; ++j) pass8(dst + 64 * (j / 2) + 8 * (j % 2), 16, src + size_t(8) * channels * j, w, channels);
    }
    static void calc_16(float* dst, const float* src, const float* w, int channels) {
        for (int j = 0; j < 2; ++j) pass8(dst + 8 * j, 16, src + size_t(8) * channels * j, w, channels);
    }
    // This tile is only 8 positions wide, so its rows lie 8 floats apart, not 16.
    static void calc_8(float* dst, const float* src, const float* w, int channels) { pass8(dst, 8, src, w, channels); }
    static void calc_4(float* dst, const float* src, const float* w, int channels) {
        __m128 acc[4];
        for (int r = 0; r < 4; ++r) acc[r] = _mm_load_ps(dst + 4 * r);
        for (int k = 0; k < channels; ++k, src += 4, w += 4) {
            // All four lanes are loaded and summed even when fewer positions are valid; the
            // narrowing happens in store_dst_4.
            const __m128 s = _mm_load_ps(src);
            for (int r = 0; r < 4; ++r) acc[r] = _mm_add_ps(acc[r], _mm_mul_ps(s, _mm_set1_ps(w[r])));
        }
        for (int r = 0; r < 4; ++r) _mm_store_ps(dst + 4 * r, acc[r]);
    }
};

template class PointwiseNDLogic<PointwiseCoreSSE2>;

TOVRA_POINTWISE_ND_CREATOR(sse2) {
    return PointwiseNDLogic<PointwiseCoreSSE2>::create(std::move(instance), ndim, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
