#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/thread_pool.h"

using tovra::Util::ThreadPool;

namespace {
// CPU time of every thread of the process.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
}  // namespace

// Cost of one exec round trip with nearly empty work.
static void BM_ExecEmpty(benchmark::State& state) {
    ThreadPool pool(false);
    pool.setThreadNum(int(state.range(0)));
    std::atomic<int> sink{0};
    for (auto _ : state) {
        pool.exec(0, 1 << 16, 1, [&](int a, int b) { sink.fetch_add(b - a, std::memory_order_relaxed); });
    }
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_ExecEmpty)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// Many small task sets, as a recurrent layer issues one per step.
static void BM_TaskSetSmall(benchmark::State& state) {
    ThreadPool pool(false);
    pool.setThreadNum(int(state.range(0)));
    std::atomic<int> sink{0};
    for (auto _ : state) {
        auto set = pool.createTaskSet(false);
        for (int i = 0; i < 8; ++i) set->addTask([&] { sink.fetch_add(1, std::memory_order_relaxed); });
        set->wait();
    }
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_TaskSetSmall)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// What the pool's threads burn while nothing is asked of them: a burst of
// regions, then a pause of range(1) microseconds; cpu_per_wall is the process
// CPU time over the pause's wall time (1.0 is one core kept busy). The
// kernel accounts other threads' time at its ticks: pauses under a
// millisecond are not resolved.
static void BM_IdleAfterRegions(benchmark::State& state) {
    ThreadPool pool(false);
    pool.setThreadNum(int(state.range(0)));
    const auto pause = std::chrono::microseconds(state.range(1));
    std::atomic<int> sink{0};
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            pool.exec(0, 1 << 16, 1, [&](int a, int b) { sink.fetch_add(b - a, std::memory_order_relaxed); });
        const double c0 = processSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(pause);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += processSeconds() - c0;
    }
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0.0;
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_IdleAfterRegions)
    ->Args({8, 1000})
    ->Args({8, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a job costs beyond its pieces: each of the pool's threads takes one
// piece that works for range(1) microseconds, with range(2) microseconds of
// the caller's own work between jobs, as layers follow each other in an
// inference; with range(3) KiB of the next layer's weights for the waiting
// threads to fetch (a new span every job, from 64 of them in turn: beyond
// the last-level cache). overhead_us is a job's time over its piece's.
static void BM_ExecPerThreadPiece(benchmark::State& state) {
    const int threads = int(state.range(0));
    ThreadPool pool(false);
    pool.setThreadNum(threads);
    const auto work = std::chrono::nanoseconds(state.range(1) * 1000);
    const auto gap = std::chrono::nanoseconds(state.range(2) * 1000);
    const size_t spanBytes = size_t(state.range(3)) * 1024;
    constexpr size_t kSpans = 64;
    std::vector<char> spans(kSpans * spanBytes + 1, 1);
    const auto busy = [](std::chrono::nanoseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    double spent = 0;
    int64_t jobs = 0;
    for (auto _ : state) {
        if (spanBytes) pool.fetchWhileIdle(spans.data() + size_t(jobs % kSpans) * spanBytes, spanBytes);
        busy(gap);
        const auto t0 = std::chrono::steady_clock::now();
        pool.execEach(unsigned(threads), [&](unsigned) { busy(work); });
        spent += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        ++jobs;
    }
    pool.fetchWhileIdle(nullptr, 0);
    state.counters["overhead_us"] = jobs ? spent / double(jobs) - double(state.range(1)) : 0.0;
}
BENCHMARK(BM_ExecPerThreadPiece)
    ->Args({8, 0, 1, 0})
    ->Args({8, 20, 2, 0})
    ->Args({8, 20, 2, 1024})
    ->Args({8, 60, 2, 0})
    ->Args({4, 20, 2, 0})
    ->UseRealTime();
