// The module object on the software device: buffer kinds, memory and
// buffer operations with their refusals, the fixed stubs, the storage-range
// test, the layer-handle protocol with profile mode, release warnings and
// teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_module_fixture.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

using Util::Exceptions::TovraInternalLogicError;

// Drives the module on a software Vulkan device, once with float and once with unsigned short
// storage. SetUp gives each typed test a module of its own; the tests hold weak references into it
// and compare its live lists, and the context's deferred release lists, with what should have been
// kept or freed. Submitted work finishes later, so results are judged after a download or a clean,
// and the deferred lists are touched under releaseMutex. Where a run is needed, a compute handle
// recorded by hand takes the place of a layer.
template <class T>
class VulkanModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The new module is built before the assignment destroys the old one, so when a test calls
        // SetUp again both exist for a moment.
        module = makeVulkanModule<T>();
        ASSERT_NE(module, nullptr) << "no software-device entry for this storage type";
    }
    VulkanContext& context() { return module->getContext(); }

    // A deferred command buffer: it is freed by the next idle pass only, so
    // its presence tells whether one ran.
    void handDummy() {
        // Recorded empty and never submitted, so the device is not using it when the idle pass
        // frees it.
        VkCommandBuffer dummy = beginCommandBuffer(context().device, context().commandPool, false);
        ASSERT_EQ(vkd().vkEndCommandBuffer(dummy), VK_SUCCESS);
        std::lock_guard<std::mutex> lock(context().releaseMutex);
        context().releaseCommandBuffers.push_back(dummy);
    }
    size_t deferredCommandBuffers() {
        std::lock_guard<std::mutex> lock(context().releaseMutex);
        return context().releaseCommandBuffers.size();
    }

    // A handle as a layer makes it: one pipeline writing value into element 0
    // of dst, its command buffer recorded once.
    std::shared_ptr<VulkanHandle<T>> makeFillHandle(const std::shared_ptr<VulkanMemory<T>>& dst, float value) {
        VulkanContext& c = context();
        // $EXTENSION$ and $FLOAT$ are not GLSL; buildShader has to replace them before compiling,
        // which lets one text serve both storage types. to_string writes 5.0f as 5.000000, and the
        // shader converts that literal to the storage type.
        const std::string text = std::string(
                                     "#version 450\n$EXTENSION$\nlayout(local_size_x = 1) in;\n"
                                     "layout(binding = 0) writeonly buffer Dst { $FLOAT$ dst[]; };\n"
                                     "void main() { dst[0] = $FLOAT$(") +
                                 std::to_string(value) + "); }\n";
        VkShaderModule shader = buildShader<T, T>("Fill", c, text);
        // The handle starts with the shader alone and null for the rest; the setup calls fill its
        // fields in place. From then on these objects belong to the handle, whose destruction
        // hands them to the deferred lists.
        auto handle = std::make_shared<VulkanHandle<T>>(shader, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                        VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, false, c);
        // The order follows what each object is built from: the descriptor set needs the pool and
        // the set layout, the pipeline layout needs the set layout, and the pipeline needs the
        // shader and the pipeline layout.
        setup_vk_descriptor_pool(handle->descriptorPool, c.device, 1);
        setup_vk_descriptor_set_layout(handle->descriptorSetLayout, c.device, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
        setup_vk_descriptor_set(handle->descriptorSet, c.device, handle->descriptorPool, handle->descriptorSetLayout);
        setup_vk_pipeline_layout(handle->pipelineLayout, c.device, handle->descriptorSetLayout);
        setup_vk_compute_pipeline(handle->pipeline, c.device, c.pipelineCache, shader, handle->pipelineLayout,
                                  nullptr);
        VkCommandBuffer cmd = beginCommandBuffer(c.device, c.commandPool, module->isSequentialMode());
        // The access and stage named here become the state dst is in. addHandle stores that state
        // as the one to restore before a run, so a handle should be registered before another
        // recording moves dst.
        VkDescriptorBufferInfo info{
            dst->getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT), 0,
            VK_WHOLE_SIZE};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = handle->descriptorSet;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        // The set is written before it is bound: updating an ordinary descriptor set after binding
        // would make the recorded command buffer invalid.
        vkd().vkUpdateDescriptorSets(c.device, 1, &write, 0, nullptr);
        vkd().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, handle->pipeline);
        vkd().vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, handle->pipelineLayout, 0, 1,
                                      &handle->descriptorSet, 0, nullptr);
        // One group of local size 1 is a single invocation, so element 0 alone is written,
        // whatever the length of dst.
        vkd().vkCmdDispatch(cmd, 1, 1, 1);
        EXPECT_EQ(vkd().vkEndCommandBuffer(cmd), VK_SUCCESS);
        handle->commandBuffer = cmd;
        handle->memoryRefs.push_back(dst);
        return handle;
    }

    // The host vector has to hold the whole memory, because dumpMemory moves all its elements
    // whatever count is passed. The memory needs at least one element, or out[0] does not exist.
    float first(const MemoryRef& memory) {
        std::vector<float> out(module->getMemoryLen(memory));
        module->dumpMemory(out.data(), memory, static_cast<unsigned>(out.size()));
        return out[0];
    }

    std::unique_ptr<VulkanModule<T>> module;
};

