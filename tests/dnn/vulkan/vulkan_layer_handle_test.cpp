// The shared layer-handle recipe, seen through the expand layer: launch
// sizes under device limits, shader reuse, the run modes, a destination
// written by two handles in turn, runs without a wait in between, recordings
// while another thread downloads, and a failed recording leaving nothing.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_dispatch_override.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "dnn/vulkan/vulkan_layer_test_support.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

template <class T>
class VulkanLayerHandle : public VulkanLayerTest<T> {
protected:
    // Expands a row of ten values over n / 10 rows; each element must be
    // taken exactly once.
    void expectExpandedRows(unsigned n) {
        const _DnnShape rowShape = shapeOf(10, 1, 1, 1, 1), shape = shapeOf(10, n / 10, 1, 1, 2);
        const std::vector<float> row = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        MemoryRef src = this->memoryWith(rowShape, row), dst = this->destination(shape);
        HandleRef handle = this->module->createExpandHandle(dst, src);
        this->module->expand(handle);
        const std::vector<float> out = this->dump(dst);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], row[i % 10]) << "element " << i;
        this->module->destroyHandle(handle);
        this->module->destroyMemory(src);
        this->module->destroyMemory(dst);
    }
};

TYPED_TEST_SUITE(VulkanLayerHandle, StorageTypes, StorageName);

TYPED_TEST(VulkanLayerHandle, LaunchSizesFollowTheDeviceLimits) {
    const struct {
        const char* overrides;
        unsigned n;
        uint64_t size, count;
    } cases[] = {
        {"", 10, 10, 1},
        {"vendorID=0x13B5", 1000, 64, 16},
        // 39063 groups would be needed: the shader loops.
        {"maxComputeWorkGroupSize=256,maxComputeWorkGroupCount=32768", 10000000, 256, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.overrides) + ", N = " + std::to_string(c.n));
        this->start(c.overrides);
        const WorkDispatch launch = dispatchFor(this->context(), c.n);
        EXPECT_EQ(launch.size, c.size);
        EXPECT_EQ(launch.count, c.count);
        this->expectExpandedRows(c.n);
    }
}

TYPED_TEST(VulkanLayerHandle, SameGeometryCompilesNothing) {
    const _DnnShape rowShape = shapeOf(3, 1, 1, 1, 1), shape = shapeOf(3, 4, 1, 1, 2);
    MemoryRef src = this->memoryWith(rowShape, {1, 2, 3});
    MemoryRef a = this->destination(shape), b = this->destination(shape);
    HandleRef first = this->module->createExpandHandle(a, src);
    const unsigned long compiles = shaderBuildCounts().compiles;
    const size_t modules = this->context().shaderModules.size();
    HandleRef second = this->module->createExpandHandle(b, src);
    EXPECT_EQ(shaderBuildCounts().compiles, compiles);
    EXPECT_EQ(this->context().shaderModules.size(), modules);
    EXPECT_NE(first.lock(), second.lock());
    EXPECT_EQ(std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(first.lock())->shaderModule,
              std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(second.lock())->shaderModule);
    // The memory list holds the create arguments, destination first.
    const auto& refs = std::dynamic_pointer_cast<Handle<TypeParam>>(second.lock())->memoryRefs;
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].lock(), b.lock());
    EXPECT_EQ(refs[1].lock(), src.lock());
}

// What each command buffer recorded through the dispatch table begins with:
// true for the sequential mode's execution barrier (bottom to top of the
// pipe, no memory barriers).
struct BeginTag;
struct BarrierTag;
using BeginLog = ::tovra::test::vulkan::DispatchOverride<BeginTag, PFN_vkBeginCommandBuffer>;
using BarrierLog = ::tovra::test::vulkan::DispatchOverride<BarrierTag, PFN_vkCmdPipelineBarrier>;
std::map<VkCommandBuffer, int> firstCommands;  // -1 begun, 0 other command first, 1 the barrier first

VkResult VKAPI_PTR logBegin(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
    firstCommands[cmd] = -1;
    return BeginLog::original()(cmd, info);
}

