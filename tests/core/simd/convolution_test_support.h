// Shared pieces of the convolution kernel tests: a geometry record, random
// and small-integer data, a double-precision direct convolution with its
// error bound, and instances with a pool of a given size.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/simd/activation.h"
#include "core/simd/activation_creators.h"
#include "core/simd/convolution.h"
#include "core/simd/prelu_slope.h"
#include "util/cpu_info.h"
#include "util/guarded_pages.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {

inline std::shared_ptr<TovraInstance> instanceWithThreads(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

// One convolution: spatial extents, per-axis parameters, channels per group.
struct ConvGeometry {
    std::string name;
    unsigned batch = 1, group = 1, in_per_group = 1, out_per_group = 1;
    std::vector<unsigned> in_sizes, kernel, stride, pad_begin, pad_end, dilation;
    bool bias = true;
    unsigned trailing_ones = 0;  // extra axes of extent 1 on both tensors

    unsigned nd() const { return unsigned(in_sizes.size()); }
    unsigned in_channels() const { return group * in_per_group; }
    unsigned out_channels() const { return group * out_per_group; }
    std::vector<unsigned> out_sizes() const {
        std::vector<unsigned> o;
        for (unsigned a = 0; a < nd(); ++a) {
            const int64_t span =
                int64_t(in_sizes[a]) + pad_begin[a] + pad_end[a] - int64_t(kernel[a] - 1) * dilation[a] - 1;
            o.push_back(span < 0 ? 0u : unsigned(span / stride[a] + 1));
        }
        return o;
    }
    unsigned in_volume() const {
        unsigned v = 1;
        for (unsigned a : in_sizes) v *= a;
        return v;
    }
    unsigned out_volume() const {
        unsigned v = 1;
        for (unsigned a : out_sizes()) v *= a;
        return v;
    }
    unsigned kernel_volume() const {
        unsigned v = 1;
        for (unsigned k : kernel) v *= k;
        return v;
    }
    TensorUtil::Shape in_shape() const { return shapeOf(in_channels(), in_sizes); }
    TensorUtil::Shape out_shape() const { return shapeOf(out_channels(), out_sizes()); }
    TensorUtil::Shape weight_shape() const {
        std::vector<unsigned> s = {out_channels(), in_per_group};
        s.insert(s.end(), kernel.begin(), kernel.end());
        return TensorUtil::Shape(s);
    }
    TensorUtil::Shape bias_shape() const {
        std::vector<unsigned> s(nd() + 2, 1u);
        s[1] = out_channels();
        return TensorUtil::Shape(s);
    }

private:
    TensorUtil::Shape shapeOf(unsigned channels, const std::vector<unsigned>& sizes) const {
        std::vector<unsigned> s = {batch, channels};
        s.insert(s.end(), sizes.begin(), sizes.end());
        for (unsigned i = 0; i < trailing_ones; ++i) s.push_back(1);
        return TensorUtil::Shape(s);
    }
};

inline ConvGeometry geometry2D(std::string name, unsigned batch, unsigned group, unsigned in_per_group,
                               unsigned out_per_group, unsigned H, unsigned W, unsigned kh, unsigned kw, unsigned sh,
                               unsigned sw, unsigned pt, unsigned pl, unsigned pb, unsigned pr, unsigned dh = 1,
                               unsigned dw = 1, bool bias = true) {
    ConvGeometry g;
    g.name = std::move(name);
    g.batch = batch;
    g.group = group;
    g.in_per_group = in_per_group;
    g.out_per_group = out_per_group;
    g.in_sizes = {H, W};
    g.kernel = {kh, kw};
    g.stride = {sh, sw};
    g.pad_begin = {pt, pl};
    g.pad_end = {pb, pr};
    g.dilation = {dh, dw};
    g.bias = bias;
    return g;
}

// Values for one geometry: input, weight and bias, uniform in [-1, 1), or
// small integers (every product and partial sum exact in float).
struct ConvData {
    std::vector<float> input, weight, bias;
    ConvData(const ConvGeometry& g, unsigned seed, bool small_integers) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> real(-1.0f, 1.0f);
        std::uniform_int_distribution<int> integer(-3, 3);
        auto draw = [&] { return small_integers ? float(integer(rng)) : real(rng); };
        input.resize(g.in_shape().len());
        weight.resize(g.weight_shape().len());
        bias.resize(g.out_channels());
        for (float& v : input) v = draw();
        for (float& v : weight) v = draw();
        for (float& v : bias) v = draw();
    }
};

