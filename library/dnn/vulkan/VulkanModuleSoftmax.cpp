/*
 * Computes softmax along one axis in two compute passes: the first reduces each line along the
 * axis to its maximum M and the reciprocal of the sum of exp(x - M), the second writes exp(x - M)
 * times that reciprocal. A tensor too large for one storage binding is cut into chunks of whole
 * outer slices, and both passes run for each chunk in turn. The statistics live in scratch memory
 * shared through the context. createSoftmaxHandle therefore only validates and stores; softmax
 * calls setup, which records the commands on first use and again whenever that scratch memory has
 * changed, and then submits them.
 */
#include "dnn/vulkan/VulkanModuleSoftmax.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Compared with the vendorID the driver reports, to choose the group size, the storage range and
// the use of subgroups below.
constexpr uint32_t VENDOR_ARM = 0x13B5, VENDOR_QUALCOMM = 0x5143, VENDOR_INTEL = 0x8086;
const char* const LAYER = "Softmax";
const char* const SOURCE = "library/dnn/vulkan/VulkanModuleSoftmax";

const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

std::string u(uint64_t v) { return std::to_string(v); }

// The reduction of V over the work group with OP into OUT; ID is OP's
// identity for the idle lanes of a subgroup level. Subgroups are taken as
// runs of SUBGROUP_SIZE consecutive local invocations, numbered by the local
// index (the software device's gl_SubgroupID and gl_NumSubgroups do not
// follow that numbering).
const char* const softmax_prepare_text = R"(#version 450
$EXTENSION$
#define WORK_GROUP_SIZE $WORK_GROUP_SIZE$
#define OUTER_SIZE $OUTER_SIZE$
#define TARGET_SIZE $TARGET_SIZE$
#define INNER_SIZE $INNER_SIZE$
#define TOTAL_OUTPUT $TOTAL_OUTPUT$
#define INVOCATION_COUNT $INVOCATION_COUNT$
#define USE_SUBGROUP $USE_SUBGROUP$
#define SUBGROUP_SIZE $SUBGROUP_SIZE$
#define ADJ $ALIGN_ADJ_OFFSET$u
#define NEG_MAX $NEG_MAX$
#if USE_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : enable
#extension GL_KHR_shader_subgroup_arithmetic : enable
#endif
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(local_size_x = WORK_GROUP_SIZE) in;
#if USE_SUBGROUP
shared $FLOAT$ wbuf[(WORK_GROUP_SIZE + SUBGROUP_SIZE - 1) / SUBGROUP_SIZE];
#define REDUCE(V, OP, ID, OUT) { \
    subgroupBarrier(); \
    $FLOAT$ s_ = OP(V); \
    if (subgroupElect()) wbuf[t / uint(SUBGROUP_SIZE)] = s_; \
    uint len_ = uint((WORK_GROUP_SIZE + SUBGROUP_SIZE - 1) / SUBGROUP_SIZE); \
    while (len_ > 1u) { \
        const uint next_ = (len_ + uint(SUBGROUP_SIZE) - 1u) / uint(SUBGROUP_SIZE); \
        barrier(); \
        s_ = OP(t < len_ ? wbuf[t] : ID); \
        barrier(); \
        if (subgroupElect()) wbuf[t / uint(SUBGROUP_SIZE)] = s_; \
        len_ = next_; \
    } \
    barrier(); \
    OUT = wbuf[0]; }
#define REDUCE_MAX(V, OUT) REDUCE(V, subgroupMax, NEG_MAX, OUT)
#define REDUCE_ADD(V, OUT) REDUCE(V, subgroupAdd, $FLOAT$(0.0), OUT)
#else
shared $FLOAT$ wbuf[WORK_GROUP_SIZE];
#define REDUCE(V, COMBINE, OUT) { \
    wbuf[t] = V; \
    uint len_ = uint(WORK_GROUP_SIZE); \
    while (len_ > 1u) { \
        const uint next_ = (len_ + 1u) / 2u; \
        barrier(); \
        if (t + next_ < len_) wbuf[t] = COMBINE(wbuf[t], wbuf[t + next_]); \
        barrier(); \
        len_ = next_; \
    } \
    OUT = wbuf[0]; }
