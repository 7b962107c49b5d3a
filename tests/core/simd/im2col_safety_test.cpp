// The im2col kernels at the edges of their memory and of their allocations:
// tensors against guard pages, the cached split, allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "core/simd/im2col.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;

// One row of the table that the tests loop over: an instruction set, whether this processor can
// run it, and its two creators. Both creator pointers take their type from the nosimd functions,
// so a member whose creators had another signature would not compile into the table.
struct Member {
    const char* name;
    // Completes "the processor lacks ..." in the skip message. It is empty for nosimd, whose
    // usable is true and which is therefore never reported.
    const char* missing;
    bool usable;
    decltype(&create_im2col_2d_nosimd) create2d;
    decltype(&create_im2col_nd_nosimd) createNd;
};

// Reads the processor's flags at each call and copies them into the rows. The AVX2 row goes by the
// fma flag, not avx2, since its kernels need both. A row's kernels may be created and run only
// where usable is true.
std::vector<Member> members() {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return {{"avx512", "AVX-512", cpu.avx512, create_im2col_2d_avx512, create_im2col_nd_avx512},
            {"avx2", "AVX2 with FMA", cpu.fma, create_im2col_2d_avx2, create_im2col_nd_avx2},
            {"sse2", "SSE2", cpu.sse2, create_im2col_2d_sse2, create_im2col_nd_sse2},
            {"nosimd", "", true, create_im2col_2d_nosimd, create_im2col_nd_nosimd}};
}

// Builds a kernel for g through either creator. The N-D form takes the per-axis arrays whole, the
// 2-D form their first two entries, so g needs two axes when nd is false. End pads are not passed:
// a kernel meets them only through the shape of the output it is given. The kernel comes back
// without weight or bias, which callers set before compute.
std::shared_ptr<Convolution> make(const Member& m, const std::weak_ptr<TovraInstance>& instance, const ConvGeometry& g,
                                  bool nd) {
    if (nd)
        return m.createNd(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(), g.dilation.data(),
                          g.group, g.out_channels(), g.in_per_group);
    return m.create2d(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0], g.pad_begin[1],
                      g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
}

// For each output size up to 5x17, computes with buffers placed against guard pages and compares
// with the direct convolution. The widths run one past 16, so whole vectors, part vectors and a
// single leftover column all occur.
TEST(Im2ColBoundary, EveryOutputWrittenAndNothingOutsideTouched) {
    auto instance = instanceWithThreads(3);
    std::vector<std::string> skipped;
    for (const Member& m : members()) {
        if (!m.usable) {
            skipped.push_back(std::string(m.name) + " (the processor lacks " + m.missing + ")");
            continue;
        }
        // Kinds 4 and 5: two groups of 4 channels (AVX2 grouped rows).
        for (int kind = 0; kind < 6; ++kind) {
            // Kinds 0 and 1 are 2-D, 2 and 3 N-D, 4 and 5 2-D with groups. Odd kinds take the
            // strided, dilated window: kind 3, say, is N-D with stride 2 and dilation 2.
            const bool nd = kind == 2 || kind == 3, universal = kind % 2 == 1;
            const unsigned group = kind >= 4 ? 2 : 1, out_per_group = kind >= 4 ? 4 : 5;
            for (unsigned ow = 1; ow <= 17; ++ow) {
                for (unsigned oh = 1; oh <= 5; ++oh) {
                    // Output oh x ow from a 3x3 window: stride 1 and pads 1, or
                    // stride 2, dilation 2 and pads 2.
                    const unsigned s = universal ? 2 : 1, dl = universal ? 2 : 1, pad = universal ? 2 : 1;
                    // The output size formula solved for the input. At stride 1 it gives H = oh;
                    // in the strided case oh = 3 gives 4 + 4 + 1 - 4 = 5, and back (5 + 4 - 5) / 2
                    // + 1 = 3. The sum comes before the subtraction, so the unsigned arithmetic
                    // does not wrap even at oh = 1, where H is 1.
                    const unsigned H = (oh - 1) * s + 2 * dl + 1 - 2 * pad, W = (ow - 1) * s + 2 * dl + 1 - 2 * pad;
                    ConvGeometry g =
                        geometry2D("guard", 1, group, 2, out_per_group, H, W, 3, 3, s, s, pad, pad, pad, pad, dl, dl);
                    // Guards the inversion above: if the geometry rounded differently, the loops
                    // would no longer cover the sizes they name.
                    ASSERT_EQ(oh, g.out_sizes()[0]);
                    ASSERT_EQ(ow, g.out_sizes()[1]);
                    // The seed differs for each size, because oh stays below 7. The data are small
                    // integers, whose sums are exact in float, which is what permits the exact
                    // comparison below.
                    ConvData d(g, ow * 7 + oh, true);
                    const Reference ref = directConvolution(g, d);
                    for (int placement = 0; placement < 2; ++placement) {
                        // A new kernel for each placement, so no split cached in the kernel by the
                        // first compute serves the second.
                        auto kernel = make(m, instance, g, nd);
                        kernel->set_weight(
                            Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                        kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
                        const GuardedOutput got = computeAgainstGuardPages(*kernel, instance, g, d.input, placement);
                        // Equality, not a tolerance: a NaN left in an unwritten position compares
                        // unequal to any reference value and fails too.
                        for (size_t i = 0; i < ref.value.size(); ++i)
                            ASSERT_EQ(float(ref.value[i]), got.value[i])
                                << m.name << (nd ? " nd" : " 2d") << (universal ? " universal" : " s1") << " " << oh
                                << "x" << ow << " output " << i;
                        ASSERT_TRUE(got.output_untouched) << m.name << " " << oh << "x" << ow;
                        ASSERT_TRUE(got.input_untouched) << m.name << " " << oh << "x" << ow;
                    }
                }
            }
        }
    }
    // Reached only after the usable members have passed, as a failed ASSERT returns earlier. The
    // test then shows as skipped although those members ran, and the message names the ones that
    // did not.
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "; ";
        GTEST_SKIP() << "members not run: " << why;
    }
}

