/*
 * Keeps the books of the Vulkan back-end: three sets hold the strong references to buffers,
 * memories and layer handles, and callers get weak ones that expire once the entry is erased.
 * Loads, dumps, copies and reshapes first pass through lockMemory, which turns a weak reference
 * into an object this module owns. A recorded layer handle is registered by addHandle, which saves
 * the destination's state, and submitHandle restores that state before queueing the commands. A
 * dying handle passes its Vulkan objects to release lists in the shared context, under a mutex.
 */
#include "dnn/vulkan/VulkanModule.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "api/tovra.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

constexpr const char* kSource = "library/dnn/vulkan/VulkanModule";

}  // namespace

template <class T>
void Handle<T>::storeDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst) {
    dstPacked = dst->isPacked();
    dstAccessState = static_cast<int>(dst->getAccessState());
    dstStageState = static_cast<int>(dst->getStageState());
}

template <class T>
void Handle<T>::loadDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst) {
    // Nothing is requested when the current copy, access and stage all match what recording left;
    // one differing field is enough to ask for the buffer again.
    if (dst->isPacked() == dstPacked && static_cast<int>(dst->getAccessState()) == dstAccessState &&
        static_cast<int>(dst->getStageState()) == dstStageState)
        return;
    const auto access = static_cast<VkAccessFlagBits>(dstAccessState);
    const auto stage = static_cast<VkPipelineStageFlagBits>(dstStageState);
    // The recorded commands are bound to one of the two copies, so the request must be for that
    // same copy, not the one in use now.
    if (dstPacked)
        dst->getPackedOutputBuffer(access, stage);
    else
        dst->getOutputBuffer(access, stage);
}

// Takes over every object passed in except the shader module. The context is kept by reference and
// used again in the destructor, so it must outlive the handle.
template <class T>
VulkanHandle<T>::VulkanHandle(VkShaderModule shaderModule, VkDescriptorPool descriptorPool,
                              VkDescriptorSetLayout descriptorSetLayout, VkDescriptorSet descriptorSet,
                              VkPipelineLayout pipelineLayout, VkPipeline pipeline, VkCommandBuffer commandBuffer,
                              bool transientPool, VulkanContext& context)
    : shaderModule(shaderModule),
      descriptorPool(descriptorPool),
      descriptorSetLayout(descriptorSetLayout),
      descriptorSet(descriptorSet),
      pipelineLayout(pipelineLayout),
      pipeline(pipeline),
      commandBuffer(commandBuffer),
      transientPool(transientPool),
      context(context) {}

template <class T>
VulkanHandle<T>::~VulkanHandle() {
    // The lock ends with this body, before the member laterPasses is destroyed. Later passes freed
    // there can therefore take the same mutex in their own destructors without deadlock.
    std::lock_guard<std::mutex> lock(context.releaseMutex);
    // A command buffer has to be freed to the pool it came from, so transientPool selects the
    // list. Null objects are skipped throughout, which allows a partly filled handle.
    if (commandBuffer != VK_NULL_HANDLE)
        (transientPool ? context.releaseTransientCommandBuffers : context.releaseCommandBuffers)
            .push_back(commandBuffer);
    if (pipeline != VK_NULL_HANDLE)
        context.releasePipelines.push_back(pipeline);
    if (pipelineLayout != VK_NULL_HANDLE)
        context.releasePipelineLayouts.push_back(pipelineLayout);
    if (descriptorSetLayout != VK_NULL_HANDLE)
        context.releaseDescriptorSetLayouts.push_back(descriptorSetLayout);
    // The descriptor set goes with its pool.
    if (descriptorPool != VK_NULL_HANDLE)
        context.releaseDescriptorPools.push_back(descriptorPool);
}

template <class T>
VulkanModule<T>::VulkanModule(const std::shared_ptr<_DnnAcceleratorSpec>& spec, VkPhysicalDevice physicalDevice,
                              VkDevice device, VkQueue queue)
    : DnnAcceleratorModuleImpl(spec), context(physicalDevice, device, queue) {}

template <class T>
VulkanModule<T>::~VulkanModule() {
    // The wait comes first because submitted commands may still use what is freed below. An
    // exception leaving a destructor would end the process, hence the catch.
    try {
        context.queueThread->clean();
    } catch (const std::exception&) {
        // A queue failure stored earlier; the teardown still frees everything.
    }
    buffers.clear();
    handles.clear();
    memories.clear();
}

template <class T>
DnnBufferAllocType VulkanModule<T>::getBufferAllocType(unsigned index) {
    // Index 0 is the one valid type, in step with getNumberOfBufferTypes, which returns 1.
    if (index != 0)
        throw Util::Exceptions::TovraInternalLogicError("Unexpected buffer type.");
    return DNN_BUFFER_ALLOC_BY_LENGTH;
}

