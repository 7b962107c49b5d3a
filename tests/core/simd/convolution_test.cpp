// The kernel base and the two factories: which family each geometry reaches,
// the instruction-set order, the activation fields, and the run frame that
// every family shares (activation start, inline single range, tasks on the
// pool, errors of tasks).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "convolution_test_support.h"
#include "core/simd/convolution_dispatch.h"
#include "core/simd/convolution_frame.h"
#include "core/simd/depthwise.h"
#include "core/simd/fft_conv1d.h"
#include "core/simd/im2col.h"
#include "core/simd/indirect_convolution.h"
#include "core/simd/large_kernel.h"
#include "core/simd/pointwise.h"
#include "core/simd/winograd.h"
#include "util/exceptions.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using namespace ConvolutionCore;
using Util::Exceptions::TovraException;

// ---- family choice ----

enum class Family { Winograd, Pointwise, LargeKernel, Depthwise, Im2Col2D, FftConv1D, Indirect, Im2ColND };

// The names stand in the order of the enumerators and are picked by their integer value, so a new
// Family needs its name at the same place here.
const char* familyName(Family f) {
    static const char* names[] = {"Winograd", "PointwiseND", "LargeKernel",           "Depthwise",
                                  "Im2Col2D", "FftConv1D",   "IndirectConvolutionND", "Im2ColND"};
    return names[int(f)];
}

// Asks the object for its dynamic type, one family after the other. A null pointer fails all the
// casts too and ends in the logic_error, so callers check that a kernel was made first.
Family familyOf(const std::shared_ptr<Convolution>& k) {
    Convolution* p = k.get();
    if (dynamic_cast<Winograd*>(p)) return Family::Winograd;
    if (dynamic_cast<PointwiseND*>(p)) return Family::Pointwise;
    if (dynamic_cast<LargeKernel*>(p)) return Family::LargeKernel;
    if (dynamic_cast<Depthwise*>(p)) return Family::Depthwise;
    if (dynamic_cast<Im2Col2D*>(p)) return Family::Im2Col2D;
    if (dynamic_cast<FftConv1D*>(p)) return Family::FftConv1D;
    if (dynamic_cast<IndirectConvolutionND*>(p)) return Family::Indirect;
    if (dynamic_cast<Im2ColND*>(p)) return Family::Im2ColND;
    throw std::logic_error("unknown family");
}

// Whether the intended family offers itself yet; a family whose kernels are
// not built gives the geometry to the next one in the order.
bool offered(Family f, const ConvGeometry& g) {
    const unsigned* k = g.kernel.data();
    const unsigned* s = g.stride.data();
    const unsigned* p = g.pad_begin.data();
    const unsigned* d = g.dilation.data();
    const unsigned out = g.out_channels();
    // The Winograd and LargeKernel cases read k[1] and s[1], so they may be asked for geometries
    // with two axes only; the one- and three-axis rows below do not list them. Only the begin pads
    // reach a family here, so a row whose end pads rule a family out must leave it out of its
    // order.
    switch (f) {
        case Family::Winograd:
            // Depthwise layers go to the depthwise kernel where it has its
            // vector rows.
            return Winograd::available(k[0], k[1], s[0], s[1], g.group, out, g.in_per_group) &&
                   !(Depthwise::available(g.group, out, g.in_per_group) && Depthwise::has_vector_rows());
        case Family::Pointwise:
            return PointwiseND::available(g.nd(), k, s, p, d, g.group, out, g.in_per_group);
        case Family::LargeKernel:
            return LargeKernel::available(k[0], k[1], s[0], s[1], g.group);
        case Family::Depthwise:
            return Depthwise::available(g.group, out, g.in_per_group);
        case Family::FftConv1D:
            return FftConv1D::available(g.nd(), k, s, d, g.group, g.in_per_group);
        case Family::Indirect:
            return IndirectConvolutionND::available(g.nd(), k, s, d, g.in_per_group, out, g.group);
        // The two im2col families take any geometry, which makes them the last resort that ends
        // each row's order.
        default:
            return true;
    }
}

// The families that would take the geometry, in the factory's order: the
// first one offered serves it (a family whose kernels are not built yet
// offers itself for nothing).
struct FactoryRow {
    ConvGeometry geometry;
    std::vector<Family> order;
    Family intended() const { return order.front(); }
    // Walks the order and returns the first family that offers itself. Because the rows end in an
    // im2col family, for which offered() is true, the loop finds one; the return after it gives
    // the same last entry.
    Family expected() const {
        for (Family f : order)
            if (offered(f, geometry)) return f;
        return order.back();
    }
};

// One image of 16x16 with the same stride and dilation on both axes. The pads are read at indexes
// 0 to 3 without a check, so a caller must pass four values.
ConvGeometry conv2D(std::string name, unsigned group, unsigned in_per_group, unsigned out_per_group, unsigned k_h,
                    unsigned k_w, unsigned s, std::vector<unsigned> pads, unsigned dilation = 1) {
    return geometry2D(std::move(name), 1, group, in_per_group, out_per_group, 16, 16, k_h, k_w, s, s, pads[0], pads[1],
                      pads[2], pads[3], dilation, dilation);
}

// One axis of 64 elements and 3 output channels a group. With kernel 33, stride 1 and no pads this
// leaves 64 - 33 + 1 = 32 output positions; fields not set here keep the defaults of ConvGeometry.
ConvGeometry conv1D(std::string name, unsigned kernel, unsigned stride, unsigned pb, unsigned pe, unsigned group = 1,
                    unsigned in_per_group = 2) {
    ConvGeometry g;
    g.name = std::move(name);
    g.group = group;
    g.in_per_group = in_per_group;
    g.out_per_group = 3;
    g.in_sizes = {64};
    g.kernel = {kernel};
    g.stride = {stride};
    g.pad_begin = {pb};
    g.pad_end = {pe};
    g.dilation = {1};
    return g;
}

ConvGeometry conv3D(std::string name, std::vector<unsigned> kernel, unsigned pad = 0, unsigned end_pad_w = 0) {
    ConvGeometry g;
    g.name = std::move(name);
    g.in_per_group = 2;
    g.out_per_group = 3;
    g.in_sizes = {6, 6, 6};
    g.kernel = std::move(kernel);
    g.stride = {1, 1, 1};
    g.pad_begin = g.pad_end = {pad, pad, pad};
    // Widens the end of the last axis alone, so begin and end pads differ. That is how the
    // 1x1x1_end_pad row gets a kernel of one tap that must still not go to the pointwise family.
    g.pad_end[2] += end_pad_w;
    g.dilation = {1, 1, 1};
    return g;
}

