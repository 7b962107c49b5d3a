/*
 * Normalises a tensor over a set of axes in two compute passes: the first reduces each group to a
 * coefficient and a shift, the second applies (x - shift) * coefficient to the elements. The pairs
 * travel in a statistics buffer bound to the context's scratch memory, which other work shares and
 * which can be replaced. Creation therefore only checks the shapes and registers the handle;
 * normalization() calls setup_normalization_kernel, which records at the first run and again once
 * the scratch memory has changed, and then submits. Both shaders rely on the same
 * NormalizationRuns to map elements to groups.
 */
#include "dnn/vulkan/VulkanModuleNormalization.h"

#include <algorithm>
#include <list>
#include <mutex>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const kLayer = "Normalization";
const char* const kSource = "library/dnn/vulkan/VulkanModuleNormalization";

const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

// Shared by both shaders. B is for the axes that are kept, T for those reduced, S for the stride
// in elements; suffix 1 is the inner run of its kind and 2 the outer.
const char* const runs_glsl = R"(const uint B1 = $BATCH_SIZE_1$u;
const uint B2 = $BATCH_SIZE_2$u;
const uint T1 = $TARGET_SIZE_1$u;
const uint T2 = $TARGET_SIZE_2$u;
const uint BS1 = $BATCH_STRIDE_1$u;
const uint BS2 = $BATCH_STRIDE_2$u;
const uint TS1 = $TARGET_STRIDE_1$u;
const uint TS2 = $TARGET_STRIDE_2$u;
)";

// Array index 0 becomes suffix 1. The sizes and strides also occur in preprocessor conditions of
// the shaders, which need literals, so the constants of runs_glsl cannot replace these macros.
void fillRuns(std::string& text, const NormalizationRuns& r) {
    replaceMacro(text, "$BATCH_SIZE_1$", std::to_string(r.batchSize[0]));
    replaceMacro(text, "$BATCH_SIZE_2$", std::to_string(r.batchSize[1]));
    replaceMacro(text, "$TARGET_SIZE_1$", std::to_string(r.targetSize[0]));
    replaceMacro(text, "$TARGET_SIZE_2$", std::to_string(r.targetSize[1]));
    replaceMacro(text, "$BATCH_STRIDE_1$", std::to_string(r.batchStride[0]));
    replaceMacro(text, "$BATCH_STRIDE_2$", std::to_string(r.batchStride[1]));
    replaceMacro(text, "$TARGET_STRIDE_1$", std::to_string(r.targetStride[0]));
    replaceMacro(text, "$TARGET_STRIDE_2$", std::to_string(r.targetStride[1]));
}

}  // namespace