template <class T>
DnnBufferReuseType VulkanModule<T>::getBufferReuseType(unsigned index) {
    if (index != 0)
        throw Util::Exceptions::TovraInternalLogicError("Unexpected buffer type.");
    return DNN_BUFFER_REUSE_BY_LENGTH;
}

template <class T>
BufferRef VulkanModule<T>::createBuffer(uint64_t bytes) {
    auto buffer = std::make_shared<VulkanBuffer>(context);
    buffer->allocate(bytes);
    // The set holds the lasting strong reference; without it the returned weak one would expire on
    // return. If allocate throws, nothing has been registered.
    buffers.insert(buffer);
    return buffer;
}

template <class T>
BufferRef VulkanModule<T>::createBuffer(const _DnnShape&) {
    throw Util::Exceptions::TovraInternalLogicError("Unsupported buffer allocation.");
}

template <class T>
void VulkanModule<T>::destroyBuffer(BufferRef buffer) {
    // An expired reference, or a buffer this module does not own, is ignored without an error. The
    // local strong reference keeps the buffer alive until the function returns, past the erase.
    std::shared_ptr<DnnBufferInterface> locked = buffer.lock();
    if (!locked)
        return;
    auto found = std::find_if(buffers.begin(), buffers.end(), [&](const std::shared_ptr<VulkanBuffer>& b) {
        return static_cast<DnnBufferInterface*>(b.get()) == locked.get();
    });
    if (found != buffers.end())
        buffers.erase(found);
}

template <class T>
MemoryRef VulkanModule<T>::createMemoryFromBuffer(BufferRef buffer, const _DnnShape& shape) {
    std::shared_ptr<DnnBufferInterface> locked = buffer.lock();
    // The set is keyed by VulkanBuffer pointers while the caller holds an interface pointer, so
    // the search compares addresses as the interface type. An empty reference matches nothing and
    // throws below.
    auto found = std::find_if(buffers.begin(), buffers.end(), [&](const std::shared_ptr<VulkanBuffer>& b) {
        return locked && static_cast<DnnBufferInterface*>(b.get()) == locked.get();
    });
    if (found == buffers.end())
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid buffer reference.");
    // The memory's plain copy is the start of the buffer: it must fit.
    const uint64_t bytes = static_cast<uint64_t>(shape.x) * shape.y * shape.z * shape.w * sizeof(T);
    // For example, a 1 x 3 x 224 x 224 float shape needs 150528 * 4 = 602112 bytes; a buffer of
    // exactly that size is accepted.
    if (bytes > (*found)->size)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Buffer too small for the memory.");
    auto memory = std::make_shared<VulkanMemory<T>>(shape, **found, context);
    memories.insert(memory);
    return memory;
}

template <class T>
MemoryRef VulkanModule<T>::createMemory(_DnnShape shape) {
    auto memory = std::make_shared<VulkanMemory<T>>(shape, context);
    memories.insert(memory);
    return memory;
}

template <class T>
void VulkanModule<T>::destroyMemory(MemoryRef memory) {
    auto locked = std::dynamic_pointer_cast<VulkanMemory<T>>(memory.lock());
    if (locked)
        memories.erase(locked);
}

template <class T>
std::shared_ptr<VulkanMemory<T>> VulkanModule<T>::lockMemory(const MemoryRef& memory) const {
    // The cast gives null for an expired reference or a memory of another element type. The set
    // lookup then catches one that is still alive but belongs to another module or was already
    // destroyed here.
    auto locked = std::dynamic_pointer_cast<VulkanMemory<T>>(memory.lock());
    if (!locked || memories.count(locked) == 0)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid memory reference.");
    return locked;
}

template <class T>
void VulkanModule<T>::loadMemory(MemoryRef dst, const float* src, unsigned) {
    lockMemory(dst)->load(src);
}

template <class T>
void VulkanModule<T>::dumpMemory(float* dst, MemoryRef src, unsigned) {
    lockMemory(src)->dump(dst);
}

namespace {
constexpr int INTEROP_VULKAN = 21;
}  // namespace

template <class T>
void VulkanModule<T>::loadMemory(MemoryRef dst, TOVRAGraphicsInteropDesc* desc) {
    // A null or differently typed descriptor returns before the memory reference is checked, so an
    // invalid reference raises no error in that case.
    if (desc != nullptr && desc->type == INTEROP_VULKAN)
        lockMemory(dst)->load(desc);
}

template <class T>
void VulkanModule<T>::dumpMemory(TOVRAGraphicsInteropDesc* desc, MemoryRef src) {
    if (desc != nullptr && desc->type == INTEROP_VULKAN)
        lockMemory(src)->dump(desc);
}

template <class T>
void VulkanModule<T>::copyMemory(MemoryRef dst, MemoryRef src) {
    // Both references are resolved before the copy, so a bad one throws with neither tensor
    // touched, and both stay alive during the call.
    auto to = lockMemory(dst);
    auto from = lockMemory(src);
    to->copy(*from);
}