// Many neighbouring rows differ in a single property, so that a moved limit shows: 33 taps over 64
// channels go to the FFT, over 62 they do not, and pads of 16 and 16 pass where 17 and 16 fail.
// The rows also feed KernelsTheyMakeCompute and GoneInstanceIsReportedByTheFactoriesFamilies, so a
// new row must suit these tests too.
std::vector<FactoryRow> factoryRows() {
    // These are the fallbacks: each two-axis row ends in I2 and each one- or three-axis row in IN,
    // matching the factory that the tests call for it.
    const auto I2 = Family::Im2Col2D, IN = Family::Im2ColND;
    return {
        {conv2D("3x3_s1", 1, 4, 8, 3, 3, 1, {1, 1, 1, 1}), {Family::Winograd, I2}},
        {conv2D("3x3_s1_depthwise", 8, 1, 1, 3, 3, 1, {1, 1, 1, 1}), {Family::Winograd, Family::Depthwise, I2}},
        {conv2D("3x3_s2_depthwise", 8, 1, 1, 3, 3, 2, {1, 1, 1, 1}), {Family::Depthwise, I2}},
        {conv2D("3x3_dilation2_depthwise", 8, 1, 1, 3, 3, 1, {2, 2, 2, 2}, 2), {Family::Depthwise, I2}},
        {conv2D("3x3_dilation2", 1, 4, 8, 3, 3, 1, {2, 2, 2, 2}, 2), {I2}},
        {conv2D("1x1_s1", 1, 4, 8, 1, 1, 1, {0, 0, 0, 0}), {Family::Pointwise, I2}},
        {conv2D("1x1_s2", 1, 4, 8, 1, 1, 2, {0, 0, 0, 0}), {I2}},
        {conv2D("1x1_begin_pad", 1, 4, 8, 1, 1, 1, {1, 0, 1, 0}), {I2}},
        {conv2D("1x1_end_pads", 1, 4, 8, 1, 1, 1, {0, 0, 1, 1}), {I2}},
        {conv2D("1x1_group2", 2, 2, 4, 1, 1, 1, {0, 0, 0, 0}), {I2}},
        {conv2D("1x1_depthwise", 8, 1, 1, 1, 1, 1, {0, 0, 0, 0}), {Family::Depthwise, I2}},
        {conv2D("5x5_s1", 1, 2, 4, 5, 5, 1, {2, 2, 2, 2}), {Family::LargeKernel, I2}},
        {conv2D("7x7_s1", 1, 2, 4, 7, 7, 1, {3, 3, 3, 3}), {Family::LargeKernel, I2}},
        {conv2D("5x3_s1", 1, 2, 4, 5, 3, 1, {2, 1, 2, 1}), {I2}},
        {conv2D("5x4_s1", 1, 2, 4, 5, 4, 1, {2, 1, 2, 2}), {I2}},
        {conv2D("11x5_s1", 1, 2, 4, 11, 5, 1, {5, 2, 5, 2}), {Family::LargeKernel, I2}},
        {conv2D("5x5_s1_group2", 2, 2, 4, 5, 5, 1, {2, 2, 2, 2}), {I2}},
        {conv2D("5x5_s2", 1, 2, 4, 5, 5, 2, {2, 2, 2, 2}), {I2}},
        {conv2D("5x5_s1_depthwise", 8, 1, 1, 5, 5, 1, {2, 2, 2, 2}), {Family::Depthwise, I2}},
        {conv1D("1d_k33_in64", 33, 1, 0, 0, 1, 64), {Family::FftConv1D, IN}},
        {conv1D("1d_k65_in32", 65, 1, 32, 32, 1, 32), {Family::FftConv1D, IN}},
        {conv1D("1d_k33_in62", 33, 1, 0, 0, 1, 62), {IN}},
        {conv1D("1d_k32_in256", 32, 1, 0, 0, 1, 256), {IN}},
        {conv1D("1d_k8", 8, 1, 0, 0), {IN}},
        {conv1D("1d_k33_in64_s2", 33, 2, 0, 0, 1, 64), {IN}},
        {conv1D("1d_k33_in64_pads_16_16", 33, 1, 16, 16, 1, 64), {Family::FftConv1D, IN}},
        {conv1D("1d_k33_in64_pads_17_16", 33, 1, 17, 16, 1, 64), {IN}},
        {conv1D("1d_k33_in64_pads_32_32", 33, 1, 32, 32, 1, 64), {IN}},
        {conv1D("1d_k33_in64_group2", 33, 1, 0, 0, 2, 64), {IN}},
        {conv3D("3x3x3", {3, 3, 3}, 1), {Family::Indirect, IN}},
        {conv3D("3x3x2", {3, 3, 2}, 1), {IN}},
        {conv3D("2x2x7", {2, 2, 7}, 1), {Family::Indirect, IN}},
        {conv3D("1x1x1", {1, 1, 1}), {Family::Pointwise, IN}},
        {conv3D("1x1x1_end_pad", {1, 1, 1}, 0, 1), {IN}},
        {conv1D("1d_k1", 1, 1, 0, 0), {Family::Pointwise, IN}},
        {conv1D("1d_k1_end_pad", 1, 1, 0, 1), {IN}},
    };
}

// An empty fixture; it exists to carry one FactoryRow as the parameter of each test instance.
class FactoryChoice : public ::testing::TestWithParam<FactoryRow> {};

// Makes a kernel through the public factory and compares its dynamic type with the first offered
// family of the row. No weight is set and nothing is computed, so a failure here points at the
// choice alone.
TEST_P(FactoryChoice, PicksTheFamilyOfTheGeometry) {
    const FactoryRow& row = GetParam();
    const ConvGeometry& g = row.geometry;
    auto instance = instanceWithThreads(1);
    std::shared_ptr<Convolution> kernel;
    if (g.nd() == 2) {
        // The 2D factory takes pads per axis as {begin, end}, while the ND factory takes one array
        // of begins and one of ends, so the geometry's arrays have to be regrouped for it.
        const unsigned pads_h[2] = {g.pad_begin[0], g.pad_end[0]}, pads_w[2] = {g.pad_begin[1], g.pad_end[1]};
        kernel = Convolution2D::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], pads_h, pads_w,
                                       g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
    } else {
        kernel = ConvolutionND::create(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(),
                                       g.pad_end.data(), g.dilation.data(), g.group, g.out_channels(), g.in_per_group);
    }
    ASSERT_TRUE(kernel);
    // Comparing the names rather than the enum values makes a failure print both families in
    // words.
    EXPECT_STREQ(familyName(row.expected()), familyName(familyOf(kernel)));
}

// The geometry's name becomes part of the test name, and GoogleTest accepts only unique names of
// letters, digits and underscores there. A row called "3x3-s1" or a second "1x1_s1" would be
// refused at registration.
INSTANTIATE_TEST_SUITE_P(Geometries, FactoryChoice, ::testing::ValuesIn(factoryRows()),
                         [](const ::testing::TestParamInfo<FactoryRow>& info) { return info.param.geometry.name; });

// The kernel the factory hands out computes the convolution, also with the
// stand-in for no spatial axis.
TEST(Factories, KernelsTheyMakeCompute) {
    // Two threads, so that a kernel may split its work between pool tasks while the results are
    // still compared element by element.
    auto instance = instanceWithThreads(2);
    for (const FactoryRow& row : factoryRows()) {
        const ConvGeometry& g = row.geometry;
        if (row.expected() != Family::Im2Col2D && row.expected() != Family::Im2ColND) continue;  // tested by its family
        std::shared_ptr<Convolution> kernel;
        if (g.nd() == 2) {
            const unsigned pads_h[2] = {g.pad_begin[0], g.pad_end[0]}, pads_w[2] = {g.pad_begin[1], g.pad_end[1]};
            kernel = Convolution2D::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], pads_h, pads_w,
                                           g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
        } else {
            kernel =
                ConvolutionND::create(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(),
                                      g.pad_end.data(), g.dilation.data(), g.group, g.out_channels(), g.in_per_group);
        }
        // The true asks for small integers. Their products and sums fit a float exactly, so the
        // order of the additions does not matter and the results can be compared below without a
        // tolerance.
        ConvData d(g, 3, true);
        kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
        kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
        Tensor out(g.out_shape(), instance);
        kernel->compute(out, in);
        const Reference ref = directConvolution(g, d);
        for (size_t i = 0; i < ref.value.size(); ++i) ASSERT_EQ(float(ref.value[i]), out[unsigned(i)]) << g.name;
    }
    // A convolution whose every axis was dropped: [N, C, 1].
    ConvGeometry g = conv1D("no_axis", 1, 1, 0, 0, 2);
    g.in_sizes = {1};
    // With zero axes the five arrays may be null. The last numbers are group 2, 6 output channels
    // and 2 inputs a group, which match conv1D's 2 groups of 3 outputs.
    auto kernel = ConvolutionND::create(instance, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 2, 6, 2);
    ASSERT_TRUE(dynamic_cast<Im2ColND*>(kernel.get()));
    ConvData d(g, 4, true);
    kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
    Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
    Tensor out(g.out_shape(), instance);
    // This kernel gets no set_bias, so the reference must leave the bias out as well; the flag has
    // to be cleared before directConvolution reads it.
    g.bias = false;
    kernel->compute(out, in);
    const Reference ref = directConvolution(g, d);
    for (size_t i = 0; i < ref.value.size(); ++i) EXPECT_EQ(float(ref.value[i]), out[unsigned(i)]);
}

