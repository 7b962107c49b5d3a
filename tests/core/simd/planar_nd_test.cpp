// The planar N-D convolution (leading axes of one output position on the
// 2-D kernels, their taps as channels)
// against a direct convolution in double precision, through the N-D factory:
// 3-D and 4-D kernels with strides, pads, groups and batches, with and
// without bias and a fused ReLU, at 1 and 8 threads; a kept kernel given
// longer leading axes; the rule that picks it.
#include "core/simd/planar_nd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "activation_test_support.h"
#include "convolution_test_support.h"
#include "core/simd/activation_creators.h"
#include "core/simd/prelu_slope.h"
#include "tile_recorder.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

ConvGeometry planar(std::string name, unsigned batch, unsigned group, unsigned in_per_group, unsigned out_per_group,
                    std::vector<unsigned> in_sizes, std::vector<unsigned> kernel, std::vector<unsigned> stride,
                    std::vector<unsigned> pad_begin, std::vector<unsigned> pad_end, bool bias = true) {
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
    g.dilation.assign(g.in_sizes.size(), 1u);
    g.bias = bias;
    return g;
}

std::shared_ptr<Convolution> make(const std::weak_ptr<TovraInstance>& instance, const ConvGeometry& g) {
    return ConvolutionND::create(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(),
                                 g.pad_end.data(), g.dilation.data(), g.group, g.out_channels(), g.in_per_group,
                                 g.in_sizes.data());
}


std::vector<ConvGeometry> cases() {
    return {
        // A video network's last stage on one frame, its taps cut to the frame.
        planar("frame_3x3_p1", 1, 1, 16, 24, {1, 7, 7}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}),
        planar("frame_3x3_s2", 1, 1, 8, 12, {1, 9, 11}, {1, 3, 3}, {1, 2, 2}, {0, 1, 1}, {0, 1, 0}),
        planar("frame_1x1_s2", 2, 1, 6, 10, {1, 8, 9}, {1, 1, 1}, {1, 2, 2}, {0, 0, 0}, {0, 0, 0}),
        planar("frame_5x3_groups2", 1, 2, 3, 5, {1, 10, 8}, {1, 5, 3}, {1, 1, 1}, {0, 2, 1}, {0, 2, 1}),
        planar("two_leading_axes", 2, 1, 4, 9, {1, 1, 6, 9}, {1, 1, 3, 3}, {1, 1, 1, 1}, {0, 0, 1, 1},
               {0, 0, 1, 1}),
        planar("frame_no_bias", 1, 1, 5, 8, {1, 6, 13}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, false),
        // Two frames under a window of two at stride 2, the end pad under the stride.
        planar("two_frames_window2_s2", 1, 1, 6, 9, {2, 9, 9}, {2, 3, 3}, {2, 2, 2}, {0, 1, 1}, {1, 1, 1}),
        planar("three_frames_groups2", 2, 2, 3, 4, {3, 7, 6}, {3, 3, 1}, {1, 1, 1}, {0, 1, 0}, {0, 1, 0}),
        planar("axes_2x3_window", 1, 1, 2, 8, {2, 3, 5, 7}, {2, 3, 3, 3}, {1, 4, 1, 1}, {0, 0, 1, 1},
               {0, 3, 1, 1}),
    };
}

using Param = std::tuple<int, ConvGeometry>;

std::string caseName(const ::testing::TestParamInfo<Param>& info) {
    return "threads" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

class PlanarNDCase : public ::testing::TestWithParam<Param> {};

TEST_P(PlanarNDCase, MatchesDirectConvolution) {
    const ConvGeometry& g = std::get<1>(GetParam());
    auto instance = instanceWithThreads(std::get<0>(GetParam()));
    ConvData d(g, 61, false);
    ASSERT_TRUE(std::dynamic_pointer_cast<PlanarND>(make(instance, g))) << g.name;
    // A per-position activation is refused (below).
    expectFamilyMatchesDirect([&] { return make(instance, g); }, instance, g, d, false);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanarNDCase, ::testing::Combine(::testing::Values(1, 8), ::testing::ValuesIn(cases())),
                         caseName);

// A kernel the layer keeps for an input with more frames runs on the N-D
// kernels, made from its weight, and the one-frame input again on the 2-D one.
TEST(PlanarND, KeptKernelServesLongerLeadingAxes) {
    const ConvGeometry one = planar("one_frame", 1, 1, 6, 10, {1, 7, 9}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1});
    ConvGeometry three = one;
    three.name = "three_frames";
    three.in_sizes = {3, 7, 9};
    ConvData d1(one, 62, false), d3(three, 63, false);
    d3.weight = d1.weight;
    d3.bias = d1.bias;
    auto instance = instanceWithThreads(3);
    auto kernel = make(instance, one);
    kernel->set_activation(create_relu(instance));
    expectWithinBound(one, directConvolution(one, d1, true), computeOnce(*kernel, instance, one, d1));
    expectWithinBound(three, directConvolution(three, d3, true), computeOnce(*kernel, instance, three, d3));
    expectWithinBound(one, directConvolution(one, d1, true), computeOnce(*kernel, instance, one, d1));
}

