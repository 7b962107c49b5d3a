// The one-pass activation and product with its input: the bits of run()
// followed by the float product, on any alignment, in place, with and
// without the activation's values (stored plainly or streamed), and over
// every tail length.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/simd/activation_test_support.h"
#include "core/simd/stream_fence.h"

namespace tovra {
namespace core {
namespace simd {
namespace testing {
namespace {

struct GatedCase {
    const char* name;
    std::function<ActivationPtr(Isa)> make;
};

std::vector<float> gatedInputs(size_t n) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.0f, -0.0f, 3.0f, -3.0f,
                            2.5f, -2.5f, 1e-30f, -88.5f, 88.5f, 6.0f, -6.0f};
    std::mt19937 rng(72);
    std::uniform_real_distribution<float> wide(-8.0f, 8.0f);
    while (v.size() < n) v.push_back(wide(rng));
    v.resize(n);
    return v;
}

class ActivationGated : public ::testing::TestWithParam<GatedCase> {};

TEST_P(ActivationGated, GivesTheActivationThenTheProductBitForBit) {
    TOVRA_SKIP_UNLESS_RUNS_HERE(Isa::AVX2);
    const ActivationPtr kernel = GetParam().make(Isa::AVX2);
    const ActivationNormal& normal = asNormal(kernel);
    kernel->start();
    ASSERT_TRUE(normal.run_gated(nullptr, nullptr, nullptr, 0, false));
    // Past 16 floats a streamed range holds whole lines between its ends.
    for (int count : {1, 7, 8, 9, 16, 23, 64, 67, 100, 131}) {
        const std::vector<float> x = gatedInputs(size_t(count));
        const std::vector<float> acts = applied(kernel, x);
        for (int offset : {0, 1, 3, 9}) {
            for (int form = 0; form < 4; ++form) {
                SCOPED_TRACE(std::to_string(count) + " floats, offset " + std::to_string(offset) + ", form " +
                             std::to_string(form));
                // Guards on both sides catch a store outside the range: 8
                // before the largest offset's start, 8 after its end.
                const float guard = -12345.0f;
                std::vector<float> in(size_t(count) + 8 + 9 + 8, guard), out(in), got(in);
                std::copy(x.begin(), x.end(), in.begin() + 8 + offset);
                // 0: separate output with the activation's values; 1: without;
                // 2: in place; 3: as 0 with the values streamed.
                float* target = form == 2 ? in.data() + 8 + offset : out.data() + 8 + offset;
                float* values = form == 0 || form == 3 ? got.data() + 8 + offset : nullptr;
                ASSERT_TRUE(normal.run_gated(target, values, in.data() + 8 + offset, count, form == 3));
                stream_fence();
                const std::vector<float>& written = form == 2 ? in : out;
                for (int i = -8 - offset; i < count + 8 - offset; ++i) {
                    const size_t at = size_t(8 + offset + i);
                    if (i < 0 || i >= count) {
                        EXPECT_EQ(bitsOf(written[at]), bitsOf(guard)) << i;
                        EXPECT_EQ(bitsOf(got[at]), bitsOf(guard)) << i;
                        continue;
                    }
                    EXPECT_TRUE(sameFloat(written[at], x[size_t(i)] * acts[size_t(i)]))
                        << "x " << x[size_t(i)] << " got " << written[at];
                    if (values) EXPECT_TRUE(sameFloat(got[at], acts[size_t(i)])) << i;
                }
            }
        }
    }
}

#define GATED(name, ...)                                                                                      \
    byIsa([] { return create_##name##_avx2(__VA_ARGS__); }, [] { return create_##name##_sse2(__VA_ARGS__); }, \
          [] { return create_##name##_nosimd(__VA_ARGS__); })

INSTANTIATE_TEST_SUITE_P(Kernels, ActivationGated,
                         ::testing::Values(GatedCase{"hard_sigmoid", GATED(hard_sigmoid, 1.0f / 6, 0.5f)},
                                           GatedCase{"hard_sigmoid_steep", GATED(hard_sigmoid, 0.2f, 0.5f)},
                                           GatedCase{"sigmoid", GATED(sigmoid)}),
                         [](const ::testing::TestParamInfo<GatedCase>& info) { return info.param.name; });

#undef GATED

}  // namespace
}  // namespace testing
}  // namespace simd
}  // namespace core
}  // namespace tovra
