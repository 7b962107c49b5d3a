// The queue worker: batched hand-overs, idle passes with the deferred frees,
// a stored submission failure, and two contexts sharing one device queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dnn/vulkan/VulkanBuffer.h"
#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_dispatch_override.h"
#include "dnn/vulkan/vulkan_test_device.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using test::vulkan::ScopedDeviceOverride;
using test::vulkan::softwareDevice;

// Drives the queue worker of a VulkanContext on a software device and checks the outcome in
// memory. Fills are recorded into command buffers, handed to queueThread->submit, put on the
// context's release list under releaseMutex, and then clean() waits and empties the deferred
// lists. Only after such a wait are the words read back, since the host must not read while the
// device may still write. The word written last by each fill shows the order in which submissions
// ran. Other tests replace vkQueueSubmit or make it fail, to check what waiting callers see.
const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

// A host-visible buffer of words, filled by recorded commands.
struct WordBuffer {
    // Word counts become bytes at 4 per word; the widening to 64 bits comes before the
    // multiplication so that a large count cannot wrap.
    WordBuffer(VulkanContext& context, uint32_t words) : buffer(context), words(words) {
        buffer.allocate(uint64_t(words) * 4);
    }
    // Call this only once the fills have finished, for example after clean() or
    // waitBeforeHostWrite(); read() itself does not wait for the device.
    std::vector<uint32_t> read(VulkanContext& context) {
        std::vector<uint32_t> out(words);
        void* mapped = nullptr;
        EXPECT_EQ(vkd().vkMapMemory(context.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
        // On memory that is not host-coherent, device writes become visible to the host only after
        // an invalidate. The whole range is used, so no offset or size has to be aligned to the
        // atom size.
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, buffer.memory, 0, VK_WHOLE_SIZE};
        vkd().vkInvalidateMappedMemoryRanges(context.device, 1, &range);
        std::memcpy(out.data(), mapped, out.size() * 4);
        vkd().vkUnmapMemory(context.device, buffer.memory);
        return out;
    }
    VulkanBuffer buffer;
    uint32_t words;
};

// Fills words [first, first + count) with value, then word last (outside
// that range) with value, after a barrier that orders it behind the
// commands submitted before.
VkCommandBuffer recordFill(VulkanContext& context, WordBuffer& target, uint32_t first, uint32_t count,
                           uint32_t value, uint32_t last) {
    // Vulkan wants a command pool used by one thread at a time, so recording stays on the thread
    // that owns the context at that moment; only the submits may come from several threads.
    VkCommandBuffer cmd = beginCommandBuffer(context.device, context.commandPool, false);
    // Each command buffer of a test writes the same last word, a write after a write. Being in
    // submission order is not enough to order those writes; the barrier also covers earlier
    // command buffers on the queue. The two fills below touch separate words and need no barrier
    // between them.
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_ACCESS_TRANSFER_WRITE_BIT};
    vkd().vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0,
                               nullptr, 0, nullptr);
    // Offsets and sizes are in bytes and must be multiples of 4: first 2 and count 2 give offset 8
    // and size 8.
    vkd().vkCmdFillBuffer(cmd, target.buffer.buffer, uint64_t(first) * 4, uint64_t(count) * 4, value);
    vkd().vkCmdFillBuffer(cmd, target.buffer.buffer, uint64_t(last) * 4, 4, value);
    error_check(vkd().vkEndCommandBuffer(cmd), __FILE__, __LINE__);
    return cmd;
}

// Takes releaseMutex itself, so the caller must not hold it: std::mutex cannot be locked twice by
// one thread.
void expectDeferredListsEmpty(VulkanContext& context) {
    std::lock_guard<std::mutex> lock(context.releaseMutex);
    EXPECT_TRUE(context.pendingCommandBuffers.empty());
    EXPECT_TRUE(context.releaseCommandBuffers.empty());
    EXPECT_TRUE(context.releaseTransientCommandBuffers.empty());
    EXPECT_TRUE(context.releaseBuffers.empty());
    EXPECT_TRUE(context.releaseMemories.empty());
}