// Mean-variance sums x - x0 (x0 the group's first element), as layer and
// instance normalisation do. Statistics are 32-bit floats in both storage
// types: pair g is (coefficient, shift) at 2g and 2g + 1.
const std::string normalization_prepare_kernel = std::string(norm_preamble_glsl) + R"(#define MODE_L1 $MODE_L1$
#define MODE_L2 $MODE_L2$
#define MODE_MEAN_VAR $MODE_MEAN_VAR$
layout(std430, binding = 0) writeonly buffer Dst { float prm[]; };
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ src[]; };
)" + norm_reduction_glsl + runs_glsl + R"(const uint TOTAL_OUTPUT = B1 * B2;
const uint TOTAL_TARGET = T1 * T2;
const float INV_TOTAL_TARGET = 1.0 / float(TOTAL_TARGET);
const uint INVOCATION_COUNT = $INVOCATION_COUNT$u;

float load_src(uint offset, uint p)
{
#if $TARGET_SIZE_2$ > 1
    return float(src[offset + (p / T1) * TS2 + (p % T1) * TS1]);
#else
    return float(src[offset + p * TS1]);
#endif
}

void prepare(uint g, uint t)
{
#if $BATCH_SIZE_2$ > 1
    uint offset = (g / B1) * BS2 + (g % B1) * BS1;
#else
    uint offset = g * BS1;
#endif
    float x0 = MODE_MEAN_VAR != 0 ? load_src(offset, 0u) : 0.0;
    float sum = 0.0;
    float sumsq = 0.0;
    for (uint p = t; p < TOTAL_TARGET; p += WORK_GROUP_SIZE) {
        float v = load_src(offset, p);
#if MODE_L1
        sum += abs(v);
#elif MODE_L2
        sum += v * v;
#elif MODE_MEAN_VAR
        float d = v - x0;
        sum += d;
        sumsq += d * d;
#endif
    }
    sum = calc_sum(t, sum);
    float coefficient = 0.0;
    float shift = 0.0;
#if MODE_MEAN_VAR
    sumsq = calc_sum(t, sumsq);
    float mean = sum * INV_TOTAL_TARGET;
    float variance = sumsq * INV_TOTAL_TARGET - mean * mean;
    coefficient = variance > 0.0 ? inversesqrt(variance) : 0.0;
    shift = x0 + mean;
#elif MODE_L1
    coefficient = sum > 0.0 ? 1.0 / sum : 0.0;
#elif MODE_L2
    coefficient = sum > 0.0 ? inversesqrt(sum) : 0.0;
#endif
    if (t == 0u) {
        prm[2u * g] = coefficient;
        prm[2u * g + 1u] = shift;
    }
}

void main()
{
    uint t = gl_LocalInvocationID.x;
#if $BATCH_SIZE_1$ * $BATCH_SIZE_2$ > $INVOCATION_COUNT$
    for (uint g = gl_WorkGroupID.x; g < TOTAL_OUTPUT; g += INVOCATION_COUNT)
        prepare(g, t);
#else
    prepare(gl_WorkGroupID.x, t);
#endif
}
)";

// Splits a linear index i into positions in the runs and rebuilds from them the element d and its
// group g. Which run comes first depends on whether x is kept (batch stride 1) or reduced. For x =
// 2, y = 3, z = 4 reduced over y, the runs are B1 = 2, T1 = 3 and B2 = 4 with strides 1, 2 and 6.
// Then i = 17 gives b1 = 1, t1 = 2, b2 = 2, d = 12 + 4 + 1 = 17 and g = 2 * 2 + 1 = 5, the
// numbering the prepare pass uses.
const std::string normalization_body_kernel = std::string(R"(#version 450
$EXTENSION$
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ dst[]; };
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ src[]; };
layout(std430, binding = 2) readonly buffer Prm { float prm[]; };
layout(local_size_x = $WORK_GROUP_SIZE$) in;
)") + runs_glsl + R"(const uint TOTAL_SIZE = B1 * B2 * T1 * T2;

void apply(uint i)
{
    uint d, g;
#if $BATCH_STRIDE_1$ == 1
    uint b1 = i % B1;
    uint r = i / B1;
    uint t1 = r % T1;
    r = r / T1;
#if $TARGET_SIZE_2$ > 1
    uint b2 = r % B2;
    uint t2 = min(r / B2, T2 - 1u);
    d = t2 * TS2 + b2 * BS2 + t1 * TS1 + b1;
#else
    uint b2 = min(r, B2 - 1u);
    d = b2 * BS2 + t1 * TS1 + b1;
#endif
    g = b2 * B1 + b1;
#else
    uint t1 = i % T1;
    uint r = i / T1;
    uint b1 = r % B1;
    r = r / B1;
#if $BATCH_SIZE_2$ > 1
    uint t2 = r % T2;
    uint b2 = min(r / T2, B2 - 1u);
    d = b2 * BS2 + t2 * TS2 + b1 * BS1 + t1;
    g = b2 * B1 + b1;
#else
    uint t2 = min(r, T2 - 1u);
    d = t2 * TS2 + b1 * BS1 + t1;
    g = b1;
#endif
#endif
    dst[d] = $FLOAT$((float(src[d]) - prm[2u * g + 1u]) * prm[2u * g]);
}

void main()
{
#if $TOTAL_SIZE$ != $GLOBAL_SIZE$
    for (uint i = gl_GlobalInvocationID.x; i < TOTAL_SIZE; i += $GLOBAL_SIZE$u)
        apply(i);
#else
    if (gl_GlobalInvocationID.x < TOTAL_SIZE)
        apply(gl_GlobalInvocationID.x);
#endif
}
)";

