// A module made on the application's own device (graphics interop), also
// after the process-wide Vulkan state was released.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanModule.h"
#include "util/exceptions.h"

struct TOVRAGraphicsInteropDesc {
    int type;
    void* data;
};
extern "C" tovra::dnn::DnnAcceleratorModule* createDnnAcceleratorInstanceWithGraphicsInterop(
    const TOVRAGraphicsInteropDesc* desc);
extern "C" void destroyDnnAcceleratorInstance(tovra::dnn::DnnAcceleratorModule* module);
extern "C" void releaseResources();

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

// The application's instance, software device and queue.
class ApplicationDevice {
public:
    ApplicationDevice() : vkd(VulkanResource::instance()->dispatch()) {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        info.pApplicationInfo = &app;
        EXPECT_EQ(vkd.vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
        uint32_t count = 0;
        vkd.vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkd.vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceProperties properties{};
            vkd.vkGetPhysicalDeviceProperties(candidate, &properties);
            if (std::strstr(properties.deviceName, "llvmpipe") != nullptr)
                handles[0] = candidate;
        }
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queue;
        EXPECT_EQ(vkd.vkCreateDevice(physical(), &deviceInfo, nullptr, &device), VK_SUCCESS);
        vkd.vkGetDeviceQueue(device, 0, 0, &deviceQueue);
        handles[1] = device;
        handles[2] = deviceQueue;
    }
    ~ApplicationDevice() {
        vkd.vkDestroyDevice(device, nullptr);
        vkd.vkDestroyInstance(instance, nullptr);
    }
    VkPhysicalDevice physical() const { return static_cast<VkPhysicalDevice>(handles[0]); }

    const vk::DispatchLoaderDynamic& vkd;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue deviceQueue = VK_NULL_HANDLE;
    void* handles[3] = {};
};

TEST(VulkanInterop, ModuleOnTheApplicationDeviceAfterRelease) {
    auto resource = VulkanResource::instance();
    ApplicationDevice application;
    ASSERT_NE(application.device, VK_NULL_HANDLE);
    releaseResources();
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
    EXPECT_FALSE(buffer.expired());
    destroyDnnAcceleratorInstance(module);
    EXPECT_TRUE(buffer.expired());
}

TEST(VulkanInterop, RefusesOtherTypesAndMissingDevices) {
    ApplicationDevice application;
    TOVRAGraphicsInteropDesc noData{21, nullptr};
    EXPECT_EQ(createDnnAcceleratorInstanceWithGraphicsInterop(&noData), nullptr);
    TOVRAGraphicsInteropDesc other{22, application.handles};
    EXPECT_EQ(createDnnAcceleratorInstanceWithGraphicsInterop(&other), nullptr);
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
