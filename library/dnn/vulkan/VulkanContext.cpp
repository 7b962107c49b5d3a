/*
 * Sets up and tears down the per-device Vulkan state and picks the memory type for storage
 * allocations. The constructor creates the pools and the pipeline cache, queries the device and
 * starts the queue worker after them. An allocation rounds its size, filters the stored memory
 * types through the static rules and tries the survivors in order. destroy() serves both a failed
 * construction and the destructor: it stops the worker first and then frees what has gathered on
 * the release lists.
 */
#include "dnn/vulkan/VulkanContext.h"

#include <algorithm>
#include <cstdio>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/VulkanTestDevice.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {
const char* const SOURCE = "library/dnn/vulkan/VulkanContext";
constexpr uint64_t MAX_HEAP_RESERVE = uint64_t(1) << 29;
}  // namespace

VulkanContext::VulkanContext(VkPhysicalDevice physicalDevice_, VkDevice device_, VkQueue queue) {
    auto resource = VulkanResource::instance();
    const auto& vkd = resource->dispatch();
    // Checked before the properties are read: an application that passes no
    // device may pass no physical device either.
    if (device_ == VK_NULL_HANDLE)
        throw Util::Exceptions::TovraInternalLogicError(
            "unexpected VulkanContext::VulkanContext() parameter : `device_` requires valid VkDevice.");
    physicalDevice = physicalDevice_;
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    vkd.vkGetPhysicalDeviceProperties(physicalDevice, &properties.properties);
    // The usable version is the lower of the device's and the instance's. Clearing the low 12 bits
    // drops the patch number, so 1.2.131 (4202627) becomes 1.2.0 (4202496) and compares directly
    // with constants such as VK_API_VERSION_1_1.
    apiVersion = std::min(properties.properties.apiVersion, resource->instanceVersion) & ~uint32_t(0xfff);
    device = device_;
    // C++ runs no destructor for an object whose constructor throws, so from the first created
    // handle on the catch block has to release what exists so far.
    try {
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Command buffers of both pools can be submitted only to queues of family 0, so the queue
        // given to the worker has to belong to it.
        pool.queueFamilyIndex = 0;
        error_check(vkd.vkCreateCommandPool(device, &pool, nullptr, &commandPool), SOURCE, __LINE__);
        // The first pool was created without flags, so its command buffers cannot be reset one by
        // one: recording anew means allocating another buffer and handing over the old one. Only
        // the transient pool gets the reset flag.
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        error_check(vkd.vkCreateCommandPool(device, &pool, nullptr, &transientCommandPool), SOURCE, __LINE__);
        VkPipelineCacheCreateInfo cache{};
        cache.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        error_check(vkd.vkCreatePipelineCache(device, &cache, nullptr, &pipelineCache), SOURCE, __LINE__);

        if (apiVersion >= VK_API_VERSION_1_1) {
            auto query = vkd.vkGetPhysicalDeviceProperties2 ? vkd.vkGetPhysicalDeviceProperties2
                                                            : vkd.vkGetPhysicalDeviceProperties2KHR;
            // With neither entry point loaded, subgroupProperties stays zeroed.
            if (query != nullptr) {
                subgroupProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
                // The chain is needed for this one query. It is cut afterwards so that later uses
                // of properties do not drag the subgroup structure along.
                properties.pNext = &subgroupProperties;
                query(physicalDevice, &properties);
                properties.pNext = nullptr;
                subgroupProperties.pNext = nullptr;
            }
        }
        memoryBudgetSupported = resource->refDevice(device).extensions.count(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) != 0;
        update_mem_props();
        applyTestDevice(*this);
        // The override may narrow memoryPropertyMask, which takes effect only inside
        // update_mem_props(), so the types are queried once more.
        update_mem_props();
        queueThread = std::make_unique<VulkanQueueThread>(*this, queue);
        ++resource->liveContexts;
        // Set only after the increment, so that destroy() takes back exactly what was added, even
        // when an earlier step threw.
        counted = true;
    } catch (...) {
        destroy();
        throw;
    }
}

VulkanContext::~VulkanContext() { destroy(); }

