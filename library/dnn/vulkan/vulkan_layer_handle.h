// The recipe every layer operation of the module follows: a template filled
// with the layer's sizes, one compute pipeline per pass with one storage
// buffer per binding, one command buffer recorded once with the barriers,
// bindings and dispatches of all passes, kept by the first pass's handle and
// resubmitted at every run.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// The shared form of the layer templates: "$EXTENSION$", the buffer blocks,
// the work-group size, the utilities, then main(), which runs body for every
// element index tid below "$N$" (looping when the groups do not cover it).
std::string layerKernel(const std::string& buffers, const std::string& utilities, const std::string& body);

// Fills "$N$", "$GLOBAL_SIZE$" and "$WORK_GROUP_SIZE$" for a pass over n items.
void fillLaunchMacros(std::string& text, uint64_t n, const WorkDispatch& dispatch);

// A handle with the pipeline objects of one pass of bindings storage
// buffers. It is made empty first, so that a failure part-way releases what
// was made.
template <class T>
std::shared_ptr<VulkanHandle<T>> makePassHandle(VulkanContext& context, VkShaderModule shader, uint32_t bindings,
                                                const VkSpecializationInfo* specialization = nullptr);

// The live memory behind an optional reference, or null for an empty or
// expired one.
template <class T>
std::shared_ptr<VulkanMemory<T>> optionalMemory(const VulkanModule<T>& module, const MemoryRef& memory);

// Records the passes of one layer handle into one command buffer. Until the
// handle is registered, dropping the recording releases everything it made
// and gives the tensors back the copy states they had before it.
template <class T>
class LayerRecording {
public:
    // sequentialBarrier false: the command buffer never starts with the
    // sequential mode's barrier.
    explicit LayerRecording(VulkanModule<T>& module, bool sequentialBarrier = true);

    // Starts the next pass: its pipeline objects for the built shader.
    void pass(VkShaderModule shader, uint32_t bindings, const VkSpecializationInfo* specialization = nullptr);
    // The command buffer, begun on first use and held by the first pass's
    // handle from then on.
    VkCommandBuffer commands();

    // Buffers for the current pass, each recording what the access needs: a
    // read its barrier or layout conversion; a write its dependency on the
    // copy's earlier reads and write.
    VkBuffer read(VulkanMemory<T>& memory, bool packed = false);
    VkBuffer write(VulkanMemory<T>& memory, bool packed = false);
    // Binding of the current pass, offset and range in bytes.
    void bind(uint32_t binding, VkBuffer buffer, VkDeviceSize offset, VkDeviceSize range);
    std::vector<VkDescriptorBufferInfo>& bufferInfos() { return infos; }
    std::vector<VkWriteDescriptorSet>& descriptorWrites() { return writes; }
    VulkanHandle<T>& current() { return *passes.back(); }
    // Writes the current pass's descriptors and records bind and dispatch.
    void dispatch(uint32_t groups, uint32_t groupsY = 1);
    // Records a command of its own (a buffer copy) in place of a dispatch.
    void transfer(const std::function<void(VkCommandBuffer)>& record);

    // Ends the recording (its failure reported at file:line) and gives the
    // passes, the first one holding the command buffer and the list of the
    // tensor buffers its commands use.
    std::vector<std::shared_ptr<VulkanHandle<T>>> end(const char* file, int line);
    // Ends and registers the first pass's handle, which owns the others,
    // with the memory list (destination first, empty entries kept).
    HandleRef finish(const char* file, int line, const std::shared_ptr<VulkanMemory<T>>& dst,
                     std::vector<MemoryRef> memories);

private:
    CopyStateGuard<T> states;
    VulkanModule<T>& module;
    VulkanContext& context;
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes;
    std::vector<VkDescriptorBufferInfo> infos;
    std::vector<VkWriteDescriptorSet> writes;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    bool sequentialBarrier;
    // The general pool, held from the allocation of the command buffer to
    // its end: the worker frees into that pool.
    std::unique_lock<std::recursive_mutex> pool;
};

// The destination's and the source's x, y and z sizes into "$DST_X$" ...
// "$SRC_Z$".
void fillShapeMacros(std::string& text, const _DnnShape& d, const _DnnShape& s);

// The sizes of the space-to-depth and depth-to-space kernels in their
// filling order, then the block size into the macro block.
void fillBlockMacros(std::string& text, const _DnnShape& d, const _DnnShape& s, const char* block, int blockSize);

// The whole recipe for a single-pass layer: binding 0 the destination's
// plain copy (read first when the pass also reads it), then each source's
// plain copy, every one bound whole; dispatch over n items.
template <class T>
HandleRef recordSinglePass(VulkanModule<T>& module, const std::string& text, uint64_t n,
                           const std::shared_ptr<VulkanMemory<T>>& dst, bool dstRead,
                           const std::vector<std::shared_ptr<VulkanMemory<T>>>& sources,
                           std::vector<MemoryRef> memories, const char* file, int line);

// Several passes into one destination, in one command buffer; the inner
// handles carry the destination status, the first one the command buffer.
template <class T>
class ConcatHandle : public Handle<T> {
public:
    explicit ConcatHandle(VulkanContext& context) : context(context) {}
    ~ConcatHandle() override = default;
    void storeDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst) override;
    void loadDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst) override;
    VkCommandBuffer recordedCommands() const override;

    std::vector<std::shared_ptr<VulkanHandle<T>>> innerHandles;
    VulkanContext& context;
};

extern template class LayerRecording<float>;
extern template class LayerRecording<unsigned short>;
extern template class ConcatHandle<float>;
extern template class ConcatHandle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
