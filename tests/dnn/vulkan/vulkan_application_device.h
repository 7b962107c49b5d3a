// What a graphics-interop application brings: its own instance, a device on
// the software driver with one queue of family 0 (the family the module's
// command pools use), and rgba32f storage images kept in the general layout.
// It calls Vulkan through a dispatch table of its own instance, made from the
// loader's vkGetInstanceProcAddr that the caller gives.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <vulkan/vulkan.hpp>

#include "api/tovra.h"

namespace tovra {
namespace test {
namespace vulkan {

// Failures are reported with EXPECT because the ASSERT macros contain a return and cannot be used
// in a constructor. Images made on this device hold its handles and a reference to its dispatch
// table, so they have to be destroyed before it.
class ApplicationDevice {
public:
    // With half set, the device enables what half-storage kernels need.
    explicit ApplicationDevice(PFN_vkGetInstanceProcAddr getInstanceProcAddr, bool half = false) {
        // The table is filled in two steps: this call gives the functions that need no instance,
        // among them vkCreateInstance, and the second init below loads the rest through the new
        // instance.
        vkd.init(getInstanceProcAddr);
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        // The half variant passes the Vulkan 1.2 feature structure at device creation, so it has
        // to ask for that version.
        app.apiVersion = half ? VK_API_VERSION_1_2 : VK_API_VERSION_1_1;
        VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        info.pApplicationInfo = &app;
        EXPECT_EQ(vkd.vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
        vkd.init(vk::Instance(instance));
        uint32_t count = 0;
        // The first call only reports the number of devices, the second fills the array of that
        // size.
        vkd.vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkd.vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (VkPhysicalDevice candidate : devices) {
            VkPhysicalDeviceProperties properties{};
            vkd.vkGetPhysicalDeviceProperties(candidate, &properties);
            // The software driver is recognized by its device name. The loop does not stop at a
            // match, so the last matching device is kept.
            if (std::strstr(properties.deviceName, "llvmpipe") != nullptr)
                handles[0] = candidate;
        }
        // The queue description stores a pointer to this value, so it has to live until
        // vkCreateDevice has returned.
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        queue.queueFamilyIndex = 0;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        // The structures form a chain, from the device description to features11 and on to
        // features12. Members not set here are zero, so exactly these three features are
        // requested. Without half, pNext stays null and neither structure reaches the driver.
        VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        features12.shaderFloat16 = VK_TRUE;
        features12.shaderSubgroupExtendedTypes = VK_TRUE;
        VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
        features11.storageBuffer16BitAccess = VK_TRUE;
        features11.pNext = &features12;
        VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        deviceInfo.pNext = half ? &features11 : nullptr;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queue;
        EXPECT_EQ(vkd.vkCreateDevice(physical(), &deviceInfo, nullptr, &device), VK_SUCCESS);
        // Queue 0 of family 0, the only one requested above.
        vkd.vkGetDeviceQueue(device, 0, 0, &deviceQueue);
        handles[1] = device;
        handles[2] = deviceQueue;
    }
    // The device goes first, as it was created from the instance. Everything made on the device
    // must already be gone by then.
    ~ApplicationDevice() {
        vkd.vkDestroyDevice(device, nullptr);
        vkd.vkDestroyInstance(instance, nullptr);
    }
    // A copy would destroy the same device and instance a second time.
    ApplicationDevice(const ApplicationDevice&) = delete;
    ApplicationDevice& operator=(const ApplicationDevice&) = delete;

    // The physical device is stored only in the handle array, so the descriptor and the images
    // made here use the same one.
    VkPhysicalDevice physical() const { return static_cast<VkPhysicalDevice>(handles[0]); }

    vk::DispatchLoaderDynamic vkd;
    VkInstance instance = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue deviceQueue = VK_NULL_HANDLE;
    // Physical device, device and queue, as an interop descriptor of type 21
    // addresses them at module creation.
    void* handles[3] = {};
};

// An application image: rgba32f with storage and transfer usage, in the
// general layout between the test's own uploads and read-backs. Its command
// buffers go through run, which submits one and returns once it executed.
class StorageImage {
public:
    using Run = std::function<void(VkCommandBuffer)>;

