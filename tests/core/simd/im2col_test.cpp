// The im2col kernels, every member through its creator, against a direct
// convolution in double precision: one table of 2-D and one of N-D
// geometries, small-integer data giving the same bits in every member, and
// the same bits whatever the pool size.
#include "core/simd/im2col.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "activation_test_support.h"
#include "util/exact_fma.h"
#include "convolution_test_support.h"
#include "core/simd/activation_creators.h"
#include "core/simd/layer_simd_util.h"
#include "tile_recorder.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

struct Member {
    const char* name;
    const char* missing;  // the instruction set the member needs
    bool (*usable)();
    decltype(&create_im2col_2d_nosimd) create2d;
    decltype(&create_im2col_nd_nosimd) createNd;
};

const Member kMembers[] = {
    {"avx512", "AVX-512", [] { return Util::CPUInfo::getInstance().avx512; }, create_im2col_2d_avx512,
     create_im2col_nd_avx512},
    {"avx2", "AVX2 with FMA", [] { return Util::CPUInfo::getInstance().fma; }, create_im2col_2d_avx2,
     create_im2col_nd_avx2},
    {"sse2", "SSE2", [] { return Util::CPUInfo::getInstance().sse2; }, create_im2col_2d_sse2, create_im2col_nd_sse2},
    {"nosimd", "", [] { return true; }, create_im2col_2d_nosimd, create_im2col_nd_nosimd},
};

std::shared_ptr<Convolution> make2D(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                    const ConvGeometry& g) {
    return m.create2d(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0], g.pad_begin[1],
                      g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
}

std::shared_ptr<Convolution> makeND(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                    const ConvGeometry& g) {
    return m.createNd(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(), g.dilation.data(),
                      g.group, g.out_channels(), g.in_per_group);
}

// Runs one kernel on the data; the output starts as NaN so that a position
// the kernel misses shows.
std::vector<float> run(const std::shared_ptr<Convolution>& kernel, const std::shared_ptr<TovraInstance>& instance,
                       const ConvGeometry& g, const ConvData& d) {
    Tensor weight(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance);
    kernel->set_weight(weight);
    if (g.bias) kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
    Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
    Tensor out(g.out_shape(), instance);
    out.fill(std::numeric_limits<float>::quiet_NaN());
    kernel->compute(out, in);
    return std::vector<float>(out.data.get(), out.data.get() + out.shape.len());
}

void expectNear(const ConvGeometry& g, const Reference& ref, const std::vector<float>& got) {
    ASSERT_EQ(ref.value.size(), got.size());
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        const double err = std::fabs(double(got[i]) - ref.value[i]);
        if (!(err <= errorBound(g, ref.magnitude[i]))) {
            ADD_FAILURE() << g.name << ": output " << i << " is " << got[i] << ", expected " << ref.value[i];
            ++reported;
        }
    }
}

ConvGeometry nd(std::string name, unsigned group, unsigned in_per_group, unsigned out_per_group,
                std::vector<unsigned> in_sizes, std::vector<unsigned> kernel, std::vector<unsigned> stride,
                std::vector<unsigned> pad_begin, std::vector<unsigned> pad_end, std::vector<unsigned> dilation,
                unsigned batch = 1, unsigned trailing_ones = 0) {
    ConvGeometry g;
    g.name = std::move(name);
    g.batch = batch;
    g.group = group;
    g.in_per_group = in_per_group;
    g.out_per_group = out_per_group;
    g.in_sizes = std::move(in_sizes);
    g.kernel = std::move(kernel);
    g.stride = std::move(stride);
    g.pad_begin = std::move(pad_begin);
    g.pad_end = std::move(pad_end);
    g.dilation = std::move(dilation);
    g.trailing_ones = trailing_ones;
    return g;
}

