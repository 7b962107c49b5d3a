// The checked call and the helpers that make the Vulkan objects of a compute
// pass: their fixed settings, seen through the dispatch table, and whole
// passes built with them running on the software device.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/shader_test_texts.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_shader_compiler.h"
#include "util/exceptions.h"
#include "util/test_temp_dir.h"

namespace tovra {
namespace dnn {
namespace vulkan {
namespace {

using Util::Exceptions::TovraException;

// Tests the helpers in three stages. The first feeds results to error_check and reads the
// exception. The second swaps entries of the shared dispatch table for functions that copy their
// arguments into recorded and pass the call on through real; the tests then compare recorded with
// the expected settings. The last builds complete passes with the same helpers, runs them and
// compares the numbers read back. Device tests get their context from makeContext and skip when no
// device entry matches.
struct CheckCase {
    VkResult result;
    int code;  // 0: returns
};

TEST(ErrorCheck, MapsResultsToStatusAndMessage) {
    const CheckCase cases[] = {
        {VK_SUCCESS, 0},
        {VK_ERROR_OUT_OF_HOST_MEMORY, -5},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, -5},
        {VK_ERROR_OUT_OF_POOL_MEMORY, -5},
        {VK_ERROR_DEVICE_LOST, -14},
        {VK_ERROR_INITIALIZATION_FAILED, -14},
        {VK_TIMEOUT, -14},
        {VK_INCOMPLETE, -14},
    };
    for (const CheckCase& c : cases) {
        // Both outcomes are checked against code: a case that returns must have 0, and a case that
        // throws must carry its status. A VK_TIMEOUT that returned would fail here because its
        // code is -14.
        try {
            error_check(c.result, "library/dnn/vulkan/Somewhere", 77);
            EXPECT_EQ(c.code, 0) << c.result;
        } catch (const TovraException& e) {
            EXPECT_EQ(e.errorCode(), c.code) << c.result;
            // The result appears as its signed number, so VK_ERROR_DEVICE_LOST ends the text with
            // "77): -4".
            EXPECT_EQ(std::string(e.errorDetail()),
                      "Vulkan Error (library/dnn/vulkan/Somewhere:77): " + std::to_string(static_cast<int>(c.result)));
        }
    }
}

// --- the objects' settings, recorded on their way to the driver ----------

struct Recorded {
    VkBufferCreateInfo buffer{};
    // The create infos are copied shallowly, and the arrays they point to may be gone once the
    // helper returns. What the tests read through those pointers is therefore kept in vectors and
    // strings of its own.
    std::vector<uint32_t> bufferFamilies;
    VkDescriptorSetLayoutCreateInfo setLayout{};
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    VkDescriptorPoolCreateInfo pool{};
    std::vector<VkDescriptorPoolSize> poolSizes;
    VkPipelineLayoutCreateInfo pipelineLayout{};
    uint32_t pipelineCount = 0;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    VkComputePipelineCreateInfo pipeline{};
    std::string entryPoint;
    VkCommandBufferBeginInfo begin{};
    std::vector<std::string> commands;
    VkPipelineStageFlags barrierSource = 0, barrierTarget = 0;
    // Starts at a value that no test expects, so a recorded 0 must have come from a real barrier
    // call.
    uint32_t barrierFlags = ~0u, barrierCount = ~0u;
    VkShaderModuleCreateInfo shader{};
    // Anything but VK_SUCCESS makes spyCreateShaderModule return this result without asking the
    // driver.
    VkResult shaderResult = VK_SUCCESS;
};

// The table holds plain function pointers, which cannot carry an object, so the recorders share
// this file-wide state. It is not locked: calls must come from one thread at a time.
Recorded recorded;
vk::DispatchLoaderDynamic real;

// This and the other recorders forward through real, not through the live table, whose entry now
// points back here and would recurse without end.
VKAPI_ATTR VkResult VKAPI_CALL spyCreateBuffer(VkDevice d, const VkBufferCreateInfo* info,
                                               const VkAllocationCallbacks* a, VkBuffer* out) {
    recorded.buffer = *info;
    // Copied before forwarding, while the caller's array is certain to be alive.
    recorded.bufferFamilies.assign(info->pQueueFamilyIndices, info->pQueueFamilyIndices + info->queueFamilyIndexCount);
    return real.vkCreateBuffer(d, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL spyCreateSetLayout(VkDevice d, const VkDescriptorSetLayoutCreateInfo* info,
                                                  const VkAllocationCallbacks* a, VkDescriptorSetLayout* out) {
    recorded.setLayout = *info;
    recorded.bindings.assign(info->pBindings, info->pBindings + info->bindingCount);
    return real.vkCreateDescriptorSetLayout(d, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL spyCreatePool(VkDevice d, const VkDescriptorPoolCreateInfo* info,
                                             const VkAllocationCallbacks* a, VkDescriptorPool* out) {
    recorded.pool = *info;
    recorded.poolSizes.assign(info->pPoolSizes, info->pPoolSizes + info->poolSizeCount);
    return real.vkCreateDescriptorPool(d, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL spyCreatePipelineLayout(VkDevice d, const VkPipelineLayoutCreateInfo* info,
                                                       const VkAllocationCallbacks* a, VkPipelineLayout* out) {
    recorded.pipelineLayout = *info;
    return real.vkCreatePipelineLayout(d, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL spyCreatePipelines(VkDevice d, VkPipelineCache cache, uint32_t count,
                                                  const VkComputePipelineCreateInfo* info,
                                                  const VkAllocationCallbacks* a, VkPipeline* out) {
    recorded.pipelineCount = count;
    recorded.pipelineCache = cache;
    recorded.pipeline = *info;
    // The name is copied as text, while the specialization stays a bare pointer in the copied
    // info, fit for comparing addresses only.
    recorded.entryPoint = info->stage.pName;
    return real.vkCreateComputePipelines(d, cache, count, info, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL spyBegin(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
    recorded.begin = *info;
    // Clearing at begin limits the list to the command buffer begun last, so its first item is the
    // first recorded command after the begin.
    recorded.commands.clear();
    return real.vkBeginCommandBuffer(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL spyBarrier(VkCommandBuffer cmd, VkPipelineStageFlags source, VkPipelineStageFlags target,
                                      VkDependencyFlags flags, uint32_t memoryCount, const VkMemoryBarrier* memory,
                                      uint32_t bufferCount, const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                      const VkImageMemoryBarrier* images) {
    recorded.commands.push_back("barrier");
    recorded.barrierSource = source;
    recorded.barrierTarget = target;
    recorded.barrierFlags = flags;
    // One sum covers the three kinds; 0 means that the barrier orders execution only.
    recorded.barrierCount = memoryCount + bufferCount + imageCount;
    real.vkCmdPipelineBarrier(cmd, source, target, flags, memoryCount, memory, bufferCount, buffers, imageCount,
                              images);
}

VKAPI_ATTR void VKAPI_CALL spyBindPipeline(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipeline pipeline) {
    recorded.commands.push_back("bind pipeline");
    real.vkCmdBindPipeline(cmd, point, pipeline);
}

VKAPI_ATTR VkResult VKAPI_CALL spyCreateShaderModule(VkDevice d, const VkShaderModuleCreateInfo* info,
                                                     const VkAllocationCallbacks* a, VkShaderModule* out) {
    recorded.shader = *info;
    // The arguments are recorded before the forced failure, so a test can still inspect them. The
    // out handle is left untouched, as no module was made.
    if (recorded.shaderResult != VK_SUCCESS) return recorded.shaderResult;
    return real.vkCreateShaderModule(d, info, a, out);
}

// Routes the module's calls of these functions through the recorders above
// while it lives.
class DispatchSpy {
public:
    // dispatch() gives a const reference to the table that the helpers call through. The cast
    // makes that same table writable, since changing a copy would divert nothing.
    DispatchSpy() : table(const_cast<vk::DispatchLoaderDynamic&>(VulkanResource::instance()->dispatch())) {
        // The intact table must be saved before the first entry is replaced, because the recorders
        // and the destructor both rely on it. Resetting recorded also clears a forced shader
        // result left by an earlier spy.
        real = table;
        recorded = Recorded();
        table.vkCreateBuffer = spyCreateBuffer;
        table.vkCreateDescriptorSetLayout = spyCreateSetLayout;
        table.vkCreateDescriptorPool = spyCreatePool;
        table.vkCreatePipelineLayout = spyCreatePipelineLayout;
        table.vkCreateComputePipelines = spyCreatePipelines;
        table.vkBeginCommandBuffer = spyBegin;
        table.vkCmdPipelineBarrier = spyBarrier;
        table.vkCmdBindPipeline = spyBindPipeline;
        table.vkCreateShaderModule = spyCreateShaderModule;
    }
    // Puts the whole table back, even when a failed assertion leaves the test early. Spies must
    // not overlap: a second one would save the diverted table as real, and the recorders would
    // then call themselves.
    ~DispatchSpy() { table = real; }

private:
    vk::DispatchLoaderDynamic& table;
};

// Finds the first entry whose id ends with the suffix and builds a context on its device; the
// result is null when none matches. The resource's mutex is held from init through the lookup.
std::unique_ptr<VulkanContext> makeContext(const std::string& suffix) {
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->init();
    for (short i = 0; i < resource->entryCount(); ++i) {
        const char* id = resource->getSpec(i)->id;
        const std::string text = id;
        // The length test comes first because the subtraction would wrap for a shorter id. An id
        // of 6 characters is compared from position 1 with the 5 of ":FP32"; an id that is nothing
        // but the suffix does not match.
        if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const VulkanResource::DeviceResource& entry = resource->getDevice(id);
            return std::make_unique<VulkanContext>(entry.physicalDevice, entry.device, VK_NULL_HANDLE);
        }
    }
    return nullptr;
}

class PassHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = makeContext(":FP32");
        // A skip in SetUp keeps the test body from running, so the tests use context without a
        // null check.
        if (!context) GTEST_SKIP() << "no Vulkan device entry (the software device is listed by the test variant)";
    }

    const vk::DispatchLoaderDynamic& vkd() const { return VulkanResource::instance()->dispatch(); }

    std::unique_ptr<VulkanContext> context;
};

TEST_F(PassHelperTest, BufferIsExclusiveToFamilyZeroInWholeSixteenBytes) {
    // Requested size and the size expected at the driver, rounded up to a multiple of 16: 100
    // becomes 112, 17 becomes 32, and 64 stays.
    const std::pair<VkDeviceSize, VkDeviceSize> sizes[] = {{100, 112}, {64, 64}, {1, 16}, {17, 32}};
    for (const auto& size : sizes) {
        // A new spy for each size resets recorded, so no round can pass on the values of the one
        // before.
        DispatchSpy spy;
        VkBuffer buffer = VK_NULL_HANDLE;
        setup_vk_buffer(buffer, context->device, size.first, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        EXPECT_EQ(recorded.buffer.size, size.second);
        EXPECT_EQ(recorded.buffer.usage, static_cast<VkBufferUsageFlags>(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT));
        EXPECT_EQ(recorded.buffer.flags, 0u);
        EXPECT_EQ(recorded.buffer.sharingMode, VK_SHARING_MODE_EXCLUSIVE);
        // Vulkan ignores the family list in exclusive mode, so the driver would not complain about
        // a change; only this check pins it.
        EXPECT_EQ(recorded.bufferFamilies, std::vector<uint32_t>{0});
        vkd().vkDestroyBuffer(context->device, buffer, nullptr);
    }
}

TEST_F(PassHelperTest, DescriptorObjectsHoldStorageBuffersForTheComputeStage) {
    DispatchSpy spy;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE, shifted = VK_NULL_HANDLE;
    setup_vk_descriptor_set_layout(layout, context->device, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
    ASSERT_EQ(recorded.bindings.size(), 3u);
    EXPECT_EQ(recorded.setLayout.flags, 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recorded.bindings[i].binding, i);
        EXPECT_EQ(recorded.bindings[i].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        EXPECT_EQ(recorded.bindings[i].descriptorCount, 1u);
        EXPECT_EQ(recorded.bindings[i].stageFlags, static_cast<VkShaderStageFlags>(VK_SHADER_STAGE_COMPUTE_BIT));
        EXPECT_EQ(recorded.bindings[i].pImmutableSamplers, nullptr);
    }
    // The last argument is the first binding number: two bindings from 5 are 5 and 6. The recorder
    // replaces its list on each call, so 2 entries are left, not 5.
    setup_vk_descriptor_set_layout(shifted, context->device, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 5);
    ASSERT_EQ(recorded.bindings.size(), 2u);
    EXPECT_EQ(recorded.bindings[0].binding, 5u);
    EXPECT_EQ(recorded.bindings[1].binding, 6u);

    VkDescriptorPool pool = VK_NULL_HANDLE;
    setup_vk_descriptor_pool(pool, context->device, 3);
    // Without the free-descriptor-set flag a set cannot be returned singly; it lives until its
    // pool is destroyed.
    EXPECT_EQ(recorded.pool.flags, 0u);
    EXPECT_EQ(recorded.pool.maxSets, 1u);
    ASSERT_EQ(recorded.poolSizes.size(), 1u);
    EXPECT_EQ(recorded.poolSizes[0].type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
    // One set with the 3 descriptors that layout asks for uses up the pool exactly.
    EXPECT_EQ(recorded.poolSizes[0].descriptorCount, 3u);
    VkDescriptorSet set = VK_NULL_HANDLE;
    setup_vk_descriptor_set(set, context->device, pool, layout);
    EXPECT_NE(set, VK_NULL_HANDLE);

    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    setup_vk_pipeline_layout(pipelineLayout, context->device, layout);
    EXPECT_EQ(recorded.pipelineLayout.flags, 0u);
    EXPECT_EQ(recorded.pipelineLayout.setLayoutCount, 1u);
    EXPECT_EQ(recorded.pipelineLayout.pushConstantRangeCount, 0u);

    // No call frees the set: destroying the pool takes it along.
    vkd().vkDestroyPipelineLayout(context->device, pipelineLayout, nullptr);
    vkd().vkDestroyDescriptorPool(context->device, pool, nullptr);
    vkd().vkDestroyDescriptorSetLayout(context->device, shifted, nullptr);
    vkd().vkDestroyDescriptorSetLayout(context->device, layout, nullptr);
}

TEST_F(PassHelperTest, PipelineTakesTheModuleAndTheGivenSpecialization) {
    const std::string text = [] {
        std::string t =
            "#version 450\nlayout(constant_id = 0) const uint N = 1;\n"
            "layout(local_size_x = 1) in;\n"
            "layout(std430, binding = 0) buffer Dst { uint dst[]; };\n"
            "void main() { dst[0] = N; }\n";
        return t;
    }();
    // A successful build is listed in context->shaderModules, so destroying the module here would
    // leave a dead handle in that list.
    const VkShaderModule shader = buildShader<float, float>("Constant", *context, text);
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    setup_vk_descriptor_set_layout(layout, context->device, 1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    setup_vk_pipeline_layout(pipelineLayout, context->device, layout);

    const uint32_t value = 7;
    // Constant 0 is read from offset 0 of the data and is 4 bytes wide, so N would become 7
    // instead of its default 1.
    const VkSpecializationMapEntry entry{0, 0, sizeof(value)};
    const VkSpecializationInfo specialization{1, &entry, sizeof(value), &value};
    // The cast gives both list items the same pointer type, without which the list's type could
    // not be deduced. No dispatch follows: the loop checks that the pointer, null or not, reaches
    // the driver unchanged.
    for (const VkSpecializationInfo* given : {static_cast<const VkSpecializationInfo*>(nullptr), &specialization}) {
        DispatchSpy spy;
        VkPipeline pipeline = VK_NULL_HANDLE;
        setup_vk_compute_pipeline(pipeline, context->device, context->pipelineCache, shader, pipelineLayout, given);
        EXPECT_EQ(recorded.pipelineCount, 1u);
        EXPECT_EQ(recorded.pipelineCache, context->pipelineCache);
        EXPECT_EQ(recorded.pipeline.flags, 0u);
        EXPECT_EQ(recorded.pipeline.stage.stage, VK_SHADER_STAGE_COMPUTE_BIT);
        EXPECT_EQ(recorded.pipeline.stage.module, shader);
        EXPECT_EQ(recorded.entryPoint, "main");
        EXPECT_EQ(recorded.pipeline.stage.pSpecializationInfo, given);
        EXPECT_EQ(recorded.pipeline.layout, pipelineLayout);
        EXPECT_EQ(recorded.pipeline.basePipelineHandle, VK_NULL_HANDLE);
        EXPECT_EQ(recorded.pipeline.basePipelineIndex, 0);
        vkd().vkDestroyPipeline(context->device, pipeline, nullptr);
    }
    vkd().vkDestroyPipelineLayout(context->device, pipelineLayout, nullptr);
    vkd().vkDestroyDescriptorSetLayout(context->device, layout, nullptr);
}

TEST_F(PassHelperTest, SequentialCommandBufferStartsWithTheFullBarrier) {
    for (bool sequential : {true, false}) {
        DispatchSpy spy;
        // The helper returns a buffer that is already recording, so whatever it added itself is in
        // recorded.commands by now.
        VkCommandBuffer cmd = beginCommandBuffer(context->device, context->commandPool, sequential);
        EXPECT_EQ(recorded.begin.flags,
                  static_cast<VkCommandBufferUsageFlags>(VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT));
        EXPECT_EQ(recorded.begin.pInheritanceInfo, nullptr);
        if (sequential) {
            ASSERT_EQ(recorded.commands, std::vector<std::string>{"barrier"});
            // With this pair, work submitted earlier to the queue finishes before later commands
            // start. The barrier count of 0 below means that no memory access is covered.
            EXPECT_EQ(recorded.barrierSource, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
            EXPECT_EQ(recorded.barrierTarget, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
            EXPECT_EQ(recorded.barrierFlags, 0u);
            EXPECT_EQ(recorded.barrierCount, 0u);
        } else {
            EXPECT_TRUE(recorded.commands.empty());
        }
        vkd().vkEndCommandBuffer(cmd);
        // The buffer was never submitted, so it can be freed without waiting for the device.
        vkd().vkFreeCommandBuffers(context->device, context->commandPool, 1, &cmd);
    }
}

TEST_F(PassHelperTest, FailedModuleCreationKeepsTheFileButMakesNoEntry) {
    tovra_test::TempDir dir;
    {
        auto resource = VulkanResource::instance();
        std::lock_guard<std::mutex> lock(resource->mutex);
        // The path is set on the shared resource, not on this test's context, so it outlasts the
        // test unless set again, as the last line does.
        resource->setCachePath(dir.path());
    }
    std::string text = tovra_test::kScaleTemplate;
    // The filled-in text is used for both builds and for the key below; a different group size
    // would give another text.
    replaceMacro(text, "$WORK_GROUP_SIZE$", "4");
    {
        // The inner block ends this spy before the second build, which would otherwise meet the
        // forced failure again.
        DispatchSpy spy;
        recorded.shaderResult = VK_ERROR_OUT_OF_DEVICE_MEMORY;
        try {
            buildShader<float, float>("Scale", *context, text);
            ADD_FAILURE() << "built";
        } catch (const TovraException& e) {
            EXPECT_EQ(e.errorCode(), -5);
            const std::string message = e.errorDetail();
            // Searching from the back at position 0 only is a starts-with test. The line number
            // between prefix and ending is left open, so edits to the helper's source do not break
            // the check.
            EXPECT_EQ(message.rfind("Vulkan Error (library/dnn/vulkan/vulkan_common:", 0), 0u) << message;
            // The result keeps its own number, -2 for device memory, while the exception's status
            // is -5.
            EXPECT_EQ(message.substr(message.size() - 5), "): -2") << message;
        }
        EXPECT_EQ(recorded.shader.flags, 0u);
    }
    // An entry left by the failed build could hand a later one a handle that was never created.
    EXPECT_TRUE(context->shaderModules.empty());
    // The file name comes from the text after type macros are filled in, together with the target
    // version, so the test must repeat both steps. Finding the file shows that compiling and
    // storing came before the failed module creation.
    const std::string key = calc_size_hash(fillTypeMacros(text, ShaderDialect::GlslFloat), kSpirv13);
    struct stat info;
    ASSERT_EQ(::stat((dir / ("vk/" + key + ".spv")).c_str(), &info), 0);

    // The next build takes the file; the module gets all of its words.
    DispatchSpy spy;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_NE((buildShader<float, float>("Scale", *context, text)), VK_NULL_HANDLE);
    // codeSize counts bytes, as the file size does, so equality shows that no word was cut off.
    EXPECT_EQ(recorded.shader.codeSize, static_cast<size_t>(info.st_size));
    EXPECT_EQ(context->shaderModules.size(), 1u);
    auto resource = VulkanResource::instance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->setCachePath("");
}

// --- whole passes ---------------------------------------------------------

// dst = src * 2 + 1 through a pass made with the helpers; element is the
// storage element (float, or a half's bits).
template <typename Element>
std::vector<Element> runScalePass(VulkanContext& context, VkShaderModule shader, const std::vector<Element>& src,
                                  bool sequential) {
    const auto& vkd = VulkanResource::instance()->dispatch();
    const VkDevice device = context.device;
    // The element count must be a multiple of 16, since the dispatch below starts size / 16 work
    // groups. 64 elements make 4 groups; 70 would also make 4 and leave the last 6 unwritten.
    const VkDeviceSize bytes = src.size() * sizeof(Element);
    // Index 0 is the destination and index 1 the source, and the same index serves as the binding
    // number, so the order must match the shader's.
    VkBuffer buffers[2] = {};
    VkDeviceMemory memories[2] = {};
    for (int i = 0; i < 2; ++i) {
        setup_vk_buffer(buffers[i], device, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        VkMemoryRequirements requirements;
        vkd.vkGetBufferMemoryRequirements(device, buffers[i], &requirements);
        // The driver may need more than the buffer's size, so its own figure is allocated, from
        // the memory types it allows. The flags must give host-visible, coherent memory: both
        // allocations are mapped, with no flush or invalidate.
        context.allocate_stragebuf_memory(memories[i], requirements.size, data_i_memtype_flags,
                                          requirements.memoryTypeBits);
        error_check(vkd.vkBindBufferMemory(device, buffers[i], memories[i], 0), "test", __LINE__);
    }
    void* mapped = nullptr;
    error_check(vkd.vkMapMemory(device, memories[1], 0, VK_WHOLE_SIZE, 0, &mapped), "test", __LINE__);
    std::memcpy(mapped, src.data(), bytes);
    vkd.vkUnmapMemory(device, memories[1]);

    VkDescriptorPool pool;
    VkDescriptorSetLayout layout;
    VkDescriptorSet set;
    VkPipelineLayout pipelineLayout;
    VkPipeline pipeline;
    // The order follows the dependencies: the set needs pool and layout, the pipeline layout needs
    // the set layout, and the pipeline needs the pipeline layout. The pool's 2 descriptors match
    // the 2 bindings.
    setup_vk_descriptor_pool(pool, device, 2);
    setup_vk_descriptor_set_layout(layout, device, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 0);
    setup_vk_descriptor_set(set, device, pool, layout);
    setup_vk_pipeline_layout(pipelineLayout, device, layout);
    setup_vk_compute_pipeline(pipeline, device, context.pipelineCache, shader, pipelineLayout, nullptr);

    VkDescriptorBufferInfo infos[2];
    VkWriteDescriptorSet writes[2];
    for (uint32_t i = 0; i < 2; ++i) {
        // The range is the unrounded byte count, so the shader sees the data without the padding
        // that the helper adds to the buffer.
        infos[i] = {buffers[i], 0, bytes};
        writes[i] = VkWriteDescriptorSet{};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        // Only the address is stored, so infos has to stay alive until the update call.
        writes[i].pBufferInfo = &infos[i];
    }
    // The update has to precede the bind below: changing an ordinary set after it was bound makes
    // the command buffer invalid.
    vkd.vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);

    VkCommandBuffer cmd = beginCommandBuffer(device, context.commandPool, sequential);
    vkd.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkd.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipelineLayout, 0, 1, &set, 0, nullptr);
    // Four elements per invocation, four invocations per work group.
    vkd.vkCmdDispatch(cmd, static_cast<uint32_t>(src.size() / 16), 1, 1);
    // Makes the shader's writes available to the host. Without it the mapped memory might still
    // show old contents even after the pass has finished.
    VkMemoryBarrier toHost{};
    toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    toHost.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkd.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                             nullptr, 0, nullptr);
    error_check(vkd.vkEndCommandBuffer(cmd), "test", __LINE__);
    // The result is mapped right after this call, and the pipeline and buffers are destroyed soon
    // after, so submit must not return before the device is done.
    context.queueThread->submit(cmd, true, false);

    std::vector<Element> dst(src.size());
    error_check(vkd.vkMapMemory(device, memories[0], 0, VK_WHOLE_SIZE, 0, &mapped), "test", __LINE__);
    std::memcpy(dst.data(), mapped, bytes);
    vkd.vkUnmapMemory(device, memories[0]);

    {
        std::lock_guard<std::mutex> lock(context.releaseMutex);
        // The buffer is handed over through the context's list, under the mutex for it, instead of
        // being freed here. It must not be submitted again, because the objects it names are
        // destroyed next.
        context.releaseCommandBuffers.push_back(cmd);
    }
    vkd.vkDestroyPipeline(device, pipeline, nullptr);
    vkd.vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    vkd.vkDestroyDescriptorSetLayout(device, layout, nullptr);
    vkd.vkDestroyDescriptorPool(device, pool, nullptr);
    for (int i = 0; i < 2; ++i) {
        // Each buffer goes before the memory bound to it.
        vkd.vkDestroyBuffer(device, buffers[i], nullptr);
        vkd.vkFreeMemory(device, memories[i], nullptr);
    }
    return dst;
}

std::vector<float> floatInput() {
    std::vector<float> src(64);
    // Steps of a half from -9 to 22.5 become -17 to 46 in the pass. These values are exact in
    // binary floating point, which lets the test demand equality without a tolerance.
    for (size_t i = 0; i < src.size(); ++i) src[i] = 0.5f * static_cast<float>(i) - 9.0f;
    return src;
}

struct PassCase {
    const char* name;
    bool hlsl;
    bool sequential;
};

// The fixture supplies the context and the skip, the interface supplies the table row.
class FloatPassTest : public PassHelperTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(FloatPassTest, ComputesOnTheDevice) {
    std::string glsl = tovra_test::kScaleTemplate;
    replaceMacro(glsl, "$WORK_GROUP_SIZE$", "4");
    // Only the GLSL text gets its group size filled in here; the HLSL text is passed on unchanged.
    const VkShaderModule shader = GetParam().hlsl ? buildHlslShader("Scale", *context, tovra_test::kScaleHlslTemplate)
                                                  : buildShader<float, float>("Scale", *context, glsl);
    const std::vector<float> src = floatInput();
    const std::vector<float> dst = runScalePass(*context, shader, src, GetParam().sequential);
    for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(dst[i], src[i] * 2.0f + 1.0f) << i;
}

const PassCase kPassCases[] = {
    {"Glsl", false, false},
    {"GlslSequential", false, true},
    {"Hlsl", true, false},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, FloatPassTest, ::testing::ValuesIn(kPassCases),
                         [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// A plain test rather than one on the fixture, whose SetUp asks for the single-precision entry.
TEST(HalfPass, ComputesInHalvesOnTheHalfEntry) {
    std::unique_ptr<VulkanContext> context = makeContext(":FP16");
    if (!context) GTEST_SKIP() << "no half-precision Vulkan entry";
    // Half bit patterns of 1, 2, 0.5, -1, 0, 3, -2, 0.25 and of 2x + 1.
    const uint16_t in[8] = {0x3C00, 0x4000, 0x3800, 0xBC00, 0x0000, 0x4200, 0xC000, 0x3400};
    // The input 0.25 gives 1.5, which is 0x3E00, and 3 gives 7, which is 0x4700. The input -1 maps
    // to itself, so that element alone would not show that the pass ran.
    const uint16_t out[8] = {0x4200, 0x4500, 0x4000, 0xBC00, 0x3C00, 0x4700, 0xC200, 0x3E00};
    std::vector<uint16_t> src(64);
    // The 8 patterns repeat 8 times to fill 64 elements, which makes 4 whole work groups.
    for (size_t i = 0; i < src.size(); ++i) src[i] = in[i % 8];
    std::string glsl = tovra_test::kScaleTemplate;
    replaceMacro(glsl, "$WORK_GROUP_SIZE$", "4");
    const VkShaderModule shader = buildShader<unsigned short, unsigned short>("Scale", *context, glsl);
    const std::vector<uint16_t> dst = runScalePass(*context, shader, src, false);
    // Whole bit patterns are compared, so no conversion on the host can hide a difference.
    for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(dst[i], out[i % 8]) << i;
}

}  // namespace
}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