using StorageTypes = ::testing::Types<float, unsigned short>;
// Host data stays float in both instances. With unsigned short the elements are half floats, so
// the transfers convert on the way in and out, and expected values may differ by rounding.
TYPED_TEST_SUITE(VulkanModuleTest, StorageTypes, StorageName);

TYPED_TEST(VulkanModuleTest, KnowsOneBufferKind) {
    auto& m = *this->module;
    EXPECT_EQ(m.getNumberOfBufferTypes(), 1u);
    EXPECT_EQ(m.getBufferAllocType(0), DNN_BUFFER_ALLOC_BY_LENGTH);
    EXPECT_EQ(m.getBufferReuseType(0), DNN_BUFFER_REUSE_BY_LENGTH);
    // 1 is the first index past the single kind and 7 lies further out. The first query is caught
    // by hand because its message and error code are checked too.
    for (unsigned type : {1u, 7u}) {
        try {
            m.getBufferAllocType(type);
            ADD_FAILURE() << "type " << type << " accepted";
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "Unexpected buffer type.");
            EXPECT_EQ(e.errorCode(), -128);
        }
        EXPECT_THROW(m.getBufferReuseType(type), TovraInternalLogicError);
    }
    BufferRef buffer = m.createBuffer(100);
    EXPECT_EQ(m.getAllocTypeOfBuffer(buffer), DNN_BUFFER_ALLOC_BY_LENGTH);
    EXPECT_EQ(m.getBufferAllocTypeOfMemory(m.createMemory(shapeOf(2, 1, 1, 1, 1))), DNN_BUFFER_ALLOC_BY_LENGTH);
}

// Vulkan has no empty buffers: a request of 0 bytes gets the smallest one
// (the validation layer reports a buffer of size 0), and an empty tensor
// fits in it.
TYPED_TEST(VulkanModuleTest, EmptyBufferRequestGetsTheSmallestBuffer) {
    auto& m = *this->module;
    BufferRef buffer = m.createBuffer(0);
    ASSERT_EQ(m.liveBuffers().size(), 1u);
    const VulkanBuffer& made = **m.liveBuffers().begin();
    // size keeps the number of bytes asked for, not what was allocated: it stays 0 although the
    // Vulkan buffer behind it needs at least 16.
    EXPECT_EQ(made.size, 0u);
    VkMemoryRequirements requirements{};
    vkd().vkGetBufferMemoryRequirements(this->context().device, made.buffer, &requirements);
    EXPECT_GE(requirements.size, 16u);
    // 0 elements need 0 bytes, which is not more than the recorded size of 0, so the placement is
    // accepted.
    MemoryRef empty = m.createMemoryFromBuffer(buffer, shapeOf(0, 1, 1, 1, 1));
    EXPECT_EQ(m.getMemoryLen(empty), 0u);
    m.destroyMemory(empty);
    m.destroyBuffer(buffer);
    EXPECT_TRUE(m.liveBuffers().empty());
}

