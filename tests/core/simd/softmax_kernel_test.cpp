// The softmax kernel of every instruction set: the pinned values of the
// vector forms, float64 and torch references, thresholds, thread counts,
// in-place use, NaN rows, tiny log-softmax elements and the rounding mode.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "core/simd/kernel_test_support.h"
#include "core/simd/softmax.h"
#include "util/exceptions.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

using TensorUtil::Shape;
using Sizes = std::vector<unsigned>;

const float kInf = std::numeric_limits<float>::infinity();

// The variants: the instruction sets of the other kernel families and the
// sixteen-lane rows of AVX-512.
enum class Form { AVX512, AVX2, SSE2, NOSIMD };

std::string formName(const ::testing::TestParamInfo<Form>& info) {
    switch (info.param) {
    case Form::AVX512: return "avx512";
    case Form::AVX2: return "avx2";
    case Form::SSE2: return "sse2";
    default: return "nosimd";
    }
}

SoftmaxPtr makeSoftmax(Form form, const std::weak_ptr<TovraInstance>& instance, const Sizes& sizes, int axis,
                       bool logFlag) {
    using namespace SoftmaxInternal;
    switch (form) {
    case Form::AVX512: return create_softmax_avx512(instance, Shape(sizes), axis, logFlag);
    case Form::AVX2: return create_softmax_avx2(instance, Shape(sizes), axis, logFlag);
    case Form::SSE2: return create_softmax_sse2(instance, Shape(sizes), axis, logFlag);
    default: return create_softmax_nosimd(instance, Shape(sizes), axis, logFlag);
    }
}

std::vector<float> run(const SoftmaxPtr& k, const Sizes& sizes, const std::vector<float>& x) {
    const auto def = TovraInstance::getDefault();
    Tensor in(Shape(sizes), x.data(), unsigned(x.size()), def);
    Tensor out(Shape(sizes), def);
    k->compute(out, in);
    return std::vector<float>(out.data.get(), out.data.get() + out.count);
}

// float64 softmax along an axis.
std::vector<double> reference(const Sizes& sizes, int axis, bool logFlag, const std::vector<float>& x) {
    if (axis < 0) axis += int(sizes.size());
    size_t outer = 1, inner = 1;
    for (int k = 0; k < axis; ++k) outer *= sizes[k];
    for (size_t k = axis + 1; k < sizes.size(); ++k) inner *= sizes[k];
    const size_t count = sizes[axis];
    std::vector<double> y(x.size());
    for (size_t o = 0; o < outer; ++o)
        for (size_t c = 0; c < inner; ++c) {
            auto at = [&](size_t k) { return (o * count + k) * inner + c; };
            double m = -INFINITY;
            for (size_t k = 0; k < count; ++k) m = std::max(m, double(x[at(k)]));
            double sum = 0;
            for (size_t k = 0; k < count; ++k) sum += std::exp(double(x[at(k)]) - m);
            for (size_t k = 0; k < count; ++k) {
                const double d = double(x[at(k)]) - m;
                y[at(k)] = logFlag ? d - std::log(sum) : std::exp(d) / sum;
            }
        }
    return y;
}

// The vector forms: each exponential within 7.5e-6 relative, the sum and
// division a few roundings more; log-softmax adds the logarithm's 1e-5.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, bool logFlag, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const double tol = logFlag ? 3e-5 + 2e-6 * std::fabs(want[i]) : 2.5e-5 * want[i] + 1e-30;
        ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
    }
}

class SoftmaxKernel : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        switch (GetParam()) {
        case Form::AVX512:
            if (!Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "avx512 is not available on this processor";
            TOVRA_SKIP_UNLESS_ISA(Isa::AVX2, true);
            break;
        case Form::AVX2: TOVRA_SKIP_UNLESS_ISA(Isa::AVX2, true); break;
        case Form::SSE2: TOVRA_SKIP_UNLESS_ISA(Isa::SSE2, true); break;
        case Form::NOSIMD: break;
        }
    }
    bool vector() const { return GetParam() != Form::NOSIMD; }
    std::shared_ptr<TovraInstance> instance = instanceWith(3);
};

