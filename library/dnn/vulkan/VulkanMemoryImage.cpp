/*
 * Moves pixels between an application's Vulkan image and a tensor's plain copy with compute
 * passes. Each direction checks the image record against the shape, fills a GLSL template with the
 * sizes, builds a pipeline with one storage image and one storage buffer, then records a one-time
 * command buffer and submits it to the queue thread. The pipeline objects are kept on the memory
 * for the next transfer, while the descriptor set and the commands are written anew every time.
 * Both directions hold the transient command pool's mutex from before the handle is made until the
 * submission, and a kept handle's earlier run must have ended before it is touched.
 */
#include "dnn/vulkan/VulkanMemoryImage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "util/exceptions.h"

// A macro rather than a function, so that __LINE__ is the line of the failing call.
#define CHECK(result) error_check((result), "library/dnn/vulkan/VulkanMemory", __LINE__)

namespace tovra {
namespace dnn {
namespace vulkan {

using tovra::Util::Exceptions::TovraDnnError;

// The sampled texel is scaled in integers: with W = 224 and SRC_X = 1920, column 1 reads texel 8
// and column 223 reads texel 1911, so the result stays inside the image. When the plane has more
// pixels than invocations, each one strides by GLOBAL_SIZE: with 640 invocations and 1000 pixels,
// invocation 5 converts pixels 5 and 645. The equalising branch works in one invocation, as its
// histogram is a local array. For bins 10, 10, 20, 30 the running counts are 2, 3, 4 and e becomes
// 0, 0, 127.5, 255.
const char* const load_from_image_kernel = R"(#version 450
$EXTENSION$
#define FORMAT $FORMAT$
#define CHANNEL $CHANNEL$
#define RANGE $RANGE$

const uint DST_X = $DST_X$u;
const uint DST_Y = $DST_Y$u;
const uint DST_Z = $DST_Z$u;
const uint SRC_X = $SRC_X$u;
const uint SRC_Y = $SRC_Y$u;
const uint GLOBAL_SIZE = $GLOBAL_SIZE$u;
#if CHANNEL == 0
const uint H = DST_Y;
const uint W = DST_X;
#elif CHANNEL == 1
const uint H = DST_Z;
const uint W = DST_Y;
#endif
const uint N = H * W;

layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(binding=1, rgba32f) readonly uniform image2D src;
layout(local_size_x = $WORK_GROUP_SIZE$, local_size_y = 1, local_size_z = 1) in;

// Element of channel c at pixel t of the first batch.
uint element(uint c, uint t) {
#if CHANNEL == 0
    return c * DST_Y * DST_X + t;
#else
    return t * DST_X + c;
#endif
}

// Nearest sampling of the whole image onto the plane.
$FLOAT4$ texel(uint t) {
    const uint u = t % W;
    const uint v = t / W;
    return $FLOAT4$(imageLoad(src, ivec2(int(u * SRC_X / W), int(v * SRC_Y / H))));
}

#if FORMAT == 3
uint gray_bin(uint t) {
    const $FLOAT4$ p = texel(t);
    const $FLOAT$ gray = clamp(p.r * $FLOAT$(0.3) * $FLOAT$(255.0) + p.g * $FLOAT$(0.59) * $FLOAT$(255.0) +
                               p.b * $FLOAT$(0.11) * $FLOAT$(255.0), $FLOAT$(0.0), $FLOAT$(255.0));
    return uint(gray);
}

void main() {
    if (gl_GlobalInvocationID.x != 0u)
        return;
    uint count[256];
    for (uint i = 0u; i < 256u; ++i)
        count[i] = 0u;
    for (uint t = 0u; t < N; ++t)
        count[gray_bin(t)] += 1u;
    uint lowest = 256u;
    uint lowest_count = 0u;
    uint total = 0u;
    for (uint i = 0u; i < 256u; ++i) {
        if (lowest == 256u && count[i] != 0u) {
            lowest = i;
            lowest_count = count[i];
        }
        total += count[i];
        count[i] = total;
    }
    // All pixels in one bin: D = 0, and every pixel gets e = 0.
    const uint spread = N - lowest_count;
    $FLOAT$ table[256];
    for (uint i = lowest; i < 256u; ++i) {
        const float e = spread == 0u ? 0.0 : 255.0 * float(count[i] - lowest_count) / float(spread);
#if RANGE == 0
        table[i] = $FLOAT$(e);
#elif RANGE == 1
        table[i] = $FLOAT$(e - 128.0);
#elif RANGE == 2
        table[i] = $FLOAT$(e / 255.0);
#else
        table[i] = $FLOAT$(e / 127.5 - 1.0);
#endif
    }
    for (uint t = 0u; t < N; ++t)
        dst.data[element(0u, t)] = table[gray_bin(t)];
}
#else
$FLOAT$ ranged($FLOAT$ x) {
#if RANGE == 0
    return x * $FLOAT$(255.0);
#elif RANGE == 1
    return x * $FLOAT$(255.0) - $FLOAT$(128.0);
#elif RANGE == 2
    return x;
#else
    return x * $FLOAT$(2.0) - $FLOAT$(1.0);
#endif
}

void convert(uint t) {
    const $FLOAT4$ p = texel(t);
    const $FLOAT$ r = ranged(p.r);
    const $FLOAT$ g = ranged(p.g);
    const $FLOAT$ b = ranged(p.b);
#if FORMAT == 0
    dst.data[element(0u, t)] = b;
    dst.data[element(1u, t)] = g;
    dst.data[element(2u, t)] = r;
#elif FORMAT == 1
    dst.data[element(0u, t)] = r;
    dst.data[element(1u, t)] = g;
    dst.data[element(2u, t)] = b;
#else
    dst.data[element(0u, t)] = $FLOAT$(0.3) * r + $FLOAT$(0.59) * g + $FLOAT$(0.11) * b;
#endif
}

void main() {
    if (N > GLOBAL_SIZE) {
        for (uint t = gl_GlobalInvocationID.x; t < N; t += GLOBAL_SIZE)
            convert(t);
    } else if (gl_GlobalInvocationID.x < N) {
        convert(gl_GlobalInvocationID.x);
    }
}
#endif
)";

// Planes lie one after another in the buffer, N elements each, so component c of pixel t comes
// from element c * N + t. With three planes the fourth component is written as 0. The tests on
// SRC_Z also keep the reads within a tensor of fewer than four planes. Only the first batch is
// read, and the long-plane loop strides by GLOBAL_SIZE as in the load kernel.
const char* const dump_to_image_kernel = R"(#version 450
$EXTENSION$
const uint SRC_X = $SRC_X$u;
const uint SRC_Z = $SRC_Z$u;
const uint N = $N$u;
const uint GLOBAL_SIZE = $GLOBAL_SIZE$u;

layout(binding=0, rgba32f) writeonly uniform image2D dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = $WORK_GROUP_SIZE$, local_size_y = 1, local_size_z = 1) in;

// Plane c of the tensor into component c; planes past the fourth are left out.
void store(uint t) {
    vec4 value = vec4(0.0);
    value.x = float(src.data[t]);
    if (SRC_Z > 1u)
        value.y = float(src.data[N + t]);
    if (SRC_Z > 2u)
        value.z = float(src.data[2u * N + t]);
    if (SRC_Z > 3u)
        value.w = float(src.data[3u * N + t]);
    imageStore(dst, ivec2(int(t % SRC_X), int(t / SRC_X)), value);
}

void main() {
    if (N > GLOBAL_SIZE) {
        for (uint t = gl_GlobalInvocationID.x; t < N; t += GLOBAL_SIZE)
            store(t);
    } else if (gl_GlobalInvocationID.x < N) {
        store(gl_GlobalInvocationID.x);
    }
}
)";

