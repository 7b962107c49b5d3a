// The large-kernel kernels, every member through its creator, against a
// direct convolution in double precision: kernel sizes whose gather has and
// has not a masked last group, partial tiles, padding wider than the kernel,
// outputs larger than the valid convolution, windows at the right edge, pools
// of 1, 3 and 8 threads with the same bits; the members' equalities, the fused
// PRelu, the tensors' memory edges and failed allocations.
#include "core/simd/large_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "core/simd/activation_creators.h"
#include "core/simd/im2col.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

struct Family {
    using Member = KernelMember<decltype(&create_large_kernel_nosimd)>;
    static const std::vector<Member>& members() {
        static const std::vector<Member> m = isaMembers(create_large_kernel_avx512, create_large_kernel_avx2,
                                                        create_large_kernel_sse2, create_large_kernel_nosimd);
        return m;
    }
    static std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                             const ConvGeometry& g) {
        return m.create(instance, g.kernel[0], g.kernel[1], g.pad_begin[0], g.pad_begin[1], g.out_channels(),
                        g.in_per_group);
    }
};
using Harness = ConvolutionMembers<Family>;
using Member = Family::Member;
const std::vector<Member>& kMembers = Family::members();
constexpr auto expectNear = &Harness::expectNear;
constexpr auto load = &Harness::load;
constexpr auto run = &Harness::run;
constexpr auto make = &Family::make;
const Member& kAvx512 = kMembers[0];
const Member& kAvx2 = kMembers[1];
const Member& kSse2 = kMembers[2];
const Member& kNosimd = kMembers[3];

// Stride 1, one group.
ConvGeometry lk(std::string name, unsigned batch, unsigned in, unsigned out, unsigned H, unsigned W, unsigned kh,
                unsigned kw, unsigned pt, unsigned pl, unsigned pb, unsigned pr, bool bias = true) {
    return geometry2D(std::move(name), batch, 1, in, out, H, W, kh, kw, 1, 1, pt, pl, pb, pr, 1, 1, bias);
}

