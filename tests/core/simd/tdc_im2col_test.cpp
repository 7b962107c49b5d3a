// The transposed-convolution kernels, every member through its creator: a
// geometry table against a double-precision loop of the transposed
// convolution's result rule (every output element the bias plus the inputs
// and kernel positions that reach it), the member comparisons, the same bits
// for every split, the scratch bound of a call, allocation failures during the
// set-up and the cached split.
#include "core/simd/tdc_im2col.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "convolution_test_support.h"
#include "kernel_test_support.h"
#include "core/simd/layer_simd_util.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace Deconvolution;

using Member = KernelMember<decltype(&create_tdc_im2col_nosimd)>;

// Position matters here. The parameterised test stores an index into this list, the bit comparison
// takes entry 1 as SSE2 and entry 2 as portable, and the scratch test keeps a table of block
// counts in the same order.
const std::vector<Member> kMembers =
    isaMembers(create_tdc_im2col_avx2, create_tdc_im2col_sse2, create_tdc_im2col_nosimd);

// One geometry of the tests. The size vectors hold one entry per spatial axis, leading axis first,
// and must all be as long as in. Channel counts are per group, so the totals are group times them.
struct TdcCase {
    std::string name;
    unsigned batch = 1, group = 1, in_per_group = 1, out_per_group = 1;
    std::vector<unsigned> in, kernel, stride, pad_begin, pad_end, out_pad;
    bool bias = true;
    int threads = 4;

    unsigned nd() const { return unsigned(in.size()); }
    // The size rule of a transposed convolution, per axis. For k3s2p1, (5 - 1) * 2 + 3 + 0 - 1 - 1
    // = 9. The arithmetic is unsigned, so each input size must be at least 1 and the pads must not
    // exceed the sum before them.
    std::vector<unsigned> out() const {
        std::vector<unsigned> o;
        for (unsigned j = 0; j < nd(); ++j)
            o.push_back((in[j] - 1) * stride[j] + kernel[j] + out_pad[j] - pad_begin[j] - pad_end[j]);
        return o;
    }
    std::vector<unsigned> in_shape() const { return with(group * in_per_group, in); }
    std::vector<unsigned> out_shape() const { return with(group * out_per_group, out()); }
    // Input channels of all groups come first, then the output channels of one group, then the
    // kernel axes. The weight index in scatter follows this order.
    std::vector<unsigned> weight_shape() const {
        std::vector<unsigned> s = {group * in_per_group, out_per_group};
        s.insert(s.end(), kernel.begin(), kernel.end());
        return s;
    }

private:
    std::vector<unsigned> with(unsigned channels, const std::vector<unsigned>& sizes) const {
        std::vector<unsigned> s = {batch, channels};
        s.insert(s.end(), sizes.begin(), sizes.end());
        return s;
    }
};

// An empty list gives 1 and a zero size gives 0; the empty-batch test relies on the latter for its
// empty input and output.
size_t volume(const std::vector<unsigned>& s) {
    size_t v = 1;
    for (unsigned x : s) v *= x;
    return v;
}

// All axes alike: nd axes of input size n, kernel k, stride s, pads p/e and
// output padding op.
TdcCase uniform(std::string name, unsigned nd, unsigned n, unsigned k, unsigned s, unsigned p, unsigned e,
                unsigned op, unsigned ipg = 3, unsigned opg = 4) {
    // Batch, group, bias and threads keep the defaults of the struct; the cases that need others
    // change the returned copy.
    TdcCase c;
    c.name = std::move(name);
    c.in.assign(nd, n);
    c.kernel.assign(nd, k);
    c.stride.assign(nd, s);
    c.pad_begin.assign(nd, p);
    c.pad_end.assign(nd, e);
    c.out_pad.assign(nd, op);
    c.in_per_group = ipg;
    c.out_per_group = opg;
    return c;
}

