// The element-wise and data-movement layers of the Vulkan module on the
// software device, in GB/s of destination and source bytes moved, next to
// the module's device copy of the destination's bytes: Add of two 4M-float
// tensors, a broadcast Add of (64,112,112) and (64,1,1), Concat of two
// 1x64x112x112 tensors, a reflect Pad and a negative-step Slice of one.
// Run with LP_NATIVE_VECTOR_WIDTH=256.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "vulkan_bench_module.h"

namespace {

using namespace tovra::dnn;
using namespace tovra::dnn::vulkan;

using tovra::bench::fp32Module;
using tovra::bench::timeEachRun;

_DnnShape shape(unsigned x, unsigned y, unsigned z, unsigned w, unsigned dim) {
    return _DnnShape{x, y, z, w, x * y * z * w, dim};
}

MemoryRef filled(VulkanModule<float>& module, const _DnnShape& s) {
    MemoryRef m = module.createMemory(s);
    std::vector<float> v(s.len);
    for (unsigned i = 0; i < s.len; ++i)
        v[i] = static_cast<float>(i % 1000) / 100.0f;
    module.loadMemory(m, v.data(), s.len);
    return m;
}

enum Layer { ADD, BROADCAST_ADD, CONCAT, PAD, SLICE, COPY };
const char* const NAMES[] = {"add 4M", "broadcast add 64x112x112 + 64x1x1", "concat 2x 1x64x112x112",
                             "pad reflect 1x64x112x112 by 2", "slice step -1 of 1x64x112x112",
                             "device copy"};

// args: layer, and for the copy the layer whose destination it copies.
void BM_VulkanDataLayer(benchmark::State& state) {
    const int layer = static_cast<int>(state.range(0));
    const int like = layer == COPY ? static_cast<int>(state.range(1)) : layer;
    auto module = fp32Module();
    const _DnnShape flat = shape(4u << 20, 1, 1, 1, 1), image = shape(112, 112, 64, 1, 4);
    std::vector<MemoryRef> inputs;
    _DnnShape out = flat;
    switch (like) {
    case ADD: inputs = {filled(*module, flat), filled(*module, flat)}; break;
    case BROADCAST_ADD:
        out = shape(112, 112, 64, 1, 3);
        inputs = {filled(*module, out), filled(*module, shape(1, 1, 64, 1, 3))};
        break;
    case CONCAT:
        out = shape(112, 112, 128, 1, 4);
        inputs = {filled(*module, image), filled(*module, image)};
        break;
    case PAD:
        out = shape(116, 116, 64, 1, 4);
        inputs = {filled(*module, image), filled(*module, shape(8, 1, 1, 1, 1))};
        break;
    default: out = image; inputs = {filled(*module, image)}; break;
    }
    MemoryRef dst = module->createMemory(out);
    uint64_t bytes = uint64_t(out.len) * sizeof(float);
    for (const MemoryRef& m : inputs)
        bytes += uint64_t(module->getMemoryLen(m)) * sizeof(float);
    HandleRef handle;
    const int starts[4] = {0, 0, 0, 111}, steps[4] = {1, 1, 1, -1};
    if (layer == COPY) {
        inputs = {filled(*module, out)};
        bytes = 2ull * out.len * sizeof(float);
    } else if (layer == ADD || layer == BROADCAST_ADD) {
        handle = module->createEltwiseHandle(dst, 2, inputs.data(), DNN_ELTWISE_SUM);
    } else if (layer == CONCAT) {
        handle = module->createConcatHandle(dst, 2, inputs.data(), DNN_AXIS_Z);
    } else if (layer == PAD) {
        const std::vector<float> pads = {0, 0, 2, 2, 0, 0, 2, 2};
        module->loadMemory(inputs[1], pads.data(), 8);
        handle = module->createPadHandle(dst, inputs[0], inputs[1], MemoryRef(), 1);
    } else {
        handle = module->createSliceHandle(dst, inputs[0], starts, steps);
    }
    auto run = [&] {
        switch (layer) {
        case COPY: module->copyMemory(dst, inputs[0]); break;
        case ADD:
        case BROADCAST_ADD: module->eltwise(handle); break;
        case CONCAT: module->concat(handle); break;
        case PAD: module->pad(handle); break;
        default: module->slice(handle); break;
        }
    };
    timeEachRun(state, *module, run);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetLabel(layer == COPY ? std::string("device copy of ") + NAMES[like] : NAMES[layer]);
}

// Each layer, then the device copy of its destination's bytes.
BENCHMARK(BM_VulkanDataLayer)
    ->Args({ADD, 0})->Args({COPY, ADD})
    ->Args({BROADCAST_ADD, 0})->Args({COPY, BROADCAST_ADD})
    ->Args({CONCAT, 0})->Args({COPY, CONCAT})
    ->Args({PAD, 0})->Args({COPY, PAD})
    ->Args({SLICE, 0})->Args({COPY, SLICE})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
