#include "dnn/vulkan/vulkan_layer_handle.h"

#include <utility>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

}  // namespace

std::string layerKernel(const std::string& buffers, const std::string& utilities, const std::string& body) {
    return "#version 450\n$EXTENSION$\n" + buffers + "layout(local_size_x = $WORK_GROUP_SIZE$) in;\n" + utilities +
           "void main()\n{\n"
           "#if $N$ > $GLOBAL_SIZE$\n"
           "    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u)\n"
           "#else\n"
           "    uint tid = gl_GlobalInvocationID.x;\n"
           "    if (tid < $N$u)\n"
           "#endif\n"
           "    {\n" +
           body + "    }\n}\n";
}

void fillLaunchMacros(std::string& text, uint64_t n, const WorkDispatch& dispatch) {
    replaceMacro(text, "$N$", std::to_string(n));
    replaceMacro(text, "$GLOBAL_SIZE$", std::to_string(dispatch.size * dispatch.count));
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(dispatch.size));
}

void fillShapeMacros(std::string& text, const _DnnShape& d, const _DnnShape& s) {
    replaceMacro(text, "$DST_X$", std::to_string(d.x));
    replaceMacro(text, "$DST_Y$", std::to_string(d.y));
    replaceMacro(text, "$DST_Z$", std::to_string(d.z));
    replaceMacro(text, "$SRC_X$", std::to_string(s.x));
    replaceMacro(text, "$SRC_Y$", std::to_string(s.y));
    replaceMacro(text, "$SRC_Z$", std::to_string(s.z));
}

void fillBlockMacros(std::string& text, const _DnnShape& d, const _DnnShape& s, const char* block, int blockSize) {
    fillShapeMacros(text, d, s);
    replaceMacro(text, block, std::to_string(blockSize));
}