    // Inside the body the name run means the parameter, which has been moved from; the upload at
    // the end reaches the callback through the member that record uses. The callback must
    // therefore work already during construction.
    StorageImage(const ApplicationDevice& application, uint32_t width, uint32_t height, Run run)
        : vkd(application.vkd), physical(application.physical()), device(application.device), width(width),
          height(height), run(std::move(run)) {
        VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Storage usage is for the shaders that read or write the image; the two transfer bits are
        // needed by the copies in upload and download.
        info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        // A new image starts without defined contents or a usable layout. The upload at the end of
        // the constructor brings it to the general layout.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        EXPECT_EQ(vkd.vkCreateImage(device, &info, nullptr, &image), VK_SUCCESS);
        VkMemoryRequirements needs;
        vkd.vkGetImageMemoryRequirements(device, image, &needs);
        // No property is asked for, since the host never maps the image's memory and reaches the
        // pixels through the staging buffer.
        imageMemory = allocate(needs, 0);
        EXPECT_EQ(vkd.vkBindImageMemory(device, image, imageMemory, 0), VK_SUCCESS);

        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        // The view may be created only now, after memory has been bound to the image.
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        EXPECT_EQ(vkd.vkCreateImageView(device, &view, nullptr, &imageView), VK_SUCCESS);

        VkBufferCreateInfo buffer{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // One staging buffer of the size of the whole image serves both directions, hence both
        // transfer usages.
        buffer.size = bytes();
        buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        EXPECT_EQ(vkd.vkCreateBuffer(device, &buffer, nullptr, &staging), VK_SUCCESS);
        vkd.vkGetBufferMemoryRequirements(device, staging, &needs);
        // Host-visible memory can be mapped, and being coherent it needs no explicit flush after a
        // write or invalidation before a read.
        stagingMemory = allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        EXPECT_EQ(vkd.vkBindBufferMemory(device, staging, stagingMemory, 0), VK_SUCCESS);

        VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // The family must match the queue to which the callback submits; the application's device
        // has only a queue of family 0.
        pool.queueFamilyIndex = 0;
        EXPECT_EQ(vkd.vkCreateCommandPool(device, &pool, nullptr, &commandPool), VK_SUCCESS);
        // Zeros, in the general layout.
        upload(std::vector<float>(static_cast<size_t>(width) * height * 4, 0.0f));
    }

    // No command buffer can still be executing here, because run returns only after execution. The
    // view goes before its image, and the memory is freed after the image and the buffer bound to
    // it. The application must still exist.
    ~StorageImage() {
        vkd.vkDestroyCommandPool(device, commandPool, nullptr);
        vkd.vkDestroyImageView(device, imageView, nullptr);
        vkd.vkDestroyImage(device, image, nullptr);
        vkd.vkDestroyBuffer(device, staging, nullptr);
        vkd.vkFreeMemory(device, imageMemory, nullptr);
        vkd.vkFreeMemory(device, stagingMemory, nullptr);
    }
    StorageImage(const StorageImage&) = delete;
    StorageImage& operator=(const StorageImage&) = delete;

    // rgba rows, top row first.
    void upload(const std::vector<float>& rgba) {
        // The copy below reads exactly bytes() from the vector, so a vector of another size is
        // rejected before anything is mapped.
        ASSERT_EQ(rgba.size() * sizeof(float), bytes());
        void* host = nullptr;
        ASSERT_EQ(vkd.vkMapMemory(device, stagingMemory, 0, VK_WHOLE_SIZE, 0, &host), VK_SUCCESS);
        std::memcpy(host, rgba.data(), bytes());
        vkd.vkUnmapMemory(device, stagingMemory);
        // With one argument this is the private template that runs commands, not the public record
        // with three codes.
        record([&](VkCommandBuffer cmd) {
            // Undefined as the old layout lets the driver drop the old pixels. That is fine
            // because the copy overwrites the whole image, and it makes the same code work for the
            // first upload and for later ones. The stage and access masks make the copy wait for
            // earlier compute work.
            barrier(cmd, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            const VkBufferImageCopy region = copyRegion();
            vkd.vkCmdCopyBufferToImage(cmd, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
            // Returns the image to the general layout and makes the copied pixels visible to
            // compute shaders that follow.
            barrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        });
    }

    // Expects the image in the general layout and leaves it there, so downloads and uploads can
    // follow each other in any order.
    std::vector<float> download() {
        record([&](VkCommandBuffer cmd) {
            // Unlike in upload, the old layout has to be the real one, because a transition from
            // undefined could lose the pixels that are to be read.
            barrier(cmd, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            const VkBufferImageCopy region = copyRegion();
            vkd.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging, 1, &region);
            barrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT,
                    VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
            // Waiting for the execution alone does not make the copied data visible to the host;
            // this barrier does that for the mapped read below.
            VkMemoryBarrier host{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            vkd.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0,
                                     nullptr, 0, nullptr);
        });
        std::vector<float> rgba(bytes() / sizeof(float));
        void* host = nullptr;
        // EXPECT and not ASSERT, because the function returns a value.
        EXPECT_EQ(vkd.vkMapMemory(device, stagingMemory, 0, VK_WHOLE_SIZE, 0, &host), VK_SUCCESS);
        std::memcpy(rgba.data(), host, bytes());
        vkd.vkUnmapMemory(device, stagingMemory);
        return rgba;
    }

    // The record a load or dump reads, for these codes.
    TOVRAGraphicsInteropVulkanImage record(uint32_t format, uint32_t channel, uint32_t range) const {
        TOVRAGraphicsInteropVulkanImage r{};
        static_assert(sizeof(r.imageView) == sizeof(imageView), "64-bit handle");
        // Depending on the platform a view handle is a pointer or a 64-bit integer. Copying its
        // bytes works for both, and the assertion above fails the build where the sizes differ.
        // The record does not own the view and is valid only while this image exists.
        std::memcpy(&r.imageView, &imageView, sizeof(imageView));
        r.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        r.width = width;
        r.height = height;
        r.format = format;
        r.channel = channel;
        r.range = range;
        return r;
    }

private:
    // Four float channels per pixel, so an image of 4 by 2 takes 4 * 2 * 4 * 4 = 128 bytes. The
    // cast comes first so that the product is computed in 64 bits.
    VkDeviceSize bytes() const { return static_cast<VkDeviceSize>(width) * height * 4 * sizeof(float); }

    // Takes the first memory type that the resource permits and that has all the requested
    // properties. With memoryTypeBits 0b101, types 0 and 2 are candidates and type 1 is skipped
    // whatever its properties; with flags 0 the first permitted type is taken. The caller owns the
    // memory.
    VkDeviceMemory allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags) {
        VkPhysicalDeviceMemoryProperties properties;
        vkd.vkGetPhysicalDeviceMemoryProperties(physical, &properties);
        for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
            if ((needs.memoryTypeBits & (1u << i)) && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
                VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
                // The size comes from the requirements and not from bytes(), because the driver
                // may need more than the plain pixel data.
                info.allocationSize = needs.size;
                info.memoryTypeIndex = i;
                VkDeviceMemory memory = VK_NULL_HANDLE;
                EXPECT_EQ(vkd.vkAllocateMemory(device, &info, nullptr, &memory), VK_SUCCESS);
                return memory;
            }
        ADD_FAILURE() << "no memory type";
        return VK_NULL_HANDLE;
    }

    VkBufferImageCopy copyRegion() const {
        // The zeroed row length and image height mean tightly packed rows, which is the layout of
        // the vectors in upload and download.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        return region;
    }

    void barrier(VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to, VkAccessFlags fromAccess,
                 VkAccessFlags toAccess, VkPipelineStageFlags fromStage, VkPipelineStageFlags toStage) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.srcAccessMask = fromAccess;
        b.dstAccessMask = toAccess;
        b.oldLayout = from;
        b.newLayout = to;
        // No change of queue family ownership is wanted, only the layout change and the
        // synchronization.
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = image;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkd.vkCmdPipelineBarrier(cmd, fromStage, toStage, 0, 0, nullptr, 0, nullptr, 1, &b);
    }

    // Records the given commands into a fresh command buffer, has run execute it and frees it.
    // Freeing it directly afterwards is allowed only because run waits for the execution; a
    // callback that merely submitted would break this, and the staging buffer could be read too
    // early as well.
    template <class F>
    void record(F&& commands) {
        // This local variable hides the allocate method within the function.
        VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        allocate.commandPool = commandPool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        ASSERT_EQ(vkd.vkAllocateCommandBuffers(device, &allocate, &cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_EQ(vkd.vkBeginCommandBuffer(cmd, &begin), VK_SUCCESS);
        commands(cmd);
        ASSERT_EQ(vkd.vkEndCommandBuffer(cmd), VK_SUCCESS);
        run(cmd);
        vkd.vkFreeCommandBuffers(device, commandPool, 1, &cmd);
    }

    // Refers to the application's table and is not a copy, so the application has to outlive the
    // image.
    const vk::DispatchLoaderDynamic& vkd;
    VkPhysicalDevice physical;
    // A borrowed handle: the application destroys the device, this class only what it made on it.
    VkDevice device;
    uint32_t width;
    uint32_t height;
    Run run;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory = VK_NULL_HANDLE;
    VkImageView imageView = VK_NULL_HANDLE;
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory = VK_NULL_HANDLE;
    VkCommandPool commandPool = VK_NULL_HANDLE;
};

}  // namespace vulkan
}  // namespace test
}  // namespace tovra
