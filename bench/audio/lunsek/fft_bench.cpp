// FFT engine, one transform per iteration, for 16-bit, float and complex
// input. compare_numpy.py runs this binary and numpy.fft on the same lengths.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "audio/lunsek/fft.h"

using tovra::audio::lunsek::FFT;

namespace {

// Powers of two, the audio frame lengths, a prime (Bluestein, M = 16384), its
// padded length, and the Cooley-Tukey lengths with a plain and a Bluestein leaf.
const int kLengths[] = {64, 256, 400, 441, 512, 1000, 1024, 2048, 4096, 8192, 8191, 16384, 62, 74};

template <typename T>
std::vector<T> input(int n) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<T> x(n);
    for (T& v : x) {
        if constexpr (std::is_same_v<T, std::complex<float>>) {
            v = T(float(value(rng)), float(value(rng)));
        } else {
            v = T(value(rng));
        }
    }
    return x;
}

template <typename T>
void BM_Engine(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool forward = state.range(1) != 0;
    FFT engine(unsigned(n), forward);
    const std::vector<T> x = input<T>(n);
    std::vector<std::complex<float>> y(n);
    for (auto _ : state) {
        engine.exec(x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void lengths(benchmark::internal::Benchmark* b) {
    for (int n : kLengths) {
        b->Args({n, 1});
    }
    for (int n : {1024, 8191, 400}) {
        b->Args({n, 0});
    }
    b->ArgNames({"n", "forward"});
}

BENCHMARK_TEMPLATE(BM_Engine, short)->Apply(lengths);
BENCHMARK_TEMPLATE(BM_Engine, float)->Apply(lengths);
BENCHMARK_TEMPLATE(BM_Engine, std::complex<float>)->Apply(lengths);

}  // namespace

BENCHMARK_MAIN();