// The span a kernel gives for fetching ahead is the packed weights its
// compute reads: every weight value lies in it (the Winograd forms hold
// transforms, so there it holds at least as many floats), for 1x1 kernels
// on a small and a larger plane and 3x3 ones, one of them strided to 64
// channels.
TEST(Factories, WeightSpanHoldsTheWeightsTheComputeRead) {
    const ConvGeometry geometries[] = {
        geometry2D("1x1_7x7", 1, 1, 64, 48, 7, 7, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1),
        geometry2D("1x1_16x16", 1, 1, 64, 48, 16, 16, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1),
        geometry2D("3x3_s2", 1, 1, 32, 24, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
        geometry2D("3x3_s1", 1, 1, 32, 24, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1),
        geometry2D("3x3_s2_oc64", 1, 1, 32, 64, 14, 14, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
    };
    for (int threads : {1, 4}) {
        auto instance = instanceWithThreads(threads);
        for (const ConvGeometry& g : geometries) {
            const unsigned pads_h[2] = {g.pad_begin[0], g.pad_end[0]}, pads_w[2] = {g.pad_begin[1], g.pad_end[1]};
            auto kernel = Convolution2D::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], pads_h,
                                                pads_w, g.dilation[0], g.dilation[1], g.group, g.out_channels(),
                                                g.in_per_group);
            ConvData d(g, 5, true);
            // Numbers the weights 1, 2, 3 and so on. All are distinct and none is zero, so each
            // can be found by its value in any packing order, and zeros that fill up a block are
            // not taken for weights. The largest set here has 18432 values, far below 2^24, where
            // floats stop holding every integer.
            for (size_t i = 0; i < d.weight.size(); ++i) d.weight[i] = float(i + 1);
            kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
            kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
            Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
            Tensor out(g.out_shape(), instance);
            kernel->compute(out, in);
            // Asked for after compute, because the span stands for the weights that the last
            // compute read.
            const WeightSpan span = kernel->weight_span();
            ASSERT_NE(span.data, nullptr) << g.name << ", " << threads << " threads";
            // The span may be longer than the weight, since a packed form can fill up its last
            // block; a shorter one could not hold all the values.
            ASSERT_GE(span.floats, d.weight.size()) << g.name;
            if (familyOf(kernel) == Family::Winograd) continue;
            // Packing changes the order of the weights, so the test sorts a copy of the span and
            // looks up each value by binary search. The kernel's own memory stays as it is.
            std::vector<float> held(span.data, span.data + span.floats);
            std::sort(held.begin(), held.end());
            size_t missing = 0;
            for (float w : d.weight) missing += !std::binary_search(held.begin(), held.end(), w);
            EXPECT_EQ(missing, 0u) << g.name << ", " << threads << " threads";
        }
    }
}

// Each instruction-set member of the families, made by its creators.
struct FamilyMember {
    // One row of creators for one instruction set. The pointer types are taken from the nosimd
    // creators, so a creator of another set whose signature drifts away stops the table from
    // compiling.
    const char* name;
    // Tells whether this machine can run the member. Tests must ask before they make and run a
    // kernel, since instructions the processor lacks would end the whole test program.
    bool (*usable)();
    decltype(&create_im2col_2d_nosimd) im2col2d;
    decltype(&create_im2col_nd_nosimd) im2colNd;
    decltype(&create_large_kernel_nosimd) large;
    decltype(&create_indirect_convolution_nd_nosimd) indirect;
    decltype(&create_depthwise_nosimd) depthwise;
    decltype(&create_fft_conv1d_nosimd) fft;
};

// The entries follow the field order of FamilyMember: name, check, then the creators for 2D, ND,
// large, indirect, depthwise and FFT. The avx2 row asks for the fma flag. The nosimd row is usable
// everywhere, so the loops over this table have at least one member on any machine.
const FamilyMember kFamilyMembers[] = {
    {"avx512", [] { return Util::CPUInfo::getInstance().avx512; }, create_im2col_2d_avx512, create_im2col_nd_avx512,
     create_large_kernel_avx512, create_indirect_convolution_nd_avx512, create_depthwise_avx512,
     create_fft_conv1d_avx512},
    {"avx2", [] { return Util::CPUInfo::getInstance().fma; }, create_im2col_2d_avx2, create_im2col_nd_avx2,
     create_large_kernel_avx2, create_indirect_convolution_nd_avx2, create_depthwise_avx2, create_fft_conv1d_avx2},
    {"sse2", [] { return Util::CPUInfo::getInstance().sse2; }, create_im2col_2d_sse2, create_im2col_nd_sse2,
     create_large_kernel_sse2, create_indirect_convolution_nd_sse2, create_depthwise_sse2, create_fft_conv1d_sse2},
    {"nosimd", [] { return true; }, create_im2col_2d_nosimd, create_im2col_nd_nosimd, create_large_kernel_nosimd,
     create_indirect_convolution_nd_nosimd, create_depthwise_nosimd, create_fft_conv1d_nosimd},
};

// Selects which creator of a FamilyMember makeMember calls; each test row pairs a kind with a
// geometry that suits it.
enum MemberKind { kIm2Col2D, kIm2ColND, kLarge, kIndirect, kDepthwise, kFft };

// Stride 1, no dilation, the same pads at both ends.
ConvGeometry unitStrides(std::string name, unsigned group, unsigned in_per_group, unsigned out_per_group,
                         std::vector<unsigned> in_sizes, std::vector<unsigned> kernel, std::vector<unsigned> pads) {
    // The input sizes, the kernel and the pads need one entry per axis, all in the same axis
    // order; nothing here compares their lengths.
    ConvGeometry g;
    g.name = std::move(name);
    g.group = group;
    g.in_per_group = in_per_group;
    g.out_per_group = out_per_group;
    g.in_sizes = std::move(in_sizes);
    g.kernel = std::move(kernel);
    // Sized from g.kernel and not from the parameter, which has been moved from by now and may be
    // empty.
    g.stride.assign(g.kernel.size(), 1u);
    g.dilation.assign(g.kernel.size(), 1u);
    g.pad_begin = g.pad_end = std::move(pads);
    return g;
}

