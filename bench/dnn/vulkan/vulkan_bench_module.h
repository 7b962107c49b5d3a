// The FP32 module of the first device entry, and the timing loops of a run
// on the device, for the Vulkan benches.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/VulkanResource.h"

namespace tovra {
namespace bench {

inline std::unique_ptr<dnn::vulkan::VulkanModule<float>> fp32Module() {
    auto resource = dnn::vulkan::VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    auto spec = resource->getSpec(0);
    if (!spec)
        throw std::runtime_error("no Vulkan device entry");
    auto& entry = resource->getDevice(spec->id);
    return std::make_unique<dnn::vulkan::VulkanModule<float>>(spec, entry.physicalDevice, entry.device,
                                                              VK_NULL_HANDLE);
}

// run() once (shaders built, memories placed), then once an iteration, each
// waited for on the module's queue, so an iteration times one whole run.
template <class T, class Run>
void timeEachRun(benchmark::State& state, dnn::vulkan::VulkanModule<T>& module, Run run) {
    dnn::vulkan::VulkanQueueThread& queue = *module.getContext().queueThread;
    run();
    queue.clean();
    for (auto _ : state) {
        run();
        queue.clean();
    }
}

// handle = create(), its first run(handle) profiled (shaders built), then
// once an iteration, with the layer's GFLOPS; a failure skips the row and
// gives false.
template <class Module, class Create, class Run>
bool timeHandle(benchmark::State& state, Module& module, double flops, dnn::HandleRef& handle, Create create,
                Run run) {
    try {
        handle = create();
        module.setProfileMode(true);
        run(handle);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    for (auto _ : state)
        run(handle);
    state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    return true;
}

}  // namespace bench
}  // namespace tovra
