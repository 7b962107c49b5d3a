// The shared kernel pieces: work split, aligned blocks and their test hook,
// the pool's unit-range split and the per-range run.
#include "core/simd/layer_simd_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/graph/blob/buffer.h"
#include "core/simd/convolution_frame.h"
#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace core {
namespace simd {
namespace {

using Range = std::pair<int, int>;

std::vector<Range> rangesOf(const Job& job) {
    std::vector<Range> out;
    for (const auto& p : job.params) out.emplace_back(p.begin, p.end);
    return out;
}

struct SplitCase {
    int total, n, scratch;
    std::vector<Range> expected;
};

TEST(Job, SpreadsTheRemainderOverTheRanges) {
    // The expected bounds follow floor(i * total / n): for 10 over 4 they are 0, 2, 5, 7 and 10,
    // so range lengths differ by at most one. With more ranges than units, as in 3 over 8, each
    // unit gets its own range and none is empty. A zero or negative total, or zero ranges, gives
    // an empty list.
    const SplitCase cases[] = {
        {10, 4, 0, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
        {12, 5, 0, {{0, 2}, {2, 4}, {4, 7}, {7, 9}, {9, 12}}},
        {3, 8, 16, {{0, 1}, {1, 2}, {2, 3}}},
        {7, 1, 0, {{0, 7}}},
        {8, 4, 3, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {0, 4, 16, {}},
        {5, 0, 16, {}},
        {-3, 2, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "init(" << c.total << ", " << c.n << ", " << c.scratch << ")");
        Job job;
        job.init(c.total, c.n, c.scratch);
        EXPECT_EQ(rangesOf(job), c.expected);
        // Collects the buffer addresses: if two ranges shared a buffer, the set would end up
        // smaller than params, and threads working on those ranges would overwrite each other.
        std::set<const float*> buffers;
        for (const auto& p : job.params) {
            if (c.scratch > 0) {
                ASSERT_TRUE(p.scratch);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p.scratch.get()) % 64, 0u);
                // the whole buffer is ours (ASan reports a write past it)
                std::memset(p.scratch.get(), 0, c.scratch * sizeof(float));
                buffers.insert(p.scratch.get());
            } else {
                EXPECT_FALSE(p.scratch);
            }
        }
        if (c.scratch > 0) {
            EXPECT_EQ(buffers.size(), job.params.size());
        }
    }
}

TEST(Job, SecondInitReplacesRangesAndBuffers) {
    Job job;
    job.init(20, 6, 32);
    ASSERT_EQ(job.params.size(), 6u);
    // Weak pointers watch the blocks without keeping them alive. Index 5 falls away when init goes
    // from six ranges to three, while index 0 still exists afterwards, so both a dropped and a
    // rewritten entry are checked.
    std::weak_ptr<float> surplus = job.params[5].scratch;
    std::weak_ptr<float> kept = job.params[0].scratch;
    job.init(9, 3, 0);
    EXPECT_EQ(rangesOf(job), (std::vector<Range>{{0, 3}, {3, 6}, {6, 9}}));
    for (const auto& p : job.params) EXPECT_FALSE(p.scratch);
    EXPECT_TRUE(surplus.expired());
    EXPECT_TRUE(kept.expired());

    job.init(0, 3, 8);
    EXPECT_TRUE(job.params.empty());
}

TEST(Job, ScratchIsNeverReused) {
    Job job;
    job.init(4, 2, 16);
    std::weak_ptr<float> first = job.params[0].scratch;
    // Same arguments as before, so the old buffers would still fit. Ownership is checked instead
    // of the address, since the heap may hand the same address out again.
    job.init(4, 2, 16);
    EXPECT_TRUE(first.expired());
}

// The hook is set through free functions and its state outlives a test, so it is reset on both
// sides: an armed failure or NaN fill left behind would reach later tests, including those outside
// this fixture that allocate scratch through Job.
class AllocMemBlock : public ::testing::Test {
protected:
    void SetUp() override { alloc_hook::reset(); }
    void TearDown() override { alloc_hook::reset(); }
};

TEST_F(AllocMemBlock, RoundsUpToWholeLines) {
    struct Case {
        uint64_t count, elementSize, bytes;
    };
    // 17 floats take 68 bytes and round up to two 64-byte lines, 128; 33 take 132 and give 192.
    // UINT64_MAX / 2 elements of 4 bytes overflow 64 bits and give 0, the same result as an empty
    // request, so zero alone does not tell the two apart.
    const Case cases[] = {{1, 4, 64}, {16, 4, 64}, {17, 4, 128}, {65, 1, 128}, {64, 1, 64},
                          {0, 4, 0},  {33, 4, 192}, {UINT64_MAX / 2, 4, 0}};
    for (const auto& c : cases) EXPECT_EQ(mem_block_bytes(c.count, c.elementSize), c.bytes) << c.count;
}

TEST_F(AllocMemBlock, BlocksAreAlignedAndCoverTheirPadding) {
    alloc_hook::fill_nan(true);
    std::shared_ptr<float> f;
    for (uint64_t count : {1u, 16u, 17u, 100u}) {
        alloc_mem_block(f, count);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(f.get()) % 64, 0u);
        // every float up to the padded end was filled, so is ours and NaN
        for (uint64_t i = 0; i < mem_block_bytes(count, 4) / 4; ++i) ASSERT_TRUE(std::isnan(f.get()[i])) << i;
    }
    std::shared_ptr<unsigned char> bytes;
    alloc_mem_block(bytes, 65);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes.get()) % 64, 0u);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(bytes.get()[i], 0xff);
    std::shared_ptr<int> ints;
    alloc_mem_block(ints, 3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ints.get()) % 64, 0u);
    EXPECT_EQ(alloc_hook::count(), 6u);
}