// Null where the member makes no kernel of the kind.
std::shared_ptr<Convolution> makeMember(const FamilyMember& m, MemberKind kind,
                                        const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g) {
    // The creators take less than the geometry holds, and what they do not take must have its
    // plain value in the row. None gets the end pads, so rows keep them equal to the begin pads.
    // The large-kernel creator gets no stride, dilation or group, and the FFT creator gets one
    // kernel size and one pad, so their rows use stride 1, dilation 1 and one group.
    switch (kind) {
    case kIm2Col2D:
        return m.im2col2d(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0], g.pad_begin[1],
                          g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
    case kIm2ColND:
        return m.im2colNd(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(), g.dilation.data(),
                          g.group, g.out_channels(), g.in_per_group);
    case kLarge:
        return m.large(instance, g.kernel[0], g.kernel[1], g.pad_begin[0], g.pad_begin[1], g.out_channels(),
                       g.in_per_group);
    case kIndirect:
        return m.indirect(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(), g.dilation.data(),
                          g.group, g.out_channels(), g.in_per_group);
    case kDepthwise:
        return m.depthwise(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0],
                           g.pad_begin[1], g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
    case kFft:
        return m.fft(instance, g.kernel[0], g.pad_begin[0], g.out_channels(), g.in_per_group);
    }
    // Reached only by a value outside the six kinds; callers treat it like a member that makes no
    // such kernel.
    return nullptr;
}

// Every member of each family gives the span of the packed weights its last
// compute read, so that the pool fetches them ahead in a network: stems of
// 3 and 4 channels (strided 3x3, 7x7 and 5x5), grouped kernels of 16 and 8
// channels a group, a strided 1x1 of 32, a 5x5 of many channels, 1-D, 3-D
// and long trimmed kernels, 1 and 8 threads. A span that leaves a weight
// out fails, and so does a member that gives none (the spectra of the FFT
// form hold at least as many floats).
TEST(Factories, EveryMemberSpansTheWeightsItsComputeRead) {
    // The kind and the geometry of a row must fit, since makeMember does not check them. In
    // 1d_long_trimmed the 64 taps lie over 3 inputs with pads of 63, which gives 3 + 126 - 64 + 1
    // = 66 positions, and none of them has more than 3 taps inside the input.
    const struct Row {
        MemberKind kind;
        ConvGeometry g;
    } rows[] = {
        {kIm2Col2D, geometry2D("stem_3x3_s2_16", 1, 1, 3, 16, 33, 33, 3, 3, 2, 2, 1, 1, 1, 1)},
        {kIm2Col2D, geometry2D("stem_3x3_s2_32", 1, 1, 3, 32, 96, 96, 3, 3, 2, 2, 1, 1, 1, 1)},
        {kIm2Col2D, geometry2D("stem_7x7_s2_64", 1, 1, 3, 64, 40, 40, 7, 7, 2, 2, 3, 3, 3, 3)},
        {kIm2Col2D, geometry2D("stem_5x5_s2_4", 1, 1, 4, 24, 31, 31, 5, 5, 2, 2, 2, 2, 2, 2)},
        {kIm2Col2D, geometry2D("groups_of_16", 1, 4, 16, 16, 14, 14, 3, 3, 1, 1, 1, 1, 1, 1)},
        {kIm2Col2D, geometry2D("groups_of_16_s2", 1, 2, 16, 16, 28, 28, 3, 3, 2, 2, 1, 1, 1, 1)},
        {kIm2Col2D, geometry2D("groups_of_8_s2_rows_7", 1, 3, 8, 8, 13, 13, 3, 3, 2, 2, 1, 1, 1, 1)},
        {kIm2Col2D, geometry2D("1x1_s2_32", 1, 1, 32, 32, 56, 56, 1, 1, 2, 2, 0, 0, 0, 0)},
        {kIm2Col2D, geometry2D("3x3_dil2", 1, 1, 24, 40, 17, 17, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2)},
        {kLarge, geometry2D("stem_5x5_16", 1, 1, 3, 16, 29, 29, 5, 5, 1, 1, 2, 2, 2, 2)},
        {kLarge, geometry2D("5x5_48_64", 1, 1, 48, 64, 13, 13, 5, 5, 1, 1, 2, 2, 2, 2)},
        {kLarge, geometry2D("7x7_out5", 1, 1, 3, 5, 15, 15, 7, 7, 1, 1, 3, 3, 3, 3)},
        {kIm2ColND, unitStrides("1d_k8", 1, 8, 24, {61}, {8}, {3})},
        {kIm2ColND, unitStrides("1d_long_trimmed", 1, 2, 9, {3}, {64}, {63})},
        {kIm2ColND, unitStrides("3d_groups_2", 2, 3, 5, {4, 5, 7}, {3, 2, 3}, {1, 0, 1})},
        {kIndirect, unitStrides("3d_3x3x3", 1, 4, 20, {5, 6, 7}, {3, 3, 3}, {1, 1, 1})},
        {kFft, unitStrides("1d_k33", 1, 5, 6, {200}, {33}, {16})},
    };
    for (const FamilyMember& m : kFamilyMembers) {
        // Must come before makeMember and compute, so that no kernel of a set the processor lacks
        // is run.
        if (!m.usable()) continue;
        // One thread and eight cover work in a single range as well as work split over the pool.
        for (int threads : {1, 8}) {
            auto instance = instanceWithThreads(threads);
            for (const Row& row : rows) {
                const ConvGeometry& g = row.g;
                SCOPED_TRACE(std::string(m.name) + " " + g.name + " threads " + std::to_string(threads));
                const std::shared_ptr<Convolution> kernel = makeMember(m, row.kind, instance, g);
                // A member may have no kernel for this geometry; that is no failure in this test.
                if (!kernel) continue;
                ConvData d(g, 6, true);
                // Distinct values from 1 upwards, so that each weight can be searched for in the
                // span by value. They also make the outputs large, which is why the comparison
                // below scales with the magnitude.
                for (size_t i = 0; i < d.weight.size(); ++i) d.weight[i] = float(i + 1);
                kernel->set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
                kernel->set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
                Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                Tensor out(g.out_shape(), instance);
                kernel->compute(out, in);
                const Reference ref = directConvolution(g, d);
                // The tolerance grows with the sum of absolute products, not with the result,
                // because terms that cancel still leave their rounding error. Terms of 1000 and
                // -999 give a value of 1 but a magnitude of 1999, so the allowed distance is
                // 0.1999 + 0.001 = 0.2009.
                for (size_t i = 0; i < ref.value.size(); ++i)
                    ASSERT_NEAR(ref.value[i], out[unsigned(i)], 1e-4 * ref.magnitude[i] + 1e-3);
                const WeightSpan span = kernel->weight_span();
                // Fatal on purpose: the copy below reads through this pointer for span.floats
                // values, so the pointer and the length must hold first.
                ASSERT_NE(span.data, nullptr);
                ASSERT_GE(span.floats, d.weight.size());
                if (row.kind == kFft) continue;
                std::vector<float> held(span.data, span.data + span.floats);
                std::sort(held.begin(), held.end());
                size_t missing = 0;
                for (float w : d.weight) missing += !std::binary_search(held.begin(), held.end(), w);
                EXPECT_EQ(missing, 0u);
            }
        }
    }
}

