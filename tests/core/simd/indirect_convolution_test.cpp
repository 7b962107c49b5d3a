// The indirect kernels, every member through its creator, against a direct
// convolution in double precision: 3-D and 4-D kernels of more than 26 taps,
// strides with dilations, padding wider than the kernel, groups whose blocks
// take each lane form, one group of 16 input or output channels and more (its
// patches from a channels-last copy, its tiles into one), pools of 1, 3 and 8
// threads with the same bits; the indirection tables on a known example, the
// fused activations, the scratch bound, the tensors' memory edges and failed
// allocations.
#include "core/simd/indirect_convolution.h"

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
#include "core/simd/indirect_convolution_logic.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

struct Family {
    using Member = KernelMember<decltype(&create_indirect_convolution_nd_nosimd)>;
    static const std::vector<Member>& members() {
        static const std::vector<Member> m =
            isaMembers(create_indirect_convolution_nd_avx512, create_indirect_convolution_nd_avx2,
                       create_indirect_convolution_nd_sse2, create_indirect_convolution_nd_nosimd);
        return m;
    }
    static std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                             const ConvGeometry& g) {
        return m.create(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(), g.dilation.data(),
                        g.group, g.out_channels(), g.in_per_group);
    }
};
using Harness = ConvolutionMembers<Family>;
using Member = Family::Member;
const std::vector<Member>& kMembers = Family::members();
constexpr auto expectNear = &Harness::expectNear;
constexpr auto load = &Harness::load;
constexpr auto run = &Harness::run;
constexpr auto make = &Family::make;

ConvGeometry nd(std::string name, unsigned batch, unsigned group, unsigned in_per_group, unsigned out_per_group,
                std::vector<unsigned> in_sizes, std::vector<unsigned> kernel, std::vector<unsigned> stride,
                std::vector<unsigned> pad_begin, std::vector<unsigned> pad_end, std::vector<unsigned> dilation,
                bool bias = true) {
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
    g.bias = bias;
    return g;
}

// A 3-D convolution with the same parameters on every axis.
ConvGeometry nd3(std::string name, unsigned batch, unsigned group, unsigned cg, unsigned mg,
                 std::vector<unsigned> in_sizes, std::vector<unsigned> kernel, unsigned stride, unsigned pad,
                 unsigned dilation) {
    const size_t n = in_sizes.size();
    return nd(std::move(name), batch, group, cg, mg, std::move(in_sizes), std::move(kernel),
              std::vector<unsigned>(n, stride), std::vector<unsigned>(n, pad), std::vector<unsigned>(n, pad),
              std::vector<unsigned>(n, dilation));
}