// Merges neighbouring axes of the same kind into runs. For x = 2, y = 3, z = 4, w = 5 and mask 2
// (y), x opens a batch run of size 2 and stride 1, y a target run of size 3 and stride 2, and z
// and w share a batch run of size 20 and stride 6. Four axes alternate at most twice, as with mask
// 5, so two runs of each kind are enough.
NormalizationRuns normalization_runs(const _DnnShape& shape, unsigned axisMask) {
    NormalizationRuns r;
    const uint32_t extents[4] = {shape.x, shape.y, shape.z, shape.w};
    uint32_t stride = 1;
    int opened[2] = {0, 0};  // runs opened so far: [0] batch, [1] target
    bool previous = false;
    for (int a = 0; a < 4; ++a) {
        const bool target = ((axisMask >> a) & 1u) != 0;
        const int kind = target ? 1 : 0;
        uint32_t* sizes = target ? r.targetSize : r.batchSize;
        uint32_t* strides = target ? r.targetStride : r.batchStride;
        // The first axis opens a run whatever its kind, since previous means nothing yet.
        if (a == 0 || target != previous) {
            ++opened[kind];
            // The stride at the opening is the distance between neighbours in the run; later axes
            // of the same run follow on without a gap and leave it unchanged.
            strides[opened[kind] - 1] = stride;
        }
        // Multiplied in, so a run's size has to start at 1.
        sizes[opened[kind] - 1] *= extents[a];
        previous = target;
        // Advances for kept and reduced axes alike, because both take up room in memory.
        stride *= extents[a];
    }
    return r;
}

// The prepare pass treats a group as one row of groupSize() elements, whereas the body pass is
// sized by the total element count.
NormalizationLaunch normalization_launch(const NormalizationRuns& runs, const NormDevice& device) {
    NormalizationLaunch l{};
    l.prepare = row_reduction(runs.groupSize(), runs.groups(), device);
    // Widened before the multiplication so that the product is not cut to 32 bits.
    const uint64_t total = uint64_t(runs.groups()) * runs.groupSize();
    const WorkDispatch body = launchFor(total, device.max_group_size, device.max_group_count, device.vendor_id);
    l.body_group_size = static_cast<uint32_t>(body.size);
    l.body_groups = static_cast<uint32_t>(body.count);
    return l;
}

std::string fill_normalization_prepare_kernel(const NormalizationRuns& runs, const NormalizationLaunch& launch,
                                              uint32_t subgroupSize, DnnNormalizeMode mode) {
    std::string text = normalization_prepare_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(launch.prepare.work_group_size));
    fillRuns(text, runs);
    // The mode decides what the pair means. L1 stores 1 / sum of magnitudes: 3, -1 gives 0.25. L2
    // stores 1 / root of the sum of squares: 3, 4 gives 1 / 5 = 0.2. Both keep a shift of 0.
    // Mean-variance stores the reciprocal deviation and the mean. A group whose sum or variance is
    // 0 gets coefficient 0, so its outputs become 0 instead of infinite.
    replaceMacro(text, "$MODE_L1$", mode == DNN_NORMALIZE_L1 ? "1" : "0");
    replaceMacro(text, "$MODE_L2$", mode == DNN_NORMALIZE_L2 ? "1" : "0");
    replaceMacro(text, "$MODE_MEAN_VAR$", mode == DNN_NORMALIZE_MEAN_VARIANCE ? "1" : "0");
    replaceMacro(text, "$INVOCATION_COUNT$", std::to_string(launch.prepare.invocation_count));
    replaceMacro(text, "$USE_SUBGROUP$", launch.prepare.use_subgroup ? "1" : "0");
    replaceMacro(text, "$SUBGROUP_SIZE$", std::to_string(subgroupSize));
    return text;
}

