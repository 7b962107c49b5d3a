// Module-level tests on this machine's software device: its entries' devices
// and a scoped device override.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "dnn/vulkan/VulkanResource.h"

namespace tovra {
namespace test {
namespace vulkan {

// The entry of index 0 (FP32) or 1 (FP16), its device made.
inline dnn::vulkan::VulkanResource::DeviceResource& softwareDevice(int index) {
    auto resource = dnn::vulkan::VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    auto spec = resource->getSpec(static_cast<short>(index));
    if (!spec)
        throw std::runtime_error("no software-device entry " + std::to_string(index));
    return resource->getDevice(spec->id);
}

// TOVRA_VULKAN_TEST_DEVICE for the contexts made while it lives.
class ScopedDeviceOverride {
public:
    explicit ScopedDeviceOverride(const std::string& text) { setenv("TOVRA_VULKAN_TEST_DEVICE", text.c_str(), 1); }
    ~ScopedDeviceOverride() { unsetenv("TOVRA_VULKAN_TEST_DEVICE"); }
};

}  // namespace vulkan
}  // namespace test
}  // namespace tovra
