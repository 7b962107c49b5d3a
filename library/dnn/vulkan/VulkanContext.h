// The device context of one module object: properties and memory types of
// its device, two command pools, the pipeline cache, the shader-module cache,
// the deferred-release lists, the scratch block and the queue worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanQueueThread;

class VulkanContext {
public:
    // A null queue: the worker takes queue 0 of family 0 of the device.
    VulkanContext(VkPhysicalDevice physicalDevice, VkDevice device, VkQueue queue);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    void update_mem_props();
    // Device memory of at least size bytes from the first memory type that a
    // preference allows, whose bit is set in memoryTypeBits (the buffer's
    // requirements) and whose heap has room; throws TovraMemoryInsufficient
    // when the list is exhausted.
    void allocate_stragebuf_memory(VkDeviceMemory& memory, uint64_t size, const std::vector<uint32_t>& preferences,
                                   uint32_t memoryTypeBits = ~0u);
    void destroy();

    // Some memory type is device-local, host-visible and host-cached at once.
    bool hasHostVisibleDeviceMemory() const;
    bool budgetMode() const;

    // The allocation rules, as pure functions of the queried properties.
    static uint64_t alignedSize(uint64_t size, uint64_t nonCoherentAtomSize);
    static uint64_t heapReserve(const VkMemoryHeap& heap);
    static bool isBudgetMode(bool memoryBudgetSupported, VkPhysicalDeviceType deviceType);
    // Memory type indices in the order they are tried; budget null outside
    // budget mode.
    static std::vector<uint32_t> memoryTypeCandidates(const VkPhysicalDeviceMemoryProperties& memory,
                                                      const VkPhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                                      uint64_t aligned, const std::vector<uint32_t>& preferences,
                                                      uint32_t memoryTypeBits);
    static std::string allocationFailureMessage(uint64_t size, const std::vector<uint32_t>& preferences);

    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
    VkCommandPool transientCommandPool = VK_NULL_HANDLE;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties2 properties{};
    VkPhysicalDeviceSubgroupProperties subgroupProperties{};
    VkPhysicalDeviceMemoryProperties2 memoryProperties{};
    VkPhysicalDeviceMemoryBudgetPropertiesEXT memoryBudget{};
    std::mutex releaseMutex;
    // The general command pool is used by one thread at a time: every
    // recording holds it from allocation to end (downloads may come from
    // several threads), and the worker frees into the pool only when it is
    // free. Recursive: a set-up that holds it may record through helpers
    // that take it again.
    std::recursive_mutex commandPoolMutex;
    // The same for the transient pool, whose command buffers the image
    // transfers allocate and record.
    std::mutex transientCommandPoolMutex;
    std::vector<VkCommandBuffer> pendingCommandBuffers;
    std::vector<VkCommandBuffer> releaseCommandBuffers;
    std::vector<VkCommandBuffer> releaseTransientCommandBuffers;
    std::vector<VkBuffer> releaseBuffers;
    std::vector<VkDeviceMemory> releaseMemories;
    // Pipeline objects of destroyed handles, freed at the next idle point
    // like the lists above: a pending command buffer may still use them.
    std::vector<VkPipeline> releasePipelines;
    std::vector<VkPipelineLayout> releasePipelineLayouts;
    std::vector<VkDescriptorSetLayout> releaseDescriptorSetLayouts;
    std::vector<VkDescriptorPool> releaseDescriptorPools;
    uint64_t internalMemorySize = 0;
    VkDeviceMemory internalMemory = VK_NULL_HANDLE;
    // Counts the replacements of the scratch memory: a handle recorded
    // against an older one records again even when the sizes agree.
    uint64_t internalMemoryGeneration = 0;
    std::unique_ptr<VulkanQueueThread> queueThread;
    std::atomic<VkResult> status{VK_SUCCESS};
    std::map<std::string, VkShaderModule> shaderModules;
    bool memoryBudgetSupported = false;
    uint32_t apiVersion = 0;

    // Set by the test variant's overrides only.
    uint32_t memoryPropertyMask = ~0u;
    uint64_t failSubmit = 0;
    // 1-based index of the scratch allocation that fails; 0: none.
    uint64_t failScratchAllocation = 0;
    uint64_t scratchAllocations = 0;

private:
    bool destroyed = false;
    // Counted among the resource's live contexts.
    bool counted = false;
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