// Hands count fills over without waiting, then the command buffers for
// release, and cleans.
void fillAndClean(VulkanContext& context, WordBuffer& target, uint32_t count, uint32_t span) {
    // Needs a target of count * span + 1 words: fill i covers the span words from i * span with
    // the value i, and all of them write the word at count * span. Recording everything first lets
    // the submits follow each other closely.
    std::vector<VkCommandBuffer> cmds;
    for (uint32_t i = 0; i < count; ++i)
        cmds.push_back(recordFill(context, target, i * span, span, i, count * span));
    for (VkCommandBuffer cmd : cmds)
        context.queueThread->submit(cmd, false, false);
    {
        // The buffers join the release list only after they were handed over, and the block gives
        // up the mutex before clean(), whose pass empties this same list.
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.insert(context.releaseCommandBuffers.end(), cmds.begin(), cmds.end());
    }
    context.queueThread->clean();
}

TEST(VulkanQueueThread, HundredSubmissionsRunInHandOverOrder) {
    auto& entry = softwareDevice(0);
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    // The target has 1601 words: region 3, for instance, is words 48 to 63 and must hold 3, and
    // word 1600 is shared by all fills.
    const uint32_t count = 100, span = 16;
    WordBuffer target(context, count * span + 1);
    fillAndClean(context, target, count, span);
    expectDeferredListsEmpty(context);
    const auto words = target.read(context);
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < span; ++k)
            ASSERT_EQ(words[i * span + k], i) << "region " << i;
    // The regions do not overlap and so say nothing about order. The shared word does: it holds 99
    // only if the last buffer handed over also wrote last.
    EXPECT_EQ(words[count * span], count - 1);
}

TEST(VulkanQueueThread, WaitingSubmitsAndCleanFreeDeferredObjects) {
    auto& entry = softwareDevice(0);
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    WordBuffer target(context, 9);
    // Nothing pending: still an idle pass that frees what waits.
    {
        VulkanBuffer spare(context);
        spare.allocate(64);
        // Declared after spare, the lock is destroyed first, so the mutex is free again when the
        // destructor of spare runs.
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseBuffers.push_back(spare.buffer);
        context.releaseMemories.push_back(spare.memory);
        // Ownership has moved to the release lists; clearing the handles keeps the destructor from
        // releasing the same objects a second time.
        spare.buffer = VK_NULL_HANDLE;
        spare.memory = VK_NULL_HANDLE;
    }
    context.queueThread->clean();
    expectDeferredListsEmpty(context);

    // The flags are the second and third arguments of submit: wait for submission only, for idle
    // only, and for both. Pass i fills words 2i and 2i + 1 with i + 1, and word 8 each time.
    const struct {
        bool idle, submitted;
    } modes[] = {{false, true}, {true, false}, {true, true}};
    uint32_t i = 0;
    for (const auto& mode : modes) {
        VkCommandBuffer cmd = recordFill(context, target, i * 2, 2, i + 1, 8);
        context.queueThread->submit(cmd, mode.idle, mode.submitted);
        // The lock lasts to the end of the iteration and is gone before the next submit, which may
        // wait for a pass that frees this list. The buffer of the last pass is listed after its
        // submit returned, so it is left for the clean() below.
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.push_back(cmd);
        ++i;
    }
    // The last submit waited for idle: the earlier command buffers are freed.
    context.queueThread->clean();
    expectDeferredListsEmpty(context);
    auto words = target.read(context);
    // The passes cover words 0 to 5 and word 8. Dropping indices 6 and 7 leaves 1, 1, 2, 2, 3, 3
    // and then the shared word, which holds the 3 of the last pass.
    words.erase(words.begin() + 6, words.begin() + 8);  // never written
    EXPECT_EQ(words, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3, 3}));
}

// A queue submission that takes its time and notes the command buffers it
// has handed to the driver.
struct SlowSubmitTag;
using SlowSubmitOverride = ::tovra::test::vulkan::DispatchOverride<SlowSubmitTag, PFN_vkQueueSubmit>;
// Guards submittedBuffers, which slowSubmit fills while the waiting threads look up their own
// buffers.
std::mutex submittedMutex;
std::set<VkCommandBuffer> submittedBuffers;

