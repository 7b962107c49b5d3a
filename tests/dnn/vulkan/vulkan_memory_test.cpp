// Device tensors on the software device: host transfers in both storage
// types, the packed layout and its conversions, which copy is current after
// each access, reshapes, device copies and the staging path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_dispatch_override.h"
#include "dnn/vulkan/vulkan_module_fixture.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace test {
namespace {

// Staging forced: the memory-type mask hides host-cached, so no type is
// device-local, host-visible and host-cached at once.
constexpr const char* kNoHostVisible = "memoryPropertyMask=0x7";

// Known answers (numpy's float32 -> float16 -> float32), as bit-exact pairs.
struct Rounding {
    float in;
    float half;
};
const Rounding kRoundings[] = {
    {1.0f, 1.0f},
    {0.1f, 0.0999755859375f},
    {-2.5f, -2.5f},
    {65504.0f, 65504.0f},
    {65519.0f, 65504.0f},
    {65520.0f, std::numeric_limits<float>::infinity()},
    {1e-8f, 0.0f},
    {3e-8f, 5.960464477539063e-08f},
    {1.00048828125f, 1.0f},        // a tie, to even
    {1.00146484375f, 1.001953125f},  // a tie, to even
    {-0.0f, -0.0f},
    {3.14159265f, 3.140625f},
    {1e5f, std::numeric_limits<float>::infinity()},
    {3.0547380447387695e-05f, 3.0517578125e-05f},
    {0.333333343f, 0.333251953125f},
};
constexpr size_t kRoundingCount = sizeof(kRoundings) / sizeof(kRoundings[0]);

// Input values: the rounding table first, then multiples of 1/8 that both
// storage types hold exactly.
std::vector<float> inputValues(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = i < kRoundingCount ? kRoundings[i].in : static_cast<float>(static_cast<int>(i % 2048) - 1024) / 8.0f;
    return v;
}

template <class T>
std::vector<float> storedValues(size_t n) {
    std::vector<float> v = inputValues(n);
    if (!std::is_same<T, float>::value)
        for (size_t i = 0; i < n && i < kRoundingCount; ++i)
            v[i] = kRoundings[i].half;
    return v;
}

// Exact equality that also holds for -0 and the infinities, bit for bit.
void expectBitEqual(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        uint32_t a, e;
        std::memcpy(&a, &actual[i], 4);
        std::memcpy(&e, &expected[i], 4);
        ASSERT_EQ(a, e) << "element " << i << ": " << actual[i] << " vs " << expected[i];
    }
}

// The packed position of plain element (i, j, c, n), from the layout's
// definition.
size_t packedIndex(const _DnnShape& s, unsigned i, unsigned j, unsigned c, unsigned n) {
    const size_t groups = (s.z + 3) / 4;
    return 4 * (((n * groups + c / 4) * s.y + j) * s.x + i) + c % 4;
}

// Element values as stored: float as is, half as its bit pattern (all values
// used are small integers, exact in both).
template <class T>
T storageOf(float v);
template <>
float storageOf<float>(float v) {
    return v;
}
template <>
unsigned short storageOf<unsigned short>(float v) {
    // Small integers only: sign, exponent and the top mantissa bits.
    if (v == 0.0f)
        return 0;
    const bool negative = v < 0;
    float a = std::fabs(v);
    int exponent = 0;
    while (a >= 2.0f) {
        a /= 2.0f;
        ++exponent;
    }
    const unsigned mantissa = static_cast<unsigned>((a - 1.0f) * 1024.0f);
    return static_cast<unsigned short>((negative ? 0x8000 : 0) | ((exponent + 15) << 10) | mantissa);
}

template <class T>
class VulkanMemoryTest : public ::testing::Test {
protected:
    void start(const std::string& overrides = "") {
        module = makeVulkanModule<T>(overrides);
        ASSERT_NE(module, nullptr) << "no software-device entry for this storage type";
    }
    void SetUp() override { start(); }

    VulkanContext& context() { return module->getContext(); }

    std::shared_ptr<VulkanMemory<T>> make(const _DnnShape& s) { return module->lockMemory(module->createMemory(s)); }

    // Records with fn, submits and waits for the queue.
    template <class F>
    void run(F&& fn) {
        VkCommandBuffer cmd = beginCommandBuffer(context().device, context().commandPool, false);
        fn(cmd);
        ASSERT_EQ(vkd().vkEndCommandBuffer(cmd), VK_SUCCESS);
        context().queueThread->submit(cmd, true, false);
        std::lock_guard<std::mutex> lock(context().releaseMutex);
        context().releaseCommandBuffers.push_back(cmd);
    }

