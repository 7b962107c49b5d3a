// Layer normalisation of (1, 512, 768) over the last axis on the software
// device, in GB/s (one read and one write of the tensor counted), next to
// the module's device copy of the same bytes; labelled with the device name.
// Run with LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;

using tovra::bench::fp32Module;
using tovra::bench::timeEachRun;

constexpr unsigned ROWS = 512, ROW = 768, ELEMENTS = ROWS * ROW;

std::vector<float> inputs(unsigned n) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 100.0f;
    return v;
}

void finish(benchmark::State& state, VulkanModule<float>& module) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ELEMENTS * 2 * sizeof(float));
    state.SetLabel(module.getContext().properties.properties.deviceName);
}

// args: with the Mean and InvStdDev outputs.
void BM_VulkanLayerNorm(benchmark::State& state) {
    auto module = fp32Module();
    const _DnnShape shape{ROW, ROWS, 1, 1, ELEMENTS, 3}, row{ROW, 1, 1, 1, ROW, 1}, rows{ROWS, 1, 1, 1, ROWS, 1};
    MemoryRef src = module->createMemory(shape), dst = module->createMemory(shape);
    MemoryRef scale = module->createMemory(row), bias = module->createMemory(row);
    module->loadMemory(src, inputs(ELEMENTS).data(), ELEMENTS);
    module->loadMemory(scale, std::vector<float>(ROW, 1.5f).data(), ROW);
    module->loadMemory(bias, std::vector<float>(ROW, 0.25f).data(), ROW);
    MemoryRef mean, inv;
    if (state.range(0) != 0) {
        mean = module->createMemory(rows);
        inv = module->createMemory(rows);
    }
    HandleRef handle =
        module->createLayernormalizationHandle(dst, mean, inv, src, scale, bias, DNN_AXIS_X, 1e-5f, 1);
    timeEachRun(state, *module, [&] { module->layernormalization(handle); });
    finish(state, *module);
}

void BM_VulkanCopy(benchmark::State& state) {
    auto module = fp32Module();
    const _DnnShape shape{ROW, ROWS, 1, 1, ELEMENTS, 3};
    MemoryRef src = module->createMemory(shape), dst = module->createMemory(shape);
    module->loadMemory(src, inputs(ELEMENTS).data(), ELEMENTS);
    timeEachRun(state, *module, [&] { module->copyMemory(dst, src); });
    finish(state, *module);
}

BENCHMARK(BM_VulkanLayerNorm)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VulkanCopy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