// One block per network instance, grown to the largest request and kept by
// a caller that still holds the smaller one; the default instance leaves each
// kernel its own block; a failed growth leaves the blocks as they were.
TEST_F(AllocMemBlock, LayerScratchIsOneBlockPerInstance) {
    auto instance = TovraInstance::create();
    std::shared_ptr<float> ownA, ownB;
    uint64_t floatsA = 0, floatsB = 0;
    const std::shared_ptr<float> first = layer_scratch(instance, 100, ownA, floatsA);
    // 60 floats fit in the 100 already there, so the second kernel gets the same block and shares
    // its contents with the first. Neither own pointer is filled while the instance holds the
    // scratch.
    EXPECT_EQ(layer_scratch(instance, 60, ownB, floatsB), first);
    EXPECT_FALSE(ownA || ownB);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first.get()) % 64, 0u);
    const std::shared_ptr<float> grown = layer_scratch(instance, 1000, ownB, floatsB);
    EXPECT_NE(grown, first);
    EXPECT_EQ(instance->getKernelScratch().block, grown);
    EXPECT_EQ(instance->getKernelScratch().floats, 1000u);
    // Arms the very next allocation. The request for 5000 floats has to grow the block and throws;
    // the one for 1000 after it fits the block that was kept and needs no allocation.
    alloc_hook::fail_nth(1);
    EXPECT_THROW(layer_scratch(instance, 5000, ownA, floatsA), std::bad_alloc);
    EXPECT_EQ(layer_scratch(instance, 1000, ownA, floatsA), grown);

    const std::weak_ptr<TovraInstance> shared = TovraInstance::getDefault();
    const std::shared_ptr<float> a = layer_scratch(shared, 10, ownA, floatsA);
    const std::shared_ptr<float> b = layer_scratch(shared, 10, ownB, floatsB);
    EXPECT_EQ(a, ownA);
    EXPECT_EQ(b, ownB);
    EXPECT_NE(a, b);
    // An empty owner falls back to the kernel's own block, as the default instance does. ownA
    // already has room for 10 floats, so asking for 5 returns it unchanged.
    EXPECT_EQ(layer_scratch(std::weak_ptr<TovraInstance>(), 5, ownA, floatsA), a);
}