std::vector<TdcCase> cases() {
    std::vector<TdcCase> c;
    c.push_back(uniform("k3s2p1", 2, 5, 3, 2, 1, 1, 0));
    c.push_back(uniform("k3s2p1_op1", 2, 5, 3, 2, 1, 1, 1));
    c.push_back(uniform("k2s2", 2, 6, 2, 2, 0, 0, 0));
    c.push_back(uniform("k4s2p1", 2, 7, 4, 2, 1, 1, 0));
    c.push_back(uniform("k7s3", 2, 4, 7, 3, 0, 0, 0));
    c.push_back(uniform("k1s2", 2, 5, 1, 2, 0, 0, 1));
    c.push_back(uniform("k3s1p1", 2, 9, 3, 1, 1, 1, 0));
    c.push_back(uniform("k3s1p0_wide", 2, 19, 3, 1, 0, 0, 0));
    {
        // Unequal strides and sizes catch swapped axes: with pads 1 and 0 the output is (4 - 1) *
        // 3 + 3 - 1 = 11 rows by (11 - 1) * 2 + 3 - 1 = 22 columns.
        TdcCase s = uniform("strides3x2", 2, 6, 3, 2, 1, 0, 0);
        s.stride = {3, 2};
        s.in = {4, 11};
        c.push_back(s);
    }
    // Taps 1 (k2 s3): output padding past the end pad gives bias-only rows.
    c.push_back(uniform("taps1_out_pad_past_end_pad", 2, 4, 2, 3, 0, 0, 2));
    // Taps 2 (k3 s2 p1/1) with output padding 4, beyond the stride.
    c.push_back(uniform("taps2_out_pad_beyond_stride", 2, 4, 3, 2, 1, 1, 4));
    {
        // Two groups of 2 input and 3 output channels make 4 and 6 in total, so mixing up
        // per-group counts and totals changes the result.
        TdcCase g = uniform("group2_opg3", 2, 5, 3, 2, 1, 1, 1, 2, 3);
        g.group = 2;
        c.push_back(g);
    }
    {
        TdcCase d = uniform("depthwise", 2, 6, 3, 2, 1, 1, 1, 1, 1);
        d.group = 6;
        c.push_back(d);
    }
    c.push_back(uniform("nd1_k4s2p1", 1, 21, 4, 2, 1, 1, 0));
    c.push_back(uniform("nd1_k3s3_op2", 1, 9, 3, 3, 0, 0, 2));
    c.push_back(uniform("nd3_k3s2p1", 3, 3, 3, 2, 1, 1, 1, 2, 2));
    c.push_back(uniform("nd3_k2s2", 3, 4, 2, 2, 0, 0, 0, 2, 2));
    for (int threads : {1, 3, 8}) {
        // The same planes with 1, 3 and 8 threads for a batch of 3: fewer threads than batch
        // entries, as many, and more. The thread count goes into the name because gtest wants
        // distinct names within a suite.
        TdcCase b = uniform("batch3_t" + std::to_string(threads), 2, 5, 3, 2, 1, 1, 1);
        b.batch = 3;
        b.threads = threads;
        c.push_back(b);
    }
    {
        TdcCase n = uniform("no_bias", 2, 5, 4, 2, 1, 1, 0);
        n.bias = false;
        c.push_back(n);
    }
    // Last-axis strides 1 to 5 through the stores, wide enough for interior
    // blocks.
    for (unsigned s = 1; s <= 5; ++s) {
        // The last kernel axis is one longer than its stride, so the spans of neighbouring inputs
        // overlap in one column. With no pads there, the output has 28 * s + s + 1 columns: 30 for
        // stride 1 and 146 for stride 5.
        TdcCase w = uniform("last_stride" + std::to_string(s), 2, 4, 3, 1, 1, 1, 0);
        w.in = {4, 29};
        w.stride = {1, s};
        w.kernel = {3, s + 1};
        w.pad_begin = {1, 0};
        w.pad_end = {1, 0};
        c.push_back(w);
    }
    // Product rows per group (out_per_group x phases) of 1 to 4 and 4m + 3.
    for (unsigned opg : {1u, 2u, 3u, 4u, 7u, 11u}) {
        TdcCase r = uniform("rows" + std::to_string(opg), 2, 6, 3, 1, 1, 1, 0, 5, opg);
        r.in = {5, 22};  // three blocks a row: the widest tile
        c.push_back(r);
    }
    // Kernel 3 at stride 2: taps that meet no kernel position are left out,
    // phase by phase, in whole tiles of 4 output channels and leftover rows.
    for (unsigned opg : {4u, 7u, 11u}) {
        // With stride 2 and pad 1, output y takes the kernel positions kk = y + 1 - 2i. An even y
        // therefore meets only position 1, an odd y positions 0 and 2, so the phases differ in how
        // many taps they have.
        TdcCase r = uniform("phase_rows" + std::to_string(opg), 2, 5, 3, 2, 1, 1, 1, 3, opg);
        r.in = {5, 22};
        c.push_back(r);
    }
    // Kernels larger than the input: most taps of every unit read only
    // padding, on a leading axis, on the last one, in phases and in 3-D.
    {
        // The output has (2 - 1) + 13 = 14 rows, and with 2 input rows no output row meets more
        // than 2 of the 13 kernel rows.
        TdcCase t = uniform("kernel_beyond_input_leading", 2, 2, 1, 1, 0, 0, 0, 4, 5);
        t.in = {2, 3};
        t.kernel = {13, 1};
        c.push_back(t);
    }
    {
        // The last axis gives (2 - 1) + 27 - 3 - 5 = 20 columns from 2 input columns, so at most 2
        // of the 27 kernel columns count for any output. The uneven pads shift which two those
        // are.
        TdcCase t = uniform("kernel_beyond_input_last", 2, 2, 1, 1, 0, 0, 0, 3, 5);
        t.in = {3, 2};
        t.kernel = {2, 27};
        t.pad_begin = {1, 3};
        t.pad_end = {0, 5};
        c.push_back(t);
    }
    c.push_back(uniform("kernel_beyond_input_phases", 2, 2, 7, 2, 1, 2, 1, 3, 4));
    c.push_back(uniform("kernel_beyond_input_nd1", 1, 3, 17, 1, 2, 0, 0, 2, 3));
    c.push_back(uniform("kernel_beyond_input_nd3", 3, 2, 5, 1, 1, 1, 0, 2, 2));
    return c;
}