// The _DnnShape argument selects the overload by shape, which must throw before anything enters
// the live list.
TYPED_TEST(VulkanModuleTest, RefusesBuffersByShape) {
    auto& m = *this->module;
    try {
        m.createBuffer(shapeOf(4, 4, 4, 1, 3));
        ADD_FAILURE() << "a buffer by shape was made";
    } catch (const TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Unsupported buffer allocation.");
    }
    EXPECT_TRUE(m.liveBuffers().empty());
}

TYPED_TEST(VulkanModuleTest, FixedStubsRefuseAndDoNothing) {
    auto& m = *this->module;
    const Spec spec{false, shapeOf(4, 4, 1, 1, 2)};
    MemoryRef a = m.createMemory(spec.shape);
    EXPECT_FALSE(m.canExecuteScatterElements(spec, spec, spec, spec, DNN_SCATTER_REDUCTION_NONE, DNN_AXIS_X));
    EXPECT_FALSE(m.canExecuteGatherElements(spec, spec, spec, DNN_AXIS_Y));
    EXPECT_FALSE(m.canExecuteGatherND(spec, spec, spec, DNN_AXIS_Z));
    EXPECT_FALSE(m.canExecuteCast(spec, spec, static_cast<DnnCastMode>(1)));
    // Creating one of these handles does not throw; it returns a reference that is already
    // expired. A caller learns that the operation is unsupported from the canExecute calls or by
    // testing the reference.
    EXPECT_TRUE(m.createScatterElementsHandle(a, a, a, a, DNN_SCATTER_REDUCTION_ADD, DNN_AXIS_X).expired());
    EXPECT_TRUE(m.createGatherElementsHandle(a, a, a, DNN_AXIS_X).expired());
    EXPECT_TRUE(m.createGatherNDHandle(a, a, a, DNN_AXIS_X).expired());
    EXPECT_TRUE(m.createCastHandle(a, a, static_cast<DnnCastMode>(1)).expired());
    m.scatterElements({});
    m.gatherElements({});
    m.gatherND({});
    m.cast({});
    EXPECT_TRUE(m.liveHandles().empty());
}

TYPED_TEST(VulkanModuleTest, DestroyingTwiceDoesNothingMore) {
    auto& m = *this->module;
    MemoryRef memory = m.createMemory(shapeOf(3, 1, 1, 1, 1));
    BufferRef buffer = m.createBuffer(64);
    auto dst = m.lockMemory(m.createMemory(shapeOf(1, 1, 1, 1, 1)));
    // The handle is passed as a temporary, so the module keeps the last shared pointer to it. A
    // copy held by the test would keep the object alive and handle would not expire after
    // destroyHandle.
    HandleRef handle = m.addHandle(this->makeFillHandle(dst, 1.0f), dst);
    // Round 0 destroys live objects; round 1 passes the same references, now expired, and must
    // neither throw nor remove anything else.
    for (int round = 0; round < 2; ++round) {
        m.destroyMemory(memory);
        m.destroyBuffer(buffer);
        m.destroyHandle(handle);
        EXPECT_TRUE(memory.expired());
        EXPECT_TRUE(buffer.expired());
        EXPECT_TRUE(handle.expired());
    }
    m.destroyMemory({});
    m.destroyBuffer({});
    m.destroyHandle({});
    // The one memory left is dst, which was never destroyed.
    EXPECT_EQ(m.liveMemories().size(), 1u);
    EXPECT_TRUE(m.liveBuffers().empty());
}