std::vector<ConvGeometry> cases() {
    return {
        // kernel_w + 7 a multiple of 4 for widths 5 and 9, not for 6, 7 and 11.
        lk("k5x5_p2", 1, 3, 5, 13, 17, 5, 5, 2, 2, 2, 2),
        lk("k5x6", 1, 2, 4, 9, 14, 5, 6, 2, 3, 2, 2),
        lk("k5x9_p0", 1, 2, 3, 7, 20, 5, 9, 0, 0, 0, 0),
        lk("k7x7_p3", 1, 3, 6, 11, 19, 7, 7, 3, 3, 3, 3),
        lk("k11x11_p5", 1, 2, 3, 13, 17, 11, 11, 5, 5, 5, 5),
        // Outputs of 1x1, 3x5 and 13x17.
        lk("out1x1", 1, 3, 2, 5, 5, 5, 5, 0, 0, 0, 0),
        lk("out3x5", 1, 3, 7, 7, 9, 5, 5, 0, 0, 0, 0),
        lk("out13x17_k7", 1, 2, 9, 19, 23, 7, 7, 0, 0, 0, 0),
        // Windows wholly in the padding give the bias.
        lk("pads_beyond_kernel", 1, 2, 5, 3, 4, 5, 5, 7, 8, 7, 8),
        // End pads larger than the begin pads: the output exceeds the valid
        // convolution.
        lk("end_pads_larger", 1, 3, 4, 8, 12, 5, 5, 1, 0, 4, 6),
        // The window of tile x0 = 8 ends exactly at the right edge (interior
        // path), or one column past it (edge path).
        lk("window_ends_at_right_edge", 1, 2, 3, 12, 20, 5, 5, 0, 0, 0, 0),
        lk("window_one_column_past", 1, 2, 3, 12, 19, 5, 5, 0, 0, 0, 0),
        // Channel counts around the members' groups of 2 and 4 output channels.
        lk("out1", 1, 1, 1, 9, 10, 5, 5, 2, 2, 2, 2),
        lk("out2_in5", 1, 5, 2, 9, 10, 6, 5, 2, 2, 3, 2),
        lk("out9", 1, 2, 9, 6, 13, 5, 7, 2, 3, 2, 3),
        lk("no_bias", 1, 3, 5, 10, 11, 5, 5, 2, 2, 2, 2, false),
        // Ranges start inside tile rows and cross images.
        lk("batch2", 2, 4, 6, 9, 21, 5, 5, 2, 2, 2, 2),
        // Input rows as long as the output rows (the AVX-512 member runs the
        // plane's positions in row-major order, tiles of 48 in vectors of
        // 16, blocks of 8 output channels): planes of 9, 16, 47, 48, 49 and
        // 1225 positions, one column, uneven pads, fewer output rows than
        // input rows, several images.
        lk("rows_w1", 1, 2, 5, 9, 1, 5, 5, 2, 2, 2, 2),
        lk("rows_16_positions", 1, 3, 8, 4, 4, 5, 5, 2, 2, 2, 2),
        lk("rows_47_positions", 1, 2, 9, 47, 1, 5, 5, 2, 2, 2, 2),
        lk("rows_48_positions", 1, 3, 12, 6, 8, 5, 5, 2, 2, 2, 2),
        lk("rows_49_positions_k7", 1, 2, 13, 7, 7, 7, 7, 3, 3, 3, 3),
        lk("rows_35x35_out17", 1, 3, 17, 35, 35, 5, 5, 2, 2, 2, 2),
        lk("rows_uneven_pads", 1, 2, 7, 11, 17, 5, 5, 0, 1, 4, 3),
        lk("rows_fewer_out_rows", 1, 2, 4, 12, 19, 5, 5, 0, 2, 0, 2),
        lk("rows_batch3_k5x7", 3, 2, 9, 5, 9, 5, 7, 2, 3, 2, 3),
        // Panels of 8 output channels split over the pool (the AVX2 member):
        // each of the plane's 77 position tiles reads its own tap table.
        lk("pool_panels_35x35", 1, 5, 8, 35, 35, 5, 5, 2, 2, 2, 2),
    };
}

using CaseParam = Harness::CaseParam;
class LargeKernelMember : public NanFilledMemberTest<CaseParam> {};

TEST_P(LargeKernelMember, MatchesDirectConvolutionWithTheSameBitsForPoolsOf1_3And8) {
    Harness::matchesWithTheSameBitsForPoolsOf1_3And8(kMembers[size_t(std::get<0>(GetParam()))],
                                                      std::get<1>(GetParam()), 23);
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeKernelMember,
                         ::testing::Combine(::testing::Range(0, Harness::count()), ::testing::ValuesIn(cases())),
                         Harness::caseName);

TEST(LargeKernelMembers, CreatorsMakeTheirMemberAndTheFactoryTheBestOne) {
    auto instance = instanceWithThreads(1);
    EXPECT_FALSE(create_large_kernel_neon(instance, 5, 5, 2, 2, 4, 4));
    auto best = LargeKernel::create(instance, 5, 5, 2, 2, 4, 4);
    ASSERT_TRUE(best);
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const Member& expected = cpu.avx512 ? kAvx512 : cpu.fma ? kAvx2 : cpu.sse2 ? kSse2 : kNosimd;
    EXPECT_EQ(typeid(*expected.create(instance, 5, 5, 2, 2, 4, 4)), typeid(*best));
}

TEST(LargeKernelAvailable, FiveByFiveAndMoreAtStrideOneInOneGroup) {
    EXPECT_TRUE(LargeKernel::available(5, 5, 1, 1, 1));
    EXPECT_TRUE(LargeKernel::available(11, 7, 1, 1, 1));
    EXPECT_FALSE(LargeKernel::available(5, 4, 1, 1, 1));
    EXPECT_FALSE(LargeKernel::available(4, 5, 1, 1, 1));
    EXPECT_FALSE(LargeKernel::available(5, 5, 2, 1, 1));
    EXPECT_FALSE(LargeKernel::available(5, 5, 1, 2, 1));
    EXPECT_FALSE(LargeKernel::available(5, 5, 1, 1, 2));
}

