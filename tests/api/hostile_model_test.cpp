// One-node models whose attributes, initializers or inputs set a size or a
// coordinate at the edge of the integer types, through the C interface: each
// is refused with a status and its detail, or runs to an output of the
// expected shape, and never reads or writes outside a buffer.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/tovra.h"
#include "api/hostile_cases.h"
#include "util/sanitized_build.h"

namespace {

using namespace tovra_test::onnx_node;
using tovra_test::hostile::HostileCase;
using tovra_test::hostile::openAndRun;

std::vector<unsigned> outputShape(TOVRANetwork* net) {
    unsigned dim = 0;
    EXPECT_EQ(tovraGetOutputDim(net, &dim), 0);
    std::vector<unsigned> shape(dim);
    if (dim) {
        EXPECT_EQ(tovraGetOutputShapeND(net, shape.data(), dim), 0);
    }
    return shape;
}

class HostileModel : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileModel, RefusesOrRunsWithinBounds) {
    const HostileCase& c = GetParam();
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, -1, 4), 0);
    const int status = openAndRun(net, c.node);
    const std::string detail = tovraGetErrorDetail(net);
    if (c.status == 0) {
        EXPECT_EQ(status, 0) << detail;
        if (status == 0) {
            const std::vector<unsigned> shape = outputShape(net);
            EXPECT_EQ(shape, c.shape);
            if (!c.values.empty()) {
                size_t count = 1;
                for (unsigned d : shape)
                    count *= d;
                std::vector<float> out(count);
                unsigned blob = 0;
                ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &blob, 0), 0);
                ASSERT_EQ(tovraGetBlobData(net, out.data(), static_cast<unsigned>(count * 4), blob), 0);
                size_t wrong = 0;
                for (size_t i = 0; i < count; ++i)
                    if (out[i] != c.values[i % c.values.size()] && wrong++ < 4)
                        ADD_FAILURE() << "output " << i << ": " << out[i] << " != " << c.values[i % c.values.size()];
                EXPECT_EQ(wrong, 0u);
            }
        }
    } else {
        EXPECT_EQ(status, c.status) << detail;
        EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    }
    tovraDestroy(net);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileModel, ::testing::ValuesIn(tovra_test::hostile::cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The address-space limit is a Linux one (setrlimit).
#ifndef _WIN32
// An allocation the address space cannot hold fails with -5; the same
// network then runs a size that fits.
TEST(HostileModelMemory, FailedAllocationReportsMinus5AndTheNetworkRunsOn) {
#if TOVRA_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve address space of their own; the limit would stop them";
#else
    const Node range{"Range", 11, {feed("start", {1}), feed("limit", {1}), feed("delta", {1})}, {}};
    const std::string bytes = modelBytes(range);
    TOVRANetwork* net = nullptr;
    ASSERT_EQ(tovraCreate(&net, -1, 1), 0);
    ASSERT_EQ(tovraOpenWeightMem(net, bytes.data(), static_cast<unsigned>(bytes.size())), 0)
        << tovraGetErrorDetail(net);
    auto run = [&](float limit) {
        for (unsigned i = 0; i < 3; ++i) {
            const float v = i == 0 ? 0.0f : i == 1 ? limit : 1.0f;
            unsigned blob = 0;
            EXPECT_EQ(tovraGetBlobIndexByInputIndex(net, &blob, i), 0);
            EXPECT_EQ(tovraSetInputBlobData(net, &v, 4, blob), 0);
        }
        return tovraUpdate(net);
    };
    ASSERT_EQ(run(5.0f), 0) << tovraGetErrorDetail(net);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // 2e9 floats are 8 GB; the address space gets 4 GB more than it holds now.
    rlimit tight = saved;
    long pages = 0;
    {
        FILE* statm = std::fopen("/proc/self/statm", "r");
        ASSERT_NE(statm, nullptr);
        ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
        std::fclose(statm);
    }
    tight.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (rlim_t(4) << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const int status = run(2e9f);
    const std::string detail = tovraGetErrorDetail(net);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(status, -5) << detail;
    ASSERT_EQ(run(7.0f), 0) << tovraGetErrorDetail(net);
    std::vector<unsigned> shape(1);
    ASSERT_EQ(tovraGetOutputShapeND(net, shape.data(), 1), 0);
    EXPECT_EQ(shape[0], 7u);
    float out[7] = {};
    unsigned blob = 0;
    ASSERT_EQ(tovraGetBlobIndexByOutputIndex(net, &blob, 0), 0);
    ASSERT_EQ(tovraGetBlobData(net, out, sizeof out, blob), 0);
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], static_cast<float>(i));
    tovraDestroy(net);
#endif
}
#endif

}  // namespace