// Every operation that needs a live memory or buffer refuses an empty or an
// expired reference instead of touching it.
TYPED_TEST(VulkanModuleTest, RefusesEmptyAndExpiredReferences) {
    auto& m = *this->module;
    MemoryRef live = m.createMemory(shapeOf(4, 1, 1, 1, 1));
    MemoryRef expired = m.createMemory(shapeOf(4, 1, 1, 1, 1));
    m.destroyMemory(expired);
    BufferRef expiredBuffer = m.createBuffer(64);
    m.destroyBuffer(expiredBuffer);
    float host[4] = {1, 2, 3, 4};
    // Each entry puts the reference under test into one argument and keeps the others valid, so a
    // throw can only come from that reference. copyMemory therefore appears twice, as destination
    // and as source. Seven operations with two references each make 14 refusals.
    const std::vector<std::pair<const char*, std::function<void(MemoryRef)>>> operations = {
        {"loadMemory", [&](MemoryRef r) { m.loadMemory(r, host, 4); }},
        {"dumpMemory", [&](MemoryRef r) { m.dumpMemory(host, r, 4); }},
        {"copyMemory into", [&](MemoryRef r) { m.copyMemory(r, live); }},
        {"copyMemory from", [&](MemoryRef r) { m.copyMemory(live, r); }},
        {"updateMemoryShape", [&](MemoryRef r) { m.updateMemoryShape(r, shapeOf(2, 2, 1, 1, 2), false); }},
        {"getMemoryShape", [&](MemoryRef r) { m.getMemoryShape(r); }},
        {"getMemoryLen", [&](MemoryRef r) { m.getMemoryLen(r); }},
    };
    for (const auto& op : operations)
        for (const MemoryRef& ref : {MemoryRef(), expired}) {
            EXPECT_THROW(op.second(ref), TovraInternalLogicError) << op.first;
        }
    for (const BufferRef& ref : {BufferRef(), expiredBuffer})
        EXPECT_THROW(m.createMemoryFromBuffer(ref, shapeOf(4, 1, 1, 1, 1)), TovraInternalLogicError);
    // A buffer smaller than the memory placed in it.
    EXPECT_THROW(m.createMemoryFromBuffer(m.createBuffer(4 * sizeof(TypeParam) - 2), shapeOf(4, 1, 1, 1, 1)), TovraInternalLogicError);
    // Only live is left, so the refused placements added no memory. In the last one the buffer was
    // 2 bytes short: 14 of 16 bytes for floats, 6 of 8 for halves.
    EXPECT_EQ(m.liveMemories().size(), 1u);
}

TYPED_TEST(VulkanModuleTest, ReshapeKeepsTheElementCount) {
    auto& m = *this->module;
    MemoryRef memory = m.createMemory(shapeOf(4, 3, 2, 1, 3));
    // 4 * 3 * 2 and 2 * 2 * 6 are both 24, so the new shape describes the same elements.
    m.updateMemoryShape(memory, shapeOf(2, 2, 6, 1, 3), false);
    _DnnShape s = m.getMemoryShape(memory);
    EXPECT_EQ(std::vector<unsigned>({s.x, s.y, s.z, s.w, s.len, s.dim}), std::vector<unsigned>({2, 2, 6, 1, 24, 3}));
    // 2^32 + 24 elements wraps to 24 in 32 bits.
    const _DnnShape refused[] = {shapeOf(5, 5, 1, 1, 2), shapeOf(107374183, 5, 8, 1, 3)};
    // The first shape has 25 elements. The second has 107374183 * 5 * 8 = 4294967320, but shapeOf
    // computes len in 32 bits and stores 24, so comparing len alone would accept it. The product
    // has to be formed in a wider type.
    for (const _DnnShape& shape : refused) {
        try {
            m.updateMemoryShape(memory, shape, false);
            ADD_FAILURE() << "a reshape to " << shape.x << "x" << shape.y << "x" << shape.z << " was accepted";
        } catch (const TovraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "Vulkan. Memory size mismatch.");
            EXPECT_EQ(e.errorCode(), -128);
        }
    }
    // A refused reshape must leave the last accepted shape, 2x2x6, in place.
    s = m.getMemoryShape(memory);
    EXPECT_EQ(s.x, 2u);
    EXPECT_EQ(s.z, 6u);
    EXPECT_EQ(m.getMemoryLen(memory), 24u);
}