namespace {

// Must equal the value tested by FORMAT == 3 in the load kernel, since it selects the
// single-invocation launch which that branch relies on.
constexpr uint32_t GRAY_EQUALIZE = 3;

// Being noreturn, it lets a check end in a call to it without a return value after it.
[[noreturn]] void refuse(const std::string& what) { throw TovraDnnError("Vulkan image transfer: " + what); }

const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

// The objects of one image pass: binding `image` the storage image, the
// other binding the tensor's storage buffer; its command buffer comes from
// the transient pool.
template <class T>
std::shared_ptr<VulkanHandle<T>> makeImageHandle(VulkanContext& context, const std::string& text, const char* label,
                                                 uint32_t image) {
    // The shader is built before anything else and goes straight into the handle, so the steps
    // below can throw without separate cleanup.
    VkShaderModule shader = buildShader<T, T>(label, context, text);
    // Made empty first, so that a failure part-way releases what was made.
    auto handle = std::make_shared<VulkanHandle<T>>(shader, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                    VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, true, context);
    VkDevice device = context.device;
    // Room for exactly one set with one descriptor of each kind. The set is allocated once here
    // and rewritten for each transfer.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 1;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    CHECK(vkd().vkCreateDescriptorPool(device, &pool, nullptr, &handle->descriptorPool));
    VkDescriptorSetLayoutBinding bindings[2] = {};
    for (uint32_t b = 0; b < 2; ++b) {
        bindings[b].binding = b;
        // The types must agree with the binding numbers written in the GLSL text: the load kernel
        // has its image at 1, the dump kernel at 0.
        bindings[b].descriptorType = b == image ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[b].descriptorCount = 1;
        bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 2;
    layout.pBindings = bindings;
    CHECK(vkd().vkCreateDescriptorSetLayout(device, &layout, nullptr, &handle->descriptorSetLayout));
    // The order is fixed: the set needs the pool and the set layout, and the pipeline needs the
    // pipeline layout made from that same set layout.
    setup_vk_descriptor_set(handle->descriptorSet, device, handle->descriptorPool, handle->descriptorSetLayout);
    setup_vk_pipeline_layout(handle->pipelineLayout, device, handle->descriptorSetLayout);
    setup_vk_compute_pipeline(handle->pipeline, device, context.pipelineCache, shader, handle->pipelineLayout,
                              nullptr);
    VkCommandBufferAllocateInfo command{};
    command.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    // Vulkan requires outside synchronisation of a command pool for allocation and recording, so
    // the caller must hold transientCommandPoolMutex here.
    command.commandPool = context.transientCommandPool;
    command.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command.commandBufferCount = 1;
    CHECK(vkd().vkAllocateCommandBuffers(device, &command, &handle->commandBuffer));
    return handle;
}

// Every recording is submitted once and recorded again for the next transfer. Beginning a buffer
// that was recorded before resets it, which Vulkan forbids while it is still pending.
void beginOneTime(VkCommandBuffer cmd) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    CHECK(vkd().vkBeginCommandBuffer(cmd, &begin));
}

// Binding `image` the application's image, the other one the tensor's buffer.
void writeImagePass(VkDevice device, VkDescriptorSet set, uint32_t image, const TOVRAGraphicsInteropVulkanImage& view,
                    VkBuffer buffer, VkDeviceSize bytes) {
    VkDescriptorImageInfo imageInfo{};
    static_assert(sizeof(VkImageView) == sizeof(view.imageView), "a non-dispatchable handle is 64 bits");
    // Copied as bytes because VkImageView is a pointer type on some platforms and a 64-bit integer
    // on others, so no single cast suits both.
    std::memcpy(&imageInfo.imageView, &view.imageView, sizeof(imageInfo.imageView));
    // The layout is the one the application reports. These passes record no transition, so the
    // image has to be in that layout when the commands run.
    imageInfo.imageLayout = static_cast<VkImageLayout>(view.imageLayout);
    const VkDescriptorBufferInfo bufferInfo{buffer, 0, bytes};
    VkWriteDescriptorSet writes[2] = {};
    for (uint32_t b = 0; b < 2; ++b) {
        writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[b].dstSet = set;
        writes[b].dstBinding = b;
        writes[b].descriptorCount = 1;
        if (b == image) {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            writes[b].pImageInfo = &imageInfo;
        } else {
            writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[b].pBufferInfo = &bufferInfo;
        }
    }
    // Has to come before the set is bound in the command buffer: updating an ordinary set after
    // binding it invalidates the recording.
    vkd().vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
}

// Binds the handle's pipeline and set, dispatches and ends the recording.
template <class T>
void dispatchImagePass(const VulkanHandle<T>& handle, uint64_t groups) {
    VkCommandBuffer cmd = handle.commandBuffer;
    vkd().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, handle.pipeline);
    vkd().vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, handle.pipelineLayout, 0, 1,
                                  &handle.descriptorSet, 0, nullptr);
    // The narrowing loses nothing, because the group count is either 1 or already capped by the
    // device limit.
    vkd().vkCmdDispatch(cmd, static_cast<uint32_t>(groups), 1, 1);
    CHECK(vkd().vkEndCommandBuffer(cmd));
}