template <class T>
void VulkanModule<T>::updateMemoryShape(MemoryRef memory, _DnnShape shape, bool) {
    auto locked = lockMemory(memory);
    const uint64_t count = static_cast<uint64_t>(shape.x) * shape.y * shape.z * shape.w;
    // The count stays in 64 bits so that it cannot wrap into a match: 2^32 + 6 elements do not
    // pass for a memory of 6. A reshape may rearrange the dimensions but not change their product.
    if (count != static_cast<uint32_t>(locked->getMemoryLength()))
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Memory size mismatch.");
    // Must be read before setMemoryShape, which may replace the packed buffer; the old value is
    // what the handles' boundBuffers are searched for. With no packed copy, or an unchanged one,
    // every handle stays valid.
    const VkBuffer packed = locked->packedData.buffer;
    locked->setMemoryShape(shape);
    if (packed == VK_NULL_HANDLE || locked->packedData.buffer == packed)
        return;
    // The old packed copy is freed at the next idle point: no handle may
    // submit commands that use it after that.
    for (auto it = handles.begin(); it != handles.end();) {
        const std::vector<VkBuffer>& bound = (*it)->boundBuffers;
        // Erasing drops the module's strong reference, so the core's weak one expires. The
        // iterator continues from the value erase returns, since the erased one is no longer
        // usable.
        if (std::find(bound.begin(), bound.end(), packed) != bound.end())
            it = handles.erase(it);
        else
            ++it;
    }
}

template <class T>
bool VulkanModule<T>::isAllocatable(_DnnShape shape, bool) {
    return VulkanMemory<T>::holds(shape);
}

template <class T>
_DnnShape VulkanModule<T>::getMemoryShape(MemoryRef memory) {
    return lockMemory(memory)->getMemoryShape();
}

template <class T>
unsigned VulkanModule<T>::getMemoryLen(MemoryRef memory) {
    return static_cast<unsigned>(lockMemory(memory)->getMemoryLength());
}

template <class T>
void VulkanModule<T>::destroyHandle(HandleRef handle) {
    auto locked = std::dynamic_pointer_cast<Handle<T>>(handle.lock());
    if (locked)
        handles.erase(locked);
}

template <class T>
void VulkanModule<T>::release() {
    if (!memories.empty())
        std::printf("[WARN] %s@%s : There are not destoried memories.\n", kSource, "release");
    if (!handles.empty())
        std::printf("[WARN] %s@%s : There are not destoried handles.\n", kSource, "release");
    std::fflush(stdout);
}

template <class T>
bool VulkanModule<T>::isBufferLargerThanMaxStorageBufferRange(const std::list<unsigned>& counts,
                                                               const VkPhysicalDeviceProperties& properties) {
    // On the vendor tested here, 70000000 floats take 280000000 bytes, above the cap of 268435456,
    // and give true; as many unsigned shorts take 140000000 and fit if the device's own limit
    // allows. A size equal to the limit passes, and an empty list gives false.
    uint64_t limit = properties.limits.maxStorageBufferRange;
    if (properties.vendorID == 0x5143)
        limit = std::min<uint64_t>(limit, 0x10000000);
    uint64_t largest = 0;
    for (unsigned count : counts)
        largest = std::max<uint64_t>(largest, count);
    return largest * sizeof(T) > limit;
}

template <class T>
bool VulkanModule<T>::isBufferLargerThanMaxStorageBufferRange(const std::list<unsigned>& counts) const {
    return isBufferLargerThanMaxStorageBufferRange(counts, context.properties.properties);
}

template <class T>
HandleRef VulkanModule<T>::addHandle(const std::shared_ptr<Handle<T>>& handle,
                                     const std::shared_ptr<VulkanMemory<T>>& dst) {
    handles.insert(handle);
    // Call only after recording has finished, since the snapshot is taken from the destination as
    // it stands now.
    handle->storeDstMemoryStatus(dst);
    return handle;
}

template <class T>
void VulkanModule<T>::submitHandle(Handle<T>& handle, const std::shared_ptr<VulkanMemory<T>>& dst,
                                   VkCommandBuffer commandBuffer) {
    handle.loadDstMemoryStatus(dst);
    // The profile flag is read at each run, so changing it also affects handles recorded earlier.
    context.queueThread->submit(commandBuffer, profileMode, false);
}

// These instantiate just the members whose definitions are visible at this point. A member defined
// in another source file needs its own instantiation there, and a further element type needs lines
// here and in the header.
template class Handle<float>;
template class Handle<unsigned short>;
template class VulkanHandle<float>;
template class VulkanHandle<unsigned short>;
template class VulkanModule<float>;
template class VulkanModule<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
