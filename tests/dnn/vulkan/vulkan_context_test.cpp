// The device context: the memory allocator's rules on synthetic memory
// properties, and contexts on the software device with and without device
// overrides.
#include <gtest/gtest.h>

#include "dnn/vulkan/VulkanBuffer.h"
#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanTestDevice.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_test_device.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using test::vulkan::ScopedDeviceOverride;
using test::vulkan::softwareDevice;

// Both units are 64-bit so that products such as 4 * GiB = 4294967296 keep their value; in 32 bits
// that product would wrap to 0.
constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t GiB = uint64_t(1) << 30;

// Type 0 device-local on a device-local heap, type 1 host-visible and
// coherent on a host heap, type 2 all of device-local, host-visible, cached.
VkPhysicalDeviceMemoryProperties threeTypes(uint64_t deviceHeap, uint64_t hostHeap) {
    // Zero-initialised, so the heap and type slots beyond the two counts set below hold no stray
    // flags.
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0] = {deviceHeap, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {hostHeap, 0};
    memory.memoryTypeCount = 3;
    memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    memory.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1};
    // 0xb is 0x1 device-local, 0x2 host-visible and 0x8 host-cached, without 0x4 coherent. The
    // type sits on heap 0, so it shares the size, the reserve and the budget of type 0.
    memory.memoryTypes[2] = {0xb, 0};
    return memory;
}

TEST(VulkanAllocator, SizesAndReserves) {
    // The size is rounded up to the next multiple of the alignment: 1 becomes 64, an exact 64
    // stays, 65 becomes 128, and an alignment of 1 leaves 7 as it is.
    EXPECT_EQ(VulkanContext::alignedSize(1, 64), 64u);
    EXPECT_EQ(VulkanContext::alignedSize(64, 64), 64u);
    EXPECT_EQ(VulkanContext::alignedSize(65, 64), 128u);
    EXPECT_EQ(VulkanContext::alignedSize(7, 1), 7u);
    // The part of a device-local heap held back from allocation depends on the heap: 256 MiB of 2
    // GiB, 512 MiB of 8 GiB. A heap without the device-local flag reserves nothing, however large
    // it is.
    EXPECT_EQ(VulkanContext::heapReserve({2 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT}), 256 * MiB);
    EXPECT_EQ(VulkanContext::heapReserve({8 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT}), 512 * MiB);
    EXPECT_EQ(VulkanContext::heapReserve({8 * GiB, 0}), 0u);
}

