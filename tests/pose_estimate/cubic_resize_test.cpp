// The corner-aligned cubic resize of plane stacks against numpy, its known
// answers and the split of planes over worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pose_estimate/tovra_pose_estimator_open_pose.h"

namespace {

std::vector<float> read_floats(const std::string& name, size_t count) {
    std::ifstream in(std::string(TOVRA_POSE_FIXTURES) + "/" + name, std::ios::binary);
    std::vector<float> values(count);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    EXPECT_TRUE(in.good()) << name;
    return values;
}

std::vector<float> resize(bool normalise, const std::vector<float>& src, unsigned planes, unsigned hs, unsigned ws,
                          unsigned hd, unsigned wd, unsigned threads) {
    const _TOVRAShape shape{ws, hs, planes, 1, 4};
    std::vector<float> dst(static_cast<size_t>(planes) * hd * wd, -99.0f);
    if (normalise) {
        tovra::resize_2D_features<true>(shape, src.data(), dst.data(), wd, hd, threads);
    } else {
        tovra::resize_2D_features<false>(shape, src.data(), dst.data(), wd, hd, threads);
    }
    return dst;
}

struct ResizeCase {
    const char* name;
    unsigned planes, hs, ws, hd, wd;
    bool normalise;
};

class CubicResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(CubicResize, MatchesNumpyOnEveryThreadCount) {
    const ResizeCase& c = GetParam();
    const std::string base = std::string("resize_") + c.name;
    const std::vector<float> src = read_floats(base + ".src.f32", static_cast<size_t>(c.planes) * c.hs * c.ws);
    const std::vector<float> want = read_floats(base + ".dst.f32", static_cast<size_t>(c.planes) * c.hd * c.wd);
    const std::vector<float> one = resize(c.normalise, src, c.planes, c.hs, c.ws, c.hd, c.wd, 1);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(one[i], want[i], 1e-6f) << "value " << i;
    }
    for (unsigned threads : {0u, 3u, 8u, 64u}) {
        EXPECT_EQ(resize(c.normalise, src, c.planes, c.hs, c.ws, c.hd, c.wd, threads), one) << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Stacks, CubicResize,
                         ::testing::Values(ResizeCase{"up", 3, 5, 7, 9, 11, false},
                                           ResizeCase{"down", 2, 9, 11, 4, 3, false},
                                           ResizeCase{"row", 1, 1, 6, 1, 3, false},
                                           ResizeCase{"to_one", 1, 4, 5, 1, 1, false},
                                           ResizeCase{"normalised", 3, 6, 8, 10, 7, true},
                                           ResizeCase{"twelve", 12, 6, 5, 7, 9, false}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

TEST(CubicResizeKnownAnswers, CentreOfTwoByTwoIsTheCornerMean) {
    std::vector<tovra::CUBIC_PARAM> params;
    tovra::setup_cubic_interpolation_param(params, 3, 2);
    ASSERT_EQ(params.size(), 3u);
    const float weights[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
    const int32_t indices[4] = {0, 0, 1, 1};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(params[1].weight[k], weights[k]);
        EXPECT_EQ(params[1].index[k], indices[k]);
    }
    const std::vector<float> corners = {1.0f, 2.0f, 4.0f, 9.0f};
    const std::vector<float> out = resize(false, corners, 1, 2, 2, 3, 3, 1);
    EXPECT_FLOAT_EQ(out[4], 4.0f);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[8], 9.0f);
}

TEST(CubicResizeKnownAnswers, SameSizeIsTheIdentityAndBytesNormalise) {
    std::vector<float> src(4 * 5);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = static_cast<float>(i * 13 % 256);
    }
    EXPECT_EQ(resize(false, src, 1, 4, 5, 4, 5, 1), src);
    const std::vector<float> bytes = {0.0f, 255.0f};
    const std::vector<float> out = resize(true, bytes, 1, 1, 2, 1, 2, 1);
    EXPECT_EQ(out[0], -0.5f);
    EXPECT_EQ(out[1], 0.49609375f);
    std::vector<tovra::CUBIC_PARAM> params(3);
    tovra::setup_cubic_interpolation_param(params, 0, 5);
    EXPECT_TRUE(params.empty());
}

TEST(PlaneWorkers, TwelvePlanesOnEightThreadsMakeFiveWorkersAndTheCaller) {
    struct Case {
        unsigned n, threads;
        std::set<std::pair<unsigned, unsigned>> on_workers;
        std::pair<unsigned, unsigned> on_caller;
    };
    const Case cases[] = {
        {12, 8, {{0, 2}, {2, 2}, {4, 2}, {6, 2}, {8, 2}}, {10, 2}},
        {1, 1, {}, {0, 1}},
        {7, 0, {}, {0, 7}},
        {10, 3, {{0, 4}, {4, 4}}, {8, 2}},
    };
    for (const Case& c : cases) {
        std::mutex lock;
        std::set<std::pair<unsigned, unsigned>> on_workers;
        std::vector<std::pair<unsigned, unsigned>> on_caller;
        const std::thread::id caller = std::this_thread::get_id();
        tovra::run_plane_workers(c.n, c.threads, [&](unsigned first, unsigned count) {
            std::lock_guard<std::mutex> guard(lock);
            if (std::this_thread::get_id() == caller) {
                on_caller.emplace_back(first, count);
            } else {
                on_workers.emplace(first, count);
            }
        });
        EXPECT_EQ(on_workers, c.on_workers) << c.n << " planes on " << c.threads;
        ASSERT_EQ(on_caller.size(), 1u);
        EXPECT_EQ(on_caller[0], c.on_caller);
    }
}

TEST(PlaneWorkers, AFailingWorkerReachesTheCallerAfterTheJoin) {
    std::mutex lock;
    std::vector<unsigned> finished;
    EXPECT_THROW(tovra::run_plane_workers(12, 8,
                                          [&](unsigned first, unsigned) {
                                              if (first == 2) {
                                                  throw std::bad_alloc();
                                              }
                                              std::lock_guard<std::mutex> guard(lock);
                                              finished.push_back(first);
                                          }),
                 std::bad_alloc);
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<unsigned>{0, 4, 6, 8, 10}));
}

}  // namespace
