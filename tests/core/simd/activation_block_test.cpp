// Block handling shared by every plain-activation class: exactly `count`
// floats touched, results independent of how the data is cut into calls or
// threads, and the caller's rounding mode left as it was.
#include <gtest/gtest.h>

#include <cfenv>
#include <random>
#include <set>
#include <thread>

#include "core/simd/activation_test_support.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

constexpr float kGuard = 1234.5f;

std::vector<float> randomValues(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-12.0f, 12.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

struct ClassCase {
    std::string family;
    Isa isa;
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.family << "_" << isaName(c.isa); }

std::vector<ClassCase> allClasses() {
    std::vector<ClassCase> cases;
    for (const Family& f : families())
        for (Isa isa : {Isa::AVX2, Isa::SSE2, Isa::NOSIMD}) cases.push_back({f.name, isa});
    return cases;
}

class ActivationBlocks : public ::testing::TestWithParam<ClassCase> {
protected:
    ActivationPtr kernel() const { return family(GetParam().family).make(GetParam().isa); }
};

TEST_P(ActivationBlocks, TouchesExactlyCountFloats) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam().isa);
    const ActivationPtr k = kernel();
    const std::vector<float> values = randomValues(17, 3);
    const std::vector<float> expected = applied(k, values);
    constexpr int kPad = 16;
    for (int count = 0; count <= 17; ++count) {
        AlignedFloats buf(kPad + 17 + kPad);
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = kGuard;
        std::copy(values.begin(), values.begin() + count, buf.data() + kPad);
        asNormal(k).run(buf.data() + kPad, count);
        for (int i = 0; i < kPad; ++i) ASSERT_EQ(buf[i], kGuard) << "before the buffer, count " << count;
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(sameFloat(buf[kPad + i], expected[i])) << "element " << i << ", count " << count;
        for (size_t i = kPad + count; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], kGuard) << "after the buffer, count " << count << ", offset " << i - kPad;
    }
}

TEST_P(ActivationBlocks, ResultsDoNotDependOnChunksOrThreads) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam().isa);
    const ActivationPtr k = kernel();
    constexpr int kN = 4096 + 13;
    const std::vector<float> values = randomValues(kN, 7);
    const std::vector<float> whole = applied(k, values);

    for (int chunk : {1, 3, 8, 1024}) {
        AlignedFloats buf(kN);
        std::copy(values.begin(), values.end(), buf.data());
        for (int i = 0; i < kN; i += chunk) asNormal(k).run(buf.data() + i, std::min(chunk, kN - i));
        for (int i = 0; i < kN; ++i) ASSERT_TRUE(sameFloat(buf[i], whole[i])) << "chunk " << chunk << " at " << i;
    }

    AlignedFloats buf(kN);
    std::copy(values.begin(), values.end(), buf.data());
    std::vector<std::thread> threads;
    constexpr int kThreads = 4;
    const int per = ((kN / kThreads) + 7) & ~7;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int begin = t * per;
            const int end = std::min(kN, begin + per);
            for (int i = begin; i < end; i += 1024) asNormal(k).run(buf.data() + i, std::min(1024, end - i));
        });
    }
    for (std::thread& th : threads) th.join();
    for (int i = 0; i < kN; ++i) ASSERT_TRUE(sameFloat(buf[i], whole[i])) << "threads, at " << i;
}

// A class with a pass from input to output gives run()'s bits in it, apart
// from the input on any alignment or in place, and stores exactly count
// floats; a class without one answers false and stores nothing.
TEST_P(ActivationBlocks, PassIntoAnOutputGivesRunsBitsOrTouchesNothing) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(GetParam().isa);
    const ActivationPtr k = kernel();
    constexpr int kMost = 41, kPad = 16;
    const std::vector<float> values = randomValues(kMost, 11);
    const std::vector<float> expected = applied(k, values);
    const bool has = asNormal(k).run_into(nullptr, nullptr, 0);
    for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 41}) {
        for (int offset : {0, 1, 3, 8}) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(std::to_string(count) + " floats, offset " + std::to_string(offset) +
                             (inPlace ? ", in place" : ", apart"));
                AlignedFloats in(kPad + kMost + kPad), out(kPad + kMost + kPad);
                for (size_t i = 0; i < in.size(); ++i) in[i] = out[i] = kGuard;
                std::copy(values.begin(), values.begin() + count, in.data() + kPad);
                // The input's start on the lines, the output's off them by offset.
                AlignedFloats& written = inPlace ? in : out;
                float* target = inPlace ? in.data() + kPad : out.data() + kPad + offset;
                ASSERT_EQ(asNormal(k).run_into(target, in.data() + kPad, count), has);
                const int first = inPlace ? kPad : kPad + offset;
                for (int i = 0; i < int(written.size()); ++i) {
                    const int at = i - first;
                    if (has && at >= 0 && at < count)
                        ASSERT_TRUE(sameFloat(written[size_t(i)], expected[size_t(at)])) << "element " << at;
                    else if (!inPlace || at < 0 || at >= count)
                        ASSERT_EQ(bitsOf(written[size_t(i)]), bitsOf(kGuard)) << "float " << at;
                    else
                        ASSERT_TRUE(sameFloat(written[size_t(i)], values[size_t(at)])) << "input " << at;
                }
                for (int i = 0; !inPlace && i < count; ++i)
                    ASSERT_TRUE(sameFloat(in[size_t(kPad + i)], values[size_t(i)])) << "input " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, ActivationBlocks, ::testing::ValuesIn(allClasses()),
                         [](const ::testing::TestParamInfo<ClassCase>& info) {
                             return info.param.family + "_" + isaName(info.param.isa);
                         });

// 1/3 rounds up to nearest and down toward zero, so the quotient tells the
// mode the caller's own float arithmetic runs under.
bool callerRoundsTowardZero() {
    volatile float one = 1.0f, three = 3.0f;
    return bitsOf(one / three) == 0x3EAAAAAAu;
}

class RoundingModeScope {
public:
    explicit RoundingModeScope(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
    ~RoundingModeScope() { std::fesetround(saved_); }

private:
    int saved_;
};

// The exponential-based SSE2 kernels round under round-to-nearest whatever the
// caller's mode, and hand the caller's mode back. SELU sets no mode and the
// piecewise kernels need none: they follow the caller's.
TEST(ActivationRounding, SseKernelsRestoreTheCallersMode) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(Isa::SSE2);
    const std::vector<float> values = randomValues(203, 11);
    for (const Family& f : families()) {
        const std::vector<float> nearest = applied(f.make(Isa::SSE2), values);
        RoundingModeScope scope(FE_TOWARDZERO);
        ASSERT_TRUE(callerRoundsTowardZero());
        const std::vector<float> towardZero = applied(f.make(Isa::SSE2), values);
        EXPECT_TRUE(callerRoundsTowardZero()) << f.name << " left the rounding mode changed";
        static const std::set<std::string> ownMode = {"celu", "elu",      "sigmoid", "tanh", "erf",
                                                      "gelu", "softplus", "swish",   "mish"};
        if (!ownMode.count(f.name)) continue;
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_TRUE(sameFloat(nearest[i], towardZero[i])) << f.name << " at " << values[i];
    }
}

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
