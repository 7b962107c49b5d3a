// Device discovery: the blacklist, the entries formed from what a device
// reports, and the entries of this machine's software device.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "dnn/vulkan/VulkanResource.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

// One device name with the expected verdict for each value of the second argument of
// matchesBlackList: false for shipped, true for testing.
struct BlackListCase {
    const char* name;
    bool droppedShipped;
    bool droppedTesting;
};

TEST(VulkanDiscovery, BlackListMatchesCaseSensitiveSubstrings) {
    // The software renderer is the one name on which the two lists differ; the tests need it as
    // their device. The lower-case dummy row passes both lists, although its upper-case form is
    // dropped by both.
    const BlackListCase cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true, false},
        {"Foo DUMMY 2", true, true},
        {"Microsoft Direct3D12 (X)", true, true},
        {"dummy gpu", false, false},
        {"Radeon", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VulkanResource::matchesBlackList(c.name, false), c.droppedShipped) << c.name;
        EXPECT_EQ(VulkanResource::matchesBlackList(c.name, true), c.droppedTesting) << c.name;
        // These tests link the test variant's device seam.
        EXPECT_EQ(VulkanResource::checkBlackList(c.name), c.droppedTesting) << c.name;
    }
}

// Builds a report whose UUID bytes are filled for every version, while hasUuid is set only from
// 1.1 on. The 1.0 case thereby shows that the flag, not the bytes, decides the id.
DeviceFacts facts(uint32_t version, bool f16, bool storage16, bool subgroup) {
    DeviceFacts f;
    f.deviceName = "GPU X";
    f.apiVersion = version;
    f.hasUuid = version >= VK_API_VERSION_1_1;
    // The bytes 0A and FF followed by fourteen zeros exercise the id text: 0A is written as a
    // single digit, FF as two, and each zero byte as one 0.
    for (uint32_t i = 0; i < VK_UUID_SIZE; ++i)
        f.uuid[i] = static_cast<uint8_t>(i == 0 ? 0x0A : (i == 1 ? 0xFF : 0));
    f.shaderFloat16 = f16;
    f.storageBuffer16BitAccess = storage16;
    f.shaderSubgroupExtendedTypes = subgroup;
    return f;
}

// Flattens the entries into one string, so a single comparison covers their number, order, id,
// name and flags.
std::string entryList(const std::vector<EntryText>& entries) {
    std::ostringstream out;
    for (const auto& e : entries)
        out << e.id << "|" << e.name << "|" << e.flags << ";";
    return out.str();
}

