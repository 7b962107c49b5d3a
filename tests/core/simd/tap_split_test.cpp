// The tap-split convolution against a direct convolution in double
// precision: dilations 1 to 12 with all, some or none of the outer taps
// reaching the input, strides, uneven pads, 1 x k and k x 1 kernels,
// batches, with and without bias, a fused ReLU and a per-position PRelu, at
// 1 and 8 threads; the rule that picks it; and the weight given back.
#include "core/simd/tap_split.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "convolution_test_support.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

std::shared_ptr<TapSplit> make(const std::weak_ptr<TovraInstance>& instance, const ConvGeometry& g) {
    const unsigned pads_h[2] = {g.pad_begin[0], g.pad_end[0]}, pads_w[2] = {g.pad_begin[1], g.pad_end[1]};
    return TapSplit::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], pads_h, pads_w,
                            g.dilation[0], g.dilation[1], g.out_per_group, g.in_per_group);
}


ConvGeometry withBias(ConvGeometry g, bool bias) {
    g.bias = bias;
    return g;
}

std::vector<ConvGeometry> cases() {
    return {
        // A segmentation head's shape: the outer taps reach 4 of 16 rows.
        geometry2D("d12_16x16_some_reach", 1, 1, 5, 9, 16, 16, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12),
        // The outer taps reach nothing, the centre every position.
        geometry2D("d12_12x12_centre_only", 1, 1, 3, 7, 12, 12, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12),
        geometry2D("d1_all_reach", 2, 1, 4, 6, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1),
        geometry2D("d2_pads_uneven", 1, 1, 3, 5, 9, 8, 3, 3, 1, 1, 2, 1, 3, 2, 2, 2),
        geometry2D("d3_stride2", 2, 1, 3, 4, 13, 11, 3, 3, 2, 2, 3, 3, 3, 2, 3, 3),
        geometry2D("d4_no_direct_tap", 1, 1, 2, 5, 10, 10, 2, 2, 1, 1, 3, 3, 1, 1, 4, 4),
        geometry2D("d6_stride3_plane_smaller_than_reach", 1, 1, 3, 4, 5, 7, 3, 3, 3, 2, 6, 6, 6, 6, 6, 6),
        geometry2D("1x7_odd_pads", 1, 1, 4, 6, 5, 17, 1, 7, 1, 1, 0, 3, 0, 4),
        geometry2D("7x1_odd_pads", 1, 1, 4, 6, 17, 5, 7, 1, 1, 1, 5, 0, 2, 0),
        geometry2D("d12_5x5_no_pads_left", 1, 1, 3, 8, 30, 30, 5, 5, 1, 1, 24, 0, 24, 48, 12, 12),
        withBias(geometry2D("d12_16x16_no_bias", 1, 1, 6, 10, 16, 16, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12), false),
        // Wide enough for the pointwise products' vector tiles.
        geometry2D("d12_16x16_m40_c24", 1, 1, 24, 40, 16, 16, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12),
        // Large enough that the gathers, the sums and the bias run on the
        // pool; with and without a tap on each output's own input.
        geometry2D("d12_16x16_m64_c64_batch2", 2, 1, 64, 64, 16, 16, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12),
        geometry2D("d12_16x16_m64_c64_pads_11_13", 2, 1, 64, 64, 16, 16, 3, 3, 1, 1, 11, 11, 13, 13, 12, 12),
    };
}

using Param = std::tuple<int, ConvGeometry>;

std::string caseName(const ::testing::TestParamInfo<Param>& info) {
    return "threads" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

class TapSplitCase : public ::testing::TestWithParam<Param> {};

TEST_P(TapSplitCase, MatchesDirectConvolution) {
    const ConvGeometry& g = std::get<1>(GetParam());
    auto instance = instanceWithThreads(std::get<0>(GetParam()));
    ConvData d(g, 41, false);
    // Slopes per channel and position run on the whole kernel.
    expectFamilyMatchesDirect([&] { return make(instance, g); }, instance, g, d, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, TapSplitCase, ::testing::Combine(::testing::Values(1, 8), ::testing::ValuesIn(cases())),
                         caseName);

// One kernel on planes of another size (the layer may keep it) still sums
// every reaching tap.
TEST(TapSplit, KeptKernelServesAnotherPlane) {
    const ConvGeometry small = geometry2D("small", 1, 1, 4, 9, 16, 16, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12);
    ConvGeometry large = small;
    large.name = "large";
    large.in_sizes = {29, 35};
    large.batch = 2;
    ConvData ds(small, 42, false), dl(large, 43, false);
    dl.weight = ds.weight;
    dl.bias = ds.bias;
    auto instance = instanceWithThreads(3);
    auto kernel = make(instance, small);
    expectWithinBound(small, directConvolution(small, ds), computeOnce(*kernel, instance, small, ds));
    expectWithinBound(large, directConvolution(large, dl), computeOnce(*kernel, instance, large, dl));
    expectWithinBound(small, directConvolution(small, ds), computeOnce(*kernel, instance, small, ds));
}

TEST(TapSplit, TakesKernelsWhoseTapsMostlyMeetPadding) {
    struct Case {
        const char* name;
        unsigned kh, kw, sh, sw, pt, pb, pl, pr, dh, dw, group, in_h, in_w;
        bool available;
    };
    const Case table[] = {
        {"d12_16x16", 3, 3, 1, 1, 12, 12, 12, 12, 12, 12, 1, 16, 16, true},
        {"d12_64x64", 3, 3, 1, 1, 12, 12, 12, 12, 12, 12, 1, 64, 64, false},
        {"d1_56x56", 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 56, 56, false},
        {"d12_16x16_two_groups", 3, 3, 1, 1, 12, 12, 12, 12, 12, 12, 2, 16, 16, false},
        {"1x1", 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 16, 16, false},
        {"d6_8x8", 3, 3, 1, 1, 6, 6, 6, 6, 6, 6, 1, 8, 8, true},
        {"kernel_past_input", 3, 3, 1, 1, 0, 0, 0, 0, 12, 12, 1, 16, 16, false},
    };
    for (const Case& c : table) {
        const unsigned pads_h[2] = {c.pt, c.pb}, pads_w[2] = {c.pl, c.pr};
        EXPECT_EQ(c.available, TapSplit::available(c.kh, c.kw, c.sh, c.sw, pads_h, pads_w, c.dh, c.dw, c.group,
                                                   c.in_h, c.in_w))
            << c.name;
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