TEST(VulkanAllocator, TriesPreferencesInOrderWithinHeapsAndAllowedTypes) {
    const auto memory = threeTypes(2 * GiB, 8 * GiB);
    // The expected lists follow from the flags [0x1, 0x0] of data_d_memtype_flags. Flag 0x1
    // matches types 0 and 2, then 0x0 matches 0, 1 and 2, which gives {0, 2, 0, 1, 2}. For the
    // second case 2048 - 200 = 1848 MiB plus the 256 MiB reserve exceeds the 2048 MiB heap, so
    // types 0 and 2 drop out and type 1 is left.
    struct Case {
        const char* what;
        uint64_t size;
        std::vector<uint32_t> preferences;
        // Bit i allows memory type i: 0x2 leaves type 1 alone, ~0u allows the three of them.
        uint32_t typeBits;
        // Type indices in the order an allocation would try them. Every preference walks the types
        // again, so an index may appear more than once.
        std::vector<uint32_t> expected;
    } cases[] = {
        {"device-local first, then any type", MiB, data_d_memtype_flags, ~0u, {0, 2, 0, 1, 2}},
        {"over the reserve of the device heap: host memory only", 2 * GiB - 200 * MiB, data_d_memtype_flags, ~0u,
         {1}},
        {"types the buffer does not allow are skipped", MiB, data_d_memtype_flags, 0x2, {1}},
        {"host-visible device memory first", MiB, data_i_memtype_flags, ~0u, {2, 2, 1, 2}},
        {"nothing fits", 9 * GiB, data_d_memtype_flags, ~0u, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VulkanContext::memoryTypeCandidates(memory, nullptr, c.size, c.preferences, c.typeBits), c.expected)
            << c.what;
}

TEST(VulkanAllocator, BudgetLimitsHeapsOnlyInBudgetMode) {
    // The same heaps as in the test above, now with a budget passed in: what counts is budget
    // minus usage, no longer the heap size.
    const auto memory = threeTypes(2 * GiB, 8 * GiB);
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    budget.heapBudget[0] = 1 * GiB;
    budget.heapUsage[0] = 700 * MiB;  // 324 MiB left, 256 MiB of it reserved
    budget.heapBudget[1] = 8 * GiB;
    budget.heapUsage[1] = 9 * GiB;  // more used than budgeted: nothing left
    // Heap 0 has 1024 - 700 = 324 MiB left and 256 MiB reserved, so 68 MiB can be taken and 60 MiB
    // fits. Type 1 is missing because heap 1 is overdrawn; 8 GiB - 9 GiB must count as nothing
    // left and not wrap to a huge unsigned number.
    EXPECT_EQ(VulkanContext::memoryTypeCandidates(memory, &budget, 60 * MiB, data_d_memtype_flags, ~0u),
              (std::vector<uint32_t>{0, 2, 0, 2}));
    // 80 MiB is over the 68 MiB of heap 0, and heap 1 has nothing left, so the list is empty.
    EXPECT_EQ(VulkanContext::memoryTypeCandidates(memory, &budget, 80 * MiB, data_d_memtype_flags, ~0u),
              (std::vector<uint32_t>{}));
    // Budget mode needs a true first argument and a device type other than integrated; a discrete
    // GPU without the first condition stays out of it.
    EXPECT_TRUE(VulkanContext::isBudgetMode(true, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU));
    EXPECT_TRUE(VulkanContext::isBudgetMode(true, VK_PHYSICAL_DEVICE_TYPE_CPU));
    EXPECT_FALSE(VulkanContext::isBudgetMode(true, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU));
    EXPECT_FALSE(VulkanContext::isBudgetMode(false, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU));
}

TEST(VulkanAllocator, FailureMessageNamesRequestAndList) {
    // The flags are printed in the order of the preference list, as four hexadecimal digits each;
    // an empty list prints as [] and not as an error.
    EXPECT_EQ(VulkanContext::allocationFailureMessage(1000, data_d_memtype_flags),
              "Vulkan Error - memory allocation failed (request_size=1000, flags=[0x0001, 0x0000])");
    EXPECT_EQ(VulkanContext::allocationFailureMessage(5, {}),
              "Vulkan Error - memory allocation failed (request_size=5, flags=[])");
}

TEST(VulkanContext, ReadsTheSoftwareDevice) {
    // The expected numbers below are those of one software device; on another device this test
    // fails although the context may work.
    auto& entry = softwareDevice(0);
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const auto& p = context.properties.properties;
    EXPECT_EQ(p.vendorID, 0x10005u);
    EXPECT_EQ(p.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    EXPECT_EQ(context.apiVersion, VK_API_VERSION_1_3);
    EXPECT_EQ(p.limits.maxStorageBufferRange, 134217728u);
    EXPECT_EQ(context.subgroupProperties.subgroupSize, 8u);
    EXPECT_EQ(context.subgroupProperties.supportedOperations, 0xbfu);
    // With no budget support budgetMode() is false, although isBudgetMode(true, CPU) above is
    // true: the device type alone does not switch it on.
    EXPECT_FALSE(context.memoryBudgetSupported);
    EXPECT_TRUE(context.hasHostVisibleDeviceMemory());
    EXPECT_FALSE(context.budgetMode());

    VkDeviceMemory memory = VK_NULL_HANDLE;
    // The new handle is written into the first argument, which is why the variable starts as
    // VK_NULL_HANDLE and is compared with it afterwards.
    context.allocate_stragebuf_memory(memory, 1000, data_d_memtype_flags);
    EXPECT_NE(memory, VK_NULL_HANDLE);
    // Handed to the context's release list before the variable is used again below, since nothing
    // else here holds this handle.
    context.releaseMemories.push_back(memory);
    try {
        // 4 GiB is larger than the heap, so no memory type is a candidate and the call has to
        // throw. The size also shows that the request is carried in 64 bits up to the message.
        context.allocate_stragebuf_memory(memory, 4 * GiB, data_d_memtype_flags);
        ADD_FAILURE() << "4 GiB allocated on a 2 GiB heap";
    } catch (const Util::Exceptions::TovraMemoryInsufficient& e) {
        EXPECT_EQ(e.errorCode(), -5);
        EXPECT_STREQ(e.what(),
                     "Vulkan Error - memory allocation failed (request_size=4294967296, flags=[0x0001, 0x0000])");
    }
}

TEST(VulkanContext, RefusesANullDevice) {
    try {
        // The three handles are null, yet the error has to name `device_`, so the text pins which
        // parameter the constructor complains about.
        VulkanContext context(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE);
        ADD_FAILURE() << "context built without a device";
    } catch (const Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_EQ(e.errorCode(), -128);
        EXPECT_STREQ(e.what(),
                     "unexpected VulkanContext::VulkanContext() parameter : `device_` requires valid VkDevice.");
    }
}

TEST(VulkanTestDevice, OverridesApplyAfterTheRealQueries) {
    auto& entry = softwareDevice(0);
    // The override has to exist before the context is built, because the context takes its
    // properties in the constructor. It is a scoped object and so ends with the test.
    ScopedDeviceOverride device(
        "vendorID=0x5143,deviceID=0x6000000,deviceType=1,maxStorageBufferRange=67108864,"
        "minStorageBufferOffsetAlignment=64,maxComputeWorkGroupSize=256,maxComputeWorkGroupCount=1000,"
        "maxComputeWorkGroupInvocations=512,maxComputeSharedMemorySize=16384,subgroupSize=8,"
        "subgroupOperations=0x3,memoryPropertyMask=0x7,maxComputeWorkGroupSizeY=128,maxComputeWorkGroupSizeZ=16,"
        "maxComputeWorkGroupCountY=7,maxComputeWorkGroupCountZ=3");
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const auto& p = context.properties.properties;
    EXPECT_EQ(p.vendorID, 0x5143u);
    EXPECT_EQ(p.deviceID, 0x6000000u);
    // deviceType=1 is the Vulkan value of an integrated GPU; the software device itself reports
    // CPU.
    EXPECT_EQ(p.deviceType, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    EXPECT_EQ(p.limits.maxStorageBufferRange, 67108864u);
    EXPECT_EQ(p.limits.minStorageBufferOffsetAlignment, 64u);
    EXPECT_EQ(p.limits.maxComputeWorkGroupSize[0], 256u);
    EXPECT_EQ(p.limits.maxComputeWorkGroupCount[0], 1000u);
    // The Y and Z axes have keys of their own, so the three axes of a limit can differ: 256, 128
    // and 16 here.
    EXPECT_EQ(p.limits.maxComputeWorkGroupSize[1], 128u);
    EXPECT_EQ(p.limits.maxComputeWorkGroupSize[2], 16u);
    EXPECT_EQ(p.limits.maxComputeWorkGroupCount[1], 7u);
    EXPECT_EQ(p.limits.maxComputeWorkGroupCount[2], 3u);
    EXPECT_EQ(context.subgroupProperties.subgroupSize, 8u);
    EXPECT_EQ(p.limits.maxComputeWorkGroupInvocations, 512u);
    EXPECT_EQ(p.limits.maxComputeSharedMemorySize, 16384u);
    EXPECT_EQ(context.subgroupProperties.supportedOperations, 0x3u);
    // Host-cached hidden: no host-visible device memory, so tensors stage.
    EXPECT_FALSE(context.hasHostVisibleDeviceMemory());
    // A memoryPropertyMask of 0x7 clears the host-cached bit 0x8, so the context reports no
    // host-visible device memory and a buffer made from it is not host-visible either.
    VulkanBuffer buffer(context);
    EXPECT_FALSE(buffer.hostVisible);
    buffer.allocate(1);
    EXPECT_NE(buffer.buffer, VK_NULL_HANDLE);
    // The buffer reports the size that was asked for, one byte, whatever alignment the memory
    // behind it needs.
    EXPECT_EQ(buffer.size, 1u);
}

TEST(VulkanTestDevice, ApiVersionOneZeroHasNoSubgroupProperties) {
    auto& entry = softwareDevice(0);
    ScopedDeviceOverride device("apiVersion=1.0");
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    // Subgroup properties became part of Vulkan in 1.1, so a 1.0 context leaves them at zero, and
    // code that reads them must cope with a subgroup size of 0.
    EXPECT_EQ(context.apiVersion, VK_API_VERSION_1_0);
    EXPECT_EQ(context.subgroupProperties.subgroupSize, 0u);
    EXPECT_EQ(context.subgroupProperties.supportedOperations, 0u);
}

TEST(VulkanTestDevice, OneAxisLeavesTheOthersAsTheDeviceHasThem) {
    auto& entry = softwareDevice(0);
    VulkanContext real(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    // Taken from a context built before the override exists, and copied, so these are the device's
    // own limits to compare the untouched axes with.
    const VkPhysicalDeviceLimits device = real.properties.properties.limits;
    ScopedDeviceOverride override("maxComputeWorkGroupCountZ=2,maxComputeWorkGroupSizeY=4");
    VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const VkPhysicalDeviceLimits& l = context.properties.properties.limits;
    EXPECT_EQ(l.maxComputeWorkGroupCount[0], device.maxComputeWorkGroupCount[0]);
    EXPECT_EQ(l.maxComputeWorkGroupCount[1], device.maxComputeWorkGroupCount[1]);
    EXPECT_EQ(l.maxComputeWorkGroupCount[2], 2u);
    EXPECT_EQ(l.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupSize[0]);
    EXPECT_EQ(l.maxComputeWorkGroupSize[1], 4u);
    EXPECT_EQ(l.maxComputeWorkGroupSize[2], device.maxComputeWorkGroupSize[2]);
}

// A size the device does not have comes only without subgroup operations,
// and then is the one the module reads.
TEST(VulkanTestDevice, ASubgroupSizeOfItsOwnNeedsNoOperations) {
    auto& entry = softwareDevice(0);
    struct Row {
        const char* text;
        uint32_t size;
    } rows[] = {{"subgroupSize=64,subgroupOperations=0", 64},
                {"subgroupOperations=0,subgroupSize=1", 1},
                {"subgroupSize=0,subgroupOperations=0", 0},
                {"subgroupSize=8", 8}};
    for (const Row& row : rows) {
        // The rows give the two keys in either order, so the pair has to be judged after the whole
        // text is read and not key by key.
        ScopedDeviceOverride override(row.text);
        VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
        EXPECT_EQ(context.subgroupProperties.subgroupSize, row.size) << row.text;
        // The row with size 8 names the device's own size and leaves the operations alone, so the
        // full 0xbf stays; the other rows set the operations to 0 themselves.
        EXPECT_EQ(context.subgroupProperties.supportedOperations, row.size == 8 ? 0xbfu : 0u) << row.text;
    }
}

TEST(VulkanTestDevice, RefusesWhatTheDeviceCannotHonour) {
    auto& entry = softwareDevice(0);
    VulkanContext real(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
    const VkPhysicalDeviceLimits device = real.properties.properties.limits;
    // One above the device's own limit is the smallest value that must be refused, whatever device
    // the test runs on.
    const std::string aboveY = "maxComputeWorkGroupSizeY=" + std::to_string(device.maxComputeWorkGroupSize[1] + 1);
    const std::string aboveZ = "maxComputeWorkGroupSizeZ=" + std::to_string(device.maxComputeWorkGroupSize[2] + 1);
    // The limit is a 32-bit number and may be its maximum, so 1ull widens the sum; with a plain 1
    // it would wrap to 0 and the text would ask for something else.
    const std::string countY = "maxComputeWorkGroupCountY=" + std::to_string(device.maxComputeWorkGroupCount[1] + 1ull);
    const std::string countZ = "maxComputeWorkGroupCountZ=" + std::to_string(device.maxComputeWorkGroupCount[2] + 1ull);
    // Some rows lie one step past a limit: 134217729 follows the storage range of 134217728.
    // Others are malformed: 0x100000000 does not fit 32 bits, "vendorID" has no value, "vendorId"
    // differs in case, "two" is no number. subgroupSize=64 alone is refused because the subgroup
    // operations stay on.
    const char* refused[] = {
        aboveY.c_str(),
        aboveZ.c_str(),
        countY.c_str(),
        countZ.c_str(),
        "maxComputeWorkGroupSizeW=1",
        "subgroupSize=64",
        "subgroupSize=64,subgroupOperations=0x1",
        "subgroupSize=48,subgroupOperations=0",
        "subgroupSize=256,subgroupOperations=0",
        "maxStorageBufferRange=134217729",
        "minStorageBufferOffsetAlignment=24",
        "minStorageBufferOffsetAlignment=0",
        "maxComputeWorkGroupSize=1025",
        "maxComputeWorkGroupCount=65536",
        "maxComputeWorkGroupInvocations=2048",
        "maxComputeSharedMemorySize=32769",
        "subgroupSize=16",
        "subgroupOperations=0x100",
        "apiVersion=1.4",
        "deviceType=5",
        "vendorID=-1",
        "vendorID=0x100000000",
        "vendorID",
        "vendorId=1",
        "failSubmit=two",
    };
    // One override and one context per text; a text that is accepted is reported with its wording
    // and the loop goes on to the next.
    for (const char* text : refused) {
        ScopedDeviceOverride device(text);
        try {
            VulkanContext context(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
            ADD_FAILURE() << "accepted " << text;
        } catch (const Util::Exceptions::TovraInternalLogicError& e) {
            // rfind with position 0 matches at the start only, so this checks that the message
            // begins with the variable's name.
            EXPECT_EQ(std::string(e.what()).rfind("TOVRA_VULKAN_TEST_DEVICE: ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