// The count passed with a transfer is not the element count: exactly the
// memory's elements move.
TYPED_TEST(VulkanModuleTest, TransfersMoveTheMemorysElementCount) {
    auto& m = *this->module;
    MemoryRef src = m.createMemory(shapeOf(3, 1, 1, 1, 1));
    MemoryRef dst = m.createMemory(shapeOf(3, 1, 1, 1, 1));
    const float in[3] = {1.5f, -2.0f, 0.1f};
    // The count is 1, yet all three elements are uploaded; otherwise the checks of out[1] and
    // out[2] would fail.
    m.loadMemory(src, in, 1);
    m.copyMemory(dst, src);
    // The fourth slot is a guard: the download is told 100 but may write three values, so the 9
    // must survive.
    float out[4] = {9, 9, 9, 9};
    m.dumpMemory(out, dst, 100);
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], -2.0f);
    // Between 1/16 and 1/8, half floats are 1/16384 apart. 0.1 * 16384 is 1638.4, which rounds to
    // 1638, and 1638 / 16384 is 0.0999755859375. 1.5 and -2 are exact in both types.
    EXPECT_EQ(out[2], (std::is_same<TypeParam, float>::value ? 0.1f : 0.0999755859375f));
    EXPECT_EQ(out[3], 9.0f);
}

// A memory's length is a signed 32-bit count: 2^31 elements and more are
// refused, by the check and by the creation itself.
TYPED_TEST(VulkanModuleTest, RefusesShapesWhoseLengthIsNotASigned32BitCount) {
    auto& m = *this->module;
    // The accepted product is 32767 * 65537 = 2147450879, which is below 2^31 = 2147483648.
    EXPECT_TRUE(m.isAllocatable(shapeOf(0x7fff, 0x10001, 1, 1, 2), false));  // 2^31 - 1
    // len is given as 0 here, so the answer has to come from the four extents multiplied in more
    // than 32 bits, not from the stored length.
    EXPECT_FALSE(m.isAllocatable(_DnnShape{1u << 16, 1u << 15, 1, 1, 0, 2}, false));  // 2^31
    EXPECT_FALSE(m.isAllocatable(shapeOf(65535, 65537, 1, 1, 2), false));           // 2^32 - 1
    EXPECT_FALSE(m.isAllocatable(_DnnShape{65536, 65536, 1, 1, 0, 2}, false));      // 2^32, wraps to 0
    // 2^16 * 2^8 * 2^8 * 2 is 2^33, which is also 0 in 32 bits; here all four extents take part in
    // the overflow.
    EXPECT_FALSE(m.isAllocatable(_DnnShape{1u << 16, 1u << 8, 1u << 8, 2, 0, 4}, true));
    EXPECT_TRUE(m.isAllocatable(shapeOf(1, 1, 1, 1, 0), true));
    EXPECT_THROW(m.createMemory(_DnnShape{1u << 16, 1u << 15, 1, 1, 0, 2}),
                 Util::Exceptions::TovraMemoryInsufficient);
    EXPECT_THROW(m.createMemory(_DnnShape{65536, 65536, 1, 1, 0, 2}), Util::Exceptions::TovraMemoryInsufficient);
}

// One row of the range test: the device properties to pretend, the element count, and the expected
// answers for 4-byte floats and 2-byte halves.
struct RangeCase {
    const char* name;
    uint32_t vendorID;
    uint32_t maxStorageBufferRange;
    unsigned count;
    bool largerFloat;
    bool largerHalf;
};

