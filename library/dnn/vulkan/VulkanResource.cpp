#define VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE
#include "dnn/vulkan/VulkanResource.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <glslang/Public/ShaderLang.h>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanTestDevice.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/path_util.h"

VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace tovra {
namespace dnn {
namespace vulkan {

const char* const VKGpuBlackList[3] = {"DUMMY", "Microsoft Direct3D", "llvmpipe"};

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanResource";

// Resource objects that finished construction with a loader library.
int instance_count = 0;

const VulkanResource::DeviceResource emptyDevice{};
VulkanResource::DeviceResource emptyRefDevice{};

}  // namespace

std::shared_ptr<VulkanResource> VulkanResource::instance() {
    static std::shared_ptr<VulkanResource> resource(
#ifdef _WIN32
        new VulkanResource(std::vector<std::string>{"vulkan-1.dll"}));
#else
        new VulkanResource(std::vector<std::string>{"libvulkan.so", "libvulkan.so.1"}));
#endif
    return resource;
}

VulkanResource::VulkanResource(const std::vector<std::string>& loaderNames)
    : table(std::make_unique<vk::DispatchLoaderDynamic>()) {
    for (const auto& name : loaderNames) {
        try {
            loader = std::make_unique<vk::DynamicLoader>(name);
            break;
        } catch (const std::runtime_error&) {
            // Not there: the next name, and without any the resource stays empty.
        }
    }
    if (!loader)
        return;
    auto getInstanceProcAddr = loader->getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    if (getInstanceProcAddr == nullptr) {
        loader.reset();
        return;
    }
    table->init(getInstanceProcAddr);
    if (table->vkEnumerateInstanceVersion != nullptr) {
        uint32_t version = VK_API_VERSION_1_0;
        if (table->vkEnumerateInstanceVersion(&version) == VK_SUCCESS)
            instanceVersion = version;
    }
    init();
    ++instance_count;
}

VulkanResource::~VulkanResource() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (loader) {
            releaseGlslang();
            releaseVulkan();
            --instance_count;
        }
    }
    devices.clear();
    table.reset();
    loader.reset();
}

bool VulkanResource::matchesBlackList(const std::string& name, bool keepSoftwareDevice) {
    for (const char* word : VKGpuBlackList) {
        if (keepSoftwareDevice && std::strcmp(word, "llvmpipe") == 0)
            continue;
        if (name.find(word) != std::string::npos)
            return true;
    }
    return false;
}

bool VulkanResource::checkBlackList(std::string name) { return matchesBlackList(name, isTestVariant()); }

std::string VulkanResource::idText(const uint8_t (&uuid)[VK_UUID_SIZE]) {
    std::ostringstream text;
    text << std::hex;
    for (uint8_t byte : uuid)
        text << unsigned(byte);
    return text.str();
}

std::vector<EntryText> VulkanResource::formEntries(const DeviceFacts& facts) {
    std::vector<EntryText> entries;
    const bool uuid = facts.hasUuid && facts.apiVersion >= VK_API_VERSION_1_1;
    if (!uuid) {
        entries.push_back({facts.deviceName, facts.deviceName + " (FP32)", 0});
        return entries;
    }
    const std::string id = idText(facts.uuid);
    entries.push_back({id + ":FP32", facts.deviceName + " (FP32)", 0});
    if (facts.apiVersion >= VK_API_VERSION_1_2 && facts.shaderFloat16 && facts.storageBuffer16BitAccess &&
        facts.shaderSubgroupExtendedTypes)
        entries.push_back({id + ":FP16", facts.deviceName + " (FP16)", DNN_ACCELERATOR_SPEC_FLAG_FP16});
    return entries;
}

std::set<std::string> VulkanResource::parseModuleMaps(std::istream& maps) {
    std::set<std::string> modules;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string field;
        int count = 0;
        while (count < 6 && fields >> field)
            ++count;
        if (count == 6)
            modules.insert(field);
    }
    return modules;
}

std::set<std::string> VulkanResource::build_module_set() {
#ifdef _WIN32
    // The release decision counts threads there instead.
    return {};
#else
    std::ifstream maps("/proc/" + std::to_string(getpid()) + "/maps");
    if (!maps)
        return {};
    return parseModuleMaps(maps);
#endif
}

void VulkanResource::initAvailableInstanceExtensions() {
    availableInstanceExtensions.clear();
    if (table->vkEnumerateInstanceExtensionProperties == nullptr)
        return;
    uint32_t count = 0;
    if (table->vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS)
        return;
    std::vector<VkExtensionProperties> properties(count);
    table->vkEnumerateInstanceExtensionProperties(nullptr, &count, properties.data());
    for (uint32_t i = 0; i < count && i < properties.size(); ++i)
        availableInstanceExtensions.insert(properties[i].extensionName);
}