std::vector<ConvGeometry> cases() {
    return {
        nd3("k333_p1", 1, 1, 2, 5, {5, 6, 7}, {3, 3, 3}, 1, 1, 1),
        nd3("k227", 1, 1, 3, 4, {4, 5, 12}, {2, 2, 7}, 1, 0, 1),
        nd("k1333_nd4", 1, 1, 2, 6, {3, 4, 5, 6}, {1, 3, 3, 3}, {1, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1},
           {1, 1, 1, 1}),
        nd("k3333_nd4_leading_dilation", 1, 1, 2, 3, {7, 3, 4, 5}, {3, 3, 3, 3}, {1, 1, 1, 1}, {2, 1, 0, 1},
           {1, 1, 1, 0}, {2, 1, 1, 1}),
        nd3("stride2_dilation2", 1, 1, 3, 7, {11, 12, 13}, {3, 3, 3}, 2, 2, 2),
        nd3("pads_beyond_kernel", 1, 1, 2, 3, {2, 3, 2}, {3, 3, 3}, 1, 4, 1),
        // Group 2 with Mg 3, 5, 8, 9 and 20: the 4-, 8- and 16-lane forms and
        // a second channel block.
        nd3("g2_mg3", 1, 2, 3, 3, {4, 5, 6}, {3, 3, 3}, 1, 1, 1),
        nd3("g2_mg5", 1, 2, 2, 5, {4, 5, 6}, {3, 3, 3}, 1, 1, 1),
        nd3("g2_mg8", 1, 2, 2, 8, {4, 5, 6}, {3, 3, 3}, 1, 1, 1),
        nd3("g2_mg9", 1, 2, 2, 9, {4, 5, 6}, {3, 3, 3}, 1, 1, 1),
        nd3("g2_mg20", 1, 2, 3, 20, {4, 5, 6}, {3, 3, 3}, 1, 1, 1),
        // Output D 5, H 9, W 9; and W 5 (one position in the last block row).
        nd3("out_5x9x9", 1, 2, 2, 4, {5, 9, 9}, {3, 3, 3}, 1, 1, 1),
        nd3("out_w5", 2, 1, 3, 6, {6, 6, 5}, {3, 3, 3}, 1, 1, 1),
        nd("end_pads_larger", 1, 1, 2, 5, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {0, 1, 0}, {2, 3, 4}, {1, 1, 1}),
        nd3("no_bias", 1, 1, 4, 6, {4, 5, 6}, {3, 3, 3}, 1, 1, 1),
        nd3("batch3_groups", 3, 2, 2, 7, {5, 6, 7}, {3, 3, 3}, 1, 1, 1),
        // Fewer units than threads: their channel blocks are cut into parts
        // (one unit of 3 blocks; 4 units of 5 blocks at 8 threads).
        nd3("one_unit_three_blocks", 1, 1, 3, 40, {4, 4, 4}, {3, 3, 3}, 1, 1, 1),
        nd3("groups_few_units_five_blocks", 1, 2, 2, 70, {3, 4, 5}, {3, 3, 3}, 1, 1, 1),
        // One group of 16 channels and more: the patches from a channels-last
        // copy of the input, with clipped windows on every side, strides,
        // dilations, pads past the input, a fourth axis and a batch.
        nd3("cl_cg16_out_9x6x7", 2, 1, 16, 18, {9, 6, 7}, {3, 3, 3}, 1, 1, 1),
        nd3("cl_cg17_stride2_dilation2", 1, 1, 17, 5, {11, 12, 13}, {3, 3, 3}, 2, 2, 2),
        nd3("cl_cg16_pads_beyond_kernel", 1, 1, 16, 3, {2, 3, 2}, {3, 3, 3}, 1, 4, 1),
        nd("cl_cg16_end_pads_larger", 1, 1, 16, 5, {4, 5, 6}, {3, 3, 3}, {1, 1, 1}, {0, 1, 0}, {2, 3, 4}, {1, 1, 1}),
        nd("cl_cg16_nd4", 1, 1, 16, 6, {3, 4, 5, 6}, {1, 3, 3, 3}, {1, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1},
           {1, 1, 1, 1}),
        // One group of 16 output channels and more: the tiles go channels-last
        // and one transpose gives the output (partial last blocks of 1 and 2
        // channels, a batch, a fourth axis).
        nd3("cl_out_mg16_stride2_batch2", 2, 1, 2, 16, {7, 8, 9}, {3, 3, 3}, 2, 1, 1),
        nd3("cl_out_mg33_w5", 1, 1, 3, 33, {6, 6, 5}, {3, 3, 3}, 1, 1, 1),
        nd("cl_out_mg17_nd4", 1, 1, 16, 17, {3, 4, 5, 6}, {1, 3, 3, 3}, {1, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 1, 1},
           {1, 1, 1, 1}),
        // Weights past the bound above which members fetch the next block's
        // while a block runs (10 blocks of 16 over 3456 indices): one unit,
        // whole or cut into parts by the pool.
        nd3("weights_fetched_ahead_cg128_mg160", 1, 1, 128, 160, {2, 3, 4}, {3, 3, 3}, 1, 1, 1),
    };
}

using CaseParam = Harness::CaseParam;
class IndirectMember : public NanFilledMemberTest<CaseParam> {};