$FLOAT$ add_(const $FLOAT$ a, const $FLOAT$ b) { return a + b; }
#define REDUCE_MAX(V, OUT) REDUCE(V, max, OUT)
#define REDUCE_ADD(V, OUT) REDUCE(V, add_, OUT)
#endif

$FLOAT$ load_src(const uint offset, const uint p) { return src.data[offset + p * uint(INNER_SIZE) + ADJ]; }

void main()
{
    const uint t = gl_LocalInvocationID.x;
#if TOTAL_OUTPUT != INVOCATION_COUNT
    for (uint gid = gl_WorkGroupID.x; gid < uint(TOTAL_OUTPUT); gid += uint(INVOCATION_COUNT))
#else
    const uint gid = gl_WorkGroupID.x;
#endif
    {
#if INNER_SIZE == 1
        const uint offset = gid * uint(TARGET_SIZE);
#else
        const uint offset = (gid / uint(INNER_SIZE)) * uint(INNER_SIZE) * uint(TARGET_SIZE) + gid % uint(INNER_SIZE);
#endif
        $FLOAT$ m = load_src(offset, t);
        for (uint p = t + uint(WORK_GROUP_SIZE); p < uint(TARGET_SIZE); p += uint(WORK_GROUP_SIZE))
            m = max(m, load_src(offset, p));
        $FLOAT$ M;
        REDUCE_MAX(m, M)
        barrier();
        $FLOAT$ sum = exp(load_src(offset, t) - M);
        for (uint p = t + uint(WORK_GROUP_SIZE); p < uint(TARGET_SIZE); p += uint(WORK_GROUP_SIZE))
            sum += exp(load_src(offset, p) - M);
        $FLOAT$ S;
        REDUCE_ADD(sum, S)
#if USE_SUBGROUP
        if (subgroupElect())
#endif
        {
            dst.data[2u * gid] = M;
            dst.data[2u * gid + 1u] = $FLOAT$(1.0) / S;
        }
        barrier();
    }
}
)";

// q must number the lines as the prepare shader's gid does. With INNER_SIZE 2 and TARGET_SIZE 3,
// tid 9 gives 9 % 2 + (9 / 6) * 2 = 3; the prepare pass for gid 3 starts at offset 7 and visits 7,
// 9 and 11, so element 9 finds its own statistics at prm 6 and 7.
const char* const softmax_body_text = R"(#version 450
$EXTENSION$
#define WORK_GROUP_SIZE $WORK_GROUP_SIZE$
#define OUTER_SIZE $OUTER_SIZE$
#define TARGET_SIZE $TARGET_SIZE$
#define INNER_SIZE $INNER_SIZE$
#define TOTAL_SIZE $TOTAL_SIZE$
#define GLOBAL_SIZE $GLOBAL_SIZE$
#define ADJ $ALIGN_ADJ_OFFSET$u
layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
layout(std430, binding=2) readonly buffer Prm { $FLOAT$ data[]; } prm;
layout(local_size_x = WORK_GROUP_SIZE) in;

void main()
{
#if TOTAL_SIZE != GLOBAL_SIZE
    for (uint tid = gl_GlobalInvocationID.x; tid < uint(TOTAL_SIZE); tid += uint(GLOBAL_SIZE))
#else
    const uint tid = gl_GlobalInvocationID.x;
    if (tid < uint(TOTAL_SIZE))
#endif
    {
        const uint q = tid % uint(INNER_SIZE) + (tid / (uint(TARGET_SIZE) * uint(INNER_SIZE))) * uint(INNER_SIZE);
        dst.data[tid + ADJ] = exp(src.data[tid + ADJ] - prm.data[2u * q]) * prm.data[2u * q + 1u];
    }
}
)";

// Why the module cannot run this softmax, or null.
const char* const SLICE_STATISTICS_TOO_LARGE =
    "Vulkan softmax: the statistics of one slice (inner_size * 2 values) exceed maxStorageBufferRange.";