// The sleep comes before the real call, so further submissions pile up behind the one in progress.
// Buffers are noted only after the real call returns; a waiter let go too early therefore does not
// find its buffer in the set.
VkResult VKAPI_PTR slowSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* infos, VkFence fence) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const VkResult result = SlowSubmitOverride::original()(queue, count, infos, fence);
    std::lock_guard<std::mutex> lock(submittedMutex);
    // One call may carry several submit infos, and each info several command buffers, so the full
    // range of every info is noted.
    for (uint32_t i = 0; i < count; ++i)
        submittedBuffers.insert(infos[i].pCommandBuffers, infos[i].pCommandBuffers + infos[i].commandBufferCount);
    return result;
}

bool submitted(VkCommandBuffer cmd) {
    std::lock_guard<std::mutex> lock(submittedMutex);
    return submittedBuffers.count(cmd) != 0;
}

// Many callers wait for their own submission while the worker is busy with
// batches taken before theirs: none returns before its buffer is submitted.
TEST(VulkanQueueThread, SubmittedWaitEndsOnlyWithItsOwnBuffer) {
    auto& entry = softwareDevice(0);
    // Declared before the context and so destroyed after it: the replacement stays in place for
    // the whole life of the context.
    SlowSubmitOverride slow(&vk::DispatchLoaderDynamic::vkQueueSubmit, &slowSubmit);
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const uint32_t threads = 8, perThread = 12;
    WordBuffer target(context, threads * perThread + 1);
    std::vector<VkCommandBuffer> cmds;
    // All 96 buffers are recorded here on one thread because they share the context's command
    // pool. Buffer i writes i into word i, and all write word 96.
    for (uint32_t i = 0; i < threads * perThread; ++i)
        cmds.push_back(recordFill(context, target, i, 1, i, threads * perThread));
    // One counter per thread, sized in advance, needs no lock; the counts are read only after the
    // joins.
    std::vector<uint32_t> early(threads, 0);
    std::vector<std::thread> waiters;
    // The thread number is captured by value, as the loop goes on changing t while earlier threads
    // run.
    for (uint32_t t = 0; t < threads; ++t)
        waiters.emplace_back([&, t] {
            for (uint32_t k = 0; k < perThread; ++k) {
                // Each thread has its own slice of 12 buffers: thread 3 at k = 5 takes buffer 41.
                VkCommandBuffer cmd = cmds[t * perThread + k];
                context.queueThread->submit(cmd, false, true);
                if (!submitted(cmd))
                    ++early[t];
            }
        });
    for (auto& waiter : waiters)
        waiter.join();
    for (uint32_t t = 0; t < threads; ++t)
        EXPECT_EQ(early[t], 0u) << "waiter " << t << " returned before its buffer was submitted";
    {
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.insert(context.releaseCommandBuffers.end(), cmds.begin(), cmds.end());
    }
    context.queueThread->clean();
    const auto words = target.read(context);
    // Word 96 is left out: the threads hand over in no fixed order, so its final value is not
    // determined.
    for (uint32_t i = 0; i < threads * perThread; ++i)
        ASSERT_EQ(words[i], i);
}

TEST(VulkanQueueThread, HostWriteWaitsOnlyAfterNewWork) {
    auto& entry = softwareDevice(0);
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    WordBuffer target(context, 5);
    VkCommandBuffer cmd = recordFill(context, target, 0, 4, 3, 4);
    // Nothing waits here, so the emptied lists and the finished words below can only come from
    // waitBeforeHostWrite().
    context.queueThread->submit(cmd, false, false);
    {
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.push_back(cmd);
    }
    // Queued work that may read the memory: the host write waits for it.
    context.queueThread->waitBeforeHostWrite();
    expectDeferredListsEmpty(context);
    EXPECT_EQ(target.read(context), (std::vector<uint32_t>{3, 3, 3, 3, 3}));
    // Nothing new since: no wait at all (the idle flag stays clear).
    context.queueThread->waitBeforeHostWrite();
    EXPECT_FALSE(context.queueThread->idleWait.load());
}