// Refreshes the heaps, the memory types and, where supported, the budget figures. Each call starts
// from flags the driver has just written, so the mask at the end applies to fresh values.
void VulkanContext::update_mem_props() {
    auto resource = VulkanResource::instance();
    const auto& vkd = resource->dispatch();
    auto query = vkd.vkGetPhysicalDeviceMemoryProperties2 ? vkd.vkGetPhysicalDeviceMemoryProperties2
                                                          : vkd.vkGetPhysicalDeviceMemoryProperties2KHR;
    memoryProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    if (query != nullptr) {
        memoryBudget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        // The budget structure may be chained only when the device offers the extension. Otherwise
        // memoryBudget holds nothing useful, and budgetMode() keeps allocations from reading it.
        memoryProperties.pNext = memoryBudgetSupported ? &memoryBudget : nullptr;
        query(physicalDevice, &memoryProperties);
        memoryProperties.pNext = nullptr;
        memoryBudget.pNext = nullptr;
    } else {
        vkd.vkGetPhysicalDeviceMemoryProperties(physicalDevice, &memoryProperties.memoryProperties);
    }
    for (uint32_t i = 0; i < memoryProperties.memoryProperties.memoryTypeCount; ++i)
        memoryProperties.memoryProperties.memoryTypes[i].propertyFlags &= memoryPropertyMask;
}

bool VulkanContext::hasHostVisibleDeviceMemory() const {
    const auto& memory = memoryProperties.memoryProperties;
    // All bits of the mask have to sit in one type; two types that cover them between them do not
    // count.
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
        if ((memory.memoryTypes[i].propertyFlags & HOST_VISIBLE_DEVICE_MEMORY) == HOST_VISIBLE_DEVICE_MEMORY)
            return true;
    return false;
}

// Rounds up to whole atoms by division, so the atom need not be a power of two: 100 bytes with an
// atom of 64 give 163 / 64 = 2 atoms, or 128 bytes. A size of 0 stays 0.
uint64_t VulkanContext::alignedSize(uint64_t size, uint64_t nonCoherentAtomSize) {
    if (nonCoherentAtomSize <= 1)
        return size;
    return (size + nonCoherentAtomSize - 1) / nonCoherentAtomSize * nonCoherentAtomSize;
}

