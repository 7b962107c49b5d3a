// The accelerator-module interface as the module registries use it.
#pragma once

#if __has_include("dnn/dnn_accelerator_module.h")
#include "dnn/dnn_accelerator_module.h"
#else
// Until the full interface is in the tree: the device record and the leading
// slots of the module object, the only ones the registries and the instance
// call. Their order is that of the full interface.
#include <memory>

struct _DnnAcceleratorSpec {
    const char* id;
    // Bit value 2: tensors are stored as 16-bit half floats.
    int flags;
    const char* name;
};

struct TOVRAGraphicsInteropDesc;

namespace tovra {
namespace dnn {

constexpr int DNN_ACCELERATOR_SPEC_FLAG_FP16 = 2;

class DnnAcceleratorModule {
public:
    virtual ~DnnAcceleratorModule() = default;
    virtual std::weak_ptr<_DnnAcceleratorSpec> getCurrentAcceleratorSpec() = 0;
    virtual void setProfileMode(bool on) = 0;
    virtual void setSequentialMode(bool on) = 0;
};

}  // namespace dnn
}  // namespace tovra
#endif