// The returned reference points into the caller's record, which must live through the transfer.
// The cast cannot be verified, so data has to point to a TOVRAGraphicsInteropVulkanImage.
const TOVRAGraphicsInteropVulkanImage& imageOf(const TOVRAGraphicsInteropDesc* desc) {
    if (desc == nullptr || desc->data == nullptr)
        refuse("no image record");
    return *static_cast<const TOVRAGraphicsInteropVulkanImage*>(desc->data);
}

// A kept handle's command buffer is recorded and its descriptor set written
// again: its previous submission, which may still be queued or running (the
// next frame's load follows the last one's dump at once), must be over.
// Waits only when work was handed to the queue since its last idle point.
void awaitPreviousRun(VulkanContext& context) { context.queueThread->waitBeforeHostWrite(); }

uint64_t elements(const _DnnShape& shape) {
    // The cast on the first factor makes the whole product 64-bit. In 32 bits, 65536 x 65536 would
    // wrap to 0 and pass for an empty tensor.
    return static_cast<uint64_t>(shape.x) * shape.y * shape.z * shape.w;
}

}  // namespace

// Throws on the first mismatch and otherwise returns the tensor plane to fill, whose pixel count
// sizes the launch. The image may have any nonzero size, since the kernel rescales it.
ImagePlane check_image_load(const TOVRAGraphicsInteropVulkanImage& image, const _DnnShape& shape) {
    // These bounds match the kernel's preprocessor branches, whose final #else would otherwise
    // take any larger number as a valid format or range.
    if (image.format > 3 || image.channel > 1 || image.range > 3)
        refuse("image format " + std::to_string(image.format) + ", channel order " + std::to_string(image.channel) +
               " or range " + std::to_string(image.range) + " is not known");
    if (image.width == 0 || image.height == 0)
        refuse("the image has no pixels");
    // Must follow H and W in the kernel. For channel order 1 the channels are innermost: x = 3, y
    // = 224, z = 112 gives a plane of 112 rows by 224 columns.
    const ImagePlane plane = image.channel == 0 ? ImagePlane{shape.y, shape.x} : ImagePlane{shape.z, shape.y};
    // An empty plane would also make the kernel divide by W = 0 or H = 0.
    if (elements(shape) == 0)
        refuse("the tensor has no elements");
    const uint32_t channels = image.channel == 0 ? shape.z : shape.x;
    // Formats 0 and 1 store three colour channels, formats 2 and 3 a single gray one. A tensor
    // with more channels is accepted, and the kernel writes only the first ones.
    const uint32_t written = image.format <= 1 ? 3 : 1;
    if (written > channels)
        refuse("the image format writes " + std::to_string(written) + " channels, the tensor has " +
               std::to_string(channels));
    return plane;
}

