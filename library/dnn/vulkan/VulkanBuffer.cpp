/*
 * Creates a Vulkan storage buffer with memory of its own and later gives both up without
 * destroying them here. Allocation makes the buffer, asks the driver for its requirements, then
 * allocates and binds memory. Freeing moves the raw handles to the context's release lists under
 * its mutex, then calls clean on the queue thread.
 */
#include "dnn/vulkan/VulkanBuffer.h"

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {
const char* const SOURCE = "library/dnn/vulkan/VulkanBuffer";
}

VulkanBuffer::VulkanBuffer(VulkanContext& context_)
    : context(&context_), hostVisible(context_.hasHostVisibleDeviceMemory()) {}

VulkanBuffer::~VulkanBuffer() {
    try {
        free();
    } catch (const Util::Exceptions::TovraException&) {
        // A queue failure stored in the context: the objects were handed over
        // and go with the context; every waiting caller still sees it.
    }
}

void VulkanBuffer::allocate(uint64_t size_) {
    size = size_;
    auto resource = VulkanResource::instance();
    const auto& vkd = resource->dispatch();
    setup_vk_buffer(buffer, context->device, size,
                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkMemoryRequirements requirements{};
    vkd.vkGetBufferMemoryRequirements(context->device, buffer, &requirements);
    // Uses the driver's size, not the requested one, because alignment can make it larger.
    context->allocate_stragebuf_memory(memory, requirements.size,
                                       hostVisible ? data_i_memtype_flags : data_d_memtype_flags,
                                       requirements.memoryTypeBits);
    error_check(vkd.vkBindBufferMemory(context->device, buffer, memory, 0), SOURCE, __LINE__);
}

void VulkanBuffer::free() {
    if (context == nullptr)
        return;
    bool handed = false;
    {
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        if (memory != VK_NULL_HANDLE) {
            context->releaseMemories.push_back(memory);
            // Clearing the handle lets the destructor run after an explicit free without handing
            // anything over twice.
            memory = VK_NULL_HANDLE;
            handed = true;
        }
        if (buffer != VK_NULL_HANDLE) {
            context->releaseBuffers.push_back(buffer);
            buffer = VK_NULL_HANDLE;
            handed = true;
        }
    }
    // The lock has ended here, so clean is not called with releaseMutex held.
    if (handed)
        context->queueThread->clean();
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
