// The activation wrapper's specialization constants, binding totals and
// refusals, on a context of the software device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_test_device.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using tovra::Util::Exceptions::TovraDnnError;
using tovra::Util::Exceptions::TovraInternalLogicError;
using tovra::Util::Exceptions::TovraUnsupportDnnLayer;

// A context on the software device's entry of the storage type, made and
// released by each test suite.
template <class T>
class ActivationWrapper : public ::testing::Test {
protected:
    // GoogleTest runs this once per typed suite, before the first test, so FP32 and FP16 each
    // build a context of their own: float takes entry 0 of the software device, the 16-bit type
    // entry 1.
    static void SetUpTestSuite() {
        auto& entry = tovra::test::vulkan::softwareDevice(std::is_same<T, float>::value ? 0 : 1);
        shared = std::make_unique<VulkanContext>(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    }
    static void TearDownTestSuite() { shared.reset(); }
    static VulkanContext& context() { return *shared; }

    // Bytes of the slope constant in the wrapper's data: 4 for float, 2 for half. Offsets of the
    // constants behind it are derived from this, so it has to match the storage type.
    static constexpr size_t SLOPE_SIZE = sizeof(T) == 4 ? 4 : 2;
    // Static because the suite hooks run without a fixture object. As a member of a class template
    // it exists once per storage type, so the two suites do not share a context.
    static std::unique_ptr<VulkanContext> shared;
};

// The static member still needs this definition outside the class, since it is not an inline
// variable.
template <class T>
std::unique_ptr<VulkanContext> ActivationWrapper<T>::shared;

// Names the typed suites FP32 and FP16.
struct StorageName {
    template <class T>
    static std::string GetName(int) {
        return std::is_same<T, float>::value ? "FP32" : "FP16";
    }
};

using StorageTypes = ::testing::Types<float, unsigned short>;
// The third argument makes GoogleTest ask GetName for the suite suffix in place of the type's
// index.
TYPED_TEST_SUITE(ActivationWrapper, StorageTypes, StorageName);

const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

// Copies the constants out, so a snapshot stays as it was when the wrapper's data changes later. A
// caller whose wrapper may have no constants tests pData first.
std::vector<uint8_t> bytesOf(const VkSpecializationInfo& info) {
    const auto* data = static_cast<const uint8_t*>(info.pData);
    return std::vector<uint8_t>(data, data + info.dataSize);
}

// The assertion on the index keeps the entry reads inside the map. It leaves only this helper on
// failure, not the calling test, which is why the tests assert the entry count themselves first.
void expectEntry(const VkSpecializationInfo& info, uint32_t index, uint32_t id, uint32_t offset, size_t size) {
    ASSERT_LT(index, info.mapEntryCount);
    EXPECT_EQ(info.pMapEntries[index].constantID, id);
    EXPECT_EQ(info.pMapEntries[index].offset, offset);
    EXPECT_EQ(info.pMapEntries[index].size, size);
}

// A weak pointer can be without a target in two ways, never assigned or expired, and both have to
// behave as no activation: the layer's 2 bindings stay 2 and no constant is added.
TYPED_TEST(ActivationWrapper, NoActivationAddsNothing) {
    std::shared_ptr<ActivationArgs> gone = std::make_shared<LeakyReluArgs>(0.5f);
    const std::weak_ptr<ActivationArgs> expired = gone;
    gone.reset();
    for (const std::weak_ptr<ActivationArgs>& args : {std::weak_ptr<ActivationArgs>(), expired}) {
        ActivationShaderWrapper<TypeParam> wrapper(this->context(), args, 2);
        EXPECT_EQ(wrapper.generate_activation_with_pos_str(), "0");
        EXPECT_EQ(wrapper.get_binding_total(), 2u);
        EXPECT_EQ(wrapper.get_buffer_count(), 0u);
        EXPECT_EQ(wrapper.get_specialization_info_count(), 0u);
        VkSpecializationInfo info{};
        // A marker value: a wrapper that wrote a count of zero would go unnoticed on a zeroed
        // record, but not on 77. The record must be left untouched.
        info.mapEntryCount = 77;
        wrapper.setup_specialization_info(info);
        EXPECT_EQ(info.mapEntryCount, 77u);
        EXPECT_EQ(info.pData, nullptr);
    }
}

// The slope is the one constant a leaky activation adds, with id 0 at offset 0, and it needs no
// binding. The expected bytes are in little-endian order: 0.1f is 0x3DCCCCCD, so CD comes first,
// and the half 0x2E66 is stored as 66 2E.
TYPED_TEST(ActivationWrapper, LeakySlopeIsConstantZero) {
    std::shared_ptr<ActivationArgs> leaky = std::make_shared<LeakyReluArgs>(0.1f);
    ActivationShaderWrapper<TypeParam> wrapper(this->context(), leaky, 2);
    EXPECT_EQ(wrapper.get_specialization_info_count(), 1u);
    EXPECT_EQ(wrapper.get_binding_total(), 2u);
    VkSpecializationInfo info{};
    wrapper.setup_specialization_info(info);
    ASSERT_EQ(info.mapEntryCount, 1u);
    expectEntry(info, 0, 0, 0, this->SLOPE_SIZE);
    // 0.1 as a float, and as the nearest half 0x2E66.
    const std::vector<uint8_t> expected =
        sizeof(TypeParam) == 4 ? std::vector<uint8_t>{0xCD, 0xCC, 0xCC, 0x3D} : std::vector<uint8_t>{0x66, 0x2E};
    EXPECT_EQ(bytesOf(info), expected);
}

// Constants are laid end to end without padding. For FP32 the slope takes bytes 0 to 3, the
// reserved constant 4 to 7 and the pushed half 8 to 9, 10 bytes in all. For FP16 they start at 0,
// 2 and 6 and end at 8, so a 4-byte constant may sit on an offset that is no multiple of 4.
TYPED_TEST(ActivationWrapper, LayerConstantsFollowTheSlope) {
    std::shared_ptr<ActivationArgs> leaky = std::make_shared<LeakyReluArgs>(0.1f);
    ActivationShaderWrapper<TypeParam> wrapper(this->context(), leaky, 1);
    // The return value is the id of the reserved constant: the slope holds id 0, so the first one
    // of the layer gets 1. The push below then takes id 2.
    EXPECT_EQ(wrapper.reserve_specialization_info(4), 1);
    const uint16_t half = 0xABCD;
    wrapper.push_specialization_info(&half, 2);
    VkSpecializationInfo info{};
    wrapper.setup_specialization_info(info);
    ASSERT_EQ(info.mapEntryCount, 3u);
    const uint32_t slope = static_cast<uint32_t>(this->SLOPE_SIZE);
    expectEntry(info, 1, 1, slope, 4);
    expectEntry(info, 2, 2, slope + 4, 2);
    EXPECT_EQ(info.dataSize, slope + 6);

    const uint32_t group = 0x01020304;
    // The update comes after setup_specialization_info and the record is not set up again, so
    // pData has to refer to the wrapper's own data and not to a copy made at setup.
    wrapper.update_specialization_info(1, &group, 4);
    const std::vector<uint8_t> bytes = bytesOf(info);  // the record sees the update
    uint32_t stored = 0;
    // Copied bytewise because the offset is 2 for FP16, where reading through a uint32_t pointer
    // would be misaligned.
    std::memcpy(&stored, bytes.data() + slope, 4);
    EXPECT_EQ(stored, group);
    // The pushed half directly follows the updated constant, so a write of more than 4 bytes would
    // damage it. 0xABCD is stored low byte first.
    EXPECT_EQ(bytes[slope + 4], 0xCD);
    EXPECT_EQ(bytes[slope + 5], 0xAB);

    // Without a constant of the wrapper's own, the layer's come first.
    std::shared_ptr<ActivationArgs> relu = std::make_shared<ReluArgs>();
    ActivationShaderWrapper<TypeParam> plain(this->context(), relu, 1);
    EXPECT_EQ(plain.reserve_specialization_info(4), 0);
    VkSpecializationInfo plainInfo{};
    plain.setup_specialization_info(plainInfo);
    ASSERT_EQ(plainInfo.mapEntryCount, 1u);
    expectEntry(plainInfo, 0, 0, 0, 4);
    // A reserved constant that was not updated yet reads as zero bytes.
    EXPECT_EQ(bytesOf(plainInfo), std::vector<uint8_t>(4, 0));
}

// An update is refused for an id beyond the last constant or for a size other than the one the
// constant was made with. The limit in the message is the highest valid id, so it is 0 with only
// the slope and -1 with no constant at all.
TYPED_TEST(ActivationWrapper, UpdateOutsideTheConstantsIsRefused) {
    const struct {
        bool leaky;
        unsigned id;
        size_t size;
        std::string message;
    } cases[] = {
        {true, 1, 4, "out of range : id=1, limit=0"},
        {false, 0, 4, "out of range : id=0, limit=-1"},
        {true, 0, this->SLOPE_SIZE == 4 ? 2u : 4u,
         this->SLOPE_SIZE == 4 ? "size mismatch in SpecializationMapEntry : expected=4, actual=2"
                               : "size mismatch in SpecializationMapEntry : expected=2, actual=4"},
        // The id is tested before the size.
        {true, 3, 7, "out of range : id=3, limit=0"},
    };
    // Each case takes a snapshot of the constants, tries the update and compares again, so a
    // refusal that had already written some bytes would show.
    for (const auto& c : cases) {
        std::shared_ptr<ActivationArgs> args;
        if (c.leaky)
            args = std::make_shared<LeakyReluArgs>(0.1f);
        ActivationShaderWrapper<TypeParam> wrapper(this->context(), args, 2);
        VkSpecializationInfo before{};
        wrapper.setup_specialization_info(before);
        // Without an activation the setup leaves the zeroed record alone and pData stays null,
        // which counts as an empty snapshot here and after the update.
        const std::vector<uint8_t> bytes = before.pData ? bytesOf(before) : std::vector<uint8_t>();
        // Eight bytes cover the largest size in the table, 7, so the source would be long enough
        // even if the update were accepted.
        const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        try {
            wrapper.update_specialization_info(c.id, data, c.size);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const TovraInternalLogicError& e) {
            EXPECT_EQ(e.errorCode(), -128);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        VkSpecializationInfo after{};
        wrapper.setup_specialization_info(after);
        EXPECT_EQ(after.pData ? bytesOf(after) : std::vector<uint8_t>(), bytes);
    }
}

TYPED_TEST(ActivationWrapper, ParameterTensorsAddBindings) {
    // An interface object without a tensor behind it is enough here, because the test asks only
    // for counts and the position string and sets up no buffers.
    std::shared_ptr<DnnMemoryInterface> memory = std::make_shared<DnnMemoryInterface>();
    const struct {
        std::shared_ptr<ActivationArgs> args;
        unsigned base;
        uint32_t buffers;
        const char* with_pos;
    } cases[] = {
        {std::make_shared<ParameterizedReluArgs>(memory), 2, 1, "1"},
        {std::make_shared<ParameterizedReluArgs>(memory), 1, 1, "1"},
        {std::make_shared<ClipArgs>(memory, memory), 1, 2, "0"},
        {std::make_shared<ClipArgs>(memory, memory), 2, 2, "0"},
        {std::make_shared<EluArgs>(1.0f), 2, 0, "0"},
        {std::make_shared<MishArgs>(), 1, 0, "0"},
    };
    // The total is the layer's own bindings plus one for each parameter tensor: a clip on base 2
    // gives 2 + 2 = 4, a parameterized relu on base 1 gives 1 + 1 = 2. The packed form must not
    // change these counts, and none of these kinds adds a specialization constant.
    for (const auto& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.args->getType()) + " base " + std::to_string(c.base));
        ActivationShaderWrapper<TypeParam> wrapper(this->context(), c.args, c.base);
        wrapper.switch_to_pack4();
        EXPECT_EQ(wrapper.get_buffer_count(), c.buffers);
        EXPECT_EQ(wrapper.get_binding_total(), c.base + c.buffers);
        EXPECT_EQ(wrapper.generate_activation_with_pos_str(), c.with_pos);
        EXPECT_EQ(wrapper.get_specialization_info_count(), 0u);
    }
}