    std::vector<float> dump(VulkanMemory<T>& m) {
        std::vector<float> out(static_cast<size_t>(m.getMemoryLength()), 12345.0f);
        m.dump(out.data());
        return out;
    }

    // Writes the packed copy as a layer would: value of plain element e at
    // its packed place, garbage in the padding lanes.
    void writePacked(VulkanMemory<T>& m, const std::vector<float>& plain) {
        m.getPackedOutputBuffer(VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        const _DnnShape& s = m.getMemoryShape();
        std::vector<T> packed(m.getPackedMemoryLength(), storageOf<T>(-99.0f));
        for (unsigned n = 0; n < s.w; ++n)
            for (unsigned c = 0; c < s.z; ++c)
                for (unsigned j = 0; j < s.y; ++j)
                    for (unsigned i = 0; i < s.x; ++i)
                        packed[packedIndex(s, i, j, c, n)] = storageOf<T>(plain[((n * s.z + c) * s.y + j) * s.x + i]);
        writeDeviceMemory(context(), m.packedData.memory, packed.data(), packed.size());
    }

    std::vector<T> readPacked(VulkanMemory<T>& m) {
        std::vector<T> packed(m.getPackedMemoryLength());
        readDeviceMemory(context(), m.packedData.memory, packed.data(), packed.size());
        return packed;
    }

    std::unique_ptr<VulkanModule<T>> module;
};

using StorageTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanMemoryTest, StorageTypes, StorageName);

// Small integers, the same in both storage types.
std::vector<float> integers(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>(i % 200) - 100);
    return v;
}

TYPED_TEST(VulkanMemoryTest, LoadAndDumpRoundTripEveryShapeOnBothPaths) {
    const _DnnShape shapes[] = {
        shapeOf(1, 1, 1, 1, 0),     shapeOf(7, 1, 1, 1, 1),       shapeOf(1, 2, 3, 4, 4),
        shapeOf(3, 2, 5, 1, 3),     shapeOf(1024, 1024, 1, 1, 2),
    };
    for (const char* overrides : {"", kNoHostVisible}) {
        this->start(overrides);
        ASSERT_EQ(this->context().hasHostVisibleDeviceMemory(), *overrides == '\0');
        for (const _DnnShape& s : shapes) {
            SCOPED_TRACE(std::string(overrides) + " shape " + std::to_string(s.x) + "x" + std::to_string(s.y) + "x" +
                         std::to_string(s.z) + "x" + std::to_string(s.w));
            auto m = this->make(s);
            const std::vector<float> in = inputValues(s.len);
            // First and later uploads and downloads.
            for (int round = 0; round < 3; ++round) {
                m->load(in.data());
                expectBitEqual(this->dump(*m), storedValues<TypeParam>(s.len));
            }
        }
    }
}

TYPED_TEST(VulkanMemoryTest, PackingPadsWithZerosAndUnpackingSkipsPadding) {
    for (unsigned z : {1u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE("z = " + std::to_string(z));
        // Two batch items: an unpacking that wrote padding lanes would land
        // in the next item's channels.
        const _DnnShape s = shapeOf(3, 2, z, 2, 4);
        const std::vector<float> values = integers(s.len);

        auto toPacked = this->make(s);
        this->writePacked(*toPacked, std::vector<float>(s.len, 77.0f));
        toPacked->load(values.data());
        ASSERT_FALSE(toPacked->isPacked());
        this->run([&](VkCommandBuffer cmd) {
            toPacked->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                           false);
        });
        std::vector<TypeParam> expected(toPacked->getPackedMemoryLength(), storageOf<TypeParam>(0.0f));
        for (unsigned n = 0; n < s.w; ++n)
            for (unsigned c = 0; c < z; ++c)
                for (unsigned j = 0; j < s.y; ++j)
                    for (unsigned i = 0; i < s.x; ++i)
                        expected[packedIndex(s, i, j, c, n)] =
                            storageOf<TypeParam>(values[((n * z + c) * s.y + j) * s.x + i]);
        EXPECT_EQ(this->readPacked(*toPacked), expected);

        auto fromPacked = this->make(s);
        this->writePacked(*fromPacked, values);
        expectBitEqual(this->dump(*fromPacked), values);
    }
}

