/*
 * Turns the raw entry points handed out by a module's loader into typed calls and shared objects,
 * and fills the registries of BLAS and accelerator back ends. To make an object, a wrapper takes a
 * factory address from its loader, which counts the object beforehand, calls it and passes the
 * result to adopt, which ties destruction to the module. Queries go through named static functions
 * and fall back to an empty, zero or null answer when the call fails. The accelerator registry
 * also keeps one cache path, guarded by its mutex, for modules loaded now or later.
 */
#include "util/module/module_helper.h"

#include "core/blas/blas_module.h"

namespace tovra {
namespace Util {
namespace ModuleHelper {

DynamicBlasModuleWrapper::DynamicBlasModuleWrapper(const ModuleLoader& loader)
    : ModuleWrapper<IBlasModuleWrapper>(loader), deleter(makeDeleter<blas::BlasModule>()) {}

std::shared_ptr<blas::BlasModule> DynamicBlasModuleWrapper::getInstance() {
    void* factory = loader.create();
    if (!factory) return nullptr;
    return adopt<blas::BlasModule>(reinterpret_cast<blas::BlasModule* (*)()>(factory)(), deleter);
}

bool DynamicBlasModuleWrapper::isAvailable() {
    // The probe makes a real object, which is destroyed again on return, before tryLocked may go
    // on to unload the module.
    const auto object = getInstance();
    return object && object->isBlasEnabled();
}

DnnAcceleratorModuleWrapper::DnnAcceleratorModuleWrapper(const ModuleLoader& loader)
    : ModuleWrapper<IDnnAcceleratorModuleWrapper>(loader), deleter(makeDeleter<dnn::DnnAcceleratorModule>()) {}

std::shared_ptr<dnn::DnnAcceleratorModule> DnnAcceleratorModuleWrapper::createInstance(const char* device) {
    void* factory = loader.create();
    if (!factory) return nullptr;
    using Factory = dnn::DnnAcceleratorModule* (*)(const char*);
    return adopt<dnn::DnnAcceleratorModule>(reinterpret_cast<Factory>(factory)(device), deleter);
}

std::shared_ptr<dnn::DnnAcceleratorModule> DnnAcceleratorModuleWrapper::createInstance(
    const TOVRAGraphicsInteropDesc* desc) {
    // Null also when the module is loaded but lacks this optional entry point; nothing has been
    // counted then.
    void* factory = loader.createWithGraphicsInterop();
    if (!factory) return nullptr;
    using Factory = dnn::DnnAcceleratorModule* (*)(const TOVRAGraphicsInteropDesc*);
    return adopt<dnn::DnnAcceleratorModule>(reinterpret_cast<Factory>(factory)(desc), deleter);
}

bool DnnAcceleratorModuleWrapper::isAvailable() {
    int count = 0;
    return loader.callStaticFunction<int*>("getAcceleratorCount", &count) && count > 0;
}

std::list<_DnnAcceleratorSpec> DnnAcceleratorModuleWrapper::getAcceleratorList() {
    std::list<_DnnAcceleratorSpec> list;
    int count = 0;
    if (!loader.callStaticFunction<int*>("getAcceleratorCount", &count)) return list;
    // One record is reused for each index, and an index whose call fails is left out, so the list
    // can be shorter than count. With a count of 40000 the index would wrap to a negative value
    // after 32767, which ends the loop.
    _DnnAcceleratorSpec spec{};
    // Module indices are 16-bit.
    for (short index = 0; index >= 0 && index < count; ++index)
        if (loader.callStaticFunction<_DnnAcceleratorSpec*, int>("getAcceleratorSpec", &spec, index))
            list.push_back(spec);
    return list;
}

std::string DnnAcceleratorModuleWrapper::getAcceleratorProviderName() {
    const char* name = nullptr;
    // The null test matters because building a std::string from a null pointer is undefined.
    if (!loader.callStaticFunction<const char**>("getAcceleratorProviderName", &name) || !name) return std::string();
    return name;
}

int DnnAcceleratorModuleWrapper::getAcceleratorProviderType() {
    int type = 0;
    return loader.callStaticFunction<int*>("getAcceleratorProviderType", &type) ? type : 0;
}

int DnnAcceleratorModuleWrapper::getAcceleratorProviderID() {
    int id = 0;
    return loader.callStaticFunction<int*>("getAcceleratorProviderID", &id) ? id : 0;
}

void DnnAcceleratorModuleWrapper::setCachePath(CachePathText path) {
    loader.callStaticFunction<const CachePathText::value_type*>("setAcceleratorCachePath", path.c_str());
}

const char* DnnAcceleratorModuleWrapper::checkAcceleratorError() {
    const char* error = nullptr;
    return loader.callStaticFunction<const char**>("checkAcceleratorError", &error) ? error : nullptr;
}

BlasModuleHelper::BlasModuleHelper() {
    modules[moduleKey("tovra_blas")] = std::make_shared<DynamicBlasModuleWrapper>(blasModuleLoader());
}

std::shared_ptr<IBlasModuleWrapper> BlasModuleHelper::createDummyModule() {
    return std::make_shared<DummyBlasModuleWrapper>();
}

BlasModuleHelper& BlasModuleHelper::getInstance() {
    static BlasModuleHelper helper;
    return helper;
}

DnnAcceleratorModuleHelper::DnnAcceleratorModuleHelper() {
    // Registering opens no library; tryLocked loads a wrapper when it is first asked for.
    modules[moduleKey("tovra_cuda")] = std::make_shared<DnnAcceleratorModuleWrapper>(cudaModuleLoader());
    modules[moduleKey("tovra_vulkan")] = std::make_shared<DnnAcceleratorModuleWrapper>(vulkanModuleLoader());
}

// Gives the stored path to a module that was not yet loaded when setCachePath ran.
void DnnAcceleratorModuleHelper::loadedCallback(std::shared_ptr<IDnnAcceleratorModuleWrapper> wrapper) {
    // Called with the registry's mutex held.
    if (!cache_path.empty()) wrapper->setCachePath(cache_path);
}

std::shared_ptr<IDnnAcceleratorModuleWrapper> DnnAcceleratorModuleHelper::createDummyModule() {
    return std::make_shared<DnnAcceleratorModuleDummyWrapper>();
}

void DnnAcceleratorModuleHelper::setCachePath(CachePathText path) {
    std::lock_guard<std::mutex> lock(mutex);
    // An empty path leaves the field empty, so a later call can still set it.
    if (!cache_path.empty()) return;
    cache_path = path;
    for (const auto& entry : modules)
        if (entry.second->isLoaded()) entry.second->setCachePath(path);
}

DnnAcceleratorModuleHelper& DnnAcceleratorModuleHelper::getInstance() {
    static DnnAcceleratorModuleHelper helper;
    return helper;
}

}  // namespace ModuleHelper
}  // namespace Util
}  // namespace tovra
