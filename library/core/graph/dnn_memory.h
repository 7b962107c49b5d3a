// The core's handle on one tensor that lives in an accelerator module. The
// module owns the memory object; this pairs its weak handle with the shape,
// the module that made it and whether the accelerator copy is current.
#pragma once

#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "util/tensor/shape.h"

namespace tovra {
class Tensor;
class TovraInstance;

namespace Util {
class DnnUtil {
public:
    // The accelerator module of the instance, or empty when the instance is
    // gone, uses no accelerator or its module has gone. Never fails.
    static std::shared_ptr<dnn::DnnAcceleratorModule> getDnn(std::weak_ptr<TovraInstance> instance);
};
}  // namespace Util

namespace core {

// Module failures inside destructors cannot be thrown; they are counted and
// the last message kept, so that tests and logs can see them.
void recordReleaseFailure(const std::string& message);
unsigned long releaseFailureCount();
std::string lastReleaseFailure();

class DnnMemory {
public:
    DnnMemory();
    DnnMemory(std::shared_ptr<dnn::DnnAcceleratorModule> module, const TensorUtil::Shape& shape);
    DnnMemory(std::shared_ptr<dnn::DnnAcceleratorModule> module, std::weak_ptr<dnn::DnnBufferInterface> buffer,
              const TensorUtil::Shape& shape);
    explicit DnnMemory(const Tensor& tensor);
    DnnMemory(DnnMemory&& other) noexcept;
    DnnMemory& operator=(DnnMemory&& other) noexcept;
    DnnMemory(const DnnMemory&) = delete;
    DnnMemory& operator=(const DnnMemory&) = delete;
    virtual ~DnnMemory();

    void set(const Tensor& tensor);
    void load(Tensor& tensor) const;
    void update() { updated = true; }
    void setDumpable();
    void release();

    static DnnMemory& empty();

    TensorUtil::Shape shape;
    std::weak_ptr<dnn::DnnMemoryInterface> memory;
    std::weak_ptr<dnn::DnnAcceleratorModule> module;
    bool updated = false;
};

}  // namespace core
}  // namespace tovra