// Returns the reason as text, or null if the softmax is acceptable, and fills split on the way.
// Creation and canExecuteSoftmax both use it, so the two agree on these cases.
const char* softmaxRefusal(const _DnnShape& dst, uint32_t axis, bool flatten, SoftmaxSplit& split) {
    if (!softmax_split(dst.x, dst.y, dst.z, dst.w, axis, flatten, split))
        return "Vulkan softmax along an axis other than x, y, z and w";
    // Unused axes must arrive as 1, not 0. A zero target or inner size would give softmax_launch a
    // total of 0 and a division by a body group size of 0.
    if (dst.len == 0 || dst.x == 0 || dst.y == 0 || dst.z == 0 || dst.w == 0)
        return "Vulkan softmax of a tensor without elements";
    return nullptr;
}


// Between chunks: the next statistics pass overwrites what this normalising
// pass read, and the chunks' bindings overlap in their alignment slack.
void chunkBarrier(VkCommandBuffer cmd) {
    // A global memory barrier is used rather than a buffer barrier, so it covers the statistics
    // and the tensors together.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    vkd().vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                               &barrier, 0, nullptr, 0, nullptr);
}

}  // namespace

// Subtracting M keeps every exponent at or below 0, so large inputs do not overflow exp. Without
// subgroups the group reduces in halves: 7 values become 4 as slots 0 to 2 take in slots 4 to 6,
// then 2, then 1. The barriers around each round keep a slot from being read while another
// invocation writes it.
const std::string softmax_prepare_kernel = softmax_prepare_text;
const std::string softmax_body_kernel = softmax_body_text;

// Views the tensor as outer * target * inner, filled in the order target, inner, outer. axis is
// one of the bits 1, 2, 4 and 8 for x, y, z and w. For x = 4, y = 3, z = 2, w = 1 and axis 2 the
// result is target 3, inner 4, outer 2; with flatten the axes inside y join the target, giving
// target 12, inner 1, outer 2.
bool softmax_split(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t axis, bool flatten, SoftmaxSplit& s) {
    switch (axis) {
    case 1:
        // x is the innermost axis, so flatten has nothing to add here.
        s = {x, 1, y * z * w};
        return true;
    case 2:
        s = flatten ? SoftmaxSplit{x * y, 1, z * w} : SoftmaxSplit{y, x, z * w};
        return true;
    case 4:
        s = flatten ? SoftmaxSplit{x * y * z, 1, w} : SoftmaxSplit{z, x * y, w};
        return true;
    case 8:
        s = flatten ? SoftmaxSplit{x * y * z * w, 1, 1} : SoftmaxSplit{w, x * y * z, 1};
        return true;
    default:
        // The split is set even on failure, so a caller does not see stale sizes.
        s = {1, 1, 1};
        return false;
    }
}