// Double-precision direct convolution, with the sum of |w x| per output (and
// |bias|) for the error bound.
struct Reference {
    std::vector<double> value, magnitude;
};

// Compiled optimised in every build: in the sanitizer build it is most of the
// kernel tests' time otherwise.
Reference directConvolution(const ConvGeometry& g, const ConvData& d, bool relu = false);

// Floats that end right before an inaccessible page (or start right after
// one), the rest of their own pages filled with a sentinel.
class PageGuardedFloats {
public:
    PageGuardedFloats(size_t count, bool at_end) : count_(count) {
        const size_t page = tovra_test::pageSize();
        data_pages_ = (count * sizeof(float) + page - 1) / page;
        if (data_pages_ == 0) data_pages_ = 1;
        bytes_ = (data_pages_ + 2) * page;
        base_ = tovra_test::mapPages(bytes_);
        tovra_test::blockPage(base_);
        tovra_test::blockPage(base_ + (data_pages_ + 1) * page);
        region_ = reinterpret_cast<float*>(base_ + page);
        region_count_ = data_pages_ * page / sizeof(float);
        for (size_t i = 0; i < region_count_; ++i) region_[i] = kSentinel;
        data_ = at_end ? region_ + (region_count_ - count) : region_;
    }
    ~PageGuardedFloats() { tovra_test::unmapPages(base_, bytes_); }
    float* data() { return data_; }
    // Sentinels left outside the tensor's floats.
    bool untouched_around() const {
        for (float* p = region_; p < data_; ++p)
            if (std::memcmp(p, &kSentinel, sizeof(float)) != 0) return false;
        for (float* p = data_ + count_; p < region_ + region_count_; ++p)
            if (std::memcmp(p, &kSentinel, sizeof(float)) != 0) return false;
        return true;
    }
    static constexpr float kSentinel = -12345.5f;

private:
    size_t count_, data_pages_ = 0, bytes_ = 0, region_count_ = 0;
    unsigned char* base_ = nullptr;
    float* region_ = nullptr;
    float* data_ = nullptr;
};

// How many outputs differ in their bits from the unfused outputs clamped as
// the clamp kernels do: MIN(MAX(x, lower), upper).
inline size_t clampedBitsDiffer(const std::vector<float>& unfused, const std::vector<float>& got, float lower,
                                float upper) {
    size_t differ = 0;
    for (size_t i = 0; i < got.size() && i < unfused.size(); ++i) {
        const float lifted = unfused[i] > lower ? unfused[i] : lower;
        const float want = lifted < upper ? lifted : upper;
        differ += std::memcmp(&want, &got[i], sizeof(float)) != 0;
    }
    return differ;
}

// A value-only activation the AVX2 kernels may apply in registers: its
// kernel (the AVX2 one where the processor has AVX2, whose lane-wise form
// they apply), the activation in double precision and its largest slope.
struct LaneActivation {
    const char* name;
    ActivationPtr (*avx2)();
    ActivationPtr (*nosimd)();
    double (*value)(double);
    double slope;
    std::shared_ptr<ActivationNormal> kernel() const {
        return std::static_pointer_cast<ActivationNormal>(Util::CPUInfo::getInstance().avx2 ? avx2() : nosimd());
    }
};
const LaneActivation kLaneActivations[] = {
    {"HardSwish", create_hard_swish_avx2, create_hard_swish_nosimd,
     [](double v) { return v * std::min(std::max(v / 6.0 + 0.5, 0.0), 1.0); }, 1.5},
    {"Swish", create_swish_avx2, create_swish_nosimd, [](double v) { return v / (1.0 + std::exp(-v)); }, 1.1},
};