std::string fill_normalization_body_kernel(const NormalizationRuns& runs, const NormalizationLaunch& launch) {
    std::string text = normalization_body_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(launch.body_group_size));
    fillRuns(text, runs);
    replaceMacro(text, "$TOTAL_SIZE$", std::to_string(uint64_t(runs.groups()) * runs.groupSize()));
    // The loop in the shader steps by this number, so it has to equal the invocations that
    // body_groups dispatches; otherwise elements would be left out or written twice.
    replaceMacro(text, "$GLOBAL_SIZE$", std::to_string(launch.global_size()));
    return text;
}

// Works out the runs and makes no Vulkan object; recording waits for the first setup.
template <class T>
NormalizationHandle<T>::NormalizationHandle(VulkanContext& context, const _DnnShape& shape, unsigned axes,
                                            DnnNormalizeMode mode)
    : context(&context), mode(mode), runs(normalization_runs(shape, axes)) {}

// The context is held as a plain pointer and is used here, so it must outlive the handle.
template <class T>
NormalizationHandle<T>::~NormalizationHandle() {
    release_buffer();
    bodyHandle.reset();
    prepareHandle.reset();
}

template <class T>
VkCommandBuffer NormalizationHandle<T>::recordedCommands() const {
    // Null until setup has succeeded. The body pass carries the commands of both passes after the
    // swap in setup.
    return bodyHandle ? bodyHandle->commandBuffer : VK_NULL_HANDLE;
}

template <class T>
void NormalizationHandle<T>::release_buffer() {
    // The release list belongs to the context and is shared, hence its mutex.
    std::lock_guard<std::mutex> lock(context->releaseMutex);
    // Queued, not destroyed on the spot: Vulkan forbids destroying a buffer that submitted
    // commands still use.
    if (statisticsBuffer != VK_NULL_HANDLE)
        context->releaseBuffers.push_back(statisticsBuffer);
    // Makes repeated calls harmless; setup, its error path and the destructor can follow one
    // another without queuing the buffer twice.
    statisticsBuffer = VK_NULL_HANDLE;
}

template <class T>
bool NormalizationHandle<T>::current() const {
    // The generation is compared as well because the memory can be replaced by a block of the same
    // size, which would leave the recorded buffer bound to the old one.
    return bodyHandle && boundScratchSize == context->internalMemorySize &&
           boundScratchGeneration == context->internalMemoryGeneration;
}