void VulkanResource::setupAvailableDeviceExtensions(DeviceResource& entry) {
    entry.extensions.clear();
    if (table->vkEnumerateDeviceExtensionProperties == nullptr)
        return;
    uint32_t count = 0;
    if (table->vkEnumerateDeviceExtensionProperties(entry.physicalDevice, nullptr, &count, nullptr) != VK_SUCCESS)
        return;
    std::vector<VkExtensionProperties> properties(count);
    table->vkEnumerateDeviceExtensionProperties(entry.physicalDevice, nullptr, &count, properties.data());
    for (uint32_t i = 0; i < count && i < properties.size(); ++i)
        entry.extensions.insert(properties[i].extensionName);
}

void VulkanResource::appendEntry(const EntryText& text, VkPhysicalDevice physicalDevice) {
    const std::string& id = *specIds.insert(text.id).first;
    const std::string& name = *specNames.insert(text.name).first;
    DeviceResource entry;
    entry.spec = std::make_shared<_DnnAcceleratorSpec>(_DnnAcceleratorSpec{id.c_str(), text.flags, name.c_str()});
    entry.physicalDevice = physicalDevice;
    devices.push_back(std::move(entry));
    setupAvailableDeviceExtensions(devices.back());
}

void VulkanResource::init() {
    if (!glslangInitialized) {
        glslang::InitializeProcess();
        glslangInitialized = true;
    }
    if (vkInstance != VK_NULL_HANDLE || !loader)
        return;
    const std::set<std::string> before = build_module_set();

    initAvailableInstanceExtensions();
    const char* const properties2 = VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME;
    const bool withProperties2 = availableInstanceExtensions.count(properties2) != 0;
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "Tovra";
    application.apiVersion = instanceVersion;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = withProperties2 ? 1 : 0;
    info.ppEnabledExtensionNames = withProperties2 ? &properties2 : nullptr;
    VkInstance created = VK_NULL_HANDLE;
    if (table->vkCreateInstance == nullptr || table->vkCreateInstance(&info, nullptr, &created) != VK_SUCCESS ||
        created == VK_NULL_HANDLE)
        return;
    vkInstance = created;
    table->init(vk::Instance(vkInstance));
    devices.clear();

    uint32_t count = 0;
    if (table->vkEnumeratePhysicalDevices(vkInstance, &count, nullptr) != VK_SUCCESS)
        count = 0;
    std::vector<VkPhysicalDevice> physicalDevices(count);
    if (count > 0)
        error_check(table->vkEnumeratePhysicalDevices(vkInstance, &count, physicalDevices.data()), SOURCE,
                    __LINE__);
    physicalDevices.resize(count);

    for (VkPhysicalDevice physicalDevice : physicalDevices) {
        VkPhysicalDeviceProperties properties{};
        table->vkGetPhysicalDeviceProperties(physicalDevice, &properties);
        DeviceFacts facts;
        facts.deviceName = properties.deviceName;
        facts.apiVersion = std::min(properties.apiVersion, instanceVersion);
        if (facts.apiVersion >= VK_API_VERSION_1_1 && table->vkGetPhysicalDeviceProperties2 != nullptr) {
            VkPhysicalDeviceIDProperties ids{};
            ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
            VkPhysicalDeviceProperties2 properties2{};
            properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            properties2.pNext = &ids;
            table->vkGetPhysicalDeviceProperties2(physicalDevice, &properties2);
            facts.hasUuid = true;
            std::memcpy(facts.uuid, ids.deviceUUID, VK_UUID_SIZE);
        }
        if (checkBlackList(facts.deviceName))
            continue;
        if (facts.apiVersion >= VK_API_VERSION_1_2 && table->vkGetPhysicalDeviceFeatures2 != nullptr) {
            VkPhysicalDeviceShaderSubgroupExtendedTypesFeatures subgroup{};
            subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_SUBGROUP_EXTENDED_TYPES_FEATURES;
            VkPhysicalDevice16BitStorageFeatures storage{};
            storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
            storage.pNext = &subgroup;
            VkPhysicalDeviceShaderFloat16Int8Features float16{};
            float16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES;
            float16.pNext = &storage;
            VkPhysicalDeviceFeatures2 features{};
            features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
            features.pNext = &float16;
            table->vkGetPhysicalDeviceFeatures2(physicalDevice, &features);
            facts.shaderFloat16 = float16.shaderFloat16 == VK_TRUE;
            facts.storageBuffer16BitAccess = storage.storageBuffer16BitAccess == VK_TRUE;
            facts.shaderSubgroupExtendedTypes = subgroup.shaderSubgroupExtendedTypes == VK_TRUE;
        }
        for (const EntryText& text : formEntries(facts))
            appendEntry(text, physicalDevice);
    }

    if (devices.empty()) {
        releaseGlslang();
        releaseVulkan();
    }

    if (driverModules.empty()) {
        for (const std::string& path : build_module_set())
            if (before.count(path) == 0)
                driverModules.push_back(path);
    }
}

