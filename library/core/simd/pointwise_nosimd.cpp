// Portable pointwise member: each tile element's products are summed from 0
// in ascending input channel, and the sum is added to the tile at the end.
#include "core/simd/pointwise_walk.h"

namespace tovra {
namespace core {
namespace simd {
namespace ConvolutionCore {

namespace {

// bias4 is read only when has_bias is true, so it may be null otherwise; the rows then start from
// zero.
template <int ROWS, int W>
void init_dst_core(float* dst, const float* bias4, bool has_bias) {
    for (int r = 0; r < ROWS; ++r)
        for (int x = 0; x < W; ++x) dst[W * r + x] = has_bias ? bias4[r] : 0.0f;
}

// dst (4 rows of W) += sum over k of src[W k + x] * weights4[4 k + r].
template <int W>
void calc_core(float* dst, const float* src, const float* weights4, int channels) {
    // The sums start from zero instead of from dst, so the bias or partial sums already in the
    // tile join in one final addition. Seeding them from dst would change the order of rounding
    // and so could change the last bits of the results.
    float sum[W][4] = {};
    for (int k = 0; k < channels; ++k, src += W, weights4 += 4)
        for (int x = 0; x < W; ++x)
            for (int r = 0; r < 4; ++r) sum[x][r] += src[x] * weights4[r];
    // sum is indexed position first and the tile row first, so this loop transposes: with W = 16,
    // sum[3][2] goes to dst[35].
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < W; ++x) dst[W * r + x] += sum[x][r];
}

// Rows are stride floats apart in the input and W floats apart in the tile. With valid below W the
// remaining lanes of src are left unwritten; whatever they sum to stays out of the output because
// store_dst copies just the first valid lanes.
template <int W>
void pick_rows(float* src, const float* in, int channels, int stride, int valid = W) {
    for (int k = 0; k < channels; ++k, in += stride, src += W)
        for (int x = 0; x < valid; ++x) src[x] = in[x];
}

}  // namespace

struct PointwiseCoreNOSIMD {
    // The walk compares this with the input channels of a block, not with positions: with larger
    // blocks it takes no 64-position steps and goes through the plane 16 positions at a time.
    static constexpr int kTileThreshold = 64;
    static constexpr int kGroups16 = 1;
    static constexpr int kGroups4 = 1;

    // 4 sub-blocks of 16 positions, channel-major inside each.
    static void pick_src_64(float* src, const float* in, int channels, int stride) {
        // Sub-block t starts 16 * channels * t floats in: with 32 channels, t = 2 writes from src
        // + 1024 and reads from in + 32. calc_64 relies on the same offsets.
        for (int t = 0; t < 4; ++t) pick_rows<16>(src + size_t(16) * channels * t, in + 16 * t, channels, stride);
    }
    static void pick_src_16(float* src, const float* in, int channels, int stride) {
        pick_rows<16>(src, in, channels, stride);
    }
    static void pick_src_8(float* src, const float* in, int channels, int stride) {
        pick_rows<8>(src, in, channels, stride);
    }
    static void pick_src_4(float* src, const float* in, int channels, int stride, int valid) {
        pick_rows<4>(src, in, channels, stride, valid);
    }

    static void init_dst_64(float* dst, const float* bias4, bool has_bias) {
        for (int t = 0; t < 4; ++t) init_dst_core<4, 16>(dst + 64 * t, bias4, has_bias);
    }
    static void init_dst_16(float* dst, const float* bias4, bool has_bias) {
        init_dst_core<4, 16>(dst, bias4, has_bias);
    }
    static void init_dst_8(float* dst, const float* bias4, bool has_bias) { init_dst_core<4, 8>(dst, bias4, has_bias); }
    static void init_dst_4(float* dst, const float* bias4, bool has_bias) { init_dst_core<4, 4>(dst, bias4, has_bias); }

    static void load_dst_64(float* dst, const float* out, int rows, int stride) {
        PointwiseTileOps::load_dst<64>(dst, out, rows, stride);
    }
    static void load_dst_16(float* dst, const float* out, int rows, int stride) {
        PointwiseTileOps::load_dst<16>(dst, out, rows, stride);
    }
    static void load_dst_8(float* dst, const float* out, int rows, int stride) {
        PointwiseTileOps::load_dst<8>(dst, out, rows, stride);
    }
    static void load_dst_4(float* dst, const float* out, int rows, int stride, int valid) {
        PointwiseTileOps::load_dst<4>(dst, out, rows, stride, valid);
    }

    static void calc_64(float* dst, const float* src, const float* weights4, int channels) {
        // Each sub-block starts again at the first channel's weights, since calc_core advances its
        // own copies of the pointers.
        for (int t = 0; t < 4; ++t) calc_core<16>(dst + 64 * t, src + size_t(16) * channels * t, weights4, channels);
    }
    static void calc_16(float* dst, const float* src, const float* weights4, int channels) {
        calc_core<16>(dst, src, weights4, channels);
    }
    static void calc_8(float* dst, const float* src, const float* weights4, int channels) {
        calc_core<8>(dst, src, weights4, channels);
    }
    static void calc_4(float* dst, const float* src, const float* weights4, int channels) {
        calc_core<4>(dst, src, weights4, channels);
    }

    // rows is below 4 when the output channels leave a shorter last group. calc still sums all 4
    // tile rows, and the surplus ones are dropped here.
    static void store_dst_64(float* out, const float* dst, int rows, int stride) {
        PointwiseTileOps::store_dst<64>(out, dst, rows, stride);
    }
    static void store_dst_16(float* out, const float* dst, int rows, int stride) {
        PointwiseTileOps::store_dst<16>(out, dst, rows, stride);
    }
    static void store_dst_8(float* out, const float* dst, int rows, int stride) {
        PointwiseTileOps::store_dst<8>(out, dst, rows, stride);
    }
    static void store_dst_4(float* out, const float* dst, int rows, int stride, int valid) {
        PointwiseTileOps::store_dst<4>(out, dst, rows, stride, valid);
    }
};

template class PointwiseNDLogic<PointwiseCoreNOSIMD>;

TOVRA_POINTWISE_ND_CREATOR(nosimd) {
    return PointwiseNDLogic<PointwiseCoreNOSIMD>::create(std::move(instance), ndim, out_channels, in_channels);
}

}  // namespace ConvolutionCore
}  // namespace simd
}  // namespace core
}  // namespace tovra