// Every member of the depthwise, indirect, FFT and large-kernel families
// gives the weight back bit for bit from its own copy (so the layer drops
// its converted one), before and after a compute: -0, a NaN, the least
// denormal and an infinity among the values, 3x3, 5x5 and 3x5 depthwise,
// 3-D kernels of one and two groups and channels off the blocks of 16, 1-D
// kernels of 33 and 65 taps, kernels of 5x5 and 7x5. Before any weight
// there is none to give; a later weight replaces it.
TEST(Factories, EveryMemberGivesTheWeightBackBitForBit) {
    // Channel counts such as 13, 17, 20 and 5 leave a last block partly filled, where a way back
    // from the packed form can most easily lose or shift values.
    const struct Row {
        MemberKind kind;
        ConvGeometry g;
    } rows[] = {
        {kDepthwise, geometry2D("dw_3x3_s2", 1, 24, 1, 1, 15, 15, 3, 3, 2, 2, 1, 1, 1, 1)},
        {kDepthwise, geometry2D("dw_5x5", 1, 13, 1, 1, 9, 9, 5, 5, 1, 1, 2, 2, 2, 2)},
        {kDepthwise, geometry2D("dw_3x5", 1, 6, 1, 1, 8, 10, 3, 5, 1, 1, 1, 2, 1, 2)},
        {kIndirect, unitStrides("3d_oc20", 1, 4, 20, {5, 6, 7}, {3, 3, 3}, {1, 1, 1})},
        {kIndirect, unitStrides("3d_groups2_oc17", 2, 3, 17, {4, 5, 6}, {2, 3, 3}, {0, 1, 1})},
        {kFft, unitStrides("1d_k33", 1, 5, 6, {200}, {33}, {16})},
        {kFft, unitStrides("1d_k65_in3", 1, 3, 2, {300}, {65}, {0})},
        {kLarge, geometry2D("5x5_oc5", 1, 1, 3, 5, 13, 13, 5, 5, 1, 1, 2, 2, 2, 2)},
        {kLarge, geometry2D("7x5_oc16", 1, 1, 2, 16, 13, 11, 7, 5, 1, 1, 3, 2, 3, 2)},
    };
    auto instance = instanceWithThreads(3);
    for (const Row& row : rows) {
        const ConvGeometry& g = row.g;
        // Counts the members that made a kernel for this row. Without it a row that no member
        // accepts would pass with nothing compared.
        int made = 0;
        ConvData d(g, 7, false);
        // The four special values land on different places even in the smallest row: dw_3x5 has 6
        // x 15 = 90 weights, so they go to 0, 45, 30 and 89. They must be set before second is
        // copied from the weight.
        d.weight[0] = -0.0f;
        d.weight[d.weight.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        d.weight[d.weight.size() / 3] = std::numeric_limits<float>::infinity();
        d.weight.back() = std::numeric_limits<float>::denorm_min();
        // The same values in reverse order. A kernel that kept its first weight would return -0 at
        // the front where this one has the denormal.
        const std::vector<float> second(d.weight.rbegin(), d.weight.rend());
        for (const FamilyMember& m : kFamilyMembers) {
            if (!m.usable()) continue;
            SCOPED_TRACE(std::string(m.name) + " " + g.name);
            const std::shared_ptr<Convolution> kernel = makeMember(m, row.kind, instance, g);
            if (!kernel) continue;
            ++made;
            // With a null pointer get_weight copies nothing and just answers whether a weight can
            // be given; a new kernel has to say no.
            EXPECT_FALSE(kernel->get_weight(nullptr));
            // Sets the weight four times on the same kernel: the first one without and with a
            // compute, then the reversed one likewise. The cast gives both pointers one type,
            // which the braced list of the loop needs.
            for (const std::vector<float>* w : {static_cast<const std::vector<float>*>(&d.weight), &second})
                for (bool computed : {false, true}) {
                    kernel->set_weight(
                        Tensor(g.weight_shape(), const_cast<float*>(w->data()), unsigned(w->size()), instance));
                    // The output is not looked at, since a NaN and an infinity among the weights
                    // spoil it. The compute is here because it may change how the kernel holds its
                    // weight, and get_weight must still find every bit.
                    if (computed) {
                        Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
                        Tensor out(g.out_shape(), instance);
                        kernel->compute(out, in);
                    }
                    ASSERT_TRUE(kernel->get_weight(nullptr));
                    // One float more than the weight, filled with 7. For 90 weights, back[90] must
                    // still be 7 afterwards, which shows that get_weight did not write past the
                    // end.
                    std::vector<float> back(w->size() + 1, 7.0f);
                    ASSERT_TRUE(kernel->get_weight(back.data()));
                    // Compares bytes, because by value a NaN differs from itself and -0 equals 0:
                    // a correct NaN would fail and a lost sign would pass.
                    EXPECT_EQ(0, std::memcmp(back.data(), w->data(), w->size() * sizeof(float)));
                    EXPECT_EQ(back.back(), 7.0f);
                }
        }
        EXPECT_LT(0, made) << g.name;
    }
}

// ---- instruction-set order ----

int calls[5];
// Stands in for a creator: counts the call under its index, then returns null or a real kernel.
// The kernel gets an empty instance pointer, which is enough because it is made but not run.
std::shared_ptr<Convolution2D> offer(int which, bool makes) {
    ++calls[which];
    if (!makes) return nullptr;
    return std::dynamic_pointer_cast<Convolution2D>(
        create_im2col_2d_nosimd(std::weak_ptr<TovraInstance>(), 1, 1, 1, 1, 0, 0, 1, 1, 1, 4 + which, 1));
}

TEST(ConvolutionDispatch, TriesTheMembersInOrderAndTakesTheFirstObject) {
    using Creator = std::shared_ptr<Convolution2D> (*)(bool);
    // The lambdas capture nothing, so they convert to plain function pointers; each fixes its own
    // index. From the rows below, index 0 is the AVX-512 place, 1 AVX2, 2 SSE2, 3 NEON and 4 the
    // plain fallback.
    const Creator creators[5] = {[](bool m) { return offer(0, m); }, [](bool m) { return offer(1, m); },
                                 [](bool m) { return offer(2, m); }, [](bool m) { return offer(3, m); },
                                 [](bool m) { return offer(4, m); }};
    using CpuFeature::kAVX2;
    using CpuFeature::kAVX512BW;
    using CpuFeature::kAVX512DQ;
    using CpuFeature::kAVX512F;
    using CpuFeature::kAVX512VL;
    using CpuFeature::kFMA;
    using CpuFeature::kOSXMM;
    using CpuFeature::kOSYMM;
    using CpuFeature::kOSZMM;
    using CpuFeature::kSSE2;
    // Each mask contains the one before it, as a processor with a wider set also has the narrower
    // ones. The OS flags belong to it too, since the system must save the registers of that width.
    // Taking FMA out of the avx2 mask is expected to drop the choice to SSE2.
    const int sse2 = kSSE2 | kOSXMM;
    const int avx2 = sse2 | CpuFeature::kAVX | kAVX2 | kFMA | kOSYMM;
    const int avx512 = avx2 | kAVX512F | kAVX512DQ | kAVX512BW | kAVX512VL | kOSZMM;
    // With makes true the search has to stop at the first usable creator, so one index is listed.
    // With makes false they all return null; then all five places are tried in turn and the result
    // is null.
    struct Row {
        int mask;
        bool neon, makes;
        std::vector<int> tried;  // creators called, in order
    } rows[] = {
        {avx512, false, true, {0}},
        {avx2, false, true, {1}},
        {avx2 & ~kFMA, false, true, {2}},
        {sse2, false, true, {2}},
        {0, false, true, {4}},
        {0, true, true, {3}},
        {avx512, true, false, {0, 1, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        const Util::CPUInfo cpu(row.mask, row.neon);
        // The counters are shared by all rows, so they must be cleared before each pick.
        for (int& c : calls) c = 0;
        std::shared_ptr<Convolution2D> k =
            pick_convolution(cpu, creators[0], creators[1], creators[2], creators[3], creators[4], row.makes);
        int total = 0;
        for (int c : calls) total += c;
        // The total equals the number of listed creators and each listed one was called once, so
        // together the two checks prove that no other creator was called.
        EXPECT_EQ(int(row.tried.size()), total) << "mask " << row.mask;
        for (int which : row.tried) EXPECT_EQ(1, calls[which]) << "mask " << row.mask << " creator " << which;
        EXPECT_EQ(row.makes, bool(k));
    }
}

// ---- activation fields ----

struct Recording {
    // Guards events, because the activations add to it from several pool threads at once. The
    // tests read the list without the lock, after compute has returned.
    std::mutex lock;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(std::move(e));
    }
};

// Records its calls and clamps negative values to zero as ReLU does, so that an output can be
// compared with directConvolution when its relu argument is true. It keeps a reference, so the
// Recording must live as long as it is called.
class RecordingNormal : public ActivationNormal {
public:
    explicit RecordingNormal(Recording& r) : r_(r) {}
    void start() override { r_.add("normal.start"); }
    void run(float* data, int count) const override {
        r_.add("run " + std::to_string(count));
        for (int i = 0; i < count; ++i) data[i] = data[i] < 0 ? 0 : data[i];
    }

private:
    Recording& r_;
};

// Records the position that comes with each tile. Only run_h1w8 changes data, since it is the call
// the tests expect; the others leave their name, so an unexpected one shows up in the list of
// events.
class RecordingPos : public ActivationWithPos {
public:
    explicit RecordingPos(Recording& r) : r_(r) {}
    void start() override { r_.add("pos.start"); }
    void run_h1w8(float* p, int count, int n, int c0, int y0, int x0) const override {
        r_.add("h1w8 " + std::to_string(count) + " " + std::to_string(n) + " " + std::to_string(c0) + " " +
               std::to_string(y0) + " " + std::to_string(x0));
        // The tile holds count channels of 8 values each, and c0 is the output channel of the
        // first. The slope depends on the channel, so a wrong c0 changes the result: with c0 = 6
        // and k = 2, a negative value is multiplied by 0.25 * 9 = 2.25.
        for (int k = 0; k < count; ++k)
            for (int i = 0; i < 8; ++i)
                if (p[8 * k + i] < 0) p[8 * k + i] *= 0.25f * float(c0 + k + 1);
    }
    void run_h2w4(float*, int, int, int, int, int) const override { r_.add("h2w4"); }
    void run_h2w8(float*, int, int, int, int, int) const override { r_.add("h2w8"); }
    void run_h2w2_pack2(float*, int, int, int, int, int, int, int) const override { r_.add("h2w2"); }
    void run_h4w8(float*, int, int, int, int, int) const override { r_.add("h4w8"); }
    void run_elem16(float*, int, int, int, int, int, int) const override { r_.add("elem16"); }
    void run_elem8(float*, int, int, int, int, int, int) const override { r_.add("elem8"); }
    void run_elem4(float*, int, int, int, int, int, int) const override { r_.add("elem4"); }

private:
    Recording& r_;
};

// Derives from Activation directly and is thus neither of the two kinds that a kernel keeps a
// field for.
class OtherActivation : public Activation {
public:
    void start() override {}
    void end() override {}
};

// Reads the two fields of the base.
class FieldView : public Convolution {
public:
    // These do nothing, as the test only sets and resets activations; the class is there to look
    // at the fields from a derived class.
    void set_weight(const Tensor&) override {}
    void set_bias(const Tensor&) override {}
    void compute(Tensor&, const Tensor&) override {}
    bool normal() const { return bool(activation_normal); }
    bool pos() const { return bool(activation_pos); }
};

TEST(ConvolutionActivation, SetKeepsItUnderItsKindAndResetEmptiesBoth) {
    Recording r;
    FieldView v;
    v.set_activation(std::make_shared<RecordingNormal>(r));
    EXPECT_TRUE(v.normal());
    EXPECT_FALSE(v.pos());
    // The normal activation is still set at this point, so the checks show that a new kind also
    // empties the field of the old one.
    v.set_activation(std::make_shared<RecordingPos>(r));
    EXPECT_FALSE(v.normal());
    EXPECT_TRUE(v.pos());
    // An activation of neither kind must leave both fields empty and not keep the earlier one in
    // place.
    v.set_activation(std::make_shared<OtherActivation>());
    EXPECT_FALSE(v.normal());
    EXPECT_FALSE(v.pos());
    // Filled again first, so that the null pointer on the next line has something to remove; the
    // same is done before reset_activation.
    v.set_activation(std::make_shared<RecordingPos>(r));
    v.set_activation(nullptr);
    EXPECT_FALSE(v.pos());
    v.set_activation(std::make_shared<RecordingNormal>(r));
    v.reset_activation();
    EXPECT_FALSE(v.normal());
    EXPECT_FALSE(v.pos());
}

// ---- run frame on the im2col kernels ----

struct Prepared {
    // The members are initialised in this order: d is built from g, and in from the buffer of d.
    // Moving in before d would hand the tensor a buffer that does not exist yet.
    ConvGeometry g;
    ConvData d;
    Tensor in, out;
    Prepared(const ConvGeometry& geometry, const std::shared_ptr<TovraInstance>& instance, bool small_integers = true)
        : g(geometry),
          d(g, 21, small_integers),
          in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance),
          out(g.out_shape(), instance) {}
    // Sets the bias only where the geometry has one, as directConvolution adds it under the same
    // condition. It can be called for several kernels in turn with the same data.
    void load(Convolution& k, const std::shared_ptr<TovraInstance>& instance) {
        k.set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
        if (g.bias) k.set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
    }
};

// Goes to the im2col family directly. Through Convolution2D::create a 3x3 kernel with stride 1,
// such as that of kFrame2D, could be given to another family, and the counts of units and tiles
// would no longer hold.
std::shared_ptr<Convolution> im2col2D(const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g) {
    return Im2Col2D::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], g.pad_begin[0],
                            g.pad_begin[1], g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
}