// A dump does not rescale: tensor pixel (x, y) goes to image pixel (x, y). A larger image is
// therefore fine and keeps its pixels outside the plane, while a smaller one would be written out
// of bounds.
void check_image_dump(const TOVRAGraphicsInteropVulkanImage& image, const _DnnShape& shape) {
    if (elements(shape) == 0)
        refuse("the tensor has no elements");
    if (image.width < shape.x || image.height < shape.y)
        refuse("the image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
               " pixels is smaller than the tensor plane of " + std::to_string(shape.x) + " x " +
               std::to_string(shape.y));
}

// Turns the sizes and codes into compile-time constants, which lets the preprocessor drop the
// unused branches. The float type and extension placeholders are still in the returned text and
// must be filled before it is compiled.
std::string fill_load_from_image_kernel(const TOVRAGraphicsInteropVulkanImage& image, const _DnnShape& shape,
                                        uint64_t size, uint64_t groups) {
    std::string text = load_from_image_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(size));
    // The total number of invocations, the stride of the kernel's loop. It must come from the same
    // size and group count as the dispatch, or pixels would be skipped or converted twice.
    replaceMacro(text, "$GLOBAL_SIZE$", std::to_string(size * groups));
    replaceMacro(text, "$DST_X$", std::to_string(shape.x));
    replaceMacro(text, "$DST_Y$", std::to_string(shape.y));
    replaceMacro(text, "$DST_Z$", std::to_string(shape.z));
    replaceMacro(text, "$SRC_X$", std::to_string(image.width));
    replaceMacro(text, "$SRC_Y$", std::to_string(image.height));
    replaceMacro(text, "$FORMAT$", std::to_string(image.format));
    replaceMacro(text, "$CHANNEL$", std::to_string(image.channel));
    replaceMacro(text, "$RANGE$", std::to_string(image.range));
    return text;
}

