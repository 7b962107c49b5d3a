// What every source file of the Vulkan module shares: shader building from
// templates filled by macro replacement, the checked call, the command-buffer
// start, the Vulkan objects of a compute pass and the memory-property
// preference lists. Vulkan types come from the C header only; sources that
// call Vulkan functions reach them through VulkanResource's dispatch table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

// Replaces every occurrence of macro ("$NAME$", dollar signs included) in
// text by value, left to right; an inserted value is not searched again.
void replaceMacro(std::string& text, const std::string& macro, const std::string& value);

// Fills the type macros for the storage type (float, or half floats stored as
// unsigned short) and returns the context's shader module of the text: from
// the context's map, else from the SPIR-V cache folder, else compiled with
// glslang. The module belongs to the context; label only names the shader for
// the caller. A text that does not compile throws TovraDnnError.
template <typename T, typename U>
VkShaderModule buildShader(const std::string& label, VulkanContext& context, const std::string& source);
template <>
VkShaderModule buildShader<float, float>(const std::string& label, VulkanContext& context, const std::string& source);
template <>
VkShaderModule buildShader<unsigned short, unsigned short>(const std::string& label, VulkanContext& context,
                                                           const std::string& source);

// The same for an HLSL compute shader (entry point "main", float types).
VkShaderModule buildHlslShader(const std::string& label, VulkanContext& context, const std::string& source);

// Cache key of a filled shader text for a SPIR-V version: "%08x" version, "_",
// "%08x" byte length, "_", the 64 hex digits of the text's SHA-256.
std::string calc_size_hash(const std::string& source, unsigned spirvVersion);

// Returns on VK_SUCCESS. Out-of-memory results throw TovraMemoryInsufficient
// (-5), every other one TovraDnnError (-14): "Vulkan Error (file:line): result".
void error_check(VkResult result, const char* file, int line);

// One primary command buffer from the pool, begun for simultaneous use. With
// sequential set it starts with a full execution barrier.
VkCommandBuffer beginCommandBuffer(VkDevice device, VkCommandPool pool, bool sequential);

// A buffer of size rounded up to 16 bytes, exclusive to queue family 0.
void setup_vk_buffer(VkBuffer& buffer, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage);

// count bindings first .. first + count - 1 of type, one descriptor each,
// seen by the compute stage.
void setup_vk_descriptor_set_layout(VkDescriptorSetLayout& layout, VkDevice device, uint32_t count,
                                    VkDescriptorType type, uint32_t first);
// Room for one set of count storage-buffer descriptors.
void setup_vk_descriptor_pool(VkDescriptorPool& pool, VkDevice device, uint32_t count);
void setup_vk_descriptor_set(VkDescriptorSet& set, VkDevice device, VkDescriptorPool pool,
                             VkDescriptorSetLayout layout);
// One set layout, no push constants.
void setup_vk_pipeline_layout(VkPipelineLayout& pipelineLayout, VkDevice device, VkDescriptorSetLayout layout);
// Entry point "main"; specialization is null when the pass has no constants.
void setup_vk_compute_pipeline(VkPipeline& pipeline, VkDevice device, VkPipelineCache cache, VkShaderModule shader,
                               VkPipelineLayout pipelineLayout, const VkSpecializationInfo* specialization);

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
