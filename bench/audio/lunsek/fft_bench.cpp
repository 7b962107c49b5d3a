// FFT engine, one transform per iteration, for 16-bit, float and complex
// input, beside the audio library's basic FFT (float input through its export,
// complex input in place). compare_numpy.py runs this binary and numpy.fft on
// the same lengths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <random>
#include <vector>

#include "audio/lunsek/fft.h"
#include "fft.h"
#include "tovra_audio.h"

using tovra::audio::lunsek::FFT;

namespace {

// The basic FFT's bench lengths, then a Bluestein prime (M = 16384), its
// padded length, and Cooley-Tukey lengths with a plain and a Bluestein leaf.
const int kLengths[] = {64,  128, 256, 512, 1024, 2048, 4096, 8192,  400,   480, 640,
                        441, 882, 1000, 401, 1009, 8191, 16384, 62, 74};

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

void BM_BasicFloat(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float> x = input<float>(n);
    std::vector<float> y(2 * size_t(n));
    for (auto _ : state) {
        tovraAudioFFT(y.data(), x.data(), n);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// In place, so each iteration first copies the input in.
void BM_BasicComplex(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<std::complex<float>> x = input<std::complex<float>>(n);
    const std::vector<float>& table = tovra::audio::FftTable::instance().ref_table(n);
    std::vector<float> buf(2 * size_t(n));
    for (auto _ : state) {
        std::copy_n(reinterpret_cast<const float*>(x.data()), 2 * size_t(n), buf.data());
        tovra::audio::fft(buf, n, table);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void basicLengths(benchmark::internal::Benchmark* b) {
    for (int n : kLengths) {
        b->Args({n, 1});
    }
    b->ArgNames({"n", "forward"});
}

BENCHMARK(BM_BasicFloat)->Apply(basicLengths);
BENCHMARK(BM_BasicComplex)->Apply(basicLengths);
BENCHMARK_TEMPLATE(BM_Engine, short)->Apply(lengths);
BENCHMARK_TEMPLATE(BM_Engine, float)->Apply(lengths);
BENCHMARK_TEMPLATE(BM_Engine, std::complex<float>)->Apply(lengths);

}  // namespace

BENCHMARK_MAIN();