TEST(VulkanDiscovery, EntriesFollowVersionAndFeatures) {
    const std::string id = "aff00000000000000";
    // The half entry needs version 1.2 or later and all three features at once. The last three
    // rows each clear a different feature, and each loses the entry, while the full precision
    // entry is present in every row.
    struct Case {
        DeviceFacts facts;
        std::string expected;
    } cases[] = {
        // 1.0: no UUID, the bare name as id, no half entry even with features.
        {facts(VK_API_VERSION_1_0, true, true, true), "GPU X|GPU X (FP32)|0;"},
        // 1.1: UUID id, features not queried.
        {facts(VK_API_VERSION_1_1, true, true, true), id + ":FP32|GPU X (FP32)|0;"},
        {facts(VK_API_VERSION_1_2, true, true, true),
         id + ":FP32|GPU X (FP32)|0;" + id + ":FP16|GPU X (FP16)|2;"},
        {facts(VK_API_VERSION_1_2, true, true, false), id + ":FP32|GPU X (FP32)|0;"},
        {facts(VK_API_VERSION_1_3, false, true, true), id + ":FP32|GPU X (FP32)|0;"},
        {facts(VK_API_VERSION_1_3, true, false, true), id + ":FP32|GPU X (FP32)|0;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entryList(VulkanResource::formEntries(c.facts)), c.expected)
            << "version " << VK_API_VERSION_MINOR(c.facts.apiVersion);
}

TEST(VulkanDiscovery, IdTextWritesBytesWithoutLeadingZeros) {
    // Sixteen zero bytes give sixteen digits, not thirty-two, so the length of an id varies with
    // its bytes.
    uint8_t zeros[VK_UUID_SIZE] = {};
    EXPECT_EQ(VulkanResource::idText(zeros), "0000000000000000");
    // Only ten bytes are given; the language sets the remaining six to zero, and they become the
    // six zeros at the end of the text.
    uint8_t mesa[VK_UUID_SIZE] = {0x6d, 0x65, 0x73, 0x61, 0x32, 0x32, 0x2e, 0x33, 0x2e, 0x36};
    EXPECT_EQ(VulkanResource::idText(mesa), "6d65736132322e332e36000000");
}

TEST(VulkanDiscovery, ModuleMapsKeepTheSixthField) {
    // Fields are separated by runs of whitespace. The second line has only five and adds nothing,
    // the path containing a space is cut at it, and the library mapped twice appears once because
    // the result is a set.
    std::istringstream maps(
        "7f00-7f10 r-xp 00000000 08:01 1234   /usr/lib/libvulkan.so.1\n"
        "7f10-7f20 rw-p 00000000 00:00 0\n"
        "7f20-7f30 r--p 00000000 08:01 99 /lib/with two.so\n"
        "7f30-7f40 r-xp 00000000 08:01 1234   /usr/lib/libvulkan.so.1\n");
    const std::set<std::string> expected{"/usr/lib/libvulkan.so.1", "/lib/with"};
    EXPECT_EQ(VulkanResource::parseModuleMaps(maps), expected);
#ifndef _WIN32
    EXPECT_TRUE(VulkanResource::build_module_set().size() > 0);
#endif
}

// This machine's software device, seen through the test variant.
TEST(VulkanDiscovery, SoftwareDeviceGivesTwoEntries) {
    auto resource = VulkanResource::instance();
    // Fatal checks, since the code below dereferences the specs and would crash without a loader
    // or entries.
    ASSERT_TRUE(resource->hasLoader());
    ASSERT_EQ(resource->entryCount(), 2);
    auto fp32 = resource->getSpec(0);
    auto fp16 = resource->getSpec(1);
    ASSERT_TRUE(fp32 && fp16);
    EXPECT_STREQ(fp32->id, "6d65736132322e332e36000000:FP32");
    EXPECT_STREQ(fp32->name, "llvmpipe (LLVM 15.0.6, 256 bits) (FP32)");
    EXPECT_EQ(fp32->flags, 0);
    EXPECT_STREQ(fp16->id, "6d65736132322e332e36000000:FP16");
    EXPECT_STREQ(fp16->name, "llvmpipe (LLVM 15.0.6, 256 bits) (FP16)");
    EXPECT_EQ(fp16->flags, 2);
    // An index just past either end yields an empty spec instead of failing.
    EXPECT_FALSE(resource->getSpec(2));
    EXPECT_FALSE(resource->getSpec(-1));
}

TEST(VulkanDiscovery, EachEntryGetsOneDeviceOfItsOwn) {
    auto resource = VulkanResource::instance();
    // The test takes the resource's mutex itself and holds it across init and every device lookup
    // below.
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    const char* fp32 = resource->getSpec(0)->id;
    const char* fp16 = resource->getSpec(1)->id;
    VkDevice first = resource->getDevice(fp32).device;
    ASSERT_NE(first, VK_NULL_HANDLE);
    // Asking again with the same id returns the existing device, while the half entry below gets a
    // separate one even though both entries describe the same hardware.
    EXPECT_EQ(resource->getDevice(fp32).device, first);
    VkDevice half = resource->getDevice(fp16).device;
    ASSERT_NE(half, VK_NULL_HANDLE);
    EXPECT_NE(half, first);
    EXPECT_EQ(resource->refDevice(half).spec->flags, 2);
    EXPECT_FALSE(resource->refDevice(VK_NULL_HANDLE).spec);
    // A bare UUID text without the precision suffix is not the id of an entry here, so the lookup
    // must match the whole id.
    const char* unknown = "6d65736132322e332e36000000";
    EXPECT_FALSE(resource->getDevice(unknown).spec);
    const char* none = nullptr;
    EXPECT_FALSE(resource->getDevice(none).spec);
}

TEST(VulkanDiscovery, MissingLoaderGivesNoEntries) {
    // A separate object with its own list of loader paths, so the shared instance used by the
    // other tests is untouched.
    VulkanResource resource({"/nonexistent/libvulkan.so", "libvulkan-missing.so.1"});
    EXPECT_FALSE(resource.hasLoader());
    EXPECT_EQ(resource.entryCount(), 0);
    // Calling init without a loader must be harmless and leave the list empty.
    resource.init();
    EXPECT_EQ(resource.entryCount(), 0);
    // The software device test expects this same id from the shared instance; here it finds
    // nothing, as this object has no entries.
    const char* id = "6d65736132322e332e36000000:FP32";
    EXPECT_FALSE(resource.getDevice(id).spec);
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