// Brings the handle to a recording that matches the present scratch memory, or does nothing if it
// has one. The order matters: drop the old recording, create the buffer, grow the scratch memory
// if needed, bind, build the shaders, record, and note the memory's size and generation last.
template <class T>
void setup_normalization_kernel(VulkanModule<T>& module, NormalizationHandle<T>& h) {
    if (h.current())
        return;
    VulkanContext& ctx = *h.context;
    // memoryRefs holds the destination first and the source second, as creation stored them.
    std::shared_ptr<VulkanMemory<T>> dst = module.lockMemory(h.memoryRefs[0]);
    std::shared_ptr<VulkanMemory<T>> src = module.lockMemory(h.memoryRefs[1]);
    const uint32_t G = h.runs.groups();
    const auto whole = [](const VulkanMemory<T>& m) {
        return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
    };
    // Two floats per group whatever T is: 6 groups take 48 bytes.
    const VkDeviceSize statisticsBytes = VkDeviceSize(G) * 2 * sizeof(float);
    try {
        // All bits set marks the handle as unrecorded while the work below is under way.
        h.boundScratchSize = ~uint64_t(0);
        // Has to precede setup_vk_buffer, which stores the new buffer in the same member.
        h.release_buffer();
        h.prepareHandle.reset();
        h.bodyHandle.reset();
        setup_vk_buffer(h.statisticsBuffer, ctx.device, statisticsBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        VkMemoryRequirements r{};
        vkd().vkGetBufferMemoryRequirements(ctx.device, h.statisticsBuffer, &r);
        // Compares with r.size because Vulkan may require more bytes than were asked for. Memory
        // that is already large enough is kept, so the recordings of other handles on it stay
        // current.
        if (ctx.internalMemory == VK_NULL_HANDLE || ctx.internalMemorySize < r.size)
            realloc_internal_memory(ctx, r.size, r.memoryTypeBits);
        // Offset 0 of memory that others use too, so the statistics hold good only within this
        // submission and are computed anew on each run.
        error_check(vkd().vkBindBufferMemory(ctx.device, h.statisticsBuffer, ctx.internalMemory, 0), kSource,
                    __LINE__);

        const NormDevice device = NormDevice::of(ctx);
        const NormalizationLaunch launch = normalization_launch(h.runs, device);
        VkShaderModule prepare = buildShader<T, T>(
            kLayer, ctx, fill_normalization_prepare_kernel(h.runs, launch, device.subgroup_size, h.mode));
        VkShaderModule body = buildShader<T, T>(kLayer, ctx, fill_normalization_body_kernel(h.runs, launch));

        // The general pool is shared with the worker, which frees into it.
        std::lock_guard<std::recursive_mutex> pool(ctx.commandPoolMutex);
        LayerRecording<T> recording(module);
        // Earlier submitted work may still use the scratch memory.
        recording.transfer([](VkCommandBuffer cmd) { recordScratchBarrier(cmd); });
        recording.pass(prepare, 2);
        // The buffer is bound directly and not through read or write, so its ordering between the
        // two passes has to be recorded by hand below.
        recording.bind(0, h.statisticsBuffer, 0, statisticsBytes);
        recording.bind(1, recording.read(*src), 0, whole(*src));
        recording.dispatch(launch.prepare.invocation_count);
        VkBuffer statistics = h.statisticsBuffer;
        recording.transfer([&](VkCommandBuffer cmd) {
            VkBufferMemoryBarrier barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
            // Makes the pairs written by the prepare pass visible to the body pass; without it the
            // body could read stale coefficients.
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
            // No queue family takes over the buffer; the barrier orders access alone.
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.buffer = statistics;
            barrier.size = VK_WHOLE_SIZE;
            vkd().vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
        });
        recording.pass(body, 3);
        VkBuffer in = recording.read(*src);
        recording.bind(0, recording.write(*dst), 0, whole(*dst));
        recording.bind(1, in, 0, whole(*src));
        recording.bind(2, h.statisticsBuffer, 0, statisticsBytes);
        recording.dispatch(launch.body_groups);
        // The passes come back in recording order: 0 is prepare, 1 is body.
        std::vector<std::shared_ptr<VulkanHandle<T>>> passes = recording.end(kSource, __LINE__);
        // The body pass holds the command buffer of both.
        std::swap(passes[0]->commandBuffer, passes[1]->commandBuffer);
        h.boundBuffers = passes[0]->boundBuffers;
        h.prepareHandle = passes[0];
        h.bodyHandle = passes[1];
    } catch (...) {
        // A partly built recording is given up as a whole, so current() stays false and the next
        // run starts afresh.
        h.boundScratchSize = ~uint64_t(0);
        h.release_buffer();
        h.prepareHandle.reset();
        h.bodyHandle.reset();
        throw;
    }
    // Read after the possible reallocation above, since that is the memory the buffer was bound
    // to.
    h.boundScratchSize = ctx.internalMemorySize;
    h.boundScratchGeneration = ctx.internalMemoryGeneration;
    h.storeDstMemoryStatus(dst);
    ++h.recordings;
}

namespace {

// Whether the statistics (two floats per group) fit one binding.
template <class T>
bool statisticsFit(const VulkanModule<T>& module, const _DnnShape& src, unsigned axisMask) {
    // The range test counts elements of T, so the bytes are converted: 1000 groups are 8000 bytes,
    // that is 2000 floats or 4000 unsigned shorts. The 64-bit value is checked before the cast,
    // which would otherwise wrap a huge count into a small one.
    const uint64_t words = uint64_t(normalization_runs(src, axisMask).groups()) * 2 * sizeof(float) / sizeof(T);
    return words <= 0xffffffffu && !module.isBufferLargerThanMaxStorageBufferRange({static_cast<unsigned>(words)});
}

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axisMask,
                                                     DnnNormalizeMode mode) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    // Bits 0 to 3 stand for x, y, z and w; a higher bit names no axis.
    if (axisMask > 0xF)
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan normalisation over axis mask " +
                                                                   std::to_string(axisMask));
    if (in->getMemoryLength() == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan normalisation of a source without elements");
    // Both passes index the destination as the source.
    if (out->getMemoryLength() < in->getMemoryLength())
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan normalisation into a destination shorter "
                                                               "than the source");
    if (!statisticsFit(*this, in->getMemoryShape(), axisMask))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan normalisation whose statistics exceed the "
                                                               "storage-buffer range");
    // No shader is built and no scratch memory is claimed here, so failures of those steps appear
    // at the first normalization() call.
    auto handle = std::make_shared<NormalizationHandle<T>>(context, in->getMemoryShape(), axisMask, mode);
    handle->memoryRefs = {dst, src};
    // Registration is what normalization() checks, so a handle made by another module is refused
    // there.
    handles.insert(handle);
    return handle;
}

