// Activation kernels per instruction set, in place over n floats, next to
// memcpy bandwidth; and one kernel split over 1 and 8 pool threads in blocks
// of 1024 floats, the way the activation layers run it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "core/simd/activation_creators.h"
#include "core/simd/prelu_slope.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

namespace {

using tovra::core::simd::ActivationNormal;
using tovra::core::simd::ActivationPtr;
namespace simd = tovra::core::simd;

struct Buffer {
    explicit Buffer(size_t n) : n(n), p(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64))) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-8.0f, 8.0f);
        for (size_t i = 0; i < n; ++i) p[i] = d(rng);
    }
    ~Buffer() { std::free(p); }
    size_t n;
    float* p;
};

void setBytes(benchmark::State& state, int64_t n) {
    state.SetItemsProcessed(state.iterations() * n);
    // One read and one write of every float.
    state.SetBytesProcessed(state.iterations() * n * 2 * int64_t(sizeof(float)));
}

void runKernel(benchmark::State& state, ActivationPtr kernel) {
    if (!kernel) {
        state.SkipWithError("instruction set not available");
        return;
    }
    const int n = static_cast<int>(state.range(0));
    Buffer buf(n);
    const auto& k = static_cast<const ActivationNormal&>(*kernel);
    for (auto _ : state) {
        k.run(buf.p, n);
        benchmark::ClobberMemory();
    }
    setBytes(state, n);
}

bool haveAvx2() {
    const auto& cpu = tovra::Util::CPUInfo::getInstance();
    return cpu.avx2 && cpu.fma;
}

#define ACTIVATION_BENCH(name)                                                                                        \
    void BM_##name##_avx2(benchmark::State& s) { runKernel(s, haveAvx2() ? simd::create_##name##_avx2() : nullptr); } \
    void BM_##name##_sse2(benchmark::State& s) { runKernel(s, simd::create_##name##_sse2()); }                        \
    void BM_##name##_nosimd(benchmark::State& s) { runKernel(s, simd::create_##name##_nosimd()); }                    \
    BENCHMARK(BM_##name##_avx2)->RangeMultiplier(16)->Range(4096, 1 << 24);                                           \
    BENCHMARK(BM_##name##_sse2)->RangeMultiplier(16)->Range(4096, 1 << 24);                                           \
    BENCHMARK(BM_##name##_nosimd)->RangeMultiplier(16)->Range(4096, 1 << 24);

ACTIVATION_BENCH(relu)
ACTIVATION_BENCH(sigmoid)
ACTIVATION_BENCH(gelu)
ACTIVATION_BENCH(mish)

void BM_gelu_avx512(benchmark::State& s) {
    runKernel(s, tovra::Util::CPUInfo::getInstance().avx512 ? simd::create_gelu_avx512() : nullptr);
}
BENCHMARK(BM_gelu_avx512)->RangeMultiplier(16)->Range(4096, 1 << 24);

void BM_memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Buffer src(n), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.p, src.p, n * sizeof(float));
        benchmark::ClobberMemory();
    }
    setBytes(state, static_cast<int64_t>(n));
}
BENCHMARK(BM_memcpy)->RangeMultiplier(16)->Range(4096, 1 << 24);

// Blocks of 1024 floats shared out over the pool, as the activation layers do.
void runPooled(benchmark::State& state, ActivationPtr kernel) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    tovra::Util::ThreadPool pool(false);
    pool.setThreadNum(threads);
    Buffer buf(n);
    const auto& k = static_cast<const ActivationNormal&>(*kernel);
    constexpr int kBlock = 1024;
    const int blocks = (n + kBlock - 1) / kBlock;
    for (auto _ : state) {
        pool.exec(0, blocks, 1, [&](int first, int last) {
            for (int b = first; b < last; ++b) k.run(buf.p + b * kBlock, std::min(kBlock, n - b * kBlock));
        });
        benchmark::ClobberMemory();
    }
    setBytes(state, n);
}

void BM_pool_relu(benchmark::State& s) {
    runPooled(s, haveAvx2() ? simd::create_relu_avx2() : simd::create_relu_sse2());
}
void BM_pool_gelu(benchmark::State& s) {
    runPooled(s, haveAvx2() ? simd::create_gelu_avx2() : simd::create_gelu_sse2());
}
BENCHMARK(BM_pool_relu)->ArgsProduct({{1 << 16, 1 << 20, 1 << 24}, {1, 8}})->UseRealTime();
BENCHMARK(BM_pool_gelu)->ArgsProduct({{1 << 16, 1 << 20, 1 << 24}, {1, 8}})->UseRealTime();

// PRelu on the 2x8 tiles a convolution hands over, for a whole (C, 56, 56)
// output, with one slope per channel or one per position.
constexpr int kPReluC = 64, kPReluH = 56, kPReluW = 56;

void runPRelu(benchmark::State& state, ActivationPtr (*create)(const simd::PReluSlope&)) {
    const bool fullPlane = state.range(0) != 0;
    const std::vector<unsigned> sizes =
        fullPlane ? std::vector<unsigned>{kPReluC, kPReluH, kPReluW} : std::vector<unsigned>{kPReluC, 1, 1};
    Buffer slope(size_t(kPReluC) * kPReluH * kPReluW);
    Buffer tile(16 * 8);
    const ActivationPtr kernel = create(simd::prelu_slope_of(slope.p, sizes));
    const auto& k = static_cast<const simd::ActivationWithPos&>(*kernel);
    for (auto _ : state) {
        for (int c = 0; c < kPReluC; c += 8)
            for (int y = 0; y < kPReluH; y += 2)
                for (int x = 0; x < kPReluW; x += 8) k.run_h2w8(tile.p, 8, 0, c, y, x);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kPReluC) * kPReluH * kPReluW);
}

void BM_prelu_h2w8_avx2(benchmark::State& s) {
    if (!haveAvx2()) return s.SkipWithError("instruction set not available");
    runPRelu(s, simd::create_prelu_avx2);
}
void BM_prelu_h2w8_sse2(benchmark::State& s) { runPRelu(s, simd::create_prelu_sse2); }
void BM_prelu_h2w8_nosimd(benchmark::State& s) { runPRelu(s, simd::create_prelu_nosimd); }
BENCHMARK(BM_prelu_h2w8_avx2)->Arg(0)->Arg(1);
BENCHMARK(BM_prelu_h2w8_sse2)->Arg(0)->Arg(1);
BENCHMARK(BM_prelu_h2w8_nosimd)->Arg(0)->Arg(1);

}  // namespace

// The kernels run in place again and again, and GELU or mish shrink negative
// values towards zero each time: without flush-to-zero (which the pool sets on
// every thread it runs) the figures would measure denormal arithmetic.
int main(int argc, char** argv) {
    tovra::Util::setFlushDenormalsToZero();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
