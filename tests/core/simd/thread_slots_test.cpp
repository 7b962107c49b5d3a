// The scratch slots of a compute's ranges: each thread that takes one holds
// it alone for the compute, and slots stay below the compute's ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/simd/im2col_panel.h"

namespace tovra {
namespace test {
namespace {

using core::simd::ConvolutionCore::ThreadSlots;

struct SlotsCase {
    const char* name;
    int threads;
    // The ranges of two kernels' computes, run in turn.
    int ranges[2];
    // Whether open is told the ranges (else the slots come from one count).
    bool counted;
};

// Computes on two kernels in turn, each by a rotating set of min(threads,
// ranges) of the same threads (a thread takes a slot only in a range it
// runs), so that threads meet slots others took before, and slots they took
// past the other kernel's ranges.
void expectOwnSlotsBelowRanges(const SlotsCase& c) {
    constexpr int kComputes = 60;
    ThreadSlots kernels[2];
    std::vector<int> got(static_cast<size_t>(c.threads), -1);
    std::atomic<int> round{-1}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kComputes; ++r) {
                while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
                const bool takes = (t + 5 * r) % c.threads < std::min(c.threads, c.ranges[r % 2]);
                ThreadSlots& slots = kernels[r % 2];
                int mine = -1;
                if (takes) {
                    mine = slots.slot();
                    // Its later ranges of the compute find the same slot.
                    if (slots.slot() != mine) mine = -2;
                }
                got[size_t(t)] = mine;
                done.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    for (int r = 0; r < kComputes; ++r) {
        const int ranges = c.ranges[r % 2], takers = std::min(c.threads, ranges);
        kernels[r % 2].open(c.counted ? size_t(ranges) : 0);
        done.store(0, std::memory_order_relaxed);
        round.store(r, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < c.threads) std::this_thread::yield();
        std::vector<int> slots;
        for (int t = 0; t < c.threads; ++t) {
            if (got[size_t(t)] == -1) continue;
            EXPECT_GE(got[size_t(t)], 0) << "thread " << t << " changed slots within compute " << r;
            EXPECT_LT(got[size_t(t)], ranges) << "thread " << t << " in compute " << r;
            slots.push_back(got[size_t(t)]);
        }
        EXPECT_EQ(int(slots.size()), takers) << "compute " << r;
        std::sort(slots.begin(), slots.end());
        EXPECT_TRUE(std::adjacent_find(slots.begin(), slots.end()) == slots.end()) << "compute " << r;
        if (testing::Test::HasFailure()) {
            round.store(kComputes, std::memory_order_release);
            break;
        }
    }
    for (auto& t : threads) t.join();
}

class ThreadSlotsCase : public testing::TestWithParam<SlotsCase> {};

TEST_P(ThreadSlotsCase, EachTakerHoldsItsOwnSlotBelowTheRanges) { expectOwnSlotsBelowRanges(GetParam()); }

// As many ranges as threads, fewer (3 of 8 threads, 1 of 3), more; more
// threads than slots are marked (36 on 40 ranges, 33 on 33); and the count.
INSTANTIATE_TEST_SUITE_P(Cases, ThreadSlotsCase,
                         testing::Values(SlotsCase{"t8_r8_r8", 8, {8, 8}, true}, SlotsCase{"t8_r8_r3", 8, {8, 3}, true},
                                         SlotsCase{"t3_r3_r1", 3, {3, 1}, true},
                                         SlotsCase{"t8_r64_r2", 8, {64, 2}, true},
                                         SlotsCase{"t36_r40_r8", 36, {40, 8}, true},
                                         SlotsCase{"t33_r33_r33", 33, {33, 33}, true},
                                         SlotsCase{"t8_r5_r8_count", 8, {5, 8}, false}),
                         [](const testing::TestParamInfo<SlotsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace tovra