// The activation of the double sums, the error bound widened by its slope.
inline Reference activated(Reference ref, const LaneActivation& a) {
    for (size_t i = 0; i < ref.value.size(); ++i) {
        ref.value[i] = a.value(ref.value[i]);
        ref.magnitude[i] *= a.slope;
    }
    return ref;
}

// How many outputs differ in their bits from the unfused outputs run
// through the activation's kernel (a size mismatch counts as one).
inline size_t activatedBitsDiffer(const LaneActivation& a, const std::vector<float>& unfused,
                                  const std::vector<float>& got) {
    std::vector<float> store(unfused.size() + 8);
    float* want = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(store.data()) + 31) & ~uintptr_t(31));
    std::copy(unfused.begin(), unfused.end(), want);
    a.kernel()->run(want, int(unfused.size()));
    size_t differ = got.size() != unfused.size();
    for (size_t i = 0; i < got.size() && i < unfused.size(); ++i)
        differ += std::memcmp(&want[i], &got[i], sizeof(float)) != 0;
    return differ;
}

// Single-precision sums of K products in any order stay within about
// K * eps of the sum of magnitudes.
inline double errorBound(const ConvGeometry& g, double magnitude) {
    const double K = double(g.kernel_volume()) * g.in_per_group + 2;
    return K * std::numeric_limits<float>::epsilon() * magnitude + 1e-30;
}

// Weight and bias (where the geometry has one) set, then one compute; the
// output starts as NaN, so that a position the kernel misses shows.
inline std::vector<float> computeOnce(Convolution& kernel, const std::shared_ptr<TovraInstance>& instance,
                                      const ConvGeometry& g, const ConvData& d) {
    kernel.set_weight(Tensor(g.weight_shape(), d.weight.data(), unsigned(d.weight.size()), instance));
    if (g.bias) kernel.set_bias(Tensor(g.bias_shape(), d.bias.data(), unsigned(d.bias.size()), instance));
    Tensor in(g.in_shape(), d.input.data(), unsigned(d.input.size()), instance);
    Tensor out(g.out_shape(), instance);
    out.fill(std::numeric_limits<float>::quiet_NaN());
    kernel.compute(out, in);
    return std::vector<float>(out.data.get(), out.data.get() + out.shape.len());
}