TEST_P(IndirectMember, MatchesDirectConvolutionWithTheSameBitsForPoolsOf1_3And8) {
    ConvGeometry g = std::get<1>(GetParam());
    if (g.name == "no_bias") g.bias = false;
    Harness::matchesWithTheSameBitsForPoolsOf1_3And8(kMembers[size_t(std::get<0>(GetParam()))], g, 25);
}

INSTANTIATE_TEST_SUITE_P(Cases, IndirectMember,
                         ::testing::Combine(::testing::Range(0, Harness::count()), ::testing::ValuesIn(cases())),
                         Harness::caseName);

// Portable and SSE2 round each product and then the sum in one order: the
// same bits; AVX2 and AVX-512 fuse the same terms in that order: equal values.
TEST(IndirectMembers, PortableAndSse2BitIdenticalAvx2AndAvx512Equal) {
    auto instance = instanceWithThreads(3);
    const Member &avx512 = kMembers[0], &avx2 = kMembers[1], &sse2 = kMembers[2], &nosimd = kMembers[3];
    for (const ConvGeometry& g : cases()) {
        ConvData d(g, 51, false);
        if (sse2.usable()) {
            const std::vector<float> a = run(make(nosimd, instance, g), instance, g, d);
            const std::vector<float> b = run(make(sse2, instance, g), instance, g, d);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << g.name;
        }
        if (avx2.usable() && avx512.usable()) {
            const std::vector<float> a = run(make(avx2, instance, g), instance, g, d);
            const std::vector<float> b = run(make(avx512, instance, g), instance, g, d);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << g.name << " output " << i;
        }
    }
}

TEST(IndirectMembers, CreatorsMakeTheirMemberAndTheFactoryTheBestOne) {
    auto instance = instanceWithThreads(1);
    const unsigned k[3] = {3, 3, 3}, one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    EXPECT_FALSE(create_indirect_convolution_nd_neon(instance, 3, k, one, zero, one, 1, 4, 2));
    auto best = IndirectConvolutionND::create(instance, 3, k, one, zero, one, 1, 4, 2);
    ASSERT_TRUE(best);
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    const Member& expected = cpu.avx512 ? kMembers[0] : cpu.fma ? kMembers[1] : cpu.sse2 ? kMembers[2] : kMembers[3];
    EXPECT_EQ(typeid(*expected.create(instance, 3, k, one, zero, one, 1, 4, 2)), typeid(*best));
}

TEST(IndirectAvailable, ThreeAxesAndMoreThan26TapsWithinTheScratchBound) {
    const unsigned one[4] = {1, 1, 1, 1};
    const unsigned k333[3] = {3, 3, 3}, k332[3] = {3, 3, 2}, k227[3] = {2, 2, 7}, k1333[4] = {1, 3, 3, 3};
    const unsigned k77[2] = {7, 7};
    EXPECT_TRUE(IndirectConvolutionND::available(3, k333, one, one, 2, 4, 1));
    EXPECT_FALSE(IndirectConvolutionND::available(3, k332, one, one, 2, 4, 1));
    EXPECT_TRUE(IndirectConvolutionND::available(3, k227, one, one, 2, 4, 1));
    EXPECT_TRUE(IndirectConvolutionND::available(4, k1333, one, one, 2, 4, 1));
    EXPECT_FALSE(IndirectConvolutionND::available(2, k77, one, one, 2, 4, 1));
    // Dilation 1000 makes a patch of 2004^3 positions: beyond 32 bits.
    const unsigned wide[3] = {1000, 1000, 1000};
    EXPECT_FALSE(IndirectConvolutionND::available(3, k333, one, wide, 1, 4, 1));
    EXPECT_GT(IndirectConvolutionND::scratch_floats(3, k333, one, wide, 1), uint64_t(1) << 32);
}