// Takes any number of axes, so the tests can also run a 2D geometry through the ND kernel and
// compare both frames.
std::shared_ptr<Convolution> im2colND(const std::shared_ptr<TovraInstance>& instance, const ConvGeometry& g) {
    return Im2ColND::create(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(), g.dilation.data(),
                            g.group, g.out_channels(), g.in_per_group);
}

// 2 groups of 6 channels over 3 rows of 13 columns: 2 images x 2 groups x 3
// rows x 2 blocks = 24 units.
const ConvGeometry kFrame2D = geometry2D("frame", 2, 2, 2, 6, 3, 13, 3, 3, 1, 1, 1, 1, 1, 1);

TEST(ConvolutionRunFrame, StartsOncePerComputeThenRunsEveryUnitWithItsPosition) {
    auto instance = instanceWithThreads(3);
    Prepared p(kFrame2D, instance);
    auto kernel = im2col2D(instance, p.g);
    p.load(*kernel, instance);
    Recording r;
    kernel->set_activation(std::make_shared<RecordingPos>(r));
    kernel->compute(p.out, p.in);
    ASSERT_FALSE(r.events.empty());
    // The start has to be complete before any task runs. A second start would remain in the list
    // of units below and break the comparison there.
    EXPECT_EQ("pos.start", r.events[0]);
    std::vector<std::string> units(r.events.begin() + 1, r.events.end());
    // Three threads finish the units in no fixed order, so both lists are sorted as strings before
    // they are compared. This still finds a unit that is missing, doubled or given a wrong
    // position.
    std::sort(units.begin(), units.end());
    std::vector<std::string> expected;
    // The text is count, image, first channel, row and column. The 13 columns make blocks at 0 and
    // 8, the second with 5 real columns, and group 1 starts at channel 6.
    for (int n = 0; n < 2; ++n)
        for (int g = 0; g < 2; ++g)
            for (int y = 0; y < 3; ++y)
                for (int x : {0, 8})
                    expected.push_back("h1w8 6 " + std::to_string(n) + " " + std::to_string(6 * g) + " " +
                                       std::to_string(y) + " " + std::to_string(x));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, units);

    // The per-channel slope of the double, against the reference.
    const Reference ref = directConvolution(p.g, p.d);
    // A plane has 39 values, so i = 300 lies in channel 300 / 39 = 7, where negative values get
    // the slope 0.25 * 8 = 2. The remainder by 12 brings the second image back to channel 0.
    const unsigned plane = 3 * 13;
    for (unsigned i = 0; i < p.out.shape.len(); ++i) {
        const unsigned c = (i / plane) % 12;
        const double want = ref.value[i] < 0 ? ref.value[i] * 0.25 * (c + 1) : ref.value[i];
        ASSERT_EQ(float(want), p.out[i]) << i;
    }
}