TEST(VulkanStorageRange, ComparesTheLargestCountInBytes) {
    // 67108864 floats are 268435456 bytes and pass; one more makes 268435460 and is refused
    // although the reported limit is 4294967295. For vendor 0x5143 a bound of 256 MiB therefore
    // applies instead. 2^30 floats are 2^32 bytes, one above the limit but 0 in 32 bits, so the
    // byte count needs a wider type. A size equal to the bound is accepted.
    const RangeCase cases[] = {
        {"Qualcomm 256 MiB of floats", 0x5143, 4294967295u, 67108864u, false, false},
        {"Qualcomm one float more", 0x5143, 4294967295u, 67108865u, true, false},
        {"Qualcomm 256 MiB of halves", 0x5143, 4294967295u, 134217728u, true, false},
        {"Qualcomm one half more", 0x5143, 4294967295u, 134217729u, true, true},
        {"2^30 floats wrap in 32 bits", 0x10DE, 4294967295u, 1u << 30, true, false},
        {"2^31 halves wrap in 32 bits", 0x10DE, 4294967295u, 1u << 31, true, true},
        {"software device", 0x10005, 134217728u, 33554432u, false, false},
        {"software device one float more", 0x10005, 134217728u, 33554433u, true, false},
    };
    for (const RangeCase& c : cases) {
        // The properties are filled by hand and passed to the static overload, so other vendors
        // can be tested without a module or a device.
        VkPhysicalDeviceProperties p{};
        p.vendorID = c.vendorID;
        p.limits.maxStorageBufferRange = c.maxStorageBufferRange;
        // The largest count of the list decides.
        const std::list<unsigned> counts = {1u, c.count, 7u};
        EXPECT_EQ(VulkanModule<float>::isBufferLargerThanMaxStorageBufferRange(counts, p), c.largerFloat) << c.name;
        EXPECT_EQ(VulkanModule<unsigned short>::isBufferLargerThanMaxStorageBufferRange(counts, p), c.largerHalf)
            << c.name;
    }
}

TYPED_TEST(VulkanModuleTest, StorageRangeOfTheSoftwareDevice) {
    // The same 134217728 bytes are 33554432 floats or 67108864 halves. This overload takes the
    // limit from the module's own device; the exact fit passes and one element more does not.
    const unsigned elements = 134217728u / sizeof(TypeParam);
    EXPECT_FALSE(this->module->isBufferLargerThanMaxStorageBufferRange({elements}));
    EXPECT_TRUE(this->module->isBufferLargerThanMaxStorageBufferRange({3u, elements + 1}));
}