// Random input, weight and bias for a case, reproducible from the seed. Small integers from -3 to
// 3 serve the tests that compare exactly, reals the tests with an error bound or a comparison of
// bits.
struct TdcData {
    std::vector<float> input, weight, bias;
    TdcData() = default;
    TdcData(const TdcCase& c, unsigned seed, bool small_integers) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> real(-1.0f, 1.0f);
        std::uniform_int_distribution<int> integer(-3, 3);
        auto draw = [&] { return small_integers ? float(integer(rng)) : real(rng); };
        input.resize(volume(c.in_shape()));
        weight.resize(volume(c.weight_shape()));
        // Filled even for a case without bias; scatter and weighted look at the bias flag of the
        // case and then leave these values alone.
        bias.resize(c.group * c.out_per_group);
        // The three draws share one generator, so the weights depend on how many input values were
        // drawn before them. Two cases with the same seed but other input sizes get different
        // weights.
        for (float& v : input) v = draw();
        for (float& v : weight) v = draw();
        for (float& v : bias) v = draw();
    }
};

// Every input element and kernel position sends x * w to output coordinate
// i * s + kk - pad; the output starts at the bias. Doubles, with the sum of
// magnitudes for the bound.
Reference scatter(const TdcCase& c, const TdcData& d) {
    // The reference goes from inputs to outputs, with no phases, tiles or splits, so it shares no
    // structure with a kernel that gathers the taps of each output.
    const unsigned nd = c.nd();
    const std::vector<unsigned> out = c.out();
    const size_t in_vol = volume(c.in), out_vol = volume(out), k_vol = volume(c.kernel);
    const unsigned C_out = c.group * c.out_per_group, C_in = c.group * c.in_per_group;
    Reference r;
    r.value.assign(c.batch * C_out * out_vol, 0.0);
    r.magnitude.assign(r.value.size(), 0.0);
    for (unsigned n = 0; n < c.batch; ++n)
        for (unsigned co = 0; co < C_out; ++co)
            for (size_t o = 0; o < out_vol; ++o) {
                const size_t at = (size_t(n) * C_out + co) * out_vol + o;
                // The bias enters once per output element before any product is added, so an
                // element that no input reaches ends as the bias alone, or 0 without one.
                r.value[at] = c.bias ? d.bias[co] : 0.0;
                r.magnitude[at] = std::fabs(r.value[at]);
            }
    std::vector<unsigned> i(nd), kk(nd);
    for (unsigned n = 0; n < c.batch; ++n)
        for (unsigned ci = 0; ci < C_in; ++ci) {
            const unsigned g = ci / c.in_per_group;
            for (size_t ii = 0; ii < in_vol; ++ii) {
                // Splits the flat index into coordinates with the last axis running fastest. For
                // input sizes 4 and 11, index 25 gives 25 % 11 = 3 on the last axis and 25 / 11 =
                // 2 on the leading one.
                size_t rest = ii;
                for (int j = int(nd) - 1; j >= 0; --j) {
                    i[j] = unsigned(rest % c.in[j]);
                    rest /= c.in[j];
                }
                const double x = d.input[(size_t(n) * C_in + ci) * in_vol + ii];
                for (unsigned oc = 0; oc < c.out_per_group; ++oc)
                    for (size_t ki = 0; ki < k_vol; ++ki) {
                        size_t krest = ki, o = 0;
                        bool inside = true;
                        for (int j = int(nd) - 1; j >= 0; --j) {
                            kk[j] = unsigned(krest % c.kernel[j]);
                            krest /= c.kernel[j];
                        }
                        for (unsigned j = 0; j < nd; ++j) {
                            // Signed, because the begin pad can push the coordinate below zero. In
                            // k3s2p1, i = 0 and kk = 0 give -1, which is cropped. Input 4 with kk
                            // = 2 gives 9, outside an output of 9 but inside the 10 that output
                            // padding 1 makes.
                            const int64_t y = int64_t(i[j]) * c.stride[j] + kk[j] - int64_t(c.pad_begin[j]);
                            inside = inside && y >= 0 && y < int64_t(out[j]);
                            // A negative coordinate is replaced by 0 just to keep the cast from
                            // wrapping; the offset is meaningless once inside is false, and the
                            // product is skipped below.
                            o = o * out[j] + size_t(y < 0 ? 0 : y);
                        }
                        if (!inside) continue;
                        // ci counts input channels over all groups, so the group is already part
                        // of the weight index; only the output channel needs g added.
                        const double w = d.weight[(size_t(ci) * c.out_per_group + oc) * k_vol + ki];
                        const size_t at = (size_t(n) * C_out + g * c.out_per_group + oc) * out_vol + o;
                        r.value[at] += x * w;
                        // Magnitudes add up without cancelling, so the bound stays meaningful
                        // where large terms of opposite sign leave a small value.
                        r.magnitude[at] += std::fabs(x * w);
                    }
            }
        }
    return r;
}