TEST_P(SoftmaxKernel, PinnedValues) {
    const Form form = GetParam();
    auto s = [&](const std::vector<float>& x, bool logFlag) {
        return run(makeSoftmax(form, instance, {unsigned(x.size())}, 0, logFlag), {unsigned(x.size())}, x);
    };
    if (vector()) {
        EXPECT_EQ(s({1, 2, 3}, false), (std::vector<float>{0.090030603f, 0.24472818f, 0.66524118f}));
        EXPECT_EQ(s({1, 2, 3}, true), (std::vector<float>{-2.4076056f, -1.4076072f, -0.40760556f}));
        EXPECT_EQ(s({0, -kInf}, false), (std::vector<float>{1.0f, 1.2161026e-37f}));
        EXPECT_EQ(s({0, -kInf}, true),
                  (std::vector<float>{form == Form::AVX2 || form == Form::AVX512 ? 1.0919626e-6f : 1.0728836e-6f, -85.0f}));
        EXPECT_EQ(s({-kInf, -kInf}, false), (std::vector<float>{0.5f, 0.5f}));
    } else {
        EXPECT_EQ(s({0, -kInf}, false), (std::vector<float>{1.0f, 0.0f}));
        EXPECT_EQ(s({0, -kInf}, true), (std::vector<float>{0.0f, -kInf}));
        for (float v : s({-kInf, -kInf}, false)) EXPECT_TRUE(std::isnan(v));
    }
    for (float v : s({0.7f, 0.7f, 0.7f}, false)) EXPECT_EQ(v, 0.33333334f);
    for (float v : s({0.7f, 0.7f, 0.7f}, true)) EXPECT_NEAR(v, -1.0986123f, 2e-6);
}

struct ShapeCase {
    Sizes sizes;
    int axis;
};

const ShapeCase kShapes[] = {
    {{4, 13}, -1}, {{3, 1000}, 1}, {{2, 7, 10}, 1}, {{5, 3, 4}, 0},  {{2, 3, 4, 5}, 2},
    {{6, 1, 1}, 0}, {{3, 9, 1}, 1}, {{1, 21, 8, 8}, 1}, {{2, 5, 3}, 1}, {{17}, 0},
    {{2, 3, 197}, -1}, {{5, 16}, 1}, {{4, 15}, 1}, {{2, 33}, -1},
};

