#include <benchmark/benchmark.h>

#include <atomic>

#include "util/thread_pool.h"

using tovra::Util::ThreadPool;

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