// The portable and SSE2 members round each product and then the sum in the
// same order: the same bits. The AVX2 and AVX-512 members fuse the same terms
// in the same order: equal values. With 8 or more output channels the AVX2
// member runs on the AVX2 im2col member's panel product: its bits.
TEST(LargeKernelMembers, PortableAndSse2BitIdenticalAvx2AndAvx512Equal) {
    auto instance = instanceWithThreads(3);
    for (const ConvGeometry& g : cases()) {
        ConvData d(g, 41, false);
        if (kSse2.usable()) {
            const std::vector<float> a = run(make(kNosimd, instance, g), instance, g, d);
            const std::vector<float> b = run(make(kSse2, instance, g), instance, g, d);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << g.name;
        }
        if (kAvx2.usable() && g.out_per_group >= 8) {
            const std::vector<float> a = run(make(kAvx2, instance, g), instance, g, d);
            auto im2col = create_im2col_2d_avx2(instance, g.kernel[0], g.kernel[1], 1, 1, g.pad_begin[0],
                                                g.pad_begin[1], 1, 1, 1, g.out_per_group, g.in_per_group);
            const std::vector<float> b = run(im2col, instance, g, d);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << g.name;
            continue;
        }
        if (kAvx2.usable() && kAvx512.usable()) {
            const std::vector<float> a = run(make(kAvx2, instance, g), instance, g, d);
            const std::vector<float> b = run(make(kAvx512, instance, g), instance, g, d);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << g.name << " output " << i;
        }
    }
}

// Every member gives the weight back bit for bit, the AVX2 one's panel
// product and the others' columns of kernel rows alike (so the layer drops
// its converted copy); before any weight there is none to give.
TEST(LargeKernelMembers, EveryMemberGivesTheWeightBack) {
    auto instance = instanceWithThreads(2);
    for (const ConvGeometry& g : {lk("give_m9", 1, 3, 9, 9, 11, 5, 5, 2, 2, 2, 2),
                                  lk("give_m5", 1, 3, 5, 9, 11, 7, 5, 3, 2, 3, 2),
                                  lk("give_5x7", 1, 2, 4, 9, 11, 5, 7, 2, 3, 2, 3)}) {
        ConvData d(g, 44, false);
        d.weight[1] = -0.0f;
        d.weight[2] = std::numeric_limits<float>::denorm_min();
        d.weight[3] = std::numeric_limits<float>::quiet_NaN();
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            SCOPED_TRACE(std::string(m.name) + " " + g.name);
            auto kernel = make(m, instance, g);
            EXPECT_FALSE(kernel->get_weight(nullptr));
            const ConvData& data = d;
            run(kernel, instance, g, data);
            ASSERT_TRUE(kernel->get_weight(nullptr));
            std::vector<float> back(d.weight.size() + 1, 7.0f);
            ASSERT_TRUE(kernel->get_weight(back.data()));
            EXPECT_EQ(0, std::memcmp(back.data(), d.weight.data(), d.weight.size() * sizeof(float)));
            EXPECT_EQ(7.0f, back.back());
        }
    }
}

