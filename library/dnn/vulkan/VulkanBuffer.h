// A raw device buffer with its own memory, made by the module's createBuffer;
// tensors can be placed at its start. Released through the queue worker.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

class VulkanBuffer : public DnnBufferInterface {
public:
    explicit VulkanBuffer(VulkanContext& context);
    ~VulkanBuffer();
    VulkanBuffer(const VulkanBuffer&) = delete;
    VulkanBuffer& operator=(const VulkanBuffer&) = delete;

    void allocate(uint64_t size);
    void free();

    VulkanContext* context;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
    VkBuffer buffer = VK_NULL_HANDLE;
    bool hostVisible = false;
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
