// The activation layer of the Vulkan module on the software device: ReLU,
// sigmoid, GELU and mish over 64K, 1M and 16M elements, plain and packed, in
// GB/s (one read and one write per element) next to the module's device copy
// of the same bytes and the CPU environment's activation kernel on one thread
// (labelled with its instruction set); and the host time of one activation
// run in a chain of 100 layers, profile mode off. Run with
// LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/simd/activation.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/cpu_info.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;

using tovra::bench::fp32Module;
using tovra::bench::timeEachRun;

enum Kind { RELU, SIGMOID, GELU, MISH };
const char* const KIND_NAMES[] = {"relu", "sigmoid", "gelu", "mish"};

ArgsRef makeArgs(DnnAcceleratorModule& module, int kind) {
    switch (kind) {
    case RELU: return module.createReluArgs();
    case SIGMOID: return module.createSigmoidArgs();
    case GELU: return module.createGeluArgs();
    default: return module.createMishArgs();
    }
}

_DnnShape shapeOf(unsigned elements) {
    // 16 channels, so that the packed form has whole groups.
    return _DnnShape{elements / 16, 1, 16, 1, elements, 3};
}

std::vector<float> inputs(unsigned n) {
    std::vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 100.0f;
    return v;
}

// Makes the packed copy current, as a packed layer before would.
void makePacked(VulkanModule<float>& module, MemoryRef memory) {
    VulkanContext& context = module.getContext();
    VkCommandBuffer cmd = beginCommandBuffer(context.device, context.commandPool, false);
    module.lockMemory(memory)->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT,
                                                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    error_check(VulkanResource::instance()->dispatch().vkEndCommandBuffer(cmd), __FILE__, __LINE__);
    context.queueThread->submit(cmd, true, false);
    std::lock_guard<std::mutex> lock(context.releaseMutex);
    context.releaseCommandBuffers.push_back(cmd);
}

void setBytes(benchmark::State& state, unsigned elements) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * elements * 2 * sizeof(float));
}

// args: kind, packed, elements. Each iteration runs the handle and waits.
void BM_VulkanActivation(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const bool packed = state.range(1) != 0;
    const unsigned elements = static_cast<unsigned>(state.range(2));
    auto module = fp32Module();
    const std::vector<float> values = inputs(elements);
    MemoryRef src = module->createMemory(shapeOf(elements));
    MemoryRef dst = module->createMemory(shapeOf(elements));
    module->loadMemory(src, values.data(), elements);
    if (packed)
        makePacked(*module, src);
    HandleRef handle = module->createActivationHandle(dst, src, makeArgs(*module, kind));
    timeEachRun(state, *module, [&] { module->activation(handle, dst, src); });
    setBytes(state, elements);
    state.SetLabel(std::string(KIND_NAMES[kind]) + (packed ? " packed" : " plain"));
}

// The module's device copy of the same bytes.
void BM_VulkanCopy(benchmark::State& state) {
    const unsigned elements = static_cast<unsigned>(state.range(0));
    auto module = fp32Module();
    const std::vector<float> values = inputs(elements);
    MemoryRef src = module->createMemory(shapeOf(elements));
    MemoryRef dst = module->createMemory(shapeOf(elements));
    module->loadMemory(src, values.data(), elements);
    timeEachRun(state, *module, [&] { module->copyMemory(dst, src); });
    setBytes(state, elements);
}

// The CPU environment's activation kernel, one thread, in place.
void BM_CpuActivation(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const unsigned elements = static_cast<unsigned>(state.range(1));
    std::weak_ptr<tovra::TovraInstance> none;
    tovra::core::simd::ActivationPtr kernel;
    switch (kind) {
    case RELU: kernel = tovra::core::simd::create_relu(none); break;
    case SIGMOID: kernel = tovra::core::simd::create_sigmoid(none); break;
    case GELU: kernel = tovra::core::simd::create_gelu(none); break;
    default: kernel = tovra::core::simd::create_mish(none); break;
    }
    auto* normal = dynamic_cast<tovra::core::simd::ActivationNormal*>(kernel.get());
    if (!normal) {
        state.SkipWithError("not an element-wise kernel");
        return;
    }
    const std::vector<float> values = inputs(elements);
    // 32-byte aligned for the AVX2 kernels.
    std::unique_ptr<float[]> storage(new float[elements + 8]);
    float* data = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage.get()) + 31) & ~uintptr_t(31));
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(values.begin(), values.end(), data);
        state.ResumeTiming();
        normal->run(data, static_cast<int>(elements));
        benchmark::ClobberMemory();
    }
    setBytes(state, elements);
    // The kernels' dispatch: AVX2 with FMA, else SSE2, else plain.
    const tovra::Util::CPUInfo cpu;
    state.SetLabel(std::string(KIND_NAMES[kind]) + (cpu.avx2 && cpu.fma ? " AVX2" : cpu.sse2 ? " SSE2" : " plain"));
}

// Host time of one activation run: 100 layers, each reading the previous
// one's output, queued without waiting; the device work is waited for
// outside the timing.
void BM_HostTimePerRun(benchmark::State& state) {
    const unsigned elements = 4096;
    auto module = fp32Module();
    const std::vector<float> values = inputs(elements);
    std::vector<MemoryRef> memories;
    for (int i = 0; i < 2; ++i)
        memories.push_back(module->createMemory(shapeOf(elements)));
    module->loadMemory(memories[0], values.data(), elements);
    std::vector<HandleRef> handles;
    for (int layer = 0; layer < 100; ++layer)
        handles.push_back(module->createActivationHandle(memories[(layer + 1) % 2], memories[layer % 2],
                                                         module->createReluArgs()));
    VulkanQueueThread& queue = *module->getContext().queueThread;
    for (auto _ : state) {
        for (int layer = 0; layer < 100; ++layer)
            module->activation(handles[layer], memories[(layer + 1) % 2], memories[layer % 2]);
        state.PauseTiming();
        queue.clean();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}

void kinds(benchmark::internal::Benchmark* b) {
    for (int kind = RELU; kind <= MISH; ++kind)
        for (int packed = 0; packed < 2; ++packed)
            for (int elements : {1 << 16, 1 << 20, 1 << 24})
                b->Args({kind, packed, elements});
}

BENCHMARK(BM_VulkanActivation)->Apply(kinds)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VulkanCopy)->Arg(1 << 16)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CpuActivation)
    ->ArgsProduct({{RELU, SIGMOID, GELU, MISH}, {1 << 16, 1 << 20, 1 << 24}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostTimePerRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