std::shared_ptr<DeconvolutionND> make(const Member& m, const std::weak_ptr<TovraInstance>& instance,
                                      const TdcCase& c) {
    // The creator takes the total of input channels but the output channels per group. The end pad
    // and the output padding are not passed; they reach the kernel only through the size of the
    // output tensor.
    return m.create(instance, c.nd(), c.kernel.data(), c.stride.data(), c.pad_begin.data(), c.group, c.out_per_group,
                    c.group * c.in_per_group);
}

struct Tensors {
    Tensor in, out;
    Tensors(const TdcCase& c, const TdcData& d, const std::shared_ptr<TovraInstance>& instance)
        : in(TensorUtil::Shape(c.in_shape()), d.input.data(), unsigned(d.input.size()), instance),
          out(TensorUtil::Shape(c.out_shape()), instance) {
        // NaN marks elements that a kernel never writes, or adds to without setting first: both
        // comparisons with the reference, by bound and by equality, fail on NaN.
        out.fill(std::numeric_limits<float>::quiet_NaN());
    }
    std::vector<float> values() const { return std::vector<float>(out.data.get(), out.data.get() + out.shape.len()); }
};

std::shared_ptr<DeconvolutionND> weighted(const Member& m, const std::shared_ptr<TovraInstance>& instance,
                                          const TdcCase& c, const TdcData& d) {
    auto k = make(m, instance, c);
    k->set_weight(Tensor(TensorUtil::Shape(c.weight_shape()), d.weight.data(), unsigned(d.weight.size()), instance));
    if (c.bias) {
        // The bias has the rank of the data with every axis but the channels 1, for two spatial
        // axes 1 x channels x 1 x 1. Without bias set_bias is not called at all.
        std::vector<unsigned> bs(c.nd() + 2, 1u);
        bs[1] = c.group * c.out_per_group;
        k->set_bias(Tensor(TensorUtil::Shape(bs), d.bias.data(), unsigned(d.bias.size()), instance));
    }
    return k;
}

