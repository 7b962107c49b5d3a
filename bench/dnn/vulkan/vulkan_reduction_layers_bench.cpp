// Softmax, global average pooling and ReduceMean of the Vulkan module on the
// software device, in GB/s of the input read (and the output written) next
// to the module's device copy of the same bytes; labelled with the device
// name (llvmpipe names the instruction set it runs). Run with
// LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;
using tovra::bench::timeEachRun;

enum Layer { SOFTMAX_ROWS, SOFTMAX_ATTENTION, GLOBAL_AVERAGE_POOL, REDUCE_MEAN, COPY };
const char* const NAMES[] = {"softmax 64x1000", "softmax 1x8x512x512", "global average pool 1x512x28x28",
                             "reduce mean 1024x1024 last axis"};

struct Case {
    _DnnShape src, dst;
};

Case caseOf(int layer) {
    switch (layer) {
    case SOFTMAX_ROWS: return {{1000, 64, 1, 1, 64000, 2}, {1000, 64, 1, 1, 64000, 2}};
    case SOFTMAX_ATTENTION: return {{512, 512, 8, 1, 2097152, 4}, {512, 512, 8, 1, 2097152, 4}};
    case GLOBAL_AVERAGE_POOL: return {{28, 28, 512, 1, 401408, 4}, {1, 1, 512, 1, 512, 4}};
    default: return {{1024, 1024, 1, 1, 1048576, 2}, {1, 1024, 1, 1, 1024, 2}};
    }
}

// args: layer, and for COPY the layer whose bytes are copied.
void BM_VulkanReductionLayer(benchmark::State& state) {
    const int layer = static_cast<int>(state.range(0));
    const int like = layer == COPY ? static_cast<int>(state.range(1)) : layer;
    const Case c = caseOf(like);
    auto module = tovra::bench::fp32Module();
    std::vector<float> values(c.src.len);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(static_cast<int>(i % 201) - 100) / 25.0f;
    MemoryRef src = module->createMemory(c.src);
    module->loadMemory(src, values.data(), c.src.len);
    const bool copy = layer == COPY;
    MemoryRef dst = module->createMemory(copy ? c.src : c.dst);
    const unsigned pads[2] = {0, 0};
    HandleRef handle;
    if (like == SOFTMAX_ROWS || like == SOFTMAX_ATTENTION) {
        if (!copy)
            handle = module->createSoftmaxHandle(dst, src, DNN_SOFTMAX, DNN_AXIS_X, false);
    } else if (like == GLOBAL_AVERAGE_POOL) {
        if (!copy)
            handle = module->createPoolingHandle(dst, src, DNN_POOL_AVERAGE, 28, 28, pads, pads, 1, 1, false);
    } else if (!copy) {
        handle = module->createReduceHandle(dst, src, DNN_REDUCE_MEAN, false, 1);
    }
    const auto run = [&] {
        if (copy)
            module->copyMemory(dst, src);
        else if (like == SOFTMAX_ROWS || like == SOFTMAX_ATTENTION)
            module->softmax(handle);
        else if (like == GLOBAL_AVERAGE_POOL)
            module->pooling(handle);
        else
            module->reduce(handle);
    };
    timeEachRun(state, *module, run);
    // Bytes read once and written once; a copy moves the input's bytes.
    const uint64_t bytes = (uint64_t(c.src.len) + (copy ? c.src.len : c.dst.len)) * sizeof(float);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(std::string(copy ? "device copy of " : "") + NAMES[like] + ", " +
                   module->getContext().properties.properties.deviceName);
    module->destroyHandle(handle);
    module->destroyMemory(src);
    module->destroyMemory(dst);
}

BENCHMARK(BM_VulkanReductionLayer)
    ->ArgsProduct({{SOFTMAX_ROWS, SOFTMAX_ATTENTION, GLOBAL_AVERAGE_POOL, REDUCE_MEAN}, {0}})
    ->ArgsProduct({{COPY}, {SOFTMAX_ROWS, SOFTMAX_ATTENTION, GLOBAL_AVERAGE_POOL, REDUCE_MEAN}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
