/*
 * Keeps one tensor in up to two device copies, a plain one and one with channels packed in fours,
 * and moves it between device and host. Requesting a copy as input converts it from the other one
 * if only that is current; requesting it as output makes the other one stale. Each copy carries
 * its last write and the stages that have read it since, from which barriers are derived while
 * commands are recorded. These states describe the moment after the recorded work, so recordings
 * must be submitted in the order they were made. Replaced buffers and commands go to the context's
 * release lists, because queued work may still use them.
 */
#include "dnn/vulkan/VulkanMemory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanBuffer.h"
#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"
#include "util/half_float.h"

// A macro rather than a function, so that __LINE__ names the line of the failing call.
#define CHECK(result) error_check((result), "library/dnn/vulkan/VulkanMemory", __LINE__)

namespace tovra {
namespace dnn {
namespace vulkan {

// Both conversion kernels run convert() over every item; past the dispatch
// limit one invocation loops over several.
#define TOVRA_CONVERT_MAIN \
    "void main() {\n" \
    "#if $N$ > $GLOBAL_SIZE$\n" \
    "    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u)\n" \
    "        convert(tid);\n" \
    "#else\n" \
    "    uint tid = gl_GlobalInvocationID.x;\n" \
    "    if (tid < $N$u)\n" \
    "        convert(tid);\n" \
    "#endif\n" \
    "}\n"

// One invocation per packed scalar. With DST_X 2, DST_Y 1, SRC_Z 6 and DST_Z 2, tid 13 gives ozl
// 1, v 3, oxy 1, ozh 1 and ow 0, so c is 5 and the value comes from src[5 * 2 + 1] = src[11]. For
// tid 14, c is 6, which is past the last channel, and a zero is written as padding.
const char* const to_pack4_kernel = R"(#version 450
$EXTENSION$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(binding = 0) writeonly buffer Dst { $FLOAT$ dst[]; };
layout(binding = 1) readonly buffer Src { $FLOAT$ src[]; };

void convert(uint tid) {
    uint ozl = tid % 4u;
    uint v = tid / 4u;
    uint oxy = v % ($DST_X$u * $DST_Y$u);
    uint ozh = (v / ($DST_X$u * $DST_Y$u)) % $DST_Z$u;
    uint ow = (v / ($DST_X$u * $DST_Y$u)) / $DST_Z$u;
    uint c = 4u * ozh + ozl;
    if (c >= $SRC_Z$u)
        dst[tid] = $FLOAT$(0.0);
    else
        dst[tid] = src[ow * $SRC_Z$u * $DST_Y$u * $DST_X$u + c * $DST_Y$u * $DST_X$u + oxy];
}

)" TOVRA_CONVERT_MAIN;

// One invocation per packed vector, writing up to four scalars. For the same tensor (plane 2, six
// channels) tid 3 gives ixy 1, iz 1 and c 4: v.x goes to dst[9] and v.y to dst[11], while v.z and
// v.w are padding and are dropped. The first write needs no test, since the group count is rounded
// up and channel 4 * iz therefore exists.
const char* const from_pack4_kernel = R"(#version 450
$EXTENSION$
layout(local_size_x = $WORK_GROUP_SIZE$) in;
layout(binding = 0) writeonly buffer Dst { $FLOAT$ dst[]; };
layout(binding = 1) readonly buffer Src { $FLOAT4$ src[]; };

void convert(uint tid) {
    $FLOAT4$ v = src[tid];
    uint plane = $SRC_X$u * $SRC_Y$u;
    uint ixy = tid % plane;
    uint iz = (tid / plane) % $SRC_Z$u;
    uint iw = (tid / plane) / $SRC_Z$u;
    uint base = iw * $DST_Z$u * plane + ixy;
    uint c = 4u * iz;
    dst[base + c * plane] = v.x;
    if (c + 1u < $DST_Z$u) {
        dst[base + (c + 1u) * plane] = v.y;
        if (c + 2u < $DST_Z$u) {
            dst[base + (c + 2u) * plane] = v.z;
            if (c + 3u < $DST_Z$u)
                dst[base + (c + 3u) * plane] = v.w;
        }
    }
}

)" TOVRA_CONVERT_MAIN;

namespace {

const vk::DispatchLoaderDynamic& vkd() { return VulkanResource::instance()->dispatch(); }

constexpr VkAccessFlags kNoAccess = 0;

// The barrier in front of a read: the whole earlier device work when asked
// for, else the recorded write of the copy, else nothing. Bottom-of-pipe in a
// first scope carries no memory access, so the full form starts from all
// commands to make the earlier writes available.
void readBarrier(VkCommandBuffer cmd, VkBuffer buffer, VkAccessFlags lastAccess, VkPipelineStageFlags lastStage,
                 VkAccessFlags access, VkPipelineStageFlags stage, bool fullBarrier) {
    // The full form is recorded even when no earlier access is known: a command that is replayed
    // later can follow work that was unknown when it was recorded.
    if (fullBarrier)
        bufferBarrier(cmd, buffer, VK_ACCESS_MEMORY_WRITE_BIT, access, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, stage);
    else if (lastAccess != kNoAccess)
        bufferBarrier(cmd, buffer, lastAccess, access, lastStage, stage);
}

// Mapped ranges of non-coherent memory are whole atoms.
VkDeviceSize atomRounded(const VulkanContext& context, uint64_t bytes) {
    return VulkanContext::alignedSize(bytes, context.properties.properties.limits.nonCoherentAtomSize);
}

}  // namespace

// Covers the whole buffer and transfers no queue ownership. A source access of 0 still orders
// execution, which is all that a write after a read needs.
void bufferBarrier(VkCommandBuffer cmd, VkBuffer buffer, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                   VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = srcAccess;
    barrier.dstAccessMask = dstAccess;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer;
    barrier.offset = 0;
    barrier.size = VK_WHOLE_SIZE;
    vkd().vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

// Splits the items into groups along x. With 1000 items, a maximum size of 128 and enough groups
// allowed, the result is size 128 and count 8, or 1024 invocations; the kernels skip the 24
// surplus ones. If the count is capped, fewer invocations than items remain and the kernels loop.
// Zero items give size 1 and count 0. One vendor ID is held to a size of 64, which makes it 16
// groups here.
WorkDispatch launchFor(uint64_t items, uint64_t maxSize, uint64_t maxCount, uint32_t vendorID) {
    uint64_t size = maxSize;
    if (vendorID == 0x13B5)
        size = std::min<uint64_t>(size, 64);
    size = std::max<uint64_t>(std::min(size, items), 1);
    const uint64_t count = std::min<uint64_t>((items + size - 1) / size, maxCount);
    return {size, count};
}

WorkDispatch dispatchFor(const VulkanContext& context, uint64_t items) {
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    return launchFor(items, limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupCount[0],
                     context.properties.properties.vendorID);
}

template <class T>
VulkanMemory<T>::Data::Data()
    : buffer(VK_NULL_HANDLE), memory(VK_NULL_HANDLE), access(0), stage(0), valid(false), readStages(0) {}

template <class T>
bool VulkanMemory<T>::holds(const _DnnShape& s) {
    // Widening the first factor makes the product 64 bits wide; in 32 bits, 65536 * 65536 would
    // come out as 0 and pass the test.
    return static_cast<uint64_t>(s.x) * s.y * s.z * s.w < (1ull << 31);
}

namespace {

// Runs in the constructors' initializer lists, so an oversized shape throws before the object
// exists and the cast to int cannot overflow.
int elementCount(const _DnnShape& s, bool holds) {
    if (!holds)
        throw Util::Exceptions::TovraMemoryInsufficient("Vulkan. A memory of 2^31 elements or more.");
    return static_cast<int>(s.x * s.y * s.z * s.w);
}

}  // namespace

// No device memory is taken here; input() and output() allocate a copy when it is first requested.
template <class T>
VulkanMemory<T>::VulkanMemory(const _DnnShape& s, VulkanContext& c)
    : length(elementCount(s, holds(s))), shape(s), hostVisible(c.hasHostVisibleDeviceMemory()), context(&c) {}

// Places the tensor in a buffer owned by someone else. The plain copy is not marked valid, yet
// input() reads it as it is while no packed copy is valid. fromBuffer keeps handOverData() from
// releasing the borrowed handles, and sharedHazard lets several tensors in one buffer see each
// other's accesses.
template <class T>
VulkanMemory<T>::VulkanMemory(const _DnnShape& s, const VulkanBuffer& buffer, VulkanContext& c)
    : length(elementCount(s, holds(s))), shape(s), context(&c) {
    data.buffer = buffer.buffer;
    data.memory = buffer.memory;
    hostVisible = buffer.hostVisible;
    fromBuffer = true;
    sharedHazard = buffer.hazard;
}

// Brings the plain copy's state in from the shared record on the outermost entry and writes it
// back on the last exit. Public operations call one another, for example setMemoryShape() calls
// input(); the depth count keeps the inner scope from overwriting changes with the older shared
// values.
template <class T>
VulkanMemory<T>::HazardScope::HazardScope(VulkanMemory& m) : memory(m) {
    if (memory.hazardDepth++ == 0 && memory.sharedHazard) {
        memory.data.access = memory.sharedHazard->access;
        memory.data.stage = memory.sharedHazard->stage;
        memory.data.readStages = memory.sharedHazard->readStages;
    }
}

template <class T>
VulkanMemory<T>::HazardScope::~HazardScope() {
    if (--memory.hazardDepth == 0 && memory.sharedHazard) {
        memory.sharedHazard->access = memory.data.access;
        memory.sharedHazard->stage = memory.data.stage;
        memory.sharedHazard->readStages = memory.data.readStages;
    }
}

// Puts back the states only, not the buffers: a copy allocated during a failed recording stays
// allocated. The scope passes the restored plain state on to the shared record as well.
template <class T>
void VulkanMemory<T>::restoreStates(const Data& plain, const Data& packed) {
    HazardScope hazard(*this);
    for (auto pair : {std::make_pair(&data, &plain), std::make_pair(&packedData, &packed)}) {
        pair.first->valid = pair.second->valid;
        pair.first->access = pair.second->access;
        pair.first->stage = pair.second->stage;
        pair.first->readStages = pair.second->readStages;
    }
}

template <class T>
VulkanMemory<T>::~VulkanMemory() {
    // The kernels' pipeline objects go to the deferred lists first, so that
    // the wait of destroy() frees them too.
    toPack4Handle.reset();
    fromPack4Handle.reset();
    loadImageHandle.reset();
    dumpImageHandle.reset();
    try {
        // Needed although the members clean up after themselves: the Vulkan handles are plain
        // values that nothing else would release.
        destroy();
    } catch (const std::exception&) {
        // A queue failure stored earlier is rethrown by the wait of destroy();
        // everything was handed over before it, so the teardown is complete.
    }
}

// The command may still be executing, so it is queued for release instead of being freed. The
// mutex is not recursive, so a caller must not hold releaseMutex.
template <class T>
void VulkanMemory<T>::handOverCommand(VkCommandBuffer& cmd) {
    if (cmd == VK_NULL_HANDLE)
        return;
    std::lock_guard<std::mutex> lock(context->releaseMutex);
    context->releaseCommandBuffers.push_back(cmd);
    cmd = VK_NULL_HANDLE;
}

// Runs record between begin and end and returns a command that is ready to submit. The pool lock
// is taken before the state guard, so a rollback happens while the pool is still held.
template <class T>
template <class F>
VkCommandBuffer VulkanMemory<T>::recordCommands(F&& record) {
    std::lock_guard<std::recursive_mutex> pool(context->commandPoolMutex);
    CopyStateGuard<T> states;
    VkCommandBuffer cmd = beginCommandBuffer(context->device, context->commandPool, false);
    try {
        record(cmd);
        CHECK(vkd().vkEndCommandBuffer(cmd));
    } catch (...) {
        // An interrupted recording is never submitted.
        handOverCommand(cmd);
        throw;
    }
    // Reached only when the recording has ended successfully; on any earlier exit the guard puts
    // the copy states back to what they were, since the recorded barriers and conversions will
    // never run.
    states.keep();
    return cmd;
}

// The length is this tensor's plain size, so both buffers must hold at least that much.
template <class T>
void VulkanMemory<T>::recordCopy(VkCommandBuffer cmd, VkBuffer from, VkBuffer to) const {
    const VkBufferCopy region{0, 0, byteSize()};
    vkd().vkCmdCopyBuffer(cmd, from, to, 1, &region);
}

template <class T>
void VulkanMemory<T>::destroy() {
    bool handed = false;
    // The call stands on the left of the || so that it runs for each copy, even after an earlier
    // one has already set the flag.
    for (Data* d : {&data, &packedData, &stagingData})
        handed = handOverData(*d) || handed;
    {
        // Repeats the work of handOverCommand() under a single lock; calling that method here
        // would lock the same mutex twice.
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        for (VkCommandBuffer* cmd : {&copyCommand, &dumpCommand, &loadCommand, &reshapeCommand}) {
            if (*cmd != VK_NULL_HANDLE) {
                context->releaseCommandBuffers.push_back(*cmd);
                *cmd = VK_NULL_HANDLE;
                handed = true;
            }
        }
    }
    if (handed)
        context->queueThread->clean();
}

// Scalars including padding: a 2 x 1 tensor with 6 channels and w 1 has 12 plain scalars and 4 * 2
// * 1 * 2 * 1 = 16 packed ones. The 32-bit product is good enough because allocate() refuses a
// packed copy that would not fit.
template <class T>
unsigned VulkanMemory<T>::getPackedMemoryLength() const {
    return 4u * shape.x * shape.y * ((shape.z + 3u) / 4u) * shape.w;
}

// A valid packed copy takes precedence, even if the plain one is current too. Outside a
// HazardScope the local plain state can be out of date, so the shared record is read instead.
template <class T>
VkAccessFlags VulkanMemory<T>::getAccessState() const {
    if (packedData.valid)
        return packedData.access;
    return sharedHazard && hazardDepth == 0 ? sharedHazard->access : data.access;
}

template <class T>
VkPipelineStageFlags VulkanMemory<T>::getStageState() const {
    if (packedData.valid)
        return packedData.stage;
    return sharedHazard && hazardDepth == 0 ? sharedHazard->stage : data.stage;
}

template <class T>
void VulkanMemory<T>::updateDataState(Data& d, VkAccessFlags access, VkPipelineStageFlags stage) {
    d.access = access;
    d.stage = stage;
}

// Creates the buffer of one copy, backs it with memory and drops what was recorded against the
// previous buffer. The new copy starts with no accesses and its valid flag is left alone.
template <class T>
void VulkanMemory<T>::allocate(Copy which) {
    Data& d = which == Copy::Plain ? data : packedData;
    uint64_t bytes;
    if (which == Copy::Plain) {
        bytes = byteSize();
    } else {
        uint64_t packed = 4ull * shape.x * shape.y * ((static_cast<uint64_t>(shape.z) + 3) / 4) * shape.w;
        if (packed > 0xffffffffull)
            throw Util::Exceptions::TovraDnnError("Vulkan. Packed tensor too large.");
        bytes = packed * sizeof(T);
    }
    // Vulkan has no empty buffers; a tensor without elements gets the smallest one.
    bytes = std::max<uint64_t>(bytes, 16);
    // The packed copy is touched by shaders only; uploads, downloads and copies go through the
    // plain one, which is why only that gets transfer usage.
    const VkBufferUsageFlags usage =
        which == Copy::Plain ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT
                             : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    setup_vk_buffer(d.buffer, context->device, bytes, usage);
    VkMemoryRequirements requirements;
    vkd().vkGetBufferMemoryRequirements(context->device, d.buffer, &requirements);
    const std::vector<uint32_t>& preferences =
        which == Copy::Packed ? internal_memtype_flags : (hostVisible ? data_i_memtype_flags : data_d_memtype_flags);
    // The driver may ask for more bytes than the buffer has and may exclude memory types, so its
    // requirements are passed on instead of the computed size.
    context->allocate_stragebuf_memory(d.memory, requirements.size, preferences, requirements.memoryTypeBits);
    CHECK(vkd().vkBindBufferMemory(context->device, d.buffer, d.memory, 0));
    d.access = 0;
    d.stage = 0;
    d.readStages = 0;
    // Both kernels and the recorded upload name the buffers of their time.
    toPack4Handle.reset();
    fromPack4Handle.reset();
    // The upload command names only the plain and the staging buffer, so it survives a new packed
    // copy. The reshape command names both copies and never does.
    if (which == Copy::Plain)
        handOverCommand(loadCommand);
    handOverCommand(reshapeCommand);
    // A recorded download may name the old buffer too; the flag makes the next dump() record
    // again.
    rerecord = true;
}

// Builds a kernel for the current shape and the current buffers, so both copies have to be
// allocated first. Shape and dispatch limits are written into the shader text as constants, which
// is why a change of dimensions discards the kernel.
template <class T>
std::shared_ptr<VulkanHandle<T>> VulkanMemory<T>::makeConversionKernel(Copy target) {
    const bool toPacked = target == Copy::Packed;
    const uint32_t groups = (shape.z + 3u) / 4u;
    // Packing counts scalars and unpacking counts vectors of four: 16 and 4 items for a 2 x 1
    // tensor with 6 channels.
    const uint64_t n = toPacked ? getPackedMemoryLength() : static_cast<uint64_t>(shape.x) * shape.y * groups * shape.w;
    const WorkDispatch dispatch = dispatchFor(*context, n);
    const uint64_t size = dispatch.size;
    const uint64_t count = dispatch.count;

    std::string text = toPacked ? to_pack4_kernel : from_pack4_kernel;
    replaceMacro(text, "$N$", std::to_string(n));
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(size));
    // The number of invocations in one dispatch, which is also the stride of the loop in the
    // kernels. With 1000 items, size 128 and a count capped at 4 it is 512, and invocation 0
    // converts items 0 and 512.
    replaceMacro(text, "$GLOBAL_SIZE$", std::to_string(size * count));
    if (toPacked) {
        replaceMacro(text, "$DST_X$", std::to_string(shape.x));
        replaceMacro(text, "$DST_Y$", std::to_string(shape.y));
        replaceMacro(text, "$DST_Z$", std::to_string(groups));
        replaceMacro(text, "$SRC_Z$", std::to_string(shape.z));
    } else {
        replaceMacro(text, "$SRC_X$", std::to_string(shape.x));
        replaceMacro(text, "$SRC_Y$", std::to_string(shape.y));
        replaceMacro(text, "$SRC_Z$", std::to_string(groups));
        replaceMacro(text, "$DST_Z$", std::to_string(shape.z));
    }
    VkShaderModule module = buildShader<T, T>(toPacked ? "To Pack4" : "From Pack4", *context, text);

    std::shared_ptr<VulkanHandle<T>> handle = makePassHandle<T>(*context, module, 2);
    VkDevice device = context->device;

    const VkDeviceSize plainRange = byteSize();
    const VkDeviceSize packedRange = static_cast<VkDeviceSize>(getPackedMemoryLength()) * sizeof(T);
    VkDescriptorBufferInfo infos[2];
    // Binding 0 is the target and binding 1 the source, as both shader texts declare them.
    infos[0].buffer = toPacked ? packedData.buffer : data.buffer;
    infos[0].offset = 0;
    infos[0].range = toPacked ? packedRange : plainRange;
    infos[1].buffer = toPacked ? data.buffer : packedData.buffer;
    infos[1].offset = 0;
    infos[1].range = toPacked ? plainRange : packedRange;
    VkWriteDescriptorSet writes[2];
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i] = VkWriteDescriptorSet{};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = handle->descriptorSet;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkd().vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
    return handle;
}

