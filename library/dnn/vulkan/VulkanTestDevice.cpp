// Compiled once for the shipped module and once, with TOVRA_VULKAN_TESTING,
// for its test variant.
#include "dnn/vulkan/VulkanTestDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Does not return, so a parser can call it inside an if without a fallback value. The prefix names
// the environment variable, which points whoever reads the exception to the setting that caused
// it.
[[noreturn]] void refuse(const std::string& why) {
    throw Util::Exceptions::TovraInternalLogicError("TOVRA_VULKAN_TEST_DEVICE: " + why);
}

// Turns the whole value into a 64-bit number or refuses it; the key is used just for the message.
// The 32-bit and version parsers are built on top of it.
uint64_t parseNumber(const std::string& key, const std::string& value) {
    // strtoull accepts a minus sign and wraps the result, so "-1" would come back as the largest
    // 64-bit number. A sign in first place is therefore refused before the conversion, as is an
    // empty value.
    if (value.empty() || value[0] == '-' || value[0] == '+')
        refuse("bad value for " + key + ": \"" + value + "\"");
    // strtoull sets errno on overflow but does not clear it on success, so an old error left here
    // would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, and a leading zero
    // means octal, so "010" gives 8.
    const unsigned long long number = std::strtoull(value.c_str(), &end, 0);
    // The end pointer must have moved and must stand on the terminator. "12ab" stops at the "a"
    // and is refused instead of passing as 12.
    if (errno != 0 || end == value.c_str() || *end != '\0')
        refuse("bad value for " + key + ": \"" + value + "\"");
    return number;
}

uint32_t parse32(const std::string& key, const std::string& value) {
    const uint64_t number = parseNumber(key, value);
    // The check comes before the narrowing cast: 4294967295 passes, while 4294967296 would
    // otherwise be cut to 0.
    if (number > 0xffffffffu)
        refuse("value for " + key + " exceeds 32 bits: \"" + value + "\"");
    return static_cast<uint32_t>(number);
}

// Without a dot the value is taken as an already packed version number. "1.1" packs to 4198400,
// the same as 0x401000. A third part is refused, because for "1.1.5" the minor text is "1.5" and
// the number parser stops at its dot.
uint32_t parseApiVersion(const std::string& value) {
    const size_t dot = value.find('.');
    if (dot == std::string::npos)
        return parse32("apiVersion", value);
    const uint32_t major = parse32("apiVersion", value.substr(0, dot));
    const uint32_t minor = parse32("apiVersion", value.substr(dot + 1));
    // The packed form has 7 bits for the major and 10 bits for the minor version. Larger numbers
    // would spill into the neighbouring fields and yield a different version.
    if (major > 127 || minor > 1023)
        refuse("bad value for apiVersion: \"" + value + "\"");
    return VK_MAKE_API_VERSION(0, major, minor, 0);
}

// Axis of a per-axis limit key: the bare name is x, then "Y" and "Z"; -1
// when the key is not one of them.
int limitAxis(const std::string& key, const std::string& name) {
    if (key == name)
        return 0;
    if (key == name + "Y")
        return 1;
    if (key == name + "Z")
        return 2;
    return -1;
}

// Indexed by axis in the same order as limitAxis, so a refusal names the very key that the user
// wrote.
const char* const AXIS_SUFFIX[3] = {"", "Y", "Z"};

}  // namespace

bool isTestVariant() {
#ifdef TOVRA_VULKAN_TESTING
    return true;
#else
    return false;
#endif
}

#ifdef TOVRA_VULKAN_TESTING
namespace {
// Atomic, so one thread can switch the failure on or off while another thread asks for it.
std::atomic<bool> convolutionFailure{false};
}  // namespace

void setConvolutionTestFailure(bool on) { convolutionFailure = on; }
bool convolutionTestFailure() { return convolutionFailure; }
#else
// With a constant answer here, callers can ask in both builds without an #ifdef of their own. The
// setter exists in the test variant alone.
bool convolutionTestFailure() { return false; }
#endif