std::vector<float> run(const Member& m, const std::shared_ptr<TovraInstance>& instance, const TdcCase& c,
                       const TdcData& d) {
    // A fresh kernel each time, so no split kept from an earlier call can affect the result. Tests
    // of the cached split call weighted and compute themselves.
    auto k = weighted(m, instance, c, d);
    Tensors r(c, d, instance);
    k->compute(r.out, r.in);
    return r.values();
}

double bound(const TdcCase& c, double magnitude) {
    // At most kernel volume times input channels per group products meet in one output. For k3s2p1
    // that is 9 * 3 + 2 = 29 float epsilons of the magnitude. The tiny constant keeps the bound
    // above zero when the magnitude is 0.
    const double K = double(volume(c.kernel)) * c.in_per_group + 2;
    return K * std::numeric_limits<float>::epsilon() * magnitude + 1e-30;
}

using CaseParam = std::tuple<int, TdcCase>;

using TdcMember = NanFilledMemberTest<CaseParam>;

TEST_P(TdcMember, MatchesTheResultRule) {
    const Member& m = kMembers[std::get<0>(GetParam())];
    if (!m.usable()) GTEST_SKIP() << "the processor lacks " << m.missing;
    const TdcCase& c = std::get<1>(GetParam());
    auto instance = instanceWithThreads(c.threads);
    TdcData d(c, 11, false);
    const Reference ref = scatter(c, d);
    const std::vector<float> got = run(m, instance, c, d);
    // Checked before the loop, which indexes the reference by the positions of the result.
    ASSERT_EQ(ref.value.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::fabs(double(got[i]) - ref.value[i]), bound(c, ref.magnitude[i]))
            << c.name << " output " << i << ": " << got[i] << " vs " << ref.value[i];
}