// Reductions of one block of 64 or more indices with nothing applied after
// the sums, whose last channel tile holds 1, 5 or 9 channels: its register
// tile rounds up to 4, 8 or 12 rows, and only the tile's own rows go out.
TEST(Im2ColBoundary, PartialChannelTilesWriteOnlyTheirChannels) {
    // Tiles hold 12 channels, so 13 leaves 1, 17 leaves 5, 21 leaves 9, and the grouped case has 9
    // in its only tile. The 3x3 case reaches its 72 indices as 8 input channels times 9 taps.
    const ConvGeometry geometries[] = {
        geometry2D("1x1_s2_k64_m13_batch2", 2, 1, 64, 13, 20, 20, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1),
        geometry2D("1x1_s2_k96_m17", 1, 1, 96, 17, 18, 22, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1),
        geometry2D("3x3_k72_m21_pads", 1, 1, 8, 21, 9, 11, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        geometry2D("1x1_s2_groups2_k64_m9", 1, 2, 64, 9, 16, 18, 1, 1, 2, 2, 0, 0, 0, 0, 1, 1),
    };
    std::vector<std::string> skipped;
    for (const Member& m : members()) {
        if (!m.usable) {
            skipped.push_back(std::string(m.name) + " (the processor lacks " + m.missing + ")");
            continue;
        }
        // One thread and three, so that the partial tile is written both by the calling thread
        // alone and with the work divided over a pool.
        for (int threads : {1, 3}) {
            auto instance = instanceWithThreads(threads);
            for (const ConvGeometry& g : geometries) {
                ConvData d(g, 5, true);
                const Reference ref = directConvolution(g, d);
                for (int placement = 0; placement < 2; ++placement) {
                    auto kernel = make(m, instance, g, false);
                    kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                    kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
                    const GuardedOutput got = computeAgainstGuardPages(*kernel, instance, g, d.input, placement);
                    for (size_t i = 0; i < ref.value.size(); ++i)
                        ASSERT_EQ(float(ref.value[i]), got.value[i])
                            << m.name << " " << g.name << " " << threads << " threads, output " << i;
                    ASSERT_TRUE(got.output_untouched) << m.name << " " << g.name << " " << threads << " threads";
                    ASSERT_TRUE(got.input_untouched) << m.name << " " << g.name << " " << threads << " threads";
                }
            }
        }
    }
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "; ";
        GTEST_SKIP() << "members not run: " << why;
    }
}

// ---- cached split and allocation failures ----

class Im2ColAllocation : public AllocationHookTest {};

using Computation = ConvComputation;

// The shape that the allocation tests build most kernels for: one image, 2 groups of 2 input and 5
// output channels, 6x13 planes, 3x3 with pads of 1. Five channels a group leave one over a block
// of four.
const ConvGeometry kBase = geometry2D("base", 1, 2, 2, 5, 6, 13, 3, 3, 1, 1, 1, 1, 1, 1);

// Changes only the batch and the input width. Weight and bias shapes stay those of kBase, so a
// kernel made for kBase can compute the result, but its split no longer fits.
ConvGeometry wider(unsigned batch, unsigned width) {
    ConvGeometry g = kBase;
    g.batch = batch;
    g.in_sizes[1] = width;
    return g;
}