// es is the element size; range and alignment are in bytes. Example: range 1024, alignment 64, es
// 4, target 50, inner 1 and outer 10 give slices of 50 elements. All 500 exceed the 256 that fit,
// so rows = ((1024 - 64) / 4) / 50 = 4, and the chunks hold 4, 4 and 2 slices.
SoftmaxChunkPlan softmax_chunk_plan(const SoftmaxSplit& split, uint32_t es, uint64_t range, uint64_t alignment,
                                    uint64_t dstElements) {
    const uint64_t slice = static_cast<uint64_t>(split.target) * split.inner;
    const uint64_t outer = split.outer;
    SoftmaxChunkPlan plan{};
    // A chunk's offset is rounded down to the alignment, which can put almost one alignment unit
    // of foreign elements at the front of its binding. A single slice starts at 0 and needs no
    // such room.
    const uint64_t slack = outer > 1 ? alignment : 0;
    if (slice * outer < range / es) {
        plan.rows = split.outer;
    } else if (slice > (range > slack ? range - slack : 0) / es) {
        // This refusal also guarantees that rows is at least 1 in the last branch. With 0 rows the
        // chunk loop below would not advance.
        throw Util::Exceptions::TovraDnnError(
            "not supported when target_size * inner_size is larger than maxStorageBufferRange / sizeof(T).");
    } else if (outer <= 1) {
        // The one outer slice starts at offset 0: no slack needed.
        plan.rows = 1;
    } else {
        plan.rows = static_cast<uint32_t>(((range - alignment) / es) / slice);
    }
    // The statistics of a chunk must fit one binding too (rows of one
    // element hold more statistics than data), those of one slice at least.
    const uint64_t perSlice = static_cast<uint64_t>(split.inner) * 2 * es;
    // One slice is the smallest chunk, so statistics that do not fit for one slice cannot be
    // helped by splitting further.
    if (perSlice > range)
        throw Util::Exceptions::TovraDnnError(SLICE_STATISTICS_TOO_LARGE);
    // With target 1, a slice has inner elements but twice as many statistics, so this limit can be
    // tighter than the one from the data. The check above keeps the quotient at 1 or more.
    if (static_cast<uint64_t>(plan.rows) * perSlice > range)
        plan.rows = static_cast<uint32_t>(range / perSlice);
    plan.statisticsBytes = static_cast<uint64_t>(plan.rows) * perSlice;
    const bool chunked = plan.rows < outer;
    // unit below would be 0 in this case, and the remainder by it undefined. A plan with a single
    // chunk does not take that remainder.
    if (chunked && alignment < es)
        throw Util::Exceptions::TovraUnsupportDnnLayer(
            LAYER, "Vulkan softmax in chunks on a device whose offset alignment is below the element size");
    const uint64_t unit = alignment / es;
    for (uint64_t k = 0; k * plan.rows < outer; ++k) {
        SoftmaxChunk c{};
        // The last chunk takes what is left over.
        c.slices = static_cast<uint32_t>(std::min<uint64_t>(plan.rows, outer - k * plan.rows));
        c.first = k * plan.rows * slice;
        // Continuing the example, the second chunk starts at element 200 and unit is 16, so
        // adjustment is 8 and the offset is 192 * 4 = 768, a multiple of 64. The shaders add the 8
        // back as ADJ.
        c.adjustment = chunked ? static_cast<uint32_t>(c.first % unit) : 0;
        c.offset = (c.first - c.adjustment) * es;
        // The binding is cut at the end of the tensor: the third chunk has offset 1600 of 2000
        // bytes and gets a range of 400, not 1024.
        c.range = std::min<uint64_t>(range, dstElements * es - c.offset);
        plan.chunks.push_back(c);
    }
    return plan;
}

// Gathers the limits into plain values, so that planning and kernel filling work without a
// context. The braces fill the members by position, so their order must follow the declaration.
SoftmaxDevice SoftmaxDevice::of(const VulkanContext& context) {
    const VkPhysicalDeviceProperties& p = context.properties.properties;
    return {p.vendorID,
            p.limits.maxComputeWorkGroupSize[0],
            p.limits.maxComputeWorkGroupCount[0],
            p.limits.maxStorageBufferRange,
            p.limits.minStorageBufferOffsetAlignment,
            context.subgroupProperties.subgroupSize,
            context.subgroupProperties.supportedOperations};
}

uint32_t SoftmaxDevice::groupLimit() const { return vendorID == VENDOR_ARM ? std::min(maxGroupSize, 64u) : maxGroupSize; }

uint64_t SoftmaxDevice::storageRange() const {
    // 0x10000000 bytes is 256 MiB; a smaller limit reported by the device still wins.
    return vendorID == VENDOR_QUALCOMM ? std::min<uint64_t>(maxStorageBufferRange, 0x10000000) : maxStorageBufferRange;
}

bool SoftmaxDevice::useSubgroup() const {
    if (vendorID == VENDOR_ARM || vendorID == VENDOR_INTEL || vendorID == VENDOR_QUALCOMM)
        return false;
    // Arithmetic, with the basic operations the kernel elects by.
    return (subgroupOperations & 0x5) == 0x5 && subgroupSize != 0;
}