void VKAPI_PTR logBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                          VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                          uint32_t bufferCount, const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                          const VkImageMemoryBarrier* images) {
    auto it = firstCommands.find(cmd);
    if (it != firstCommands.end() && it->second == -1)
        it->second = src == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT && dst == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT &&
                     memoryCount + bufferCount + imageCount == 0;
    BarrierLog::original()(cmd, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}

// Sequential mode orders every handle after all work before it: the
// recording begins with an execution barrier, and only in that mode. The
// results are the same in every mode.
TYPED_TEST(VulkanLayerHandle, SequentialModeBeginsEachRecordingWithAnExecutionBarrier) {
    const _DnnShape rowShape = shapeOf(7, 1, 1, 1, 1), shape = shapeOf(7, 5, 3, 1, 3);
    std::vector<float> results[3];
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        this->start();
        this->module->setSequentialMode(mode == 1);
        this->module->setProfileMode(mode == 2);
        MemoryRef src = this->memoryWith(rowShape, ramp(7)), dst = this->destination(shape);
        HandleRef handle;
        {
            BeginLog begins(&vk::DispatchLoaderDynamic::vkBeginCommandBuffer, &logBegin);
            BarrierLog barriers(&vk::DispatchLoaderDynamic::vkCmdPipelineBarrier, &logBarrier);
            firstCommands.clear();
            handle = this->module->createExpandHandle(dst, src);
        }
        const VkCommandBuffer cmd = std::dynamic_pointer_cast<VulkanHandle<TypeParam>>(handle.lock())->commandBuffer;
        ASSERT_EQ(firstCommands.count(cmd), 1u);
        EXPECT_EQ(firstCommands[cmd], mode == 1 ? 1 : 0);
        this->module->expand(handle);
        if (mode == 2) {
            // Profile mode returns with the queue idle: nothing is pending.
            std::lock_guard<std::mutex> lock(this->context().releaseMutex);
            EXPECT_TRUE(this->context().pendingCommandBuffers.empty());
        }
        results[mode] = this->dump(dst);
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
}

// A handle's run restores the copy its recording left current. The packed
// depthwise kernel writes the destination's packed copy, the expand writes
// its plain copy; both are recorded before either runs, so a run that did
// not restore would leave the other one's copy current, and the download
// would read it.
TYPED_TEST(VulkanLayerHandle, HandlesWritingOneDestinationRestoreTheirCopy) {
    const _DnnShape shape = shapeOf(3, 3, 4, 1, 4), rowShape = shapeOf(3, 1, 1, 1, 1);
    MemoryRef ones = this->memoryWith(shape, std::vector<float>(shape.len, 1.0f));
    MemoryRef weights = this->memoryWith(shapeOf(1, 1, 1, 4, 4), {2, 3, 4, 5});
    MemoryRef row = this->memoryWith(rowShape, {7, 8, 9}), dst = this->destination(shape);
    unsigned pads[2] = {0, 0}, strides[2] = {1, 1}, dilations[2] = {1, 1};
    HandleRef packed = createConvolution2DHandleOfKind(*this->module, ConvolutionKind::DepthwisePacked, dst, ones,
                                                       weights, MemoryRef(), pads, pads, strides, dilations, 4,
                                                       ArgsRef());
    HandleRef plain = this->module->createExpandHandle(dst, row);
    std::vector<float> byChannel, byRow;
    for (size_t i = 0; i < shape.len; ++i) {
        byChannel.push_back(static_cast<float>(2 + i / 9));
        byRow.push_back(static_cast<float>(7 + i % 3));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        this->module->expand(plain);
        this->module->convolution(packed);
        EXPECT_EQ(this->dump(dst), byChannel) << "after the packed writer";
        this->module->convolution(packed);
        this->module->expand(plain);
        EXPECT_EQ(this->dump(dst), byRow) << "after the plain writer";
    }
}

// The recorded command buffer is replayed: two runs without a wait in
// between, the second writing what the first wrote (and read), are ordered
// by its own barrier, and the synchronisation check of the validation layer
// sees no hazard between them.
TYPED_TEST(VulkanLayerHandle, RunsWithoutAWaitInBetweenAreOrdered) {
    const _DnnShape rowShape = shapeOf(5, 1, 1, 1, 1), shape = shapeOf(5, 6, 2, 1, 3);
    MemoryRef src = this->memoryWith(rowShape, {1, 2, 3, 4, 5}), dst = this->destination(shape);
    MemoryRef copy = this->destination(shape);
    HandleRef writer = this->module->createExpandHandle(dst, src);
    HandleRef reader = this->module->createExpandHandle(copy, dst);
    for (int run = 0; run < 3; ++run) {
        this->module->expand(writer);
        this->module->expand(reader);
    }
    std::vector<float> expected;
    for (size_t i = 0; i < shape.len; ++i)
        expected.push_back(static_cast<float>(1 + i % 5));
    EXPECT_EQ(this->dump(copy), expected);
}

// Recordings take the general command pool while the worker frees into it
// after the idle waits of another thread's downloads.
TYPED_TEST(VulkanLayerHandle, RecordingsWhileAnotherThreadDownloads) {
    const _DnnShape rowShape = shapeOf(6, 1, 1, 1, 1), shape = shapeOf(6, 40, 1, 1, 2);
    MemoryRef row = this->memoryWith(rowShape, {1, 2, 3, 4, 5, 6}), dst = this->destination(shape);
    const std::vector<float> held = ramp(shape.len, 9);
    MemoryRef other = this->memoryWith(shape, held);
    std::vector<float> expectedHeld;
    for (float v : held)
        expectedHeld.push_back(static_cast<float>(stored<TypeParam>(v)));
    EXPECT_EQ(downloadsDifferingDuring(*this->module, other, expectedHeld, 300,
                                       [&](int) {
                                           HandleRef h = this->module->createExpandHandle(dst, row);
                                           this->module->expand(h);
                                           this->module->destroyHandle(h);
                                       }),
              0);
    std::vector<float> expected;
    for (size_t i = 0; i < shape.len; ++i)
        expected.push_back(static_cast<float>(1 + i % 6));
    EXPECT_EQ(this->dump(dst), expected);
}

TYPED_TEST(VulkanLayerHandle, FailedRecordingLeavesNothing) {
    const _DnnShape shape = shapeOf(4, 1, 1, 1, 1);
    auto out = this->module->lockMemory(this->destination(shape));
    auto in = this->module->lockMemory(this->memoryWith(shape, {1, 2, 3, 4}));
    const std::string bad = layerKernel("", "", "        this does not compile;\n");
    EXPECT_THROW(recordSinglePass(*this->module, bad, 4, out, false, {in}, {}, "test", 1),
                 Util::Exceptions::TovraDnnError);
    // A second pass that does not compile, after a first one was made and
    // recorded: the first pass's objects and the command buffer go too.
    {
        LayerRecording<TypeParam> recording(*this->module);
        recording.commands();
        std::string good = layerKernel("layout(std430, binding = 0) buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n", "",
                                       "        dst.data[tid] = $FLOAT$(1);\n");
        fillLaunchMacros(good, 4, dispatchFor(this->context(), 4));
        recording.pass(buildShader<TypeParam, TypeParam>("", this->context(), good), 1);
        recording.bind(0, recording.write(*out), 0, 4 * sizeof(TypeParam));
        recording.dispatch(1);
        EXPECT_THROW(recording.pass(buildShader<TypeParam, TypeParam>("", this->context(), bad), 1),
                     Util::Exceptions::TovraDnnError);
    }
    EXPECT_TRUE(this->module->liveHandles().empty());
    this->context().queueThread->clean();
    std::lock_guard<std::mutex> lock(this->context().releaseMutex);
    EXPECT_TRUE(this->context().releaseCommandBuffers.empty());
    EXPECT_TRUE(this->context().releasePipelines.empty());
    EXPECT_TRUE(this->context().releasePipelineLayouts.empty());
    EXPECT_TRUE(this->context().releaseDescriptorSetLayouts.empty());
    EXPECT_TRUE(this->context().releaseDescriptorPools.empty());
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