TEST(ConvolutionRunFrame, ElementwiseActivationRunsOverWholeTiles) {
    auto instance = instanceWithThreads(2);
    Prepared p2(kFrame2D, instance);
    auto k2 = im2col2D(instance, p2.g);
    p2.load(*k2, instance);
    Recording r2;
    k2->set_activation(std::make_shared<RecordingNormal>(r2));
    k2->compute(p2.out, p2.in);
    // One start and 24 units. Each unit passes 6 channels x 8 = 48 values, also for the block with
    // 5 real columns, so the activation sees the unused places of a tile as well.
    ASSERT_EQ(25u, r2.events.size());
    EXPECT_EQ("normal.start", r2.events[0]);
    for (size_t i = 1; i < r2.events.size(); ++i) EXPECT_EQ("run 48", r2.events[i]);  // M x 8

    // The ND frame activates all groups together: 2 groups of 3 channels x 8 also give 48, but
    // there is one run for a row and block, not one for each group.
    const ConvGeometry g = geometry2D("frame_nd", 1, 2, 2, 3, 2, 13, 3, 3, 1, 1, 1, 1, 1, 1);
    Prepared pn(g, instance);
    auto kn = im2colND(instance, g);
    pn.load(*kn, instance);
    Recording rn;
    kn->set_activation(std::make_shared<RecordingNormal>(rn));
    kn->compute(pn.out, pn.in);
    ASSERT_EQ(5u, rn.events.size());                                                  // start, then 2 rows x 2 runs
    for (size_t i = 1; i < rn.events.size(); ++i) EXPECT_EQ("run 48", rn.events[i]);  // C_out x 8
    // The relu argument makes the reference clamp the way RecordingNormal does.
    const Reference ref = directConvolution(g, pn.d, true);
    for (unsigned i = 0; i < pn.out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), pn.out[i]);
}

TEST(ConvolutionRunFrame, NdKernelRefusesPReluUntilReset) {
    auto instance = instanceWithThreads(2);
    const ConvGeometry g = geometry2D("prelu_nd", 1, 1, 2, 3, 4, 9, 3, 3, 1, 1, 1, 1, 1, 1);
    Prepared p(g, instance);
    auto kernel = im2colND(instance, g);
    p.load(*kernel, instance);
    Recording r;
    kernel->set_activation(std::make_shared<RecordingPos>(r));
    // A mark that must survive the refusals: any 7 that changed would show that the kernel wrote
    // output before it threw.
    p.out.fill(7.0f);
    // Tries twice, so that the refusal is shown to repeat; the first exception must not drop the
    // activation or leave the kernel in another state.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            kernel->compute(p.out, p.in);
            // FAIL is fatal and returns from the test, so the checks below run only when both
            // attempts have thrown.
            FAIL() << "PRelu accepted";
        } catch (const Util::Exceptions::TovraUnsupportLayer& e) {
            EXPECT_EQ(-9, e.errorCode());
            EXPECT_STREQ("ConvolutionND isn't support PRelu fusion", e.what());
        }
    }
    EXPECT_TRUE(r.events.empty());  // not even started
    for (unsigned i = 0; i < p.out.shape.len(); ++i) ASSERT_EQ(7.0f, p.out[i]);
    // Removing the activation is enough to use the kernel again; the weight and the bias loaded
    // before the refusals are still in place.
    kernel->reset_activation();
    kernel->compute(p.out, p.in);
    const Reference ref = directConvolution(g, p.d);
    for (unsigned i = 0; i < p.out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), p.out[i]);
}

// Throws in one of its calls, either an exception of the library or a plain one, and otherwise
// leaves the data as it is.
class ThrowingNormal : public ActivationNormal {
public:
    explicit ThrowingNormal(bool status) : status_(status) {}
    void run(float*, int) const override {
        // The increment is atomic and each call sees its own number, so exactly one call throws
        // however the threads interleave. The calls go on being counted after the throw, which
        // lets the test see whether the other tasks ran.
        if (++calls_ == 3) {
            if (status_) throw Util::Exceptions::TovraBroken("broken tile");
            throw std::runtime_error("plain failure");
        }
    }
    mutable std::atomic<int> calls_{0};

private:
    bool status_;
};

TEST(ConvolutionRunFrame, TaskErrorsReachTheCallerAfterEveryTask) {
    for (bool status : {false, true}) {
        // With one unit in a range, the range that throws has no other units to lose, so all 24
        // calls can be expected below.
        auto instance = instanceWithThreads(8);  // 24 ranges of one unit each
        Prepared p(kFrame2D, instance);
        auto kernel = im2col2D(instance, p.g);
        p.load(*kernel, instance);
        auto act = std::make_shared<ThrowingNormal>(status);
        kernel->set_activation(act);
        try {
            kernel->compute(p.out, p.in);
            FAIL() << "no error";
        } catch (const TovraException& e) {
            // An exception of the library keeps its own code, -4, and its text. A plain
            // std::runtime_error has to arrive translated, with code -128 and a general text; it
            // would not match this catch if it came through unchanged.
            EXPECT_EQ(status ? -4 : -128, e.errorCode());
            EXPECT_NE(std::string::npos,
                      std::string(e.errorDetail()).find(status ? "broken tile" : "unexpected error in sub thread."));
        }
        EXPECT_EQ(24, act->calls_.load());  // every other range still ran
    }
}

TEST(ConvolutionRunFrame, OneThreadPoolRunsCachedRangesInOrderWhileAdding) {
    auto instance = instanceWithThreads(4);
    Prepared p(kFrame2D, instance);
    auto kernel = im2col2D(instance, p.g);
    p.load(*kernel, instance);
    // This first compute fixes the split while the pool has 4 threads. The second one finds these
    // ranges ready, though the pool has one thread by then.
    kernel->compute(p.out, p.in);  // 24 units in 16 ranges
    instance->getThreadPool().lock()->setThreadNum(1);
    Recording r;
    kernel->set_activation(std::make_shared<RecordingPos>(r));
    kernel->compute(p.out, p.in);
    std::vector<std::string> expected = {"pos.start"};
    for (int n = 0; n < 2; ++n)
        for (int g = 0; g < 2; ++g)
            for (int y = 0; y < 3; ++y)
                for (int x : {0, 8})
                    expected.push_back("h1w8 6 " + std::to_string(n) + " " + std::to_string(6 * g) + " " +
                                       std::to_string(y) + " " + std::to_string(x));
    // Compared without sorting, unlike the test with three threads: a pool of one has to run the
    // ranges in the order of image, group, row and block.
    EXPECT_EQ(expected, r.events);
}

TEST(ConvolutionRunFrame, OneRangeNeverTouchesThePool) {
    auto instance = instanceWithThreads(1);
    Prepared p(kFrame2D, instance);
    auto kernel = im2col2D(instance, p.g);
    p.load(*kernel, instance);
    // Needed before the instance goes: it makes the split, which the later compute then takes over
    // without asking for a thread count.
    kernel->compute(p.out, p.in);
    std::weak_ptr<TovraInstance> gone = instance;
    instance.reset();
    // Checks the premise of the test. If the kernel or a tensor owned a share of the instance, the
    // pool would still exist and the compute below would prove nothing.
    ASSERT_TRUE(gone.expired());
    // Wipes the results of the first compute, so that they cannot pass for those of the second.
    p.out.fill(0.0f);
    kernel->compute(p.out, p.in);  // the cached single range runs inline
    const Reference ref = directConvolution(p.g, p.d);
    for (unsigned i = 0; i < p.out.shape.len(); ++i) ASSERT_EQ(float(ref.value[i]), p.out[i]);
}

