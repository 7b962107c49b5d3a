#include "dnn/vulkan/VulkanModule.h"

#include "dnn/vulkan/VulkanQueueThread.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw Util::Exceptions::TovraInternalLogicError(std::string("VulkanModule::") + operation + ": not built");
}

}  // namespace

template <class T>
VulkanModule<T>::VulkanModule(const std::shared_ptr<_DnnAcceleratorSpec>& spec, VkPhysicalDevice physicalDevice,
                              VkDevice device, VkQueue queue)
    : DnnAcceleratorModuleImpl(spec), context(physicalDevice, device, queue) {}

template <class T>
VulkanModule<T>::~VulkanModule() {
    try {
        context.queueThread->clean();
    } catch (const Util::Exceptions::TovraException&) {
        // A stored queue failure: the teardown goes on regardless.
    }
    buffers.clear();
}

template <class T>
DnnBufferAllocType VulkanModule<T>::getBufferAllocType(unsigned index) {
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
BufferRef VulkanModule<T>::createBuffer(unsigned long bytes) {
    auto buffer = std::make_shared<VulkanBuffer>(context);
    buffer->allocate(bytes);
    buffers.insert(buffer);
    return buffer;
}

template <class T>
BufferRef VulkanModule<T>::createBuffer(const _DnnShape&) {
    throw Util::Exceptions::TovraInternalLogicError("Unsupported buffer allocation.");
}

template <class T>
void VulkanModule<T>::destroyBuffer(BufferRef buffer) {
    auto locked = buffer.lock();
    if (!locked)
        return;
    buffers.erase(std::shared_ptr<VulkanBuffer>(locked, static_cast<VulkanBuffer*>(locked.get())));
}

template <class T>
MemoryRef VulkanModule<T>::createMemoryFromBuffer(BufferRef, const _DnnShape&) {
    notBuilt("createMemoryFromBuffer");
}

template <class T>
MemoryRef VulkanModule<T>::createMemory(_DnnShape) {
    notBuilt("createMemory");
}

template <class T>
void VulkanModule<T>::destroyMemory(MemoryRef) {}

template <class T>
void VulkanModule<T>::loadMemory(MemoryRef, const float*, unsigned) {
    notBuilt("loadMemory");
}

template <class T>
void VulkanModule<T>::dumpMemory(float*, MemoryRef, unsigned) {
    notBuilt("dumpMemory");
}

template <class T>
void VulkanModule<T>::copyMemory(MemoryRef, MemoryRef) {
    notBuilt("copyMemory");
}

template <class T>
void VulkanModule<T>::updateMemoryShape(MemoryRef, _DnnShape, bool) {
    notBuilt("updateMemoryShape");
}

template <class T>
_DnnShape VulkanModule<T>::getMemoryShape(MemoryRef) {
    notBuilt("getMemoryShape");
}

template <class T>
unsigned VulkanModule<T>::getMemoryLen(MemoryRef) {
    notBuilt("getMemoryLen");
}

template <class T>
void VulkanModule<T>::destroyHandle(HandleRef) {}

template <class T>
void VulkanModule<T>::release() {}

template class VulkanModule<float>;
template class VulkanModule<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
