// What the Vulkan benches report of the CPU beside their GPU figures: the
// instruction set that ran, and the register-only FMA peak of one thread
// (fma_peak_avx512.cpp and fma_peak_avx2.cpp linked in).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "util/cpu_info.h"

namespace tovra {
namespace bench {

double fmaPeakLoop(int64_t iterations);
double fmaPeakLoop512(int64_t iterations);

inline const char* cpuInstructionSet() {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 ? "AVX-512" : cpu.fma ? "AVX2" : "SSE2";
}

inline void fmaPeak(benchmark::State& state) {
    const bool wide = Util::CPUInfo::getInstance().avx512;
    double flops = 0;
    for (auto _ : state)
        flops += wide ? fmaPeakLoop512(1 << 20) : fmaPeakLoop(1 << 20);
    state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
    state.SetLabel(std::string("fma peak, one thread, ") + cpuInstructionSet());
}

}  // namespace bench
}  // namespace tovra
