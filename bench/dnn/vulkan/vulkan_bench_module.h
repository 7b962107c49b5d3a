// The FP32 module of the first device entry, for the Vulkan benches.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>

#include "dnn/vulkan/VulkanModule.h"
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

}  // namespace bench
}  // namespace tovra
