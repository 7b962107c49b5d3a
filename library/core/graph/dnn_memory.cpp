/*
 * Pairs a tensor shape with a weak handle to memory in an accelerator module, and moves data
 * between that memory and CPU tensors. Uploads go through set(), which reuses the memory while the
 * shape stays the same; load() copies it back. Reallocation, move assignment and destruction all
 * give memory up through release(). Where a destructor or move cannot throw, the error goes into a
 * process-wide counter and message guarded by one mutex.
 */
#include "core/graph/dnn_memory.h"

#include <mutex>

#include "util/exceptions.h"
#include "util/instance/tovra_instance.h"
#include "util/tensor/tensor.h"

namespace tovra {
namespace Util {

std::shared_ptr<dnn::DnnAcceleratorModule> DnnUtil::getDnn(std::weak_ptr<TovraInstance> instance) {
    std::shared_ptr<TovraInstance> locked = instance.lock();
    if (!locked || !locked->isDnnAcceleratorEnable())
        return nullptr;
    return locked->getDnnAccelerator().lock();
}

}  // namespace Util

namespace core {
namespace {
using Util::Exceptions::TovraDnnError;

// Built on the first call, which C++ makes thread-safe; guards both variables below.
std::mutex& releaseFailureMutex() {
    static std::mutex m;
    return m;
}
unsigned long releaseFailures = 0;
std::string lastReleaseMessage;
}  // namespace

void recordReleaseFailure(const std::string& message) {
    std::lock_guard<std::mutex> lock(releaseFailureMutex());
    ++releaseFailures;
    lastReleaseMessage = message;
}

unsigned long releaseFailureCount() {
    std::lock_guard<std::mutex> lock(releaseFailureMutex());
    return releaseFailures;
}

// Returns a copy made under the lock, so a later failure cannot change the string while the caller
// reads it.
std::string lastReleaseFailure() {
    std::lock_guard<std::mutex> lock(releaseFailureMutex());
    return lastReleaseMessage;
}

DnnMemory::DnnMemory() = default;

DnnMemory::DnnMemory(std::shared_ptr<dnn::DnnAcceleratorModule> m, const TensorUtil::Shape& s)
    : shape(s), module(m) {
    // Only allocates: updated stays false until set() or update() marks the contents current.
    memory = m->createMemory(s.toDnnShape());
}

DnnMemory::DnnMemory(std::shared_ptr<dnn::DnnAcceleratorModule> m, std::weak_ptr<dnn::DnnBufferInterface> buffer,
                     const TensorUtil::Shape& s)
    : shape(s), module(m) {
    memory = m->createMemoryFromBuffer(std::move(buffer), s.toDnnShape());
}

DnnMemory::DnnMemory(const Tensor& tensor) { set(tensor); }

DnnMemory::DnnMemory(DnnMemory&& other) noexcept
    : shape(std::move(other.shape)), memory(std::move(other.memory)), module(other.module), updated(other.updated) {
    // The source keeps its module but has no handle left, so its destructor destroys nothing.
    other.memory.reset();
    other.shape = TensorUtil::Shape();
    other.updated = false;
}

DnnMemory& DnnMemory::operator=(DnnMemory&& other) noexcept {
    if (this == &other)
        return *this;
    // An exception leaving a noexcept function would terminate the program. release() drops the
    // handle before it can throw, so the takeover below can go on.
    try {
        release();
    } catch (const Util::Exceptions::TovraException& e) {
        recordReleaseFailure(e.errorDetail());
    }
    shape = std::move(other.shape);
    memory = std::move(other.memory);
    module = other.module;
    updated = other.updated;
    other.memory.reset();
    other.shape = TensorUtil::Shape();
    other.updated = false;
    return *this;
}

DnnMemory::~DnnMemory() {
    try {
        release();
    } catch (const Util::Exceptions::TovraException& e) {
        recordReleaseFailure(e.errorDetail());
    } catch (const std::exception& e) {
        recordReleaseFailure(e.what());
    }
}

void DnnMemory::set(const Tensor& tensor) {
    std::shared_ptr<dnn::DnnAcceleratorModule> m = Util::DnnUtil::getDnn(tensor.instance);
    if (!m)
        throw TovraDnnError("Dnn Accelerator Unavailable.");
    // Compares whole shapes, not lengths: going from 2x3 to 3x2 reallocates although both hold 6
    // elements.
    if (shape != tensor.shape || memory.expired()) {
        release();
        memory = m->createMemory(tensor.shape.toDnnShape());
    }
    m->loadMemory(memory, tensor.data.get(), tensor.shape.len());
    shape = tensor.shape;
    updated = true;
    module = m;
}

void DnnMemory::load(Tensor& tensor) const {
    std::shared_ptr<dnn::DnnAcceleratorModule> m = module.lock();
    if (!m)
        throw TovraDnnError("Dnn Accelerator Unavailable.");
    // Only the length matters here: a 3x2 tensor with data receives a 2x3 memory without being
    // replaced, and is just reshaped.
    if (tensor.shape.len() != shape.len() || !tensor.data)
        tensor = Tensor(shape, tensor.instance);
    tensor.reshape(shape);
    m->dumpMemory(tensor.data.get(), memory, shape.len());
}

void DnnMemory::setDumpable() {
    std::shared_ptr<dnn::DnnAcceleratorModule> m = module.lock();
    if (!m)
        throw TovraDnnError("Dnn Accelerator Unavailable.");
    if (!m->isDefaultDumpable())
        m->setDumplable(memory);
}

void DnnMemory::release() {
    if (!memory.expired()) {
        if (std::shared_ptr<dnn::DnnAcceleratorModule> m = module.lock()) {
            std::weak_ptr<dnn::DnnMemoryInterface> handle = memory;
            // Cleared before the module call, so if destroyMemory throws, a second release() does
            // not destroy the same handle again.
            memory.reset();
            updated = false;
            m->destroyMemory(handle);
            return;
        }
    }
    // Reached when the memory or its module is already gone: only local state is left to clear.
    memory.reset();
    updated = false;
}

DnnMemory& DnnMemory::empty() {
    static DnnMemory instance;
    return instance;
}

}  // namespace core
}  // namespace tovra