// Walks the text item by item and throws at the first bad one, so a caller never receives a
// half-filled result. When a key appears twice, the later value wins.
TestDeviceOverrides parseTestDeviceOverrides(const std::string& text) {
    TestDeviceOverrides o;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(start, end - start);
        // Steps over the comma. For the last item, end is the text size, so start becomes size + 1
        // and the loop ends.
        start = end + 1;
        // Empty items are skipped, which lets doubled and trailing commas through.
        if (item.empty())
            continue;
        // The split is at the first "=". Any further one stays in the value and makes the number
        // parser refuse it.
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            refuse("expected key=value, got \"" + item + "\"");
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key == "vendorID") {
            o.hasVendorID = true;
            o.vendorID = parse32(key, value);
        } else if (key == "deviceID") {
            o.hasDeviceID = true;
            o.deviceID = parse32(key, value);
        } else if (key == "deviceType") {
            o.hasDeviceType = true;
            const uint32_t type = parse32(key, value);
            // The core device types run from 0 to VK_PHYSICAL_DEVICE_TYPE_CPU, so this bound keeps
            // the cast below within the enumerators.
            if (type > VK_PHYSICAL_DEVICE_TYPE_CPU)
                refuse("bad value for deviceType: \"" + value + "\"");
            o.deviceType = static_cast<VkPhysicalDeviceType>(type);
        } else if (key == "apiVersion") {
            o.hasApiVersion = true;
            o.apiVersion = parseApiVersion(value);
        } else if (key == "maxStorageBufferRange") {
            o.hasMaxStorageBufferRange = true;
            o.maxStorageBufferRange = parse32(key, value);
        } else if (key == "minStorageBufferOffsetAlignment") {
            o.hasMinStorageBufferOffsetAlignment = true;
            // Alignments are 64-bit device sizes in Vulkan, hence no 32-bit check here.
            o.minStorageBufferOffsetAlignment = parseNumber(key, value);
        } else if (const int sizeAxis = limitAxis(key, "maxComputeWorkGroupSize"); sizeAxis >= 0) {
            // The key itself selects the element: "maxComputeWorkGroupSizeY=64" gives axis 1 and
            // leaves x and z without an override.
            o.hasMaxComputeWorkGroupSize[sizeAxis] = true;
            o.maxComputeWorkGroupSize[sizeAxis] = parse32(key, value);
        } else if (const int countAxis = limitAxis(key, "maxComputeWorkGroupCount"); countAxis >= 0) {
            o.hasMaxComputeWorkGroupCount[countAxis] = true;
            o.maxComputeWorkGroupCount[countAxis] = parse32(key, value);
        } else if (key == "maxComputeWorkGroupInvocations") {
            o.hasMaxComputeWorkGroupInvocations = true;
            o.maxComputeWorkGroupInvocations = parse32(key, value);
        } else if (key == "maxComputeSharedMemorySize") {
            o.hasMaxComputeSharedMemorySize = true;
            o.maxComputeSharedMemorySize = parse32(key, value);
        } else if (key == "subgroupSize") {
            o.hasSubgroupSize = true;
            o.subgroupSize = parse32(key, value);
        } else if (key == "subgroupOperations") {
            o.hasSubgroupOperations = true;
            o.subgroupOperations = parse32(key, value);
        } else if (key == "memoryPropertyMask") {
            // Needs no "has" flag: the default of all ones keeps every property bit, and for the
            // two failure counters below 0 means no failure.
            o.memoryPropertyMask = parse32(key, value);
        } else if (key == "failSubmit") {
            o.failSubmit = parseNumber(key, value);
        } else if (key == "failScratchAllocation") {
            o.failScratchAllocation = parseNumber(key, value);
        } else {
            refuse("unknown key \"" + key + "\"");
        }
    }
    return o;
}

// Compares against the device's real values, so it has to run before any override is written into
// them. Limits may be lowered or kept, not raised.
void checkTestDeviceOverrides(const TestDeviceOverrides& o, const VkPhysicalDeviceProperties& properties,
                              const VkPhysicalDeviceSubgroupProperties& subgroup) {
    const VkPhysicalDeviceLimits& limits = properties.limits;
    // An override that was not given passes whatever its value field holds. An equal value passes
    // too.
    auto atMost = [](bool has, uint64_t value, uint64_t real, const char* key) {
        if (has && value > real)
            refuse(std::string(key) + "=" + std::to_string(value) + " exceeds the device's " + std::to_string(real));
    };
    atMost(o.hasMaxStorageBufferRange, o.maxStorageBufferRange, limits.maxStorageBufferRange, "maxStorageBufferRange");
    for (int axis = 0; axis < 3; ++axis) {
        atMost(o.hasMaxComputeWorkGroupSize[axis], o.maxComputeWorkGroupSize[axis],
               limits.maxComputeWorkGroupSize[axis],
               (std::string("maxComputeWorkGroupSize") + AXIS_SUFFIX[axis]).c_str());
        atMost(o.hasMaxComputeWorkGroupCount[axis], o.maxComputeWorkGroupCount[axis],
               limits.maxComputeWorkGroupCount[axis],
               (std::string("maxComputeWorkGroupCount") + AXIS_SUFFIX[axis]).c_str());
    }
    atMost(o.hasMaxComputeWorkGroupInvocations, o.maxComputeWorkGroupInvocations,
           limits.maxComputeWorkGroupInvocations, "maxComputeWorkGroupInvocations");
    atMost(o.hasMaxComputeSharedMemorySize, o.maxComputeSharedMemorySize, limits.maxComputeSharedMemorySize,
           "maxComputeSharedMemorySize");
    // Masking the low 12 bits drops the patch number, so asking for 1.3 on a device of version
    // 1.3.200 is not affected by the patch.
    if (o.hasApiVersion && (o.apiVersion & ~uint32_t(0xfff)) > (properties.apiVersion & ~uint32_t(0xfff)))
        refuse("apiVersion above the device's");
    if (o.hasMinStorageBufferOffsetAlignment) {
        const uint64_t real = limits.minStorageBufferOffsetAlignment;
        // Only a multiple of the real alignment also satisfies the device: with a real 16, 64
        // passes and 24 is refused. The test for a real value of 0 must stand before the
        // remainder, which would divide by zero.
        if (o.minStorageBufferOffsetAlignment == 0 || real == 0 || o.minStorageBufferOffsetAlignment % real != 0)
            refuse("minStorageBufferOffsetAlignment=" + std::to_string(o.minStorageBufferOffsetAlignment) +
                   " is not a multiple of the device's " + std::to_string(real));
    }
    if (o.hasSubgroupSize && o.subgroupSize != subgroup.subgroupSize) {
        if (!o.hasSubgroupOperations || o.subgroupOperations != 0)
            refuse("subgroupSize=" + std::to_string(o.subgroupSize) + " differs from the device's " +
                   std::to_string(subgroup.subgroupSize) + " and needs subgroupOperations=0");
        // A power of two shares no bit with itself minus one: 64 & 63 is 0, but 48 & 47 is 32.
        // Zero passes this test as well.
        if (o.subgroupSize > 128 || (o.subgroupSize & (o.subgroupSize - 1)) != 0)
            refuse("subgroupSize=" + std::to_string(o.subgroupSize) + " is not 0 or a power of two up to 128");
    }
    // Refuses bits that the device does not report. With device operations 0x7, an override of 0x5
    // passes and 0x9 does not.
    if (o.hasSubgroupOperations && (o.subgroupOperations & ~subgroup.supportedOperations) != 0)
        refuse("subgroupOperations=" + std::to_string(o.subgroupOperations) + " is not a subset of the device's " +
               std::to_string(subgroup.supportedOperations));
}

