// The phase-split convolution against a direct convolution in double
// precision: dilations 2 to 4, equal and unequal on the two axes, planes
// that the dilation divides and planes that leave short phases, batches,
// with and without bias, a fused ReLU and a per-position PRelu, at 1 and 8
// threads; phases stacked in one image of the Winograd kernel, on the pool
// too where the weights are heavy, or there in halves; a kept kernel on
// another plane; the rule that picks it; and the weight given back.
#include "core/simd/phase_split.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "convolution_test_support.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

std::shared_ptr<PhaseSplit> make(const std::weak_ptr<TovraInstance>& instance, const ConvGeometry& g) {
    return PhaseSplit::create(instance, g.dilation[0], g.dilation[1], g.out_per_group, g.in_per_group);
}

ConvGeometry dilated(std::string name, unsigned batch, unsigned in, unsigned out, unsigned H, unsigned W,
                     unsigned dh, unsigned dw, bool bias = true) {
    return geometry2D(std::move(name), batch, 1, in, out, H, W, 3, 3, 1, 1, dh, dw, dh, dw, dh, dw, bias);
}

std::vector<ConvGeometry> cases() {
    return {
        // FCN-ResNet50's shapes: phases of 14 x 14 and 7 x 7.
        dilated("d2_28x28", 1, 6, 10, 28, 28, 2, 2),
        dilated("d4_28x28", 1, 5, 9, 28, 28, 4, 4),
        // Planes the dilation does not divide: the last phases are a row
        // or column short.
        dilated("d2x3_15x22_short_phases", 1, 4, 7, 15, 22, 2, 3),
        dilated("d3x1_22x9_rows_only", 1, 3, 5, 22, 9, 3, 1),
        dilated("d1x2_9x17_columns_only", 2, 3, 6, 9, 17, 1, 2),
        dilated("d4_30x29_batch2_no_bias", 2, 4, 6, 30, 29, 4, 4, false),
        // Enough channels and positions for the Winograd kernel's blocks and
        // for the copies on the pool.
        dilated("d2_28x28_c64_m70_batch2", 2, 64, 70, 28, 28, 2, 2),
        dilated("d4_31x28_c40_m33", 1, 40, 33, 31, 28, 4, 4),
        // Phases of 7 x 7, two to an image of the Winograd kernel, on the
        // pool's forms.
        dilated("d4_28x28_c48_m40_batch2_stacked", 2, 48, 40, 28, 28, 4, 4),
        // Phases of even rows with weights heavy enough to stack them on
        // the pool too (four to an image, two zero rows between), through
        // the Winograd kernel's units of several panels.
        dilated("d2_16x16_c256_m1024_heavy_stacked", 1, 256, 1024, 16, 16, 2, 2),
    };
}

using Param = std::tuple<int, ConvGeometry>;