// Reports one kind at the first call and another afterwards.
class ChangingKindArgs : public ActivationArgs {
public:
    explicit ChangingKindArgs(int first) : first(first) {}
    // The method is const, so the counter it advances is mutable. Every call counts: a test that
    // asked for the kind itself, for a trace for example, would use up the first answer before the
    // wrapper sees it.
    int getType() const override { return calls++ == 0 ? first : 1; }
    int first;
    mutable int calls = 0;
};

// Reports a fixed kind number that the test picks freely, without needing an arguments class for
// it.
class OddKindArgs : public ActivationArgs {
public:
    explicit OddKindArgs(int kind) : kind(kind) {}
    int getType() const override { return kind; }
    int kind;
};

// The refusal has to come from the constructor, as nothing else is called on the wrapper. Kinds 0
// and 19 are refused as they are; the other records answer 5, 7 or 2 once and 1 from then on, so
// code that asks twice gets two different kinds for one record.
TYPED_TEST(ActivationWrapper, RecordWithoutGeneratorIsRefused) {
    std::vector<std::shared_ptr<ActivationArgs>> records = {std::make_shared<OddKindArgs>(0),
                                                            std::make_shared<OddKindArgs>(19),
                                                            std::make_shared<ChangingKindArgs>(5),
                                                            std::make_shared<ChangingKindArgs>(7),
                                                            std::make_shared<ChangingKindArgs>(2)};
    for (const std::shared_ptr<ActivationArgs>& args : records) {
        try {
            ActivationShaderWrapper<TypeParam> wrapper(this->context(), args, 2);
            ADD_FAILURE() << "accepted";
        } catch (const TovraUnsupportDnnLayer& e) {
            EXPECT_EQ(e.errorCode(), -13);
        }
    }
}