template <class T>
std::shared_ptr<VulkanHandle<T>> makePassHandle(VulkanContext& context, VkShaderModule shader, uint32_t bindings,
                                                const VkSpecializationInfo* specialization) {
    auto handle = std::make_shared<VulkanHandle<T>>(shader, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                    VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, context);
    VkDevice device = context.device;
    setup_vk_descriptor_pool(handle->descriptorPool, device, bindings);
    setup_vk_descriptor_set_layout(handle->descriptorSetLayout, device, bindings, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
    setup_vk_descriptor_set(handle->descriptorSet, device, handle->descriptorPool, handle->descriptorSetLayout);
    setup_vk_pipeline_layout(handle->pipelineLayout, device, handle->descriptorSetLayout);
    setup_vk_compute_pipeline(handle->pipeline, device, context.pipelineCache, shader, handle->pipelineLayout,
                              specialization);
    return handle;
}

template <class T>
std::shared_ptr<VulkanMemory<T>> optionalMemory(const VulkanModule<T>& module, const MemoryRef& memory) {
    return memory.expired() ? nullptr : module.lockMemory(memory);
}

template <class T>
LayerRecording<T>::LayerRecording(VulkanModule<T>& module, bool sequentialBarrier)
    : module(module), context(module.getContext()), sequentialBarrier(sequentialBarrier) {}

template <class T>
void LayerRecording<T>::pass(VkShaderModule shader, uint32_t bindings, const VkSpecializationInfo* specialization) {
    if (passes.size() == 1 && passes[0]->pipeline == VK_NULL_HANDLE) {
        // The command buffer was begun first: its holder takes this pass.
        std::shared_ptr<VulkanHandle<T>> made = makePassHandle<T>(context, shader, bindings, specialization);
        std::swap(made->commandBuffer, passes[0]->commandBuffer);
        passes[0] = std::move(made);
    } else {
        passes.push_back(makePassHandle<T>(context, shader, bindings, specialization));
    }
    infos.assign(bindings, VkDescriptorBufferInfo{});
    writes.assign(bindings, VkWriteDescriptorSet{});
}

template <class T>
VkCommandBuffer LayerRecording<T>::commands() {
    if (cmd != VK_NULL_HANDLE)
        return cmd;
    if (passes.empty())
        passes.push_back(std::make_shared<VulkanHandle<T>>(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                           VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                           VK_NULL_HANDLE, false, context));
    pool = std::unique_lock<std::recursive_mutex>(context.commandPoolMutex);
    cmd = beginCommandBuffer(context.device, context.commandPool, sequentialBarrier && module.isSequentialMode());
    passes[0]->commandBuffer = cmd;
    return cmd;
}

template <class T>
VkBuffer LayerRecording<T>::read(VulkanMemory<T>& memory, bool packed) {
    VkCommandBuffer c = commands();
    return packed ? memory.getPackedInputBuffer(c, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                false)
                  : memory.getInputBuffer(c, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
}

template <class T>
VkBuffer LayerRecording<T>::write(VulkanMemory<T>& memory, bool packed) {
    VkCommandBuffer c = commands();
    const VkBuffer buffer =
        packed ? memory.getPackedOutputBuffer(c, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT)
               : memory.getOutputBuffer(c, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    // The command buffer is replayed at every run, after whatever used the
    // destination since the recording (its own previous run among them):
    // the write and any read of it wait for all earlier work on it.
    VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.size = VK_WHOLE_SIZE;
    vkd().vkCmdPipelineBarrier(c, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                               nullptr, 1, &barrier, 0, nullptr);
    return buffer;
}

template <class T>
void LayerRecording<T>::bind(uint32_t binding, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize range) {
    infos[binding] = {buffer, offset, range};
    VkWriteDescriptorSet& w = writes[binding];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = passes.back()->descriptorSet;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &infos[binding];
}

template <class T>
void LayerRecording<T>::dispatch(uint32_t groups, uint32_t groupsY) {
    VkCommandBuffer c = commands();
    VulkanHandle<T>& h = *passes.back();
    vkd().vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    vkd().vkCmdBindPipeline(c, VK_PIPELINE_BIND_POINT_COMPUTE, h.pipeline);
    vkd().vkCmdBindDescriptorSets(c, VK_PIPELINE_BIND_POINT_COMPUTE, h.pipelineLayout, 0, 1, &h.descriptorSet, 0,
                                  nullptr);
    vkd().vkCmdDispatch(c, groups, groupsY, 1);
}

template <class T>
void LayerRecording<T>::transfer(const std::function<void(VkCommandBuffer)>& record) {
    record(commands());
}

template <class T>
std::vector<std::shared_ptr<VulkanHandle<T>>> LayerRecording<T>::end(const char* file, int line) {
    error_check(vkd().vkEndCommandBuffer(commands()), file, line);
    pool.unlock();
    states.keep();
    passes.front()->boundBuffers = states.used();
    return std::move(passes);
}

template <class T>
HandleRef LayerRecording<T>::finish(const char* file, int line, const std::shared_ptr<VulkanMemory<T>>& dst,
                                    std::vector<MemoryRef> memories) {
    std::vector<std::shared_ptr<VulkanHandle<T>>> made = end(file, line);
    std::shared_ptr<VulkanHandle<T>> first = made.front();
    first->laterPasses.assign(made.begin() + 1, made.end());
    first->memoryRefs = std::move(memories);
    return module.addHandle(first, dst);
}

template <class T>
HandleRef recordSinglePass(VulkanModule<T>& module, const std::string& text, uint64_t n,
                           const std::shared_ptr<VulkanMemory<T>>& dst, bool dstRead,
                           const std::vector<std::shared_ptr<VulkanMemory<T>>>& sources,
                           std::vector<MemoryRef> memories, const char* file, int line) {
    VulkanContext& context = module.getContext();
    const WorkDispatch launch = dispatchFor(context, n);
    std::string filled = text;
    fillLaunchMacros(filled, n, launch);
    VkShaderModule shader = buildShader<T, T>("", context, filled);
    LayerRecording<T> recording(module);
    recording.pass(shader, static_cast<uint32_t>(sources.size() + 1));
    if (dstRead)
        recording.read(*dst);
    const auto whole = [](const VulkanMemory<T>& m) {
        return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
    };
    recording.bind(0, recording.write(*dst), 0, whole(*dst));
    for (size_t i = 0; i < sources.size(); ++i)
        recording.bind(static_cast<uint32_t>(i + 1), recording.read(*sources[i]), 0, whole(*sources[i]));
    recording.dispatch(static_cast<uint32_t>(launch.count));
    return recording.finish(file, line, dst, std::move(memories));
}

template <class T>
void ConcatHandle<T>::storeDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst) {
    for (const auto& inner : innerHandles)
        inner->storeDstMemoryStatus(dst);
}

template <class T>
void ConcatHandle<T>::loadDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst) {
    for (const auto& inner : innerHandles)
        inner->loadDstMemoryStatus(dst);
}

template <class T>
VkCommandBuffer ConcatHandle<T>::recordedCommands() const {
    return innerHandles.empty() ? VK_NULL_HANDLE : innerHandles.front()->commandBuffer;
}

template <class T>
void VulkanModule<T>::runHandle(HandleRef handle) {
    std::shared_ptr<Handle<T>> locked = std::dynamic_pointer_cast<Handle<T>>(handle.lock());
    if (!locked || handles.count(locked) == 0 || locked->memoryRefs.empty() ||
        locked->recordedCommands() == VK_NULL_HANDLE)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    submitHandle(*locked, lockMemory(locked->memoryRefs.front()), locked->recordedCommands());
}

#define TOVRA_LAYER_HANDLE_TYPES(T)                                                                                  \
    template std::shared_ptr<VulkanHandle<T>> makePassHandle<T>(VulkanContext&, VkShaderModule, uint32_t,            \
                                                                const VkSpecializationInfo*);                        \
    template std::shared_ptr<VulkanMemory<T>> optionalMemory<T>(const VulkanModule<T>&, const MemoryRef&);          \
    template HandleRef recordSinglePass<T>(VulkanModule<T>&, const std::string&, uint64_t,                          \
                                           const std::shared_ptr<VulkanMemory<T>>&, bool,                            \
                                           const std::vector<std::shared_ptr<VulkanMemory<T>>>&,                     \
                                           std::vector<MemoryRef>, const char*, int);                                \
    template class LayerRecording<T>;                                                                                \
    template class ConcatHandle<T>;                                                                                  \
    template void VulkanModule<T>::runHandle(HandleRef);

TOVRA_LAYER_HANDLE_TYPES(float)
TOVRA_LAYER_HANDLE_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