// slices is the count of one chunk, so a shorter last chunk gets its own launch and its own shader
// text.
SoftmaxLaunch softmax_launch(const SoftmaxDevice& d, const SoftmaxSplit& s, uint32_t slices) {
    SoftmaxLaunch l{};
    const uint32_t limit = d.groupLimit();
    // Up to 32 elements per lane, a single subgroup does the reduction: target 100 with subgroup
    // size 32 gives a group of 32. Otherwise about one invocation serves 16 elements: (100 + 15)
    // >> 4 = 7. Either way the group is no larger than the target, which the shader relies on when
    // invocation t loads element t without a check.
    if (d.useSubgroup() && static_cast<uint64_t>(s.target) <= 32ull * d.subgroupSize)
        l.prepareGroupSize = std::min(s.target, d.subgroupSize);
    else
        l.prepareGroupSize = std::min((s.target + 15) >> 4, limit);
    const uint64_t rows = static_cast<uint64_t>(slices) * s.inner;
    l.prepareGroups = static_cast<uint32_t>(std::min<uint64_t>(rows, d.maxGroupCount));
    const uint64_t total = rows * s.target;
    l.bodyGroupSize = static_cast<uint32_t>(std::min<uint64_t>(total, limit));
    // Rounded up so that the tail is covered: 600 elements with a limit of 256 need 3 groups, and
    // the shader's range test idles the surplus 168 invocations.
    l.bodyGroups = static_cast<uint32_t>(
        std::min<uint64_t>((total + l.bodyGroupSize - 1) / l.bodyGroupSize, d.maxGroupCount));
    return l;
}

std::string fill_softmax_prepare_kernel(const SoftmaxDevice& d, const SoftmaxSplit& s, const SoftmaxLaunch& l,
                                        uint32_t slices, uint32_t adjustment, bool half) {
    std::string text = softmax_prepare_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", u(l.prepareGroupSize));
    replaceMacro(text, "$OUTER_SIZE$", u(slices));
    replaceMacro(text, "$TARGET_SIZE$", u(s.target));
    replaceMacro(text, "$INNER_SIZE$", u(s.inner));
    replaceMacro(text, "$TOTAL_OUTPUT$", u(static_cast<uint64_t>(slices) * s.inner));
    // Despite the macro's name this is the number of work groups, the stride of the shader's loop
    // over lines.
    replaceMacro(text, "$INVOCATION_COUNT$", u(l.prepareGroups));
    replaceMacro(text, "$USE_SUBGROUP$", d.useSubgroup() ? "1" : "0");
    replaceMacro(text, "$SUBGROUP_SIZE$", u(std::max(d.subgroupSize, 1u)));
    replaceMacro(text, "$ALIGN_ADJ_OFFSET$", u(adjustment));
    // Idle lanes contribute this value to the subgroup maximum, so it must not exceed real inputs.
    // Half precision cannot represent -1.0e38 and uses its lowest finite value.
    replaceMacro(text, "$NEG_MAX$", half ? "float16_t(-65504.0)" : "(-1.0e38f)");
    return text;
}

std::string fill_softmax_body_kernel(const SoftmaxSplit& s, const SoftmaxLaunch& l, uint32_t slices,
                                     uint32_t adjustment) {
    std::string text = softmax_body_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", u(l.bodyGroupSize));
    replaceMacro(text, "$OUTER_SIZE$", u(slices));
    replaceMacro(text, "$TARGET_SIZE$", u(s.target));
    replaceMacro(text, "$INNER_SIZE$", u(s.inner));
    replaceMacro(text, "$TOTAL_SIZE$", u(static_cast<uint64_t>(slices) * s.inner * s.target));
    // If this differs from TOTAL_SIZE the shader compiles its loop form, which serves both cases:
    // a smaller product makes invocations repeat with this stride, and a larger one lets the
    // surplus leave at once.
    replaceMacro(text, "$GLOBAL_SIZE$", u(static_cast<uint64_t>(l.bodyGroupSize) * l.bodyGroups));
    replaceMacro(text, "$ALIGN_ADJ_OFFSET$", u(adjustment));
    return text;
}

template <class T>
SoftmaxHandle<T>::~SoftmaxHandle() {
    release_buffer();
}

template <class T>
VkCommandBuffer SoftmaxHandle<T>::recordedCommands() const {
    // Null until setup has recorded successfully.
    return passes.empty() ? VK_NULL_HANDLE : passes.front()->commandBuffer;
}

template <class T>
bool SoftmaxHandle<T>::current() const {
    // The recorded commands refer to a buffer bound to the context's scratch memory, so they hold
    // only while that memory is the same. The generation is compared as well as the size, since a
    // replacement of equal size would otherwise go unnoticed.
    return boundScratchSize == context.internalMemorySize &&
           boundScratchGeneration == context.internalMemoryGeneration && !passes.empty();
}