std::vector<ConvGeometry> cases2D() {
    std::vector<ConvGeometry> c;
    for (unsigned ow = 1; ow <= 17; ++ow)
        c.push_back(geometry2D("ow" + std::to_string(ow), 1, 1, 2, 5, 3, ow, 3, 3, 1, 1, 1, 1, 1, 1));
    for (unsigned m = 1; m <= 8; ++m)
        c.push_back(geometry2D("m" + std::to_string(m), 1, 1, 3, m, 6, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("m12_two_block_pairs", 1, 1, 3, 12, 5, 9, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("m19_pairs_block_rest", 1, 1, 2, 19, 4, 10, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("g2_in3_out5", 1, 2, 3, 5, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("g32_one_channel", 1, 32, 1, 1, 5, 10, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("k1_partial_block", 1, 1, 1, 6, 4, 13, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("k9_one_channel_m8", 1, 1, 1, 8, 6, 12, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("k9_one_channel_m5", 1, 1, 1, 5, 6, 12, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("stride_2x1", 1, 1, 2, 4, 9, 12, 3, 3, 2, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("stride_1x2", 1, 1, 2, 4, 9, 21, 3, 3, 1, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("stride_2x2", 1, 1, 2, 7, 12, 25, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("dilation2_stride2", 1, 1, 2, 4, 13, 30, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("dilation2_stride1", 1, 1, 2, 3, 9, 20, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("pads_beyond_kernel", 1, 1, 2, 5, 3, 4, 3, 3, 1, 1, 4, 5, 4, 6));
    c.push_back(geometry2D("pads_beyond_kernel_stride2", 1, 1, 2, 3, 4, 5, 2, 2, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("x_inside_exactly", 1, 1, 2, 4, 3, 10, 3, 3, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("x_one_column_more", 1, 1, 2, 4, 3, 11, 3, 3, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("y_inside_exactly", 1, 1, 2, 4, 3, 9, 3, 3, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("batch3", 3, 1, 3, 6, 5, 14, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_7x7_s2", 1, 1, 3, 8, 23, 23, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("asymmetric_5x3", 2, 1, 3, 6, 8, 17, 5, 3, 1, 1, 2, 0, 1, 2));
    c.push_back(geometry2D("no_bias", 1, 1, 3, 6, 5, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false));
    // Register tiles of 12 channels by 32 positions (rows wrap inside a
    // tile), reduction blocks of 256: one above and below each.
    c.push_back(geometry2D("tile_m11_pos33", 1, 1, 3, 11, 3, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("tile_m13_pos31", 1, 1, 2, 13, 1, 31, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("tile_m24_pos32_16", 1, 1, 4, 24, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("tile_m25_pos17", 1, 1, 3, 25, 1, 17, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("tile_k255_m12", 1, 1, 85, 12, 5, 7, 3, 1, 1, 1, 1, 0, 1, 0));
    c.push_back(geometry2D("tile_k257_m14_s2", 1, 1, 257, 14, 9, 13, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("tile_k513_m9_pos65", 1, 1, 57, 9, 5, 13, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("tile_1x1_s1_end_pads", 1, 1, 5, 12, 4, 6, 1, 1, 1, 1, 0, 0, 1, 2));
    c.push_back(geometry2D("tile_1x1_s1_begin_pad", 1, 1, 5, 12, 4, 6, 1, 1, 1, 1, 1, 1, 0, 0));
    c.push_back(geometry2D("tile_1x1_s3x2", 1, 1, 7, 16, 10, 11, 1, 1, 3, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("tile_g2_m12_dil2_s2", 2, 2, 5, 12, 13, 17, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("tile_stem_7x7_s2_m16", 1, 1, 3, 16, 29, 29, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("tile_no_bias_m20", 1, 1, 6, 20, 5, 9, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, false));
    // Planes of two tiles, the second nearly empty or full.
    c.push_back(geometry2D("tile_m13_pos49_s2", 1, 1, 9, 13, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("tile_m10_pos64_1x1", 1, 1, 300, 10, 8, 8, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("tile_g2_m17_pos34", 2, 2, 3, 17, 2, 17, 3, 3, 1, 1, 1, 1, 1, 1));
    // Halves of 16 positions inside one output row read whole input rows:
    // strides 1 and 2, both edges, rows of 17 and 33 whose halves wrap.
    c.push_back(geometry2D("rows_s1_w16", 1, 1, 3, 12, 5, 16, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_s2_w32", 1, 1, 3, 13, 6, 64, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_s2_w17_odd_input", 2, 1, 2, 12, 5, 35, 3, 3, 2, 2, 1, 1, 0, 0));
    c.push_back(geometry2D("rows_stem_7x7_s2_w48", 1, 1, 3, 14, 9, 96, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("rows_s2_dil2_w22", 1, 1, 2, 12, 7, 44, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("rows_s2x1_w33", 1, 1, 2, 12, 8, 33, 3, 3, 2, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_left_pad3_w19", 1, 1, 2, 12, 4, 18, 3, 3, 1, 1, 0, 3, 0, 0));
    // Few panels for the pool: each unit gathers its whole panel for a chunk
    // of channel tiles; grouped ones are gathered once, in blocks of
    // reduction indices, for every channel tile.
    c.push_back(geometry2D("shared_panels_s2_k864", 1, 1, 96, 30, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("shared_panels_g2_batch2", 2, 2, 40, 26, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1));
    // Up to 4 input channels with 16 or more outputs: output channels in the
    // lanes, tiles of 6 positions by 64 channels, rows turned 16 x 16 into the
    // planes; one above and below each, a reduction of 192 and one over.
    const std::pair<unsigned, unsigned> lanes[] = {{16, 1},  {17, 5},  {31, 6},  {32, 7},  {33, 12}, {48, 13},
                                                   {63, 16}, {64, 17}, {65, 11}, {80, 23}, {129, 3}};
    for (const auto& ml : lanes)
        c.push_back(geometry2D("lanes_m" + std::to_string(ml.first) + "_ow" + std::to_string(ml.second), 1, 1, 3,
                               ml.first, 7, ml.second, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("lanes_stem_7x7_s2_batch2", 2, 1, 3, 64, 30, 37, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("lanes_k192_8x8_s8", 1, 1, 3, 17, 24, 40, 8, 8, 8, 8, 0, 0, 0, 0));
    c.push_back(geometry2D("lanes_k196_panels", 1, 1, 4, 17, 21, 28, 7, 7, 7, 7, 0, 0, 0, 0));
    c.push_back(geometry2D("patch_16x16_s16_panels", 1, 1, 3, 20, 48, 64, 16, 16, 16, 16, 0, 0, 0, 0));
    c.push_back(geometry2D("lanes_s3_dil2_pads", 1, 1, 2, 18, 17, 19, 3, 3, 3, 3, 4, 5, 2, 3, 2, 2));
    c.push_back(geometry2D("lanes_one_channel_no_bias", 1, 1, 1, 24, 9, 14, 5, 5, 2, 1, 2, 2, 2, 2, 1, 1, false));
    c.push_back(geometry2D("lanes_pads_beyond_kernel", 1, 1, 3, 16, 3, 4, 3, 3, 1, 1, 4, 5, 4, 6));
    c.push_back(geometry2D("lanes_unused_input_columns", 1, 1, 2, 16, 9, 12, 3, 3, 2, 2, 0, 0, 0, 0));
    // Outputs over 2^19 floats an image bypass the caches on the way out
    // where a block of 16 lies on a whole line.
    c.push_back(geometry2D("lanes_streamed_w96", 1, 1, 1, 64, 192, 192, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("lanes_streamed_w97_unaligned", 1, 1, 1, 65, 193, 193, 3, 3, 2, 2, 1, 1, 1, 1));
    // Strided kernels of 64 or more outputs: channels in the lanes, bands of
    // output rows aiming at 48 positions from one padded window, reduction
    // blocks of up to 128 (126, 135 and 1152 indices), chunks of 64 (65, 80,
    // 144), rows that wrap inside tiles, a shorter last band.
    c.push_back(geometry2D("strided_lanes_m64_k126_w7", 1, 1, 14, 64, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("strided_lanes_m65_k135_w13", 1, 1, 15, 65, 11, 26, 3, 3, 2, 2, 1, 1, 0, 1));
    c.push_back(geometry2D("strided_lanes_m80_k1152_w4", 1, 1, 128, 80, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("strided_lanes_m144_w49_band1", 2, 1, 5, 144, 5, 97, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("strided_lanes_m64_w1", 1, 1, 6, 64, 9, 2, 3, 3, 2, 2, 1, 1, 1, 0));
    c.push_back(geometry2D("strided_lanes_s2x1_dil2", 1, 1, 7, 70, 13, 9, 3, 3, 2, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("strided_lanes_s1x3_pads_beyond", 1, 1, 4, 64, 3, 10, 3, 2, 1, 3, 4, 3, 4, 3));
    c.push_back(geometry2D("strided_lanes_5x5_s2_no_bias", 1, 1, 9, 96, 12, 15, 5, 5, 2, 2, 2, 2, 1, 2, 1, 1, false));
    // A window over the scratch limit: panels made from the form's weights.
    c.push_back(geometry2D("strided_lanes_window_too_large", 1, 1, 7, 64, 401, 415, 3, 3, 2, 2, 0, 0, 0, 0, 200, 200));
    // Fewer than 64 channels at stride 1 or 2 on rows of 24 / V positions or
    // more: tiles of up to 24 / V positions inside one row (16, 32 and 48
    // channels; rows one below, at and above; stride 3 and dilation 2).
    struct RowCase {
        unsigned m, ow, stride, dilation;
    };
    const RowCase rows[] = {{16, 23, 2, 1}, {16, 24, 1, 1}, {16, 25, 2, 1}, {16, 49, 2, 2}, {17, 11, 2, 1},
                            {32, 12, 1, 1}, {31, 13, 2, 1}, {32, 37, 1, 2}, {33, 7, 2, 1},  {48, 8, 1, 1},
                            {40, 9, 2, 1},  {20, 30, 3, 1}};
    for (const RowCase& r : rows) {
        const unsigned d = r.dilation, w = (r.ow - 1) * r.stride + 2 * d + 1 - 2;
        c.push_back(geometry2D("row_tiles_m" + std::to_string(r.m) + "_ow" + std::to_string(r.ow) + "_s" +
                                   std::to_string(r.stride) + "_d" + std::to_string(d),
                               1, 1, 3, r.m, 5, w, 3, 3, r.stride, r.stride, 1, 1, 1, 1, d, d));
    }
    // Stems on one thread: bands aiming at 448 positions (4 rows of 112 on 9
    // rows, as 3 of 3; 3 rows of 150; batch 2).
    c.push_back(geometry2D("stem_band_w112_h9", 1, 1, 3, 64, 17, 223, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_band_w150_m24", 2, 1, 3, 24, 11, 299, 3, 3, 2, 2, 1, 1, 1, 1));
    // Unpadded windows on the pool read in place, one job a unit: 16x16
    // patches (3 rows of 4, batch 2, 80 channels) and a 5x3 kernel at
    // strides 3 and 2 with a last band of one row.
    c.push_back(geometry2D("pool_in_place_patches_m80", 2, 1, 3, 80, 48, 64, 16, 16, 16, 16, 0, 0, 0, 0));
    c.push_back(geometry2D("pool_in_place_5x3_s3x2_m64", 1, 1, 40, 64, 23, 41, 5, 3, 3, 2, 0, 0, 0, 0));
    // Output lines fetched ahead from 128 reduction indices on: 144 with a
    // last chunk of 6 channels, and 126 on rows that wrap.
    c.push_back(geometry2D("fetched_ahead_k144_m70", 1, 1, 16, 70, 15, 40, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("not_fetched_k126_m64_w29", 1, 1, 14, 64, 9, 57, 3, 3, 2, 2, 1, 1, 1, 1));
    // 1x1 on planes below 64 positions: channels in the lanes, strided
    // inputs from a dense copy. Larger planes and end pads take panels made
    // from the same weights.
    c.push_back(geometry2D("points_m50_pos63_k129", 2, 1, 129, 50, 7, 9, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s2_m49_pos49_k300", 2, 1, 300, 49, 14, 13, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s3x2_m16_pos20_k17", 1, 1, 17, 16, 11, 9, 1, 1, 3, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s2_m100_pos63_k1000", 1, 1, 1000, 100, 13, 17, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s2_m20_pos64_panels", 1, 1, 9, 20, 16, 16, 1, 1, 2, 2, 0, 0, 0, 0));
    // Strided planes of up to 256 positions with 256 or more indices, on the
    // calling thread: the same form; one position more, or one index less,
    // the panels.
    c.push_back(geometry2D("points_s2_m16_pos255_k256", 1, 1, 256, 16, 30, 34, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s2_m17_pos257_k256_panels", 1, 1, 256, 17, 1, 513, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s2_m17_pos100_k255_panels", 1, 1, 255, 17, 20, 20, 1, 1, 2, 2, 0, 0, 0, 0));
    // The copy takes 16 columns at a time from even lanes at column stride 2
    // (rows of 16 and of 33, an odd input width), one by one at others.
    c.push_back(geometry2D("points_s2_m16_w16_k256", 1, 1, 256, 16, 24, 32, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s2_m16_w33_k257", 1, 1, 257, 16, 13, 65, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("points_s1x3_m24_w10_k260", 1, 1, 260, 24, 6, 29, 1, 1, 1, 3, 0, 0, 0, 0));
    c.push_back(geometry2D("points_m16_pos1", 1, 1, 3, 16, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("points_m20_pos64_panels", 1, 1, 9, 20, 8, 8, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("points_m20_end_pads_panels", 1, 1, 9, 20, 5, 6, 1, 1, 1, 1, 0, 0, 1, 2));
    c.push_back(geometry2D("points_m20_no_bias", 1, 1, 9, 20, 5, 6, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, false));
    // The AVX2 forms: register tiles of 6 channels by 16 positions read in
    // halves of 8, each half in up to 4 runs along output rows (more gather:
    // rows of 1 and 2), lanes tiles of 6 positions (12 inside a row for 8
    // channels) by 16 channels. One above and below each, primes.
    struct TileCase {
        unsigned m, oh, ow, stride;
    };
    const TileCase tiles[] = {{8, 3, 5, 1},  {9, 2, 7, 2},  {11, 1, 15, 1}, {12, 1, 16, 2}, {13, 1, 17, 1},
                              {17, 4, 3, 2}, {19, 5, 2, 1}, {23, 7, 1, 2},  {29, 3, 31, 1}, {31, 2, 33, 2}};
    for (const TileCase& t : tiles) {
        const unsigned h = (t.oh - 1) * t.stride + 1, w = (t.ow - 1) * t.stride + 1;
        c.push_back(geometry2D("avx2_tile_m" + std::to_string(t.m) + "_" + std::to_string(t.oh) + "x" +
                                   std::to_string(t.ow) + "_s" + std::to_string(t.stride),
                               1, 1, 5, t.m, h, w, 3, 3, t.stride, t.stride, 1, 1, 1, 1));
    }
    // Groups of 1, 2, 3, 8 and 64 input channels (RegNet's grouped 3x3 has 16).
    c.push_back(geometry2D("avx2_groups_in1_m8", 1, 4, 1, 8, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_groups_in2_m9_s2", 1, 3, 2, 9, 13, 10, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_groups_in3_m8", 2, 5, 3, 8, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_groups_in8_m8", 1, 3, 8, 8, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_groups_in16_m16", 1, 4, 16, 16, 15, 15, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_groups_in64_m64_s2", 1, 2, 64, 64, 11, 11, 3, 3, 2, 2, 1, 1, 1, 1));
    // 32 channels a group (ResNeXt's last stage) at stride 2; a 7x7 output
    // leaves a last panel of one position.
    c.push_back(geometry2D("avx2_groups_in32_m32_s2", 1, 2, 32, 32, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    // Grouped kernels of 4 to 32 output channels a group at stride 1 (AVX2:
    // positions of a row in the lanes, tiles of 4 channels by 3 vectors from
    // a zero-padded window of a band of rows); 1, 2, 3, 8, 11, 16 and 64
    // input channels (11: an odd reduction over 64, taken two indices at a
    // time), 2 to 64 groups, rows of 1 to 17 and odd planes, pads beyond the
    // kernel, dilation 2, bands of one row, 36 channels on the panels.
    struct GroupCase {
        unsigned batch, group, in, out, h, w, k, pad, dilation;
    };
    const GroupCase groups[] = {{1, 2, 1, 4, 9, 11, 3, 1, 1},    {1, 3, 2, 8, 7, 7, 3, 1, 1},
                                {2, 5, 3, 12, 13, 9, 3, 1, 1},   {1, 64, 8, 4, 5, 6, 3, 1, 1},
                                {1, 10, 16, 16, 14, 14, 3, 1, 1}, {1, 25, 16, 16, 7, 7, 3, 1, 1},
                                {1, 4, 16, 16, 28, 28, 3, 1, 1},  {1, 2, 64, 32, 15, 17, 3, 1, 1},
                                {1, 3, 8, 20, 11, 13, 3, 2, 2},   {1, 2, 4, 24, 3, 1, 3, 1, 1},
                                {1, 2, 3, 8, 1, 17, 3, 1, 1},     {1, 2, 2, 4, 4, 5, 3, 3, 1},
                                {1, 6, 4, 8, 9, 23, 5, 2, 1},     {1, 2, 5, 36, 6, 10, 3, 1, 1},
                                {1, 4, 6, 8, 10, 12, 1, 0, 1},    {1, 2, 64, 8, 40, 45, 3, 1, 1},
                                {1, 3, 11, 8, 7, 7, 3, 1, 1}};
    for (const GroupCase& q : groups)
        c.push_back(geometry2D("groups_g" + std::to_string(q.group) + "_in" + std::to_string(q.in) + "_m" +
                                   std::to_string(q.out) + "_" + std::to_string(q.h) + "x" + std::to_string(q.w) +
                                   "_k" + std::to_string(q.k) + "_p" + std::to_string(q.pad) + "_d" +
                                   std::to_string(q.dilation),
                               q.batch, q.group, q.in, q.out, q.h, q.w, q.k, q.k, 1, 1, q.pad, q.pad, q.pad, q.pad,
                               q.dilation, q.dilation));
    c.push_back(geometry2D("groups_asymmetric_pads_no_bias", 1, 3, 4, 8, 8, 9, 3, 3, 1, 1, 0, 2, 2, 1, 1, 1, false));
    c.push_back(geometry2D("groups_3x1_pad_2_0", 1, 2, 3, 12, 9, 10, 3, 1, 1, 1, 2, 0, 1, 0));
    // Rows whose window of one output row is over L2: the panels.
    c.push_back(geometry2D("groups_row_window_over_l2", 1, 2, 16, 8, 3, 2800, 3, 3, 1, 1, 1, 1, 1, 1));
    // 1xk and kx1 kernels with odd pads.
    c.push_back(geometry2D("avx2_1x7_pad3", 1, 1, 6, 12, 9, 17, 1, 7, 1, 1, 0, 3, 0, 3));
    c.push_back(geometry2D("avx2_7x1_pad3", 1, 1, 6, 12, 17, 9, 7, 1, 1, 1, 3, 0, 3, 0));
    c.push_back(geometry2D("avx2_1x3_s2_pad1_0", 1, 1, 5, 14, 8, 19, 1, 3, 2, 2, 0, 1, 0, 0));
    c.push_back(geometry2D("avx2_5x1_s1x2_pad2_1", 1, 1, 4, 10, 12, 13, 5, 1, 1, 2, 2, 1, 1, 1));
    // Lanes chunks of 16 channels: a last chunk of 8 (rows of 12 positions)
    // and of 1; 64 and 65 strided channels (on the AVX2 panels).
    const std::pair<unsigned, unsigned> lanes8[] = {{24, 11}, {24, 12}, {24, 13}, {40, 25}, {49, 5}};
    for (const auto& ml : lanes8)
        c.push_back(geometry2D("avx2_lanes_m" + std::to_string(ml.first) + "_ow" + std::to_string(ml.second), 1, 1,
                               3, ml.first, 6, ml.second, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_lanes_s2_m65_k63", 1, 1, 7, 65, 13, 27, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("avx2_lanes_s2_m64_k576_ow7", 1, 1, 64, 64, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    // 1x1 on small planes: 5, 6, 7, 13 and 97 positions, 255 and 257 indices.
    c.push_back(geometry2D("avx2_1x1_m16_pos5_k255", 1, 1, 255, 16, 1, 5, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("avx2_1x1_m17_pos6_k257", 1, 1, 257, 17, 2, 3, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("avx2_1x1_m31_pos7", 1, 1, 19, 31, 1, 7, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("avx2_1x1_s2_m33_pos13_k64", 2, 1, 64, 33, 2, 25, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("avx2_1x1_s2_m24_pos97_k256", 1, 1, 256, 24, 1, 193, 1, 1, 2, 2, 0, 0, 0, 0));
    return c;
}

std::vector<ConvGeometry> casesND() {
    std::vector<ConvGeometry> c;
    c.push_back(nd("nd1", 1, 3, 5, {29}, {5}, {1}, {2}, {2}, {1}));
    c.push_back(nd("nd1_stride2_dil2", 1, 2, 6, {40}, {3}, {2}, {2}, {2}, {2}));
    c.push_back(nd("nd1_groups", 2, 3, 5, {21}, {4}, {1}, {1}, {2}, {1}));
    c.push_back(nd("nd1_out13", 1, 2, 4, {15}, {3}, {1}, {0}, {0}, {1}));
    c.push_back(nd("nd1_out5", 1, 2, 4, {7}, {3}, {1}, {0}, {0}, {1}));
    c.push_back(nd("nd2", 1, 2, 7, {9, 13}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}));
    c.push_back(nd("nd2_outer_stride_dil", 1, 2, 4, {14, 11}, {3, 2}, {2, 1}, {2, 0}, {2, 1}, {2, 1}));
    c.push_back(nd("nd2_last_stride_dil", 1, 2, 4, {6, 31}, {2, 3}, {1, 2}, {0, 2}, {1, 2}, {1, 2}));
    c.push_back(nd("nd2_outer_taps_in_padding", 1, 2, 3, {3, 10}, {2, 3}, {1, 1}, {4, 1}, {4, 1}, {1, 1}));
    c.push_back(nd("nd3", 1, 2, 5, {4, 5, 10}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}));
    c.push_back(nd("nd3_groups_batch2", 2, 2, 3, {3, 4, 9}, {2, 1, 3}, {1, 2, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 2}, 2));
    c.push_back(
        nd("nd4", 1, 2, 3, {3, 3, 4, 11}, {2, 1, 2, 3}, {1, 1, 1, 2}, {1, 0, 0, 1}, {0, 0, 1, 1}, {1, 1, 2, 1}));
    c.push_back(nd("nd2_trailing_one_axis", 1, 2, 5, {6, 13}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, 2, 1));
    c.push_back(nd("nd1_k1_m6", 1, 1, 6, {19}, {1}, {1}, {0}, {0}, {1}));
    // Kernels far longer than the input: each unit sums only the taps that
    // reach it (at most a quarter of the kernel), the rest lie in the padding.
    c.push_back(nd("nd1_long_kernel_over_padding", 1, 2, 5, {3}, {64}, {1}, {63}, {63}, {1}));
    c.push_back(nd("nd1_long_kernel_groups_stride2", 2, 2, 3, {5}, {96}, {2}, {95}, {94}, {1}, 2));
    c.push_back(nd("nd1_long_kernel_dilation3", 1, 1, 4, {4}, {32}, {1}, {93}, {90}, {3}));
    c.push_back(nd("nd2_long_last_axis", 1, 2, 6, {3, 2}, {2, 40}, {1, 1}, {1, 39}, {1, 38}, {1, 1}));
    c.push_back(nd("nd2_long_both_axes", 1, 2, 5, {2, 3}, {16, 16}, {1, 1}, {15, 14}, {15, 15}, {1, 1}));
    c.push_back(nd("nd3_long_kernels", 1, 2, 3, {2, 2, 3}, {8, 8, 8}, {1, 1, 1}, {7, 6, 7}, {7, 7, 5}, {1, 1, 1}));
    c.push_back(nd("nd2_long_outer_dilated_strided", 2, 1, 3, {3, 4}, {12, 9}, {2, 3}, {20, 8}, {21, 7}, {2, 1}, 2));
    return c;
}

using CaseParam = std::tuple<int, ConvGeometry>;

std::string caseName(const ::testing::TestParamInfo<CaseParam>& info) {
    return std::string(kMembers[std::get<0>(info.param)].name) + "_" + std::get<1>(info.param).name;
}

// Fresh blocks hold NaN: a padding lane or bias entry that were read would show.
class NanBlocks : public ::testing::TestWithParam<CaseParam> {
protected:
    void SetUp() override { alloc_hook::fill_nan(true); }
    void TearDown() override { alloc_hook::reset(); }
};
class Im2Col2DMember : public NanBlocks {};
class Im2ColNDMember : public NanBlocks {};

TEST_P(Im2Col2DMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<1>(GetParam());
    auto instance = instanceWithThreads(4);
    ConvData d(g, 11, false);
    auto kernel = make2D(m, instance, g);
    ASSERT_TRUE(kernel);
    expectNear(g, directConvolution(g, d), run(kernel, instance, g, d));
}

TEST_P(Im2ColNDMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<1>(GetParam());
    auto instance = instanceWithThreads(4);
    ConvData d(g, 12, false);
    auto kernel = makeND(m, instance, g);
    ASSERT_TRUE(kernel);
    expectNear(g, directConvolution(g, d), run(kernel, instance, g, d));
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2Col2DMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::ValuesIn(cases2D())), caseName);
INSTANTIATE_TEST_SUITE_P(Cases, Im2ColNDMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::ValuesIn(casesND())), caseName);

// One axis with 8 or more output channels per group (the AVX members' panel
// product over planes of one row): kernels 1 to 31 at strides 1 to 3,
// dilations 1 to 4 and odd or uneven pads, groups, batches, a trailing axis
// of extent 1, audio stems, and long kernels whose taps mostly meet the
// padding (back to the walk of reaching taps), at 1 and 8 threads. The long
// rows of few channel chunks are cut into parts of the row on the pool
// (ragged last parts and chunks, padded and read in place, two images).
std::vector<ConvGeometry> casesLine() {
    std::vector<ConvGeometry> c;
    const unsigned kernels[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 31};
    for (size_t i = 0; i < sizeof(kernels) / sizeof(kernels[0]); ++i) {
        const unsigned k = kernels[i], s = unsigned(i % 3) + 1, dl = k == 1 ? 1 : unsigned(i % 4) + 1;
        const unsigned pb = (k - 1) * dl / 2 + unsigned(i % 2), pe = unsigned(i % 3);
        const unsigned length = (k - 1) * dl + 5 + 7 * unsigned(i);
        c.push_back(nd("line_k" + std::to_string(k) + "_s" + std::to_string(s) + "_d" + std::to_string(dl) + "_p" +
                           std::to_string(pb) + "_" + std::to_string(pe),
                       1, 3 + unsigned(i % 4), 8 + unsigned(i % 5), {length}, {k}, {s}, {pb}, {pe}, {dl}));
    }
    c.push_back(nd("line_groups3_m9_batch2", 3, 2, 9, {37}, {5}, {2}, {3}, {1}, {2}, 2));
    c.push_back(nd("line_trailing_one", 1, 4, 12, {29}, {3}, {1}, {1}, {1}, {1}, 2, 1));
    c.push_back(nd("line_stem_80s4_m16", 1, 1, 16, {403}, {80}, {4}, {40}, {40}, {1}));
    c.push_back(nd("line_stem_80s4_m70_long_row", 1, 1, 70, {4003}, {80}, {4}, {40}, {40}, {1}));
    c.push_back(nd("line_stem_9s2_m130_unpadded_batch2", 1, 2, 130, {1201}, {9}, {2}, {0}, {0}, {1}, 2));
    c.push_back(nd("line_s2_in8_m96_long_row", 1, 8, 96, {1999}, {3}, {2}, {1}, {1}, {1}));
    c.push_back(nd("line_m130_k3", 1, 20, 130, {41}, {3}, {1}, {1}, {1}, {1}));
    c.push_back(nd("line_long_kernel_over_padding_m8", 1, 2, 8, {3}, {64}, {1}, {63}, {63}, {1}));
    c.push_back(nd("line_long_kernel_groups_m10", 2, 3, 10, {5}, {96}, {2}, {95}, {94}, {3}, 2));
    return c;
}

// (member, threads, case)
using ThreadsParam = std::tuple<int, int, ConvGeometry>;

std::string threadsName(const ::testing::TestParamInfo<ThreadsParam>& info) {
    return std::string(kMembers[std::get<0>(info.param)].name) + "_threads" +
           std::to_string(std::get<1>(info.param)) + "_" + std::get<2>(info.param).name;
}

class ThreadsNanBlocks : public ::testing::TestWithParam<ThreadsParam> {
protected:
    void SetUp() override { alloc_hook::fill_nan(true); }
    void TearDown() override { alloc_hook::reset(); }
};
class Im2ColLineMember : public ThreadsNanBlocks {};
// Plain, then with a fused ReLU; a weight the kernel gives back must match
// bit for bit. False when it gives none.
bool matchesPlainAndRelu(const Member& m, const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g,
                         const ConvData& d) {
    expectNear(g, directConvolution(g, d), run(makeND(m, instance, g), instance, g, d));
    auto kernel = makeND(m, instance, g);
    kernel->set_activation(create_relu(instance));
    expectNear(g, directConvolution(g, d, true), run(kernel, instance, g, d));
    std::vector<float> back(d.weight.size(), -1.0f);
    if (!kernel->get_weight(back.data())) return false;
    EXPECT_EQ(0, std::memcmp(back.data(), d.weight.data(), sizeof(float) * back.size()));
    return true;
}

class Im2ColStridedMember : public ThreadsNanBlocks {};

// Also with a fused ReLU, and the weight given back bit for bit after each
// compute (the layer drops its own copy where the kernel can).
TEST_P(Im2ColLineMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    if (!matchesPlainAndRelu(m, instance, g, ConvData(g, 31, false)))
        EXPECT_TRUE(std::string(m.name) == "sse2" || std::string(m.name) == "nosimd") << m.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColLineMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(casesLine())),
                         threadsName);

// 1x1x1 kernels at strides over three axes (the AVX2 and AVX-512 members'
// panel products over the last two axes' planes, one image an output
// frame): strides on every axis, on the planes only, uneven ones, odd
// extents, end pads past the planes, batches and groups, channel counts off
// the tiles; an end pad past the frames (back to the walk); a video
// network's downsamples (planes of 256 positions, weights of 2^17 floats);
// also with a fused ReLU, at 1 and 8 threads.
std::vector<ConvGeometry> casesStridedPoint() {
    std::vector<ConvGeometry> c;
    c.push_back(nd("s222_in16_m32_8x16x16", 1, 16, 32, {8, 16, 16}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0},
                   {1, 1, 1}));
    c.push_back(nd("s122_in9_m20_3x11x13", 1, 9, 20, {3, 11, 13}, {1, 1, 1}, {1, 2, 2}, {0, 0, 0}, {0, 0, 0},
                   {1, 1, 1}));
    c.push_back(nd("s213_in5_m7_5x9x10_batch2", 1, 5, 7, {5, 9, 10}, {1, 1, 1}, {2, 1, 3}, {0, 0, 0}, {0, 0, 0},
                   {1, 1, 1}, 2));
    c.push_back(nd("s222_end_pads_planes_g2_in6_m10", 2, 6, 10, {4, 7, 9}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0},
                   {0, 1, 2}, {1, 1, 1}));
    c.push_back(nd("s222_end_pad_past_frames_in4_m12", 1, 4, 12, {4, 6, 6}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0},
                   {1, 0, 0}, {1, 1, 1}));
    c.push_back(nd("s222_in64_m130_4x12x12", 1, 64, 130, {4, 12, 12}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0},
                   {1, 1, 1}));
    c.push_back(nd("s222_in64_m128_8x32x32", 1, 64, 128, {8, 32, 32}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0},
                   {1, 1, 1}));
    c.push_back(nd("s222_in256_m512_2x8x8", 1, 256, 512, {2, 8, 8}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0},
                   {1, 1, 1}));
    return c;
}

class Im2ColStridedPointMember : public ThreadsNanBlocks {};

TEST_P(Im2ColStridedPointMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    matchesPlainAndRelu(m, instance, g, ConvData(g, 37, false));
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColStridedPointMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(casesStridedPoint())),
                         threadsName);

// Strided kernels and stems: odd planes, pads 0 to 3, channel counts off the
// tiles of 6, 8 and 16, reductions either side of a block (256) and of a
// whole panel (2688), strides 2 and 4, small planes with large weights and
// panels shared by the pool; also with a fused ReLU.
std::vector<ConvGeometry> stridedCases() {
    std::vector<ConvGeometry> c;
    c.push_back(geometry2D("s2_k261_m13_15x17", 1, 1, 29, 13, 15, 17, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("s2_k2556_m9_11x9", 1, 1, 284, 9, 11, 9, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("s2_k2565_m14_9x13_pad0", 1, 1, 285, 14, 9, 13, 3, 3, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("s2_k2682_m14_9x13_pad0", 1, 1, 298, 14, 9, 13, 3, 3, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("s2_k2691_m9_11x9", 1, 1, 299, 9, 11, 9, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("s2_m37_k63_pads_2_3_batch2", 2, 1, 7, 37, 19, 23, 3, 3, 2, 2, 2, 3, 3, 2));
    c.push_back(geometry2D("s2_m100_k576_14x15", 1, 1, 64, 100, 27, 29, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("s2_m250_k1152_whole_planes", 1, 1, 128, 250, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("s2_m50_k900_few_panels", 1, 1, 100, 50, 9, 11, 3, 3, 2, 2, 1, 1, 1, 1));
    // Two bands of 4 and 3 rows by 8 chunks: on the pool a range a thread,
    // two chunks of one band over one window copy.
    c.push_back(geometry2D("s2_m512_k288_chunk_pairs_14x14", 1, 1, 32, 512, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    // Ten bands of two rows by 2 chunks: on the pool a band a range.
    c.push_back(geometry2D("s2_m100_k144_band_ranges_39x47", 1, 1, 16, 100, 39, 47, 3, 3, 2, 2, 1, 1, 1, 1));
    // 14 panels of 34 channel tiles, shared by the pool.
    c.push_back(geometry2D("s2_m200_k216_panel_chunks_27x29", 1, 1, 24, 200, 27, 29, 3, 3, 2, 2, 1, 1, 1, 1));
    // 33 panels on 28 ranges of one and two panels.
    c.push_back(geometry2D("s2_m40_k180_uneven_ranges_49x41", 1, 1, 20, 40, 49, 41, 3, 3, 2, 2, 1, 1, 1, 1));
    // Planes ending in a panel of one position (49 and 33 positions): in
    // blocks, and 17 channel tiles side by side 8 at a time.
    c.push_back(geometry2D("s2_k2700_m8_pos49_blocks", 1, 1, 300, 8, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("s2_m100_pos33_batch2", 2, 1, 20, 100, 5, 21, 3, 3, 2, 2, 1, 1, 1, 1));
    // Weights over L2, a reduction over a whole panel and few panels: on
    // the pool, channel chunks that each gather the plane's panels.
    c.push_back(geometry2D("s2_m100_k2700_pos49_plane_chunks", 1, 1, 300, 100, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    // Kernel rows of 8 or more, read as whole windows: patches (a last,
    // partial half; a row tail of 4; blocks of the reduction cutting a
    // row), windows reaching the pads, a dilated kernel height.
    c.push_back(geometry2D("patch_8x8_s8_m24_k256_pos20", 1, 1, 4, 24, 32, 40, 8, 8, 8, 8, 0, 0, 0, 0));
    c.push_back(geometry2D("patch_12x12_s12_m20_k432_37x61", 1, 1, 3, 20, 37, 61, 12, 12, 12, 12, 0, 0, 0, 0));
    c.push_back(geometry2D("patch_10x10_s10_m14_k3000_blocks", 1, 1, 30, 14, 41, 52, 10, 10, 10, 10, 0, 0, 0, 0));
    c.push_back(geometry2D("windows_9x9_s4_pads_m16_30x33", 1, 1, 5, 16, 30, 33, 9, 9, 4, 4, 3, 3, 2, 4));
    c.push_back(geometry2D("windows_3x8_s3_dh2_m12_batch2", 2, 1, 6, 12, 20, 35, 3, 8, 3, 3, 0, 0, 0, 0, 2, 1));
    c.push_back(geometry2D("s4_3x3_m23_k45_pad3", 1, 1, 5, 23, 29, 31, 3, 3, 4, 4, 3, 3, 3, 3));
    c.push_back(geometry2D("s4_5x5_m8_k250_pad2", 1, 1, 10, 8, 21, 18, 5, 5, 4, 4, 2, 2, 1, 2));
    c.push_back(geometry2D("s2x4_3x3_m19_pads_1_0", 1, 1, 12, 19, 17, 27, 3, 3, 2, 4, 1, 0, 1, 2));
    c.push_back(geometry2D("1x1_s2_m31_k300_13x15", 1, 1, 300, 31, 13, 15, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_m70_k520_27x25", 1, 1, 520, 70, 27, 25, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s4_m20_k40_batch2", 2, 1, 40, 20, 23, 21, 1, 1, 4, 4, 0, 0, 0, 0));
    // Strided 1x1 tile runs on the pool, each panel gathered once by the
    // first range to reach it and read there by ranges meeting in it and by
    // those taking the last tiles of others: 7 and 9 panels (one below and
    // above 8 threads) on odd extents, a last panel of 4 positions and of one
    // half, last tiles of 4 and 5 rows; 3 panels of 25 tiles (ranges inside
    // one panel); pads and a last panel of one position; an even plane; two
    // images over two blocks of the reduction; stride 3.
    c.push_back(geometry2D("1x1_s2_claims_m100_k96_7_panels_27x27", 1, 1, 96, 100, 27, 27, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_claims_m77_k64_9_panels_31x33", 1, 1, 64, 77, 31, 33, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_claims_m300_k48_3_panels_17x17", 1, 1, 48, 300, 17, 17, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_claims_m80_k48_pads_lone_position_32x31", 1, 1, 48, 80, 32, 31, 1, 1, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("1x1_s2_claims_m130_k40_even_30x28", 1, 1, 40, 130, 30, 28, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_claims_m100_k1100_blocks_batch2_19x21", 2, 1, 1100, 100, 19, 21, 1, 1, 2, 2, 0, 0,
                           0, 0));
    c.push_back(geometry2D("1x1_s3_claims_m96_k120_30x28", 1, 1, 120, 96, 30, 28, 1, 1, 3, 3, 0, 0, 0, 0));
    // Strided 1x1 of up to 128 outputs read a dense copy of the positions
    // taken: odd widths either side of 16 columns, end pads past the input,
    // planes of 1024 positions, strides 2x1, 1x2 and 3, groups; 129 outputs
    // the panels.
    c.push_back(geometry2D("1x1_s2_dense_m32_k32_end_pads_31x33", 1, 1, 32, 32, 31, 33, 1, 1, 2, 2, 0, 0, 1, 2));
    c.push_back(geometry2D("1x1_s2_dense_m128_k16_pos1024_batch2", 2, 1, 16, 128, 64, 63, 1, 1, 2, 2, 0, 0, 0, 1));
    c.push_back(geometry2D("1x1_s2_panels_m129_k16_30x31", 1, 1, 16, 129, 30, 31, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2x1_dense_g3_in8_m8_13x30", 1, 3, 8, 8, 13, 30, 1, 1, 2, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s1x2_dense_m20_k5_9x15", 1, 1, 5, 20, 9, 15, 1, 1, 1, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s3_dense_m16_k7_17x29", 1, 1, 7, 16, 17, 29, 1, 1, 3, 3, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_dense_g2_in2_m8_9x21", 2, 2, 2, 8, 9, 21, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_dense_pads_beyond_m16_4x5", 1, 1, 3, 16, 4, 5, 1, 1, 2, 2, 0, 0, 3, 4));
    // On the pool, bands of the dense positions copied by each range: bands
    // across images and groups, ranges ending inside a band, a last partial
    // tile, bands of one tile (a long reduction), end pads, stride 3.
    c.push_back(geometry2D("1x1_s2_bands_g2_in48_m40_batch2_57x61", 2, 2, 48, 40, 57, 61, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_bands_k1100_m24_end_pads_40x37", 1, 1, 1100, 24, 40, 37, 1, 1, 2, 2, 0, 0, 1, 2));
    c.push_back(geometry2D("1x1_s3_bands_m32_k64_batch3_50x47", 3, 1, 64, 32, 50, 47, 1, 1, 3, 3, 0, 0, 0, 0));
    // Bands of more ranges than threads, cut to one range a thread: 49 and
    // 51 tiles (a last one of 12 positions), 64 and 65 outputs.
    c.push_back(geometry2D("1x1_s2_bands_range_a_thread_m64_k32_56x56", 1, 1, 32, 64, 56, 56, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_bands_range_a_thread_m65_k32_57x55", 1, 1, 32, 65, 57, 55, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("stem_7x7_s2_m24_37x41", 1, 1, 3, 24, 37, 41, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_7x7_s2_m65_pads_2_3", 1, 1, 3, 65, 27, 25, 7, 7, 2, 2, 2, 3, 3, 2));
    c.push_back(geometry2D("stem_3x3_s2_pad0_m64_33x35", 1, 1, 3, 64, 33, 35, 3, 3, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("stem_3x3_s2_m16_batch2_31x29", 2, 1, 3, 16, 31, 29, 3, 3, 2, 2, 1, 1, 1, 1));
    // Stems on rows of 24 or more outputs (grouped rows): 1 to 4 channels,
    // odd and uneven pads, a last row vector of 1 to 7 outputs; long
    // reductions of an odd and an even count (147, 196).
    c.push_back(geometry2D("stem_rows_7x7_s2_m24_21x53", 1, 1, 3, 24, 21, 53, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_rows_7x7_s2_m12_in4_19x57", 1, 1, 4, 12, 19, 57, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_rows_3x3_s2_pad0_m64_15x61", 1, 1, 3, 64, 15, 61, 3, 3, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("stem_rows_3x3_s2_m8_in4_batch2_9x50", 2, 1, 4, 8, 9, 50, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_rows_5x5_s2_m12_in1_pads_2_1", 1, 1, 1, 12, 11, 66, 5, 5, 2, 2, 2, 1, 1, 2));
    // Wide stems whose bands take rows up to whole tiles of 3 vectors: rows
    // of 14 vectors in bands of 3 (a last band of 1; on the pool 3 rows a
    // thread), of 16 in bands of 3 and 2, a plane of one such row; rows of
    // 19 keep bands of 1 (3 rows pass the window's bound); a 3x3 without a
    // bias over 8 channel tiles, bands of 3, 3 and 1 rows.
    c.push_back(geometry2D("stem_rows_tiles_7x7_s2_m16_10x112", 1, 1, 3, 16, 20, 224, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_rows_tiles_3x3_s2_m32_no_bias_7x112", 1, 1, 3, 32, 13, 224, 3, 3, 2, 2, 1, 1, 1, 1,
                           1, 1, false));
    c.push_back(geometry2D("stem_rows_tiles_7x7_s2_m20_5x125", 1, 1, 3, 20, 9, 249, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_rows_tiles_7x7_s2_m16_1x112", 1, 1, 3, 16, 1, 224, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_rows_tiles_7x7_s2_m8_24x112", 1, 1, 3, 8, 47, 224, 7, 7, 2, 2, 3, 3, 3, 3));
    c.push_back(geometry2D("stem_rows_tiles_7x7_s2_m8_4x150", 1, 1, 3, 8, 7, 299, 7, 7, 2, 2, 3, 3, 3, 3));
    // Stems written plane by plane from the registers: rows of 15, 16, 46,
    // 47, 49 and 799 outputs, channel tiles of 8 with 1 to 7 left over,
    // stride 1 and dilation 2, 75 reduction indices on the pool in place (no
    // pads) and in parts of one row, and planes past the streaming size, on
    // whole lines and off them.
    c.push_back(geometry2D("stem_planes_3x3_s1_m13_17x49", 1, 1, 3, 13, 17, 49, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_3x3_s1_m9_in4_12x15", 1, 1, 4, 9, 12, 15, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_5x5_s1_m20_in1_15x16", 1, 1, 1, 20, 15, 16, 5, 5, 1, 1, 2, 2, 2, 2));
    c.push_back(geometry2D("stem_planes_3x3_s2_d2_m31_in2_9x93", 1, 1, 2, 31, 9, 93, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("stem_planes_5x5_s2_m64_in_place_batch2_60x96", 2, 1, 3, 64, 60, 96, 5, 5, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("stem_planes_5x5_s2_m64_row_parts_5x1601", 1, 1, 3, 64, 5, 1601, 5, 5, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("stem_planes_3x3_s2_m64_streamed_192x192", 1, 1, 3, 64, 192, 192, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_3x3_s2_m64_streamed_190x190", 1, 1, 3, 64, 190, 190, 3, 3, 2, 2, 1, 1, 1, 1));
    // Stems plane by plane on rows whose last tile is one vector, those
    // vectors in tiles across the band's rows on one thread: rows of 111 (a
    // last vector of 15) in bands of 5 and 4 (three and two, two and two), of
    // 97 (a last vector of 1) in bands of 4, 4 and 3 over channel tiles of
    // 8, 8, 8 and 5, and at stride 1 rows of 63 in a band of 7.
    c.push_back(geometry2D("stem_planes_tails_3x3_s2_pad0_m64_9x111", 1, 1, 3, 64, 19, 224, 3, 3, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("stem_planes_tails_3x3_s2_m29_in2_11x97", 1, 1, 2, 29, 21, 193, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_tails_3x3_s1_m20_in4_7x63", 1, 1, 4, 20, 7, 63, 3, 3, 1, 1, 1, 1, 1, 1));
    // Stems plane by plane on rows of whole vectors (112, 80, 32 and 16
    // outputs), whose tiles run across a band's rows on one thread: a row's
    // last vectors with the next row's first, one or two vectors left at a
    // band's end, a channel tile of 5 after one of 8 (29 channels), 4 input
    // channels, stride 1, a batch of 2.
    c.push_back(geometry2D("stem_planes_across_3x3_s2_m32_11x224", 1, 1, 3, 32, 11, 224, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_across_3x3_s1_m16_7x80", 1, 1, 3, 16, 7, 80, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_across_3x3_s2_m29_in4_9x64", 1, 1, 4, 29, 9, 64, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("stem_planes_across_3x3_s2_m24_batch2_13x32", 2, 1, 3, 24, 13, 32, 3, 3, 2, 2, 1, 1, 1, 1));
    // Stride-2 stems plane by plane copy their window rows even columns
    // first, 32 columns a step, the steps inside the input unmasked: left
    // pads of 33 (two masked steps at a row's start, two at its end) and of
    // 70 with a right pad of 40 (five masked steps, their masks made row by
    // row).
    c.push_back(geometry2D("stem_planes_split_pads_33_3x3_s2_m16_11x100", 1, 1, 3, 16, 11, 100, 3, 3, 2, 2, 1, 33, 1,
                           33));
    c.push_back(geometry2D("stem_planes_split_pads_70_40_3x3_s2_m16_11x100", 1, 1, 3, 16, 11, 100, 3, 3, 2, 2, 1, 70, 1,
                           40));
    // Groups of 16 output channels in the channel lanes: runs of positions
    // along an output row in tiles of up to 28 (runs of 11, 12, 13, 14, 23,
    // 27, 28, 29, 30 and 56, one and two tiles a run), 1 to 64 input channels
    // a group, dilation 2 at strides 2 and 1; on the pool each thread's rows of every plane (2
    // to 4 planes on 8 threads, rows not a multiple of the threads, a batch
    // of 2), or bands halved over 5 groups and over fewer rows than threads.
    // At stride 1 and dilations 8 and 5, rows of 9 and 11 whose kernel reach
    // leaves vectors of 8 window places with no output, or whose outputs
    // start past lane 0 (the AVX2 positions in the lanes).
    struct LaneCase {
        unsigned batch, group, in, h, w, stride, pad, dilation;
    };
    const LaneCase lane_rows[] = {{1, 2, 16, 21, 115, 2, 1, 1}, {1, 3, 8, 17, 57, 2, 1, 1},
                                  {1, 5, 3, 25, 47, 2, 1, 1},   {1, 2, 1, 19, 59, 2, 0, 1},
                                  {1, 4, 1, 13, 13, 1, 1, 1},   {1, 2, 64, 10, 27, 1, 1, 1},
                                  {2, 2, 16, 28, 28, 2, 1, 1},  {1, 3, 2, 26, 25, 2, 0, 1},
                                  {1, 2, 5, 23, 23, 2, 0, 1},   {1, 3, 2, 17, 28, 2, 2, 2},
                                  {1, 2, 16, 9, 61, 2, 1, 1},   {1, 2, 4, 18, 26, 1, 2, 2},
                                  {1, 2, 3, 9, 9, 1, 8, 8},     {1, 3, 4, 11, 11, 1, 5, 5}};
    for (const LaneCase& q : lane_rows)
        c.push_back(geometry2D("lane_rows_g" + std::to_string(q.group) + "_in" + std::to_string(q.in) + "_s" +
                                   std::to_string(q.stride) + "_p" + std::to_string(q.pad) + "_d" +
                                   std::to_string(q.dilation) + "_batch" + std::to_string(q.batch) + "_" +
                                   std::to_string(q.h) + "x" + std::to_string(q.w),
                               q.batch, q.group, q.in, 16, q.h, q.w, 3, 3, q.stride, q.stride, q.pad, q.pad, q.pad,
                               q.pad, q.dilation, q.dilation));
    // Kernel rows 2 apart, columns 1 apart, at stride 2 on rows of 27: the
    // patches of the edge positions take pad rows above and below and pad
    // columns on both sides.
    c.push_back(geometry2D("lane_rows_g2_in4_s2_p2x1_d2x1_15x53", 1, 2, 4, 16, 15, 53, 3, 3, 2, 2, 2, 1, 2, 1, 2, 1));
    // 1x1 s2 on rows of whole vectors (grouped rows, a window of the even
    // rows' even columns, the next tile's output lines asked for ahead): odd
    // input sizes, top and left pads (rows and columns of zeros), batch 2,
    // and 2 groups; on rows of 29 the panels.
    c.push_back(geometry2D("1x1_s2_rows_m32_in48_63x63", 1, 1, 48, 32, 63, 63, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_rows_m64_in64_pads_batch2_20x47", 2, 1, 64, 64, 20, 47, 1, 1, 2, 2, 1, 1, 0, 0));
    c.push_back(geometry2D("1x1_s2_panels_m32_in48_63x57", 1, 1, 48, 32, 63, 57, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_rows_g2_in8_m8_63x64", 1, 2, 8, 8, 63, 64, 1, 1, 2, 2, 0, 0, 0, 0));
    // Without pads and on even widths, on one thread, the even columns read
    // in place: threes of vectors across row ends, pairs at a band's end
    // (tiles of 6 channels and then of 4, or of 4 alone), odd input rows,
    // batch 2, one row, 64 channels in and out.
    c.push_back(geometry2D("1x1_s2_in_place_m32_in32_20x64", 1, 1, 32, 32, 20, 64, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_in_place_m20_in16_batch2_13x48", 2, 1, 16, 20, 13, 48, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_in_place_m28_in5_batch2_3x80", 2, 1, 5, 28, 3, 80, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_in_place_m8_in3_1x64", 1, 1, 3, 8, 1, 64, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_in_place_m64_in64_8x48", 1, 1, 64, 64, 8, 48, 1, 1, 2, 2, 0, 0, 0, 0));
    // And on rows of part vectors, where the 16 columns of a row's last
    // vector stay inside the plane: rows of 28 in bands of 4 (the last vector
    // spilling into the next row, masked on the image's last row), of 25 in
    // bands of 3 (a last vector of one output), and of 27 from odd input
    // rows, batch 2.
    c.push_back(geometry2D("1x1_s2_in_place_w28_m64_in32_56x56", 1, 1, 32, 64, 56, 56, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_in_place_w25_m20_in64_12x50", 1, 1, 64, 20, 12, 50, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_in_place_w27_m8_in3_batch2_12x53", 2, 1, 3, 8, 12, 53, 1, 1, 2, 2, 0, 0, 0, 0));
    // Heavy weights on planes of a few panels on one thread, each block of
    // a tile's weights over every panel: reductions either side of one and
    // two blocks (1024), a last panel of one position and one of a half, a
    // last tile of 5 rows.
    c.push_back(geometry2D("s2_planes_k1026_m131_pos49", 1, 1, 114, 131, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("1x1_s2_planes_k1023_m130_pos49", 1, 1, 1023, 130, 13, 13, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_planes_k2049_m70_pos36", 1, 1, 2049, 70, 11, 11, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("s2_planes_k2052_m64_pos40", 1, 1, 228, 64, 9, 15, 3, 3, 2, 2, 1, 1, 1, 1));
    // Strided 1x1 of weights over L2 on planes of few panels: on the pool,
    // the panels gathered once, each range's whole channel tiles taken panel
    // by panel, each range then taking the last panel's units of others: a
    // last panel of one half and a last tile of one row, a plane of one panel
    // with pads (bias alone on its first row and column) and a reduction near
    // a whole block, two groups in two images, a last panel of one position,
    // stride 3 with a last tile of 8 rows; 7 panels with tiles that the
    // ranges share evenly (48 on 8, the last of 2 rows) and unevenly (42),
    // the last panel of 18 and of 4 positions; a last panel of 4 positions
    // wholly in the bottom pad (bias alone).
    c.push_back(geometry2D("1x1_s2_channel_runs_m505_k520_17x25", 1, 1, 520, 505, 17, 25, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_channel_runs_m270_k1000_pads_9x11", 1, 1, 1000, 270, 9, 11, 1, 1, 2, 2, 1, 1, 0, 0));
    c.push_back(geometry2D("1x1_s2_channel_runs_g2_m256_k520_batch2_13x13", 2, 2, 520, 256, 13, 13, 1, 1, 2, 2, 0, 0, 0,
                           0));
    c.push_back(geometry2D("1x1_s2_channel_runs_m440_k600_pos65_9x25", 1, 1, 600, 440, 9, 25, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s3_channel_runs_m500_k530_31x31", 1, 1, 530, 500, 31, 31, 1, 1, 3, 3, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_channel_runs_m566_k520_pos210_28x30", 1, 1, 520, 566, 28, 30, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_channel_runs_m500_k530_pos196_27x27", 1, 1, 530, 500, 27, 27, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_channel_runs_m505_k520_pads_15x6", 1, 1, 520, 505, 15, 6, 1, 1, 2, 2, 1, 1, 1, 1));
    // The cases of 5 to 16 panels above without pads (weights over L2, one
    // group) read dense copies on the pool, a range a chunk of channel tiles
    // over every panel; here two images, chunks of 4 and 5 tiles, a last
    // panel of 2.
    c.push_back(
        geometry2D("1x1_s2_dense_chunks_m200_k700_batch2_13x27", 2, 1, 700, 200, 13, 27, 1, 1, 2, 2, 0, 0, 0, 0));
    // So do planes of 4 panels: 49 positions (a last panel of one) and 64
    // in two images; 48 (3 panels) stay gathered.
    c.push_back(geometry2D("1x1_s2_dense_chunks_m300_k500_pos49_13x13", 1, 1, 500, 300, 13, 13, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(
        geometry2D("1x1_s2_dense_chunks_m270_k520_pos64_batch2_16x16", 2, 1, 520, 270, 16, 16, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_s2_gathered_m300_k500_pos48_12x15", 1, 1, 500, 300, 12, 15, 1, 1, 2, 2, 0, 0, 0, 0));
    // One thread takes them on planes of more than 8 panels, in as few
    // chunks as fit L2 (the 196 and 210 positions above in 2): 225
    // positions, a last panel of one, 2 chunks of 17 tiles.
    c.push_back(
        geometry2D("1x1_s2_dense_chunks_m200_k1100_pos225_29x29", 1, 1, 1100, 200, 29, 29, 1, 1, 2, 2, 0, 0, 0, 0));
    // Gathered panels whose units end in a short last round: on the pool
    // those units go in pieces of their channel tiles, after ranges of two
    // units of one panel. A last chunk of 11 tiles in 2 pieces after 48
    // units, with pads; one unit left after 32, a whole chunk of 15 tiles in
    // 3 pieces, on 33 whole panels.
    c.push_back(geometry2D("tail_pieces_3x3_s2_m300_k540_pads_27x27", 1, 1, 60, 300, 27, 27, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("tail_pieces_3x3_s2_m90_k1530_pads_32x66", 1, 1, 170, 90, 32, 66, 3, 3, 2, 2, 1, 1, 1, 1));
    // So do weights of 2^17 floats: 256 -> 512 at stride 2 onto 28x28, 49
    // panels of 86 channel tiles, the one unit left after 48 in 8 pieces.
    c.push_back(geometry2D("tail_pieces_1x1_s2_m512_k256_56x56", 1, 1, 256, 512, 56, 56, 1, 1, 2, 2, 0, 0, 0, 0));
    // And on the pool, in each thread's run of rows (30 rows on 8 threads:
    // runs of 3 and 4, two images).
    c.push_back(geometry2D("1x1_s2_in_place_pool_m40_in32_batch2_60x80", 2, 1, 32, 40, 60, 80, 1, 1, 2, 2, 0, 0, 0, 0));
    // Grouped 3x3 s2 on output rows under 24 wide: the rows (16 input
    // channels a group or fewer) on the pool, and in flat rows on one thread
    // (rows of 14 and 13 at pitches of 15 and 14), else the panels; rows of
    // 14, 13 and 3 (one partial vector), uneven pads, batch 2; dilation 2
    // (a reach of 2 columns in flat rows of 13).
    c.push_back(geometry2D("groups_s2_narrow_g10_in16_m16_28x28", 1, 10, 16, 16, 28, 28, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s2_narrow_g6_in16_m12_27x25_pads", 1, 6, 16, 12, 27, 25, 3, 3, 2, 2, 0, 1, 2, 1));
    c.push_back(geometry2D("groups_s2_narrow_g64_in16_m16_6x6_batch2", 2, 64, 16, 16, 6, 6, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s2_d2_flat_g3_in8_m8_25x25", 1, 3, 8, 8, 25, 25, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    // Grouped rows in tall bands (3 of 17, 17 and 16 rows of 61 outputs on
    // one thread), every channel tile over a few vectors before the next:
    // tiles of vectors that cross rows at the bands' edges.
    c.push_back(geometry2D("groups_s2_tall_bands_g2_in16_m16_99x121", 1, 2, 16, 16, 99, 121, 3, 3, 2, 2, 1, 1, 1, 1));
    // 16 output channels a group on rows of 24 or more, one thread: the
    // channels in the lanes, inputs read in place but at the pads (patches):
    // two bands of 8 and 7 rows of 26 (a last block of 6 positions), batch 2;
    // uneven pads with windows past the right edge; dilation 2 and a 5x5
    // kernel (patches column by column); no bias; one row a band (rows of
    // 400 outputs).
    c.push_back(geometry2D("groups_s2_lanes_g2_in16_m16_batch2_30x52", 2, 2, 16, 16, 30, 52, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s2_lanes_pads_g3_in5_m16_27x51", 1, 3, 5, 16, 27, 51, 3, 3, 2, 2, 0, 1, 2, 1));
    c.push_back(geometry2D("groups_s2_lanes_d2_g2_in3_m16_31x61", 1, 2, 3, 16, 31, 61, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("groups_s2_lanes_5x5_g2_in4_m16_20x50", 1, 2, 4, 16, 20, 50, 5, 5, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("groups_s2_lanes_no_bias_g4_in2_m16_9x49", 1, 4, 2, 16, 9, 49, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1,
                           false));
    c.push_back(geometry2D("groups_s2_lanes_one_row_bands_g2_in2_m16_5x800", 1, 2, 2, 16, 5, 800, 3, 3, 2, 2, 1, 1, 1,
                           1));
    // And at stride 1 on rows of 9 to 28 that are no whole number of
    // vectors, over a zero-padded window of each band's input rows: one band
    // of 14x14, of 30 rows of 14 in two images and of 28x28 on one thread
    // (bands of rows on the pool), two of 10 rows of 20 under a window of 160
    // channels, uneven pads, dilation 2, a 5x5 kernel, rows of 9 without a
    // bias.
    c.push_back(geometry2D("groups_s1_lanes_g10_in16_m16_14x14", 1, 10, 16, 16, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1));
    // The groups left over on the pool in parts of even vectors that cut
    // rows: 10 groups of 14x13 (rows of 15 places, parts from inside a row)
    // and 13x11 (of 13), at stride 2 on 13x13 (phase rows of 14).
    c.push_back(geometry2D("groups_s1_lanes_parts_g10_in16_m16_14x13", 1, 10, 16, 16, 14, 13, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_parts_g10_in16_m16_13x11", 1, 10, 16, 16, 13, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s2_lanes_parts_g10_in16_m16_25x25", 1, 10, 16, 16, 25, 25, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_bands_g2_in16_m16_batch2_30x14", 2, 2, 16, 16, 30, 14, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_bands_g4_in16_m16_28x28", 1, 4, 16, 16, 28, 28, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_bands_g2_in160_m16_20x20", 1, 2, 160, 16, 20, 20, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_pads_g3_in5_m16_9x11", 1, 3, 5, 16, 9, 11, 3, 3, 1, 1, 0, 1, 2, 1));
    // Window rows sharing their pads with the next row: more pads left than
    // right (rows of the input and its left pads), and pads past the kernel
    // on both sides (rows of the outputs alone).
    c.push_back(geometry2D("groups_s1_lanes_left_pads_g2_in4_m16_10x13", 1, 2, 4, 16, 10, 13, 3, 3, 1, 1, 1, 2, 1, 0));
    c.push_back(geometry2D("groups_s1_lanes_pads_past_kernel_g2_in3_m16_9x7", 1, 2, 3, 16, 9, 7, 3, 3, 1, 1, 1, 4, 1, 3));
    c.push_back(geometry2D("groups_s1_lanes_d2_g2_in3_m16_13x13", 1, 2, 3, 16, 13, 13, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("groups_s1_lanes_5x5_g2_in4_m16_10x12", 1, 2, 4, 16, 10, 12, 5, 5, 1, 1, 2, 2, 2, 2));
    c.push_back(geometry2D("groups_s1_lanes_no_bias_g4_in2_m16_6x9", 1, 4, 2, 16, 6, 9, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1,
                           false));
    // Window rows past 8 steps of 16 (dilation 60: rows of 131 floats).
    c.push_back(geometry2D("groups_s1_lanes_d60_wide_window_g2_in3_m16_9x11", 1, 2, 3, 16, 9, 11, 3, 3, 1, 1, 60, 60,
                           60, 60, 60, 60));
    // Channel-lane runs either side of a tile of 6 (AVX2) and of 12 (AVX-512)
    // positions: bands of 11 and 24 positions, of 13 and 25 (a last run
    // split in two), and edge and inside runs of 26-wide rows at stride 2.
    c.push_back(geometry2D("groups_s1_lanes_runs_g2_in5_m16_1x11", 1, 2, 5, 16, 1, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_runs_g2_in4_m16_batch2_2x12", 2, 2, 4, 16, 2, 12, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_runs_g2_in3_m16_1x13", 1, 2, 3, 16, 1, 13, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s1_lanes_runs_g3_in2_m16_1x25", 1, 3, 2, 16, 1, 25, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s2_lanes_runs_g2_in3_m16_5x51", 1, 2, 3, 16, 5, 51, 3, 3, 2, 2, 1, 1, 1, 1));
    // So do rows of 9 to 14 at stride 2 (with groups_s2_narrow_g10 above):
    // uneven pads, rows of 10.
    c.push_back(geometry2D("groups_s2_lanes_window_pads_g3_in5_m16_21x19", 1, 3, 5, 16, 21, 19, 3, 3, 2, 2, 0, 1, 2, 1));
    // And rows of 7, with and without uneven pads.
    c.push_back(geometry2D("groups_s2_lanes_window_g3_in16_m16_14x14", 1, 3, 16, 16, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("groups_s2_lanes_window_pads_g2_in5_m16_13x13", 1, 2, 5, 16, 13, 13, 3, 3, 2, 2, 0, 1, 2, 1));
    // Weights over L2 and reductions over a whole panel on planes of many
    // panels: on the pool, units of spans of panels, uneven spans, channel
    // chunks, a last panel of one position (513), a last tile of one channel
    // (97), dilations 2 and 3.
    c.push_back(geometry2D("d2_m50_k2700_spans_25x23", 1, 1, 300, 50, 25, 23, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("d3_m97_k2700_spans_pos513", 1, 1, 300, 97, 27, 19, 3, 3, 1, 1, 3, 3, 3, 3, 3, 3));
    // And spans of two groups in two images, a plane of 5 panels in two
    // spans, blocks of the reduction cutting a channel's window.
    c.push_back(geometry2D("spans_g2_m100_k2250_batch2_13x11", 2, 2, 250, 100, 13, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    // Panels whose first or last window rows or columns read pads alone,
    // and leave them out: dilations 2 to 5, 7x1 and 1x3 kernels, stride 2,
    // panels of pads alone (bias only), blocks of the reduction that start
    // inside a window (2610 = 290 x 9, blocks of 256) on spans of panels in
    // channel chunks, two images and a last tile of 2 rows.
    c.push_back(geometry2D("taps_d4_pads_m20_k72_12x11", 1, 1, 8, 20, 12, 11, 3, 3, 1, 1, 4, 4, 4, 4, 4, 4));
    c.push_back(geometry2D("taps_7x1_m12_k35_17x17", 1, 1, 5, 12, 17, 17, 7, 1, 1, 1, 3, 0, 3, 0));
    c.push_back(geometry2D("taps_1x3_d5_one_tap_m9_k12_6x4", 1, 1, 4, 9, 6, 4, 1, 3, 1, 1, 0, 5, 0, 5, 1, 5));
    c.push_back(geometry2D("taps_s2_d3_m16_k90_19x23", 1, 1, 10, 16, 19, 23, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3));
    c.push_back(geometry2D("taps_pads_only_m10_k18_4x4", 1, 1, 2, 10, 4, 4, 3, 3, 1, 1, 5, 5, 5, 5));
    // The same on planes smaller than the dilated window, heavy enough for
    // the pool's forms at 8 threads: spans of panels whose first panel reads
    // pads alone and whose others lack first or last window rows and columns
    // (dilation 2, uneven pads of 2 to 8, a last half panel), a plane of one
    // panel whose positions read only the window's centre (dilation 4, pads
    // 4; runs of channel tiles), that strided on panels the pool shares
    // (dilation 3, pads 3), and strided spans in channel chunks whose last
    // panel lacks the last window row (dilation 4, pads 4).
    c.push_back(geometry2D("taps_d2_spans_pads_only_panel_m61_k2160_4x3", 1, 1, 240, 61, 4, 3, 3, 3, 1, 1, 8, 4, 2, 5, 2,
                           2));
    c.push_back(geometry2D("taps_d4_centre_only_m120_k1152_3x3", 1, 1, 128, 120, 3, 3, 3, 3, 1, 1, 4, 4, 4, 4, 4, 4));
    c.push_back(geometry2D("taps_s2_d3_shared_centre_only_m40_k6912_3x3", 1, 1, 768, 40, 3, 3, 3, 3, 2, 2, 3, 3, 3, 3, 3,
                           3));
    c.push_back(geometry2D("taps_s2_d4_spans_m61_k2160_13x11", 1, 1, 240, 61, 13, 11, 3, 3, 2, 2, 4, 4, 4, 4, 4, 4));
    // Halves of positions over several output rows, each row's run read
    // with masked loads merged into its lanes (too many runs gather): 1x7
    // with pads at every run's ends on rows of 17 (on the pool, panels
    // shared), 7x1 of dilation 2 in two images, rows of 5 (four runs a half)
    // and of 3 (gathered) with uneven pads, stride 2 on rows of 9 and 5 with
    // dilation 2 and uneven pads, blocks of the reduction cutting a channel.
    c.push_back(geometry2D("runs_1x7_m24_k280_17x17", 1, 1, 40, 24, 17, 17, 1, 7, 1, 1, 0, 3, 0, 3));
    c.push_back(geometry2D("runs_7x1_d2_m20_k63_batch2_13x19", 2, 1, 9, 20, 13, 19, 7, 1, 1, 1, 6, 0, 6, 0, 2, 1));
    c.push_back(geometry2D("runs_w5_3x3_pads_m12_k54_11x5", 1, 1, 6, 12, 11, 5, 3, 3, 1, 1, 1, 2, 1, 0));
    c.push_back(geometry2D("runs_w3_gathered_m12_k45_10x3", 1, 1, 5, 12, 10, 3, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("runs_s2_d2_m40_k270_pads_19x19", 1, 1, 30, 40, 19, 19, 3, 3, 2, 2, 0, 1, 2, 1, 2, 2));
    c.push_back(geometry2D("runs_s2_w5_m16_k72_10x10", 1, 1, 8, 16, 10, 10, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("taps_shared_panels_d2_m48_k900_8x8", 1, 1, 100, 48, 8, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    // Kernels of several taps on planes of few panels: on the pool, units of
    // one channel tile in a range of even work a thread, each panel's run of
    // tiles over one gather: ranges across groups and a last panel of one
    // position, across images with a last tile of one row, and a last panel
    // of one half on a prime width.
    c.push_back(geometry2D("tile_runs_1x7_g2_m100_k280_17x17", 1, 2, 40, 100, 17, 17, 1, 7, 1, 1, 0, 3, 0, 3));
    c.push_back(geometry2D("tile_runs_7x1_d2_m37_k63_batch2_13x19", 2, 1, 9, 37, 13, 19, 7, 1, 1, 1, 6, 0, 6, 0, 2, 1));
    c.push_back(geometry2D("tile_runs_3x3_m29_k279_11x13", 1, 1, 31, 29, 11, 13, 3, 3, 1, 1, 1, 1, 1, 1));
    // Runs over several blocks of the reduction, each tile's sums kept
    // between them (1029 and 8204 indices), and last panels of one position
    // summed with the channels in the lanes: 1x7 on 17x17 (289 = 9 x 32 + 1)
    // with uneven pads and a last tile of one row, 7x1 on 3x11 (33) with pads
    // of 2 and 4, 1x7 on one row of 31 (a lone partial panel), two images
    // without a bias, and a reduction past what one position's inputs may
    // hold.
    c.push_back(geometry2D("tile_runs_1x7_m26_k1029_17x17", 1, 1, 147, 26, 17, 17, 1, 7, 1, 1, 0, 3, 0, 3));
    c.push_back(geometry2D("tile_runs_1x7_m37_k560_pads_17x17", 1, 1, 80, 37, 17, 17, 1, 7, 1, 1, 0, 2, 0, 4));
    c.push_back(geometry2D("tile_runs_7x1_m40_k840_pads_3x11", 1, 1, 120, 40, 3, 11, 7, 1, 1, 1, 2, 0, 4, 0));
    c.push_back(geometry2D("tile_runs_1x7_m50_k700_1x31", 1, 1, 100, 50, 1, 31, 1, 7, 1, 1, 0, 4, 0, 2));
    c.push_back(geometry2D("tile_runs_7x1_m24_k280_batch2_no_bias_17x17", 2, 1, 40, 24, 17, 17, 7, 1, 1, 1, 3, 0, 3,
                           0, 1, 1, false));
    c.push_back(geometry2D("tile_runs_1x7_m13_k8204_pos33", 1, 1, 1172, 13, 3, 11, 1, 7, 1, 1, 0, 3, 0, 3));
    // A last panel of one position under many channel tiles (34): a range
    // done with its own takes more of them than the 8 a range's scratch
    // sums at once.
    c.push_back(geometry2D("tile_runs_1x7_m200_k280_17x17", 1, 1, 40, 200, 17, 17, 1, 7, 1, 1, 0, 3, 0, 3));
    // Panels past a whole reduction (2560) on few panels, shared by the
    // pool: pads left out, and a last panel of one position.
    c.push_back(geometry2D("taps_shared_panels_d2_m48_k2700_8x8", 1, 1, 300, 48, 8, 8, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("shared_panels_s2_m30_k2880_pos49", 1, 1, 320, 30, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    // Heavier weights on planes of few panels: on the pool, spans of panels
    // in channel chunks read panels gathered once, pads left out, blocks of
    // the reduction, a last panel of one position, a last tile of 4 rows,
    // and two images of two panels each.
    c.push_back(geometry2D("plane_shared_s2_m100_k2880_pos49", 1, 1, 320, 100, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("plane_shared_s2_m100_k2880_pos25_batch2", 2, 1, 320, 100, 10, 10, 3, 3, 2, 2, 1, 1, 1, 1));
    // 1x1 read in place under heavy weights on planes of a few rounds of
    // units: on the pool, halved channel chunks, a range a unit, a last tile
    // of 2 rows, one and two images.
    c.push_back(geometry2D("1x1_in_place_rounds_m602_k300_12x12", 1, 1, 300, 602, 12, 12, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_in_place_rounds_m602_k300_batch2", 2, 1, 300, 602, 12, 12, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("taps_d4_m104_k2610_blocks_batch2", 2, 1, 290, 104, 17, 15, 3, 3, 1, 1, 4, 4, 4, 4, 4, 4));
    // Sums kept in the output rows between the middle blocks of a reduction
    // (tiles of 4, 8 and 12 rows; the others through the register tile's
    // scratch): last tiles of 9 and 11 rows, last panels of one half, on
    // spans and on panels of their own, two images.
    c.push_back(geometry2D("on_rows_m57_k2700_spans_13x15", 1, 1, 300, 57, 13, 15, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("on_rows_m47_k2880_spans_batch2_11x13", 2, 1, 320, 47, 11, 13, 3, 3, 1, 1, 1, 1, 1, 1));
    // Planes of as many whole panels a thread at 8 threads, one span a range:
    // a last half panel shared out by channel tiles, fewer tiles than ranges
    // (some take none of it), a last tile of one row; one panel a range and
    // no partial panel (dilation 4, first and last panels without their
    // first or last window rows); a last panel of one position is d3 above.
    c.push_back(geometry2D("slots_d2_m61_k2160_tail_half_16x17", 1, 1, 240, 61, 16, 17, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("slots_d4_m61_k2160_16x16", 1, 1, 240, 61, 16, 16, 3, 3, 1, 1, 4, 4, 4, 4, 4, 4));
    // Gathered panels in channel chunks on the pool, a range's units of one
    // position tile over one gather: ranges of two chunks of a tile (a last
    // tile of 4 positions), ranges of 3 and 4 units across tiles and images,
    // a 3x3 with pads at both edges (a last tile of 6), and panels of one
    // tile a plane over blocks of a reduction past a whole gather, which
    // each unit gathers again.
    c.push_back(geometry2D("chunk_runs_1x1_s2_m300_k200_28x28", 1, 1, 200, 300, 28, 28, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("chunk_runs_1x1_s2_m300_k20_batch2_28x28", 2, 1, 20, 300, 28, 28, 1, 1, 2, 2, 0, 0, 0, 0));
    c.push_back(geometry2D("chunk_runs_3x3_s2_m300_k216_27x25", 1, 1, 24, 300, 27, 25, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("chunk_runs_blocks_m400_k2700_batch5_8x8", 5, 1, 300, 400, 8, 8, 3, 3, 2, 2, 1, 1, 1, 1));
    // Bands split unevenly on the pool, in parts of even positions, each
    // part's window of its own rows: 2 parts of 7x7 and 4 of 14x13 and
    // 14x15 (parts cutting rows, a last chunk of channels part full, ranges
    // of whole parts and ranges across them), dilation 2, strides 1x2 and
    // 3, uneven pads, 8 parts of 28x28 and 20x29 (windows of more rows than
    // a band's); even bands of 7x7, and 8 parts of 14x2 whose windows would
    // pass twice a band's rows (the bands kept).
    c.push_back(geometry2D("parts_m500_in16_7x7", 1, 1, 16, 500, 13, 14, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_d2_m512_in16_7x7", 1, 1, 16, 512, 13, 13, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2));
    c.push_back(geometry2D("parts_s1x2_m512_in16_7x7", 1, 1, 16, 512, 7, 14, 3, 3, 1, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_s3_m512_in16_7x7", 1, 1, 16, 512, 20, 20, 3, 3, 3, 3, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_pads_0_1_m512_in20_7x7", 1, 1, 20, 512, 15, 14, 3, 3, 2, 2, 0, 1, 1, 0));
    c.push_back(geometry2D("parts_m250_in24_14x13", 1, 1, 24, 250, 27, 25, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_m256_in40_14x15", 1, 1, 40, 256, 28, 29, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_m128_in64_7x7", 1, 1, 64, 128, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_m128_in16_28x28", 1, 1, 16, 128, 56, 56, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_m120_in16_20x29", 1, 1, 16, 120, 39, 57, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("parts_m128_in64_14x2", 1, 1, 64, 128, 27, 3, 3, 3, 2, 2, 1, 1, 1, 1));
    return c;
}

TEST_P(Im2ColStridedMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    ConvData d(g, 13, false);
    auto kernel = make2D(m, instance, g);
    ASSERT_TRUE(kernel);
    expectNear(g, directConvolution(g, d), run(kernel, instance, g, d));
    auto fused = make2D(m, instance, g);
    fused->set_activation(create_relu(instance));
    expectNear(g, directConvolution(g, d, true), run(fused, instance, g, d));
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColStridedMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(stridedCases())),
                         threadsName);

// The chain's Add and clamp on strided 1x1 kernels, which the members take
// on a pool as their last sums go out: the sums and the clamped sums carry
// the bits of the unfused output plus the skip, clamped as the Clip does,
// and the output keeps its bits; with own off the target over the output
// holds them alone; the skip as either operand; the output and sums read
// by nobody after (which claimed panels on planes of whole lines stream).
// A member that declines writes the output alone. Claimed panels on 28x28
// (whole lines, 25 panels), 16x17 (whole lines, a last half panel, a last
// tile of 5 rows), 14x14 (rows off the lines) and two images of 16x16; the
// points form on 7x7. Dense copies taken in chunks of channel tiles on the
// pool, on planes whose last panel is partial: 14x14 (a last panel of 4
// positions), 7x7 (of one), 11x11 (of 9), two images of 9x9, and 10x10 over
// blocks of a reduction longer than a whole copied panel.
TEST(Im2ColResidual, SumsAndClampedSumsCarryTheBitsOfTheUnfusedAddAndClamp) {
    using Form = ResidualForm;
    const Form forms[] = {{"sums_clamped", true, true, false, false, false},
                          {"clamped", false, true, false, false, false},
                          {"clamped_over_output", false, true, true, false, false},
                          {"skip_first_sums_clamped", true, true, false, true, false},
                          {"unread_sums_clamped", true, true, false, false, true},
                          {"unread_clamped", false, true, false, false, true},
                          {"unread_skip_first_sums", true, false, false, true, true}};
    const float lower = -0.25f, upper = 0.5f;
    size_t applied = 0;
    for (const ConvGeometry& g :
         {geometry2D("res_claims_m128_k64_56x56", 1, 1, 64, 128, 56, 56, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_claims_m77_k64_32x34", 1, 1, 64, 77, 32, 34, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_claims_m100_k96_27x27", 1, 1, 96, 100, 27, 27, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_claims_m80_k48_batch2_32x32", 2, 1, 48, 80, 32, 32, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_points_m200_k256_14x14", 1, 1, 256, 200, 14, 14, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_dense_m300_k512_28x28", 1, 1, 512, 300, 28, 28, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_dense_m320_k448_14x14", 1, 1, 448, 320, 14, 14, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_dense_m260_k520_21x21", 1, 1, 520, 260, 21, 21, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_dense_m300_k512_batch2_17x17", 2, 1, 512, 300, 17, 17, 1, 1, 2, 2, 0, 0, 0, 0),
          geometry2D("res_dense_m136_k2064_19x19", 1, 1, 2064, 136, 19, 19, 1, 1, 2, 2, 0, 0, 0, 0)}) {
        ConvData d(g, 29, false);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
        const size_t n = g.out_shape().len();
        std::vector<float> skip(n);
        for (float& v : skip) v = spread(rng);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 8}) {
                auto instance = instanceWithThreads(threads);
                auto probe = make2D(m, instance, g);
                ASSERT_TRUE(probe);
                const std::vector<float> unfused = run(probe, instance, g, d);
                expectNear(g, directConvolution(g, d), unfused);
                for (const Form& f : forms) {
                    SCOPED_TRACE(std::string(m.name) + " " + g.name + " " + f.name + " " + std::to_string(threads) +
                                 " threads");
                    auto kernel = make2D(m, instance, g);
                    kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                    if (g.bias) kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
                    Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                    ResidualTargets targets(g.out_shape(), skip, instance);
                    Tensor &out = targets.out, &sums = targets.sums, &clamped = targets.clamped;
                    OutputResidual residual = targets.residual(f, lower, upper);
                    const bool takes = kernel->takes_output_residual(g.out_shape());
                    kernel->set_output_residual(takes ? &residual : nullptr);
                    kernel->compute(out, in);
                    // The AVX2 member takes it on the dense planes on the pool.
                    const bool owed = threads > 1 && std::string(m.name) == "avx2" &&
                                      std::string(g.name).rfind("res_dense", 0) == 0;
                    if (!takes || !kernel->applied_output_residual()) {
                        EXPECT_FALSE(owed) << "declined";
                        expectResidualDeclined(out.data.get(), sums.data.get(), clamped.data.get(), unfused);
                        continue;
                    }
                    ++applied;
                    expectResidualApplied(f, out.data.get(), sums.data.get(), clamped.data.get(), unfused, skip, lower,
                                          upper);
                }
            }
        }
    }
    if (Util::CPUInfo::getInstance().avx512) EXPECT_GT(applied, 0u);
}

// Stems past the streaming size whose output a window reads next keep it in
// the caches on one thread: plane by plane on whole lines and off them, and
// turned (7x7; also with a last block of 8 channels over rows of 116 outputs),
// bare and under a ReLU, with the bits of the streamed output.
TEST(Im2ColStemOutput, KeptForAWindowReaderGivesTheBitsOfTheStreamedOutput) {
    for (const ConvGeometry& g :
         {geometry2D("planes_m64_192x192", 1, 1, 3, 64, 192, 192, 3, 3, 2, 2, 1, 1, 1, 1),
          geometry2D("planes_m64_190x190", 1, 1, 3, 64, 190, 190, 3, 3, 2, 2, 1, 1, 1, 1),
          geometry2D("turned_7x7_m64_190x190", 1, 1, 3, 64, 190, 190, 7, 7, 2, 2, 3, 3, 3, 3),
          geometry2D("turned_7x7_m40_232x232", 1, 1, 3, 40, 232, 232, 7, 7, 2, 2, 3, 3, 3, 3)}) {
        ConvData d(g, 19, false);
        auto instance = instanceWithThreads(1);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (bool relu : {false, true}) {
                SCOPED_TRACE(std::string(m.name) + " " + g.name + (relu ? " relu" : ""));
                std::vector<float> got[2];
                for (int kept = 0; kept < 2; ++kept) {
                    auto kernel = make2D(m, instance, g);
                    ASSERT_TRUE(kernel);
                    if (relu) kernel->set_activation(create_relu(instance));
                    kernel->set_output_read_next(kept == 1);
                    got[kept] = run(kernel, instance, g, d);
                }
                expectNear(g, directConvolution(g, d, relu), got[1]);
                ASSERT_EQ(got[0].size(), got[1].size());
                EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
            }
        }
    }
}

// Windows of the stems on the pool, which each thread keeps from layer to
// layer: stems of small, wide and small windows again, 7x7 and 3x3, with a
// strided kernel (windows in the layer scratch) between them, on one pool of
// 8 threads, each against the direct convolution, so a window shared across
// threads or left holding the last layer's rows in its pads shows.
TEST(Im2ColPoolWindows, ServeLayersOfEveryWindowSizeInTurn) {
    const ConvGeometry shapes[] = {
        geometry2D("stem_7x7_s2_m64_61x59", 1, 1, 3, 64, 61, 59, 7, 7, 2, 2, 3, 3, 3, 3),
        geometry2D("s2_m64_in32_28x28", 1, 1, 32, 64, 28, 28, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("stem_7x7_s2_m64_41x251_pads_2_3", 1, 1, 3, 64, 41, 251, 7, 7, 2, 2, 2, 3, 3, 2),
        geometry2D("stem_3x3_s2_m32_in4_97x95", 1, 1, 4, 32, 97, 95, 3, 3, 2, 2, 1, 1, 1, 1),
    };
    auto instance = instanceWithThreads(8);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int round = 0; round < 2; ++round)
            for (const ConvGeometry& g : shapes) {
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " round " + std::to_string(round));
                ConvData d(g, 23 + round, false);
                auto kernel = make2D(m, instance, g);
                ASSERT_TRUE(kernel);
                expectNear(g, directConvolution(g, d), run(kernel, instance, g, d));
            }
    }
}

// Planes ending in a panel of a few positions, which the AVX-512 member sums
// with the channels in the lanes, three channel tiles by nine positions a
// pass, off tile runs: 9 positions (a 1x1 on 13x13, 9 and 11 channel tiles,
// the last pass of one, two or three tiles; two groups), 3 and 4 (3x3 with
// pads, at stride 1 and 2), 9 in two images without a bias, a
// reduction of 910 (whose nine positions' inputs just fit the scratch) and
// one of 911 (which keeps the panel), and 10 positions (one past the form).
std::vector<ConvGeometry> fewPositionCases() {
    std::vector<ConvGeometry> c;
    c.push_back(geometry2D("pos9_1x1_m100_k512_13x13", 1, 1, 512, 100, 13, 13, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("pos9_1x1_m130_k64_13x13", 1, 1, 64, 130, 13, 13, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("pos9_1x1_g2_m47_k40_13x13", 1, 2, 40, 47, 13, 13, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("pos3_3x3_pads_m37_k360_5x7", 1, 1, 40, 37, 5, 7, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("pos4_3x3_s2_m50_k270_11x11", 1, 1, 30, 50, 11, 11, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("pos9_1x1_m40_k300_batch2_no_bias_13x13", 2, 1, 300, 40, 13, 13, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1,
                           false));
    c.push_back(geometry2D("pos9_1x1_m36_k910_13x13", 1, 1, 910, 36, 13, 13, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("pos9_1x1_m36_k911_13x13", 1, 1, 911, 36, 13, 13, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("pos10_1x1_m40_k70_6x7", 1, 1, 70, 40, 6, 7, 1, 1, 1, 1, 0, 0, 0, 0));
    return c;
}

INSTANTIATE_TEST_SUITE_P(FewPositions, Im2ColStridedMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(fewPositionCases())),
                         threadsName);

// A fused Clip, which the AVX2 panels apply in registers as the last block's
// sums go to the output: bounds that cut both ends and bounds given the wrong
// way round (every output the upper one), on 1x1 and 3x3 panels, a last
// channel tile of 1 to 5 rows, partial panels, blocks of the reduction
// (over 2688) and batches. The outputs lie within the rounding of the
// clamped double sums, and carry the bits of the unfused outputs clamped as
// the kernel clamps, MIN(MAX(x, lower), upper).
class Im2ColClampMember : public ThreadsNanBlocks {};

std::vector<ConvGeometry> clampCases() {
    std::vector<ConvGeometry> c;
    c.push_back(geometry2D("1x1_m13_k64_pos50", 1, 1, 64, 13, 5, 10, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("1x1_m23_k24_pos97_batch2", 2, 1, 24, 23, 1, 97, 1, 1, 1, 1, 0, 0, 0, 0));
    c.push_back(geometry2D("3x3_s2_m9_k261_15x17", 1, 1, 29, 9, 15, 17, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("3x3_m16_k2700_blocks_9x7", 1, 1, 300, 16, 9, 7, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("1x1_s2_m20_k40_no_bias", 1, 1, 40, 20, 23, 21, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1, false));
    // Output rows in the lanes: a strided stem and a grouped 3x3, on rows
    // with a partial last vector and on rows of whole vectors (clamped in
    // registers on the way to the output), and on rows of 7 taken as one run
    // of the plane (its last output alone).
    c.push_back(geometry2D("rows_stem_3x3_s2_m16_k27_13x53", 1, 1, 3, 16, 13, 53, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_3x3_g2_m8_k36_9x11", 1, 2, 4, 8, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_3x3_g2_m8_k36_9x16", 1, 2, 4, 8, 9, 16, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_3x3_g2_m8_k36_7x7", 1, 2, 4, 8, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("rows_1x1_s2_in_place_m20_k8_10x48", 1, 1, 8, 20, 10, 48, 1, 1, 2, 2, 0, 0, 0, 0));
    // A stem plane by plane: stride 1, a channel tile of 5 after one of 8.
    c.push_back(geometry2D("planes_stem_3x3_m13_k27_11x40", 1, 1, 3, 13, 11, 40, 3, 3, 1, 1, 1, 1, 1, 1));
    // Channels in the lanes: clamped on the way into the planes.
    c.push_back(geometry2D("lanes_3x3_s2_g2_m16_k36_11x50", 1, 2, 4, 16, 11, 50, 3, 3, 2, 2, 1, 1, 1, 1));
    c.push_back(geometry2D("lanes_3x3_g2_m16_k36_9x9", 1, 2, 4, 16, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1));
    c.push_back(geometry2D("lanes_3x3_s2_g2_m16_k36_19x21", 1, 2, 4, 16, 19, 21, 3, 3, 2, 2, 1, 1, 1, 1));
    return c;
}

TEST_P(Im2ColClampMember, MatchesClampedDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    ConvData d(g, 17, false);
    const Reference plain = directConvolution(g, d);
    const std::vector<float> unfused = run(make2D(m, instance, g), instance, g, d);
    // No upper bound over lower bounds that are numbers, which the stems
    // take as the MAX alone, and over NaN, whose clamp makes every output the
    // upper bound (the MAX alone would leave NaN; no double sum to compare).
    const float inf = std::numeric_limits<float>::infinity();
    const float bounds[][2] = {{-0.25f, 0.5f}, {0.5f, -0.25f}, {0.0f, inf}, {-0.25f, inf},
                               {std::numeric_limits<float>::quiet_NaN(), inf}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(std::to_string(b[0]) + " .. " + std::to_string(b[1]));
        auto kernel = make2D(m, instance, g);
        kernel->set_activation(Util::CPUInfo::getInstance().avx2 ? create_clip_avx2(b[0], b[1])
                                                                 : create_clip_nosimd(b[0], b[1]));
        const std::vector<float> got = run(kernel, instance, g, d);
        Reference ref = plain;
        for (double& v : ref.value) v = std::min(std::max(v, double(b[0])), double(b[1]));
        if (!std::isnan(b[0])) expectNear(g, ref, got);
        ASSERT_EQ(got.size(), unfused.size());
        EXPECT_EQ(clampedBitsDiffer(unfused, got, b[0], b[1]), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColClampMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(clampCases())),
                         threadsName);

// On small integers every sum is exact, so whatever the order of additions
// the members that run agree bit for bit; the 2-D geometries also run through
// the N-D kernels.
TEST(Im2ColMembers, SmallIntegersGiveTheSameBitsInEveryMember) {
    auto instance = instanceWithThreads(3);
    std::vector<ConvGeometry> all = cases2D();
    for (const ConvGeometry& g : casesND()) all.push_back(g);
    for (const ConvGeometry& g : all) {
        ConvData d(g, 5, true);
        const Reference ref = directConvolution(g, d);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            std::vector<std::vector<float>> outputs;
            if (g.nd() == 2 && g.trailing_ones == 0) outputs.push_back(run(make2D(m, instance, g), instance, g, d));
            outputs.push_back(run(makeND(m, instance, g), instance, g, d));
            for (const std::vector<float>& out : outputs) {
                for (size_t i = 0; i < out.size(); ++i) {
                    if (out[i] != float(ref.value[i])) {
                        ADD_FAILURE() << m.name << " " << g.name << " output " << i << ": " << out[i] << " vs "
                                      << ref.value[i];
                        break;
                    }
                }
            }
        }
    }
}

// The products of one output in reduction order: input times weight, the
// input 0 where the tap lies in the padding.
std::vector<std::pair<float, float>> products(const ConvGeometry& g, const ConvData& d, size_t out_index) {
    const unsigned nd = g.nd();
    const std::vector<unsigned> out_sizes = g.out_sizes();
    const unsigned out_volume = g.out_volume(), in_volume = g.in_volume();
    const unsigned op = unsigned(out_index % out_volume), oc = unsigned(out_index / out_volume % g.out_channels());
    const unsigned n = unsigned(out_index / out_volume / g.out_channels()), grp = oc / g.out_per_group;
    std::vector<unsigned> o(nd), t(nd);
    unsigned rest = op;
    for (int a = int(nd) - 1; a >= 0; --a) {
        o[a] = rest % out_sizes[a];
        rest /= out_sizes[a];
    }
    std::vector<std::pair<float, float>> p;
    for (unsigned ci = 0; ci < g.in_per_group; ++ci) {
        for (unsigned tp = 0; tp < g.kernel_volume(); ++tp) {
            unsigned trest = tp;
            for (int a = int(nd) - 1; a >= 0; --a) {
                t[a] = trest % g.kernel[a];
                trest /= g.kernel[a];
            }
            int64_t at = 0;
            bool inside = true;
            for (unsigned a = 0; a < nd; ++a) {
                const int64_t x = int64_t(o[a]) * g.stride[a] - g.pad_begin[a] + int64_t(t[a]) * g.dilation[a];
                inside = inside && x >= 0 && x < g.in_sizes[a];
                at = at * g.in_sizes[a] + x;
            }
            const float x =
                inside ? d.input[(size_t(n) * g.in_channels() + grp * g.in_per_group + ci) * in_volume + size_t(at)]
                       : 0.0f;
            p.emplace_back(x, d.weight[(size_t(oc) * g.in_per_group + ci) * g.kernel_volume() + tp]);
        }
    }
    return p;
}

// Each member's order of additions, written out in scalars: portable and
// SSE2 round each product; AVX2 fuses one ascending chain for the channels of
// full weight blocks and two chains (even and odd indices) for the others;
// AVX-512 keeps the even and odd chains for every channel and fuses an odd
// last index after adding them (full blocks) or into the even chain (others).
// The 2-D kernels of AVX-512 and AVX2 for 8 or more channels per group, and
// AVX-512's grouped kernels of 4, fuse one ascending chain for every channel.
float emulated(const char* member, bool full_block, const std::vector<std::pair<float, float>>& p,
               bool one_chain = false) {
    const std::string m = member;
    const size_t K = p.size();
    if (one_chain) {
        float s = 0.0f;
        for (const auto& xw : p) s = tovra_test::exactFma(xw.first, xw.second, s);
        return s;
    }
    if (m == "nosimd" || m == "sse2") {
        float s = 0.0f;
        for (const auto& xw : p) {
            const float product = xw.first * xw.second;
            s = s + product;
        }
        return s;
    }
    if (m == "avx2") {
        if (full_block || K == 1) {
            float s = 0.0f;
            for (const auto& xw : p) s = tovra_test::exactFma(xw.first, xw.second, s);
            return K == 1 && !full_block ? p[0].first * p[0].second : s;
        }
        float even = 0.0f, odd = 0.0f;
        for (size_t k = 0; k < K; ++k) (k % 2 ? odd : even) = tovra_test::exactFma(p[k].first, p[k].second, k % 2 ? odd : even);
        return odd + even;
    }
    float even = 0.0f, odd = 0.0f;
    const size_t pairs = K / 2 * 2;
    for (size_t k = 0; k < pairs; ++k) (k % 2 ? odd : even) = tovra_test::exactFma(p[k].first, p[k].second, k % 2 ? odd : even);
    if (K % 2 == 0) return even + odd;
    if (full_block) return tovra_test::exactFma(p[K - 1].first, p[K - 1].second, even + odd);
    return tovra_test::exactFma(p[K - 1].first, p[K - 1].second, even) + odd;
}

// Each member's bits are its own order of additions, whatever arrangement of
// registers computes it.
TEST(Im2ColMembers, EachMemberFollowsItsOrderOfAdditions) {
    auto instance = instanceWithThreads(2);
    const std::vector<ConvGeometry> cases = {
        geometry2D("k9_m7", 1, 1, 1, 7, 6, 19, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("k18_m21", 1, 1, 2, 21, 5, 11, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("k1_m6", 1, 1, 1, 6, 3, 9, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("k15_g2_m37_s2", 1, 2, 3, 37, 9, 14, 1, 5, 2, 2, 0, 2, 0, 2),
        geometry2D("k297_m70_s2_lanes", 1, 1, 33, 70, 9, 11, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("k27_g3_m8_group_rows", 1, 3, 3, 8, 6, 10, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("k18_g2_m4_group_rows", 1, 2, 2, 4, 5, 9, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("k16_m20_s2_in_place", 1, 1, 16, 20, 6, 48, 1, 1, 2, 2, 0, 0, 0, 0),
        geometry2D("k18_g2_m16_s2_channel_lanes", 1, 2, 2, 16, 7, 50, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("k36_g2_m12_rows_of_7", 1, 2, 4, 12, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("k36_g2_m16_s2_rows_of_7", 1, 2, 4, 16, 14, 13, 3, 3, 2, 2, 1, 1, 1, 1),
        nd("nd_k27_m6", 1, 1, 6, {4, 5, 9}, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}),
    };
    for (const ConvGeometry& geometry : cases) {
        ConvGeometry g = geometry;
        g.bias = false;
        ConvData d(g, 17, false);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (bool as_nd : {false, true}) {
                if (!as_nd && g.nd() != 2) continue;
                const std::vector<float> got =
                    run(as_nd ? makeND(m, instance, g) : make2D(m, instance, g), instance, g, d);
                const unsigned plane = unsigned(got.size() / g.batch / g.out_channels());
                const unsigned M = g.out_per_group, full = M - M % 4;
                for (size_t i = 0; i < got.size(); ++i) {
                    const unsigned channel = unsigned(i / plane % g.out_channels()) % M;
                    const std::string name = m.name;
                    const bool one_chain = (name == "avx512" || name == "avx2") && !as_nd &&
                                           (M >= 8 || (name == "avx512" && g.group > 1 && M == 4));
                    const float want = emulated(m.name, channel < full, products(g, d, i), one_chain);
                    if (!sameFloat(want, got[i])) {
                        ADD_FAILURE() << m.name << (as_nd ? " nd " : " 2d ") << g.name << " output " << i << ": "
                                      << got[i] << " vs " << want;
                        break;
                    }
                }
            }
        }
    }
}

// Per-channel-and-position slopes on the 2-D kernels, on tiles of rows that
// wrap and partial channel blocks, at 1 and 8 threads.
TEST(Im2ColMembers, PReluSlopesFollowChannelAndPosition) {
    const ConvGeometry cases[] = {geometry2D("prelu_tiles", 1, 1, 3, 14, 6, 9, 3, 3, 2, 1, 1, 1, 1, 1),
                                  geometry2D("prelu_tiles_pos49", 1, 1, 4, 15, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("prelu_stem_m20", 1, 1, 3, 20, 15, 17, 7, 7, 2, 2, 3, 3, 3, 3),
                                  geometry2D("prelu_strided_lanes_m70", 1, 1, 20, 70, 13, 15, 3, 3, 2, 2, 1, 1, 1, 1),
                                  // On one thread, AVX2 units of whole planes (2 panels, weights over 2^17).
                                  geometry2D("prelu_whole_planes_m241", 1, 1, 64, 241, 9, 9, 3, 3, 2, 2, 1, 1, 1, 1),
                                  // AVX2 grouped rows: rows of 13, the last vector of each partial.
                                  geometry2D("prelu_group_rows_m8", 1, 3, 4, 8, 6, 13, 3, 3, 1, 1, 1, 1, 1, 1),
                                  // And rows of 7 in bands of 7 vectors, the last across 5 channel tiles.
                                  geometry2D("prelu_group_rows_m20_7x7", 1, 3, 8, 20, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1),
                                  // Grouped 3x3 s2 of 16 channels a group on rows of 25 (the rows, not the lanes).
                                  geometry2D("prelu_group_s2_m16_w25", 1, 2, 3, 16, 9, 50, 3, 3, 2, 2, 1, 1, 1, 1),
                                  // Spans of panels under heavy weights on the pool.
                                  geometry2D("prelu_spans_d2_m50_k2700", 1, 1, 300, 50, 13, 13, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2),
                                  // A 1x1 s2 reading its even columns in place on rows of 25.
                                  geometry2D("prelu_1x1_s2_in_place_w25_m8", 1, 1, 4, 8, 12, 50, 1, 1, 2, 2, 0, 0, 0, 0),
                                  // And a 1x1 s2 reading its even columns in place.
                                  geometry2D("prelu_1x1_s2_in_place_m20", 1, 1, 8, 20, 6, 48, 1, 1, 2, 2, 0, 0, 0, 0)};
    for (const ConvGeometry& g : cases) {
        const std::vector<unsigned> out_sizes = g.out_sizes();
        const unsigned C = g.out_channels(), plane = out_sizes[0] * out_sizes[1];
        std::vector<float> slope(size_t(C) * plane);
        for (size_t i = 0; i < slope.size(); ++i) slope[i] = 0.125f * float(1 + i % 7);
        ConvData d(g, 12, false);
        Reference ref = directConvolution(g, d);
        for (size_t i = 0; i < ref.value.size(); ++i)
            if (ref.value[i] < 0) ref.value[i] *= slope[i % slope.size()];
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 8}) {
                auto instance = instanceWithThreads(threads);
                auto kernel = make2D(m, instance, g);
                kernel->set_activation(
                    create_prelu_nosimd(prelu_slope_of(slope.data(), {C, out_sizes[0], out_sizes[1]})));
                expectNear(g, ref, run(kernel, instance, g, d));
            }
        }
    }
}

struct PoolCase {
    ConvGeometry g;
    int threads;
};

// Every member on a pool of `c.threads`: the reference, then a second
// compute of other inputs on the same kernel; with `nested_and_slopes`, also
// a compute from inside a job of the pool and one under per-position slopes.
void expectMembersOnPool(const PoolCase& c, unsigned seed, bool nested_and_slopes) {
    const ConvGeometry& g = c.g;
    ConvData d(g, seed, false), other(g, seed + 1, false);
    other.weight = d.weight;
    other.bias = d.bias;
    const Reference ref = directConvolution(g, d), ref_other = directConvolution(g, other);
    const std::vector<unsigned> out_sizes = g.out_sizes();
    const unsigned C = g.out_channels(), plane = out_sizes[0] * out_sizes[1];
    std::vector<float> slope(size_t(C) * plane);
    for (size_t i = 0; i < slope.size(); ++i) slope[i] = 0.125f * float(1 + i % 7);
    Reference ref_slopes = ref;
    for (size_t i = 0; i < ref_slopes.value.size(); ++i)
        if (ref_slopes.value[i] < 0) ref_slopes.value[i] *= slope[i % slope.size()];
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        SCOPED_TRACE(std::string(m.name) + " " + g.name + " threads " + std::to_string(c.threads));
        auto instance = instanceWithThreads(c.threads);
        auto kernel = make2D(m, instance, g);
        expectNear(g, ref, run(kernel, instance, g, d));
        expectNear(g, ref_other, run(kernel, instance, g, other));
        if (!nested_and_slopes) continue;
        std::vector<float> nested;
        instance->getThreadPool().lock()->execEach(2, [&](unsigned i) {
            if (i == 0) nested = run(kernel, instance, g, d);
        });
        expectNear(g, ref, nested);
        auto sloped = make2D(m, instance, g);
        sloped->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {C, out_sizes[0], out_sizes[1]})));
        expectNear(g, ref_slopes, run(sloped, instance, g, d));
    }
}

// Panels the pool gathers once whose products go as one queue of items
// (AVX2: reductions over 2560 on planes of at most half as many panels as
// threads, plane units under heavy weights, units of one panel, or units of
// spans of panels whose weights pass L2 a thread): on pools
// of 2 to 16 threads, from inside a job of the pool (its ranges then go
// through the queue of tasks), a second compute of other inputs on the same
// kernel, and per-position slopes (the last position of one position then
// goes with the panels' register tiles).
TEST(Im2ColMembers, SharedPanelQueueOnEveryPool) {
    const PoolCase cases[] = {
        {geometry2D("plane_queue_m100_k2880_pos49", 1, 1, 320, 100, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1), 16},
        {geometry2D("plane_queue_m100_k2880_two_panels", 1, 1, 320, 100, 9, 9, 3, 3, 2, 2, 1, 1, 1, 1), 4},
        {geometry2D("plane_queue_m100_k2880_two_panels", 1, 1, 320, 100, 9, 9, 3, 3, 2, 2, 1, 1, 1, 1), 5},
        {geometry2D("unit_queue_m30_k2880_pos49_batch2", 2, 1, 320, 30, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1), 16},
        {geometry2D("unit_queue_m30_k2880_one_panel", 1, 1, 320, 30, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1), 2},
        {geometry2D("span_queue_m1040_k1024_1x1_s2_pos25", 1, 1, 1024, 1040, 10, 10, 1, 1, 2, 2, 0, 0, 0, 0), 4},
        {geometry2D("span_queue_m1040_k1024_1x1_s2_pos17_batch2", 2, 1, 1024, 1040, 2, 34, 1, 1, 2, 2, 0, 0, 0, 0), 8},
    };
    for (const PoolCase& c : cases) expectMembersOnPool(c, 23, true);
}

// Layers of 1 to 16 million multiply-adds, which the pool cuts into a job per
// 2^17 of them: strided 1x1 projections on few panels, which ranges of even
// work gather for their runs of channel tiles (RegNetX-400MF's 32 -> 64 on
// 56x56 and 64 -> 160 on 28x28; a last panel of one position; reductions
// over a run's block, whose sums wait between blocks), gathered 3x3
// panels just past the pool's least work, prime planes and channels, two
// images, on pools of 3, 8 and 16 threads, and a second compute of other
// inputs on the same kernel.
TEST(Im2ColMembers, SmallLayersCutIntoJobsOfTheirWork) {
    const PoolCase cases[] = {
        {geometry2D("proj_1x1_s2_in32_m64_56x56", 1, 1, 32, 64, 56, 56, 1, 1, 2, 2, 0, 0, 0, 0), 8},
        {geometry2D("proj_1x1_s2_in64_m160_28x28", 1, 1, 64, 160, 28, 28, 1, 1, 2, 2, 0, 0, 0, 0), 8},
        {geometry2D("proj_1x1_s2_in64_m160_28x28", 1, 1, 64, 160, 28, 28, 1, 1, 2, 2, 0, 0, 0, 0), 3},
        {geometry2D("proj_1x1_s2_in24_m40_29x31_batch2", 2, 1, 24, 40, 29, 31, 1, 1, 2, 2, 0, 0, 0, 0), 16},
        {geometry2D("proj_1x1_s2_in170_m100_lone_position_9x25", 1, 1, 170, 100, 9, 25, 1, 1, 2, 2, 0, 0, 0, 0), 8},
        {geometry2D("proj_1x1_s2_in1100_m30_two_blocks_19x21", 1, 1, 1100, 30, 19, 21, 1, 1, 2, 2, 0, 0, 0, 0), 8},
        {geometry2D("proj_1x1_s2_in1100_m30_two_blocks_19x21", 1, 1, 1100, 30, 19, 21, 1, 1, 2, 2, 0, 0, 0, 0), 3},
        {geometry2D("3x3_in13_m17_23x23", 1, 1, 13, 17, 23, 23, 3, 3, 1, 1, 1, 1, 1, 1), 8},
        {geometry2D("3x3_s2_in29_m31_31x31", 1, 1, 29, 31, 31, 31, 3, 3, 2, 2, 1, 1, 1, 1), 8},
        {geometry2D("3x3_in37_m41_19x17_batch2", 2, 1, 37, 41, 19, 17, 3, 3, 1, 1, 1, 1, 1, 1), 3},
        {geometry2D("3x3_g2_in16_m24_30x30", 1, 2, 16, 24, 30, 30, 3, 3, 1, 1, 1, 1, 1, 1), 16},
    };
    for (const PoolCase& c : cases) expectMembersOnPool(c, 29, false);
}

// Grouped 3x3 kernels of 16 output channels a group (the channel lanes:
// sums of 16 channels a position, turned into the planes): 1, 2, 3, 8, 16
// and 64 input channels a group; at stride 2 rows of 24 or more read in
// place with patches at the pads, and padded windows of rows of 7 to 14; at
// stride 1 windows of rows of 7 and of 9 to 17 that are no whole number of
// vectors, and rows of 14, 20 and 28 (AVX-512: the positions in the lanes,
// vectors of 16 window places across row ends);
// bands of a multiple of 16 positions and of 1, 4, 7 or 9 over one; odd
// planes, batch 2, no bias; at least a group a thread, each group's plane
// to the thread that holds its middle input channel (10 and 12 groups on 8),
// and the groups past an even share in bands of rows, a band a thread (9,
// 11 and 17 groups on 8; 15 whole, one a thread); plain and with a fused
// ReLU, at 1 and 8 threads. Groups of 32 output
// channels (AVX-512: two vectors a position; AVX2 on the pool at stride 1:
// four, tiles of 2 and 3 positions) on rows of 7 at strides 2 and 1: fewer
// groups than threads, a group a thread or more and one past an even share
// in bands, batch 2 on odd columns, several bands a plane; planes of 8 and
// 6 rows of 7 (one run of 56 and of 42 outputs on one thread).
class Im2ColGroupLanesMember : public ThreadsNanBlocks {};

std::vector<ConvGeometry> groupLanesCases() {
    struct Case {
        unsigned batch, group, in, h, w, stride;
        bool bias;
        unsigned out = 16;
    };
    const Case cases[] = {{1, 2, 1, 49, 49, 2, true},   {1, 3, 2, 4, 48, 2, true},   {2, 2, 3, 27, 27, 2, true},
                          {1, 5, 8, 17, 17, 1, true},   {1, 3, 16, 15, 15, 1, true}, {1, 2, 64, 13, 13, 1, true},
                          {1, 6, 16, 19, 17, 2, true},  {1, 3, 8, 14, 14, 2, true},  {1, 2, 16, 57, 50, 2, false},
                          {1, 4, 16, 14, 14, 1, true},  {1, 10, 16, 14, 14, 1, true}, {1, 12, 8, 21, 19, 2, true},
                          {1, 25, 16, 7, 7, 1, true},   {1, 4, 16, 28, 28, 1, true}, {2, 3, 5, 14, 20, 1, false},
                          {1, 9, 16, 14, 14, 1, false}, {1, 4, 32, 14, 14, 2, true, 32},
                          {1, 9, 8, 13, 13, 2, false, 32}, {2, 2, 3, 14, 13, 2, true, 32},
                          {1, 2, 5, 29, 14, 2, true, 32}, {1, 8, 32, 7, 7, 1, true, 32},
                          {1, 3, 4, 7, 7, 1, false, 32},  {2, 2, 6, 11, 7, 1, true, 32},
                          {1, 17, 16, 7, 7, 1, true},     {1, 11, 16, 13, 13, 2, true},
                          {1, 15, 16, 9, 9, 1, false},    {1, 17, 8, 6, 5, 1, true, 32},
                          {2, 3, 32, 11, 7, 1, false, 32}, {1, 9, 16, 7, 7, 1, true, 32},
                          {1, 9, 16, 8, 7, 1, true},      {1, 5, 8, 6, 7, 1, false, 32}};
    std::vector<ConvGeometry> c;
    for (const Case& q : cases)
        c.push_back(geometry2D("g" + std::to_string(q.group) + "_in" + std::to_string(q.in) + "_" +
                                   std::to_string(q.h) + "x" + std::to_string(q.w) + "_s" + std::to_string(q.stride) +
                                   (q.batch > 1 ? "_batch2" : "") + (q.bias ? "" : "_no_bias") +
                                   (q.out != 16 ? "_m" + std::to_string(q.out) : ""),
                               q.batch, q.group, q.in, q.out, q.h, q.w, 3, 3, q.stride, q.stride, 1, 1, 1, 1, 1, 1,
                               q.bias));
    return c;
}

TEST_P(Im2ColGroupLanesMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    const ConvData d(g, 37, false);
    expectNear(g, directConvolution(g, d), run(make2D(m, instance, g), instance, g, d));
    auto kernel = make2D(m, instance, g);
    kernel->set_activation(create_relu(instance));
    expectNear(g, directConvolution(g, d, true), run(kernel, instance, g, d));
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColGroupLanesMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(groupLanesCases())),
                         threadsName);

// Grouped 3x3 s2 kernels of 16 output channels a group on rows of 14 or
// more (AVX-512: the positions in the lanes over a window of each input
// row's even and odd columns, vectors of 16 places across row ends): rows of
// 14 to 57, and of 127 and 130 (window rows of 8 steps of 16, the most
// whose lane masks are held, and of 9), odd and even input widths and
// heights, pads 0, 1 and uneven, dilation 2 and a 5x5 kernel, tall planes
// in several bands, batch 2, 1 to 16 input channels and 2 to 10 groups;
// rows of 7 and 9, and 32 channels a group, beside them. Plain, with a
// fused ReLU, a Clip clamped in registers and a leaky ReLU passed over the
// planes, at 1 and 8 threads.
class Im2ColGroupPhasesMember : public ThreadsNanBlocks {};

std::vector<ConvGeometry> groupPhasesCases() {
    struct Case {
        unsigned batch, group, in, h, w, k, pt, pl, pb, pr, dilation = 1, out = 16;
    };
    const Case cases[] = {{1, 2, 16, 112, 112, 3, 1, 1, 1, 1},    {1, 4, 16, 56, 56, 3, 1, 1, 1, 1},
                          {1, 10, 16, 28, 28, 3, 1, 1, 1, 1},     {1, 3, 16, 29, 31, 3, 1, 1, 1, 1},
                          {1, 3, 5, 27, 33, 3, 0, 0, 0, 0},       {2, 2, 3, 21, 58, 3, 0, 1, 1, 0},
                          {1, 2, 4, 9, 113, 3, 1, 1, 1, 1},       {1, 2, 1, 40, 30, 3, 1, 0, 0, 1},
                          {1, 2, 3, 31, 33, 3, 2, 2, 2, 2, 2},    {1, 2, 4, 21, 37, 5, 2, 2, 2, 2},
                          {1, 5, 16, 31, 18, 3, 1, 1, 1, 1},      {1, 3, 16, 14, 14, 3, 1, 1, 1, 1},
                          {1, 2, 8, 28, 28, 3, 1, 1, 1, 1, 1, 32}, {1, 2, 2, 6, 253, 3, 1, 1, 1, 1},
                          {1, 2, 3, 5, 259, 3, 1, 1, 1, 1}};
    std::vector<ConvGeometry> c;
    for (const Case& q : cases)
        c.push_back(geometry2D("g" + std::to_string(q.group) + "_in" + std::to_string(q.in) + "_m" +
                                   std::to_string(q.out) + "_k" + std::to_string(q.k) + "_p" + std::to_string(q.pt) +
                                   std::to_string(q.pl) + std::to_string(q.pb) + std::to_string(q.pr) + "_d" +
                                   std::to_string(q.dilation) + (q.batch > 1 ? "_batch2_" : "_") +
                                   std::to_string(q.h) + "x" + std::to_string(q.w),
                               q.batch, q.group, q.in, q.out, q.h, q.w, q.k, q.k, 2, 2, q.pt, q.pl, q.pb, q.pr,
                               q.dilation, q.dilation));
    return c;
}

// Plain, with a fused ReLU, a Clip clamped in registers and a leaky ReLU
// passed over the planes, each against the reference.
void expectPlainAndActivations(const Member& m, const std::shared_ptr<TovraInstance>& instance,
                               const ConvGeometry& g, const ConvData& d) {
    const Reference plain = directConvolution(g, d);
    expectNear(g, plain, run(make2D(m, instance, g), instance, g, d));
    auto relu = make2D(m, instance, g);
    relu->set_activation(create_relu(instance));
    expectNear(g, directConvolution(g, d, true), run(relu, instance, g, d));
    const float lower = -0.25f, upper = 0.5f, slope = 0.375f;
    auto clip = make2D(m, instance, g);
    clip->set_activation(Util::CPUInfo::getInstance().avx2 ? create_clip_avx2(lower, upper)
                                                           : create_clip_nosimd(lower, upper));
    Reference clipped = plain, leaky = plain;
    for (double& v : clipped.value) v = std::min(std::max(v, double(lower)), double(upper));
    expectNear(g, clipped, run(clip, instance, g, d));
    for (double& v : leaky.value)
        if (v < 0) v *= slope;
    auto sloped = make2D(m, instance, g);
    sloped->set_activation(create_leaky_relu_nosimd(slope));
    expectNear(g, leaky, run(sloped, instance, g, d));
}

TEST_P(Im2ColGroupPhasesMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    const ConvData d(g, 43, false);
    expectPlainAndActivations(m, instance, g, d);
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColGroupPhasesMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(groupPhasesCases())),
                         threadsName);

// Grouped kernels of 4 and 8 output channels a group at stride 1 (AVX-512:
// the positions in the lanes over a zero-padded window of each band's input
// rows, vectors of 16 places across row ends, tiles of 4 channels by up to
// 5 vectors and of 8 by up to 3): ResNeXt-50's 32 groups of 4 on 56x56 and
// of 8 on 28x28; rows of 16 (the narrowest) and 15 (the rows) beside them,
// bands of 1, 3 and 16 vectors and short last tiles; uneven
// pads, dilation 2, a 5x5 kernel, batch 2, no bias; 1 to 64 input channels,
// the window of 64 in bands of few rows, tall planes in several bands; 9
// and 11 groups on 8 threads. And at stride 2 over the column phases:
// ResNeXt-50's 32 groups of 8 on 56x56, rows of 14 (the narrowest) and 13
// (the rows), uneven pads, dilation 2, batch 2, several bands. Plain, with a
// fused ReLU, a Clip clamped in registers and a leaky ReLU passed over the
// planes, at 1 and 8 threads.
class Im2ColNarrowGroupLanesMember : public ThreadsNanBlocks {};

std::vector<ConvGeometry> narrowGroupLanesCases() {
    struct Case {
        unsigned batch, group, in, out, h, w, k, pt, pl, pb, pr, dilation = 1;
        bool bias = true;
        unsigned stride = 1;
    };
    const Case cases[] = {{1, 32, 4, 4, 56, 56, 3, 1, 1, 1, 1},     {1, 32, 8, 8, 28, 28, 3, 1, 1, 1, 1},
                          {1, 3, 4, 4, 9, 16, 3, 1, 1, 1, 1},       {1, 2, 3, 4, 11, 15, 3, 1, 1, 1, 1},
                          {1, 2, 3, 4, 1, 16, 3, 1, 1, 1, 1},       {1, 3, 2, 8, 2, 20, 3, 1, 1, 1, 1},
                          {2, 3, 5, 8, 13, 17, 3, 0, 1, 2, 1, 1, false}, {1, 2, 2, 4, 21, 23, 3, 2, 2, 2, 2, 2},
                          {1, 2, 4, 8, 12, 20, 5, 2, 2, 2, 2},      {1, 9, 4, 4, 30, 33, 3, 1, 1, 1, 1},
                          {1, 11, 8, 8, 19, 29, 3, 1, 1, 1, 1},     {1, 2, 64, 4, 20, 100, 3, 1, 1, 1, 1},
                          {1, 2, 1, 4, 60, 56, 3, 1, 1, 1, 1},      {1, 4, 16, 8, 24, 16, 3, 1, 1, 1, 1},
                          {1, 2, 7, 4, 5, 31, 3, 1, 1, 1, 1, 1, false},
                          {1, 32, 8, 8, 56, 56, 3, 1, 1, 1, 1, 1, true, 2},
                          {1, 3, 4, 4, 28, 28, 3, 1, 1, 1, 1, 1, true, 2},
                          {1, 2, 3, 8, 27, 26, 3, 1, 1, 1, 1, 1, true, 2},
                          {1, 2, 5, 4, 31, 33, 3, 0, 1, 2, 1, 1, false, 2},
                          {2, 3, 2, 8, 29, 40, 3, 2, 2, 2, 2, 2, true, 2},
                          {1, 9, 6, 8, 80, 30, 3, 1, 1, 1, 1, 1, true, 2}};
    std::vector<ConvGeometry> c;
    for (const Case& q : cases)
        c.push_back(geometry2D("g" + std::to_string(q.group) + "_in" + std::to_string(q.in) + "_m" +
                                   std::to_string(q.out) + "_k" + std::to_string(q.k) + "_p" + std::to_string(q.pt) +
                                   std::to_string(q.pl) + std::to_string(q.pb) + std::to_string(q.pr) + "_d" +
                                   std::to_string(q.dilation) + "_s" + std::to_string(q.stride) +
                                   (q.batch > 1 ? "_batch2" : "") + (q.bias ? "_" : "_no_bias_") +
                                   std::to_string(q.h) + "x" + std::to_string(q.w),
                               q.batch, q.group, q.in, q.out, q.h, q.w, q.k, q.k, q.stride, q.stride, q.pt, q.pl, q.pb,
                               q.pr,
                               q.dilation, q.dilation, q.bias));
    return c;
}

TEST_P(Im2ColNarrowGroupLanesMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    auto instance = instanceWithThreads(std::get<1>(GetParam()));
    const ConvData d(g, 47, false);
    expectPlainAndActivations(m, instance, g, d);
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColNarrowGroupLanesMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(narrowGroupLanesCases())),
                         threadsName);

// Strided 1x1 kernels reading their even columns in place (AVX-512: runs of
// 8 positions in pairs, tiles of 8 channels and a last of 4): rows of 23
// (the panels), 24, 25, 31, 32 and 33 outputs, odd input rows and columns,
// prime input channels, channel counts off the tiles of 8, a row of 13 runs
// (6, 4, 3), a batch of 2 and a plane on the pool (rows of whole runs).
// Plain, with a fused ReLU, a Clip clamped in registers and per-position
// slopes (sums through the tile's scratch), at 1 and 8 threads; the AVX-512
// member keeps the AVX2 member's bits on one thread, where both read in
// place.
class Im2ColPointInPlaceMember : public ThreadsNanBlocks {};

std::vector<ConvGeometry> pointInPlaceCases() {
    struct Case {
        unsigned batch, in, m, h, w;
    };
    const Case cases[] = {{1, 7, 28, 10, 46},  {1, 13, 44, 13, 48}, {1, 31, 12, 12, 50}, {2, 61, 20, 10, 62},
                          {1, 3, 60, 7, 64},   {2, 13, 4, 8, 66},   {1, 32, 40, 46, 97}, {1, 5, 8, 6, 48},
                          {1, 16, 16, 2, 200}, {1, 61, 64, 80, 64}};
    std::vector<ConvGeometry> c;
    for (const Case& q : cases)
        c.push_back(geometry2D("in" + std::to_string(q.in) + "_m" + std::to_string(q.m) + "_" + std::to_string(q.h) +
                                   "x" + std::to_string(q.w) + (q.batch > 1 ? "_batch2" : ""),
                               q.batch, 1, q.in, q.m, q.h, q.w, 1, 1, 2, 2, 0, 0, 0, 0));
    return c;
}

TEST_P(Im2ColPointInPlaceMember, MatchesDirectConvolution) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const ConvGeometry& g = std::get<2>(GetParam());
    const int threads = std::get<1>(GetParam());
    auto instance = instanceWithThreads(threads);
    const ConvData d(g, 41, false);
    const Reference plain = directConvolution(g, d);
    const std::vector<float> unfused = run(make2D(m, instance, g), instance, g, d);
    expectNear(g, plain, unfused);
    auto relu = make2D(m, instance, g);
    relu->set_activation(create_relu(instance));
    expectNear(g, directConvolution(g, d, true), run(relu, instance, g, d));
    const float lower = -0.25f, upper = 0.5f;
    auto clip = make2D(m, instance, g);
    clip->set_activation(Util::CPUInfo::getInstance().avx2 ? create_clip_avx2(lower, upper)
                                                           : create_clip_nosimd(lower, upper));
    const std::vector<float> clipped = run(clip, instance, g, d);
    Reference ref_clip = plain;
    for (double& v : ref_clip.value) v = std::min(std::max(v, double(lower)), double(upper));
    expectNear(g, ref_clip, clipped);
    EXPECT_EQ(clampedBitsDiffer(unfused, clipped, lower, upper), 0u);
    const std::vector<unsigned> out_sizes = g.out_sizes();
    const unsigned C = g.out_channels(), plane = out_sizes[0] * out_sizes[1];
    std::vector<float> slope(size_t(C) * plane);
    for (size_t i = 0; i < slope.size(); ++i) slope[i] = 0.125f * float(1 + i % 7);
    Reference ref_slopes = plain;
    for (size_t i = 0; i < ref_slopes.value.size(); ++i)
        if (ref_slopes.value[i] < 0) ref_slopes.value[i] *= slope[i % slope.size()];
    auto sloped = make2D(m, instance, g);
    sloped->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {C, out_sizes[0], out_sizes[1]})));
    expectNear(g, ref_slopes, run(sloped, instance, g, d));
    if (threads == 1 && g.out_sizes()[1] >= 24 && std::string(m.name) == "avx512" && kMembers[1].usable()) {
        const std::vector<float> avx2 = run(make2D(kMembers[1], instance, g), instance, g, d);
        ASSERT_EQ(avx2.size(), unfused.size());
        EXPECT_EQ(std::memcmp(avx2.data(), unfused.data(), avx2.size() * sizeof(float)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Im2ColPointInPlaceMember,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Values(1, 8),
                                            ::testing::ValuesIn(pointInPlaceCases())),
                         threadsName);

// 1x1 on small planes on the pool, where equal numbers of units would leave
// a range half again the others' work, take runs of even cost: a last chunk
// of 16 or 32 channels whose positions go to every range, in the tiles of
// one of its full chunks where a piece of the range holds them and on their
// own where none does (400 channels on 49 positions, alone and after the
// strided copy; 416 on 49 and on 63; 208 on 36; 256 on 16 over two images),
// 512 (a last chunk of 32) cut inside chunks, two images of 128 cut across
// the images. Each sum keeps its order, so every split gives the
// bits of one thread, and every output is reported once, with its final
// value.
TEST(Im2ColMembers, PointRunsOnThePoolGiveTheBitsOfOneThread) {
    const ConvGeometry cases[] = {
        geometry2D("points_spread_m400_pos49_k400", 1, 1, 400, 400, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_spread_m256_pos16_k400_batch2", 2, 1, 400, 256, 4, 4, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_spread_s2_m400_pos49_k160", 1, 1, 160, 400, 13, 13, 1, 1, 2, 2, 0, 0, 0, 0),
        geometry2D("points_spread_m208_pos36_k600", 1, 1, 600, 208, 6, 6, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_spread_m416_pos49_k300", 1, 1, 300, 416, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_spread_m416_pos63_k260", 1, 1, 260, 416, 9, 7, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_even_m512_pos49_k200", 1, 1, 200, 512, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_even_m128_pos49_k300_batch2", 2, 1, 300, 128, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0),
        geometry2D("points_even_s2_m512_pos49_k200", 1, 1, 200, 512, 13, 13, 1, 1, 2, 2, 0, 0, 0, 0)};
    for (const ConvGeometry& g : cases) {
        const ConvData d(g, 43, false);
        for (const bool relu : {false, true}) {
            const Reference ref = directConvolution(g, d, relu);
            for (const Member& m : kMembers) {
                if (!m.usable()) continue;
                SCOPED_TRACE(std::string(m.name) + " " + g.name + (relu ? " relu" : ""));
                std::vector<float> one;
                for (const int threads : {1, 3, 4, 8}) {
                    auto instance = instanceWithThreads(threads);
                    auto kernel = make2D(m, instance, g);
                    if (relu) kernel->set_activation(create_relu(instance));
                    Tensor weight(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance);
                    kernel->set_weight(weight);
                    kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
                    size_t misreported = 0;
                    const std::vector<float> got = computeRecorded(*kernel, instance, g, d.input, misreported);
                    expectNear(g, ref, got);
                    EXPECT_EQ(misreported, 0u) << threads;
                    if (threads == 1) one = got;
                    ASSERT_EQ(got.size(), one.size());
                    EXPECT_EQ(std::memcmp(got.data(), one.data(), got.size() * sizeof(float)), 0) << threads;
                }
            }
        }
    }
}

// A pass over the sums that is no clamp (a leaky ReLU) on grouped rows whose
// vectors run across row ends (flat rows of 28 and 14 at stride 1 and 2, of
// one output over 3 lanes), on whole rows, and on a 1x1 s2 reading its even
// columns in place, at 1 and 8 threads.
TEST(Im2ColMembers, LeakyReluOverGroupedRows) {
    const ConvGeometry cases[] = {geometry2D("leaky_flat_g4_in16_m16_28x28", 1, 4, 16, 16, 28, 28, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("leaky_flat_s2_g10_in16_m16_28x28", 1, 10, 16, 16, 28, 28, 3, 3, 2, 2, 1, 1,
                                             1, 1),
                                  geometry2D("leaky_flat_w1_g2_in4_m24_3x1", 2, 2, 4, 24, 3, 1, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("leaky_rows_g3_in4_m8_6x13", 1, 3, 4, 8, 6, 13, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("leaky_rows_g3_in4_m12_7x7", 1, 3, 4, 12, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("leaky_lanes_parts_g10_in16_m16_14x13", 1, 10, 16, 16, 14, 13, 3, 3, 1, 1,
                                             1, 1, 1, 1),
                                  geometry2D("leaky_lanes_s2_g2_in4_m16_10x50", 1, 2, 4, 16, 10, 50, 3, 3, 2, 2, 1, 1,
                                             1, 1),
                                  geometry2D("leaky_1x1_s2_in_place_w26_m12_in8_10x52", 1, 1, 8, 12, 10, 52, 1, 1, 2, 2,
                                             0, 0, 0, 0),
                                  geometry2D("leaky_1x1_s2_in_place_m28_in8_6x48", 1, 1, 8, 28, 6, 48, 1, 1, 2, 2, 0, 0,
                                             0, 0)};
    const float slope = 0.375f;
    for (const ConvGeometry& g : cases) {
        ConvData d(g, 19, false);
        Reference ref = directConvolution(g, d);
        for (double& v : ref.value)
            if (v < 0) v *= slope;
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 8}) {
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " threads " + std::to_string(threads));
                auto instance = instanceWithThreads(threads);
                auto kernel = make2D(m, instance, g);
                kernel->set_activation(create_leaky_relu_nosimd(slope));
                expectNear(g, ref, run(kernel, instance, g, d));
            }
        }
    }
}

// A fused HardSwish or Swish, which the AVX-512 lanes form applies in
// registers on the way into the planes. Stems plane by plane: rows of 13,
// 15, 47 and 49 outputs (partial last vectors), a channel tile of 5 after one
// of 8, 1 to 4 input channels, 5x5, batch 2 in place, parts of one row on the
// pool and planes past the streaming size; at stride 2 from a window whose
// rows keep their even columns ahead of their odd ones, copied 32 columns
// at a time: odd and even widths (odd halves), rows of one copy step and of
// several with a part one (131), pads 1, 2 and uneven, 4 channels of 4x4, a
// dilated 3x3 whose taps land on odd columns, rows of 112 and 32 outputs
// whose tiles run across the rows. Channels in the lanes, turned:
// a 7x7 stem and a strided 3x3 of 64 channels with 16 left, on rows with a
// partial last block of 16 positions. The outputs carry the bits of the
// unfused outputs run through the activation and lie near the activation of
// the double sums, at 1 and 8 threads.
TEST(Im2ColMembers, LaneActivationsKeepTheBitsOfTheActivatedSums) {
    const ConvGeometry cases[] = {
        geometry2D("act_stem_3x3_s2_m32_25x105", 1, 1, 3, 32, 25, 105, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("act_stem_3x3_s1_m13_11x15", 1, 1, 3, 13, 11, 15, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("act_stem_3x3_s2_m16_in4_9x97", 1, 1, 4, 16, 9, 97, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("act_stem_5x5_s2_m24_in1_15x98", 1, 1, 1, 24, 15, 98, 5, 5, 2, 2, 2, 2, 2, 2),
        geometry2D("act_stem_3x3_s2_m16_in_place_batch2_20x96", 2, 1, 3, 16, 20, 96, 3, 3, 2, 2, 0, 0, 0, 0),
        geometry2D("act_stem_5x5_s2_m64_row_parts_5x1601", 1, 1, 3, 64, 5, 1601, 5, 5, 2, 2, 0, 0, 0, 0),
        geometry2D("act_stem_3x3_s2_m64_streamed_190x190", 1, 1, 3, 64, 190, 190, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("act_split_5x5_s2_m64_pads2_45x53", 1, 1, 3, 64, 45, 53, 5, 5, 2, 2, 2, 2, 2, 2),
        geometry2D("act_split_3x3_s2_m20_pads1_batch2_19x30", 2, 1, 3, 20, 19, 30, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("act_split_3x3_s2_m32_pads1_23x131", 1, 1, 3, 32, 23, 131, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("act_split_5x5_s2_m9_pads_1_3_13x33", 1, 1, 3, 9, 13, 33, 5, 5, 2, 2, 1, 3, 3, 1),
        geometry2D("act_split_4x4_s2_in4_m17_21x37", 1, 1, 4, 17, 21, 37, 4, 4, 2, 2, 2, 1, 1, 2),
        geometry2D("act_split_3x3_s2_d3_m16_in2_15x31", 1, 1, 2, 16, 15, 31, 3, 3, 2, 2, 3, 3, 3, 3, 3, 3),
        geometry2D("act_split_across_3x3_s2_m32_13x224", 1, 1, 3, 32, 13, 224, 3, 3, 2, 2, 1, 1, 1, 1),
        geometry2D("act_split_across_5x5_s2_m29_9x64", 1, 1, 3, 29, 9, 64, 5, 5, 2, 2, 2, 2, 2, 2),
        geometry2D("act_turned_7x7_s2_m64_19x45", 1, 1, 3, 64, 19, 45, 7, 7, 2, 2, 3, 3, 3, 3),
        geometry2D("act_turned_3x3_s2_m80_in16_11x37", 1, 1, 16, 80, 11, 37, 3, 3, 2, 2, 1, 1, 1, 1)};
    for (const ConvGeometry& g : cases) {
        ConvData d(g, 29, false);
        const Reference plain = directConvolution(g, d);
        for (const LaneActivation& a : kLaneActivations) {
            const Reference ref = activated(plain, a);
            for (const Member& m : kMembers) {
                if (!m.usable()) continue;
                for (int threads : {1, 8}) {
                    SCOPED_TRACE(std::string(a.name) + " " + m.name + " " + g.name + " threads " +
                                 std::to_string(threads));
                    auto instance = instanceWithThreads(threads);
                    const std::vector<float> unfused = run(make2D(m, instance, g), instance, g, d);
                    auto kernel = make2D(m, instance, g);
                    kernel->set_activation(a.kernel());
                    const std::vector<float> got = run(kernel, instance, g, d);
                    expectNear(g, ref, got);
                    EXPECT_EQ(activatedBitsDiffer(a, unfused, got), 0u);
                }
            }
        }
    }
}

// The lanes form keeps the weight alone: it comes back bit for bit, and a
// plane whose sums are over the scratch limit, then the first plane again,
// still run on it.
TEST(Im2ColWeights, LanesGiveTheWeightBackAndPlanesOverTheScratchRunOnIt) {
    const ConvGeometry small = geometry2D("give_small", 1, 1, 1, 64, 3, 50, 3, 3, 2, 1, 0, 0, 0, 0);
    const ConvGeometry large = geometry2D("give_large", 1, 1, 1, 64, 3, 15002, 3, 3, 2, 1, 0, 0, 0, 0);
    ConvData ds(small, 14, false);
    ConvData dl(large, 15, false);
    dl.weight = ds.weight;
    dl.bias = ds.bias;
    const Reference rs = directConvolution(small, ds), rl = directConvolution(large, dl);
    auto instance = instanceWithThreads(3);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make2D(m, instance, small);
        kernel->set_weight(Tensor(small.weight_shape(), ds.weight.data(), unsigned(ds.weight.size()), instance));
        kernel->set_bias(Tensor(small.bias_shape(), ds.bias.data(), unsigned(ds.bias.size()), instance));
        for (const ConvGeometry* g : {&small, &large, &small}) {
            const bool first = g == &small;
            const ConvData& d = first ? ds : dl;
            Tensor in(g->in_shape(), d.input.data(), unsigned(d.input.size()), instance);
            Tensor out(g->out_shape(), instance);
            out.fill(std::numeric_limits<float>::quiet_NaN());
            kernel->compute(out, in);
            expectNear(*g, first ? rs : rl, std::vector<float>(out.data.get(), out.data.get() + out.shape.len()));
            std::vector<float> back(ds.weight.size(), -1.0f);
            ASSERT_TRUE(kernel->get_weight(back.data())) << m.name;
            EXPECT_EQ(0, std::memcmp(back.data(), ds.weight.data(), sizeof(float) * back.size()))
                << m.name << " after " << g->name;
        }
    }
}

// Every member gives its weight back bit for bit from its own packed copy
// (so the layer drops its converted copy): groups, output channels off the
// blocks of four, reductions of odd and even length, a stem and a strided
// kernel of many channels. Before any weight it has none to give, and a
// later weight replaces it.
TEST(Im2ColWeights, EveryMemberGivesTheWeightBackBitForBit) {
    const ConvGeometry table[] = {geometry2D("groups2_oc6", 1, 2, 3, 6, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("groups4_oc8_rows", 1, 4, 3, 8, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("groups3_oc5_k18", 1, 3, 2, 5, 7, 8, 3, 3, 1, 1, 1, 1, 1, 1),
                                  geometry2D("stem_oc5", 1, 1, 3, 5, 20, 20, 7, 7, 2, 2, 3, 3, 3, 3),
                                  geometry2D("s2_oc100", 1, 1, 64, 100, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1)};
    auto instance = instanceWithThreads(3);
    for (const ConvGeometry& g : table) {
        ConvData d(g, 21, false);
        d.weight[0] = -0.0f;
        d.weight[d.weight.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        d.weight.back() = std::numeric_limits<float>::denorm_min();
        const std::vector<float> second(d.weight.rbegin(), d.weight.rend());
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            SCOPED_TRACE(std::string(m.name) + " " + g.name);
            auto kernel = make2D(m, instance, g);
            EXPECT_FALSE(kernel->get_weight(nullptr));
            for (const std::vector<float>* w : {static_cast<const std::vector<float>*>(&d.weight), &second}) {
                kernel->set_weight(Tensor(g.weight_shape(), const_cast<float*>(w->data()), unsigned(w->size()),
                                          instance));
                ASSERT_TRUE(kernel->get_weight(nullptr));
                std::vector<float> back(w->size() + 1, 7.0f);
                ASSERT_TRUE(kernel->get_weight(back.data()));
                EXPECT_EQ(0, std::memcmp(back.data(), w->data(), w->size() * sizeof(float)));
                EXPECT_EQ(back.back(), 7.0f);
            }
        }
    }
}

// Every member's kernels of one instance take their scratch and tap tables
// from the instance: a second kernel computes within the block the first
// grew, and a kernel of another instance grows its own; on the panels of
// one and of several ranges (gathered by tile, shared, and by group on
// groups of 6 channels). The lanes forms keep tables of their planes'
// offsets and the channel lanes their weights, made at a kernel's first
// compute: those rows are not here.
TEST(Im2ColMembers, KernelsOfAnInstanceShareItsScratch) {
    for (const ConvGeometry& g : {geometry2D("share", 1, 1, 16, 12, 15, 17, 3, 3, 2, 2, 1, 1, 1, 1),
                                  geometry2D("share_dil2", 1, 1, 24, 40, 23, 19, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2),
                                  geometry2D("share_few_panels", 1, 1, 64, 96, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2),
                                  geometry2D("share_groups_of_6", 1, 3, 6, 12, 13, 11, 3, 3, 2, 2, 1, 1, 1, 1)})
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        SCOPED_TRACE(std::string(m.name) + " " + g.name);
        ConvData d(g, 22, false);
        const Reference ref = directConvolution(g, d);
        auto instance = instanceWithThreads(4);
        run(make2D(m, instance, g), instance, g, d);
        auto second = make2D(m, instance, g);
        second->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
        second->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        out.fill(std::numeric_limits<float>::quiet_NaN());
        alloc_hook::reset_count();
        second->compute(out, in);
        EXPECT_EQ(0u, alloc_hook::count()) << m.name;
        expectNear(g, ref, std::vector<float>(out.data.get(), out.data.get() + out.shape.len()));

        auto other = instanceWithThreads(4);
        auto third = make2D(m, other, g);
        alloc_hook::reset_count();
        expectNear(g, ref, run(third, other, g, d));
        EXPECT_LT(0u, alloc_hook::count()) << m.name;
    }
    // The N-D walk of every member, on a 3-D and a long 1-D kernel.
    for (const ConvGeometry& gn : {nd("share_nd3", 1, 3, 5, {4, 5, 10}, {3, 3, 3}, {1, 2, 1}, {1, 1, 1}, {1, 0, 1},
                                      {1, 1, 1}),
                                   nd("share_nd1_long", 1, 2, 9, {3}, {64}, {1}, {63}, {63}, {1})}) {
        ConvData dn(gn, 23, false);
        const Reference refn = directConvolution(gn, dn);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            SCOPED_TRACE(std::string(m.name) + " " + gn.name);
            auto instance = instanceWithThreads(4);
            expectNear(gn, refn, run(makeND(m, instance, gn), instance, gn, dn));
            auto second = makeND(m, instance, gn);
            second->set_weight(Tensor(gn.weight_shape(), dn.weight.data(), unsigned(dn.weight.size()), instance));
            second->set_bias(Tensor(gn.bias_shape(), dn.bias.data(), unsigned(dn.bias.size()), instance));
            Tensor in(gn.in_shape(), dn.input.data(), unsigned(dn.input.size()), instance);
            Tensor out(gn.out_shape(), instance);
            out.fill(std::numeric_limits<float>::quiet_NaN());
            second->compute(out, in);  // the split and the long kernel's hand-over
            alloc_hook::reset_count();
            second->compute(out, in);
            EXPECT_EQ(0u, alloc_hook::count());
            expectNear(gn, refn, std::vector<float>(out.data.get(), out.data.get() + out.shape.len()));
        }
    }
}

// Ranges of 1, 12 and 32 splits start mid-row and span groups and images; a
// member's bits do not depend on them.
TEST(Im2ColMembers, SameBitsForPoolsOf1_3And8) {
    const ConvGeometry g2 = geometry2D("pools", 3, 2, 3, 6, 7, 13, 3, 3, 1, 1, 1, 1, 1, 1);
    const ConvGeometry gn =
        nd("pools_nd", 2, 2, 5, {3, 5, 13}, {3, 2, 3}, {1, 1, 1}, {1, 0, 1}, {1, 1, 1}, {1, 1, 1}, 3);
    // Enough work for several jobs and output-channel chunks of the tiled
    // 2-D kernels.
    const ConvGeometry gt = geometry2D("pools_tiles", 2, 1, 64, 100, 30, 30, 3, 3, 2, 2, 1, 1, 1, 1);
    // And of the form with output channels in the lanes.
    const ConvGeometry gl = geometry2D("pools_lanes", 2, 1, 3, 80, 40, 40, 7, 7, 2, 2, 3, 3, 3, 3);
    // And of the 1x1 form on a small plane, with its strided copy.
    const ConvGeometry gp = geometry2D("pools_points_s2", 2, 1, 600, 120, 14, 14, 1, 1, 2, 2, 0, 0, 0, 0);
    // And of it reading a small input in place on the pool (the copy on one
    // thread): three blocks of the reduction, a last chunk of 8 channels.
    const ConvGeometry gx = geometry2D("pools_points_s2_in_place", 1, 1, 288, 200, 14, 13, 1, 1, 2, 2, 0, 0, 0, 0);
    // The tiles above take the strided lanes form; these the panels.
    const ConvGeometry gs = geometry2D("pools_tiles_dil2", 2, 1, 64, 100, 16, 16, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2);
    // And of unpadded lanes windows, read in place on the pool.
    const ConvGeometry gi = geometry2D("pools_lanes_in_place", 2, 1, 3, 80, 48, 64, 16, 16, 16, 16, 0, 0, 0, 0);
    // And of grouped panels (16 channels a group) and a 1x7 kernel.
    const ConvGeometry gg = geometry2D("pools_groups_in16", 2, 8, 16, 16, 28, 28, 3, 3, 2, 2, 1, 1, 1, 1);
    // And of grouped rows at stride 1, bands of a few rows.
    const ConvGeometry gr = geometry2D("pools_group_rows_in16", 2, 6, 16, 16, 29, 27, 3, 3, 1, 1, 1, 1, 1, 1);
    // And of grouped rows at stride 2 on few planes, each thread's run of
    // rows in uneven bands (15 rows on 3 and 8 threads).
    const ConvGeometry go = geometry2D("pools_group_rows_owned", 2, 2, 16, 16, 29, 27, 3, 3, 2, 2, 1, 1, 1, 1);
    // And of grouped rows at stride 2 on the pool against the channels in
    // the lanes on one thread.
    const ConvGeometry ga = geometry2D("pools_group_lanes", 1, 2, 16, 16, 60, 60, 3, 3, 2, 2, 1, 1, 1, 1);
    const ConvGeometry gk = geometry2D("pools_1x7", 1, 1, 32, 40, 17, 17, 1, 7, 1, 1, 0, 3, 0, 3);
    // And of such runs over three blocks of the reduction.
    const ConvGeometry gb = geometry2D("pools_7x1_blocks", 1, 1, 300, 40, 17, 17, 7, 1, 1, 1, 3, 0, 3, 0);
    // And of grouped rows on a small plane by the threads' runs of channels
    // (25 groups: 2-4 a thread at 8, 8-9 at 3).
    const ConvGeometry gq = geometry2D("pools_group_rows_by_runs", 1, 25, 16, 16, 7, 7, 3, 3, 1, 1, 1, 1, 1, 1);
    // And of the channel lanes on the pool, two planes in bands halved to
    // single rows (AVX-512).
    const ConvGeometry gh = geometry2D("pools_group_lanes_halved", 1, 2, 16, 16, 14, 13, 3, 3, 1, 1, 1, 1, 1, 1);
    // And of a small plane with a large weight, one unit a plane on one thread.
    const ConvGeometry gw = geometry2D("pools_whole_planes", 2, 1, 600, 240, 14, 14, 1, 1, 2, 2, 0, 0, 0, 0);
    // And of a strided stem on grouped rows.
    const ConvGeometry gm = geometry2D("pools_stem_rows", 1, 1, 3, 32, 96, 96, 3, 3, 2, 2, 1, 1, 1, 1);
    // And of spans of panels of such a weight on a larger plane.
    const ConvGeometry gv = geometry2D("pools_spans_dil2", 1, 1, 300, 97, 25, 23, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2);
    // And of strided 1x1 weights past L2 on shared panels, each range's
    // channel tiles panel by panel, each range taking the last units of
    // others.
    const ConvGeometry gc = geometry2D("pools_channel_runs_g2_batch2", 2, 2, 520, 256, 13, 13, 1, 1, 2, 2, 0, 0, 0, 0);
    // And of strided 1x1 tile runs over claimed panels (two images of 7).
    const ConvGeometry gd = geometry2D("pools_claimed_panels_batch2", 2, 1, 64, 100, 27, 27, 1, 1, 2, 2, 0, 0, 0, 0);
    // And of the groups left over in parts of even vectors that cut rows.
    const ConvGeometry ge = geometry2D("pools_group_lanes_parts", 1, 10, 16, 16, 14, 13, 3, 3, 1, 1, 1, 1, 1, 1);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int which = 0; which < 22; ++which) {
            const ConvGeometry& g = which == 0   ? g2
                                    : which == 1 ? gn
                                    : which == 2 ? gt
                                    : which == 3 ? gl
                                    : which == 4 ? gp
                                    : which == 5 ? gs
                                    : which == 6 ? gi
                                    : which == 7 ? gg
                                    : which == 8 ? gk
                                    : which == 9 ? gw
                                    : which == 10 ? gv
                                    : which == 11 ? gm
                                    : which == 12 ? gr
                                    : which == 13 ? go
                                    : which == 14 ? ga
                                    : which == 15 ? gq
                                    : which == 16 ? gb
                                    : which == 17 ? gc
                                    : which == 18 ? gd
                                    : which == 19 ? ge
                                    : which == 20 ? gx
                                                  : gh;
            ConvData d(g, 9, false);
            std::vector<std::vector<float>> outputs;
            for (int threads : {1, 3, 8}) {
                auto instance = instanceWithThreads(threads);
                outputs.push_back(run(which == 1 ? makeND(m, instance, g) : make2D(m, instance, g), instance, g, d));
            }
            for (size_t p = 1; p < outputs.size(); ++p)
                EXPECT_EQ(0, std::memcmp(outputs[0].data(), outputs[p].data(), outputs[0].size() * sizeof(float)))
                    << m.name << " " << g.name << " pool " << p;
        }
    }
}

// A 1x1 kernel planned for large planes, then run on small and large ones in
// turn, holds one copy of its weight at a time: its outputs are the bits of
// kernels that only ever saw one size, and it gives its weight back whole.
// So does a grouped strided kernel, whose narrow output rows run on other
// registers than its wide ones, and a strided 1x1 kernel, whose rows of whole
// vectors run on other registers than the rest.
TEST(Im2ColMembers, PlannedKernelGivesTheBitsOfFreshOnesOnEveryPlane) {
    const std::pair<ConvGeometry, ConvGeometry> pairs[] = {
        {geometry2D("large", 2, 1, 40, 32, 20, 19, 1, 1, 2, 2, 0, 0, 0, 0),
         geometry2D("small", 2, 1, 40, 32, 9, 10, 1, 1, 2, 2, 0, 0, 0, 0)},
        {geometry2D("grouped_wide", 1, 3, 5, 8, 9, 53, 3, 3, 2, 2, 1, 1, 1, 1),
         geometry2D("grouped_narrow", 2, 3, 5, 8, 11, 13, 3, 3, 2, 2, 1, 1, 1, 1)},
        {geometry2D("1x1_s2_whole_vectors", 1, 1, 64, 64, 17, 63, 1, 1, 2, 2, 0, 0, 0, 0),
         geometry2D("1x1_s2_rows_of_29", 2, 1, 64, 64, 11, 57, 1, 1, 2, 2, 0, 0, 0, 0)}};
    auto instance = instanceWithThreads(4);
    auto compute = [&](const std::shared_ptr<Convolution>& k, const ConvGeometry& g, const ConvData& d) {
        Tensor in(g.in_shape(), const_cast<float*>(d.input.data()), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        k->compute(out, in);
        return std::vector<float>(out.data.get(), out.data.get() + out.shape.len());
    };
    for (const auto& pair : pairs) {
        const ConvGeometry &large = pair.first, &small = pair.second;
        ConvData dl(large, 21, false), ds(small, 22, false);
        ds.weight = dl.weight;
        ds.bias = dl.bias;
        const Reference rl = directConvolution(large, dl), rs = directConvolution(small, ds);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> freshLarge = run(make2D(m, instance, large), instance, large, dl);
            const std::vector<float> freshSmall = run(make2D(m, instance, small), instance, small, ds);
            auto kernel = make2D(m, instance, large);
            kernel->set_weight(Tensor(large.weight_shape(), dl.weight.data(), unsigned(dl.weight.size()), instance));
            kernel->set_bias(Tensor(large.bias_shape(), dl.bias.data(), unsigned(dl.bias.size()), instance));
            kernel->plan(large.out_shape());
            const std::pair<const ConvGeometry*, const std::vector<float>*> steps[] = {
                {&large, &freshLarge}, {&small, &freshSmall}, {&large, &freshLarge}, {&small, &freshSmall}};
            for (const auto& step : steps) {
                const bool isLarge = step.first == &large;
                const std::vector<float> got = compute(kernel, *step.first, isLarge ? dl : ds);
                expectNear(*step.first, isLarge ? rl : rs, got);
                EXPECT_EQ(0, std::memcmp(got.data(), step.second->data(), got.size() * sizeof(float)))
                    << m.name << " " << step.first->name;
                std::vector<float> back(dl.weight.size(), -1.0f);
                if (kernel->get_weight(back.data()))
                    EXPECT_EQ(0, std::memcmp(back.data(), dl.weight.data(), back.size() * sizeof(float))) << m.name;
            }
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
