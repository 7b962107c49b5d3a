// Pieces the layer benches share: an instance with a thread count, and the
// memcpy floors the layers are timed against.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "util/instance/tovra_instance.h"
#include "util/thread_pool.h"

namespace tovra {
namespace bench {

inline std::shared_ptr<TovraInstance> instanceWith(int threads) {
    auto instance = TovraInstance::create();
    instance->getThreadPool().lock()->setThreadNum(threads);
    return instance;
}

// n floats copied in units of 64 Ki floats over the pool, as the layers split
// their rows; the caller reports the bytes.
inline void copyInUnits(benchmark::State& state, int threads, unsigned n) {
    auto instance = instanceWith(threads);
    std::vector<float> src(n, 1.0f), dst(n);
    auto pool = instance->getThreadPool().lock();
    const int units = int((n + 65535u) / 65536u);
    for (auto _ : state) {
        pool->exec(0, units, 1, [&](int a, int b) {
            const size_t begin = size_t(a) * 65536u, end = std::min<size_t>(size_t(b) * 65536u, n);
            std::memcpy(dst.data() + begin, src.data() + begin, (end - begin) * sizeof(float));
        });
        benchmark::ClobberMemory();
    }
}

// `bytes` copied on one thread, or split into one part a thread.
inline void copyInThreadParts(benchmark::State& state, int threads, size_t bytes) {
    std::vector<char> src(bytes, 1), dst(bytes);
    auto instance = instanceWith(threads);
    auto pool = instance->getThreadPool().lock();
    for (auto _ : state) {
        if (threads == 1) {
            std::memcpy(dst.data(), src.data(), bytes);
        } else {
            const size_t part = (bytes + threads - 1) / threads;
            pool->exec(0, threads, 1, [&](int b, int e) {
                for (int t = b; t < e; ++t) {
                    const size_t first = size_t(t) * part, n = std::min(part, bytes - std::min(bytes, first));
                    std::memcpy(dst.data() + first, src.data() + first, n);
                }
            });
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

}  // namespace bench
}  // namespace tovra