void applyTestDevice(VulkanContext& context) {
#ifdef TOVRA_VULKAN_TESTING
    const char* text = std::getenv("TOVRA_VULKAN_TEST_DEVICE");
    if (text == nullptr || *text == '\0')
        return;
    const TestDeviceOverrides o = parseTestDeviceOverrides(text);
    VkPhysicalDeviceProperties& properties = context.properties.properties;
    // Checks everything before the first assignment, so a refused setting leaves the context as
    // the real queries filled it.
    checkTestDeviceOverrides(o, properties, context.subgroupProperties);
    VkPhysicalDeviceLimits& limits = properties.limits;
    if (o.hasVendorID)
        properties.vendorID = o.vendorID;
    if (o.hasDeviceID)
        properties.deviceID = o.deviceID;
    if (o.hasDeviceType)
        properties.deviceType = o.deviceType;
    if (o.hasApiVersion) {
        properties.apiVersion = o.apiVersion;
        // The context's own version can only go down here, and it loses the patch number so that
        // comparisons with the VK_API_VERSION constants work on major and minor alone.
        context.apiVersion = std::min(context.apiVersion, o.apiVersion & ~uint32_t(0xfff));
        // A 1.0 device answers no subgroup query.
        if (context.apiVersion < VK_API_VERSION_1_1) {
            context.subgroupProperties = VkPhysicalDeviceSubgroupProperties{};
            context.subgroupProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
        }
    }
    if (o.hasMaxStorageBufferRange)
        limits.maxStorageBufferRange = o.maxStorageBufferRange;
    if (o.hasMinStorageBufferOffsetAlignment)
        limits.minStorageBufferOffsetAlignment = o.minStorageBufferOffsetAlignment;
    for (int axis = 0; axis < 3; ++axis) {
        if (o.hasMaxComputeWorkGroupSize[axis])
            limits.maxComputeWorkGroupSize[axis] = o.maxComputeWorkGroupSize[axis];
        if (o.hasMaxComputeWorkGroupCount[axis])
            limits.maxComputeWorkGroupCount[axis] = o.maxComputeWorkGroupCount[axis];
    }
    if (o.hasMaxComputeWorkGroupInvocations)
        limits.maxComputeWorkGroupInvocations = o.maxComputeWorkGroupInvocations;
    if (o.hasMaxComputeSharedMemorySize)
        limits.maxComputeSharedMemorySize = o.maxComputeSharedMemorySize;
    if (o.hasSubgroupOperations)
        context.subgroupProperties.supportedOperations = o.subgroupOperations;
    // Checked above: a size of its own comes only with no operations.
    if (o.hasSubgroupSize)
        context.subgroupProperties.subgroupSize = o.subgroupSize;
    // Copied without a condition, since the defaults of these three fields change nothing.
    context.memoryPropertyMask = o.memoryPropertyMask;
    context.failSubmit = o.failSubmit;
    context.failScratchAllocation = o.failScratchAllocation;
#else
    (void)context;
#endif
}

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
