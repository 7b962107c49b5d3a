#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "util/exceptions.h"

using namespace tovra::Util;
using namespace tovra::Util::Exceptions;

namespace {

using Range = std::pair<int, int>;
using Rect = std::tuple<int, int, int, int>;

std::unique_ptr<ThreadPool> makePool(int threads) {
    auto pool = std::make_unique<ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

std::vector<Range> recordExec(ThreadPool& pool, int begin, int end, int step) {
    std::mutex m;
    std::vector<Range> seen;
    pool.exec(begin, end, step, [&](int a, int b) {
        std::lock_guard<std::mutex> lock(m);
        seen.emplace_back(a, b);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

std::vector<Rect> recordExec2D(ThreadPool& pool, int b0, int e0, int s0, int b1, int e1, int s1) {
    std::mutex m;
    std::vector<Rect> seen;
    pool.exec2D(b0, e0, s0, b1, e1, s1, [&](int a0, int z0, int a1, int z1) {
        std::lock_guard<std::mutex> lock(m);
        seen.emplace_back(a0, z0, a1, z1);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

struct ExecCase {
    int threads, begin, end, step;
    std::vector<Range> expected;
};

TEST(ThreadPoolExec, CutsRangesIntoWholeSteps) {
    const ExecCase cases[] = {
        {4, 0, 10, 1, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
        {4, 0, 1000000, 65536, {{0, 262144}, {262144, 524288}, {524288, 786432}, {786432, 1000000}}},
        {4, 0, 65536, 65536, {{0, 65536}}},
        {1, 0, 65536, 65536, {{0, 65536}}},
        {4, 5, 5, 1, {}},
        {1, 5, 5, 1, {{5, 5}}},
        {1, 0, 10, 1, {{0, 10}}},
        {3, 0, 2, 1, {{0, 1}, {1, 2}}},
        // Counting the steps near INT_MAX must not overflow.
        {4, 0, INT_MAX, 1 << 20, {{0, 1 << 29}, {1 << 29, 1 << 30}, {1 << 30, 3 << 29}, {3 << 29, INT_MAX}}},
    };
    for (const auto& c : cases) {
        auto pool = makePool(c.threads);
        EXPECT_EQ(recordExec(*pool, c.begin, c.end, c.step), c.expected)
            << c.threads << " threads, [" << c.begin << "," << c.end << ") step " << c.step;
    }
}

TEST(ThreadPoolExec, VisitsEveryIndexOnce) {
    const int sizes[] = {0, 1, 3, 7, 100003};
    for (int threads : {1, 4, 8}) {
        auto pool = makePool(threads);
        for (int n : sizes) {
            std::vector<std::atomic<int>> hits(n);
            pool->exec(0, n, 1, [&](int a, int b) {
                for (int i = a; i < b; ++i) hits[i]++;
            });
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << n << ", " << threads << " threads";
            }
        }
    }
}

struct Exec2DCase {
    int threads, b0, e0, s0, b1, e1, s1;
    std::vector<Rect> expected;
};

TEST(ThreadPoolExec2D, TilesOrSplitsTheFirstAxis) {
    const Exec2DCase cases[] = {
        {4, 0, 2, 1, 0, 5, 1, {{0, 1, 0, 3}, {0, 1, 3, 5}, {1, 2, 0, 3}, {1, 2, 3, 5}}},
        {4, 0, 8, 1, 0, 5, 1, {{0, 2, 0, 5}, {2, 4, 0, 5}, {4, 6, 0, 5}, {6, 8, 0, 5}}},
        {4, 0, 2, 1, 3, 3, 1, {}},
        {1, 0, 2, 1, 3, 3, 1, {{0, 2, 3, 3}}},
        {4, 0, 1, 1, 0, 1, 1, {{0, 1, 0, 1}}},
    };
    for (const auto& c : cases) {
        auto pool = makePool(c.threads);
        EXPECT_EQ(recordExec2D(*pool, c.b0, c.e0, c.s0, c.b1, c.e1, c.s1), c.expected)
            << c.threads << " threads, [" << c.b0 << "," << c.e0 << ")x[" << c.b1 << "," << c.e1 << ")";
    }
}

TEST(ThreadPoolExec2D, VisitsEveryCellOnce) {
    const Range shapes[] = {{1, 1}, {2, 3}, {3, 100}, {37, 41}};
    auto pool = makePool(6);
    for (auto [rows, cols] : shapes) {
        std::vector<std::atomic<int>> hits(rows * cols);
        pool->exec2D(0, rows, 1, 0, cols, 1, [&](int a0, int z0, int a1, int z1) {
            for (int r = a0; r < z0; ++r)
                for (int c = a1; c < z1; ++c) hits[r * cols + c]++;
        });
        for (int i = 0; i < rows * cols; ++i) ASSERT_EQ(hits[i].load(), 1) << rows << "x" << cols << " cell " << i;
    }
}

TEST(ThreadPool, ThreadCountRules) {
    ThreadPool pool(false);
    EXPECT_EQ(pool.calcTaskCount(100), 1u);
    pool.setThreadNum(32);
    EXPECT_EQ(pool.calcTaskCount(0), 32u);
    pool.setThreadNum(4);
    pool.setThreadNum(4);
    EXPECT_EQ(pool.getThreadNum(), 4);
    for (int bad : {33, -1}) {
        try {
            pool.setThreadNum(bad);
            FAIL() << bad << " accepted";
        } catch (const TovraInvalidArgment& e) {
            EXPECT_EQ(e.errorCode(), -1);
            EXPECT_STREQ(e.errorDetail(), "Unexpected thread num.");
        }
        // The count stays, although no worker runs: work then runs on the waiter.
        EXPECT_EQ(pool.getThreadNum(), 4);
        EXPECT_EQ(recordExec(pool, 0, 8, 1), (std::vector<Range>{{0, 2}, {2, 4}, {4, 6}, {6, 8}}));
    }
    const unsigned h = std::thread::hardware_concurrency();
    pool.setThreadNum(0);
    EXPECT_EQ(pool.getThreadNum(), h == 0 ? 1 : int(h));

    ThreadPool single(true);
    for (int n : {0, 4, 33, -1}) {
        single.setThreadNum(n);
        EXPECT_EQ(single.calcTaskCount(7), 1u);
    }
}

TEST(ThreadPool, WorkerFailureReachesWaiterAsRootClass) {
    auto pool = makePool(4);
    std::atomic<int> ran{0};
    auto set = pool->createTaskSet(false);
    for (int i = 0; i < 8; ++i) {
        set->addTask([&ran, i] {
            ran++;
            if (i == 5) throw TovraInvalidLayer("conv1", "Conv", "bad weights");
        });
    }
    bool caught = false;
    try {
        set->wait();
    } catch (const std::exception&) {
        FAIL() << "a task failure arrives as the root class, not a std::exception";
    } catch (const TovraException& e) {
        caught = true;
        EXPECT_EQ(e.errorCode(), -10);
        EXPECT_EQ(e.getLayerInfo(), "conv1(Conv)");
        EXPECT_STREQ(e.errorDetail(), "Layer:conv1(Conv) Error:bad weights");
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(ran.load(), 8);  // the other tasks still ran
    // The error stays in the set.
    EXPECT_THROW(set->wait(), TovraException);
}

TEST(ThreadPool, ForeignFailureArrivesAsInternalLogicError) {
    auto pool = makePool(3);
    try {
        pool->exec(0, 3, 1, [](int a, int) {
            if (a == 2) throw std::runtime_error("boom");
        });
        FAIL() << "no exception";
    } catch (const TovraException& e) {
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.errorDetail(), "unexpected error in sub thread.");
    }
}

TEST(ThreadPool, OneThreadPoolKeepsTheTasksOwnClass) {
    ThreadPool pool(true);
    auto set = pool.createTaskSet(false);
    EXPECT_THROW(set->addTask([] { throw TovraInvalidArgment("x"); }), TovraInvalidArgment);
    EXPECT_NO_THROW(set->wait());
    EXPECT_THROW(pool.exec(0, 10, 1, [](int, int) { throw TovraBroken("y"); }), TovraBroken);
}

TEST(ThreadPool, NestedWaitsFinish) {
    auto pool = makePool(4);
    for (int round = 0; round < 50; ++round) {
        std::atomic<long> sum{0};
        pool->exec(0, 16, 1, [&](int a, int b) {
            for (int i = a; i < b; ++i) {
                pool->exec(0, 100, 1, [&](int c, int d) {
                    long local = 0;
                    for (int j = c; j < d; ++j) local += i * 100 + j;
                    sum += local;
                });
            }
        });
        ASSERT_EQ(sum.load(), 1600L * 1599 / 2);
    }
}

TEST(ThreadPool, FewerTasksThanThreadsStillFinish) {
    auto pool = makePool(4);
    std::atomic<int> ran{0};
    auto set = pool->createTaskSet(false);
    set->addTask([&] { ran++; });
    set->addTask([&] { ran++; });
    set->wait();
    EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadPool, DestroyWithQueuedWork) {
    std::atomic<int> ran{0};
    std::shared_ptr<TaskSet> set;
    {
        auto pool = makePool(4);
        set = pool->createTaskSet(false);
        // Fewer tasks than threads wake no worker: they sit on the queue.
        set->addTask([&] { ran++; });
        set->addTask([&] { ran++; });
    }
    EXPECT_LE(ran.load(), 2);
    set.reset();
}

TEST(ThreadPool, WorkersFlushDenormals) {
    auto pool = makePool(4);
    std::mutex m;
    std::vector<unsigned> bits;
    pool->exec(0, 64, 1, [&](int, int) {
        std::lock_guard<std::mutex> lock(m);
        bits.push_back(__builtin_ia32_stmxcsr() & 0x8040u);
    });
    ASSERT_FALSE(bits.empty());
    for (unsigned b : bits) EXPECT_EQ(b, 0x8040u);
}

TEST(PhysicalCores, CountsDistinctCoresOfCpuinfo) {
    std::string eightOnFour;
    for (int cpu = 0; cpu < 8; ++cpu) {
        eightOnFour += "processor\t: " + std::to_string(cpu) + "\nphysical id\t: 0\ncore id\t\t: " +
                       std::to_string(cpu % 4) + "\n\n";
    }
    std::string twoSockets = "physical id\t: 0\ncore id\t: 0\nphysical id\t: 1\ncore id\t: 0\n";
    struct Case {
        std::string text;
        unsigned hardware;
        int expected;
    } cases[] = {
        {eightOnFour, 8, 4},
        {eightOnFour, 2, 2},
        {twoSockets, 8, 2},
        {"processor\t: 0\nphysical id\t: 0\n", 8, 0},
        {"", 8, 0},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(countPhysicalCores(in, c.hardware), c.expected) << c.text;
    }
    ThreadPool pool(true);
    EXPECT_LE(pool.getPhysicalCoreNum(), int(std::thread::hardware_concurrency()));
}

}  // namespace