// The scratch starts on an odd 64-byte line whatever the heap hands out, and
// every float asked for lies inside the block (filled with NaN bytes).
TEST_F(AllocMemBlock, LayerScratchStartsOnAnOddLine) {
    alloc_hook::fill_nan(true);
    auto instance = TovraInstance::create();
    for (uint64_t floats : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u, 40000u}) {
        // Pass 0 has an empty owner and starts from a fresh own block. Pass 1 uses the instance
        // made outside the loop, whose block has to grow again for each size because the sizes
        // ascend.
        for (int shared = 0; shared < 2; ++shared) {
            std::shared_ptr<float> own;
            uint64_t own_floats = 0;
            // a heap block made in between moves where the next one falls
            std::shared_ptr<float> between;
            alloc_mem_block(between, floats % 7 + 1);
            const std::weak_ptr<TovraInstance> owner =
                shared ? std::weak_ptr<TovraInstance>(instance) : std::weak_ptr<TovraInstance>();
            const std::shared_ptr<float> block = layer_scratch(owner, floats, own, own_floats);
            const uintptr_t start = reinterpret_cast<uintptr_t>(block.get());
            ASSERT_EQ(start % 128, 64u) << floats << " shared " << shared;
            for (uint64_t i = 0; i < floats; ++i) ASSERT_TRUE(std::isnan(block.get()[i])) << floats << " at " << i;
        }
    }
}

TEST_F(AllocMemBlock, ReplacesTheOldBlock) {
    std::shared_ptr<float> f;
    alloc_mem_block(f, 4);
    std::weak_ptr<float> old = f;
    // Holding the old block keeps its address taken, so the new one must lie elsewhere and the
    // comparison below means something. It also shows that replacing f gives up only f's share.
    std::shared_ptr<float> other = f;
    alloc_mem_block(f, 4);
    EXPECT_NE(f.get(), other.get());
    EXPECT_FALSE(old.expired());  // still owned by other
    other.reset();
    EXPECT_TRUE(old.expired());
}

TEST_F(AllocMemBlock, FailureKeepsTheOldBlock) {
    std::shared_ptr<float> f;
    alloc_mem_block(f, 8);
    float* before = f.get();
    // The failure is counted from this call: g's allocation is the first, f's the second.
    alloc_hook::fail_nth(2);
    std::shared_ptr<float> g;
    alloc_mem_block(g, 8);  // the first call after the hook still succeeds
    EXPECT_THROW(alloc_mem_block(f, 8), std::bad_alloc);
    EXPECT_EQ(f.get(), before);
    alloc_mem_block(f, 8);  // only the n-th fails
    EXPECT_NE(f.get(), before);
    // The first block for f, the one for g, the failed attempt and f again: a failed call counts
    // too, and arming the hook does not restart the count.
    EXPECT_EQ(alloc_hook::count(), 4u);

    std::shared_ptr<float> huge = f;
    EXPECT_THROW(alloc_mem_block(huge, UINT64_MAX / 2), std::bad_alloc);
    EXPECT_EQ(huge.get(), f.get());
}

#if defined(__linux__)
// In a LastingBlocks scope (nested or not) blocks from kLastingBlockBytes on
// come from the arena, aligned and NaN-filled as heap blocks are, and go back
// with their last holder; smaller ones, and all in a Suspend or outside a
// scope, from the heap.
TEST_F(AllocMemBlock, LastingBlocksComeFromTheArena) {
    alloc_hook::fill_nan(true);
    const uint64_t own = blob::hugePageArena::kOwnChunkBytes / sizeof(float);
    const uint64_t start = blob::hugePageArena::mappedBytes();
    const auto mapped = [start] { return blob::hugePageArena::mappedBytes() - start; };
    const uint64_t arena = blob::hugePageArena::kServesBuffers ? blob::hugePageArena::kOwnChunkBytes : 0;
    std::shared_ptr<float> f;
    alloc_mem_block(f, own);
    EXPECT_EQ(mapped(), 0u);
    {
        LastingBlocks outer;
        {
            LastingBlocks inner;
        }
        EXPECT_TRUE(LastingBlocks::active());
        alloc_mem_block(f, own);
        EXPECT_EQ(mapped(), arena);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.get()) % 64, 0u);
        for (uint64_t i = 0; i < own; i += 4093) ASSERT_TRUE(std::isnan(f.get()[i])) << i;
        std::shared_ptr<float> g;
        {
            LastingBlocks::Suspend heap;
            EXPECT_FALSE(LastingBlocks::active());
            alloc_mem_block(g, own);
            EXPECT_EQ(mapped(), arena);
        }
        EXPECT_TRUE(LastingBlocks::active());
        // 16 floats are 64 bytes, so this request is one line short of the threshold and goes to
        // the heap even inside the scope.
        alloc_mem_block(g, kLastingBlockBytes / sizeof(float) - 16);
        EXPECT_EQ(mapped(), arena);
    }
    EXPECT_FALSE(LastingBlocks::active());
    // f is the last holder of the arena block and lets go after the scope has ended, so the way
    // back must depend on where the block came from and not on a scope being active.
    f.reset();
    EXPECT_EQ(mapped(), 0u);
}
#endif