// Records the conversion of the current copy into the stale one. Afterwards both are valid, so a
// later read of either form needs no further conversion.
template <class T>
void VulkanMemory<T>::recordConversion(Copy target, VkCommandBuffer cmd, bool fullBarrier) {
    const bool toPacked = target == Copy::Packed;
    Data& dst = toPacked ? packedData : data;
    Data& src = toPacked ? data : packedData;
    const uint64_t vectors = static_cast<uint64_t>(shape.x) * shape.y * ((shape.z + 3u) / 4u) * shape.w;
    // An empty tensor has nothing to dispatch but still gets its state updated below, so input()
    // does not try again.
    if (vectors != 0) {
        const uint64_t items = toPacked ? 4 * vectors : vectors;
        std::shared_ptr<VulkanHandle<T>>& kernel = toPacked ? toPack4Handle : fromPack4Handle;
        // Built on first use and kept until allocate() or a new shape discards it.
        if (!kernel)
            kernel = makeConversionKernel(target);
        CopyStateGuard<T>::uses(src.buffer);
        CopyStateGuard<T>::uses(dst.buffer);
        readBarrier(cmd, src.buffer, src.access, src.stage, VK_ACCESS_SHADER_READ_BIT,
                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, fullBarrier);
        // The kernel overwrites the stale target: it waits for the target's
        // pending reads and its last write.
        if (dst.access != kNoAccess || dst.readStages != 0)
            bufferBarrier(cmd, dst.buffer, dst.access, VK_ACCESS_SHADER_WRITE_BIT, dst.stage | dst.readStages,
                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        vkd().vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, kernel->pipeline);
        vkd().vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, kernel->pipelineLayout, 0, 1,
                                      &kernel->descriptorSet, 0, nullptr);
        // The group count is computed again from the same item count that makeConversionKernel()
        // used. The two must agree, or the loop stride in the shader would no longer match the
        // dispatch and items would be missed.
        vkd().vkCmdDispatch(cmd, static_cast<uint32_t>(dispatchFor(*context, items).count), 1, 1);
        // Noted so that the next write to the source waits for this read.
        src.readStages |= VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    }
    dst.valid = true;
    dst.readStages = 0;
    updateDataState(dst, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

// One open recording per thread, so threads that record different tensors do not mix their saved
// states.
template <class T>
thread_local CopyStateGuard<T>* CopyStateGuard<T>::open = nullptr;

// Only the first guard on a thread becomes the owner. Nested ones do nothing, which makes the
// outermost recording the unit of rollback.
template <class T>
CopyStateGuard<T>::CopyStateGuard() {
    if (open == nullptr) {
        open = this;
        owner = true;
    }
}

template <class T>
CopyStateGuard<T>::~CopyStateGuard() {
    if (!owner)
        return;
    open = nullptr;
    if (kept)
        return;
    // Reached when the outermost recording was left by an exception: each tensor it touched
    // returns to its state from before.
    for (const Saved& s : saved)
        s.memory->restoreStates(s.plain, s.packed);
}

// Collects each buffer of the open recording once; without an open recording the call has no
// effect.
template <class T>
void CopyStateGuard<T>::uses(VkBuffer buffer) {
    if (open != nullptr && buffer != VK_NULL_HANDLE &&
        std::find(open->buffers.begin(), open->buffers.end(), buffer) == open->buffers.end())
        open->buffers.push_back(buffer);
}

// Saves a tensor on its first appearance only, since a later snapshot would already contain
// changes made by the recording. It has to be called after the HazardScope has loaded the shared
// state and before anything is modified.
template <class T>
void CopyStateGuard<T>::note(VulkanMemory<T>& memory) {
    if (open == nullptr)
        return;
    for (const Saved& s : open->saved)
        if (s.memory == &memory)
            return;
    open->saved.push_back({&memory, memory.data, memory.packedData});
}

// Common path of all reads. It allocates the copy if needed, converts it if only the other copy is
// current, and otherwise places a barrier after the last recorded write. The command buffer must
// be in the recording state, as there is no variant without one.
template <class T>
VkBuffer VulkanMemory<T>::input(Copy which, VkCommandBuffer cmd, VkAccessFlags access, VkPipelineStageFlags stage,
                                bool fullBarrier) {
    HazardScope hazard(*this);
    CopyStateGuard<T>::note(*this);
    Data& d = which == Copy::Plain ? data : packedData;
    Data& other = which == Copy::Plain ? packedData : data;
    if (d.buffer == VK_NULL_HANDLE)
        allocate(which);
    if (!d.valid && other.valid) {
        recordConversion(which, cmd, fullBarrier);
        // The conversion has just written this copy in a compute shader, so the caller's read
        // waits for that write and not for the older recorded access.
        bufferBarrier(cmd, d.buffer, VK_ACCESS_SHADER_WRITE_BIT, access, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, stage);
    } else {
        // A copy that holds nothing current is read as it is: there is no
        // source to convert from.
        readBarrier(cmd, d.buffer, d.access, d.stage, access, stage, fullBarrier);
    }
    // Stages accumulate because a later write has to wait for all readers, for example a shader
    // read and a transfer read of the same data. The last write stays recorded, so a reader at
    // another stage gets its own barrier.
    d.readStages |= stage;
    CopyStateGuard<T>::uses(d.buffer);
    return d.buffer;
}

// Common path of all writes. The copy counts as current from here on and the other one as stale,
// so the caller has to write the whole tensor.
template <class T>
VkBuffer VulkanMemory<T>::output(Copy which, VkCommandBuffer cmd, VkAccessFlags access, VkPipelineStageFlags stage,
                                 bool fullBarrier) {
    HazardScope hazard(*this);
    CopyStateGuard<T>::note(*this);
    Data& d = which == Copy::Plain ? data : packedData;
    Data& other = which == Copy::Plain ? packedData : data;
    if (d.buffer == VK_NULL_HANDLE)
        allocate(which);
    // Without a command buffer only the states change. The pending read stages are then kept,
    // because nothing has waited for them yet; the next recorded write will.
    if (cmd != VK_NULL_HANDLE) {
        if (fullBarrier)
            bufferBarrier(cmd, d.buffer, VK_ACCESS_MEMORY_WRITE_BIT, access, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                          stage);
        else if (d.access != kNoAccess || d.readStages != 0)
            bufferBarrier(cmd, d.buffer, d.access, access, d.stage | d.readStages, stage);
        d.readStages = 0;
    }
    d.valid = true;
    other.valid = false;
    updateDataState(d, access, stage);
    if (cmd != VK_NULL_HANDLE)
        CopyStateGuard<T>::uses(d.buffer);
    return d.buffer;
}

template <class T>
VkBuffer VulkanMemory<T>::getInputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access, VkPipelineStageFlagBits stage,
                                         bool fullBarrier) {
    return input(Copy::Plain, cmd, access, stage, fullBarrier);
}