std::vector<float> randomValues(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

size_t product(const Sizes& s) {
    size_t n = 1;
    for (unsigned v : s) n *= v;
    return n;
}

TEST_P(SoftmaxKernel, MatchesFloat64OnContiguousAndStridedAxes) {
    std::mt19937 rng(4);
    for (const ShapeCase& c : kShapes) {
        const std::vector<float> x = randomValues(product(c.sizes), rng);
        for (bool logFlag : {false, true}) {
            const std::string what = ::testing::PrintToString(c.sizes) + " axis " + std::to_string(c.axis) +
                                     (logFlag ? " log" : "");
            const std::vector<float> got = run(makeSoftmax(GetParam(), instance, c.sizes, c.axis, logFlag), c.sizes, x);
            expectClose(got, reference(c.sizes, c.axis, logFlag, x), logFlag, what);
        }
    }
}

TEST_P(SoftmaxKernel, MatchesTorch) {
    std::ifstream f(std::string(TOVRA_SOFTMAX_FIXTURES) + "/softmax_cases.txt");
    ASSERT_TRUE(f) << "fixture missing";
    std::string head, xs, ys;
    int cases = 0;
    while (std::getline(f, head) && std::getline(f, xs) && std::getline(f, ys)) {
        std::istringstream h(head);
        std::string dims;
        int axis, logFlag;
        h >> dims >> axis >> logFlag;
        Sizes sizes;
        std::istringstream d(dims);
        for (std::string part; std::getline(d, part, ',');) sizes.push_back(unsigned(std::stoul(part)));
        std::vector<float> x;
        std::istringstream xi(xs);
        for (float v; xi >> v;) x.push_back(v);
        std::vector<double> y;
        std::istringstream yi(ys);
        for (double v; yi >> v;) y.push_back(v);
        ASSERT_EQ(x.size(), product(sizes));
        const auto got = run(makeSoftmax(GetParam(), instance, sizes, axis, logFlag != 0), sizes, x);
        expectClose(got, y, logFlag != 0, head);
        ++cases;
    }
    EXPECT_EQ(cases, 14);
}

TEST_P(SoftmaxKernel, EmptyAxesWriteNothing) {
    for (const ShapeCase& c : {ShapeCase{{0, 5}, 1}, ShapeCase{{5, 0}, 1}, ShapeCase{{3, 0, 4}, 1},
                               ShapeCase{{2, 3, 0}, 1}, ShapeCase{{0, 3, 4}, 1}}) {
        GuardedFloats out(0);
        Tensor in(Shape(c.sizes), TovraInstance::getDefault());
        Tensor o(Shape(c.sizes), TovraInstance::getDefault());
        o.data = std::shared_ptr<float>(std::shared_ptr<float>(), out.data());
        makeSoftmax(GetParam(), instance, c.sizes, c.axis, false)->compute(o, in);
        EXPECT_TRUE(out.guardsIntact()) << ::testing::PrintToString(c.sizes);
    }
}

TEST_P(SoftmaxKernel, ThresholdThreadsAndInPlaceGiveTheSameBits) {
    std::mt19937 rng(6);
    // Pairs on both sides of a size from which the work may be shared (1025
    // elements; twice the least share, 4096; and 16384), and one leaving a remainder
    // on 3 and on 8 threads: the common rows agree. The same for a strided
    // axis, whose small case drops the last column.
    struct Pair {
        Sizes small, large;
        int axis;
        size_t common;
    };
    const Pair pairs[] = {{{40, 25}, {41, 25}, 1, 1000},        {{5, 1, 204}, {5, 1, 205}, 0, 0},
                          {{40, 409}, {41, 409}, 1, 16360},     {{5, 1, 3276}, {5, 1, 3277}, 0, 0},
                          {{160, 409}, {161, 409}, 1, 65440},   {{10, 409}, {11, 409}, 1, 4090},
                          {{5, 1, 819}, {5, 1, 820}, 0, 0}};
    for (const Pair& p : pairs) {
        const std::vector<float> xl = randomValues(product(p.large), rng);
        for (bool logFlag : {false, true}) {
            std::vector<std::vector<float>> results;
            for (int threads : {1, 3, 8}) {
                auto inst = instanceWith(threads);
                results.push_back(run(makeSoftmax(GetParam(), inst, p.large, p.axis, logFlag), p.large, xl));
                // in place
                Tensor t(Shape(p.large), xl.data(), unsigned(xl.size()), TovraInstance::getDefault());
                makeSoftmax(GetParam(), inst, p.large, p.axis, logFlag)->compute(t, t);
                for (size_t i = 0; i < xl.size(); ++i)
                    ASSERT_EQ(bitsOf(t.data.get()[i]), bitsOf(results.back()[i])) << "in place " << threads;
            }
            for (auto& r : results)
                for (size_t i = 0; i < xl.size(); ++i) ASSERT_EQ(bitsOf(r[i]), bitsOf(results[0][i])) << i;
            if (p.common) {
                const std::vector<float> xs(xl.begin(), xl.begin() + long(p.common));
                const auto small = run(makeSoftmax(GetParam(), instance, p.small, p.axis, logFlag), p.small, xs);
                for (size_t i = 0; i < p.common; ++i) ASSERT_EQ(bitsOf(small[i]), bitsOf(results[0][i])) << i;
            } else {
                // all columns but the last of the strided case
                const unsigned rows = p.large[0], w = p.large[2];
                std::vector<float> xs;
                for (unsigned k = 0; k < rows; ++k)
                    for (unsigned c = 0; c + 1 < w; ++c) xs.push_back(xl[k * w + c]);
                const auto small = run(makeSoftmax(GetParam(), instance, p.small, p.axis, logFlag), p.small, xs);
                for (unsigned k = 0; k < rows; ++k)
                    for (unsigned c = 0; c + 1 < w; ++c)
                        ASSERT_EQ(bitsOf(small[k * (w - 1) + c]), bitsOf(results[0][k * w + c])) << k << " " << c;
            }
        }
    }
}

TEST_P(SoftmaxKernel, NaNRowsComeOutNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN first, last and alone in its lane; rows and strided columns.
    const std::vector<std::vector<float>> rows = {
        {nan, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9, nan}, {1, nan, 3}, {nan, nan}};
    for (const auto& x : rows) {
        for (bool logFlag : {false, true}) {
            const Sizes sizes = {unsigned(x.size())};
            for (float v : run(makeSoftmax(GetParam(), instance, sizes, 0, logFlag), sizes, x))
                EXPECT_TRUE(std::isnan(v)) << ::testing::PrintToString(x) << (logFlag ? " log" : "");
            // the same values down a strided axis of 9 columns, all equal
            std::vector<float> col;
            for (float v : x)
                for (int c = 0; c < 9; ++c) col.push_back(v);
            const Sizes strided = {unsigned(x.size()), 9};
            for (float v : run(makeSoftmax(GetParam(), instance, strided, 0, logFlag), strided, col))
                EXPECT_TRUE(std::isnan(v)) << "strided " << ::testing::PrintToString(x);
        }
    }
}

TEST_P(SoftmaxKernel, LogOfTinyElementsKeepsItsDistance) {
    std::vector<float> x(1001, 0.0f);
    x[500] = -100.0f;
    for (const Sizes& sizes : {Sizes{1001}, Sizes{1001, 1}}) {
        const auto got = run(makeSoftmax(GetParam(), instance, sizes, 0, true), sizes, x);
        const double want = -100.0 - std::log(1000.0 + std::exp(-100.0));
        EXPECT_NEAR(got[500], want, 3e-5 + 2e-6 * std::fabs(want));
        EXPECT_NEAR(got[0], -std::log(1000.0), 3e-5);
    }
    // Strided: 9 columns, each the same row.
    std::vector<float> col;
    for (float v : x)
        for (int c = 0; c < 9; ++c) col.push_back(v);
    const auto got = run(makeSoftmax(GetParam(), instance, {1001, 9}, 0, true), {1001, 9}, col);
    for (int c = 0; c < 9; ++c) EXPECT_NEAR(got[500 * 9 + c], -106.9078, 3e-4);
}

// Rows of up to eight floats sum in the same order on sixteen lanes as on
// eight, so the AVX-512 rows give the AVX2 bits there, softmax and log-softmax.
TEST(SoftmaxAvx512, ShortRowsGiveTheAvx2Bits) {
    if (!Util::CPUInfo::getInstance().avx512) GTEST_SKIP() << "avx512 is not available on this processor";
    TOVRA_SKIP_UNLESS_ISA(Isa::AVX2, true);
    auto instance = instanceWith(1);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-90.0f, 90.0f);
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, 88.0f, -88.0f, 1e-40f, 3e38f, -3e38f};
    for (unsigned count = 1; count <= 8; ++count)
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> x(count);
            for (auto& v : x) v = d(rng);
            if (trial % 4 == 0) x[trial % count] = specials[(trial / 4) % 9];
            for (bool logFlag : {false, true}) {
                const auto wide = run(makeSoftmax(Form::AVX512, instance, {count}, 0, logFlag), {count}, x);
                const auto narrow = run(makeSoftmax(Form::AVX2, instance, {count}, 0, logFlag), {count}, x);
                for (unsigned i = 0; i < count; ++i)
                    ASSERT_EQ(bitsOf(wide[i]), bitsOf(narrow[i]))
                        << ::testing::PrintToString(x) << (logFlag ? " log" : "") << " at " << i;
            }
        }
}

