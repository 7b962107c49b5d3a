// What every source file of the Vulkan module shares: the checked call, the
// command-buffer start, buffer creation and the memory-property preference
// lists. Vulkan types come from the C header only; sources that call Vulkan
// functions reach them through VulkanResource's dispatch table.
#pragma once

#include <cstdint>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace tovra {
namespace dnn {
namespace vulkan {

// Returns on VK_SUCCESS. Out-of-memory results throw TovraMemoryInsufficient
// (-5), every other one TovraDnnError (-14): "Vulkan Error (file:line): result".
void error_check(VkResult result, const char* file, int line);

// One primary command buffer from the pool, begun for simultaneous use. With
// sequential set it starts with a full execution barrier.
VkCommandBuffer beginCommandBuffer(VkDevice device, VkCommandPool pool, bool sequential);

// A buffer of size rounded up to 16 bytes, exclusive to queue family 0.
void setup_vk_buffer(VkBuffer& buffer, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage);

// Memory-property preferences, tried in order (0x1 device-local, 0x2
// host-visible, 0x8 host-cached; 0 matches every memory type).
const std::vector<uint32_t> data_d_memtype_flags = {0x1, 0x0};
const std::vector<uint32_t> data_i_memtype_flags = {0xb, 0xa, 0x2};
const std::vector<uint32_t> internal_memtype_flags = {0x1, 0x0};
const std::vector<uint32_t> host_memtype_flags = {0xa, 0x2};

// Property flags of a memory type that make a tensor's plain copy host-visible.
constexpr uint32_t HOST_VISIBLE_DEVICE_MEMORY = 0xb;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