template <class T>
void SoftmaxHandle<T>::release_buffer() {
    std::lock_guard<std::mutex> lock(context.releaseMutex);
    // The buffer is queued on the context instead of being destroyed here, because Vulkan forbids
    // destroying a buffer that pending commands still use.
    if (statisticsBuffer != VK_NULL_HANDLE)
        context.releaseBuffers.push_back(statisticsBuffer);
    // Clearing the member makes a repeated call harmless; the failure path in setup and the
    // destructor can both come here after an earlier release.
    statisticsBuffer = VK_NULL_HANDLE;
}

template <class T>
void SoftmaxHandle<T>::setup(VulkanModule<T>& module) {
    if (current())
        return;
    try {
        // The old passes go first, since their commands refer to the statistics buffer released
        // next.
        passes.clear();
        release_buffer();
        record(module);
    } catch (...) {
        // No real scratch size matches this value, so after a failure the next call records from
        // the start.
        boundScratchSize = ~uint64_t(0);
        passes.clear();
        release_buffer();
        throw;
    }
    ++recordings;
}

template <class T>
void SoftmaxHandle<T>::record(VulkanModule<T>& module) {
    std::shared_ptr<VulkanMemory<T>> dst = module.lockMemory(this->memoryRefs[0]);
    // An empty or expired source: in place.
    std::shared_ptr<VulkanMemory<T>> src = optionalMemory(module, this->memoryRefs[1]);
    // In place, input and destination are the same tensor. Chunks do not disturb each other then,
    // because each one writes only its own slices and reads its statistics before that.
    VulkanMemory<T>& input = src ? *src : *dst;
    const SoftmaxDevice device = SoftmaxDevice::of(context);
    const uint64_t dstElements = static_cast<uint32_t>(dst->getMemoryLength());
    // Refused before anything is made.
    plan = softmax_chunk_plan(split, sizeof(T), device.storageRange(), device.minStorageBufferOffsetAlignment,
                              dstElements);

    VkDevice vkDevice = context.device;
    // Sized for the fullest chunk; later chunks overwrite the same buffer.
    setup_vk_buffer(statisticsBuffer, vkDevice, plan.statisticsBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkMemoryRequirements requirements{};
    vkd().vkGetBufferMemoryRequirements(vkDevice, statisticsBuffer, &requirements);
    // Replacing the shared memory makes other softmax handles stale. They find out through
    // current() and record again at their next use.
    if (context.internalMemory == VK_NULL_HANDLE || context.internalMemorySize < requirements.size)
        realloc_internal_memory(context, requirements.size, requirements.memoryTypeBits);
    // The buffer sits at offset 0 of memory that others use too, so its contents are meaningful
    // only between the two passes of a chunk.
    error_check(vkd().vkBindBufferMemory(vkDevice, statisticsBuffer, context.internalMemory, 0), SOURCE, __LINE__);

    // Vulkan requires that a command pool is used by one thread at a time, so the lock is held for
    // the whole recording.
    std::lock_guard<std::recursive_mutex> pool(context.commandPoolMutex);
    LayerRecording<T> recording(module);
    // Earlier users of the scratch memory finish first.
    recording.transfer(recordScratchBarrier);
    const bool half = sizeof(T) == 2;
    for (const SoftmaxChunk& c : plan.chunks) {
        const SoftmaxLaunch launch = softmax_launch(device, split, c.slices);
        recording.pass(buildShader<T, T>(LAYER, context,
                                         fill_softmax_prepare_kernel(device, split, launch, c.slices, c.adjustment,
                                                                     half)),
                       2);
        recording.bind(0, statisticsBuffer, 0, plan.statisticsBytes);
        recording.bind(1, recording.read(input), c.offset, c.range);
        recording.dispatch(launch.prepareGroups);
        const VkBuffer statistics = statisticsBuffer;
        // Without this barrier the second pass could read M and the reciprocal before the first
        // pass has made them visible. The handle is captured by value.
        recording.transfer([statistics](VkCommandBuffer cmd) {
            bufferBarrier(cmd, statistics, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        });

        recording.pass(
            buildShader<T, T>(LAYER, context, fill_softmax_body_kernel(split, launch, c.slices, c.adjustment)), 3);
        // The input is requested before the destination is marked as written. In place both are
        // one tensor, and the other order would place the read after the write.
        const VkBuffer in = recording.read(input);
        recording.bind(0, recording.write(*dst), c.offset, c.range);
        recording.bind(1, in, c.offset, c.range);
        recording.bind(2, statisticsBuffer, 0, plan.statisticsBytes);
        recording.dispatch(launch.bodyGroups);
        recording.transfer(chunkBarrier);
    }
    passes = recording.end(SOURCE, __LINE__);
    this->boundBuffers = passes.front()->boundBuffers;
    // Noted at the end, after a possible reallocation, so that they describe the memory this
    // recording is really bound to.
    boundScratchSize = context.internalMemorySize;
    boundScratchGeneration = context.internalMemoryGeneration;
    this->storeDstMemoryStatus(dst);
}

template <class T>
HandleRef VulkanModule<T>::createSoftmaxHandle(MemoryRef dst, MemoryRef src, DnnSoftmaxMode mode, DnnAxis axis,
                                               bool flatten) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    if (mode != DNN_SOFTMAX)
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, "Vulkan log-softmax");
    SoftmaxSplit split{};
    if (const char* why = softmaxRefusal(out->getMemoryShape(), static_cast<uint32_t>(axis), flatten, split))
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, why);
    // A source must cover the destination it is read for.
    std::shared_ptr<VulkanMemory<T>> in = optionalMemory(*this, src);
    // Without a source the softmax runs in place and there is no length to compare.
    if (in && static_cast<uint32_t>(in->getMemoryLength()) < static_cast<uint32_t>(out->getMemoryLength()))
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, "Vulkan softmax of a source shorter than the destination");
    // Nothing is recorded yet: the chunk plan, and any refusal it throws, come with the first
    // softmax call. The module keeps the handle in its set, and the caller receives a reference
    // that softmax has to lock.
    auto handle = std::make_shared<SoftmaxHandle<T>>(context, split);
    handle->memoryRefs = {dst, src};
    handles.insert(handle);
    return handle;
}