// Every output within the error bound of the reference; the first 5 misses
// reported.
inline void expectWithinBound(const ConvGeometry& g, const Reference& ref, const std::vector<float>& got) {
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

// One case of a family, each check on a kernel of its own from make(): the
// plain convolution; a fused ReLU, and the weight read back as given; with
// perPosition, a PRelu of slopes per channel and position (1/8 to 7/8).
template <class Make>
void expectFamilyMatchesDirect(const Make& make, const std::shared_ptr<TovraInstance>& instance,
                               const ConvGeometry& g, const ConvData& d, bool perPosition) {
    expectWithinBound(g, directConvolution(g, d), computeOnce(*make(), instance, g, d));

    auto relu = make();
    relu->set_activation(create_relu(instance));
    expectWithinBound(g, directConvolution(g, d, true), computeOnce(*relu, instance, g, d));
    std::vector<float> back(d.weight.size(), -1.0f);
    ASSERT_TRUE(relu->get_weight(back.data())) << g.name;
    EXPECT_EQ(0, std::memcmp(back.data(), d.weight.data(), sizeof(float) * back.size())) << g.name;
    if (!perPosition) return;

    std::vector<unsigned> sizes = g.out_sizes();
    size_t count = g.out_channels();
    for (unsigned s : sizes) count *= s;
    sizes.insert(sizes.begin(), g.out_channels());
    std::vector<float> slope(count);
    for (size_t i = 0; i < slope.size(); ++i) slope[i] = 0.125f * float(1 + i % 7);
    Reference ref = directConvolution(g, d);
    for (size_t i = 0; i < ref.value.size(); ++i)
        if (ref.value[i] < 0) ref.value[i] *= slope[i % slope.size()];
    auto prelu = make();
    prelu->set_activation(create_prelu_nosimd(prelu_slope_of(slope.data(), sizes)));
    expectWithinBound(g, ref, computeOnce(*prelu, instance, g, d));
}

// One form of the residual a chain hands a kernel: the targets it writes
// (the sums, the clamped sums, or the output itself with over), the skip's
// side, and whether nobody reads the output and sums after the chain.
struct ResidualForm {
    const char* name;
    bool sums, clamped, over, skip_first;
    bool unread = false;
};

inline OutputResidual residualOf(const ResidualForm& f, float* out, float* sums, float* clamped, const float* skip,
                                 float lower, float upper) {
    OutputResidual r;
    r.skip = skip;
    r.sums = !f.sums ? nullptr : f.over ? out : sums;
    r.clamped = !f.clamped ? nullptr : f.over ? out : clamped;
    r.lower = f.clamped ? lower : 0.0f;
    r.upper = f.clamped ? upper : 0.0f;
    r.own = !f.over;
    r.skip_first = f.skip_first;
    r.unread = f.unread;
    return r;
}

// The residual's targets over tensors of the output's shape: the output,
// sums and clamped sums filled with NaN, the skip holding the given values.
struct ResidualTargets {
    Tensor out, skipped, sums, clamped;
    ResidualTargets(const TensorUtil::Shape& shape, const std::vector<float>& skip,
                    const std::shared_ptr<TovraInstance>& instance)
        : out(shape, instance), skipped(shape, instance), sums(shape, instance), clamped(shape, instance) {
        for (Tensor* t : {&out, &sums, &clamped}) t->fill(std::numeric_limits<float>::quiet_NaN());
        std::copy(skip.begin(), skip.end(), skipped.data.get());
    }
    OutputResidual residual(const ResidualForm& f, float lower, float upper) {
        return residualOf(f, out.data.get(), sums.data.get(), clamped.data.get(), skipped.data.get(), lower, upper);
    }
};

// A kernel that declined the residual writes its output alone and leaves
// the targets (filled with NaN) as they were.
inline void expectResidualDeclined(const float* out, const float* sums, const float* clamped,
                                   const std::vector<float>& unfused) {
    EXPECT_EQ(std::memcmp(out, unfused.data(), unfused.size() * sizeof(float)), 0);
    size_t written = 0;
    for (size_t i = 0; i < unfused.size(); ++i) written += !std::isnan(sums[i]) + !std::isnan(clamped[i]);
    EXPECT_EQ(written, 0u);
}

// One that applied it gives the bits of the unfused output, of its Add with
// the skip and of MIN(MAX(sum, lower), upper) in each target of the form.
inline void expectResidualApplied(const ResidualForm& f, const float* out, const float* sums, const float* clamped,
                                  const std::vector<float>& unfused, const std::vector<float>& skip, float lower,
                                  float upper) {
    size_t differ[3] = {0, 0, 0};
    for (size_t i = 0; i < unfused.size(); ++i) {
        const float s = f.skip_first ? skip[i] + unfused[i] : unfused[i] + skip[i];
        const float high = s > lower ? s : lower;
        const float c = high < upper ? high : upper;
        if (f.over) {
            differ[0] += std::memcmp(out + i, f.clamped ? &c : &s, sizeof(float)) != 0;
            continue;
        }
        differ[0] += std::memcmp(out + i, &unfused[i], sizeof(float)) != 0;
        if (f.sums) differ[1] += std::memcmp(sums + i, &s, sizeof(float)) != 0;
        if (f.clamped) differ[2] += std::memcmp(clamped + i, &c, sizeof(float)) != 0;
    }
    EXPECT_EQ(differ[0], 0u) << "output";
    EXPECT_EQ(differ[1], 0u) << "sums";
    EXPECT_EQ(differ[2], 0u) << "clamped sums";
}

}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
