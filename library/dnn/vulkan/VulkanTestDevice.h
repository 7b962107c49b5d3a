// The one difference between the shipped module and its test variant. The
// shipped build answers as a real device does; the test variant (built with
// TOVRA_VULKAN_TESTING) lists the software device and applies the device
// overrides named in TOVRA_VULKAN_TEST_DEVICE.
#pragma once

#include <cstdint>
#include <string>

#include <vulkan/vulkan_core.h>

namespace tovra {
namespace dnn {
namespace vulkan {

class VulkanContext;

// True in the test variant.
bool isTestVariant();

// Overrides of device properties, each applied only when set.
struct TestDeviceOverrides {
    bool hasVendorID = false, hasDeviceID = false, hasDeviceType = false, hasApiVersion = false;
    uint32_t vendorID = 0, deviceID = 0, apiVersion = 0;
    VkPhysicalDeviceType deviceType = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    bool hasMaxStorageBufferRange = false, hasMinStorageBufferOffsetAlignment = false;
    uint32_t maxStorageBufferRange = 0;
    uint64_t minStorageBufferOffsetAlignment = 0;
    // Index 0 of the work-group size and count limits, then the y and z axes.
    bool hasMaxComputeWorkGroupSize[3] = {false, false, false}, hasMaxComputeWorkGroupCount[3] = {false, false, false};
    bool hasMaxComputeWorkGroupInvocations = false, hasMaxComputeSharedMemorySize = false;
    uint32_t maxComputeWorkGroupSize[3] = {0, 0, 0}, maxComputeWorkGroupCount[3] = {0, 0, 0};
    uint32_t maxComputeWorkGroupInvocations = 0, maxComputeSharedMemorySize = 0;
    bool hasSubgroupSize = false, hasSubgroupOperations = false;
    uint32_t subgroupSize = 0, subgroupOperations = 0;
    // Bits kept of every memory type's property flags.
    uint32_t memoryPropertyMask = ~0u;
    // 1-based index of the queue submission that fails; 0: none.
    uint64_t failSubmit = 0;
    // 1-based index of the scratch-memory allocation that fails; 0: none.
    uint64_t failScratchAllocation = 0;
};

// Parses "key=value,key=value" (numbers in decimal or 0x hex; apiVersion also
// as "major.minor"). Unknown keys and bad numbers throw TovraInternalLogicError.
TestDeviceOverrides parseTestDeviceOverrides(const std::string& text);

// Throws TovraInternalLogicError when the overrides ask for something the
// real device cannot honour. A subgroup size other than the device's is taken
// only together with subgroupOperations=0, so that no kernel runs subgroup
// operations against a size the device does not have.
void checkTestDeviceOverrides(const TestDeviceOverrides& overrides, const VkPhysicalDeviceProperties& properties,
                              const VkPhysicalDeviceSubgroupProperties& subgroup);

// Called by the context after its real queries: in the test variant, reads
// TOVRA_VULKAN_TEST_DEVICE, checks it and applies it; else nothing.
void applyTestDevice(VulkanContext& context);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