INSTANTIATE_TEST_SUITE_P(Cases, TdcMember,
                         ::testing::Combine(::testing::Range(0, int(kMembers.size())), ::testing::ValuesIn(cases())),
                         [](const ::testing::TestParamInfo<CaseParam>& info) {
                             // Member and case name together keep the names distinct; gtest
                             // accepts letters, digits and underscores here, so new case names
                             // must keep to those.
                             return std::string(kMembers[std::get<0>(info.param)].name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(TdcMembers, SmallIntegersGiveExactResultsWithAnySplit) {
    for (const TdcCase& c : cases()) {
        // No product exceeds 9 in magnitude, and no case in the table sums more than 250 of them
        // (5 x 5 x 5 kernel, 2 channels), so sums stay within 2253. Floats hold such integers
        // exactly, and the order of adding cannot change the result.
        TdcData d(c, 3, true);
        const Reference ref = scatter(c, d);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            for (int threads : {1, 3, 8}) {
                auto instance = instanceWithThreads(threads);
                const std::vector<float> got = run(m, instance, c, d);
                for (size_t i = 0; i < got.size(); ++i)
                    if (got[i] != float(ref.value[i])) {
                        ADD_FAILURE() << m.name << " " << c.name << " threads " << threads << " output " << i << ": "
                                      << got[i] << " vs " << ref.value[i];
                        // Ends the loop over outputs after the first mismatch, so a broken member
                        // reports one line per case and thread count and the other combinations
                        // still run.
                        break;
                    }
            }
        }
    }
}

TEST(TdcMembers, Sse2GivesThePortableBits) {
    if (!Util::CPUInfo::getInstance().sse2) GTEST_SKIP() << "the processor lacks SSE2";
    auto instance = instanceWithThreads(3);
    for (const TdcCase& c : cases()) {
        TdcData d(c, 23, false);
        const std::vector<float> sse2 = run(kMembers[1], instance, c, d);
        const std::vector<float> portable = run(kMembers[2], instance, c, d);
        // Reals round at every step, so equal bits need the same order of operations in both
        // members. Comparing bytes also tells -0 from 0, which == would not.
        EXPECT_EQ(0, std::memcmp(sse2.data(), portable.data(), sse2.size() * sizeof(float))) << c.name;
    }
}

// 90000 input channels make a range's scratch of millions of floats; on a
// pool of 8 the call runs no more ranges than 64 MiB hold together, with the
// same result.
TEST(TdcMembers, RangesOfOneCallShareTheScratchBound) {
    TdcCase c = uniform("wide_channels", 1, 200, 3, 1, 1, 1, 0, 90000, 1);
    c.threads = 8;
    TdcData d(c, 29, false);
    const Reference ref = scatter(c, d);
    auto instance = instanceWithThreads(c.threads);
    // Blocks done together by avx2, sse2 and nosimd.
    const uint64_t block_group[] = {3, 2, 1};
    // Runs by index because block_group is matched to the members by position.
    for (size_t i = 0; i < kMembers.size(); ++i) {
        const Member& m = kMembers[i];
        if (!m.usable()) continue;
        // Scratch floats of one range: 3 * (90000 * 3 * 8 + 8) + 4 = 6480028 for avx2, 4320020 for
        // sse2 and 2160012 for nosimd. The 16777216 floats in 64 MiB then hold at most 2, 3 and 7
        // ranges.
        const uint64_t per_range = block_group[i] * (uint64_t(c.in_per_group) * 3 * 8 + c.out_per_group * 8) + 4;
        // Makes sure the case can show something: if 8 ranges fitted the bound, a kernel that
        // ignored it would pass too.
        ASSERT_LT(kMaxScratchFloats / 8, per_range) << m.name;
        auto k = weighted(m, instance, c, d);
        Tensors r(c, d, instance);
        k->compute(r.out, r.in);
        const std::vector<float> got = r.values();
        for (size_t o = 0; o < got.size(); ++o)
            ASSERT_LE(std::fabs(double(got[o]) - ref.value[o]), bound(c, ref.magnitude[o]))
                << m.name << " output " << o << ": " << got[o] << " vs " << ref.value[o];
        // Read after compute, so it describes the split just used. The cast to a reference throws
        // if the creator returned another type. The lower limit below rules out meeting the bound
        // by giving up the pool.
        const int ranges = dynamic_cast<const TdcIm2Col&>(*k).range_count();
        EXPECT_GE(ranges, 2) << m.name;
        EXPECT_LE(uint64_t(ranges) * per_range, kMaxScratchFloats) << m.name;
    }
}

// ---- torch ----

// The table's cases as torch computed them in float64 (written at build
// time): name, geometry, data and output.
struct TorchCase {
    TdcCase c;
    TdcData d;
    std::vector<double> out;
};

// Each case takes five lines: the header, then input, weight, bias and output. Lines are read by
// position, so an empty one must still be there. A file that cannot be opened gives an empty list,
// which the size check of the caller reports.
std::vector<TorchCase> torchCases() {
    std::ifstream file(std::string(TOVRA_DECONVOLUTION_FIXTURES) + "/deconvolution_cases.txt");
    std::vector<TorchCase> all;
    std::string head;
    while (std::getline(file, head)) {
        TorchCase t;
        std::istringstream h(head);
        unsigned nd = 0, bias = 0;
        h >> t.c.name >> nd >> t.c.batch >> t.c.group >> t.c.in_per_group >> t.c.out_per_group >> bias >> t.c.threads;
        t.c.bias = bias != 0;
        for (std::vector<unsigned>* axis : {&t.c.in, &t.c.kernel, &t.c.stride, &t.c.pad_begin, &t.c.pad_end,
                                            &t.c.out_pad}) {
            axis->resize(nd);
            for (unsigned& v : *axis) h >> v;
        }
        // The element type follows the vector passed in, so the data are parsed as floats and the
        // outputs as doubles. Values are appended until the line ends or a token does not parse.
        auto readLine = [&file](auto& values) {
            std::string line;
            std::getline(file, line);
            std::istringstream l(line);
            typename std::decay_t<decltype(values)>::value_type v;
            while (l >> v) values.push_back(v);
        };
        readLine(t.d.input);
        readLine(t.d.weight);
        readLine(t.d.bias);
        readLine(t.out);
        all.push_back(std::move(t));
    }
    return all;
}

TEST(TdcMembers, TorchAgreesWithTheResultRuleAndEveryMember) {
    const std::vector<TorchCase> fixtures = torchCases();
    const std::vector<TdcCase> table = cases();
    ASSERT_EQ(table.size(), fixtures.size()) << "the fixture script holds another table";
    for (size_t i = 0; i < table.size(); ++i) {
        // The fixture's own case and data drive the computation; the table entry serves to detect
        // a fixture written from another geometry. The thread count is left out of that
        // comparison, as it does not change the expected result.
        const TdcCase& c = fixtures[i].c;
        const TdcCase& want = table[i];
        ASSERT_EQ(want.name, c.name);
        ASSERT_TRUE(want.in == c.in && want.kernel == c.kernel && want.stride == c.stride &&
                    want.pad_begin == c.pad_begin && want.pad_end == c.pad_end && want.out_pad == c.out_pad &&
                    want.batch == c.batch && want.group == c.group && want.in_per_group == c.in_per_group &&
                    want.out_per_group == c.out_per_group && want.bias == c.bias)
            << c.name << ": the fixture's geometry differs from the table's";
        const TdcData& d = fixtures[i].d;
        const std::vector<double>& torch = fixtures[i].out;
        // The sizes are checked before scatter, which indexes the data by the geometry without
        // looking at their length.
        ASSERT_EQ(volume(c.out_shape()), torch.size()) << c.name;
        ASSERT_EQ(volume(c.in_shape()), d.input.size()) << c.name;
        // Two steps: first the reference must agree with torch to double precision, then each
        // member must agree with torch within the float bound. A failure in the first points at
        // the rule or the fixture, not at a kernel.
        const Reference ref = scatter(c, d);
        for (size_t o = 0; o < torch.size(); ++o)
            ASSERT_LE(std::fabs(ref.value[o] - torch[o]), 1e-12 * (ref.magnitude[o] + 1.0))
                << c.name << " output " << o << ": the result rule gives " << ref.value[o] << ", torch " << torch[o];
        auto instance = instanceWithThreads(c.threads);
        for (const Member& m : kMembers) {
            if (!m.usable()) continue;
            const std::vector<float> got = run(m, instance, c, d);
            for (size_t o = 0; o < got.size(); ++o)
                ASSERT_LE(std::fabs(double(got[o]) - torch[o]), bound(c, ref.magnitude[o]))
                    << m.name << " " << c.name << " output " << o << ": " << got[o] << " vs torch " << torch[o];
        }
    }
}

TEST(TdcMembers, EmptyBatchWritesNothing) {
    auto instance = instanceWithThreads(4);
    TdcCase c = uniform("empty", 2, 5, 3, 2, 1, 1, 0);
    // The input and output become empty while weight and bias keep their full size, so the kernel
    // is set up as usual. The check is that compute returns without throwing.
    c.batch = 0;
    TdcData d(c, 3, true);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        auto k = weighted(m, instance, c, d);
        Tensors r(c, d, instance);
        EXPECT_NO_THROW(k->compute(r.out, r.in)) << m.name;
    }
}

TEST(TdcMembers, GoneInstanceIsReportedWhenThePoolIsNeeded) {
    const TdcCase c = uniform("gone", 2, 9, 3, 2, 1, 1, 1);
    TdcData d(c, 5, true);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        // Covers both paths into the pool: the first compute, which still has to make its split,
        // and a later one that finds the split already cached.
        for (bool cached : {false, true}) {
            auto instance = instanceWithThreads(4);
            auto k = weighted(m, instance, c, d);
            Tensors r(c, d, instance);
            if (cached) k->compute(r.out, r.in);
            // Released after the kernel and the tensors are built, because those steps need the
            // instance. An exception of another type would pass the catch below and fail the test.
            instance.reset();
            try {
                k->compute(r.out, r.in);
                ADD_FAILURE() << m.name << " computed without an instance";
            } catch (const Util::Exceptions::TovraInvalidState& e) {
                EXPECT_EQ(-7, e.errorCode()) << m.name;
                EXPECT_STREQ("Instance is not available.", e.what()) << m.name;
            }
        }
    }
}