// The worked example: 3x3x3, stride 1, dilation 1, two input channels.
TEST(IndirectTables, KnownAnswerOfTheIndirectionBuffer) {
    const int patch_strides[5] = {432, 72, 12, 2, 1};
    std::vector<int> taps(27 * 3);
    for (int t = 0; t < 27; ++t) {
        taps[t * 3] = t / 9;
        taps[t * 3 + 1] = t / 3 % 3;
        taps[t * 3 + 2] = t % 3;
    }
    const int strides[3] = {1, 1, 1};
    std::vector<unsigned> tap_offsets(27), tile_offsets(64);
    IndirectConvolutionNDCommon::calc_indirection_buffer(tap_offsets.data(), tile_offsets.data(), patch_strides, 3, 27,
                                                         3, taps.data(), strides);
    const std::pair<int, unsigned> tap_cases[] = {{0, 0}, {1, 2}, {2, 4}, {3, 12}, {9, 72}, {26, 172}};
    for (const auto& c : tap_cases) EXPECT_EQ(c.second, tap_offsets[size_t(c.first)]) << "tap " << c.first;
    const std::pair<int, unsigned> tile_cases[] = {{1, 2}, {4, 12}, {16, 72}, {63, 258}};
    for (const auto& c : tile_cases) EXPECT_EQ(c.second, tile_offsets[size_t(c.first)]) << "position " << c.first;
    EXPECT_EQ(431u, tile_offsets[63] + tap_offsets[26] + 1);
}

// Dilation 1000 with pads 1000 on a 1x1x1 input: a valid model whose patch
// would overflow 32 bits. The factory gives it to im2col, which is right.
TEST(IndirectFactory, HugeDilationGoesToIm2colAndIsRight) {
    const ConvGeometry g = nd3("dilation1000", 1, 1, 2, 3, {1, 1, 1}, {3, 3, 3}, 1, 1000, 1000);
    auto instance = instanceWithThreads(2);
    auto kernel = ConvolutionND::create(instance, 3, g.kernel.data(), g.stride.data(), g.pad_begin.data(),
                                        g.pad_end.data(), g.dilation.data(), g.group, g.out_channels(), g.in_per_group);
    EXPECT_FALSE(dynamic_cast<IndirectConvolutionND*>(kernel.get()));
    ConvData d(g, 52, true);
    const std::vector<float> got = run(kernel, instance, g, d);
    const Reference ref = directConvolution(g, d);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(float(ref.value[i]), got[i]) << i;
}

// Dilation 40 makes a patch of 2.4M floats per job; on a pool of 8 the call
// runs no more jobs than 64 MiB hold together, with the same result.
TEST(IndirectScratch, JobsOfOneCallShareTheScratchBound) {
    const ConvGeometry g = nd3("dilation40", 1, 1, 4, 2, {12, 12, 12}, {3, 3, 3}, 1, 40, 40);
    const uint64_t perJob =
        IndirectConvolutionND::scratch_floats(3, g.kernel.data(), g.stride.data(), g.dilation.data(), g.in_per_group);
    ASSERT_LE(perJob, kMaxScratchFloats);
    ConvData d(g, 55, true);
    const Reference ref = directConvolution(g, d);
    auto instance = instanceWithThreads(8);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        expectNear(g, ref, run(kernel, instance, g, d), m.name);
        const auto* common = dynamic_cast<IndirectConvolutionNDCommon*>(kernel.get());
        ASSERT_NE(common, nullptr) << m.name;
        EXPECT_GE(common->range_count(), 2) << m.name;
        EXPECT_LE(uint64_t(common->range_count()) * perJob, kMaxScratchFloats) << m.name;
    }
}

// ---- activations ----

TEST(IndirectActivation, ReluAfterTheBias) {
    const ConvGeometry g = nd3("relu", 1, 1, 2, 9, {4, 5, 6}, {3, 3, 3}, 1, 1, 1);
    ConvData d(g, 53, false);
    const Reference ref = directConvolution(g, d, true);
    auto instance = instanceWithThreads(3);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        kernel->set_activation(create_relu_nosimd());
        expectNear(g, ref, run(kernel, instance, g, d), m.name);
    }
}

