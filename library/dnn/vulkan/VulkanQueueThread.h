// The queue worker of a device context: the only thread that submits to the
// context's queue and frees its deferred Vulkan objects. Callers hand over
// recorded command buffers and, where they must, spin until submitted or idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

class VulkanQueueThread {
public:
    VulkanQueueThread(VulkanContext& context, VkQueue queue);
    ~VulkanQueueThread();
    VulkanQueueThread(const VulkanQueueThread&) = delete;
    VulkanQueueThread& operator=(const VulkanQueueThread&) = delete;

    void submit(VkCommandBuffer cmd, bool wait_idle, bool wait_submitted);
    // An idle pass: waits until the queue is idle and the deferred objects
    // are freed; rethrows a stored queue failure.
    void clean();
    // Before the host writes memory that queued work may still read: waits
    // for an idle point when work was handed over since the last one.
    void waitBeforeHostWrite();
    // Ends the worker (the context's destroy()).
    void stopAndJoin();

    std::atomic<bool> idleWait{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> cleanRequest{false};
    std::condition_variable wakeup;
    VulkanContext* context;
    std::thread thread;

private:
    void run(VkQueue queue);
    void checkStatus(int line);

    // Hand-overs counted under the release mutex; a hand-over's count is its
    // ticket. The count that the last batch handed to the queue and the last
    // idle pass covered: a submitted-wait ends once its own ticket is in.
    uint64_t handedOver = 0;
    std::atomic<uint64_t> submittedCovered{0};
    std::atomic<uint64_t> idleCovered{0};
    uint64_t submissions = 0;
};

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