// An infinity in the input row just above the window of output row 5: rows 0
// to 4 read it, rows 5 and on must stay finite in every member, and the
// AVX-512 member must give the AVX2 member's values everywhere.
TEST(LargeKernelMembers, InfinityNextToAWindowStaysOutOfItsSum) {
    if (!kAvx512.usable()) GTEST_SKIP() << "the processor lacks AVX-512";
    if (!kAvx2.usable()) GTEST_SKIP() << "the processor lacks AVX2 with FMA";
    auto instance = instanceWithThreads(2);
    for (const ConvGeometry& g : {lk("inf_k5", 1, 2, 5, 16, 19, 5, 5, 0, 0, 0, 0),
                                  lk("inf_k7", 1, 2, 5, 18, 19, 7, 7, 0, 0, 0, 0)}) {
        ConvData d(g, 43, false);
        const unsigned H = g.in_sizes[0], W = g.in_sizes[1];
        for (unsigned c = 0; c < g.in_channels(); ++c)
            for (unsigned x = 0; x < W; ++x) d.input[(size_t(c) * H + 4) * W + x] = std::numeric_limits<float>::infinity();
        const std::vector<float> a = run(make(kAvx2, instance, g), instance, g, d);
        const std::vector<float> b = run(make(kAvx512, instance, g), instance, g, d);
        const unsigned oh = g.out_sizes()[0], ow = g.out_sizes()[1];
        for (size_t i = 0; i < a.size(); ++i) {
            const unsigned y = unsigned(i / ow % oh);
            if (y >= 5) ASSERT_TRUE(std::isfinite(b[i])) << g.name << " output " << i;
            ASSERT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))
                << g.name << " output " << i << ": " << a[i] << " vs " << b[i];
        }
    }
}

// Infinities at the ends of input rows (the last column of one row, the
// first of another): every output whose window leaves them out stays finite
// in every member, whatever the lanes of a run across row ends read, and the
// AVX-512 member gives the AVX2 member's values where both sum alike.
TEST(LargeKernelMembers, InfinityAtARowEndStaysInItsWindows) {
    auto instance = instanceWithThreads(3);
    for (const ConvGeometry& g : {lk("inf_rows_k5", 1, 2, 5, 12, 13, 5, 5, 2, 2, 2, 2),
                                  lk("inf_rows_k7x5", 1, 2, 9, 11, 16, 7, 5, 3, 1, 3, 3)}) {
        ConvData d(g, 47, false);
        const int H = int(g.in_sizes[0]), W = int(g.in_sizes[1]);
        const int kh = int(g.kernel[0]), kw = int(g.kernel[1]), pt = int(g.pad_begin[0]), pl = int(g.pad_begin[1]);
        const std::vector<std::tuple<int, int, int>> infinities = {{1, 4, W - 1}, {0, 7, 0}};
        for (const auto& [c, y, x] : infinities)
            d.input[(size_t(c) * H + y) * W + x] = std::numeric_limits<float>::infinity();
        const int oh = int(g.out_sizes()[0]), ow = int(g.out_sizes()[1]);
        std::vector<float> avx2, avx512;
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> out = run(make(m, instance, g), instance, g, d);
            for (size_t i = 0; i < out.size(); ++i) {
                const int ox = int(i % ow), oy = int(i / ow % oh);
                bool reads = false;
                for (const auto& [c, y, x] : infinities)
                    reads = reads || (y >= oy - pt && y < oy - pt + kh && x >= ox - pl && x < ox - pl + kw);
                if (!reads) ASSERT_TRUE(std::isfinite(out[i])) << m.name << " " << g.name << " output " << i;
            }
            if (&m == &kAvx2) avx2 = out;
            if (&m == &kAvx512) avx512 = out;
        }
        if (avx2.empty() || avx512.empty() || g.out_per_group >= 8) continue;
        for (size_t i = 0; i < avx2.size(); ++i)
            ASSERT_TRUE(avx512[i] == avx2[i] || (std::isnan(avx512[i]) && std::isnan(avx2[i])))
                << g.name << " output " << i << ": " << avx2[i] << " vs " << avx512[i];
    }
}

// ---- activation ----

float slopeAt(unsigned c, unsigned y, unsigned x) { return (c + y + x) % 2 ? 0.5f : 0.125f * float(1 + c % 3); }

