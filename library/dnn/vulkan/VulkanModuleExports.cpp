// The eleven C entry points through which the core reaches the module.
#include <mutex>

#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanResource.h"

#ifdef _WIN32
#include <windows.h>
#define TOVRA_VULKAN_EXPORT extern "C" __declspec(dllexport)
#else
#define TOVRA_VULKAN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using tovra::dnn::DnnAcceleratorModule;
using tovra::dnn::vulkan::VulkanModule;
using tovra::dnn::vulkan::VulkanResource;

// The public interop record: a type, then the type's data.
struct TOVRAGraphicsInteropDesc {
    int type;
    void* data;
};

namespace {
constexpr int PROVIDER_ID = 6;
constexpr int PROVIDER_TYPE = 2;
constexpr int INTEROP_VULKAN = 21;

#ifdef _WIN32
// Holds the module's own file in the process from static initialisation to
// the end: FreeLibrary calls of the core leave it loaded.
class Pinning {
public:
    Pinning() {
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&anchor), &handle);
    }
    virtual ~Pinning() {
        if (handle != nullptr) {
            FreeLibrary(handle);
            handle = nullptr;
        }
    }
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;

private:
    // An address inside the module's code.
    static void anchor() {}
    HMODULE handle = nullptr;
};

Pinning pinning;
#endif
}  // namespace

TOVRA_VULKAN_EXPORT void getAcceleratorCount(int* count) {
    if (count == nullptr)
        return;
    *count = VulkanResource::instance()->entryCount();
}

// The core passes the index as an int; its low 16 bits are the signed index.
TOVRA_VULKAN_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int index) {
    if (spec == nullptr)
        return;
    auto found = VulkanResource::instance()->getSpec(static_cast<short>(index));
    if (!found)
        return;
    spec->id = found->id;
    spec->flags = found->flags;
    spec->name = found->name;
}

TOVRA_VULKAN_EXPORT void getAcceleratorProviderName(const char** name) {
    if (name != nullptr)
        *name = "ZizivoVUD";
}

TOVRA_VULKAN_EXPORT void getAcceleratorProviderID(int* id) {
    if (id != nullptr)
        *id = PROVIDER_ID;
}

TOVRA_VULKAN_EXPORT void getAcceleratorProviderType(int* type) {
    if (type != nullptr)
        *type = PROVIDER_TYPE;
}

TOVRA_VULKAN_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* id) {
    if (id == nullptr)
        return nullptr;
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    VulkanResource::DeviceResource& entry = resource->getDevice(id);
    if (!entry.spec)
        return nullptr;
    if (entry.spec->flags & tovra::dnn::DNN_ACCELERATOR_SPEC_FLAG_FP16)
        return new VulkanModule<unsigned short>(entry.spec, entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    return new VulkanModule<float>(entry.spec, entry.physicalDevice, entry.device, VK_NULL_HANDLE);
}

// After releaseResources the resource is initialised again here, as a
// creation by id does.
TOVRA_VULKAN_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstanceWithGraphicsInterop(
    const TOVRAGraphicsInteropDesc* desc) {
    if (desc == nullptr || desc->type != INTEROP_VULKAN || desc->data == nullptr)
        return nullptr;
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    const auto* handles = static_cast<const void* const*>(desc->data);
    return new VulkanModule<float>(std::shared_ptr<_DnnAcceleratorSpec>(),
                                   static_cast<VkPhysicalDevice>(const_cast<void*>(handles[0])),
                                   static_cast<VkDevice>(const_cast<void*>(handles[1])),
                                   static_cast<VkQueue>(const_cast<void*>(handles[2])));
}

TOVRA_VULKAN_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    delete module;
}

// A NUL-terminated path: UTF-16 on Windows.
TOVRA_VULKAN_EXPORT void setAcceleratorCachePath(const tovra::dnn::vulkan::SpvFolderText::value_type* path) {
    if (path == nullptr)
        return;
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->setCachePath(path);
}

TOVRA_VULKAN_EXPORT void checkAcceleratorError(const char** error) {
    if (error != nullptr)
        *error = nullptr;
}

TOVRA_VULKAN_EXPORT void releaseResources() {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->releaseGlslang();
    resource->releaseVulkan();
}