// Headroom left free in device-local heaps: an eighth of the heap, at most 512 MiB. A 2 GiB heap
// keeps 256 MiB; from 4 GiB on the cap applies.
uint64_t VulkanContext::heapReserve(const VkMemoryHeap& heap) {
    if ((heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0)
        return 0;
    return std::min<uint64_t>(heap.size / 8, MAX_HEAP_RESERVE);
}

// Integrated GPUs stay out of budget mode even with the extension; for them a request is checked
// against the heap size alone.
bool VulkanContext::isBudgetMode(bool memoryBudgetSupported, VkPhysicalDeviceType deviceType) {
    return memoryBudgetSupported && deviceType != VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

bool VulkanContext::budgetMode() const {
    return isBudgetMode(memoryBudgetSupported, properties.properties.deviceType);
}

// The preferences form the outer loop, so every type that meets the first one comes before those
// that meet only the second. A type that meets several preferences is listed, and tried, several
// times.
std::vector<uint32_t> VulkanContext::memoryTypeCandidates(const VkPhysicalDeviceMemoryProperties& memory,
                                                          const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                                          uint64_t aligned,
                                                          const std::vector<uint32_t>& preferences,
                                                          uint32_t memoryTypeBits) {
    std::vector<uint32_t> candidates;
    for (uint32_t flags : preferences) {
        for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
            if ((memoryTypeBits & (1u << i)) == 0)
                continue;
            // All requested flags must be present; extra ones do no harm, so a preference of 0
            // accepts any type.
            if ((memory.memoryTypes[i].propertyFlags & flags) != flags)
                continue;
            const uint32_t heapIndex = memory.memoryTypes[i].heapIndex;
            const VkMemoryHeap& heap = memory.memoryHeaps[heapIndex];
            const uint64_t reserve = heapReserve(heap);
            if (aligned + reserve > heap.size)
                continue;
            if (budget != nullptr) {
                // Usage can exceed the budget, and the unsigned difference would then wrap to a
                // huge value. With a budget of 3 GiB, 2.5 GiB in use and a reserve of 512 MiB, a
                // request of 256 MiB is skipped, since 768 MiB exceeds the 512 MiB left.
                const uint64_t left = budget->heapUsage[heapIndex] > budget->heapBudget[heapIndex]
                                          ? 0
                                          : budget->heapBudget[heapIndex] - budget->heapUsage[heapIndex];
                if (aligned + reserve > left)
                    continue;
            }
            candidates.push_back(i);
        }
    }
    return candidates;
}

// A size of 1000 with the preferences 7 and 0 ends in "(request_size=1000, flags=[0x0007,
// 0x0000])". Eight hex digits with prefix and terminator take 11 characters, so the 16 suffice.
std::string VulkanContext::allocationFailureMessage(uint64_t size, const std::vector<uint32_t>& preferences) {
    std::string message = "Vulkan Error - memory allocation failed (request_size=" + std::to_string(size) + ", flags=[";
    for (size_t i = 0; i < preferences.size(); ++i) {
        char value[16];
        std::snprintf(value, sizeof(value), "0x%04x", preferences[i]);
        if (i > 0)
            message += ", ";
        message += value;
    }
    return message + "])";
}

void VulkanContext::allocate_stragebuf_memory(VkDeviceMemory& memory, uint64_t size,
                                              const std::vector<uint32_t>& preferences, uint32_t memoryTypeBits) {
    const bool budgeted = budgetMode();
    // Usage changes with every allocation, so the budget has to be read again before the
    // candidates are chosen.
    if (budgeted)
        update_mem_props();
    const uint64_t aligned = alignedSize(size, properties.properties.limits.nonCoherentAtomSize);
    memory = VK_NULL_HANDLE;
    auto resource = VulkanResource::instance();
    for (uint32_t type : memoryTypeCandidates(memoryProperties.memoryProperties, budgeted ? &memoryBudget : nullptr,
                                              aligned, preferences, memoryTypeBits)) {
        VkMemoryAllocateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        info.allocationSize = aligned;
        info.memoryTypeIndex = type;
        VkDeviceMemory allocated = VK_NULL_HANDLE;
        // Whatever the error is, the next candidate is tried; a heap can refuse a request that
        // passed the size checks.
        if (resource->dispatch().vkAllocateMemory(device, &info, nullptr, &allocated) == VK_SUCCESS) {
            memory = allocated;
            return;
        }
    }
    throw Util::Exceptions::TovraMemoryInsufficient(allocationFailureMessage(size, preferences).c_str());
}

void VulkanContext::destroy() {
    if (destroyed)
        return;
    // Set before any work, so that a second call, such as the destructor's after an explicit
    // destroy(), returns at once.
    destroyed = true;
    // The worker has to be gone before the pools and the listed objects are freed.
    if (queueThread)
        queueThread->stopAndJoin();
    auto resource = VulkanResource::instance();
    if (counted)
        --resource->liveContexts;
    if (device == VK_NULL_HANDLE)
        return;
    const auto& vkd = resource->dispatch();
    if (pipelineCache != VK_NULL_HANDLE)
        vkd.vkDestroyPipelineCache(device, pipelineCache, nullptr);
    if (internalMemory != VK_NULL_HANDLE)
        vkd.vkFreeMemory(device, internalMemory, nullptr);
    for (VkDeviceMemory memory : releaseMemories)
        vkd.vkFreeMemory(device, memory, nullptr);
    for (VkBuffer buffer : releaseBuffers)
        vkd.vkDestroyBuffer(device, buffer, nullptr);
    for (VkPipeline pipeline : releasePipelines)
        vkd.vkDestroyPipeline(device, pipeline, nullptr);
    for (VkPipelineLayout layout : releasePipelineLayouts)
        vkd.vkDestroyPipelineLayout(device, layout, nullptr);
    for (VkDescriptorSetLayout layout : releaseDescriptorSetLayouts)
        vkd.vkDestroyDescriptorSetLayout(device, layout, nullptr);
    for (VkDescriptorPool pool : releaseDescriptorPools)
        vkd.vkDestroyDescriptorPool(device, pool, nullptr);
    // Command buffers are freed while their pool still exists; destroying a pool would free them
    // too and leave these handles dangling.
    if (!releaseCommandBuffers.empty() && commandPool != VK_NULL_HANDLE)
        vkd.vkFreeCommandBuffers(device, commandPool, uint32_t(releaseCommandBuffers.size()),
                                 releaseCommandBuffers.data());
    if (!releaseTransientCommandBuffers.empty() && transientCommandPool != VK_NULL_HANDLE)
        vkd.vkFreeCommandBuffers(device, transientCommandPool, uint32_t(releaseTransientCommandBuffers.size()),
                                 releaseTransientCommandBuffers.data());
    if (transientCommandPool != VK_NULL_HANDLE)
        vkd.vkDestroyCommandPool(device, transientCommandPool, nullptr);
    if (commandPool != VK_NULL_HANDLE)
        vkd.vkDestroyCommandPool(device, commandPool, nullptr);
    for (auto& entry : shaderModules)
        if (entry.second != VK_NULL_HANDLE)
            vkd.vkDestroyShaderModule(device, entry.second, nullptr);
    // The handles are cleared but the device is not destroyed: it came from the caller, who still
    // owns it.
    internalMemory = VK_NULL_HANDLE;
    releaseMemories.clear();
    releaseBuffers.clear();
    releasePipelines.clear();
    releasePipelineLayouts.clear();
    releaseDescriptorSetLayouts.clear();
    releaseDescriptorPools.clear();
    releaseCommandBuffers.clear();
    releaseTransientCommandBuffers.clear();
    shaderModules.clear();
    pipelineCache = VK_NULL_HANDLE;
    transientCommandPool = VK_NULL_HANDLE;
    commandPool = VK_NULL_HANDLE;
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