template <class T>
void VulkanModule<T>::normalization(HandleRef handle) {
    // Gives null for an expired reference and for a handle of another layer type; both end in the
    // exception below.
    auto h = std::dynamic_pointer_cast<NormalizationHandle<T>>(handle.lock());
    if (!h || handles.count(h) == 0)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    // Must run before the submission on each call, because other work may have replaced the
    // scratch memory since the last one.
    setup_normalization_kernel(*this, *h);
    submitHandle(*h, lockMemory(h->memoryRefs[0]), h->recordedCommands());
}

template <class T>
bool VulkanModule<T>::canExecuteNormalization(Spec dst, Spec src, unsigned axisMask, DnnNormalizeMode) {
    // The same conditions under which creation throws, answered from the specs without locking
    // memory.
    if (axisMask > 0xF || src.shape.len == 0 || dst.shape.len < src.shape.len)
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len}) &&
           statisticsFit(*this, src.shape, axisMask);
}

// The handle class and the free setup function are templates of their own, so they are
// instantiated separately from the module's methods.
template class NormalizationHandle<float>;
template class NormalizationHandle<unsigned short>;
template void setup_normalization_kernel<float>(VulkanModule<float>&, NormalizationHandle<float>&);
template void setup_normalization_kernel<unsigned short>(VulkanModule<unsigned short>&,
                                                         NormalizationHandle<unsigned short>&);
template HandleRef VulkanModule<float>::createNormalizationHandle(MemoryRef, MemoryRef, unsigned, DnnNormalizeMode);
template HandleRef VulkanModule<unsigned short>::createNormalizationHandle(MemoryRef, MemoryRef, unsigned,
                                                                           DnnNormalizeMode);
template void VulkanModule<float>::normalization(HandleRef);
template void VulkanModule<unsigned short>::normalization(HandleRef);
template bool VulkanModule<float>::canExecuteNormalization(Spec, Spec, unsigned, DnnNormalizeMode);
template bool VulkanModule<unsigned short>::canExecuteNormalization(Spec, Spec, unsigned, DnnNormalizeMode);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
