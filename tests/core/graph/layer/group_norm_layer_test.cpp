// The group normalisation layer on an input large enough that the pool
// shares its groups out, against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>

#include "elementwise_test_util.h"
#include "util/thread_pool.h"

namespace tovra {
namespace test {
namespace {

using namespace ewtest;
using namespace Util::Protobufmodel;
using TensorUtil::Shape;

// y = (x - mean) / sqrt(var + eps) * scale[g] + bias[g] over each group of
// channels of each batch item.
std::vector<double> reference(const std::vector<float>& x, unsigned n, unsigned c, unsigned spatial,
                              unsigned groups, const std::vector<float>& scale, const std::vector<float>& bias,
                              double eps) {
    std::vector<double> y(x.size());
    const size_t d = size_t(c / groups) * spatial;
    for (size_t p = 0; p < size_t(n) * groups; ++p) {
        const float* xs = x.data() + p * d;
        double mean = 0, var = 0;
        for (size_t i = 0; i < d; ++i)
            mean += xs[i];
        mean /= double(d);
        for (size_t i = 0; i < d; ++i)
            var += (xs[i] - mean) * (xs[i] - mean);
        const double inv = 1.0 / std::sqrt(var / double(d) + eps);
        for (size_t i = 0; i < d; ++i)
            y[p * d + i] = (xs[i] - mean) * inv * scale[p % groups] + bias[p % groups];
    }
    return y;
}

// Groups around means away from zero, so that a float sum of squares would
// lose much of the variance; the split must match the reference and not
// change a bit of the one-thread result.
TEST(GroupNormLayer, GroupsSharedOverThreadsMatchTheReference) {
    const unsigned n = 2, c = 32, h = 32, w = 32, groups = 8;
    std::vector<float> x(size_t(n) * c * h * w);
    uint32_t seed = 5;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = 10.0f * float(i / (x.size() / (n * groups))) + 0.5f * (float(seed >> 8) / 8388608.0f - 1.0f);
    }
    std::vector<float> scale(groups), bias(groups);
    for (unsigned g = 0; g < groups; ++g) {
        scale[g] = 0.5f + 0.25f * float(g);
        bias[g] = float(g) - 3.0f;
    }
    const std::vector<double> want = reference(x, n, c, h * w, groups, scale, bias, 1e-5);
    std::vector<std::vector<float>> results;
    for (int threads : {1, 4}) {
        auto instance = TovraInstance::create();
        instance->getThreadPool().lock()->setThreadNum(threads);
        OpGraph g(instance, "GroupNormalization",
                  {{"x", Shape({n, c, h, w}), x},
                   {"s", Shape({groups}), scale, FLOAT, true},
                   {"b", Shape({groups}), bias, FLOAT, true}},
                  18, {{"num_groups", groups, "", 0.0f}});
        results.push_back(g.run());
        ASSERT_EQ(results.back().size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(results.back()[i], want[i], 1e-4 * (1.0 + std::fabs(want[i]))) << threads << " threads at " << i;
    }
    for (size_t i = 0; i < results[0].size(); ++i)
        ASSERT_EQ(bits(results[0][i]), bits(results[1][i])) << i;
}

}  // namespace
}  // namespace test
}  // namespace tovra