template <class T>
VkBuffer VulkanMemory<T>::getPackedInputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access,
                                               VkPipelineStageFlagBits stage, bool fullBarrier) {
    return input(Copy::Packed, cmd, access, stage, fullBarrier);
}

// Records no barrier, so the caller has to order the write itself, as load() does by waiting for
// the worker or by a barrier inside its command.
template <class T>
VkBuffer VulkanMemory<T>::getOutputBuffer(VkAccessFlagBits access, VkPipelineStageFlagBits stage) {
    return output(Copy::Plain, VK_NULL_HANDLE, access, stage, false);
}

template <class T>
VkBuffer VulkanMemory<T>::getPackedOutputBuffer(VkAccessFlagBits access, VkPipelineStageFlagBits stage) {
    return output(Copy::Packed, VK_NULL_HANDLE, access, stage, false);
}

template <class T>
VkBuffer VulkanMemory<T>::getOutputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access,
                                          VkPipelineStageFlagBits stage) {
    return output(Copy::Plain, cmd, access, stage, false);
}

template <class T>
VkBuffer VulkanMemory<T>::getPackedOutputBuffer(VkCommandBuffer cmd, VkAccessFlagBits access,
                                                VkPipelineStageFlagBits stage) {
    return output(Copy::Packed, cmd, access, stage, false);
}

