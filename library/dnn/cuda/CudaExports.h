// The nine C entry points through which the core reaches the CUDA module.
// None returns a status: results travel through the pointer arguments.
#pragma once

#include "dnn/dnn_accelerator_module.h"

#define TOVRA_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

TOVRA_CUDA_EXPORT void getAcceleratorCount(int* count);
TOVRA_CUDA_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int index);
TOVRA_CUDA_EXPORT void getAcceleratorProviderName(const char** name);
TOVRA_CUDA_EXPORT void getAcceleratorProviderID(int* id);
TOVRA_CUDA_EXPORT void getAcceleratorProviderType(int* type);
TOVRA_CUDA_EXPORT tovra::dnn::DnnAcceleratorModule* createDnnAcceleratorInstance(const char* id);
TOVRA_CUDA_EXPORT void destroyDnnAcceleratorInstance(tovra::dnn::DnnAcceleratorModule* module);
// The module keeps no files.
TOVRA_CUDA_EXPORT void setAcceleratorCachePath(const char* path);
TOVRA_CUDA_EXPORT void checkAcceleratorError(const char** error);

namespace tovra {
namespace dnn {
namespace cuda {

// Whether an entry point has created the process-wide registry yet.
bool isResourceCreated();

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