TEST(ConvolutionRunFrame, GoneInstanceIsReportedWhenThePoolIsNeeded) {
    // Without a cached split, the instance is missing when the kernel first has to divide its
    // work. With one, the ranges are known but their tasks still need the pool. Both ways must end
    // in the same error.
    for (bool cached : {false, true}) {
        auto instance = instanceWithThreads(4);
        Prepared p(kFrame2D, instance);
        auto kernel = im2col2D(instance, p.g);
        p.load(*kernel, instance);
        if (cached) kernel->compute(p.out, p.in);
        instance.reset();
        try {
            kernel->compute(p.out, p.in);
            FAIL() << "computed without an instance";
        } catch (const Util::Exceptions::TovraInvalidState& e) {
            EXPECT_EQ(-7, e.errorCode());
            EXPECT_STREQ("Instance is not available.", e.what());
        }
    }
}

// The pointwise, large-kernel and indirect families read the pool's thread
// count at their first split, through the same frame.
TEST(ConvolutionRunFrame, GoneInstanceIsReportedByTheFactoriesFamilies) {
    int checked = 0;
    for (const FactoryRow& row : factoryRows()) {
        const Family f = row.expected();
        // The rows of the other families are left out here. The family is the one expected on this
        // build, so a row falls away when another family takes over its geometry.
        if (f != Family::Pointwise && f != Family::LargeKernel && f != Family::Indirect) continue;
        const ConvGeometry& g = row.geometry;
        auto instance = instanceWithThreads(4);
        Prepared p(g, instance);
        std::shared_ptr<Convolution> kernel;
        if (g.nd() == 2) {
            const unsigned pads_h[2] = {g.pad_begin[0], g.pad_end[0]}, pads_w[2] = {g.pad_begin[1], g.pad_end[1]};
            kernel = Convolution2D::create(instance, g.kernel[0], g.kernel[1], g.stride[0], g.stride[1], pads_h, pads_w,
                                           g.dilation[0], g.dilation[1], g.group, g.out_channels(), g.in_per_group);
        } else {
            kernel =
                ConvolutionND::create(instance, g.nd(), g.kernel.data(), g.stride.data(), g.pad_begin.data(),
                                      g.pad_end.data(), g.dilation.data(), g.group, g.out_channels(), g.in_per_group);
        }
        p.load(*kernel, instance);
        // The instance goes after the weights are loaded but before any compute, so the kernel has
        // no split to fall back on.
        instance.reset();
        try {
            kernel->compute(p.out, p.in);
            // Not fatal, unlike FAIL, so the remaining rows are still tried and each faulty family
            // is named.
            ADD_FAILURE() << g.name << " computed without an instance";
        } catch (const Util::Exceptions::TovraInvalidState& e) {
            EXPECT_EQ(-7, e.errorCode()) << g.name;
            EXPECT_STREQ("Instance is not available.", e.what()) << g.name;
        }
        ++checked;
    }
    // The table lists three pointwise, three large-kernel and two indirect rows, so up to eight
    // are checked. The limit of six keeps the test from passing with hardly a kernel tried.
    EXPECT_LE(6, checked);
}

// The empty output lies over room for the outputs of the frame's images,
// filled with a sentinel: a kernel that wrote any position would show there.
TEST(ConvolutionRunFrame, OutputWithoutPositionsWritesNothing) {
    auto instance = instanceWithThreads(4);
    ConvGeometry g = kFrame2D;
    // Must be read before the batch becomes 0, as it is the length of the full output: 2 images x
    // 12 channels x 3 x 13 = 936 floats.
    const unsigned room = g.out_shape().len();
    g.batch = 0;
    Prepared p(g, instance);
    const float sentinel = -777.0f;
    // The array form of the deleter is needed, since a shared_ptr<float> would otherwise release
    // the new[] memory with a plain delete.
    std::shared_ptr<float> memory(new float[room], std::default_delete<float[]>());
    std::fill_n(memory.get(), room, sentinel);
    // The shape holds no elements, yet the memory behind it has room for 936. The tensor gets its
    // own copy of the pointer, so memory stays valid for the check.
    Tensor out(g.out_shape(), std::shared_ptr<float>(memory), room, instance);
    const std::shared_ptr<Convolution> kernels[] = {im2col2D(instance, g), im2colND(instance, g)};
    for (const auto& kernel : kernels) {
        p.load(*kernel, instance);
        kernel->compute(out, p.in);
        EXPECT_EQ(out.totalCount(), 0u);
        // Looks at the raw memory and not through the tensor, whose shape covers none of it.
        const std::vector<float> after(memory.get(), memory.get() + room);
        EXPECT_EQ(std::count(after.begin(), after.end(), sentinel), std::ptrdiff_t(room));
    }
}

// A small family on the pointwise frame: per-position activations are
// accepted up to two spatial axes, and each range runs its blocks in order.
class BlockFamily : public ConvolutionND {
public:
    // Keeps the instance as a weak pointer, as run_ranges is given it anew at each compute; axes
    // only decides whether a per-position activation is refused.
    BlockFamily(std::weak_ptr<TovraInstance> instance, int axes) : instance_(std::move(instance)), axes_(axes) {}
    void set_weight(const Tensor&) override {}
    void set_bias(const Tensor&) override {}
    void compute(Tensor&, const Tensor&) override {
        // The refusal comes before the start, so a refused activation is not started; the list of
        // events at the end of the test depends on this order.
        if (axes_ > 2) refuse_pos_activation();
        start_activations();
        // Takes the method to run as a template argument and calls it on this object with the
        // range numbers 0 to 3, one for each entry of order_.
        run_ranges<BlockFamily, &BlockFamily::run_blocks>(instance_, 4, this);
    }
    // Each range appends to its own list, so ranges that run at the same time do not mix their
    // blocks and the order within one range can be checked.
    void run_blocks(int range) {
        for (int b = 0; b < 3; ++b) {
            std::lock_guard<std::mutex> g(lock_);
            order_[range].push_back(b);
        }
    }
    std::vector<int> order_[4];

private:
    std::weak_ptr<TovraInstance> instance_;
    int axes_;
    std::mutex lock_;
};

TEST(ConvolutionRunFrame, PointwiseVariantAcceptsPReluUpToTwoAxes) {
    auto instance = instanceWithThreads(3);
    // An empty tensor serves as both input and output, because this compute does not look at its
    // arguments.
    Tensor none(instance);
    Recording r;
    for (int axes : {1, 2, 3}) {
        // A new object for each number of axes, so that order_ starts empty; a second compute on
        // the same one would append 0, 1, 2 again.
        BlockFamily family(instance, axes);
        family.set_activation(std::make_shared<RecordingPos>(r));
        if (axes > 2) {
            EXPECT_THROW(family.compute(none, none), Util::Exceptions::TovraUnsupportLayer);
            continue;
        }
        family.compute(none, none);
        for (const std::vector<int>& order : family.order_) EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
    }
    // One start each for one and two axes and none for three. The blocks ran without calling the
    // activation, so no other events appear.
    EXPECT_EQ((std::vector<std::string>{"pos.start", "pos.start"}), r.events);
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
