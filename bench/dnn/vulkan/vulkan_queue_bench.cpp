// Cost of handing a recorded command buffer to the queue worker without
// waiting, and of an idle pass (clean) after a batch of them, on the software
// device. The reference is the same work submitted directly with
// vkQueueSubmit and vkQueueWaitIdle on the calling thread.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"

namespace {

using namespace tovra::dnn::vulkan;

VulkanResource::DeviceResource& fp32Device() {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    auto spec = resource->getSpec(0);
    if (!spec)
        throw std::runtime_error("no Vulkan device entry");
    return resource->getDevice(spec->id);
}

VkCommandBuffer emptyCommand(VulkanContext& context) {
    VkCommandBuffer cmd = beginCommandBuffer(context.device, context.commandPool, false);
    error_check(VulkanResource::instance()->dispatch().vkEndCommandBuffer(cmd), __FILE__, __LINE__);
    return cmd;
}

// Batches of `batch` non-waiting submissions, each batch followed by clean().
void BM_SubmitThenClean(benchmark::State& state) {
    auto& entry = fp32Device();
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const int batch = static_cast<int>(state.range(0));
    VkCommandBuffer cmd = emptyCommand(context);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            context.queueThread->submit(cmd, false, false);
        context.queueThread->clean();
    }
    std::lock_guard<std::mutex> lock(context.releaseMutex);
    context.releaseCommandBuffers.push_back(cmd);
}
BENCHMARK(BM_SubmitThenClean)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The hand-over alone (the worker submits meanwhile).
void BM_SubmitOnly(benchmark::State& state) {
    auto& entry = fp32Device();
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    VkCommandBuffer cmd = emptyCommand(context);
    int64_t count = 0;
    for (auto _ : state) {
        context.queueThread->submit(cmd, false, false);
        if (++count % 1000 == 0) {
            state.PauseTiming();
            context.queueThread->clean();
            state.ResumeTiming();
        }
    }
    context.queueThread->clean();
    std::lock_guard<std::mutex> lock(context.releaseMutex);
    context.releaseCommandBuffers.push_back(cmd);
}
BENCHMARK(BM_SubmitOnly)->UseRealTime();

// An idle pass with nothing pending.
void BM_CleanIdle(benchmark::State& state) {
    auto& entry = fp32Device();
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    for (auto _ : state)
        context.queueThread->clean();
}
BENCHMARK(BM_CleanIdle)->UseRealTime();

// Reference: one vkQueueSubmit and vkQueueWaitIdle per command buffer on
// this thread (queue 0 is not used by a context meanwhile).
void BM_DirectSubmitWaitIdle(benchmark::State& state) {
    auto& entry = fp32Device();
    const auto& vkd = VulkanResource::instance()->dispatch();
    VkQueue queue = VK_NULL_HANDLE;
    vkd.vkGetDeviceQueue(entry.device, 0, 0, &queue);
    VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    VkCommandPool pool = VK_NULL_HANDLE;
    vkd.vkCreateCommandPool(entry.device, &poolInfo, nullptr, &pool);
    VkCommandBuffer cmd = beginCommandBuffer(entry.device, pool, false);
    vkd.vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    for (auto _ : state) {
        vkd.vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
        vkd.vkQueueWaitIdle(queue);
    }
    vkd.vkDestroyCommandPool(entry.device, pool, nullptr);
}
BENCHMARK(BM_DirectSubmitWaitIdle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