TEST(VulkanQueueThread, FailedSubmissionIsRethrownToEveryWaiter) {
    auto& entry = softwareDevice(0);
    // Set before the context is created and undone after it is destroyed, so the failure setting
    // covers all its submissions.
    ScopedDeviceOverride device("failSubmit=1");
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    WordBuffer target(context, 5);
    VkCommandBuffer cmd = recordFill(context, target, 0, 4, 1, 4);
    context.queueThread->submit(cmd, false, false);  // returns: no status check
    {
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.push_back(cmd);
    }
    // Repeated calls show that reporting the failure does not clear it: each clean() throws the
    // stored error again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            context.queueThread->clean();
            ADD_FAILURE() << "clean " << attempt << " did not throw";
        } catch (const Util::Exceptions::TovraDnnError& e) {
            EXPECT_EQ(e.errorCode(), -14);
            const std::string message = e.what();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. With the suffix test on the last five characters, it leaves the text between
            // them, such as a source line number, open.
            EXPECT_EQ(message.rfind("Vulkan Error (library/dnn/vulkan/VulkanQueueThread:", 0), 0u) << message;
            EXPECT_EQ(message.substr(message.size() - 5), "): -4") << message;
        }
    }
    // Later submissions are still queued and submitted.
    VkCommandBuffer again = recordFill(context, target, 0, 4, 2, 4);
    context.queueThread->submit(again, false, false);
    {
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.push_back(again);
    }
    EXPECT_THROW(context.queueThread->clean(), Util::Exceptions::TovraDnnError);
    // clean() threw for the earlier failure, yet the words hold 2, so the second command buffer
    // did run.
    EXPECT_EQ(target.read(context), (std::vector<uint32_t>{2, 2, 2, 2, 2}));
    // A buffer released now keeps the stored failure inside its destructor.
    {
        VulkanBuffer buffer(context);
        buffer.allocate(16);
        EXPECT_THROW(buffer.free(), Util::Exceptions::TovraDnnError);
    }
    {
        // Here only the destructor frees. An exception leaving a destructor would end the process,
        // so reaching the end of the test is the check.
        VulkanBuffer buffer(context);
        buffer.allocate(16);
    }
}

// Vulkan requires a queue to be used by one thread at a time, so the workers of the two contexts
// must take turns on the shared queue. Command pool, target and release lists belong to one
// context each.
TEST(VulkanQueueThread, TwoContextsOnOneDeviceSubmitFromTwoThreads) {
    auto& entry = softwareDevice(0);
    VulkanContext first(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    VulkanContext second(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const uint32_t count = 50, span = 8;
    WordBuffer a(first, count * span + 1), b(second, count * span + 1);
    std::thread other([&] { fillAndClean(second, b, count, span); });
    fillAndClean(first, a, count, span);
    other.join();
    for (auto* pair : {&a, &b}) {
        // Memory is mapped and lists are checked through the context that owns them.
        VulkanContext& context = pair == &a ? first : second;
        const auto words = pair->read(context);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(words[i * span], i);
        expectDeferredListsEmpty(context);
    }
}

TEST(VulkanBuffer, RoundsTheBufferAndFreesThroughTheWorker) {
    auto& entry = softwareDevice(0);
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    VulkanBuffer never(context);
    never.free();  // nothing allocated: no idle pass
    VulkanBuffer buffer(context);
    EXPECT_TRUE(buffer.hostVisible);
    buffer.allocate(1);
    // The size field keeps the requested 1 byte, while the Vulkan buffer behind it must need at
    // least 16.
    EXPECT_EQ(buffer.size, 1u);
    VkMemoryRequirements requirements{};
    vkd().vkGetBufferMemoryRequirements(context.device, buffer.buffer, &requirements);
    EXPECT_GE(requirements.size, 16u);
    buffer.free();
    // With both handles cleared, the destructor at the end of the scope has nothing left to
    // release.
    EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.memory, VK_NULL_HANDLE);
    expectDeferredListsEmpty(context);
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
