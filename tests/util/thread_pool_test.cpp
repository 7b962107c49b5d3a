#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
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
        // The first axis split with an empty second range, and empty or
        // reversed first ranges.
        {4, 0, 8, 1, 3, 3, 1, {{0, 2, 3, 3}, {2, 4, 3, 3}, {4, 6, 3, 3}, {6, 8, 3, 3}}},
        {4, 5, 5, 1, 0, 8, 1, {}},
        {4, 5, 0, 1, 0, 3, 1, {}},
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

TEST(ThreadPool, ExecEachRunsEveryPieceOnce) {
    for (int threads : {1, 3, 8}) {
        auto pool = makePool(threads);
        for (unsigned count : {0u, 1u, 2u, 8u, 9u, 32u, 33u, 100u}) {
            std::vector<std::atomic<int>> hits(count);
            std::vector<unsigned> order;
            const auto caller = std::this_thread::get_id();
            pool->execEach(count, [&](unsigned i) {
                hits[i]++;
                if (std::this_thread::get_id() == caller && threads == 1) order.push_back(i);
            });
            for (unsigned i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " threads, piece " << i;
            if (threads == 1) {
                std::vector<unsigned> inOrder(count);
                std::iota(inOrder.begin(), inOrder.end(), 0u);
                EXPECT_EQ(order, inOrder);
            }
        }
    }
    // A failure: with one thread it leaves at once with its own class, the
    // later pieces not run; with more, after every piece, as the root class.
    for (int threads : {1, 4}) {
        auto pool = makePool(threads);
        std::atomic<int> ran{0};
        bool ownClass = false, rootClass = false;
        try {
            pool->execEach(6, [&](unsigned i) {
                ran++;
                if (i == 2) throw TovraInvalidArgment("piece 2");
            });
        } catch (const TovraInvalidArgment&) {
            ownClass = true;
        } catch (const TovraException& e) {
            rootClass = e.errorCode() == -1;
        }
        EXPECT_EQ(ownClass, threads == 1);
        EXPECT_EQ(rootClass, threads > 1);
        EXPECT_EQ(ran.load(), threads == 1 ? 3 : 6);
    }
}

// A failure in the caller's own piece arrives as the root class too, and the
// pool takes the next region as before.
TEST(ThreadPool, CallerPieceFailureArrivesAsRootClassAndThePoolGoesOn) {
    auto pool = makePool(4);
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> ran{0};
        try {
            pool->exec(0, 4, 1, [&](int a, int) {
                ran++;
                if (a == 0) throw TovraInvalidArgment("first piece");
            });
            FAIL() << "no exception";
        } catch (const TovraInvalidArgment&) {
            FAIL() << "a piece failure arrives as the root class";
        } catch (const TovraException& e) {
            EXPECT_EQ(e.errorCode(), -1);
        }
        EXPECT_EQ(ran.load(), 4);
        EXPECT_EQ(recordExec(*pool, 0, 10, 1), (std::vector<Range>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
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

// Waits for flag with a bound, so that a lost wake-up or a deadlock fails
// the test instead of hanging it: on timeout the process ends at once, since
// the stuck threads cannot be joined.
void awaitOrDie(const std::atomic<bool>& flag, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "timed out: %s\n", what);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Runs body on its own thread and fails the process if it does not finish.
template <class Body>
void finishesInTime(const char* what, Body body) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    awaitOrDie(done, what);
    runner.join();
}

TEST(ThreadPool, ConcurrentSubmittersRunEveryTaskOnceBeforeTheirWaitReturns) {
    for (int threads : {2, 4, 8}) {
        auto pool = makePool(threads);
        finishesInTime("concurrent submitters", [&] {
            std::vector<std::thread> submitters;
            std::atomic<int> wrong{0};
            for (int s = 0; s < 3; ++s) {
                submitters.emplace_back([&, s] {
                    for (int round = 0; round < 300; ++round) {
                        // 1 to 2 * threads tasks; now and then one that outlasts the queue.
                        const int count = 1 + (round * 7 + s) % (2 * threads);
                        std::vector<std::atomic<int>> hits(count);
                        auto set = pool->createTaskSet(false);
                        for (int t = 0; t < count; ++t) {
                            set->addTask([&hits, t, round] {
                                if (round % 50 == 0 && t == 0) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                }
                                hits[t]++;
                            });
                        }
                        set->wait();
                        for (int t = 0; t < count; ++t) {
                            if (hits[t].load() != 1) wrong++;
                        }
                    }
                });
            }
            for (auto& t : submitters) t.join();
            EXPECT_EQ(wrong.load(), 0) << threads << " threads";
        });
    }
}

// Jobs back to back, where threads still looking at a finished job meet the
// next one, of both forms of the job's word (up to 32 pieces and more), and
// jobs around the largest piece count the range job takes
// (larger ones go through the queue): every piece runs once.
TEST(ThreadPool, BackToBackJobsRunEveryPieceOnce) {
    auto pool = makePool(8);
    finishesInTime("back-to-back jobs", [&] {
        std::vector<std::atomic<int>> hits(65536);
        int wrong = 0;
        for (int round = 0; round < 20000; ++round) {
            const unsigned count = 1 + unsigned(round % 33);
            for (unsigned i = 0; i < count; ++i) hits[i] = 0;
            pool->execEach(count, [&](unsigned i) { hits[i]++; });
            for (unsigned i = 0; i < count; ++i) wrong += hits[i].load() != 1;
        }
        for (unsigned count : {65534u, 65535u, 65536u}) {
            for (unsigned i = 0; i < count; ++i) hits[i] = 0;
            pool->execEach(count, [&](unsigned i) { hits[i]++; });
            for (unsigned i = 0; i < count; ++i) wrong += hits[i].load() != 1;
        }
        EXPECT_EQ(wrong, 0);
    });
}

// Pieces read what their own job captured by value, job after job, whether
// the captures are small enough to travel with the job (up to 32 bytes,
// trivially copyable) or not (36 bytes, or a shared pointer among them):
// every word of every capture, in execEach, exec and exec2D alike, also with
// two threads opening jobs at once (one through the queue).
template <unsigned Words>
struct Stamp {
    uint32_t word[Words];
};

template <unsigned Words>
Stamp<Words> stampOf(uint32_t round) {
    Stamp<Words> s;
    for (unsigned k = 0; k < Words; ++k) s.word[k] = round * 31 + k;
    return s;
}

template <unsigned Words>
bool stampIs(const Stamp<Words>& s, uint32_t round) {
    bool same = true;
    for (unsigned k = 0; k < Words; ++k) same = same && s.word[k] == round * 31 + k;
    return same;
}

template <unsigned Words>
int wrongCapturedValues(ThreadPool& pool, uint32_t from, uint32_t rounds) {
    std::atomic<int> wrong{0};
    std::vector<std::atomic<int>> hits(40 * 3);
    const auto shared = std::make_shared<uint32_t>(0);
    for (uint32_t round = from; round < from + rounds; ++round) {
        const unsigned count = 1 + round % 37;
        for (auto& h : hits) h = 0;
        const Stamp<Words> stamp = stampOf<Words>(round);
        std::atomic<int>* hit = hits.data();
        std::atomic<int>* bad = &wrong;
        *shared = round;
        switch (round % 4) {
            case 0:
                pool.execEach(count, [stamp, round, hit, bad](unsigned i) {
                    if (!stampIs(stamp, round)) (*bad)++;
                    hit[i]++;
                });
                break;
            case 1:
                pool.execEach(count, [stamp, round, hit, bad, shared](unsigned i) {
                    if (!stampIs(stamp, round) || *shared != round) (*bad)++;
                    hit[i]++;
                });
                break;
            case 2:
                pool.exec(0, int(count), 1, [stamp, round, hit, bad](int a, int b) {
                    if (!stampIs(stamp, round)) (*bad)++;
                    for (int i = a; i < b; ++i) hit[i]++;
                });
                break;
            default:
                pool.exec2D(0, int(count), 1, 0, 3, 1, [stamp, round, hit, bad](int a0, int z0, int a1, int z1) {
                    if (!stampIs(stamp, round)) (*bad)++;
                    for (int r = a0; r < z0; ++r)
                        for (int k = a1; k < z1; ++k) hit[r * 3 + k]++;
                });
        }
        const unsigned cells = round % 4 == 3 ? count * 3 : count;
        for (unsigned i = 0; i < cells; ++i) wrong += hits[i].load() != 1;
    }
    return wrong.load();
}

TEST(ThreadPool, PiecesSeeTheCapturesOfTheirOwnJob) {
    for (int threads : {2, 8}) {
        auto pool = makePool(threads);
        finishesInTime("captured values", [&] {
            // Captures of 24, 32 (two sizes), 40 and 56 bytes beside the shared pointer's.
            EXPECT_EQ(wrongCapturedValues<1>(*pool, 1, 4000), 0) << threads << " threads, stamp of 1 word";
            EXPECT_EQ(wrongCapturedValues<2>(*pool, 1, 4000), 0) << threads << " threads, stamp of 2 words";
            EXPECT_EQ(wrongCapturedValues<3>(*pool, 1, 4000), 0) << threads << " threads, stamp of 3 words";
            EXPECT_EQ(wrongCapturedValues<4>(*pool, 1, 4000), 0) << threads << " threads, stamp of 4 words";
            EXPECT_EQ(wrongCapturedValues<9>(*pool, 1, 4000), 0) << threads << " threads, stamp of 9 words";
            std::atomic<int> wrong{0};
            std::thread other([&] { wrong += wrongCapturedValues<3>(*pool, 100000, 3000); });
            wrong += wrongCapturedValues<1>(*pool, 200000, 3000);
            other.join();
            EXPECT_EQ(wrong.load(), 0) << threads << " threads, two openers";
        });
    }
}

// Waiting threads fetch an idle span between their looks for work: jobs and
// queued tasks still run every piece once, also while the span changes,
// repeats, or was freed after it was set (fetching is only a hint).
TEST(ThreadPool, JobsRunWholeWhileWaitingThreadsFetchASpan) {
    auto pool = makePool(8);
    finishesInTime("idle fetch", [&] {
        std::vector<char> big(size_t(64) << 20, 1), small(size_t(1) << 18, 2);
        // Segment 3 fetches a span freed right after it was set.
        const std::pair<const char*, size_t> spans[] = {{big.data(), big.size()}, {big.data(), big.size()},
                                                        {small.data(), small.size()}, {nullptr, 0},
                                                        {nullptr, 0}, {big.data() + 64, size_t(1) << 20}};
        int wrong = 0;
        for (int round = 0; round < 600; ++round) {
            const int segment = round / 100;
            if (segment == 3) {
                if (round == 300) {
                    auto freed = std::make_unique<std::vector<char>>(size_t(8) << 20, 3);
                    pool->fetchWhileIdle(freed->data(), freed->size());
                }
            } else {
                pool->fetchWhileIdle(spans[segment].first, spans[segment].second);
            }
            const unsigned count = 1 + unsigned(round % 40);
            std::vector<std::atomic<int>> hits(count);
            pool->execEach(count, [&](unsigned i) { hits[i]++; });
            for (unsigned i = 0; i < count; ++i) wrong += hits[i].load() != 1;
            std::atomic<int> queued{0};
            auto set = pool->createTaskSet(false);
            for (int t = 0; t < 9; ++t) set->addTask([&] { queued++; });
            set->wait();
            wrong += queued.load() != 9;
            if (round % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pool->fetchWhileIdle(nullptr, 0);
        EXPECT_EQ(wrong, 0);
    });
    auto single = makePool(1);
    std::vector<char> data(4096);
    single->fetchWhileIdle(data.data(), data.size());
    int ran = 0;
    single->execEach(3, [&](unsigned) { ++ran; });
    EXPECT_EQ(ran, 3);
}

// The caller's wait task runs once, on the caller, while a worker's piece is
// still under way, and not at its later waits; one forgotten with null does
// not run.
TEST(ThreadPool, TheCallersWaitTaskRunsOnceWhileItWaits) {
    auto pool = makePool(4);
    finishesInTime("wait task", [&] {
        struct Seen {
            std::atomic<bool> released{false}, workerStarted{false};
            std::atomic<int> runs{0}, doneAtRun{-1}, done{0};
            std::thread::id ranOn;
        } seen;
        const auto task = [](const void* context) {
            Seen& s = *static_cast<Seen*>(const_cast<void*>(context));
            s.ranOn = std::this_thread::get_id();
            s.doneAtRun = s.done.load();
            s.runs++;
            s.released = true;
        };
        const auto caller = std::this_thread::get_id();
        constexpr unsigned kPieces = 4;
        // The caller's pieces hold until a worker took one, and a worker's
        // until the task ran (or a while, once it should not run): the
        // caller then waits on the worker.
        const auto job = [&](bool held) {
            seen.workerStarted = false;
            seen.done = 0;
            pool->execEach(kPieces, [&](unsigned) {
                if (std::this_thread::get_id() == caller) {
                    awaitOrDie(seen.workerStarted, "no worker took a piece");
                } else {
                    seen.workerStarted = true;
                    if (held)
                        awaitOrDie(seen.released, "wait task not run");
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                seen.done++;
            });
        };
        ThreadPool::onNextWait(task, &seen);
        job(true);
        EXPECT_EQ(seen.runs.load(), 1);
        EXPECT_EQ(seen.ranOn, caller);
        EXPECT_LT(seen.doneAtRun.load(), int(kPieces));
        for (int round = 0; round < 10; ++round) job(false);
        EXPECT_EQ(seen.runs.load(), 1);
        ThreadPool::onNextWait(task, &seen);
        ThreadPool::onNextWait(nullptr, nullptr);
        for (int round = 0; round < 10; ++round) job(false);
        EXPECT_EQ(seen.runs.load(), 1);
    });
}

// A piece that outlasts the waiter's spin: the waiter sleeps, wakes when the
// last piece ends and sees every piece's writes; the pool then goes on, also
// after it changed its thread count.
TEST(ThreadPool, JobWaiterThatSleepsWakesWhenTheLastPieceEnds) {
    auto pool = makePool(8);
    finishesInTime("sleeping waiter", [&] {
        for (int threads : {8, 3, 8}) {
            pool->setThreadNum(threads);
            for (unsigned slow : {1u, 7u}) {
                std::vector<int> hits(8, 0);
                pool->execEach(8, [&](unsigned i) {
                    if (i == slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    hits[i]++;
                });
                EXPECT_EQ(hits, std::vector<int>(8, 1)) << threads << " threads, slow piece " << slow;
            }
        }
    });
}

// Regions from several threads at once, nested ones among them: only one can
// hold the pool's range job, the others go through the queue, and every index
// is visited once before its region returns.
TEST(ThreadPool, ConcurrentRegionsVisitEveryIndexOnce) {
    auto pool = makePool(8);
    finishesInTime("concurrent regions", [&] {
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < 3; ++c) {
            callers.emplace_back([&, c] {
                for (int round = 0; round < 200; ++round) {
                    const int n = 1 + (round * 13 + c) % 40;
                    std::vector<std::atomic<int>> hits(n * 3);
                    if (round % 2) {
                        pool->exec2D(0, n, 1, 0, 3, 1, [&](int a0, int z0, int a1, int z1) {
                            for (int r = a0; r < z0; ++r)
                                for (int k = a1; k < z1; ++k) hits[r * 3 + k]++;
                        });
                    } else {
                        pool->exec(0, n, 1, [&](int a, int b) {
                            for (int i = a; i < b; ++i)
                                pool->exec(0, 3, 1, [&](int x, int y) {
                                    for (int k = x; k < y; ++k) hits[i * 3 + k]++;
                                });
                        });
                    }
                    for (auto& h : hits)
                        if (h.load() != 1) wrong++;
                }
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}

// Sets waited for back to back, with gaps long enough for idle workers to
// fall asleep, still run all their tasks on the workers too.
TEST(ThreadPool, WorkersWakeAfterSleeping) {
    auto pool = makePool(4);
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<int> arrived{0};
        std::atomic<bool> all{false};
        finishesInTime("four tasks meeting on four threads", [&] {
            pool->exec(0, 4, 1, [&](int, int) {
                if (++arrived == 4) all = true;
                awaitOrDie(all, "tasks meeting");  // needs the three workers running at once
            });
        });
        EXPECT_EQ(arrived.load(), 4);
    }
}

// Jobs of two pieces leave most workers asleep for long stretches, waking
// none; each still runs every piece once, and a later job of more pieces
// than the threads awake wakes enough of them to run its pieces all at once.
TEST(ThreadPool, FewPieceJobsLeaveSleepersAndWiderJobsWakeThem) {
    auto pool = makePool(8);
    for (unsigned meeting : {2u, 3u, 8u}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finishesInTime("few-piece jobs, then a job of pieces meeting", [&] {
            int wrong = 0;
            for (int round = 0; round < 2000; ++round) {
                std::atomic<int> hits[2] = {{0}, {0}};
                pool->execEach(2, [&](unsigned i) { hits[i]++; });
                wrong += hits[0].load() != 1 || hits[1].load() != 1;
                if (round % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_EQ(wrong, 0);
            std::atomic<unsigned> arrived{0};
            std::atomic<bool> all{false};
            pool->execEach(meeting, [&](unsigned) {
                if (++arrived == meeting) all = true;
                awaitOrDie(all, "pieces meeting");
            });
            EXPECT_EQ(arrived.load(), meeting);
        });
    }
}

// A captured value whose destructor runs work on the pool is released by the
// worker that ran it without holding the pool's lock.
struct UsesPoolWhenDestroyed {
    UsesPoolWhenDestroyed(ThreadPool* p, std::atomic<bool>* r) : pool(p), released(r) {}
    UsesPoolWhenDestroyed(const UsesPoolWhenDestroyed&) = delete;
    ThreadPool* pool;
    std::atomic<bool>* released;
    ~UsesPoolWhenDestroyed() {
        std::atomic<int> ran{0};
        pool->exec(0, 4, 1, [&](int a, int b) { ran += b - a; });
        if (ran.load() == 4) *released = true;
    }
};

TEST(ThreadPool, CaptureReleasedOnAWorkerMayUseThePool) {
    auto pool = makePool(2);
    std::atomic<bool> released{false};
    finishesInTime("release of a capture that uses the pool", [&] {
        // Each set wakes the one worker at once; the caller waits until the
        // worker has run the task, so the worker keeps it as its last entry.
        auto runOnWorker = [&](std::function<void()> task) {
            std::atomic<bool> ran{false};
            auto set = pool->createTaskSet(true);
            set->addTask([task, &ran] {
                task();
                ran = true;
            });
            awaitOrDie(ran, "task on the worker");
            set->wait();
        };
        auto capture = std::make_shared<UsesPoolWhenDestroyed>(pool.get(), &released);
        runOnWorker([capture] {});
        capture.reset();
        EXPECT_FALSE(released.load());  // the worker still holds the task
        runOnWorker([] {});             // replacing it releases the capture
        awaitOrDie(released, "capture released");
    });
    EXPECT_TRUE(released.load());
}

// Without workers, queued tasks wait for the caller; a pool destroyed with
// tasks on its queue runs none of them and releases their captured values.
TEST(ThreadPool, QueuedTasksWaitForTheCallerAndDieWithThePool) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<int> offCaller{0};
    auto token = std::make_shared<int>(0);
    std::shared_ptr<TaskSet> left;
    {
        auto pool = makePool(4);
        EXPECT_THROW(pool->setThreadNum(33), TovraInvalidArgment);  // stops the workers, keeps 4
        auto set = pool->createTaskSet(false);
        for (int i = 0; i < 3; ++i) {
            set->addTask([&, token] {
                ran++;
                if (std::this_thread::get_id() != caller) offCaller++;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ran.load(), 0);
        set->wait();
        EXPECT_EQ(ran.load(), 3);
        EXPECT_EQ(offCaller.load(), 0);

        left = pool->createTaskSet(false);
        left->addTask([&ran, token] { ran++; });
        left->addTask([&ran, token] { ran++; });
        EXPECT_EQ(token.use_count(), 3);
    }
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(token.use_count(), 1);
    left.reset();
}

// New workers run what stopped ones left on the queue.
TEST(ThreadPool, RestartedWorkersTakeQueuedTasks) {
    auto pool = makePool(3);
    EXPECT_THROW(pool->setThreadNum(-1), TovraInvalidArgment);
    std::atomic<int> ran{0};
    std::atomic<bool> both{false};
    auto set = pool->createTaskSet(false);
    for (int i = 0; i < 2; ++i) {
        set->addTask([&] {
            if (++ran == 2) both = true;
        });
    }
    pool->setThreadNum(3);
    awaitOrDie(both, "queued tasks on restarted workers");
    set->wait();
    EXPECT_EQ(ran.load(), 2);
}

// Each worker switches its own floating-point unit: the test thread clears
// the bits before the workers start, so they cannot inherit them.
TEST(ThreadPool, WorkersFlushDenormals) {
    ThreadPool pool(false);
    const unsigned saved = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(saved & ~0x8040u);
    pool.setThreadNum(4);
    std::mutex m;
    std::map<unsigned, unsigned> bitsByWorker;
    std::atomic<int> arrived{0};
    std::atomic<bool> all{false};
    finishesInTime("four tasks meeting on four threads", [&] {
        // A thread of its own as the caller, with the bits cleared too.
        __builtin_ia32_ldmxcsr(saved & ~0x8040u);
        const auto caller = std::this_thread::get_id();
        pool.exec(0, 4, 1, [&](int, int) {
            const unsigned bits = __builtin_ia32_stmxcsr() & 0x8040u;
            // The caller is kept out of the worker table: entering it would
            // race with the workers' look-ups.
            const unsigned id = std::this_thread::get_id() == caller ? 0 : pool.getWorkerID();
            {
                std::lock_guard<std::mutex> lock(m);
                bitsByWorker[id] = bits;
            }
            if (++arrived == 4) all = true;
            awaitOrDie(all, "tasks meeting");
        });
    });
    __builtin_ia32_ldmxcsr(saved);
    ASSERT_EQ(bitsByWorker.size(), 4u);  // the caller (0) and workers 1 to 3
    EXPECT_EQ(bitsByWorker[0], 0u);
    for (unsigned id = 1; id < 4; ++id) EXPECT_EQ(bitsByWorker[id], 0x8040u) << "worker " << id;
}

// Threads the pool did not start ask for their id while the workers ask
// for theirs in a job: the foreign threads get 0, each worker its own id,
// and no asker changes the table under the others (a race ThreadSanitizer
// reports, the lookups of a map that another thread inserts into).
TEST(ThreadPool, ThreadsOutsideThePoolGetWorkerIdZeroBesideTheWorkers) {
    ThreadPool pool(false);
    pool.setThreadNum(4);
    std::atomic<bool> go{false};
    std::atomic<int> foreignWrong{0};
    std::vector<std::thread> foreign;
    for (int t = 0; t < 3; ++t)
        foreign.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) foreignWrong += pool.getWorkerID() != 0;
        });
    std::mutex m;
    std::map<std::thread::id, std::vector<unsigned>> ids;
    finishesInTime("jobs beside foreign askers", [&] {
        const auto caller = std::this_thread::get_id();
        go = true;
        for (int round = 0; round < 200; ++round)
            pool.execEach(8, [&](unsigned) {
                if (std::this_thread::get_id() == caller) return;
                const unsigned id = pool.getWorkerID();
                const std::lock_guard<std::mutex> lock(m);
                ids[std::this_thread::get_id()].push_back(id);
            });
    });
    for (auto& thread : foreign) thread.join();
    EXPECT_EQ(foreignWrong.load(), 0);
    std::vector<bool> taken(4, false);
    for (const auto& [thread, seen] : ids) {
        ASSERT_FALSE(seen.empty());
        for (unsigned id : seen) EXPECT_EQ(id, seen[0]);
        ASSERT_GE(seen[0], 1u);
        ASSERT_LT(seen[0], 4u);
        EXPECT_FALSE(taken[seen[0]]) << "id " << seen[0] << " on two workers";
        taken[seen[0]] = true;
    }
}

// Jobs of every size about the thread count and the owned-piece limit, on
// pools of 1 to 15 threads: every piece runs once and its plain writes are
// seen by the caller, also when one piece is slow so that the others take
// the pieces left of its slot, and a failing piece, whichever thread owns or
// takes it, arrives as the root class after every piece ran.
TEST(ThreadPool, JobsOfEverySizeRunEveryPieceOnceOnEveryThreadCount) {
    for (int threads : {1, 2, 7, 8, 15}) {
        auto pool = makePool(threads);
        const unsigned t = unsigned(threads);
        std::vector<unsigned> counts = {1, 2, 3, t + 1, 2 * t + 1, 31, 32, 33, 97, 1000};
        if (t > 2) counts.push_back(t - 1);
        counts.push_back(t);
        finishesInTime("jobs of every size", [&] {
            for (unsigned count : counts) {
                std::vector<int> value(count, 0);
                std::vector<std::atomic<int>> hits(count);
                // Rounds: all quick, then the caller's, a worker's and the
                // last piece slow.
                const unsigned slow[] = {count, 0, 1 % count, count - 1};
                for (unsigned s : slow) {
                    for (unsigned i = 0; i < count; ++i) value[i] = 0, hits[i] = 0;
                    pool->execEach(count, [&](unsigned i) {
                        if (i == s) std::this_thread::sleep_for(std::chrono::milliseconds(3));
                        hits[i]++;
                        value[i] = int(i * 7 + 1);
                    });
                    for (unsigned i = 0; i < count; ++i) {
                        ASSERT_EQ(hits[i].load(), 1) << threads << " threads, " << count << " pieces, piece " << i;
                        ASSERT_EQ(value[i], int(i * 7 + 1)) << threads << " threads, " << count << " pieces";
                    }
                }
                if (threads == 1) continue;
                for (unsigned failing : {0u, 1 % count, count - 1}) {
                    for (unsigned i = 0; i < count; ++i) hits[i] = 0;
                    bool own = false, root = false;
                    try {
                        pool->execEach(count, [&](unsigned i) {
                            hits[i]++;
                            if (i == failing) throw TovraInvalidArgment("piece");
                        });
                    } catch (const TovraInvalidArgment&) {
                        own = true;
                    } catch (const TovraException& e) {
                        root = e.errorCode() == -1;
                    }
                    // A single piece runs on the caller as it is.
                    EXPECT_EQ(own, count == 1) << threads << " threads, " << count << " pieces, failing " << failing;
                    EXPECT_EQ(root, count > 1) << threads << " threads, " << count << " pieces, failing " << failing;
                    for (unsigned i = 0; i < count; ++i)
                        ASSERT_EQ(hits[i].load(), 1) << threads << " threads, " << count << " pieces, piece " << i;
                }
                // The pool goes on clean after the failures.
                std::atomic<unsigned> ran{0};
                pool->execEach(count, [&](unsigned) { ran++; });
                EXPECT_EQ(ran.load(), count);
            }
        });
    }
}

// While every thread of the pool is in a piece of its own at once, each
// piece below the thread count runs on the slot of its number, in jobs of
// up to 32 pieces, the rest then taken by whichever thread is free.
TEST(ThreadPool, JobPiecesGoToTheSlotOfTheirNumberFirst) {
    for (int threads : {2, 7, 8, 15}) {
        auto pool = makePool(threads);
        const unsigned t = unsigned(threads);
        for (unsigned count : {t, t + 1, 2 * t + 1}) {
            if (count > 32) continue;
            finishesInTime("pieces meeting on their own slots", [&] {
                std::atomic<unsigned> arrived{0};
                std::atomic<bool> all{false};
                std::vector<unsigned> slot(count, 99);
                std::vector<std::atomic<int>> hits(count);
                pool->execEach(count, [&](unsigned i) {
                    hits[i]++;
                    slot[i] = pool->slotHere();
                    if (i >= t) return;
                    if (++arrived == t) all = true;
                    awaitOrDie(all, "pieces meeting");
                });
                for (unsigned i = 0; i < count; ++i) {
                    EXPECT_EQ(hits[i].load(), 1) << threads << " threads, " << count << " pieces, piece " << i;
                    if (i < t) {
                        EXPECT_EQ(slot[i], i) << threads << " threads, " << count << " pieces";
                    }
                }
            });
        }
    }
}

// A pool whose thread count changes between jobs: the workers started for
// the new count find the last job of the old one ended and run none of its
// pieces again, whose claims were counted for other slots.
TEST(ThreadPool, ThreadCountChangesBetweenJobsRunNoPieceTwice) {
    auto pool = makePool(8);
    finishesInTime("thread count changes", [&] {
        std::vector<std::atomic<int>> hits(64);
        long ran = 0, expected = 0;
        const auto piece = [&](unsigned i) { hits[i]++; };
        const int threadCounts[] = {8, 3, 15, 2, 8, 5};
        for (int round = 0; round < 60; ++round) {
            const int threads = threadCounts[round % 6];
            pool->setThreadNum(threads);
            for (unsigned count : {40u, 17u, 8u}) {
                pool->execEach(count, piece);
                expected += count;
            }
            // Time for a stray piece to show.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pool->setThreadNum(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& h : hits) ran += h.load();
        EXPECT_EQ(ran, expected);
    });
}

TEST(ThreadPool, PacesAreTheNotedTimesOverTheirMeanFoldedInAQuarterANote) {
    auto pool = makePool(4);
    double got[4] = {};
    EXPECT_FALSE(pool->paces(got, 4));
    const double withZero[4] = {2, 1, 0, 1};
    pool->notePaces(withZero, 4);  // a slot without a time: no note
    EXPECT_FALSE(pool->paces(got, 4));
    const double first[4] = {4, 2, 1, 1};  // mean 2
    pool->notePaces(first, 4);
    ASSERT_TRUE(pool->paces(got, 4));
    const double once[4] = {2, 1, 0.5, 0.5};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(got[i], once[i]) << i;
    const double even[4] = {3, 3, 3, 3};
    pool->notePaces(even, 4);
    ASSERT_TRUE(pool->paces(got, 4));
    const double twice[4] = {1.75, 1, 0.625, 0.625};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(float(got[i]), float(twice[i])) << i;
    EXPECT_FALSE(pool->paces(got, 3));  // noted for 4 slots
    pool->setThreadNum(2);
    EXPECT_FALSE(pool->paces(got, 2));
    EXPECT_FALSE(pool->paces(got, 4));
}

TEST(ThreadPool, EachThreadOfThePoolHasOneSlotOfItsOwnAndTheCallerZero) {
    auto pool = makePool(4);
    EXPECT_EQ(pool->slotHere(), 0u);
    std::mutex m;
    std::map<std::thread::id, std::vector<unsigned>> slots;
    for (int round = 0; round < 50; ++round)
        pool->execEach(8, [&](unsigned) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            const std::lock_guard<std::mutex> lock(m);
            slots[std::this_thread::get_id()].push_back(pool->slotHere());
        });
    std::vector<bool> taken(4, false);
    for (const auto& [thread, seen] : slots) {
        ASSERT_FALSE(seen.empty());
        for (unsigned s : seen) EXPECT_EQ(s, seen[0]);
        ASSERT_LT(seen[0], 4u);
        EXPECT_FALSE(taken[seen[0]]) << "slot " << seen[0] << " on two threads";
        taken[seen[0]] = true;
    }
    EXPECT_EQ(slots[std::this_thread::get_id()].at(0), 0u);
}

TEST(ThreadPool, SpreadTargetMovesOnlyTheLaterOfTwoThreadsToAFreeProcessor) {
    struct Case {
        std::vector<int> slotCpus;  // the caller's at 0
        unsigned slot;
        std::vector<int> allowed;
        int expected;
    } cases[] = {
        {{3, 5, 1}, 2, {0, 1, 2, 3, 4, 5}, -1},        // alone on its processor
        {{2, 2}, 1, {0, 1, 2, 3}, 3},                  // on the caller's: the next free one
        {{0, 4, 4}, 1, {0, 1, 2, 3, 4, 5, 6, 7}, -1},  // the later thread of the two moves
        {{0, 4, 4}, 2, {0, 1, 2, 3, 4, 5, 6, 7}, 5},
        {{6, 7, 7}, 2, {0, 1, 2, 3, 4, 5, 6, 7}, 0},   // around the end
        {{2, 3, 2}, 2, {0, 1, 2, 3, 4}, 4},            // past a taken one
        {{4, 3, 0, 2, 3}, 4, {0, 2, 3, 4}, -1},        // every processor taken
        {{1, 1}, 1, {4, 6}, 4},                        // its own outside the mask
        {{5, -1, 5}, 2, {4, 5, 6}, 6},                 // an unseen slot holds none
        {{5, 5}, 1, {}, -1},
    };
    for (const Case& c : cases) {
        std::ostringstream name;
        for (int cpu : c.slotCpus) name << cpu << ' ';
        name << "slot " << c.slot;
        EXPECT_EQ(detail::spreadTarget(c.slotCpus.data(), unsigned(c.slotCpus.size()), c.slot, c.allowed),
                  c.expected)
            << name.str();
    }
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