TEST_F(AllocMemBlock, FailingScratchInInitThrows) {
    Job job;
    alloc_hook::fail_nth(3);
    EXPECT_THROW(job.init(8, 4, 16), std::bad_alloc);
}

std::shared_ptr<Util::ThreadPool> poolOf(int threads) {
    auto pool = std::make_shared<Util::ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

// The set sorts the ranges, so the order in which threads finish does not matter. The locals are
// captured by reference and read without the lock after exec, which relies on exec returning only
// when its chunks are done.
std::vector<Range> execRanges(Util::ThreadPool& pool, int begin, int end, int step, bool* inlineOnly = nullptr) {
    std::mutex m;
    std::set<Range> seen;
    const auto caller = std::this_thread::get_id();
    bool onCaller = true;
    pool.exec(begin, end, step, [&](int b, int e) {
        std::lock_guard<std::mutex> lock(m);
        seen.emplace(b, e);
        if (std::this_thread::get_id() != caller) onCaller = false;
    });
    if (inlineOnly) *inlineOnly = onCaller;
    return {seen.begin(), seen.end()};
}

TEST(KernelRun, UnitRangeSplit) {
    struct Case {
        int threads, begin, end, step;
        std::vector<Range> expected;
    };
    // The chunk is the count divided by the threads, rounded up: 10 over 4 gives 3, 3, 3 and 1,
    // and 5 over 4 gives chunks of 2 with either step, so only three ranges. An empty interval
    // depends on the pool: one thread gets a single call with {3, 3}, so a body must accept begin
    // equal to end, while four threads get no call.
    const Case cases[] = {
        {4, 0, 10, 1, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {4, 0, 5, 2, {{0, 2}, {2, 4}, {4, 5}}},
        {4, 0, 5, 1, {{0, 2}, {2, 4}, {4, 5}}},
        {1, 0, 10, 1, {{0, 10}}},
        {4, 0, 1, 1, {{0, 1}}},
        {1, 3, 3, 1, {{3, 3}}},
        {4, 3, 3, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, [" << c.begin << ", " << c.end << ") step " << c.step);
        auto pool = poolOf(c.threads);
        bool inlineOnly = false;
        EXPECT_EQ(execRanges(*pool, c.begin, c.end, c.step, &inlineOnly), c.expected);
        if (c.expected.size() == 1) {
            EXPECT_TRUE(inlineOnly);
        }
    }
}

// Ranges run_shared hands out, and whether they all ran on the caller.
std::vector<Range> sharedRanges(Util::ThreadPool* pool, int64_t units, int64_t least, int64_t align, bool& inlineOnly) {
    std::mutex m;
    std::set<Range> seen;
    const auto caller = std::this_thread::get_id();
    // Starts true so that a run without ranges counts as inline, which the row with 0 units relies
    // on.
    inlineOnly = true;
    run_shared(pool, units, least, align, [&](int b, int e) {
        std::lock_guard<std::mutex> lock(m);
        seen.insert({b, e});
        if (std::this_thread::get_id() != caller) inlineOnly = false;
    });
    return {seen.begin(), seen.end()};
}

TEST(KernelRun, SharedRangesHoldTheLeastShareAndWholeLines) {
    struct Case {
        int threads;
        int64_t units, least, align;
        std::vector<Range> expected;
    };
    // The share is units over threads, rounded up and then raised to a multiple of align: 100 over
    // 3 gives 34, then 48, so 48, 48 and 4; 1000 over 8 gives 125, then 128, leaving 104 for the
    // last. The least share limits the number of ranges as well: 31 units hold one share of 16, 32
    // hold two.
    const Case cases[] = {
        {8, 1, 16, 16, {{0, 1}}},                   // one unit
        {8, 31, 16, 16, {{0, 31}}},                 // under two least shares: the caller alone
        {8, 32, 16, 16, {{0, 16}, {16, 32}}},       // two shares
        {3, 100, 16, 16, {{0, 48}, {48, 96}, {96, 100}}},  // aligned ranges, the remainder last
        {8, 100, 1, 1, {{0, 13}, {13, 26}, {26, 39}, {39, 52}, {52, 65}, {65, 78}, {78, 91}, {91, 100}}},
        {8, 1000, 16, 16, {{0, 128}, {128, 256}, {256, 384}, {384, 512}, {512, 640}, {640, 768}, {768, 896},
                           {896, 1000}}},
        {1, 1000, 16, 16, {{0, 1000}}},
        {8, 0, 16, 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.units << " units, least " << c.least
                                        << ", align " << c.align);
        auto pool = poolOf(c.threads);
        bool inlineOnly = false;
        EXPECT_EQ(sharedRanges(pool.get(), c.units, c.least, c.align, inlineOnly), c.expected);
        if (c.expected.size() <= 1) EXPECT_TRUE(inlineOnly);
        // Without a pool everything runs as one range.
        if (c.units > 0) {
            // This call overwrites inlineOnly, so it has to stay after the check above.
            EXPECT_EQ(sharedRanges(nullptr, c.units, c.least, c.align, inlineOnly), (std::vector<Range>{{0, int(c.units)}}));
        }
    }
}

TEST(KernelRun, FailingChunkIsThrownAfterTheOthersFinish) {
    auto pool = poolOf(4);
    std::atomic<int> finished{0};
    try {
        // Four units on four threads give chunks of one, so exactly one throws. The sleep keeps
        // the others busy meanwhile: if exec passed the exception on early, finished would still
        // be below 3 and the running chunks would be using locals of a frame being left.
        pool->exec(0, 4, 1, [&](int b, int) {
            if (b == 0) throw Util::Exceptions::TovraInvalidArgment("chunk failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const Util::Exceptions::TovraException& e) {
        EXPECT_STREQ(e.errorDetail(), "chunk failed");
        EXPECT_EQ(e.errorCode(), -1);
    }
    EXPECT_EQ(finished.load(), 3);
}

TEST(KernelRun, JobRangesRunOncePerRange) {
    for (int threads : {1, 3, 8}) {
        auto pool = poolOf(threads);
        Job job;
        job.init(11, threads, 4);
        // Counts the visits to each unit, so a gap between ranges shows as 0 and an overlap as 2.
        std::vector<std::atomic<int>> hits(11);
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> offCaller{false};
        run_job(*pool, job, [&](const Job::PARAM& range) {
            ASSERT_TRUE(range.scratch);
            range.scratch.get()[3] = 1.0f;
            for (int u = range.begin; u < range.end; ++u) ++hits[u];
            if (std::this_thread::get_id() != caller) offCaller = true;
        });
        for (auto& h : hits) EXPECT_EQ(h.load(), 1);
        if (threads == 1) {
            EXPECT_FALSE(offCaller.load());
        }
    }
    Job empty;
    auto pool = poolOf(4);
    bool called = false;
    run_job(*pool, empty, [&](const Job::PARAM&) { called = true; });
    EXPECT_FALSE(called);
}

TEST(KernelRun, GoneInstanceOrPoolIsAnInvalidState) {
    std::weak_ptr<TovraInstance> gone;
    std::shared_ptr<Util::ThreadPool> held;
    {
        auto instance = TovraInstance::create();
        gone = instance;
        held = lock_pool(gone);
        EXPECT_EQ(held, instance->getThreadPool().lock());
        held->setThreadNum(3);
        EXPECT_EQ(pool_thread_count(gone), 3);
    }
    // The pool handed out stays owned by its holder past the instance.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(held->getThreadNum(), 3);
    // Both calls get the expired pointer and must throw with code -7 instead of returning a null
    // pool or a made-up count.
    const struct {
        const char* name;
        std::function<void()> reach;
    } cases[] = {{"lock_pool", [&] { lock_pool(gone); }}, {"pool_thread_count", [&] { pool_thread_count(gone); }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.reach();
            FAIL() << "no exception";
        } catch (const Util::Exceptions::TovraException& e) {
            EXPECT_EQ(e.errorCode(), -7);
        }
    }
}

}  // namespace
}  // namespace simd
}  // namespace core
}  // namespace tovra