// A run gives the destination back the state its recorded commands assume
// (here: the plain copy, written by the compute stage), whatever later
// recordings left.
TYPED_TEST(VulkanModuleTest, RunRestoresTheRecordedDestinationState) {
    auto& m = *this->module;
    auto dst = m.lockMemory(m.createMemory(shapeOf(4, 1, 1, 1, 1)));
    auto handle = this->makeFillHandle(dst, 5.0f);
    HandleRef ref = m.addHandle(handle, dst);
    // makeFillHandle leaves these three fields alone; addHandle fills them from the state dst is
    // in at that moment.
    EXPECT_FALSE(handle->dstPacked);
    EXPECT_EQ(handle->dstAccessState, VK_ACCESS_SHADER_WRITE_BIT);
    EXPECT_EQ(handle->dstStageState, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);

    // Another layer's recording moved the destination to its packed copy.
    dst->getPackedOutputBuffer(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    m.submitHandle(*handle, dst, handle->commandBuffer);
    // The recorded commands write the plain buffer, so dst must count as unpacked after the run,
    // or later users would take the stale packed copy for the current one.
    EXPECT_FALSE(dst->isPacked());
    EXPECT_EQ(dst->getAccessState(), VK_ACCESS_SHADER_WRITE_BIT);
    EXPECT_EQ(this->first(dst), 5.0f);
    // A run does not use the handle up; it stays registered and can be submitted again.
    EXPECT_FALSE(ref.expired());
}

TYPED_TEST(VulkanModuleTest, ProfileModeRunsWaitForTheGpu) {
    auto& m = *this->module;
    auto dst = m.lockMemory(m.createMemory(shapeOf(1, 1, 1, 1, 1)));
    auto handle = this->makeFillHandle(dst, 3.0f);
    m.addHandle(handle, dst);
    for (bool profile : {false, true}) {
        m.setProfileMode(profile);
        // clean ends earlier runs of this command buffer, so it can be submitted again, and
        // empties the deferred list. The dummy handed over next is then its only entry, which
        // makes the expected counts exactly 1 and 0.
        this->context().queueThread->clean();
        this->handDummy();
        m.submitHandle(*handle, dst, handle->commandBuffer);
        // Only an idle pass frees the deferred command buffer.
        EXPECT_EQ(this->deferredCommandBuffers(), profile ? 0u : 1u) << "profile " << profile;
    }
    EXPECT_EQ(this->first(dst), 3.0f);
}

// A handle destroyed while its command buffer is still queued: its pipeline
// objects wait in the deferred lists for the next idle point (the validation
// layer reports objects destroyed while in use).
TYPED_TEST(VulkanModuleTest, DestroyedHandleDefersItsPipelineObjects) {
    auto& m = *this->module;
    auto dst = m.lockMemory(m.createMemory(shapeOf(1, 1, 1, 1, 1)));
    auto handle = this->makeFillHandle(dst, 4.0f);
    HandleRef ref = m.addHandle(handle, dst);
    VulkanContext& c = this->context();
    // Starting from an idle queue empties the deferred lists, so each object counted below comes
    // from this one handle.
    c.queueThread->clean();
    m.submitHandle(*handle, dst, handle->commandBuffer);
    // The test's shared pointer goes first, so that destroyHandle drops the last one and the
    // destructor runs at that point, right after the submission.
    handle.reset();
    m.destroyHandle(ref);
    EXPECT_TRUE(ref.expired());
    {
        // The block ends the lock before the download and the clean that follow, since those are
        // what empties these lists.
        std::lock_guard<std::mutex> lock(c.releaseMutex);
        EXPECT_EQ(c.releasePipelines.size(), 1u);
        EXPECT_EQ(c.releasePipelineLayouts.size(), 1u);
        EXPECT_EQ(c.releaseDescriptorSetLayouts.size(), 1u);
        EXPECT_EQ(c.releaseDescriptorPools.size(), 1u);
        EXPECT_EQ(c.releaseCommandBuffers.size(), 1u);
    }
    // The value arrives although the handle is gone, so the queued run still had its pipeline and
    // descriptors.
    EXPECT_EQ(this->first(dst), 4.0f);
    c.queueThread->clean();
    std::lock_guard<std::mutex> lock(c.releaseMutex);
    EXPECT_TRUE(c.releasePipelines.empty());
    EXPECT_TRUE(c.releaseDescriptorPools.empty());
    EXPECT_TRUE(c.releaseCommandBuffers.empty());
}

// What a module holds when release is called, and the exact text release then prints to stdout.
struct ReleaseCase {
    const char* name;
    bool memory;
    bool handle;
    bool buffer;
    const char* printed;
};

TYPED_TEST(VulkanModuleTest, ReleaseReportsLiveMemoriesAndHandles) {
    // These are compared with the captured output character by character, including the line ends,
    // so they change together with the module's messages.
    const char* memories = "[WARN] library/dnn/vulkan/VulkanModule@release : There are not destoried memories.\n";
    const char* handles = "[WARN] library/dnn/vulkan/VulkanModule@release : There are not destoried handles.\n";
    // The memory warning comes before the handle warning. The string must outlive cases, which
    // keeps only its c_str pointer.
    const std::string both = std::string(memories) + handles;
    const ReleaseCase cases[] = {
        {"nothing", false, false, false, ""},
        {"buffers alone", false, false, true, ""},
        {"one memory", true, false, false, memories},
        {"a memory and a handle", true, true, true, both.c_str()},
    };
    for (const ReleaseCase& c : cases) {
        // Each case needs empty live lists, so it replaces the module, the first time the one the
        // fixture has just made.
        this->SetUp();
        auto& m = *this->module;
        if (c.buffer)
            m.createBuffer(256);
        // A handle needs a destination, so a case with a handle always has a memory as well.
        if (c.memory || c.handle) {
            auto dst = m.lockMemory(m.createMemory(shapeOf(1, 1, 1, 1, 1)));
            if (c.handle)
                m.addHandle(this->makeFillHandle(dst, 1.0f), dst);
        }
        // Capturing starts after the objects are made, so the text can come from release alone.
        testing::internal::CaptureStdout();
        m.release();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.name;
        // release changes nothing.
        EXPECT_EQ(m.liveMemories().size(), c.memory || c.handle ? 1u : 0u) << c.name;
        // dst and the temporary handle have gone out of scope by now, so these counts show what
        // the module itself keeps alive.
        EXPECT_EQ(m.liveHandles().size(), c.handle ? 1u : 0u) << c.name;
    }
}

TYPED_TEST(VulkanModuleTest, TeardownFreesWhatIsLeftSilently) {
    auto& m = *this->module;
    BufferRef buffer = m.createBuffer(64);
    // Eight elements take 32 bytes as floats or 16 as halves, so they fit in the 64-byte buffer.
    // The teardown thus meets a memory placed in a buffer as well as one with its own storage.
    MemoryRef placed = m.createMemoryFromBuffer(buffer, shapeOf(8, 1, 1, 1, 1));
    MemoryRef own = m.createMemory(shapeOf(8, 1, 1, 1, 1));
    const float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    m.loadMemory(placed, values, 8);
    m.loadMemory(own, values, 8);
    m.copyMemory(own, placed);
    auto dst = m.lockMemory(own);
    auto fill = this->makeFillHandle(dst, 2.0f);
    HandleRef handle = m.addHandle(fill, dst);
    // Still queued when the teardown starts.
    m.submitHandle(*fill, dst, fill->commandBuffer);
    // Without these resets the test would own the handle and the memory beyond the module's end,
    // and their references would not expire.
    fill.reset();
    dst.reset();
    testing::internal::CaptureStdout();
    this->module.reset();
    // Live memories and a handle are exactly what release warns about, but the destructor must
    // print nothing for them.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(buffer.expired());
    EXPECT_TRUE(placed.expired());
    EXPECT_TRUE(own.expired());
    EXPECT_TRUE(handle.expired());
}

// A queue failure is stored and rethrown by waits; the destructors that wait
// keep it inside and still hand everything over.
TYPED_TEST(VulkanModuleTest, StoredQueueFailureStaysInsideTheDestructors) {
    // This replaces the module from SetUp, because the override has to be in force while the
    // context is built.
    this->module = makeVulkanModule<TypeParam>("failSubmit=1");
    ASSERT_NE(this->module, nullptr);
    auto& m = *this->module;
    MemoryRef memory = m.createMemory(shapeOf(16, 1, 1, 1, 1));
    std::vector<float> values(16, 1.0f);
    // The upload stands outside the try block: it must return normally, and the failure first
    // surfaces in the download, which waits for the queue.
    m.loadMemory(memory, values.data(), 16);
    try {
        m.dumpMemory(values.data(), memory, 16);
        ADD_FAILURE() << "the failed submission went unreported";
    } catch (const Util::Exceptions::TovraDnnError& e) {
        EXPECT_EQ(e.errorCode(), -14);
        // Only the start of the message is compared; what follows the colon is left open.
        EXPECT_THAT(e.what(), ::testing::StartsWith("Vulkan Error (library/dnn/vulkan/VulkanQueueThread:"));
    }
    BufferRef buffer = m.createBuffer(64);
    m.destroyMemory(memory);
    m.destroyBuffer(buffer);
    EXPECT_TRUE(memory.expired());
    EXPECT_TRUE(buffer.expired());
    {
        VulkanContext& c = this->context();
        std::lock_guard<std::mutex> lock(c.releaseMutex);
        // Empty lists show that the failed queue did not stop the release of what the destroyed
        // memory and buffer handed over.
        EXPECT_TRUE(c.releaseMemories.empty());
        EXPECT_TRUE(c.releaseBuffers.empty());
        EXPECT_TRUE(c.releaseCommandBuffers.empty());
    }
    // This memory is left alive on purpose, so the module's destructor also has something to free
    // while the failure is stored.
    m.createMemory(shapeOf(4, 1, 1, 1, 1));
    // An exception leaving a destructor would end the whole test program, so getting past this
    // line is the check.
    this->module.reset();
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