TEST(LargeKernelActivation, PReluThroughTheTileWithItsPlace) {
    const ConvGeometry g = lk("prelu", 2, 3, 5, 9, 13, 5, 5, 2, 2, 2, 2);
    const unsigned C = g.out_channels(), oh = g.out_sizes()[0], ow = g.out_sizes()[1];
    std::vector<float> slope(size_t(C) * oh * ow);
    for (unsigned c = 0; c < C; ++c)
        for (unsigned y = 0; y < oh; ++y)
            for (unsigned x = 0; x < ow; ++x) slope[(size_t(c) * oh + y) * ow + x] = slopeAt(c, y, x);
    ConvData d(g, 44, false);
    Reference ref = directConvolution(g, d);
    for (size_t i = 0; i < ref.value.size(); ++i) {
        const unsigned x = unsigned(i % ow), y = unsigned(i / ow % oh), c = unsigned(i / ow / oh % C);
        if (ref.value[i] < 0) ref.value[i] *= slopeAt(c, y, x);
    }
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        for (int threads : {1, 3}) {
            auto instance = instanceWithThreads(threads);
            auto kernel = make(m, instance, g);
            kernel->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {C, oh, ow})));
            expectNear(g, ref, run(kernel, instance, g, d), m.name);
        }
    }
}

TEST(LargeKernelActivation, ReluAfterTheBias) {
    const ConvGeometry g = lk("relu", 1, 3, 6, 10, 12, 5, 6, 2, 2, 2, 3);
    ConvData d(g, 45, false);
    const Reference ref = directConvolution(g, d, true);
    auto instance = instanceWithThreads(2);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        kernel->set_activation(create_relu_nosimd());
        expectNear(g, ref, run(kernel, instance, g, d), m.name);
    }
}

// ---- memory edges ----

// Outputs of 1-17 x 1-5 from a 5x5 kernel with pads 2 (edge paths) and
// without pads (interior path to the end of the input).
TEST(LargeKernelBoundary, EveryOutputWrittenAndNothingOutsideTouched) {
    std::vector<std::pair<ConvGeometry, unsigned>> geometries;
    for (unsigned pad : {2u, 0u})
        for (unsigned ow = 1; ow <= 17; ++ow)
            for (unsigned oh = 1; oh <= 5; ++oh)
                geometries.push_back({lk("guard_pad" + std::to_string(pad) + "_" + std::to_string(oh) + "x" +
                                             std::to_string(ow),
                                         1, 2, 3, oh + 4 - 2 * pad, ow + 4 - 2 * pad, 5, 5, pad, pad, pad, pad),
                                      ow * 7 + oh});
    Harness::bordersWriteEveryOutputAndTouchNothingOutside(geometries);
}

// ---- cached split and allocation failures ----

class LargeKernelAllocation : public AllocationHookTest {};

// 8 ranges on a pool of 2.
TEST_F(LargeKernelAllocation, FailedSplitIsMadeAgainWithTheSameShapes) {
    const ConvGeometry small = lk("small", 1, 3, 4, 5, 6, 5, 5, 2, 2, 2, 2);
    const ConvGeometry big = lk("big", 2, 3, 4, 12, 30, 5, 5, 2, 2, 2, 2);
    ConvData ds(small, 3, true), db(big, 3, true);
    db.weight = ds.weight;
    db.bias = ds.bias;
    Harness::failedSetUpIsMadeAgainWithTheSameShapes(2, small, big, ds, db, 8);
}

// The walk's ranges (5 channels) and the AVX2 member's panels (16) take
// their scratch from the instance.
TEST_F(LargeKernelAllocation, KernelsOfAnInstanceShareItsScratch) {
    Harness::kernelsOfAnInstanceShareItsScratch(lk("share_m5", 1, 3, 5, 14, 21, 5, 5, 2, 2, 2, 2), 46);
    Harness::kernelsOfAnInstanceShareItsScratch(lk("share_m16", 2, 4, 16, 13, 19, 7, 7, 3, 3, 3, 3), 47);
}

TEST_F(LargeKernelAllocation, FailedPackingKeepsTheOldWeightsAndBias) {
    Harness::failedPackingKeepsTheOldWeightsAndBias(lk("pack", 1, 3, 5, 9, 11, 5, 5, 2, 2, 2, 2), 1, true);
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
