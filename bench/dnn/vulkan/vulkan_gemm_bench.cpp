// The matrix products of the Vulkan module on the software device, in GFLOPS
// (2 x M x N x K / time): square products of 256, 512 and 1024, a fully
// connected row (M = 1, N = 1000, K = 2048) and a small output over a long
// reduction (M = N = 16, K = 4096), each through the family the module's
// choice takes ("chosen") and through every other family that can compute
// it, next to the CPU environment's SGEMM of the same shape at 1 and 8
// threads (labelled with its instruction set) and the machine's
// register-only FMA peak. Every GPU figure is labelled with the device name.
// Run with LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/blas/simd_blas_module.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanModuleGemm.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"
#include "vulkan_bench_cpu.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra;
using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;
using tovra::bench::fp32Module;

struct Shape {
    const char* name;
    unsigned M, N, K;
    double flops() const { return 2.0 * M * N * K; }
};

const Shape kShapes[] = {
    {"256x256x256", 256, 256, 256},    {"512x512x512", 512, 512, 512}, {"1024x1024x1024", 1024, 1024, 1024},
    {"fc_1x1000x2048", 1, 1000, 2048}, {"16x16x4096", 16, 16, 4096},
};

std::vector<float> uniform(size_t n, unsigned seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

_DnnShape shape2(unsigned x, unsigned y) { return _DnnShape{x, y, 1, 1, x * y, 2}; }

// The families that can compute the product: the choice's first.
std::vector<GemmKind> kindsOf(const Shape& s, GemmKind chosen) {
    std::vector<GemmKind> kinds{chosen};
    std::vector<GemmKind> all{GemmKind::Blocked, GemmKind::Plain};
    if (s.M == 1)
        all.push_back(GemmKind::Gemv);
    if (s.M <= 16 && s.N <= 16)
        all.push_back(GemmKind::SplitK);
    for (GemmKind k : all)
        if (k != chosen)
            kinds.push_back(k);
    return kinds;
}

// arg 0: shape, arg 1: -1 for the choice, else an index into kindsOf. B is
// stored transposed, as the weights of a fully connected layer are.
void BM_VulkanGemm(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    auto module = fp32Module();
    VulkanContext& context = module->getContext();
    MemoryRef a = module->createMemory(shape2(s.K, s.M));
    MemoryRef b = module->createMemory(shape2(s.K, s.N));
    MemoryRef dst = module->createMemory(shape2(s.N, s.M));
    module->loadMemory(a, uniform(size_t(s.M) * s.K, 1).data(), 0);
    module->loadMemory(b, uniform(size_t(s.N) * s.K, 2).data(), 0);
    const GemmKind chosen =
        chooseGemm(gemmProblem(shape2(s.N, s.M), shape2(s.K, s.M), shape2(s.K, s.N), false, true),
                   GemmDevice::of(context), sizeof(float));
    const std::vector<GemmKind> kinds = kindsOf(s, chosen);
    if (state.range(1) >= static_cast<int64_t>(kinds.size())) {
        state.SkipWithError("no such family for this shape");
        return;
    }
    const GemmKind kind = state.range(1) < 0 ? chosen : kinds[state.range(1)];
    HandleRef handle;
    if (!tovra::bench::timeHandle(
            state, *module, s.flops(), handle,
            [&] { return createGemmHandleOfKind(*module, kind, dst, a, b, {}, 1.0f, 0.0f, false, true); },
            [&](const HandleRef& h) { module->gemm(h); }))
        return;
    state.SetLabel(std::string(s.name) + " " + gemmKindName(kind) + (state.range(1) < 0 ? " (chosen) " : " ") +
                   context.properties.properties.deviceName);
    module->destroyHandle(handle);
}

void vulkanArgs(benchmark::internal::Benchmark* b) {
    for (int64_t shape = 0; shape < int64_t(sizeof(kShapes) / sizeof(kShapes[0])); ++shape)
        for (int64_t path = -1; path < 3; ++path)
            b->Args({shape, path});
}
BENCHMARK(BM_VulkanGemm)->Apply(vulkanArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<Util::ThreadPool> poolOf(int threads) {
    static std::shared_ptr<Util::ThreadPool> pools[33];
    if (!pools[threads]) {
        pools[threads] = std::make_shared<Util::ThreadPool>(false);
        pools[threads]->setThreadNum(threads);
    }
    return pools[threads];
}

// arg 0: shape, arg 1: threads. The CPU environment's SGEMM of the product.
void BM_CpuSgemm(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    auto pool = threads > 1 ? poolOf(threads) : nullptr;
    blas::SimdBlasModule module{pool};
    const std::vector<float> a = uniform(size_t(s.M) * s.K, 1), b = uniform(size_t(s.N) * s.K, 2);
    std::vector<float> c(size_t(s.M) * s.N);
    for (auto _ : state) {
        module.sgemm(false, true, s.M, s.N, s.K, 1.0f, a.data(), s.K, b.data(), s.K, 0.0f, c.data(), s.N);
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(s.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(s.name) + " cpu " + tovra::bench::cpuInstructionSet() + " " + std::to_string(threads) + " threads");
}
BENCHMARK(BM_CpuSgemm)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FmaPeak(benchmark::State& state) { tovra::bench::fmaPeak(state); }
BENCHMARK(BM_FmaPeak);

}  // namespace

BENCHMARK_MAIN();
