#include <cstring>
#include <memory>
#include <mutex>

#include "dnn/cuda/CudaExports.h"
#include "dnn/cuda/CudaResource.h"

namespace tovra {
namespace dnn {
namespace cuda {

namespace {

// Serialises the creation of the registry and the destruction of module
// objects; nothing else of the module takes it.
std::mutex moduleMutex;
std::shared_ptr<CudaResource> resourceInstance;

void init_resource() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (!resourceInstance) resourceInstance = std::make_shared<CudaResource>();
}

}  // namespace

bool isResourceCreated() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    return resourceInstance != nullptr;
}

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra

using tovra::dnn::DnnAcceleratorModule;
using tovra::dnn::cuda::init_resource;
using tovra::dnn::cuda::resourceInstance;

TOVRA_CUDA_EXPORT void getAcceleratorCount(int* count) {
    if (!count) return;
    init_resource();
    *count = static_cast<int>(resourceInstance->getCudaList().size());
}

TOVRA_CUDA_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int index) {
    if (!spec) return;
    init_resource();
    tovra::dnn::cuda::fillAcceleratorSpec(*resourceInstance, *spec, index);
}

TOVRA_CUDA_EXPORT void getAcceleratorProviderName(const char** name) {
    if (name) *name = "cuDNN";
}

TOVRA_CUDA_EXPORT void getAcceleratorProviderID(int* id) {
    if (id) *id = 2;
}

TOVRA_CUDA_EXPORT void getAcceleratorProviderType(int* type) {
    if (type) *type = 2;
}

// Module objects come with the module class; until then no entry gives one.
TOVRA_CUDA_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* id) {
    init_resource();
    (void)id;
    return nullptr;
}

TOVRA_CUDA_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    if (!module) return;
    std::lock_guard<std::mutex> lock(tovra::dnn::cuda::moduleMutex);
    delete module;
}

TOVRA_CUDA_EXPORT void setAcceleratorCachePath(const char*) {}

TOVRA_CUDA_EXPORT void checkAcceleratorError(const char** error) { *error = nullptr; }
