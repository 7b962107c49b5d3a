#include "dnn/vulkan/vulkan_common.h"

#include <string>

#include "dnn/vulkan/VulkanDispatch.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {
const char* const SOURCE = "library/dnn/vulkan/vulkan_common";
}

void error_check(VkResult result, const char* file, int line) {
    if (result == VK_SUCCESS)
        return;
    const std::string message =
        "Vulkan Error (" + std::string(file) + ":" + std::to_string(line) + "): " + std::to_string(int(result));
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
        result == VK_ERROR_OUT_OF_POOL_MEMORY)
        throw Util::Exceptions::TovraMemoryInsufficient(message.c_str());
    throw Util::Exceptions::TovraDnnError(message);
}

VkCommandBuffer beginCommandBuffer(VkDevice device, VkCommandPool pool, bool sequential) {
    auto resource = VulkanResource::instance();
    const auto& vkd = resource->dispatch();
    VkCommandBufferAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocateInfo.commandPool = pool;
    allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocateInfo.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    error_check(vkd.vkAllocateCommandBuffers(device, &allocateInfo, &cmd), SOURCE, __LINE__);
    VkCommandBufferBeginInfo beginInfo{};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    error_check(vkd.vkBeginCommandBuffer(cmd, &beginInfo), SOURCE, __LINE__);
    if (sequential)
        vkd.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, 0,
                                 nullptr, 0, nullptr, 0, nullptr);
    return cmd;
}

void setup_vk_buffer(VkBuffer& buffer, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage) {
    auto resource = VulkanResource::instance();
    const uint32_t family = 0;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = (size + 15) & ~VkDeviceSize(15);
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &family;
    error_check(resource->dispatch().vkCreateBuffer(device, &info, nullptr, &buffer), SOURCE, __LINE__);
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