TEST(IndirectActivation, PReluIsRefusedAtEveryComputeUntilReset) {
    const ConvGeometry g = nd3("prelu", 1, 1, 2, 3, {3, 4, 5}, {3, 3, 3}, 1, 1, 1);
    ConvData d(g, 54, true);
    std::vector<float> slope(g.out_channels(), 0.5f);
    auto instance = instanceWithThreads(2);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto kernel = make(m, instance, g);
        load(*kernel, instance, g, d);
        kernel->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), {g.out_channels(), 1, 1})));
        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        out.fill(7.0f);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                kernel->compute(out, in);
                ADD_FAILURE() << m.name << ": PRelu accepted";
            } catch (const Util::Exceptions::TovraUnsupportLayer& e) {
                EXPECT_EQ(-9, e.errorCode());
                EXPECT_STREQ("ConvolutionND isn't support PRelu fusion", e.what());
            }
            for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(7.0f, out[i]) << m.name;
        }
        kernel->reset_activation();
        kernel->compute(out, in);
        const Reference ref = directConvolution(g, d);
        for (unsigned i = 0; i < out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), out[i]) << m.name;
    }
}

// ---- memory edges ----

// Outputs of 2 x (1-5) x (1-17) from a 3x3x3 kernel with pads 1 (edge
// windows) and without pads.
TEST(IndirectBoundary, EveryOutputWrittenAndNothingOutsideTouched) {
    std::vector<std::pair<ConvGeometry, unsigned>> geometries;
    for (unsigned pad : {1u, 0u})
        for (unsigned ow = 1; ow <= 17; ++ow)
            for (unsigned oh = 1; oh <= 5; ++oh) {
                const unsigned grow = 2 - 2 * pad;
                geometries.push_back({nd3("guard_pad" + std::to_string(pad) + "_" + std::to_string(oh) + "x" +
                                              std::to_string(ow),
                                          1, 1, 2, 3, {2 + grow, oh + grow, ow + grow}, {3, 3, 3}, 1, pad, 1),
                                      ow * 7 + oh});
            }
    Harness::bordersWriteEveryOutputAndTouchNothingOutside(geometries);
}

// ---- cached split and allocation failures ----

class IndirectAllocation : public AllocationHookTest {};

// A set-up that fails at any of its allocations (the shape table, then the
// instance's scratch for the 8 jobs on a pool of 2) is made again by the
// next compute with the same shapes.
TEST_F(IndirectAllocation, FailedSetUpIsMadeAgainWithTheSameShapes) {
    const ConvGeometry small = nd3("small", 1, 1, 2, 5, {3, 3, 3}, {3, 3, 3}, 1, 1, 1);
    const ConvGeometry big = nd3("big", 2, 1, 2, 5, {6, 9, 9}, {3, 3, 3}, 1, 1, 1);
    ConvData ds(small, 3, true), db(big, 3, true);
    db.weight = ds.weight;
    db.bias = ds.bias;
    Harness::failedSetUpIsMadeAgainWithTheSameShapes(2, small, big, ds, db, 9);
}

// The jobs take their scratch from the instance (a kernel keeps only its
// table of the shapes): one group and two, a strided kernel whose patch
// spans more rows.
TEST_F(IndirectAllocation, KernelsOfAnInstanceShareItsScratch) {
    Harness::kernelsOfAnInstanceShareItsScratch(nd3("share", 1, 1, 4, 20, {5, 6, 7}, {3, 3, 3}, 1, 1, 1), 56, 1);
    Harness::kernelsOfAnInstanceShareItsScratch(
        nd("share_groups2_s2", 2, 2, 3, 17, {6, 9, 8}, {3, 3, 3}, {2, 2, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}), 57, 1);
}

// Either allocation of set_weight (the permuted temporary, then the packed
// block) may fail; the old weights stay in place and compute.
TEST_F(IndirectAllocation, FailedSetWeightKeepsTheOldWeights) {
    Harness::failedPackingKeepsTheOldWeightsAndBias(nd3("pack", 1, 1, 3, 5, {3, 4, 5}, {3, 3, 3}, 1, 1, 1), 2, false);
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