// As every N-D kernel, it refuses a per-position activation.
TEST(PlanarND, RefusesAPerPositionActivation) {
    const ConvGeometry g = planar("prelu", 1, 1, 2, 8, {1, 5, 5}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1});
    ConvData d(g, 64, false);
    auto instance = instanceWithThreads(2);
    auto kernel = make(instance, g);
    std::vector<float> slope(8 * 25, 0.5f);
    kernel->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {8, 1, 5, 5})));
    EXPECT_ANY_THROW(computeOnce(*kernel, instance, g, d));
}

// A chained compute: the plane's kernel reports the output tiles, and the
// planar kernel says so, or the chain would also walk the output and run its
// layers twice.
TEST(PlanarND, PassesOnWhetherThePlaneKernelReportedItsTiles) {
    for (const ConvGeometry& g :
         {planar("two_frames_1x1", 2, 1, 6, 10, {2, 9, 11}, {2, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}),
          planar("two_frames_1x1_in20", 1, 1, 20, 48, {2, 10, 13}, {2, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0})}) {
        for (int threads : {1, 8}) {
            SCOPED_TRACE(g.name + " threads " + std::to_string(threads));
            auto instance = instanceWithThreads(threads);
            ConvData d(g, 65, false);
            auto kernel = make(instance, g);
            ASSERT_TRUE(std::dynamic_pointer_cast<PlanarND>(kernel));
            kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
            kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
            size_t misreported = 0;
            const std::vector<float> got = computeRecorded(*kernel, instance, g, d.input, misreported);
            expectWithinBound(g, directConvolution(g, d), got);
            // Planes of 99 and 130 positions take the pointwise walks, which report.
            EXPECT_TRUE(kernel->reported_output_tiles());
            EXPECT_EQ(misreported, 0u);
        }
    }
}

TEST(PlanarND, TakesLeadingAxesOfOneWithoutPadsOrStride) {
    struct Case {
        const char* name;
        unsigned nd;
        std::vector<unsigned> kernel, strides, pads_begin, pads_end, dilations, extents;
        bool available;
    };
    const Case table[] = {
        {"frame", 3, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, {1, 1, 1}, {1, 7, 7}, true},
        {"frame_strided", 3, {1, 3, 3}, {2, 1, 1}, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 7, 7}, true},
        {"two_frames_window2_s2", 3, {2, 3, 3}, {2, 2, 2}, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 14, 14}, true},
        {"two_frames_window1", 3, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, {1, 1, 1}, {2, 7, 7}, false},
        {"two_frames_dilated", 3, {2, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, {2, 1, 1}, {2, 7, 7}, false},
        {"end_pad_gives_a_second_position", 3, {2, 3, 3}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 7, 7},
         false},
        {"kernel_3_deep_on_1", 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 7, 7}, false},
        {"padded_frame", 3, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {1, 1, 1}, {1, 7, 7}, false},
        {"two_axes", 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {7, 7}, false},
    };
    for (const Case& c : table)
        EXPECT_EQ(c.available, PlanarND::available(c.nd, c.kernel.data(), c.strides.data(), c.pads_begin.data(),
                                                   c.pads_end.data(), c.dilations.data(), c.extents.data()))
            << c.name;
    const unsigned k[3] = {1, 3, 3}, s[3] = {1, 1, 1}, p[3] = {0, 1, 1};
    EXPECT_FALSE(PlanarND::available(3, k, s, p, p, s, nullptr));
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
