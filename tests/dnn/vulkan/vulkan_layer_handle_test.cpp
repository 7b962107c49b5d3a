// The shared layer-handle recipe, seen through the expand layer: launch
// sizes under device limits, shader reuse, the run modes, a destination
// written by two handles in turn, and a failed recording leaving nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanQueueThread.h"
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

TYPED_TEST(VulkanLayerHandle, RunModesGiveTheSameBits) {
    const _DnnShape rowShape = shapeOf(7, 1, 1, 1, 1), shape = shapeOf(7, 5, 3, 1, 3);
    std::vector<float> results[3];
    for (int mode = 0; mode < 3; ++mode) {
        this->start();
        this->module->setSequentialMode(mode == 1);
        this->module->setProfileMode(mode == 2);
        MemoryRef src = this->memoryWith(rowShape, ramp(7)), dst = this->destination(shape);
        HandleRef handle = this->module->createExpandHandle(dst, src);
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

TYPED_TEST(VulkanLayerHandle, HandlesWritingOneDestinationRestoreTheirState) {
    const _DnnShape rowShape = shapeOf(4, 1, 1, 1, 1), shape = shapeOf(4, 8, 1, 1, 2);
    MemoryRef one = this->memoryWith(rowShape, {1, 1, 1, 1}), two = this->memoryWith(rowShape, {2, 2, 2, 2});
    MemoryRef dst = this->destination(shape), copy = this->destination(shape);
    HandleRef a = this->module->createExpandHandle(dst, one);
    HandleRef b = this->module->createExpandHandle(dst, two);
    // A reader of the destination between the writers: each writer must wait
    // for it and be waited for.
    HandleRef reader = this->module->createExpandHandle(copy, dst);
    for (int round = 0; round < 3; ++round) {
        const bool first = round % 2 == 0;
        this->module->expand(first ? a : b);
        this->module->expand(reader);
        const std::vector<float> out = this->dump(copy);
        EXPECT_EQ(out, std::vector<float>(shape.len, first ? 1.0f : 2.0f)) << "round " << round;
    }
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