template <class T>
void VulkanModule<T>::softmax(HandleRef handle) {
    // The cast turns away handles of other layers, and the lookup turns away handles that this
    // module does not hold.
    std::shared_ptr<SoftmaxHandle<T>> locked = std::dynamic_pointer_cast<SoftmaxHandle<T>>(handle.lock());
    if (!locked || handles.count(locked) == 0)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    // setup must come before recordedCommands, since recording again replaces the command buffer.
    locked->setup(*this);
    submitHandle(*locked, lockMemory(locked->memoryRefs.front()), locked->recordedCommands());
}

template <class T>
bool VulkanModule<T>::canExecuteSoftmax(Spec dst, Spec, DnnSoftmaxMode mode, DnnAxis axis, bool flatten) {
    SoftmaxSplit split{};
    // split is filled by softmaxRefusal, so the test of the statistics below may use it only after
    // this line.
    if (mode != DNN_SOFTMAX || softmaxRefusal(dst.shape, static_cast<uint32_t>(axis), flatten, split))
        return false;
    // A slice whose statistics no binding holds can never run.
    return uint64_t(split.inner) * 2 * sizeof(T) <= SoftmaxDevice::of(context).storageRange();
}

// The handle class is instantiated as a whole, while the macro below names just the module's
// softmax methods, as the rest of VulkanModule is not defined here.
template class SoftmaxHandle<float>;
template class SoftmaxHandle<unsigned short>;

#define TOVRA_SOFTMAX_TYPES(T)                                                                                       \
    template HandleRef VulkanModule<T>::createSoftmaxHandle(MemoryRef, MemoryRef, DnnSoftmaxMode, DnnAxis, bool);   \
    template void VulkanModule<T>::softmax(HandleRef);                                                               \
    template bool VulkanModule<T>::canExecuteSoftmax(Spec, Spec, DnnSoftmaxMode, DnnAxis, bool);

TOVRA_SOFTMAX_TYPES(float)
TOVRA_SOFTMAX_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
