#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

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