// ---- cached split and allocation failures ----

class TdcAllocation : public AllocationHookTest {};

// Compares for equality, so the data must come from the small-integer draw. A failed ASSERT leaves
// this helper but not the test that called it.
void expectExact(const TdcCase& c, const TdcData& d, const Tensors& r, const char* what) {
    const Reference ref = scatter(c, d);
    for (unsigned i = 0; i < r.out.shape.len(); ++i)
        ASSERT_EQ(float(ref.value[i]), r.out.data.get()[i]) << what << " " << i;
}

TEST_F(TdcAllocation, SameShapesAllocateNothingNewShapesSplitAgain) {
    auto instance = instanceWithThreads(4);
    const TdcCase a = uniform("a", 2, 9, 3, 2, 1, 1, 1);
    TdcCase b = a;
    b.in = {7, 12};
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        TdcData d(a, 5, true);
        auto k = weighted(m, instance, a, d);
        Tensors ra(a, d, instance);
        k->compute(ra.out, ra.in);
        // The first compute has made the split and the tensors exist already, so the count covers
        // the second compute alone.
        alloc_hook::reset_count();
        k->compute(ra.out, ra.in);
        EXPECT_EQ(0u, alloc_hook::count()) << m.name;
        expectExact(a, d, ra, "same shapes");

        TdcData db(b, 5, true);
        // The kernel keeps the weight it was given for shape a. The same seed draws other weights
        // here, after 3 * 7 * 12 = 252 input values instead of 243, so the reference must take
        // over the old weight and bias.
        db.weight = d.weight;
        db.bias = d.bias;
        Tensors rb(b, db, instance);
        alloc_hook::reset_count();
        k->compute(rb.out, rb.in);
        EXPECT_LT(0u, alloc_hook::count()) << m.name;
        expectExact(b, db, rb, "new shapes");
    }
}

