// The words through which panel ranges take each other's units: every unit
// is taken once, from the front by its own range or from the back by others.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/simd/im2col_panel.h"

namespace tovra {
namespace test {
namespace {

using core::simd::Job;
using core::simd::ConvolutionCore::RangeUnits;

std::vector<Job::PARAM> rangesOf(const std::vector<std::pair<int, int>>& spans) {
    std::vector<Job::PARAM> ranges(spans.size());
    for (size_t r = 0; r < spans.size(); ++r) {
        ranges[r].begin = spans[r].first;
        ranges[r].end = spans[r].second;
    }
    return ranges;
}

TEST(RangeUnits, FrontAndBackTakeWhatIsLeftOnce) {
    RangeUnits units;
    units.open(rangesOf({{0, 5}, {5, 12}, {12, 12}}));
    int b = -1, e = -1;
    ASSERT_TRUE(units.front(0, [](int, int) { return 2; }, b, e));
    EXPECT_EQ(b, 0);
    EXPECT_EQ(e, 2);
    // From the back: the count sees what is left, [2, 5).
    ASSERT_TRUE(units.back(0, [](int lb, int le) { return (le - lb + 1) / 2; }, b, e));
    EXPECT_EQ(b, 3);
    EXPECT_EQ(e, 5);
    ASSERT_TRUE(units.front(0, [](int lb, int le) { return le - lb; }, b, e));
    EXPECT_EQ(b, 2);
    EXPECT_EQ(e, 3);
    EXPECT_FALSE(units.front(0, [](int, int) { return 1; }, b, e));
    EXPECT_FALSE(units.back(0, [](int, int) { return 1; }, b, e));
    // A count below 1 takes nothing and leaves the range as it was.
    EXPECT_FALSE(units.back(1, [](int, int) { return 0; }, b, e));
    ASSERT_TRUE(units.back(1, [](int, int) { return 1; }, b, e));
    EXPECT_EQ(b, 11);
    EXPECT_EQ(e, 12);
    ASSERT_TRUE(units.front(1, [](int, int) { return 1; }, b, e));
    EXPECT_EQ(b, 5);
    EXPECT_EQ(e, 6);
    EXPECT_FALSE(units.front(2, [](int, int) { return 1; }, b, e));
}

TEST(RangeUnits, FullestIsAnotherRangeWithTheMostLeft) {
    RangeUnits units;
    units.open(rangesOf({{0, 3}, {3, 10}, {10, 14}, {14, 14}}));
    EXPECT_EQ(units.fullest(0), 1);
    EXPECT_EQ(units.fullest(1), 2);
    int b, e;
    ASSERT_TRUE(units.back(1, [](int, int) { return 5; }, b, e));
    EXPECT_EQ(units.fullest(0), 2);
    EXPECT_EQ(units.fullest(2), 0);
    // Reopened for fewer ranges: those of the earlier compute are gone.
    units.open(rangesOf({{0, 0}, {0, 2}}));
    EXPECT_EQ(units.fullest(0), 1);
    EXPECT_EQ(units.fullest(1), -1);
    // Larger unit numbers keep begin and end apart.
    units.open(rangesOf({{0, 1}, {(1 << 30) + 3, (1 << 30) + 9}}));
    ASSERT_TRUE(units.back(1, [](int, int) { return 2; }, b, e));
    EXPECT_EQ(b, (1 << 30) + 7);
    EXPECT_EQ(e, (1 << 30) + 9);
    ASSERT_TRUE(units.front(1, [](int lb, int le) { return le - lb; }, b, e));
    EXPECT_EQ(b, (1 << 30) + 3);
    EXPECT_EQ(e, (1 << 30) + 7);
}

// Threads as the panel ranges use them: each takes its own range's units
// one at a time, then half of what another has left, until none is left.
// The units are dealt evenly, to the first range alone (seven threads take
// from its back while it takes from its front), and to half the ranges.
TEST(RangeUnits, ThreadsTakingFromBothEndsTakeEveryUnitOnce) {
    constexpr int kThreads = 8;
    for (const int total : {8, 61, 160, 997})
        for (const int holders : {kThreads, 1, kThreads / 2}) {
            std::vector<std::pair<int, int>> spans;
            for (int r = 0; r < kThreads; ++r)
                spans.push_back({std::min(r, holders) * total / holders, std::min(r + 1, holders) * total / holders});
            for (int round = 0; round < 20; ++round) {
                RangeUnits units;
                units.open(rangesOf(spans));
                std::vector<std::atomic<int>> taken(static_cast<size_t>(total));
                for (auto& t : taken) t.store(0);
                std::vector<std::thread> threads;
                for (int r = 0; r < kThreads; ++r)
                    threads.emplace_back([&, r] {
                        const auto mark = [&](int b, int e) {
                            for (int u = b; u < e; ++u) taken[size_t(u)].fetch_add(1);
                            // Uneven work, so that some ranges are left behind.
                            if ((r + round) % 3 == 0) std::this_thread::yield();
                        };
                        int b, e;
                        while (units.front(size_t(r), [](int, int) { return 1; }, b, e)) mark(b, e);
                        for (int v; (v = units.fullest(size_t(r))) >= 0;)
                            if (units.back(size_t(v), [](int lb, int le) { return (le - lb + 1) / 2; }, b, e))
                                mark(b, e);
                    });
                for (auto& t : threads) t.join();
                for (int u = 0; u < total; ++u)
                    ASSERT_EQ(taken[size_t(u)].load(), 1)
                        << "unit " << u << " of " << total << " in " << holders << " ranges";
            }
        }
}

}  // namespace
}  // namespace test
}  // namespace tovra