// Whether m's 2-D kernel of kBase takes all its scratch from the instance
// (the kernels without register-tile panels): a second kernel, computing
// after a first on one instance, allocates nothing.
bool takesInstanceScratch2D(const Member& m) {
    // A new instance, so that the first kernel has to grow the scratch itself and nothing from an
    // earlier test hides an allocation.
    auto instance = instanceWithThreads(4);
    ConvComputation a(kBase, instance);
    std::shared_ptr<Convolution> kernels[2];
    // Both kernels get weight and bias before the count is reset. Packing allocates, and counted
    // here it would make the answer false for every member.
    for (auto& k : kernels) {
        k = make(m, instance, kBase, false);
        k->set_weight(Tensor(kBase.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), instance));
        k->set_bias(Tensor(kBase.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), instance));
    }
    kernels[0]->compute(a.out, a.in);
    alloc_hook::reset_count();
    kernels[1]->compute(a.out, a.in);
    return alloc_hook::count() == 0;
}

// The first compute makes the split, a second with the same shapes must allocate nothing, and new
// shapes must still come out right on the same kernel. Members the processor lacks are passed over
// without marking the test skipped.
TEST_F(Im2ColAllocation, SameShapesAllocateNothingNewShapesSplitAgain) {
    auto instance = instanceWithThreads(4);
    for (const Member& m : members()) {
        if (!m.usable) continue;
        const bool shared = takesInstanceScratch2D(m);
        for (bool nd : {false, true}) {
            auto kernel = make(m, instance, kBase, nd);
            Computation a(kBase, instance);
            kernel->set_weight(Tensor(kBase.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), instance));
            kernel->set_bias(Tensor(kBase.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), instance));
            kernel->compute(a.out, a.in);
            alloc_hook::reset_count();
            kernel->compute(a.out, a.in);
            EXPECT_EQ(0u, alloc_hook::count()) << m.name;
            a.expect_right("repeat");
            // The first shape changes the batch alone, the second also the width, so a cached
            // split compared on only one of them would be reused wrongly.
            for (const ConvGeometry& g : {wider(3, 13), wider(3, 21)}) {
                Computation b(g, instance);
                // The kernel still holds a's weight and bias. The new run has data of its own, so
                // it must take these over before its result is checked.
                b.d.weight = a.d.weight;
                b.d.bias = a.d.bias;
                alloc_hook::reset_count();
                b.out.fill(std::numeric_limits<float>::quiet_NaN());
                kernel->compute(b.out, b.in);
                // The 2-D kernels without register tiles split again within
                // the instance's scratch, which the new shapes do not outgrow.
                if (nd || !shared) EXPECT_LT(0u, alloc_hook::count()) << m.name;
                b.expect_right("new shape");
            }
        }
    }
}

// A split that fails at any of its allocations leaves the kernel to split
// again: the next compute, with the new or the old shapes, is right.
TEST_F(Im2ColAllocation, FailedSplitIsNeverTakenForTheCachedOne) {
    auto instance = instanceWithThreads(4);
    for (const Member& m : members()) {
        if (!m.usable) continue;
        const bool shared = takesInstanceScratch2D(m);
        for (bool nd : {false, true}) {
            // Each round fails a later allocation of the split. A throw is expected every time, so
            // a 2-D split outside the instance's scratch has to make at least five allocations;
            // with fewer, the last rounds would fail.
            for (int nth = 1; nth <= 5; ++nth) {
                auto kernel = make(m, instance, kBase, nd);
                Computation a(kBase, instance);
                kernel->set_weight(
                    Tensor(kBase.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), instance));
                kernel->set_bias(Tensor(kBase.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), instance));
                // Gives the kernel a complete split for the old shapes, which the failing compute
                // then tries to replace.
                kernel->compute(a.out, a.in);
                Computation b(wider(2, 30), instance);
                b.d.weight = a.d.weight;
                b.d.bias = a.d.bias;
                if (!nd && shared) {
                    // A new split within the instance's scratch has no
                    // allocation to fail; the one to fail is the block the
                    // first compute on an instance makes.
                    auto fresh = instanceWithThreads(4);
                    auto first = make(m, fresh, kBase, nd);
                    first->set_weight(
                        Tensor(kBase.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), fresh));
                    first->set_bias(Tensor(kBase.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), fresh));
                    // Armed after the weight and bias are packed, so the allocation that fails
                    // belongs to compute.
                    alloc_hook::fail_nth(1);
                    EXPECT_THROW(first->compute(a.out, a.in), std::bad_alloc) << m.name;
                    alloc_hook::fail_nth(0);
                    // The output already holds the right values from the earlier compute. Without
                    // the NaN, a retry that wrote nothing would pass.
                    a.out.fill(std::numeric_limits<float>::quiet_NaN());
                    first->compute(a.out, a.in);
                    a.expect_right("after a failed scratch block");
                    // The scratch block is a single allocation, so later rounds would only repeat
                    // this one.
                    break;
                }
                // The N-D split's one allocation is its shape table; its
                // ranges take the instance's scratch, which it does not outgrow.
                if (nd && nth > 1) break;
                alloc_hook::fail_nth(nth);
                EXPECT_THROW(kernel->compute(b.out, b.in), std::bad_alloc) << m.name << " allocation " << nth;
                alloc_hook::fail_nth(0);
                // Same shapes as the compute that threw. A kernel that recorded them before its
                // split was complete would take the unfinished split for a cached one here.
                kernel->compute(b.out, b.in);
                b.expect_right("after a failed split");
                kernel->compute(a.out, a.in);
                a.expect_right("old shapes after a failed split");
            }
        }
    }
}