TEST(SoftmaxCreate, RefusesAnAxisOutsideTheRank) {
    for (int axis : {2, 5, -3, -9}) {
        try {
            Softmax::create({}, Shape({2, 3}), axis, false);
            FAIL() << axis;
        } catch (const Util::Exceptions::TovraException& e) {
            EXPECT_EQ(e.errorCode(), -128) << axis;
            EXPECT_STREQ(e.errorDetail(), "Axis is out of range.");
        }
    }
    EXPECT_TRUE(Softmax::create({}, Shape({2, 3}), -2, false));
}

TEST(SoftmaxSSE2, KeepsTheCallersRoundingMode) {
    TOVRA_SKIP_UNLESS_ISA(Isa::SSE2, false);
    std::mt19937 rng(9);
    for (const Sizes& sizes : {Sizes{3, 13}, Sizes{50, 100}, Sizes{20, 9, 7}}) {
        const int axis = sizes.size() == 3 ? 1 : -1;
        const std::vector<float> x = randomValues(product(sizes), rng);
        auto instance = instanceWith(4);
        const auto nearest = run(makeSoftmax(Form::SSE2, instance, sizes, axis, false), sizes, x);
        const unsigned before = _mm_getcsr();
        _MM_SET_ROUNDING_MODE(_MM_ROUND_DOWN);
        const unsigned down = _mm_getcsr();
        const auto got = run(makeSoftmax(Form::SSE2, instance, sizes, axis, false), sizes, x);
        const unsigned after = _mm_getcsr();
        _mm_setcsr(before);
        EXPECT_EQ(after, down) << ::testing::PrintToString(sizes);
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(nearest[i])) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, SoftmaxKernel, ::testing::Values(Form::AVX512, Form::AVX2, Form::SSE2, Form::NOSIMD),
                         formName);

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
