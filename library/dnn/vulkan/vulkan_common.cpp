/*
 * Turns shader text into cached Vulkan modules and wraps the Vulkan calls that create the objects
 * of a compute pass. The three shader builders differ only in the dialect they hand to one shared
 * function, which looks in the context's map, then in the cache folder, and compiles last. The
 * setup functions fill a create-info structure, call through the dispatch table of VulkanResource
 * and write the handle to their first parameter. A pass needs its set layout before the pipeline
 * layout and the descriptor set, the pool before the set, and the module and pipeline layout
 * before the pipeline. Failed Vulkan results leave as exceptions through error_check.
 */
#include "dnn/vulkan/vulkan_common.h"

#include <string>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {
// Stands in for the file name in error messages, so their text does not depend on the path the
// build uses.
const char* const SOURCE = "library/dnn/vulkan/vulkan_common";

// The context's module of a source: from its map, else from the cache folder,
// else compiled (and then stored in the folder before the module is made).
VkShaderModule buildShaderModule(VulkanContext& context, const std::string& source, ShaderDialect dialect) {
    // Macros are filled before the key is made, so one template filled with different values gives
    // different keys and separate modules.
    const std::string filled = fillTypeMacros(source, dialect);
    auto resource = VulkanResource::instance();
    const unsigned version = spirvVersionForApi(context.apiVersion);
    const std::string key = calc_size_hash(filled, version);
    // A hit here touches neither the folder nor the two counters, which count only modules that
    // still have to be created.
    const auto known = context.shaderModules.find(key);
    if (known != context.shaderModules.end())
        return known->second;

    std::vector<uint32_t> words;
    resource->loadSpvCache(words, key);
    // An empty vector is the sign that the folder gave nothing for this key.
    if (words.empty()) {
        const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
        const ComputeLimits computeLimits = {
            {limits.maxComputeWorkGroupCount[0], limits.maxComputeWorkGroupCount[1],
             limits.maxComputeWorkGroupCount[2]},
            {limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupSize[1], limits.maxComputeWorkGroupSize[2]}};
        // Counted before compiling, so an attempt that throws is included.
        countShaderCompile();
        words = compileToSpirv(filled, version, dialect == ShaderDialect::Hlsl, computeLimits);
        resource->saveSpvCache(words, key);
    } else {
        countShaderDiskHit();
    }

    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants bytes here, not words: 100 words give 400.
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    error_check(resource->dispatch().vkCreateShaderModule(context.device, &info, nullptr, &module), SOURCE,
                __LINE__);
    // Reached only after creation succeeded, so a failed module never enters the map and the next
    // call with the same text tries again.
    context.shaderModules.emplace(key, module);
    return module;
}

}  // namespace

// The storage type picks the dialect at compile time. The header only declares the general
// template, so another type pair needs its own specialization.
template <>
VkShaderModule buildShader<float, float>(const std::string& label, VulkanContext& context,
                                         const std::string& source) {
    return buildShaderModule(context, source, ShaderDialect::GlslFloat);
}

template <>
VkShaderModule buildShader<unsigned short, unsigned short>(const std::string& label, VulkanContext& context,
                                                           const std::string& source) {
    return buildShaderModule(context, source, ShaderDialect::GlslHalf);
}

VkShaderModule buildHlslShader(const std::string& label, VulkanContext& context, const std::string& source) {
    return buildShaderModule(context, source, ShaderDialect::Hlsl);
}

// Only VK_SUCCESS passes. Positive status codes such as VK_INCOMPLETE throw too, so calls that may
// return them need their own handling first.
void error_check(VkResult result, const char* file, int line) {
    if (result == VK_SUCCESS)
        return;
    const std::string message =
        "Vulkan Error (" + std::string(file) + ":" + std::to_string(line) + "): " + std::to_string(int(result));
    // Separate type so that callers can tell exhausted memory from other failures:
    // VK_ERROR_OUT_OF_DEVICE_MEMORY, for example, ends the message with -2 and is thrown here.
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
        result == VK_ERROR_OUT_OF_POOL_MEMORY)
        throw Util::Exceptions::TovraMemoryInsufficient(message.c_str());
    throw Util::Exceptions::TovraDnnError(message);
}