TYPED_TEST(VulkanMemoryTest, PackedLengthCountsGroupsOfFour) {
    EXPECT_EQ(this->make(shapeOf(2, 3, 3, 1, 3))->getPackedMemoryLength(), 4u * 2 * 3);
    EXPECT_EQ(this->make(shapeOf(2, 3, 5, 2, 4))->getPackedMemoryLength(), 8u * 2 * 3 * 2);
}

TYPED_TEST(VulkanMemoryTest, ConversionRunsOnlyForAStaleCopy) {
    const _DnnShape s = shapeOf(4, 2, 6, 1, 3);
    const std::vector<float> values = integers(s.len);
    auto m = this->make(s);
    this->writePacked(*m, values);
    ASSERT_TRUE(m->isPacked());

    // A plain read converts; both copies are current afterwards.
    this->run([&](VkCommandBuffer cmd) {
        m->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    });
    EXPECT_TRUE(m->fromPack4Handle != nullptr);
    EXPECT_TRUE(m->isPacked());
    EXPECT_TRUE(m->data.valid);
    // The packed copy's write is what the state reports.
    EXPECT_EQ(m->getAccessState(), VK_ACCESS_SHADER_WRITE_BIT);
    this->run([&](VkCommandBuffer cmd) {
        m->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    });
    EXPECT_TRUE(m->toPack4Handle == nullptr) << "packed copy was current: nothing to convert";
    expectBitEqual(this->dump(*m), values);

    // A plain write leaves the packed copy stale though its buffer is kept.
    m->getOutputBuffer(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    EXPECT_FALSE(m->isPacked());
    EXPECT_EQ(m->getAccessState(), VK_ACCESS_TRANSFER_WRITE_BIT);
    this->run([&](VkCommandBuffer cmd) {
        m->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    });
    EXPECT_TRUE(m->toPack4Handle != nullptr);
    EXPECT_TRUE(m->isPacked());
    EXPECT_EQ(m->getStageState(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

TYPED_TEST(VulkanMemoryTest, ReadOfAnUnwrittenMemoryConvertsNothing) {
    auto m = this->make(shapeOf(4, 4, 5, 1, 3));
    this->run([&](VkCommandBuffer cmd) {
        m->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
        m->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, true);
    });
    EXPECT_TRUE(m->toPack4Handle == nullptr);
    EXPECT_TRUE(m->fromPack4Handle == nullptr);
    EXPECT_FALSE(m->data.valid);
    EXPECT_FALSE(m->isPacked());
}

// A command reads a tensor, a later one overwrites it: the write must wait
// for the read. Both go into one command buffer, where the validation layer
// sees the hazard when no dependency is recorded.
TYPED_TEST(VulkanMemoryTest, WriteWaitsForAnEarlierRead) {
    const _DnnShape s = shapeOf(256, 64, 1, 1, 2);
    const std::vector<float> values = integers(s.len);
    auto a = this->make(s);
    auto b = this->make(s);
    a->load(values.data());
    this->run([&](VkCommandBuffer cmd) {
        VkBuffer from = a->getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, false);
        VkBuffer to = b->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferCopy region{0, 0, s.len * sizeof(TypeParam)};
        vkd().vkCmdCopyBuffer(cmd, from, to, 1, &region);
        VkBuffer target = a->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkd().vkCmdFillBuffer(cmd, target, 0, VK_WHOLE_SIZE, 0);
    });
    expectBitEqual(this->dump(*b), values);
    expectBitEqual(this->dump(*a), std::vector<float>(s.len, 0.0f));
}

// A conversion overwrites its stale target, which an earlier command of the
// same command buffer may still read.
TYPED_TEST(VulkanMemoryTest, ConversionWaitsForAnEarlierReadOfItsTarget) {
    const _DnnShape s = shapeOf(8, 8, 4, 1, 3);
    const std::vector<float> first = integers(s.len);
    const std::vector<float> second(s.len, 9.0f);
    auto a = this->make(s);
    auto b = this->make(s);
    a->load(first.data());
    this->writePacked(*a, second);
    this->run([&](VkCommandBuffer cmd) {
        // The plain copy is stale but still read (as by a layer recorded
        // before the packed write) ...
        VkBuffer from = a->data.buffer;
        VkBuffer to = b->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        a->data.readStages |= VK_PIPELINE_STAGE_TRANSFER_BIT;
        VkBufferCopy region{0, 0, s.len * sizeof(TypeParam)};
        vkd().vkCmdCopyBuffer(cmd, from, to, 1, &region);
        // ... before the conversion rewrites it.
        a->getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, false);
    });
    expectBitEqual(this->dump(*b), first);
    expectBitEqual(this->dump(*a), second);
}

// A read behind the full barrier waits for every earlier write, also one
// the tensor has no record of.
TYPED_TEST(VulkanMemoryTest, FullBarrierOrdersEveryEarlierWrite) {
    const _DnnShape s = shapeOf(64, 64, 1, 1, 2);
    auto a = this->make(s);
    auto b = this->make(s);
    this->run([&](VkCommandBuffer cmd) {
        VkBuffer target = a->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkd().vkCmdFillBuffer(cmd, target, 0, VK_WHOLE_SIZE, 0);
        VulkanMemory<TypeParam>::updateDataState(a->data, 0, 0);
        VkBuffer from = a->getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, true);
        VkBuffer to = b->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferCopy region{0, 0, s.len * sizeof(TypeParam)};
        vkd().vkCmdCopyBuffer(cmd, from, to, 1, &region);
    });
    expectBitEqual(this->dump(*b), std::vector<float>(s.len, 0.0f));
}

