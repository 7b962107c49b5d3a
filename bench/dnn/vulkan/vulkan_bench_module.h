// The FP32 module of the first device entry, and the timing loop of a run
// on the device, for the Vulkan benches.
#pragma once

#include <benchmark/benchmark.h>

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

}  // namespace bench
}  // namespace tovra
