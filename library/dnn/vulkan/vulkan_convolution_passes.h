// Small pieces the convolution sources share: macro filling, descriptor
// writes of one set, buffer barriers and the scratch views.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanResource.h"
#include "dnn/vulkan/vulkan_common.h"

namespace tovra {
namespace dnn {
namespace vulkan {

inline const vk::DispatchLoaderDynamic& convolutionDispatch() { return VulkanResource::instance()->dispatch(); }

inline void fillMacro(std::string& text, const char* macro, uint64_t value) {
    replaceMacro(text, macro, std::to_string(value));
}

inline uint32_t ceilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// The switches and bindings of the kernels on plain tensors: destination,
// source, weight, optional bias, then the fused activation's.
constexpr const char* CONVOLUTION_PLAIN_BINDINGS = R"(#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding=2) readonly buffer Weight { $FLOAT$ data[]; } weight;
#if HAS_BIAS
layout(std430, binding=3) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
$ACTIVATION_LAYOUTS$
)";

// Bindings 2 and 3 of the kernels that read the weight as four-element
// vectors when the switch is set and an optional bias, then the fused
// activation's.
inline std::string weightBiasBindings(const std::string& vectorSwitch) {
    return "#if " + vectorSwitch +
           "\nlayout(std430, binding=2) readonly buffer Weight { $FLOAT4$ data[]; } weight;\n#else\n"
           "layout(std430, binding=2) readonly buffer Weight { $FLOAT$ data[]; } weight;\n#endif\n#if HAS_BIAS\n"
           "layout(std430, binding=3) readonly buffer Bias { $FLOAT$ data[]; } bias;\n#endif\n"
           "$ACTIVATION_LAYOUTS$\n";
}

// The main() of a kernel whose items are tid < $N$: one per invocation, or a
// loop in steps of $GLOBAL_SIZE$ when the dispatch has fewer invocations.
inline std::string gridStrideMain(const std::string& item, const std::string& tid = "tid") {
    return "void main() {\n#if $N$ > $GLOBAL_SIZE$\n    for (uint " + tid + " = gl_GlobalInvocationID.x; " + tid +
           " < $N$u; " + tid + " += $GLOBAL_SIZE$u)\n        " + item + "(" + tid + ");\n#else\n" +
           "    if (gl_GlobalInvocationID.x < $N$u)\n        " + item + "(gl_GlobalInvocationID.x);\n#endif\n}\n";
}

// The descriptor writes of one set of count storage buffers; the vectors
// are what the activation wrapper fills behind the layer's own bindings.
struct SetWrites {
    SetWrites(VkDescriptorSet set, uint32_t count) : set(set), infos(count), writes(count) {}
    void bind(uint32_t binding, VkBuffer buffer, VkDeviceSize range) {
        infos[binding] = {buffer, 0, range};
        VkWriteDescriptorSet& w = writes[binding];
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &infos[binding];
    }
    void update(VkDevice device) {
        convolutionDispatch().vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0,
                                                     nullptr);
    }
    VkDescriptorSet set;
    std::vector<VkDescriptorBufferInfo> infos;
    std::vector<VkWriteDescriptorSet> writes;
};

// Shader writes of the buffers made visible to the shader accesses after
// them (reads, or reads and writes).
inline void writeToReadBarrier(VkCommandBuffer cmd, const std::vector<VkBuffer>& buffers,
                               VkAccessFlags dstAccess = VK_ACCESS_SHADER_READ_BIT) {
    std::vector<VkBufferMemoryBarrier> barriers(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
        VkBufferMemoryBarrier& b = barriers[i];
        b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        b.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        b.dstAccessMask = dstAccess;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.buffer = buffers[i];
        b.offset = 0;
        b.size = VK_WHOLE_SIZE;
    }
    convolutionDispatch().vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr,
                                               static_cast<uint32_t>(barriers.size()), barriers.data(), 0, nullptr);
}

inline void bindAndDispatch(VkCommandBuffer cmd, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
                            uint32_t x, uint32_t y, uint32_t z) {
    const auto& vkd = convolutionDispatch();
    vkd.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkd.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    vkd.vkCmdDispatch(cmd, x, y, z);
}

// Views placed back to back in the scratch memory, each at an offset
// rounded up to its own alignment.
struct ScratchLayout {
    std::vector<VkDeviceSize> offsets;
    VkDeviceSize total = 0;
    uint32_t memoryTypeBits = ~0u;
    void add(const VkMemoryRequirements& r) {
        const VkDeviceSize alignment = r.alignment == 0 ? 1 : r.alignment;
        const VkDeviceSize offset = (total + alignment - 1) / alignment * alignment;
        offsets.push_back(offset);
        total = offset + r.size;
        memoryTypeBits &= r.memoryTypeBits;
    }
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