TYPED_TEST(VulkanMemoryTest, ReshapeWithTheSameDimensionsChangesNothing) {
    const _DnnShape s = shapeOf(3, 2, 5, 1, 3);
    auto m = this->make(s);
    this->writePacked(*m, integers(s.len));
    _DnnShape other = s;
    other.len = 7;
    m->setMemoryShape(other);
    EXPECT_TRUE(m->isPacked());
    EXPECT_EQ(m->reshapeCommand, VK_NULL_HANDLE);
    EXPECT_EQ(m->getMemoryShape().len, s.len);
}

TYPED_TEST(VulkanMemoryTest, ReshapeOfUnwrittenMemoryOnlyStoresTheShape) {
    auto m = this->make(shapeOf(3, 2, 5, 1, 3));
    m->setMemoryShape(shapeOf(5, 3, 2, 1, 3));
    EXPECT_EQ(m->reshapeCommand, VK_NULL_HANDLE);
    EXPECT_EQ(m->data.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(m->getMemoryShape().x, 5u);
    EXPECT_EQ(m->getMemoryLength(), 30);
}

// Packed-only contents are brought into the plain copy first; the packed
// copy and its kernels belong to the old dimensions and are made again.
TYPED_TEST(VulkanMemoryTest, ReshapeKeepsContentsAndRebuildsThePackedCopy) {
    const _DnnShape before = shapeOf(3, 2, 5, 1, 3);
    const std::vector<float> values = integers(before.len);
    auto m = this->make(before);
    this->writePacked(*m, values);

    const _DnnShape after = shapeOf(5, 3, 2, 1, 3);
    m->setMemoryShape(after);
    EXPECT_TRUE(m->data.valid);
    EXPECT_FALSE(m->isPacked());
    EXPECT_EQ(m->getMemoryLength(), 30);
    EXPECT_EQ(m->getMemoryShape().x, 5u);
    EXPECT_EQ(m->getMemoryShape().z, 2u);
    EXPECT_TRUE(m->fromPack4Handle == nullptr);
    EXPECT_EQ(m->packedData.buffer, VK_NULL_HANDLE);
    expectBitEqual(this->dump(*m), values);

    // The packed copy of the new dimensions (one group, two lanes of padding
    // per position).
    this->run([&](VkCommandBuffer cmd) {
        m->getPackedInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    });
    ASSERT_EQ(m->getPackedMemoryLength(), 60u);
    std::vector<TypeParam> expected(60, storageOf<TypeParam>(0.0f));
    for (unsigned c = 0; c < after.z; ++c)
        for (unsigned j = 0; j < after.y; ++j)
            for (unsigned i = 0; i < after.x; ++i)
                expected[packedIndex(after, i, j, c, 0)] = storageOf<TypeParam>(values[(c * after.y + j) * after.x + i]);
    EXPECT_EQ(this->readPacked(*m), expected);

    // A second reshape of packed-only contents works the same way.
    this->writePacked(*m, values);
    m->setMemoryShape(shapeOf(6, 5, 1, 1, 2));
    EXPECT_TRUE(m->data.valid);
    EXPECT_FALSE(m->isPacked());
    expectBitEqual(this->dump(*m), values);
}

TYPED_TEST(VulkanMemoryTest, CopyTakesTheSourcesFirstElements) {
    const std::vector<float> values = integers(24);
    auto src = this->make(shapeOf(24, 1, 1, 1, 1));
    src->load(values.data());

    auto dst = this->make(shapeOf(4, 3, 2, 1, 3));
    this->writePacked(*dst, std::vector<float>(24, 5.0f));
    dst->copy(*src);
    EXPECT_FALSE(dst->isPacked());
    expectBitEqual(this->dump(*dst), values);

    auto shorter = this->make(shapeOf(16, 1, 1, 1, 1));
    shorter->copy(*src);
    expectBitEqual(this->dump(*shorter), std::vector<float>(values.begin(), values.begin() + 16));

    auto longer = this->make(shapeOf(25, 1, 1, 1, 1));
    EXPECT_THROW(longer->copy(*src), Util::Exceptions::TovraDnnError);
}

// The copy reads its source behind a full barrier: the source's packed-only
// contents are converted first.
TYPED_TEST(VulkanMemoryTest, CopyConvertsAPackedSource) {
    const _DnnShape s = shapeOf(2, 2, 3, 1, 3);
    const std::vector<float> values = integers(s.len);
    auto src = this->make(s);
    this->writePacked(*src, values);
    auto dst = this->make(s);
    dst->copy(*src);
    expectBitEqual(this->dump(*dst), values);
}

TYPED_TEST(VulkanMemoryTest, StagingIsKeptFromTheSecondUploadOn) {
    this->start(kNoHostVisible);
    const std::vector<float> values = integers(40);
    auto m = this->make(shapeOf(40, 1, 1, 1, 1));
    ASSERT_FALSE(m->isHostVisible());

    m->load(values.data());
    EXPECT_EQ(m->stagingData.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(m->stagingData.memory, VK_NULL_HANDLE);
    EXPECT_EQ(m->loadCommand, VK_NULL_HANDLE);

    m->load(values.data());
    const VkBuffer staging = m->stagingData.buffer;
    const VkCommandBuffer recorded = m->loadCommand;
    EXPECT_NE(staging, VK_NULL_HANDLE);
    EXPECT_NE(recorded, VK_NULL_HANDLE);

    m->load(values.data());
    EXPECT_EQ(m->stagingData.buffer, staging);
    EXPECT_EQ(m->loadCommand, recorded);
    expectBitEqual(this->dump(*m), values);

    // Dumped before its first upload: the staging buffer stays from then on.
    auto dumpedFirst = this->make(shapeOf(40, 1, 1, 1, 1));
    this->dump(*dumpedFirst);
    dumpedFirst->load(values.data());
    EXPECT_NE(dumpedFirst->stagingData.buffer, VK_NULL_HANDLE);
    EXPECT_NE(dumpedFirst->loadCommand, VK_NULL_HANDLE);
    expectBitEqual(this->dump(*dumpedFirst), values);
}

TYPED_TEST(VulkanMemoryTest, HostVisibleUploadUsesNoStaging) {
    const std::vector<float> values = integers(40);
    auto m = this->make(shapeOf(40, 1, 1, 1, 1));
    ASSERT_TRUE(m->isHostVisible());
    m->load(values.data());
    m->load(values.data());
    EXPECT_EQ(m->stagingData.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(m->loadCommand, VK_NULL_HANDLE);
    expectBitEqual(this->dump(*m), values);
    EXPECT_EQ(m->stagingData.buffer, VK_NULL_HANDLE);
}

// A host write waits for the queue when work went to it since its last idle
// point, since that work may still read the memory being written; otherwise
// it does not wait. The idle pass shows as the emptied deferred list.
TYPED_TEST(VulkanMemoryTest, HostWriteWaitsOnlyForUnfinishedWork) {
    for (const char* overrides : {"", kNoHostVisible}) {
        SCOPED_TRACE(*overrides ? "staging" : "host-visible");
        this->start(overrides);
        VulkanContext& c = this->context();
        const _DnnShape s = shapeOf(512, 512, 1, 1, 2);
        const std::vector<float> first = integers(s.len);
        const std::vector<float> second(s.len, 3.0f);
        auto a = this->make(s);
        auto b = this->make(s);
        a->load(first.data());
        a->load(first.data());
        this->dump(*a);

        auto handDummy = [&] {
            VkCommandBuffer dummy = beginCommandBuffer(c.device, c.commandPool, false);
            ASSERT_EQ(vkd().vkEndCommandBuffer(dummy), VK_SUCCESS);
            std::lock_guard<std::mutex> lock(c.releaseMutex);
            c.releaseCommandBuffers.push_back(dummy);
        };
        auto deferred = [&] {
            std::lock_guard<std::mutex> lock(c.releaseMutex);
            return c.releaseCommandBuffers.size();
        };

        // Nothing queued since the dump's idle wait: no wait.
        handDummy();
        a->load(first.data());
        EXPECT_EQ(deferred(), 1u);

        // A queued copy still reading a: the upload waits for it.
        b->copy(*a);
        a->load(second.data());
        EXPECT_EQ(deferred(), 0u);
        expectBitEqual(this->dump(*b), first);
        expectBitEqual(this->dump(*a), second);
    }
}

TYPED_TEST(VulkanMemoryTest, TensorWithoutElementsTransfersNothing) {
    for (const char* overrides : {"", kNoHostVisible}) {
        this->start(overrides);
        auto m = this->make(shapeOf(0, 3, 1, 1, 2));
        auto n = this->make(shapeOf(3, 0, 1, 1, 2));
        float value = 1.0f;
        m->load(&value);
        m->dump(&value);
        n->copy(*m);
        EXPECT_EQ(value, 1.0f);
        EXPECT_EQ(m->stagingData.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(m->data.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(n->copyCommand, VK_NULL_HANDLE);
    }
}

// Repeated transfers reuse the staging buffer and the recorded commands, and
// leave nothing behind in the deferred lists.
TYPED_TEST(VulkanMemoryTest, ThousandTransfersAllocateNothingNew) {
    this->start(kNoHostVisible);
    const std::vector<float> values = integers(64);
    std::vector<float> out(64);
    auto m = this->make(shapeOf(8, 8, 1, 1, 2));
    m->load(values.data());
    m->load(values.data());
    m->dump(out.data());
    const VkBuffer staging = m->stagingData.buffer;
    const VkDeviceMemory stagingMemory = m->stagingData.memory;
    const VkCommandBuffer load = m->loadCommand;
    const VkCommandBuffer dump = m->dumpCommand;
    for (int i = 0; i < 1000; ++i) {
        m->load(values.data());
        m->dump(out.data());
    }
    expectBitEqual(out, values);
    EXPECT_EQ(m->stagingData.buffer, staging);
    EXPECT_EQ(m->stagingData.memory, stagingMemory);
    EXPECT_EQ(m->loadCommand, load);
    EXPECT_EQ(m->dumpCommand, dump);
    VulkanContext& c = this->context();
    std::lock_guard<std::mutex> lock(c.releaseMutex);
    EXPECT_TRUE(c.releaseCommandBuffers.empty());
    EXPECT_TRUE(c.releaseBuffers.empty());
    EXPECT_TRUE(c.releaseMemories.empty());
    EXPECT_TRUE(c.pendingCommandBuffers.empty());
}

// A download recorded while only the packed copy was current converts; after
// an upload it must not replay that conversion over the new contents.
TYPED_TEST(VulkanMemoryTest, DownloadFollowsTheCurrentCopy) {
    for (const char* overrides : {"", kNoHostVisible}) {
        this->start(overrides);
        const _DnnShape s = shapeOf(3, 3, 2, 1, 3);
        const std::vector<float> packed = integers(s.len);
        const std::vector<float> uploaded(s.len, -7.0f);
        auto m = this->make(s);
        this->writePacked(*m, packed);
        expectBitEqual(this->dump(*m), packed);
        m->load(uploaded.data());
        expectBitEqual(this->dump(*m), uploaded);
        this->writePacked(*m, packed);
        expectBitEqual(this->dump(*m), packed);
    }
}

// The next command buffer ended through the dispatch table fails as out of
// device memory, once; later ones end as usual.
struct FailingEndTag;
using FailingEndOverride = ::tovra::test::vulkan::DispatchOverride<FailingEndTag, PFN_vkEndCommandBuffer>;
bool endFails = false;

VkResult VKAPI_PTR failingEnd(VkCommandBuffer cmd) {
    if (endFails) {
        endFails = false;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return FailingEndOverride::original()(cmd);
}

// A Clip build reads its bounds' plain copies, converting the packed-only
// ones, and then fails: the command buffer that was to write the plain
// copies never runs, so the copies stay as they were and the download the
// CPU fallback makes still gives the packed values. The next build runs.
TYPED_TEST(VulkanMemoryTest, FailedBuildAfterAConversionKeepsTheCopyStates) {
    const _DnnShape s = shapeOf(4, 1, 1, 1, 1);
    const std::vector<float> in = {-3, -1, 1, 3};
    auto src = this->make(s);
    src->load(in.data());
    auto low = this->make(shapeOf(1, 1, 1, 1, 1));
    auto high = this->make(shapeOf(1, 1, 1, 1, 1));
    this->writePacked(*low, {-2});
    this->writePacked(*high, {2});
    auto dst = this->make(s);
    const ArgsRef clip = this->module->createClipArgs(low, high);
    {
        FailingEndOverride failing(&vk::DispatchLoaderDynamic::vkEndCommandBuffer, &failingEnd);
        endFails = true;
        EXPECT_THROW(this->module->createActivationHandle(dst, src, clip), Util::Exceptions::TovraMemoryInsufficient);
    }
    EXPECT_TRUE(this->module->liveHandles().empty());
    EXPECT_FALSE(low->data.valid);
    expectBitEqual(this->dump(*low), {-2});
    expectBitEqual(this->dump(*high), {2});
    expectBitEqual(this->dump(*src), in);

    this->writePacked(*low, {-2});
    const HandleRef handle = this->module->createActivationHandle(dst, src, clip);
    this->module->activation(handle, dst, src);
    expectBitEqual(this->dump(*dst), {-2, -1, 1, 2});
}

// A reshape to other dimensions frees the packed copy at the next idle
// point: a handle that reads or writes it is dropped (the core makes it
// again), also when it reached the handle through a conversion recorded in
// the handle's command buffer (a Clip bound read from its plain copy); a
// handle on other tensors stays.
TYPED_TEST(VulkanMemoryTest, ReshapeDropsTheHandlesOnTheOldPackedCopy) {
    const _DnnShape s = shapeOf(2, 2, 4, 1, 3);
    const _DnnShape bound = shapeOf(1, 1, 4, 1, 3);
    const std::vector<float> values = integers(s.len);
    std::vector<float> clipped(values);
    for (float& v : clipped)
        v = std::min(std::max(v, -2.0f), 50.0f);
    enum Reshaped { Source, Destination, ClipBound };
    for (Reshaped which : {Source, Destination, ClipBound}) {
        SCOPED_TRACE(which);
        auto src = this->make(s);
        auto dst = this->make(s);
        auto low = this->make(bound);
        auto high = this->make(shapeOf(1, 1, 1, 1, 1));
        auto other = this->make(s);
        auto otherOut = this->make(s);
        this->writePacked(*src, values);
        this->writePacked(*low, {-2, 7, 7, 7});
        const float fifty = 50.0f;
        high->load(&fifty);
        other->load(values.data());
        const ArgsRef clip = this->module->createClipArgs(low, high);
        const HandleRef handle = this->module->createActivationHandle(dst, src, clip);
        const HandleRef kept = this->module->createActivationHandle(otherOut, other, clip);
        this->module->activation(handle, dst, src);
        this->module->activation(kept, otherOut, other);
        expectBitEqual(this->dump(*dst), clipped);
        const std::shared_ptr<VulkanMemory<TypeParam>> reshaped[] = {src, dst, low};
        const _DnnShape to[] = {shapeOf(4, 2, 2, 1, 3), shapeOf(4, 2, 2, 1, 3), shapeOf(4, 1, 1, 1, 1)};
        // Only the packed copy current: the reshape brings it into the plain one.
        this->writePacked(*reshaped[which], which == ClipBound ? std::vector<float>{-2, 7, 7, 7}
                                                               : which == Source ? values : clipped);
        this->module->updateMemoryShape(reshaped[which], to[which], false);
        EXPECT_TRUE(handle.expired());
        // It reads the bound's plain copy only, current once the first
        // handle's conversion was recorded.
        EXPECT_FALSE(kept.expired());
        expectBitEqual(this->dump(*dst), clipped);
        expectBitEqual(this->dump(*src), values);
    }
}

// Two tensors downloaded from two threads at once each record their first
// download from the context's command pool; the validation layer's thread
// check reports a pool used by both at the same moment.
TYPED_TEST(VulkanMemoryTest, DownloadsFromTwoThreadsShareThePool) {
    for (const char* overrides : {"", kNoHostVisible}) {
        SCOPED_TRACE(overrides);
        this->start(overrides);
        const _DnnShape s = shapeOf(16, 4, 3, 1, 3);
        const std::vector<float> values = integers(s.len);
        const std::vector<float> other(s.len, 3.0f);
        for (int round = 0; round < 30; ++round) {
            auto a = this->make(s);
            auto b = this->make(s);
            a->load(values.data());
            b->load(other.data());
            std::vector<float> outA(s.len), outB(s.len);
            std::atomic<int> ready{0};
            std::thread side([&] {
                ++ready;
                while (ready.load() < 2)
                    std::this_thread::yield();
                a->dump(outA.data());
            });
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
            b->dump(outB.data());
            side.join();
            expectBitEqual(outA, values);
            expectBitEqual(outB, other);
        }
    }
}

TYPED_TEST(VulkanMemoryTest, MemoryInABufferLeavesTheBufferItsStorage) {
    const std::vector<float> values = integers(30);
    BufferRef buffer = this->module->createBuffer(30 * sizeof(TypeParam));
    auto first = this->module->lockMemory(this->module->createMemoryFromBuffer(buffer, shapeOf(30, 1, 1, 1, 1)));
    first->load(values.data());
    expectBitEqual(this->dump(*first), values);
    this->module->destroyMemory(first);
    first.reset();

    // The next tenant of the buffer starts on the same bytes.
    auto second = this->module->lockMemory(this->module->createMemoryFromBuffer(buffer, shapeOf(5, 6, 1, 1, 2)));
    second->getOutputBuffer(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    expectBitEqual(this->dump(*second), values);
}

// The buffer barriers recorded through the dispatch table.
struct BarrierLogTag;
using BarrierLog = ::tovra::test::vulkan::DispatchOverride<BarrierLogTag, PFN_vkCmdPipelineBarrier>;
struct LoggedBarrier {
    VkBuffer buffer;
    VkAccessFlags srcAccess, dstAccess;
    VkPipelineStageFlags srcStage, dstStage;
};
std::vector<LoggedBarrier> loggedBarriers;

void VKAPI_PTR logBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                          VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                          uint32_t bufferCount, const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                          const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < bufferCount; ++i)
        loggedBarriers.push_back({buffers[i].buffer, buffers[i].srcAccessMask, buffers[i].dstAccessMask, src, dst});
    BarrierLog::original()(cmd, src, dst, flags, memoryCount, memory, bufferCount, buffers, imageCount, images);
}

// Tensors placed in one buffer share its hazards: a fresh tenant's read
// waits for the previous tenant's transfer write, and its write for the
// previous tenant's compute read.
TYPED_TEST(VulkanMemoryTest, TenantsOfOneBufferShareItsHazards) {
    this->start(kNoHostVisible);
    const std::vector<float> values = integers(30);
    BufferRef buffer = this->module->createBuffer(30 * sizeof(TypeParam));
    const VkBuffer shared = this->module->liveBuffers().begin()->get()->buffer;
    auto first = this->module->lockMemory(this->module->createMemoryFromBuffer(buffer, shapeOf(30, 1, 1, 1, 1)));
    first->load(values.data());
    auto second = this->module->lockMemory(this->module->createMemoryFromBuffer(buffer, shapeOf(5, 6, 1, 1, 2)));
    {
        BarrierLog log(&vk::DispatchLoaderDynamic::vkCmdPipelineBarrier, &logBarrier);
        loggedBarriers.clear();
        this->run([&](VkCommandBuffer cmd) {
            second->getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
        });
        ASSERT_EQ(loggedBarriers.size(), 1u);
        const auto& read = loggedBarriers[0];
        EXPECT_EQ(read.buffer, shared);
        EXPECT_EQ(read.srcAccess, VkAccessFlags(VK_ACCESS_TRANSFER_WRITE_BIT));
        EXPECT_EQ(read.srcStage, VkPipelineStageFlags(VK_PIPELINE_STAGE_TRANSFER_BIT));
        EXPECT_EQ(read.dstStage, VkPipelineStageFlags(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
    }
    auto third = this->module->lockMemory(this->module->createMemoryFromBuffer(buffer, shapeOf(30, 1, 1, 1, 1)));
    {
        BarrierLog log(&vk::DispatchLoaderDynamic::vkCmdPipelineBarrier, &logBarrier);
        loggedBarriers.clear();
        this->run([&](VkCommandBuffer cmd) {
            third->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        });
        ASSERT_EQ(loggedBarriers.size(), 1u);
        EXPECT_NE(loggedBarriers[0].srcStage & VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0u)
            << "the write waits for the second tenant's compute read";
    }
}

}  // namespace
}  // namespace test
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
