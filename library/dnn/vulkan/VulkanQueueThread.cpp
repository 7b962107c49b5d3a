#include "dnn/vulkan/VulkanQueueThread.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/vulkan_common.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const SOURCE = "library/dnn/vulkan/VulkanQueueThread";

// One lock per VkQueue, shared by every context whose worker submits to it.
// Never freed: a worker of a module the application did not destroy may
// still run while static objects are torn down at exit.
std::mutex& queueLock(VkQueue queue) {
    static auto* guard = new std::mutex;
    static auto* locks = new std::map<VkQueue, std::unique_ptr<std::mutex>>;
    std::lock_guard<std::mutex> lock(*guard);
    auto& entry = (*locks)[queue];
    if (!entry)
        entry = std::make_unique<std::mutex>();
    return *entry;
}

void spinWhile(const std::atomic<bool>& flag) {
    while (flag.load())
        std::this_thread::yield();
}

// Destroys (or frees) each handle of a deferred list and empties it.
template <class Handle>
void destroyAll(VkDevice device, std::vector<Handle>& list,
                void(VKAPI_PTR* destroy)(VkDevice, Handle, const VkAllocationCallbacks*)) {
    for (Handle handle : list)
        destroy(device, handle, nullptr);
    list.clear();
}

// Frees a deferred list of command buffers back to their pool and empties it.
void freeAll(VkDevice device, VkCommandPool pool, std::vector<VkCommandBuffer>& list, PFN_vkFreeCommandBuffers free) {
    if (!list.empty())
        free(device, pool, uint32_t(list.size()), list.data());
    list.clear();
}

}  // namespace

VulkanQueueThread::VulkanQueueThread(VulkanContext& context_, VkQueue queue) : context(&context_) {
    // The queue is fetched on the creating thread: a worker that fetched it
    // itself could reach a device that an exit-time teardown already destroyed.
    if (queue == VK_NULL_HANDLE)
        VulkanResource::instance()->dispatch().vkGetDeviceQueue(context->device, 0, 0, &queue);
    thread = std::thread([this, queue] { run(queue); });
}

VulkanQueueThread::~VulkanQueueThread() { stopAndJoin(); }

void VulkanQueueThread::stopAndJoin() {
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        stop = true;
    }
    wakeup.notify_all();
    thread.join();
}

void VulkanQueueThread::run(VkQueue queue) {
    auto resource = VulkanResource::instance();
    const auto& vkd = resource->dispatch();
    VulkanContext& ctx = *context;
    std::mutex& deviceQueue = queueLock(queue);

    auto record = [&](VkResult result) {
        VkResult expected = VK_SUCCESS;
        if (result != VK_SUCCESS)
            ctx.status.compare_exchange_strong(expected, result);
    };
    std::vector<VkCommandBuffer> taken;
    // Under the release mutex: every hand-over up to this count is taken.
    uint64_t takenUpTo = 0;
    auto takePending = [&]() {
        taken.assign(ctx.pendingCommandBuffers.begin(), ctx.pendingCommandBuffers.end());
        ctx.pendingCommandBuffers.clear();
        takenUpTo = handedOver;
    };
    auto submitTaken = [&]() {
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount = static_cast<uint32_t>(taken.size());
        info.pCommandBuffers = taken.data();
        ++submissions;
        if (ctx.failSubmit != 0 && submissions == ctx.failSubmit) {
            record(VK_ERROR_DEVICE_LOST);
            submittedCovered = takenUpTo;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(deviceQueue);
            record(vkd.vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE));
        }
        submittedCovered = takenUpTo;
    };
    auto waitIdle = [&]() {
        std::lock_guard<std::mutex> lock(deviceQueue);
        record(vkd.vkQueueWaitIdle(queue));
    };

    std::unique_lock<std::mutex> lock(ctx.releaseMutex);
    while (!stop) {
        if (ctx.pendingCommandBuffers.empty() && !cleanRequest) {
            wakeup.wait_until(lock, std::chrono::system_clock::now() + std::chrono::nanoseconds(100000000));
            continue;
        }
        if (!idleWait) {
            takePending();
            lock.unlock();
            submitTaken();
            lock.lock();
            continue;
        }
        // An idle pass.
        const uint64_t covered = handedOver;
        if (!ctx.pendingCommandBuffers.empty()) {
            takePending();
            submitTaken();
        }
        waitIdle();
        // The objects released since the last idle pass, in this order.
        const VkDevice device = ctx.device;
        destroyAll(device, ctx.releaseMemories, vkd.vkFreeMemory);
        destroyAll(device, ctx.releaseBuffers, vkd.vkDestroyBuffer);
        // A pool that a recording thread holds keeps its buffers for the
        // next idle pass (waiting here would hold the release mutex that
        // the recording may need).
        {
            std::unique_lock<std::recursive_mutex> pool(ctx.commandPoolMutex, std::try_to_lock);
            if (pool.owns_lock())
                freeAll(device, ctx.commandPool, ctx.releaseCommandBuffers, vkd.vkFreeCommandBuffers);
        }
        {
            std::unique_lock<std::mutex> pool(ctx.transientCommandPoolMutex, std::try_to_lock);
            if (pool.owns_lock())
                freeAll(device, ctx.transientCommandPool, ctx.releaseTransientCommandBuffers,
                        vkd.vkFreeCommandBuffers);
        }
        destroyAll(device, ctx.releasePipelines, vkd.vkDestroyPipeline);
        destroyAll(device, ctx.releasePipelineLayouts, vkd.vkDestroyPipelineLayout);
        destroyAll(device, ctx.releaseDescriptorSetLayouts, vkd.vkDestroyDescriptorSetLayout);
        destroyAll(device, ctx.releaseDescriptorPools, vkd.vkDestroyDescriptorPool);
        submittedCovered = covered;
        idleCovered = covered;
        cleanRequest = false;
        idleWait = false;
    }
    if (!ctx.pendingCommandBuffers.empty()) {
        takePending();
        submitTaken();
    }
    waitIdle();
}

void VulkanQueueThread::checkStatus(int line) { error_check(context->status.load(), SOURCE, line); }

void VulkanQueueThread::submit(VkCommandBuffer cmd, bool wait_idle, bool wait_submitted) {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        if (wait_idle)
            idleWait = true;
        context->pendingCommandBuffers.push_back(cmd);
        ticket = ++handedOver;
    }
    wakeup.notify_all();
    if (!wait_idle && !wait_submitted)
        return;
    if (wait_submitted) {
        // Batches taken before this hand-over do not release it.
        while (submittedCovered.load() < ticket)
            std::this_thread::yield();
        checkStatus(__LINE__);
    }
    if (wait_idle) {
        spinWhile(idleWait);
        checkStatus(__LINE__);
    }
}

void VulkanQueueThread::clean() {
    {
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        cleanRequest = true;
        idleWait = true;
    }
    wakeup.notify_all();
    spinWhile(idleWait);
    checkStatus(__LINE__);
}

void VulkanQueueThread::waitBeforeHostWrite() {
    uint64_t handed;
    {
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        handed = handedOver;
    }
    if (handed != idleCovered.load())
        clean();
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
