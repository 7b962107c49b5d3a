// A module made on the application's own device (graphics interop), also
// after the process-wide Vulkan state was released.
#include <gtest/gtest.h>

#include "api/tovra.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_application_device.h"
#include "util/exceptions.h"

// Drives the module factory directly with graphics interop descriptions: one test follows a module
// from creation to destruction on a device the test owns, the other passes descriptions the
// factory turns down. Both build that device through the loader entry of the process-wide
// resource. The factory functions are declared by hand with C linkage, so a signature that drifts
// from its definition would still link.
extern "C" tovra::dnn::DnnAcceleratorModule* createDnnAcceleratorInstanceWithGraphicsInterop(
    const TOVRAGraphicsInteropDesc* desc);
extern "C" void destroyDnnAcceleratorInstance(tovra::dnn::DnnAcceleratorModule* module);
extern "C" void releaseResources();

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using tovra::test::vulkan::ApplicationDevice;

TEST(VulkanInterop, ModuleOnTheApplicationDeviceAfterRelease) {
    auto resource = VulkanResource::instance();
    ApplicationDevice application(VulkanResource::instance()->dispatch().vkGetInstanceProcAddr);
    ASSERT_NE(application.device, VK_NULL_HANDLE);
    releaseResources();
    // Without this check, the non-null instance seen after creation would not prove a second
    // initialisation.
    ASSERT_EQ(resource->vkInstance, VK_NULL_HANDLE);

    TOVRAGraphicsInteropDesc desc{21, application.handles};
    DnnAcceleratorModule* module = createDnnAcceleratorInstanceWithGraphicsInterop(&desc);
    ASSERT_NE(module, nullptr);
    // The resource was initialised again on the way.
    EXPECT_NE(resource->vkInstance, VK_NULL_HANDLE);
    EXPECT_FALSE(module->getCurrentAcceleratorSpec().lock());
    auto& context = static_cast<VulkanModule<float>*>(module)->getContext();
    EXPECT_EQ(context.device, application.device);
    EXPECT_FALSE(context.memoryBudgetSupported);
    auto buffer = module->createBuffer(100ul);
    // The buffer is only a weak reference: it is live here and expires with the module, which
    // shows that nothing else keeps it alive.
    EXPECT_FALSE(buffer.expired());
    destroyDnnAcceleratorInstance(module);
    EXPECT_TRUE(buffer.expired());
}

TEST(VulkanInterop, RefusesOtherTypesAndMissingDevices) {
    ApplicationDevice application(VulkanResource::instance()->dispatch().vkGetInstanceProcAddr);
    TOVRAGraphicsInteropDesc noData{21, nullptr};
    EXPECT_EQ(createDnnAcceleratorInstanceWithGraphicsInterop(&noData), nullptr);
    // The handles are good, so only the type 22 can cause the refusal.
    TOVRAGraphicsInteropDesc other{22, application.handles};
    EXPECT_EQ(createDnnAcceleratorInstanceWithGraphicsInterop(&other), nullptr);
    // Only slot 1, the device, is null. This case throws, where a wrong type or null data returns
    // null.
    void* noDevice[3] = {application.handles[0], nullptr, application.handles[2]};
    TOVRAGraphicsInteropDesc desc{21, noDevice};
    try {
        createDnnAcceleratorInstanceWithGraphicsInterop(&desc);
        ADD_FAILURE() << "module made without a device";
    } catch (const Util::Exceptions::TovraInternalLogicError& e) {
        EXPECT_STREQ(e.what(),
                     "unexpected VulkanContext::VulkanContext() parameter : `device_` requires valid VkDevice.");
    }
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