std::string caseName(const ::testing::TestParamInfo<Param>& info) {
    return "threads" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

class PhaseSplitCase : public ::testing::TestWithParam<Param> {};

TEST_P(PhaseSplitCase, MatchesDirectConvolution) {
    const ConvGeometry& g = std::get<1>(GetParam());
    auto instance = instanceWithThreads(std::get<0>(GetParam()));
    ConvData d(g, 29, false);
    // Slopes per channel and position run on the whole kernel.
    expectFamilyMatchesDirect([&] { return make(instance, g); }, instance, g, d, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, PhaseSplitCase,
                         ::testing::Combine(::testing::Values(1, 8), ::testing::ValuesIn(cases())), caseName);

// Heavy weights on the pool: phases of 10 x 13, past a panel of tiles, go to
// the Winograd kernel in halves of 6 rows each, the rows at the cut in both
// (where the AVX-512 members run; stacked elsewhere); 25 columns leave the
// odd phases a column short.
TEST(PhaseSplit, HeavyPhasesInHalvesOnThePool) {
    const ConvGeometry g = dilated("d2_20x25_c256_m1024_halves", 1, 256, 1024, 20, 25, 2, 2);
    auto instance = instanceWithThreads(8);
    ConvData d(g, 30, false);
    expectWithinBound(g, directConvolution(g, d), computeOnce(*make(instance, g), instance, g, d));
}

// One kernel on planes of other sizes (the layer may keep it), phases
// smaller than the rule takes among them, still gives every output.
TEST(PhaseSplit, KeptKernelServesAnotherPlane) {
    const ConvGeometry first = dilated("first", 1, 4, 9, 28, 28, 2, 2);
    ConvGeometry larger = first, smaller = first;
    larger.name = "larger";
    larger.in_sizes = {33, 41};
    larger.batch = 2;
    smaller.name = "smaller";
    smaller.in_sizes = {5, 3};
    ConvData df(first, 31, false), dl(larger, 32, false), ds(smaller, 33, false);
    dl.weight = ds.weight = df.weight;
    dl.bias = ds.bias = df.bias;
    auto instance = instanceWithThreads(3);
    auto kernel = make(instance, first);
    expectWithinBound(first, directConvolution(first, df), computeOnce(*kernel, instance, first, df));
    expectWithinBound(larger, directConvolution(larger, dl), computeOnce(*kernel, instance, larger, dl));
    expectWithinBound(smaller, directConvolution(smaller, ds), computeOnce(*kernel, instance, smaller, ds));
    expectWithinBound(first, directConvolution(first, df), computeOnce(*kernel, instance, first, df));
}

TEST(PhaseSplit, TakesDilated3x3WithPadsOfTheDilation) {
    struct Case {
        const char* name;
        unsigned kh, kw, sh, sw, pt, pb, pl, pr, dh, dw, group, in_h, in_w, out, in;
        int threads;
        bool available;
    };
    const Case table[] = {
        {"d2_28x28", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 28, 28, 64, 64, 1, true},
        {"d2_28x28_pool_of_8", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 28, 28, 64, 64, 8, false},
        {"d2_28x28_pool_of_2", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 28, 28, 64, 64, 2, false},
        {"d4_512x512_pool_of_8", 3, 3, 1, 1, 4, 4, 4, 4, 4, 4, 1, 28, 28, 512, 512, 8, true},
        {"d2_1024x256_pool_of_2", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 28, 28, 1024, 256, 2, true},
        {"d2_256x256_pool_of_8", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 28, 28, 256, 256, 8, true},
        {"d2_256x255_pool_of_8", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, 28, 28, 256, 255, 8, false},
        {"d4_28x28", 3, 3, 1, 1, 4, 4, 4, 4, 4, 4, 1, 28, 28, 64, 64, 1, true},
        {"d2x1_14x7", 3, 3, 1, 1, 2, 2, 1, 1, 2, 1, 1, 14, 7, 64, 64, 1, true},
        {"d4_25x28_phases_of_7", 3, 3, 1, 1, 4, 4, 4, 4, 4, 4, 1, 25, 28, 64, 64, 1, true},
        {"d4_24x28_phases_of_6", 3, 3, 1, 1, 4, 4, 4, 4, 4, 4, 1, 24, 28, 64, 64, 1, false},
        {"d1", 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 28, 28, 64, 64, 1, false},
        {"d12_16x16", 3, 3, 1, 1, 12, 12, 12, 12, 12, 12, 1, 16, 16, 64, 64, 1, false},
        {"stride2", 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 28, 28, 64, 64, 1, false},
        {"5x5", 5, 5, 1, 1, 4, 4, 4, 4, 2, 2, 1, 28, 28, 64, 64, 1, false},
        {"two_groups", 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 2, 28, 28, 64, 64, 1, false},
        {"pads_below_dilation", 3, 3, 1, 1, 1, 1, 1, 1, 2, 2, 1, 28, 28, 64, 64, 1, false},
        {"uneven_end_pad", 3, 3, 1, 1, 2, 3, 2, 2, 2, 2, 1, 28, 28, 64, 64, 1, false},
    };
    // Only with AVX2 and FMA.
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    for (const Case& c : table) {
        const unsigned pads_h[2] = {c.pt, c.pb}, pads_w[2] = {c.pl, c.pr};
        const bool expected = cpu.fma && c.available;
        EXPECT_EQ(expected, PhaseSplit::available(c.kh, c.kw, c.sh, c.sw, pads_h, pads_w, c.dh, c.dw, c.group,
                                                   c.in_h, c.in_w, c.out, c.in, c.threads))
            << c.name;
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