// The kernels of one instance share one scratch block, so each compute finds
// it as another layer left it: computed in turn, every layer stays right. The
// first shape's few panels share their gathered inputs; the stem's few input
// channels and the last, strided shape take the channels-in-lanes form.
TEST_F(Im2ColAllocation, LayersOfOneInstanceComputeRightInTurnOverTheSharedScratch) {
    auto instance = instanceWithThreads(8);
    const ConvGeometry shapes[] = {geometry2D("shared", 1, 1, 40, 24, 12, 12, 3, 3, 1, 1, 1, 1, 1, 1),
                                   geometry2D("strided", 2, 1, 16, 20, 31, 29, 3, 3, 2, 2, 1, 1, 1, 1),
                                   geometry2D("pointwise", 1, 1, 64, 32, 20, 20, 1, 1, 1, 1, 0, 0, 0, 0),
                                   geometry2D("stem", 1, 1, 3, 32, 64, 64, 3, 3, 2, 2, 1, 1, 1, 1),
                                   geometry2D("strided_lanes", 1, 1, 24, 64, 21, 19, 3, 3, 2, 2, 1, 1, 1, 1)};
    for (const Member& m : members()) {
        if (!m.usable) continue;
        std::vector<std::shared_ptr<Convolution>> kernels;
        std::vector<std::unique_ptr<Computation>> runs;
        // kernels and runs grow together and share the index k with shapes. Everything is built
        // before the first compute, so the layers then alternate with their weights already
        // packed.
        for (const ConvGeometry& g : shapes) {
            kernels.push_back(make(m, instance, g, false));
            runs.push_back(std::make_unique<Computation>(g, instance));
            const ConvData& d = runs.back()->d;
            kernels.back()->set_weight(Tensor(g.weight_shape(), const_cast<float*>(d.weight.data()),
                                              unsigned(d.weight.size()), instance));
            kernels.back()->set_bias(
                Tensor(g.bias_shape(), const_cast<float*>(d.bias.data()), unsigned(d.bias.size()), instance));
        }
        // In the second round the first layer, too, finds the scratch as the last and differently
        // shaped one left it.
        for (int round = 0; round < 2; ++round)
            for (size_t k = 0; k < kernels.size(); ++k) {
                SCOPED_TRACE(::testing::Message() << m.name << " " << shapes[k].name << " round " << round);
                // From the second round on, the output holds the previous round's right values,
                // which would hide a position the kernel misses.
                runs[k]->out.fill(std::numeric_limits<float>::quiet_NaN());
                kernels[k]->compute(runs[k]->out, runs[k]->in);
                runs[k]->expect_right("in turn");
            }
    }
}

// A replacement that throws must leave the kernel computing with the weight and bias it had. The
// expected throws also require that set_weight and set_bias each allocate when they replace
// earlier values.
TEST_F(Im2ColAllocation, FailedPackingKeepsTheOldWeightsAndBias) {
    auto instance = instanceWithThreads(2);
    for (const Member& m : members()) {
        if (!m.usable) continue;
        for (bool nd : {false, true}) {
            auto kernel = make(m, instance, kBase, nd);
            Computation a(kBase, instance);
            kernel->set_weight(Tensor(kBase.weight_shape(), a.d.weight.data(), unsigned(a.d.weight.size()), instance));
            kernel->set_bias(Tensor(kBase.bias_shape(), a.d.bias.data(), unsigned(a.d.bias.size()), instance));
            // One value throughout, unlike the data in use, so any part of it that got into the
            // kernel would change the sums. The buffer has 180 floats (10 x 2 x 9), and the bias
            // below reads the first 10.
            std::vector<float> other(a.d.weight.size(), 9.0f);
            alloc_hook::fail_nth(1);
            EXPECT_THROW(
                kernel->set_weight(Tensor(kBase.weight_shape(), other.data(), unsigned(other.size()), instance)),
                std::bad_alloc);
            // Armed anew, since the failure requested above was spent on the weight.
            alloc_hook::fail_nth(1);
            EXPECT_THROW(kernel->set_bias(Tensor(kBase.bias_shape(), other.data(), kBase.out_channels(), instance)),
                         std::bad_alloc);
            kernel->compute(a.out, a.in);
            a.expect_right("after failed packing");
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
