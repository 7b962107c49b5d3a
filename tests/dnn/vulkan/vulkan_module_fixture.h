// Module objects on this machine's software device, for the module-level
// tests: the FP32 or FP16 entry, optionally with device overrides applied
// while the context is built; host access to device memory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_test_device.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {

// Entry 0 is the FP32 one, entry 1 the FP16 one.
template <class T>
std::unique_ptr<VulkanModule<T>> makeVulkanModule(const std::string& overrides = "") {
    VulkanResource::DeviceResource& entry = tovra::test::vulkan::softwareDevice(std::is_same<T, float>::value ? 0 : 1);
    if (overrides.empty())
        return std::make_unique<VulkanModule<T>>(entry.spec, entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    tovra::test::vulkan::ScopedDeviceOverride scoped(overrides);
    return std::make_unique<VulkanModule<T>>(entry.spec, entry.physicalDevice, entry.device, VK_NULL_HANDLE);
}

inline const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

// Names the typed suites FP32 and FP16.
struct StorageName {
    template <class T>
    static std::string GetName(int) {
        return std::is_same<T, float>::value ? "FP32" : "FP16";
    }
};

inline _DnnShape shapeOf(unsigned x, unsigned y, unsigned z, unsigned w, unsigned dim) {
    return _DnnShape{x, y, z, w, x * y * z * w, dim};
}

// Copies count elements of a device memory the host can map (every memory
// of the software device can) into out, after the queue went idle.
template <class T>
void readDeviceMemory(VulkanContext& context, VkDeviceMemory memory, T* out, size_t count) {
    context.queueThread->clean();
    void* host = nullptr;
    ASSERT_EQ(vkd().vkMapMemory(context.device, memory, 0, VK_WHOLE_SIZE, 0, &host), VK_SUCCESS);
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, VK_WHOLE_SIZE};
    vkd().vkInvalidateMappedMemoryRanges(context.device, 1, &range);
    std::memcpy(out, host, count * sizeof(T));
    vkd().vkUnmapMemory(context.device, memory);
}

template <class T>
void writeDeviceMemory(VulkanContext& context, VkDeviceMemory memory, const T* in, size_t count) {
    context.queueThread->clean();
    void* host = nullptr;
    ASSERT_EQ(vkd().vkMapMemory(context.device, memory, 0, VK_WHOLE_SIZE, 0, &host), VK_SUCCESS);
    std::memcpy(host, in, count * sizeof(T));
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory, 0, VK_WHOLE_SIZE};
    vkd().vkFlushMappedMemoryRanges(context.device, 1, &range);
    vkd().vkUnmapMemory(context.device, memory);
}

// Calls work(i) for i = 0, 1, ... at least rounds times and until another
// thread, downloading memory over and over meanwhile, has done so 20 times;
// returns how many of its downloads differed from held.
template <class T, class Work>
int downloadsDifferingDuring(VulkanModule<T>& module, MemoryRef memory, const std::vector<float>& held, int rounds,
                             Work work) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, downloads{0};
    std::thread downloader([&] {
        std::vector<float> out(held.size());
        while (!stop.load()) {
            module.dumpMemory(out.data(), memory, static_cast<unsigned>(out.size()));
            if (out != held)
                wrong.fetch_add(1);
            downloads.fetch_add(1);
        }
    });
    for (int i = 0; i < rounds || downloads.load() < 20; ++i)
        work(i);
    stop = true;
    downloader.join();
    return wrong.load();
}

}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