// Discards what depends on x, y, z or w. The plain buffer stays, because its elements keep their
// linear order in the new shape.
template <class T>
void VulkanMemory<T>::dropShapeBound() {
    // Freed at the next idle point, after the conversion just queued.
    handOverData(packedData);
    toPack4Handle.reset();
    fromPack4Handle.reset();
    loadImageHandle.reset();
    dumpImageHandle.reset();
    std::fill(std::begin(loadImageKey), std::end(loadImageKey), 0u);
    handOverCommand(reshapeCommand);
    // A recorded download may convert from the packed copy of the old shape.
    handOverCommand(dumpCommand);
    rerecord = true;
}

// The grouping of channels depends on the shape, so a tensor that is current only in packed form
// is first converted to plain under the old dimensions.
template <class T>
void VulkanMemory<T>::setMemoryShape(const _DnnShape& s) {
    HazardScope hazard(*this);
    if (s.dim == shape.dim && s.x == shape.x && s.y == shape.y && s.z == shape.z && s.w == shape.w)
        return;
    if (!data.valid && packedData.valid) {
        const VkAccessFlagBits access = hostVisible ? VK_ACCESS_HOST_READ_BIT : VK_ACCESS_TRANSFER_READ_BIT;
        const VkPipelineStageFlagBits stage = hostVisible ? VK_PIPELINE_STAGE_HOST_BIT : VK_PIPELINE_STAGE_TRANSFER_BIT;
        if (reshapeCommand == VK_NULL_HANDLE) {
            reshapeCommand = recordCommands([&](VkCommandBuffer cmd) { getInputBuffer(cmd, access, stage, false); });
        } else {
            // The command is replayed without running the recording code, so the states that code
            // would have set are set here by hand.
            data.valid = true;
            data.readStages = stage;
            updateDataState(data, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
        }
        // Submitted before dropShapeBound() hands over the packed buffer and this command, both of
        // which it still needs.
        context->queueThread->submit(reshapeCommand, false, false);
    }
    // Packed data of the old shape is no longer used, even if only dim changes. In that case the
    // buffer, the kernels and the recorded commands are kept, as they depend on the four extents
    // alone.
    packedData.valid = false;
    const bool sameDimensions = s.x == shape.x && s.y == shape.y && s.z == shape.z && s.w == shape.w;
    if (!sameDimensions)
        dropShapeBound();
    shape = s;
}

// Buffer and memory are tested separately, so that a call after a failed memory allocation
// continues with the buffer that already exists. Callers leave early for empty tensors, since a
// buffer of size 0 is not allowed.
template <class T>
void VulkanMemory<T>::createStaging() {
    if (stagingData.buffer == VK_NULL_HANDLE) {
        setup_vk_buffer(stagingData.buffer, context->device, byteSize(),
                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        rerecord = true;
    }
    if (stagingData.memory == VK_NULL_HANDLE) {
        VkMemoryRequirements requirements;
        vkd().vkGetBufferMemoryRequirements(context->device, stagingData.buffer, &requirements);
        context->allocate_stragebuf_memory(stagingData.memory, requirements.size, host_memtype_flags,
                                           requirements.memoryTypeBits);
        CHECK(vkd().vkBindBufferMemory(context->device, stagingData.buffer, stagingData.memory, 0));
        rerecord = true;
    }
}

// Copies from src to the device memory if src is given, else from the device memory to dst. The
// host side holds floats; with a 2-byte T the values are converted, so 50 elements take 200 bytes
// on the host and 100 on the device.
template <class T>
void VulkanMemory<T>::hostCopy(VkDeviceMemory memory, const float* src, float* dst) {
    // 100 bytes with an atom of 64 are mapped as 128. allocate_stragebuf_memory() rounds its
    // allocations by the same rule, so the range stays inside them.
    const VkDeviceSize mapped = atomRounded(*context, byteSize());
    void* host = nullptr;
    CHECK(vkd().vkMapMemory(context->device, memory, 0, mapped, 0, &host));
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory;
    range.offset = 0;
    range.size = mapped;
    VkResult result;
    if (src != nullptr) {
        if (sizeof(T) == sizeof(float))
            std::memcpy(host, src, byteSize());
        else
            Util::half_float::float2half_buf(host, src, static_cast<uint32_t>(length));
        // In non-coherent memory the device sees host writes only after a flush; in the other
        // direction the range has to be invalidated before the host reads it.
        result = vkd().vkFlushMappedMemoryRanges(context->device, 1, &range);
    } else {
        result = vkd().vkInvalidateMappedMemoryRanges(context->device, 1, &range);
        if (result == VK_SUCCESS) {
            if (sizeof(T) == sizeof(float))
                std::memcpy(dst, host, byteSize());
            else
                Util::half_float::half2float_buf(dst, host, static_cast<uint32_t>(length));
        }
    }
    // Unmapped before the result is checked, so that an error does not leave the memory mapped.
    vkd().vkUnmapMemory(context->device, memory);
    CHECK(result);
}

// Uploads the tensor, directly if the plain copy is host-visible and otherwise through the staging
// buffer and a recorded transfer.
template <class T>
void VulkanMemory<T>::load(const float* src) {
    HazardScope hazard(*this);
    if (length == 0)
        return;
    VkDeviceMemory target;
    if (hostVisible) {
        // Comes before data.memory is read, because the first call allocates it.
        getOutputBuffer(VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        target = data.memory;
    } else {
        createStaging();
        target = stagingData.memory;
    }
    // Queued work may still read the memory about to be written.
    context->queueThread->waitBeforeHostWrite();
    if (hostVisible)
        data.readStages = 0;
    hostCopy(target, src, nullptr);
    if (hostVisible)
        return;

    // Recorded once and then replayed, as long as neither the plain nor the staging buffer is
    // given up.
    if (loadCommand == VK_NULL_HANDLE) {
        loadCommand = recordCommands([&](VkCommandBuffer cmd) {
            // Replayed at every later upload, so it waits for all earlier work
            // on the tensor rather than for the readers of this moment.
            VkBuffer dst = output(Copy::Plain, cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, true);
            recordCopy(cmd, stagingData.buffer, dst);
        });
    }
    // A replay does not run the recording code, so the plain copy is marked as written by a
    // transfer here; right after a recording this merely repeats the same state.
    getOutputBuffer(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    data.readStages = 0;
    context->queueThread->submit(loadCommand, false, false);
    // With keepStaging false, the first upload gives the staging buffer back, along with the
    // command that names it. A second upload creates and records both again and keeps them, and a
    // third one only replays. The release is deferred, so the submitted transfer can still finish.
    if (!keepStaging) {
        releaseDataResource(stagingData);
        handOverCommand(loadCommand);
    }
    keepStaging = true;
}

// Records the download anew. The conversion flag is taken before getInputBuffer() runs, since that
// call makes the plain copy valid.
template <class T>
void VulkanMemory<T>::recordDump() {
    handOverCommand(dumpCommand);
    dumpCommand = recordCommands([&](VkCommandBuffer cmd) {
        // Replayed at later downloads, so the read waits for all earlier work.
        dumpConverts = !data.valid && packedData.valid;
        if (hostVisible) {
            getInputBuffer(cmd, VK_ACCESS_HOST_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT, true);
        } else {
            VkBuffer plain = getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, true);
            // The staging buffer is also read by queued uploads.
            bufferBarrier(cmd, stagingData.buffer, kNoAccess, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            recordCopy(cmd, plain, stagingData.buffer);
            // Makes the transferred bytes available to the host; the invalidation in hostCopy()
            // then covers the host's side.
            bufferBarrier(cmd, stagingData.buffer, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
        }
    });
    // Cleared last, because allocate() can set it during the recording; if the recording throws,
    // it stays as it was.
    rerecord = false;
}

// Downloads the plain form of the tensor and waits for the result. A packed tensor is converted on
// the way, after which both copies are current.
template <class T>
void VulkanMemory<T>::dump(float* dst) {
    HazardScope hazard(*this);
    if (length == 0)
        return;
    if (!hostVisible)
        createStaging();
    // A recording converts from the packed copy or not: one made in the other
    // state would copy stale data.
    const bool converts = !data.valid && packedData.valid;
    if (dumpCommand == VK_NULL_HANDLE || rerecord || converts != dumpConverts)
        recordDump();
    else if (converts)
        data.valid = true;
    // Read only after the recording, which may have allocated the plain copy.
    VkDeviceMemory source = hostVisible ? data.memory : stagingData.memory;
    context->queueThread->submit(dumpCommand, true, false);
    // After the idle wait no barrier is owed to earlier work.
    for (Data* d : {&data, &packedData}) {
        updateDataState(*d, 0, 0);
        d->readStages = 0;
    }
    hostCopy(source, nullptr, dst);
    // A tensor that is read back keeps its staging buffer, so a following load() does not release
    // it.
    keepStaging = true;
}

// Fills this tensor with the first elements of src, which may be larger. Both tensors are noted by
// the state guard, so a failed recording rolls both back.
template <class T>
void VulkanMemory<T>::copy(VulkanMemory<T>& src) {
    HazardScope hazard(*this);
    if (static_cast<uint32_t>(src.length) < static_cast<uint32_t>(length))
        throw Util::Exceptions::TovraDnnError("Vulkan. Copy source has fewer elements than the destination.");
    if (length == 0 || &src == this)
        return;
    // The previous command may name another source, so it is recorded afresh on every call.
    handOverCommand(copyCommand);
    copyCommand = recordCommands([&](VkCommandBuffer cmd) {
        VkBuffer from = src.getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, true);
        VkBuffer to = getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // Two memories placed in one buffer share its first bytes already.
        if (from != to)
            recordCopy(cmd, from, to);
    });
    context->queueThread->submit(copyCommand, false, false);
}

// Moves the handles of one copy to the release lists and reports whether there were any, so that
// callers wake the worker only when needed. A borrowed copy merely becomes invalid; its access
// states stay, because other tensors in the same buffer depend on them.
template <class T>
bool VulkanMemory<T>::handOverData(Data& d) {
    // A borrowed plain copy stays with its buffer.
    const bool owned = !(fromBuffer && &d == &data);
    bool handed = false;
    if (owned) {
        std::lock_guard<std::mutex> lock(context->releaseMutex);
        if (d.memory != VK_NULL_HANDLE) {
            context->releaseMemories.push_back(d.memory);
            d.memory = VK_NULL_HANDLE;
            handed = true;
        }
        if (d.buffer != VK_NULL_HANDLE) {
            context->releaseBuffers.push_back(d.buffer);
            d.buffer = VK_NULL_HANDLE;
            handed = true;
        }
        d.access = 0;
        d.stage = 0;
        d.readStages = 0;
    }
    d.valid = false;
    return handed;
}

// Unlike handOverData(), this also asks the worker to clean up. Without a context there are no
// lists to use, and the copy is only marked invalid.
template <class T>
void VulkanMemory<T>::releaseDataResource(Data& d) {
    if (context == nullptr) {
        d.valid = false;
        return;
    }
    if (handOverData(d))
        context->queueThread->clean();
}

// The member definitions live in this source, so other sources can link against these two element
// types only. unsigned short holds half floats, which hostCopy() converts.
template class VulkanMemory<float>;
template class VulkanMemory<unsigned short>;
template class CopyStateGuard<float>;
template class CopyStateGuard<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
