// What the convolution and transposed-convolution benches share: one
// instance per thread count, the random tensors, the timed compute loop, the
// GFLOPS counter, the bias step of the reference routes, the skip of a member
// the processor lacks, and main.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>

#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"

namespace tovra {
namespace bench {

// Kept to the end of the process: an instance released by the exit handlers
// would reach module singletons that may already be gone.
inline std::shared_ptr<TovraInstance> instanceOf(int threads) {
    static std::shared_ptr<TovraInstance>* instances = new std::shared_ptr<TovraInstance>[33];
    if (!instances[threads]) {
        instances[threads] = TovraInstance::create();
        instances[threads]->getThreadPool().lock()->setThreadNum(threads);
    }
    return instances[threads];
}

// Uniform values in [-1, 1) of one fixed seed.
inline void fillUniform(std::initializer_list<Tensor*> tensors) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (Tensor* t : tensors)
        for (unsigned i = 0; i < t->shape.len(); ++i) (*t)[i] = d(rng);
}

// The GFLOPS of a shape's flops() per iteration.
template <class Shape>
void setFlops(benchmark::State& state, const Shape& s) {
    state.counters["GFLOPS"] = benchmark::Counter(s.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// False, with the benchmark marked skipped, when the member cannot run here.
inline bool runsHere(benchmark::State& state, bool usable, const char* member) {
    if (!usable) state.SkipWithError((std::string(member) + " skipped: not usable on this processor").c_str());
    return usable;
}

// Loads the weights and bias, then times the kernel's compute.
template <class Kernel, class Data>
void timeKernel(benchmark::State& state, Kernel& kernel, Data& d) {
    kernel.set_weight(d.weight);
    kernel.set_bias(d.bias);
    for (auto _ : state) {
        kernel.compute(d.out, d.in);
        benchmark::ClobberMemory();
    }
}

// Adds bias[c] to each of the channels rows of positions floats at out (the
// reference routes' last step).
inline void addBias(float* out, const float* bias, unsigned channels, size_t positions) {
    for (unsigned c = 0; c < channels; ++c) {
        const float b = bias[c];
        float* row = out + c * positions;
        for (size_t p = 0; p < positions; ++p) row[p] += b;
    }
}

// main of a bench: registers, runs what the command line picks and, when
// asked, reports the process's peak resident size.
inline int runBenches(int argc, char** argv, void (*register_all)(), bool peak_rss) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (peak_rss) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace bench
}  // namespace tovra