TEST_F(TdcAllocation, FailedSetUpIsRedoneByTheNextCompute) {
    auto instance = instanceWithThreads(4);
    const TdcCase a = uniform("a", 2, 9, 3, 2, 1, 1, 1);
    for (const Member& m : kMembers) {
        if (!m.usable()) continue;
        TdcData d(a, 5, true);
        {
            auto k = weighted(m, instance, a, d);
            Tensors r(a, d, instance);
            alloc_hook::reset_count();
            k->compute(r.out, r.in);
        }
        // The number of allocations in a first compute, used below to fail each of them in turn.
        // At least two are required so that one failure falls after part of the set-up is done.
        const uint64_t setups = alloc_hook::count();
        ASSERT_LT(1u, setups) << m.name;
        for (uint64_t nth = 1; nth <= setups; ++nth) {
            // Each round needs a kernel without a cached split. It and the tensors are built
            // before the hook is armed, so the nth allocation counts from the start of compute.
            auto k = weighted(m, instance, a, d);
            Tensors r(a, d, instance);
            alloc_hook::fail_nth(int64_t(nth));
            EXPECT_THROW(k->compute(r.out, r.in), std::bad_alloc) << m.name << " allocation " << nth;
            // Disarms the hook before the retry, which runs on the same kernel and must not take a
            // half-made split for a finished one.
            alloc_hook::fail_nth(0);
            k->compute(r.out, r.in);
            expectExact(a, d, r, "after a failed set-up");
        }
    }
}

TEST(TdcFactory, NeverEmptyAndNeonMakesNothing) {
    auto instance = instanceWithThreads(2);
    const unsigned k[2] = {3, 3}, s[2] = {2, 2}, p[2] = {1, 1};
    // The general creator must return some kernel for an ordinary geometry on any processor, here
    // 3 input and 4 output channels, while the NEON creator returns null and callers have to
    // expect that.
    EXPECT_NE(nullptr, DeconvolutionND::create(instance, 2, k, s, p, 1, 4, 3));
    EXPECT_EQ(nullptr, create_tdc_im2col_neon(instance, 2, k, s, p, 1, 4, 3));
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
