// Puts a layer's input where the network leaves it before each timed run:
// written by streaming stores (in memory, out of every cache) or by plain
// stores (in the last-level cache), with the output's lines flushed, as a
// fresh output buffer of the default memory mode is.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace tovra {
namespace bench {

enum class InputState { Memory, LastLevel };

inline const char* stateName(InputState s) { return s == InputState::Memory ? "dram" : "l3"; }

// Writes floats of from to to by streaming stores (plain stores where the
// processor has none or to is not 16-byte aligned).
inline void streamCopy(float* to, const float* from, size_t floats) {
#if defined(__x86_64__) || defined(_M_X64)
    size_t i = 0;
    if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
        for (; i + 4 <= floats; i += 4) _mm_stream_ps(to + i, _mm_loadu_ps(from + i));
        _mm_sfence();
    }
    std::memcpy(to + i, from + i, (floats - i) * sizeof(float));
#else
    std::memcpy(to, from, floats * sizeof(float));
#endif
}

// Drops the lines of [p, p + bytes) from every cache.
inline void flushLines(const void* p, size_t bytes) {
#if defined(__x86_64__) || defined(_M_X64)
    const char* c = static_cast<const char*>(p);
    for (size_t i = 0; i < bytes; i += 64) _mm_clflush(c + i);
    if (bytes) _mm_clflush(c + bytes - 1);
    _mm_mfence();
#else
    (void)p;
    (void)bytes;
#endif
}

// Restores input from its source in the given state and flushes output.
inline void prepareState(InputState s, float* input, const float* source, size_t floats, const void* output,
                         size_t output_bytes) {
    if (s == InputState::Memory) {
        streamCopy(input, source, floats);
        flushLines(source, floats * sizeof(float));
    } else {
        std::memcpy(input, source, floats * sizeof(float));
    }
    flushLines(output, output_bytes);
}

// Times run() after prepare() on each iteration; only run() is counted.
template <class Prepare, class Run>
void timeInState(benchmark::State& state, Prepare prepare, Run run) {
    for (auto _ : state) {
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

}  // namespace bench
}  // namespace tovra