// The image's own size is not part of the text, so one pipeline serves every image large enough
// for the plane. This is why dump keeps no key, unlike load.
std::string fill_dump_to_image_kernel(const _DnnShape& shape, uint64_t size, uint64_t groups) {
    std::string text = dump_to_image_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(size));
    replaceMacro(text, "$GLOBAL_SIZE$", std::to_string(size * groups));
    replaceMacro(text, "$SRC_X$", std::to_string(shape.x));
    replaceMacro(text, "$SRC_Z$", std::to_string(shape.z));
    replaceMacro(text, "$N$", std::to_string(static_cast<uint64_t>(shape.x) * shape.y));
    return text;
}

// Fills the plain copy from the image and returns once the work is queued. The checks come first,
// so a refused image leaves the handle and the copy states untouched.
template <class T>
void VulkanMemory<T>::load(TOVRAGraphicsInteropDesc* desc) {
    const TOVRAGraphicsInteropVulkanImage& image = imageOf(desc);
    const ImagePlane plane = check_image_load(image, shape);
    // The equalisation runs in one invocation.
    const WorkDispatch launch =
        image.format == GRAY_EQUALIZE ? WorkDispatch{1, 1} : dispatchFor(*context, plane.pixels());
    // The image properties compiled into the kernel. The view and its layout are left out because
    // they reach the shader through the descriptor set, so frames in different images of one
    // format share a pipeline.
    const uint32_t key[5] = {image.width, image.height, image.format, image.channel, image.range};
    // The transient pool, from the allocation of a new handle's command
    // buffer to the end of its recording.
    std::lock_guard<std::mutex> pool(context->transientCommandPoolMutex);
    if (!loadImageHandle || !std::equal(std::begin(key), std::end(key), loadImageKey)) {
        // The previous handle and key stay until the new handle is complete.
        std::shared_ptr<VulkanHandle<T>> handle = makeImageHandle<T>(
            *context, fill_load_from_image_kernel(image, shape, launch.size, launch.count), "Load from Image", 1);
        loadImageHandle = handle;
        std::copy(std::begin(key), std::end(key), loadImageKey);
    } else {
        // Only a kept handle can have an earlier submission; a new one has nothing to wait for.
        awaitPreviousRun(*context);
    }
    VkCommandBuffer cmd = loadImageHandle->commandBuffer;
    beginOneTime(cmd);
    // Called after the recording has begun, because it records the barrier for the coming write
    // into cmd. It also makes the plain copy the only current one, so a later packed read converts
    // from the new pixels.
    VkBuffer buffer = getOutputBuffer(cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    writeImagePass(context->device, loadImageHandle->descriptorSet, 1, image, buffer, byteSize());
    dispatchImagePass(*loadImageHandle, launch.count);
    context->queueThread->submit(cmd, false, false);
}

// Writes the first batch's planes into the image. The image side needs no pipeline rebuild between
// calls, only a new descriptor.
template <class T>
void VulkanMemory<T>::dump(TOVRAGraphicsInteropDesc* desc) {
    const TOVRAGraphicsInteropVulkanImage& image = imageOf(desc);
    check_image_dump(image, shape);
    const WorkDispatch launch = dispatchFor(*context, static_cast<uint64_t>(shape.x) * shape.y);
    std::lock_guard<std::mutex> pool(context->transientCommandPoolMutex);
    if (!dumpImageHandle)
        dumpImageHandle = makeImageHandle<T>(*context, fill_dump_to_image_kernel(shape, launch.size, launch.count),
                                             "Dump to Image", 0);
    else
        awaitPreviousRun(*context);
    VkCommandBuffer cmd = dumpImageHandle->commandBuffer;
    beginOneTime(cmd);
    // If the plain copy is stale, its conversion is recorded here, ahead of the image pass. The
    // pass binds its own pipeline and set afterwards, so whatever the conversion bound does not
    // matter to it.
    VkBuffer buffer = getInputBuffer(cmd, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    writeImagePass(context->device, dumpImageHandle->descriptorSet, 0, image, buffer, byteSize());
    dispatchImagePass(*dumpImageHandle, launch.count);
    // The last argument differs from the one in load: here the call returns only after the queue
    // thread has submitted the commands, so the application can order its own use of the image
    // after them.
    context->queueThread->submit(cmd, false, true);
}

// The header declares the class templates extern, so callers do not instantiate these members
// themselves. Their bodies are visible only here, and without these lines linking would fail.
template void VulkanMemory<float>::load(TOVRAGraphicsInteropDesc*);
template void VulkanMemory<unsigned short>::load(TOVRAGraphicsInteropDesc*);
template void VulkanMemory<float>::dump(TOVRAGraphicsInteropDesc*);
template void VulkanMemory<unsigned short>::dump(TOVRAGraphicsInteropDesc*);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
