// A raw device buffer with its own memory, made by the module's createBuffer;
// tensors can be placed at its start. Released through the queue worker.
#pragma once

#include <cstdint>
#include <memory>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

// The last recorded write and the reads since of a buffer's bytes, shared by
// every tensor placed in the buffer: a new tenant's commands are ordered
// after the previous tenant's.
struct BufferHazard {
    VkAccessFlags access = 0;
    VkPipelineStageFlags stage = 0;
    VkPipelineStageFlags readStages = 0;
};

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
    std::shared_ptr<BufferHazard> hazard = std::make_shared<BufferHazard>();
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
