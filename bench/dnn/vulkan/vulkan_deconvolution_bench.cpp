// The transposed convolution of the Vulkan module on the software device,
// in GFLOPS (2 x MACs / time): a stride-2 4x4 layer 64 -> 32 at 32x32
// through the col2im path and a depthwise one through the direct kernel,
// next to the CPU environment's transposed convolution at 1 and 8 threads
// (labelled with its instruction set). Run with LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/simd/deconvolution.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanModuleDeconvolution.h"
#include "util/cpu_info.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"
#include "util/thread_pool.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra;
using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;
using tovra::bench::fp32Module;

struct Layer {
    const char* name;
    unsigned in, out, size, kernel, stride, pad, group;
    // This reverses the size formula of a convolution: each step between input pixels advances the
    // output by the stride, and the last pixel adds a whole kernel. Both layers give (32 - 1) x 2
    // + 4 - 2 = 64, twice the input size.
    unsigned outSize() const { return (size - 1) * stride + kernel - 2 * pad; }
    // Work is counted from the input side, since every input value is spread over a full kernel in
    // out / group channels. The first layer comes to 2 x 64 x 32 x 32 x 32 x 16 = 67,108,864, the
    // depthwise one to 1,048,576.
    double flops() const { return 2.0 * in * (out / group) * size * size * kernel * kernel; }
};

// Both registrations below name rows 0 and 1 explicitly, so a new row isn't run until their ranges
// are extended.
const Layer kLayers[] = {
    {"4x4s2_64_32_32", 64, 32, 32, 4, 2, 1, 1},
    {"dw4x4s2_32_32", 32, 32, 32, 4, 2, 1, 32},
};

// Repeatable data in [-1, 1): the top 24 bits of a wrapping 32-bit state are scaled by 2^-23 and
// shifted down by 1. The seeds 1, 2 and 3 keep source, weight and bias different.
std::vector<float> uniform(size_t n, unsigned seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

_DnnShape shape4(unsigned x, unsigned y, unsigned z, unsigned w) { return _DnnShape{x, y, z, w, x * y * z * w, 4}; }

void BM_VulkanDeconvolution(benchmark::State& state) {
    const Layer& l = kLayers[state.range(0)];
    auto module = fp32Module();
    MemoryRef src = module->createMemory(shape4(l.size, l.size, l.in, 1));
    MemoryRef dst = module->createMemory(shape4(l.outSize(), l.outSize(), l.out, 1));
    // The channel roles are swapped compared with a convolution: there is one filter per input
    // channel, each holding out / group planes. That is 4 x 4 x 32 x 64 for the first layer and 4
    // x 4 x 1 x 32 for the depthwise one.
    MemoryRef weight = module->createMemory(shape4(l.kernel, l.kernel, l.out / l.group, l.in));
    MemoryRef bias = module->createMemory(shape4(l.out, 1, 1, 1));
    module->loadMemory(src, uniform(size_t(l.size) * l.size * l.in, 1).data(), 0);
    module->loadMemory(weight, uniform(size_t(l.kernel) * l.kernel * (l.out / l.group) * l.in, 2).data(), 0);
    module->loadMemory(bias, uniform(l.out, 3).data(), 0);
    HandleRef handle;
    if (!tovra::bench::timeHandle(
            state, *module, l.flops(), handle,
            [&] {
                return module->createDeconvolutionHandle(dst, src, weight, bias, l.pad, l.pad, 0, 0, l.stride,
                                                         l.stride, l.group);
            },
            [&](const HandleRef& h) { module->deconvolution(h); }))
        return;
    // No kind is requested at creation, so the label reads back from the handle which one the
    // module took. This has to happen before the handle is destroyed.
    state.SetLabel(std::string(l.name) + " " + convolutionKindName(convolutionHandleKind<float>(handle)) + " " +
                   module->getContext().properties.properties.deviceName);
    module->destroyHandle(handle);
}
BENCHMARK(BM_VulkanDeconvolution)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One instance per thread count is built on first use and then reused by later rows. The count
// indexes the array directly, so it must be between 0 and 32.
std::shared_ptr<TovraInstance> instanceOf(int threads) {
    static std::shared_ptr<TovraInstance> instances[33];
    if (!instances[threads]) {
        instances[threads] = TovraInstance::create();
        instances[threads]->getThreadPool().lock()->setThreadNum(threads);
    }
    return instances[threads];
}

// The widest set is tested first, because a CPU with AVX-512 normally reports FMA as well. The
// AVX2 label rests on the FMA flag alone.
const char* cpuInstructionSet() {
    const Util::CPUInfo& cpu = Util::CPUInfo::getInstance();
    return cpu.avx512 ? "AVX-512" : cpu.fma ? "AVX2" : "SSE2";
}

// arg 0: layer, arg 1: threads.
void BM_CpuDeconvolution(benchmark::State& state) {
    const Layer& l = kLayers[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    auto instance = instanceOf(threads);
    Tensor weight(TensorUtil::Shape({l.in, l.out / l.group, l.kernel, l.kernel}), instance);
    Tensor bias(TensorUtil::Shape({l.out}), instance);
    Tensor in(TensorUtil::Shape({1, l.in, l.size, l.size}), instance);
    Tensor out(TensorUtil::Shape({1, l.out, l.outSize(), l.outSize()}), instance);
    // Each array holds one entry per spatial axis, matching the 2 passed as the number of
    // dimensions.
    const unsigned kernel[2] = {l.kernel, l.kernel}, stride[2] = {l.stride, l.stride}, pads[2] = {l.pad, l.pad};
    auto k = core::simd::DeconvolutionND::create(instance, 2, kernel, stride, pads, l.group, l.out / l.group, l.in);
    // Weight and bias are set ahead of the loop, so whatever setting them costs stays out of the
    // timing.
    k->set_weight(weight);
    k->set_bias(bias);
    for (auto _ : state)
        k->compute(out, in);
    state.counters["GFLOPS"] = benchmark::Counter(l.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string(l.name) + " cpu " + cpuInstructionSet() + " " + std::to_string(threads) + " threads");
}
// Two layers by two thread counts give four rows, timed by wall clock so that the pool's threads
// are accounted for.
BENCHMARK(BM_CpuDeconvolution)->ArgsProduct({{0, 1}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