// Records setup_buffers into a command buffer of the context that is never
// submitted.
template <class T>
class Recording {
public:
    // Takes the command buffer from the context's pool and leaves it in the recording state; the
    // test ends it itself.
    explicit Recording(VulkanContext& context) : context(context) {
        cmd = beginCommandBuffer(context.device, context.commandPool, false);
    }
    // The command buffer is not freed here but handed to the context's release list, which is
    // changed under its mutex. This also runs when an assertion leaves the test early, so the
    // buffer gets back to the context in that case too.
    ~Recording() {
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        context.releaseCommandBuffers.push_back(cmd);
    }
    // Held by reference and used in the destructor, so the context must outlive the recording. The
    // suite's context does, since it is released only after the last test.
    VulkanContext& context;
    VkCommandBuffer cmd;
};

// Parameter tensors take the bindings from the layer's base upwards, in the order of the
// arguments: a clip on base 2 puts its low bound at 2 and its high bound at 3. Only the relu slope
// changes to its packed buffer with pack4.
TYPED_TEST(ActivationWrapper, ParameterTensorsAreBoundBehindTheLayersBuffers) {
    using Memory = VulkanMemory<TypeParam>;
    const auto slope = std::make_shared<Memory>(_DnnShape{1, 1, 6, 1, 6, 3}, this->context());
    const auto low = std::make_shared<Memory>(_DnnShape{1, 1, 1, 1, 1, 1}, this->context());
    const auto high = std::make_shared<Memory>(_DnnShape{2, 1, 1, 1, 2, 1}, this->context());
    std::shared_ptr<ActivationArgs> prelu = std::make_shared<ParameterizedReluArgs>(slope);
    std::shared_ptr<ActivationArgs> clip = std::make_shared<ClipArgs>(low, high);
    // One expected descriptor: where it goes, which tensor it shows, which of the tensor's two
    // buffers it uses, and the length in elements, so that one table serves both storage types.
    struct Bound {
        uint32_t binding;
        const Memory* memory;
        bool packed;
        VkDeviceSize elements;
    };
    const struct {
        const char* name;
        std::shared_ptr<ActivationArgs> args;
        unsigned base;
        bool pack4;
        std::vector<Bound> bound;
    } cases[] = {
        {"prelu plain", prelu, 2, false, {{2, slope.get(), false, 6}}},
        // Six channels make two groups of four.
        {"prelu packed", prelu, 1, true, {{1, slope.get(), true, 8}}},
        // The bounds are read as scalars: plain copies in either form.
        {"clip packed", clip, 2, true, {{2, low.get(), false, 1}, {3, high.get(), false, 2}}},
        {"clip plain", clip, 1, false, {{1, low.get(), false, 1}, {2, high.get(), false, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wrapper keeps a reference to the caller's weak pointer.
        const std::weak_ptr<ActivationArgs> args = c.args;
        ActivationShaderWrapper<TypeParam> wrapper(this->context(), args, c.base);
        if (c.pack4)
            wrapper.switch_to_pack4();
        const uint32_t total = wrapper.get_binding_total();
        // Zeroed entries make an untouched slot recognizable, since a filled write has a nonzero
        // sType. Both vectors get their full size here because the writes will point into infos.
        std::vector<VkDescriptorBufferInfo> infos(total, VkDescriptorBufferInfo{});
        std::vector<VkWriteDescriptorSet> writes(total, VkWriteDescriptorSet{});
        // An invented handle that is only compared: the test looks for it in dstSet and passes the
        // writes to no Vulkan call.
        VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x5E7});
        {
            // The inner scope gives the command buffer back to the context before the descriptors
            // are checked.
            Recording<TypeParam> recording(this->context());
            wrapper.setup_buffers(recording.cmd, infos, writes, set);
            ASSERT_EQ(vkd().vkEndCommandBuffer(recording.cmd), VK_SUCCESS);
        }
        // The slots below the base belong to the layer, and setup_buffers must leave them for it
        // to fill.
        for (uint32_t b = 0; b < c.base; ++b) {
            EXPECT_EQ(writes[b].sType, 0) << "binding " << b;
            EXPECT_EQ(infos[b].buffer, VkBuffer(VK_NULL_HANDLE)) << "binding " << b;
        }
        // This also guards the indexing below: the bindings in the table run on from the base
        // without gaps, so with a matching total each of them is inside both vectors.
        ASSERT_EQ(total, c.base + c.bound.size());
        for (const Bound& e : c.bound) {
            // Looked up only after setup_buffers has run, so that a buffer created by that call is
            // the one compared.
            const VkBuffer buffer = e.packed ? e.memory->packedData.buffer : e.memory->data.buffer;
            EXPECT_NE(buffer, VkBuffer(VK_NULL_HANDLE));
            EXPECT_EQ(infos[e.binding].buffer, buffer) << "binding " << e.binding;
            EXPECT_EQ(infos[e.binding].offset, 0u);
            // The range is in bytes: the plain slope has 6 elements, 24 bytes for FP32 and 12 for
            // FP16, while its packed form has 8, 32 and 16 bytes.
            EXPECT_EQ(infos[e.binding].range, e.elements * sizeof(TypeParam)) << "binding " << e.binding;
            const VkWriteDescriptorSet& w = writes[e.binding];
            EXPECT_EQ(w.sType, VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
            EXPECT_EQ(w.dstSet, set);
            EXPECT_EQ(w.dstBinding, e.binding);
            EXPECT_EQ(w.descriptorCount, 1u);
            EXPECT_EQ(w.descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
            // The write must refer to the caller's own element, so infos may not be resized or
            // destroyed while the writes are in use.
            EXPECT_EQ(w.pBufferInfo, &infos[e.binding]);
            EXPECT_EQ(w.pNext, nullptr);
        }
    }
}

// A tensor can be missing because it was never given, has expired or has a zero dimension. Each is
// tried for the relu slope, and for a clip one bound is missing while the other is present.
TYPED_TEST(ActivationWrapper, MissingParameterTensorIsADeviceError) {
    using Memory = VulkanMemory<TypeParam>;
    std::shared_ptr<DnnMemoryInterface> bound = std::make_shared<Memory>(_DnnShape{1, 1, 1, 1, 1, 1}, this->context());
    std::shared_ptr<DnnMemoryInterface> gone = std::make_shared<Memory>(_DnnShape{1, 1, 1, 1, 1, 1}, this->context());
    const std::weak_ptr<DnnMemoryInterface> expired = gone;
    gone.reset();
    std::shared_ptr<DnnMemoryInterface> empty = std::make_shared<Memory>(_DnnShape{0, 1, 1, 1, 0, 1}, this->context());
    const struct {
        std::shared_ptr<ActivationArgs> args;
        // Text the error message has to contain, so that the failing activation can be told from
        // it.
        const char* named;
    } cases[] = {
        {std::make_shared<ParameterizedReluArgs>(std::weak_ptr<DnnMemoryInterface>()), "PRelu"},
        {std::make_shared<ParameterizedReluArgs>(expired), "PRelu"},
        {std::make_shared<ParameterizedReluArgs>(empty), "PRelu"},
        {std::make_shared<ClipArgs>(bound, expired), "Clip"},
        {std::make_shared<ClipArgs>(std::weak_ptr<DnnMemoryInterface>(), bound), "Clip"},
        {std::make_shared<ClipArgs>(empty, bound), "Clip"},
    };
    for (const auto& c : cases)
        for (bool pack4 : {false, true}) {
            SCOPED_TRACE(std::string(c.named) + (pack4 ? " packed" : ""));
            // A named weak pointer that lives as long as the wrapper. Passing c.args directly
            // would make a temporary that is gone after the constructor's statement, while the
            // wrapper refers to it later.
            const std::weak_ptr<ActivationArgs> args = c.args;
            ActivationShaderWrapper<TypeParam> wrapper(this->context(), args, 2);
            if (pack4)
                wrapper.switch_to_pack4();
            std::vector<VkDescriptorBufferInfo> infos(wrapper.get_binding_total(), VkDescriptorBufferInfo{});
            std::vector<VkWriteDescriptorSet> writes(wrapper.get_binding_total(), VkWriteDescriptorSet{});
            VkDescriptorSet set = VK_NULL_HANDLE;
            Recording<TypeParam> recording(this->context());
            // Code generation and buffer setup must each refuse on their own. The second step runs
            // although the first has thrown, so a failed generation must not keep the setup from
            // reporting the same error.
            const std::function<void()> steps[] = {
                [&] { wrapper.generate_data_and_proc_code(); },
                [&] { wrapper.setup_buffers(recording.cmd, infos, writes, set); },
            };
            for (const auto& step : steps) {
                try {
                    step();
                    ADD_FAILURE() << "accepted";
                } catch (const TovraDnnError& e) {
                    EXPECT_EQ(e.errorCode(), -14);
                    EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
                }
            }
            // A refused setup leaves no partial result: with a clip whose low bound is present and
            // whose high bound has expired, the write for the low bound must not appear either.
            for (const VkWriteDescriptorSet& w : writes)
                EXPECT_EQ(w.sType, 0);
            // The refusal must leave the command buffer in a state in which it can still be ended.
            ASSERT_EQ(vkd().vkEndCommandBuffer(recording.cmd), VK_SUCCESS);
        }
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
