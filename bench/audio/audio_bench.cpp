// Throughput of the audio exports. reference_bench.py times numpy, scipy,
// torch and torchaudio on the same sizes; run.sh runs both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "filter.h"
#include "resample.h"
#include "tovra_audio.h"

namespace {

// Generates repeatable noise and times the audio exports on it, one benchmark per export. Where
// the output length depends on framing or rates, a benchmark first asks the library for it, sizes
// the buffer, and then passes the same length to the timed call. Resampling also keeps a static
// record of how long each filter table took to build. The FFT benchmark counts transforms as
// items, while the others count input samples.
std::vector<float> noise(size_t n) {
    std::vector<float> x(n);
    uint32_t s = 12345;
    for (float& v : x) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; the fixed seed
        // gives every run the same signal.
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, and dividing by 2^24 then subtracting 0.5 gives
        // values in [-0.5, 0.5). The first state, 87628868, shifts to 342300 and yields about
        // -0.4796.
        v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return x;
}

void BM_FFT(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> x = noise(n);
    // Room for n complex values as pairs of floats, so n = 64 needs 128.
    std::vector<float> y(2 * n);
    for (auto _ : state) {
        tovraAudioFFT(y.data(), x.data(), n);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FFT)
    ->ArgName("n")
    ->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)
    ->Arg(400)->Arg(480)->Arg(640)->Arg(441)->Arg(882)->Arg(1000)
    ->Arg(401)->Arg(1009);  // primes: plain O(n^2) DFTs

constexpr int kSeconds = 60;
constexpr int kRate = 16000;

void BM_Spectrogram(benchmark::State& state) {
    const int fft_n = static_cast<int>(state.range(0)), hop = static_cast<int>(state.range(1));
    const int n = kSeconds * kRate;
    const std::vector<float> x = noise(n);
    int frames = 0;
    // The length, FFT size, hop and centering argument must agree with the timed call below, or
    // frames would not match the buffer.
    tovraAudioGetFrameLen(&frames, n, fft_n, hop, 1);
    // Real input needs only fft_n / 2 + 1 complex bins: 257 for 512, or 514 floats per frame. The
    // cast makes the product size_t rather than int.
    std::vector<float> y(2 * static_cast<size_t>(fft_n / 2 + 1) * frames);
    for (auto _ : state) {
        tovraAudioGetSpectrogram(y.data(), x.data(), n, fft_n, hop, fft_n, 1, frames, 1, 0.0f, 0);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Spectrogram)->ArgNames({"n_fft", "hop"})->Args({512, 160})->Args({400, 160})->Unit(benchmark::kMillisecond);

void BM_MelSpectrogram(benchmark::State& state) {
    const int fft_n = static_cast<int>(state.range(0)), hop = static_cast<int>(state.range(1));
    const int mels = static_cast<int>(state.range(2));
    const int n = kSeconds * kRate;
    const std::vector<float> x = noise(n);
    int frames = 0;
    tovraAudioGetFrameLen(&frames, n, fft_n, hop, 1);
    // One float per mel band and frame, not a complex pair.
    std::vector<float> y(static_cast<size_t>(mels) * frames);
    for (auto _ : state) {
        // The 8000.0f limit equals half of kRate but is a separate literal, so it does not follow
        // a change of kRate.
        tovraAudioGetMelSpectrogram(y.data(), x.data(), n, kRate, fft_n, hop, fft_n, 1, frames, 1, 2.0f, 0, 0.0f,
                                    8000.0f, mels, 1, 0);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MelSpectrogram)
    ->ArgNames({"n_fft", "hop", "mels"})
    ->Args({512, 160, 80})->Args({512, 160, 128})->Args({400, 160, 80})->Args({400, 160, 128})
    ->Unit(benchmark::kMillisecond);

void BM_Resample(benchmark::State& state) {
    const int src_rate = static_cast<int>(state.range(0)), dst_rate = static_cast<int>(state.range(1));
    const int n = 10 * src_rate;
    const std::vector<float> x = noise(n);
    int len = 0;
    // The library's calls take the destination rate before the source rate, the reverse of the
    // benchmark arguments and the map key. Ten seconds at 44100 is 441000 samples in, about 160000
    // out at 16000.
    tovraAudioGetResampleLen(&len, dst_rate, n, src_rate);
    std::vector<float> y(len);
    // The first call builds the ratio's filter table, which then stays cached:
    // its time is taken once, apart from the loop.
    static std::map<std::pair<int, int>, double> build_us;
    // The benchmark library may call this function several times while settling on an iteration
    // count. Only the first call for a pair finds the table unbuilt, so the static map keeps that
    // time; measuring again would time a cache lookup.
    auto found = build_us.find({src_rate, dst_rate});
    if (found == build_us.end()) {
        const auto t0 = std::chrono::steady_clock::now();
        tovra::audio::ResampleFilterTable::instance().ref_coef(dst_rate, src_rate);
        const auto t1 = std::chrono::steady_clock::now();
        found = build_us.emplace(std::make_pair(src_rate, dst_rate),
                                 std::chrono::duration<double, std::micro>(t1 - t0).count()).first;
    }
    state.counters["table_build_us"] = found->second;
    for (auto _ : state) {
        tovraAudioResample(y.data(), x.data(), dst_rate, len, src_rate, n);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Resample)->ArgNames({"src", "dst"})->Args({44100, 16000})->Args({16000, 48000})->Unit(benchmark::kMillisecond);

void BM_FiltFilt(benchmark::State& state) {
    const int order = static_cast<int>(state.range(0));
    // Butterworth low-pass at 0.2 of Nyquist (scipy.signal.butter coefficients).
    const std::vector<float> b4 = {0.00482434314f, 0.0192973725f, 0.0289460607f, 0.0192973725f, 0.00482434314f};
    // The b4 and a4 coefficients each sum to about 0.07719, so the gain at zero frequency is 1, a
    // quick check after editing them.
    const std::vector<float> a4 = {1.0f, -2.36951303f, 2.31398845f, -1.05466545f, 0.187379494f};
    const std::vector<float> b8 = {2.39596447e-05f, 0.000191677158f, 0.000670870009f, 0.00134174002f, 0.00167717505f,
                                   0.00134174002f,  0.000670870009f, 0.000191677158f, 2.39596447e-05f};
    const std::vector<float> a8 = {1.0f,          -4.7845149f,  10.4450407f, -13.4577198f,  11.1293306f,
                                   -6.02526045f,  2.0792737f,   -0.417217165f, 0.0372001007f};
    // Any order other than 4 selects the order 8 set, so a new Arg needs its own coefficients.
    const std::vector<float>& b = order == 4 ? b4 : b8;
    const std::vector<float>& a = order == 4 ? a4 : a8;
    const int n = 1 << 20;
    const std::vector<float> x = noise(n);
    std::vector<float> y(n);
    for (auto _ : state) {
        // The last argument is 3 * 5 = 15 for order 4 and 3 * 9 = 27 for order 8, the padding
        // length scipy's filtfilt uses by default.
        tovraAudioFilterFilter(y.data(), x.data(), b.data(), a.data(), n, n, static_cast<int>(b.size()),
                               static_cast<int>(a.size()), 1, 3 * static_cast<int>(a.size()));
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FiltFilt)->ArgName("order")->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