// The returned buffer is still recording; the caller adds its commands and must end it before
// submission.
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
    // Allows the same recorded buffer to be submitted again while an earlier submission is still
    // pending.
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    error_check(vkd.vkBeginCommandBuffer(cmd, &beginInfo), SOURCE, __LINE__);
    // Orders execution after earlier work on the queue but carries no memory barrier, so shader
    // writes still need one, such as writeToReadBarrier, to become visible to later reads.
    if (sequential)
        vkd.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, 0,
                                 nullptr, 0, nullptr, 0, nullptr);
    return cmd;
}

// Creates only the buffer object; memory must be bound to it before use. The range test comes
// first because adding 15 to a larger size would wrap around to a tiny buffer.
void setup_vk_buffer(VkBuffer& buffer, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage) {
    auto resource = VulkanResource::instance();
    const uint32_t family = 0;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan forbids empty buffers: an empty request gets the smallest one.
    if (size > ~VkDeviceSize(0) - 15)
        throw Util::Exceptions::TovraMemoryInsufficient("Vulkan. Buffer size out of range.");
    // Adding 15 and clearing the low four bits rounds up: 20 becomes 35, then 32, while 16 stays
    // 16.
    info.size = size == 0 ? 16 : (size + 15) & ~VkDeviceSize(15);
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Vulkan ignores the family list in exclusive mode; it would matter only for concurrent
    // sharing.
    info.queueFamilyIndexCount = 1;
    info.pQueueFamilyIndices = &family;
    error_check(resource->dispatch().vkCreateBuffer(device, &info, nullptr, &buffer), SOURCE, __LINE__);
}

void setup_vk_descriptor_set_layout(VkDescriptorSetLayout& layout, VkDevice device, uint32_t count,
                                    VkDescriptorType type, uint32_t first) {
    auto resource = VulkanResource::instance();
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (uint32_t i = 0; i < count; ++i) {
        // With first 3 and count 2 the bindings are 3 and 4; these numbers must match those in the
        // shader text.
        bindings[i].binding = first + i;
        bindings[i].descriptorType = type;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = count;
    info.pBindings = count ? bindings.data() : nullptr;
    error_check(resource->dispatch().vkCreateDescriptorSetLayout(device, &info, nullptr, &layout), SOURCE, __LINE__);
}

// The pool is created without flags, so its set cannot be freed alone and goes when the pool is
// reset or destroyed. Vulkan requires count to be above zero.
void setup_vk_descriptor_pool(VkDescriptorPool& pool, VkDevice device, uint32_t count) {
    auto resource = VulkanResource::instance();
    VkDescriptorPoolSize size{};
    size.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    size.descriptorCount = count;
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = 1;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    error_check(resource->dispatch().vkCreateDescriptorPool(device, &info, nullptr, &pool), SOURCE, __LINE__);
}

// Takes the one set the pool has room for. The layout may not ask for more storage buffers than
// the pool was given, and the descriptors must be written, as SetWrites does, before a dispatch
// uses them.
void setup_vk_descriptor_set(VkDescriptorSet& set, VkDevice device, VkDescriptorPool pool,
                             VkDescriptorSetLayout layout) {
    auto resource = VulkanResource::instance();
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = pool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    error_check(resource->dispatch().vkAllocateDescriptorSets(device, &info, &set), SOURCE, __LINE__);
}

void setup_vk_pipeline_layout(VkPipelineLayout& pipelineLayout, VkDevice device, VkDescriptorSetLayout layout) {
    auto resource = VulkanResource::instance();
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // The single layout becomes set 0, the index at which bindAndDispatch binds its descriptor
    // set.
    info.setLayoutCount = 1;
    info.pSetLayouts = &layout;
    error_check(resource->dispatch().vkCreatePipelineLayout(device, &info, nullptr, &pipelineLayout), SOURCE,
                __LINE__);
}

// The shader's bindings must agree with the pipeline layout. The module and the specialization
// data are read during creation only, so the finished pipeline does not depend on them.
void setup_vk_compute_pipeline(VkPipeline& pipeline, VkDevice device, VkPipelineCache cache, VkShaderModule shader,
                               VkPipelineLayout pipelineLayout, const VkSpecializationInfo* specialization) {
    auto resource = VulkanResource::instance();
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = shader;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = specialization;
    info.layout = pipelineLayout;
    info.basePipelineHandle = VK_NULL_HANDLE;
    info.basePipelineIndex = 0;
    error_check(resource->dispatch().vkCreateComputePipelines(device, cache, 1, &info, nullptr, &pipeline), SOURCE,
                __LINE__);
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
