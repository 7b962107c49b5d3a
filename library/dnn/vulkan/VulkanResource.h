// The process-wide Vulkan state of the module: the loader library, the one
// VkInstance, the accelerator entries with their devices, the SPIR-V cache
// folder and the dispatch table through which every Vulkan function of the
// module is called. Sources that call Vulkan include VulkanDispatch.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/vulkan_spv_cache.h"

namespace vk {
class DispatchLoaderDynamic;
class DynamicLoader;
}  // namespace vk

namespace tovra {
namespace dnn {
namespace vulkan {

// Devices whose name contains one of these (case-sensitive) give no entry.
extern const char* const VKGpuBlackList[3];

// What device discovery learns of one physical device, as queried.
struct DeviceFacts {
    std::string deviceName;
    // min(device apiVersion, loader instance version)
    uint32_t apiVersion = 0;
    // deviceUUID came back (properties2 was queried)
    bool hasUuid = false;
    uint8_t uuid[VK_UUID_SIZE] = {};
    // the three 16-bit features (features2 was queried)
    bool shaderFloat16 = false;
    bool storageBuffer16BitAccess = false;
    bool shaderSubgroupExtendedTypes = false;
};

// One entry the facts give: id text, display name, flags.
struct EntryText {
    std::string id;
    std::string name;
    int flags;
};

class VulkanResource {
public:
    struct DeviceResource {
        std::shared_ptr<_DnnAcceleratorSpec> spec;
        std::set<std::string> extensions;
        VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
        VkDevice device = VK_NULL_HANDLE;
    };

    static std::shared_ptr<VulkanResource> instance();

    // The loader library names tried in order; the singleton uses
    // "libvulkan.so", then "libvulkan.so.1" ("vulkan-1.dll" on Windows).
    explicit VulkanResource(const std::vector<std::string>& loaderNames);
    ~VulkanResource();
    VulkanResource(const VulkanResource&) = delete;
    VulkanResource& operator=(const VulkanResource&) = delete;

    // Caller holds mutex (the constructor calls it before anyone else can).
    void init();
    static bool checkBlackList(std::string name);
    void initAvailableInstanceExtensions();
    void setupAvailableDeviceExtensions(DeviceResource& entry);
    // Caller holds mutex.
    DeviceResource& getDevice(const char* const& id);
    const DeviceResource& refDevice(VkDevice device) const;
    std::shared_ptr<_DnnAcceleratorSpec> getSpec(short index) const;
    int entryCount() const { return static_cast<int>(devices.size()); }
    void releaseGlslang();
    // Destroys the opened devices and the instance, or only forgets them
    // while device contexts live (a process that exits with modules it never
    // destroyed leaves them to the driver).
    void releaseVulkan();
#ifdef _WIN32
    // With fewer than two threads in the process (its exit: the system has
    // ended the driver's threads) the handles are forgotten, not destroyed.
    void releaseVulkan(int threadCount);
    // Threads of this process in a Toolhelp snapshot; 0 when none is taken.
    static int processThreadCount();
#endif
    // The SPIR-V cache: folder "vk" under path (none for an empty path) and
    // one file of raw words per shader key.
    void setCachePath(SpvFolderText path);
    void loadSpvCache(std::vector<unsigned int>& words, const std::string& key);
    void saveSpvCache(const std::vector<unsigned int>& words, const std::string& key);

    const vk::DispatchLoaderDynamic& dispatch() const { return *table; }
    bool hasLoader() const { return loader != nullptr; }

    // Discovery rules as pure functions.
    static bool matchesBlackList(const std::string& name, bool keepSoftwareDevice);
    static std::string idText(const uint8_t (&uuid)[VK_UUID_SIZE]);
    static std::vector<EntryText> formEntries(const DeviceFacts& facts);
    // Sixth field of every line with at least six fields.
    static std::set<std::string> parseModuleMaps(std::istream& maps);
    static std::set<std::string> build_module_set();

    uint32_t instanceVersion = VK_API_VERSION_1_0;
    std::mutex mutex;
    VkInstance vkInstance = VK_NULL_HANDLE;
    std::set<std::string> availableInstanceExtensions;
    std::set<std::string> specIds;
    std::set<std::string> specNames;
    std::vector<DeviceResource> devices;
    std::vector<std::string> driverModules;
    SpvCacheFolder cacheDir;
    bool glslangInitialized = false;
    // Device contexts made and not yet destroyed, of any device.
    std::atomic<int> liveContexts{0};

private:
    std::unique_ptr<vk::DispatchLoaderDynamic> table;
    std::unique_ptr<vk::DynamicLoader> loader;

    bool driverMapped() const;
    // Destroys the devices and the instance or only forgets them.
    void destroyOrForget(bool destroy);
    void appendEntry(const EntryText& text, VkPhysicalDevice physicalDevice);
};

// Exit handler registered by getDevice: the singleton's release, unlocked.
void cleanup_resource();

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