VulkanResource::DeviceResource& VulkanResource::getDevice(const char* const& id) {
    if (id == nullptr) {
        emptyRefDevice = DeviceResource{};
        return emptyRefDevice;
    }
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const DeviceResource& entry) { return std::strcmp(entry.spec->id, id) == 0; });
    if (found == devices.end()) {
        emptyRefDevice = DeviceResource{};
        return emptyRefDevice;
    }
    DeviceResource& entry = *found;
    if (entry.device != VK_NULL_HANDLE)
        return entry;

    const bool half = (entry.spec->flags & DNN_ACCELERATOR_SPEC_FLAG_FP16) != 0;
    std::vector<const char*> extensions;
    if (half) {
        extensions.push_back(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME);
        extensions.push_back(VK_KHR_16BIT_STORAGE_EXTENSION_NAME);
        extensions.push_back(VK_KHR_SHADER_SUBGROUP_EXTENDED_TYPES_EXTENSION_NAME);
    }
    if (entry.extensions.count(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) != 0)
        extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features12.shaderFloat16 = VK_TRUE;
    features12.shaderSubgroupExtendedTypes = VK_TRUE;
    VkPhysicalDeviceVulkan11Features features11{};
    features11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    features11.storageBuffer16BitAccess = VK_TRUE;
    features11.pNext = &features12;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = half ? &features11 : nullptr;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    VkDevice device = VK_NULL_HANDLE;
    error_check(table->vkCreateDevice(entry.physicalDevice, &info, nullptr, &device), SOURCE, __LINE__);
    entry.device = device;
    static const bool exitTeardown = std::atexit(cleanup_resource) == 0;
    (void)exitTeardown;
    return entry;
}

const VulkanResource::DeviceResource& VulkanResource::refDevice(VkDevice device) const {
    if (device == VK_NULL_HANDLE)
        return emptyDevice;
    for (const auto& entry : devices)
        if (entry.device == device)
            return entry;
    return emptyDevice;
}

std::shared_ptr<_DnnAcceleratorSpec> VulkanResource::getSpec(short index) const {
    if (index < 0 || index >= static_cast<int>(devices.size()))
        return {};
    return devices[index].spec;
}

void VulkanResource::releaseGlslang() {
    if (instance_count > 0 && glslangInitialized) {
        glslang::FinalizeProcess();
        glslangInitialized = false;
    }
}

bool VulkanResource::driverMapped() const {
    if (driverModules.empty())
        return true;
    const std::set<std::string> now = build_module_set();
    if (now.empty())
        return false;
    for (const auto& path : driverModules)
        if (now.count(path) == 0)
            return false;
    return true;
}

void VulkanResource::destroyOrForget(bool destroy) {
    if (destroy) {
        for (auto& entry : devices)
            if (entry.device != VK_NULL_HANDLE)
                table->vkDestroyDevice(entry.device, nullptr);
        table->vkDestroyInstance(vkInstance, nullptr);
    }
    for (auto& entry : devices)
        entry.device = VK_NULL_HANDLE;
    vkInstance = VK_NULL_HANDLE;
}

#ifdef _WIN32
int VulkanResource::processThreadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(THREADENTRY32);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ++count;
    CloseHandle(snapshot);
    return count;
}

void VulkanResource::releaseVulkan() {
    if (instance_count < 1 || vkInstance == VK_NULL_HANDLE)
        return;
    releaseVulkan(processThreadCount());
}

void VulkanResource::releaseVulkan(int threadCount) {
    if (instance_count < 1 || vkInstance == VK_NULL_HANDLE)
        return;
    destroyOrForget(threadCount >= 2 && liveContexts.load() == 0);
}
#else
void VulkanResource::releaseVulkan() {
    if (instance_count < 1 || vkInstance == VK_NULL_HANDLE)
        return;
    destroyOrForget(driverMapped() && liveContexts.load() == 0);
}
#endif

void VulkanResource::setCachePath(SpvFolderText path) {
    cacheDir.set(path);
}

void VulkanResource::loadSpvCache(std::vector<unsigned int>& words, const std::string& key) {
    cacheDir.load(words, key);
}

void VulkanResource::saveSpvCache(const std::vector<unsigned int>& words, const std::string& key) {
    cacheDir.save(words, key);
}

void cleanup_resource() {
    auto resource = VulkanResource::instance();
    resource->releaseGlslang();
    resource->releaseVulkan();
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
