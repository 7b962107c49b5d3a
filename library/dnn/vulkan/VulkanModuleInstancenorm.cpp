/*
 * Normalises tensor rows on the GPU in one compute pass: two shared reductions give a row's mean
 * and variance, then the same invocations write the scaled row. Creation derives the rows from the
 * destination shape, checks buffer lengths against them, sizes the work groups from the device
 * limits, fills the shader template and records the dispatch; running a handle goes through
 * runHandle. The shader is joined from GLSL fragments that layer normalisation also builds on, so
 * an edit to them reaches both.
 */
#include "dnn/vulkan/VulkanModuleInstancenorm.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>

#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const kLayer = "InstanceNormalization";
constexpr uint32_t VENDOR_ARM = 0x13B5, VENDOR_QUALCOMM = 0x5143, VENDOR_INTEL = 0x8086;
// Equals VK_SUBGROUP_FEATURE_ARITHMETIC_BIT, the feature that subgroupAdd in calc_sum needs.
constexpr uint32_t SUBGROUP_ARITHMETIC = 0x4;

}  // namespace

// A constant-initialised pointer and not a std::string: kernels in other source files are
// concatenated from it during static initialisation, when a std::string here might not be
// constructed yet. GLSL wants the version line ahead of everything but white space and comments,
// so this fragment comes first.
const char* const norm_preamble_glsl = R"(#version 450
#define USE_SUBGROUP $USE_SUBGROUP$
#if USE_SUBGROUP
#extension GL_KHR_shader_subgroup_basic : enable
#extension GL_KHR_shader_subgroup_arithmetic : enable
#endif
$EXTENSION$
)";

const char* const norm_rows_io_glsl = R"(layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ dst[]; };
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ src[]; };
layout(std430, binding = 2) readonly buffer Scale { $FLOAT$ scale[]; };
)";

// Leaves normalize_row open after the variance: the caller must append the rest of the body and
// the closing brace. Invocation t takes elements t, t + WORK_GROUP_SIZE and so on. For the row 2,
// 4, 6: x0 = 2, differences 0, 2, 4, sum 6, sum2 20, mean 2, variance 20/3 - 4 = 2.67. Rounding
// can push that difference below 0, where inversesqrt is undefined, hence the max.
std::string row_moments_glsl(const std::string& size, const std::string& mean) {
    return R"(
void normalize_row(uint gid, uint t)
{
    uint offset = gid * )" + size + R"(;
    float x0 = float(src[offset]);
    float sum = 0.0;
    float sum2 = 0.0;
    for (uint i = t; i < )" + size + R"(; i += WORK_GROUP_SIZE) {
        float d = float(src[offset + i]) - x0;
        sum += d;
        sum2 += d * d;
    }
    float )" + mean + " = calc_sum(t, sum) / float(" + size + R"();
    float variance = max(calc_sum(t, sum2) / float()" + size + ") - " + mean + " * " + mean + R"(, 0.0);
)";
}

// The argument serves twice: as the name of a GLSL constant and, between dollar signs, as a macro,
// because the preprocessor cannot see the constant and needs a literal in its condition. With 10
// rows and 4 groups, group 1 handles rows 1, 5 and 9.
std::string row_loop_main_glsl(const std::string& rows) {
    return R"(
void main()
{
    uint t = gl_LocalInvocationID.x;
#if $)" + rows + R"($ > $INVOCATION_COUNT$
    for (uint gid = gl_WorkGroupID.x; gid < )" + rows + R"(; gid += INVOCATION_COUNT)
        normalize_row(gid, t);
#else
    normalize_row(gl_WorkGroupID.x, t);
#endif
}
)";
}

// Both forms of calc_sum hold barriers, so the whole work group must call it together. The barrier
// at entry keeps a second call from overwriting wbuf while another invocation still reads wbuf[0]
// of the first. Without subgroups the upper entries are folded onto the lower: of 5, entries 3 and
// 4 go to 0 and 1, then 2 to 0, then 1 to 0. With subgroups of 32, 313 invocations leave 10
// partial sums, which one more round adds up in wbuf[0].
const char* const norm_reduction_glsl = R"(#define WORK_GROUP_SIZE $WORK_GROUP_SIZE$
#define SUBGROUP_SIZE $SUBGROUP_SIZE$
layout(local_size_x = WORK_GROUP_SIZE) in;
#if USE_SUBGROUP
shared float wbuf[(WORK_GROUP_SIZE + SUBGROUP_SIZE - 1) / SUBGROUP_SIZE];
float calc_sum(uint t, float value)
{
    barrier();
    float s = subgroupAdd(value);
    if (subgroupElect())
        wbuf[gl_SubgroupID] = s;
    // The subgroups of a work group, counted from the sizes: the software
    // device's gl_NumSubgroups leaves out a last partial subgroup.
    uint len = (WORK_GROUP_SIZE + SUBGROUP_SIZE - 1u) / SUBGROUP_SIZE;
    while (len > 1u) {
        uint next = (len + SUBGROUP_SIZE - 1u) / SUBGROUP_SIZE;
        barrier();
        s = subgroupAdd(t < len ? wbuf[t] : 0.0);
        barrier();
        if (subgroupElect())
            wbuf[gl_SubgroupID] = s;
        len = next;
    }
    barrier();
    return wbuf[0];
}
#else
shared float wbuf[WORK_GROUP_SIZE];
float calc_sum(uint t, float value)
{
    barrier();
    wbuf[t] = value;
    uint len = WORK_GROUP_SIZE;
    while (len > 1u) {
        uint next = (len + 1u) / 2u;
        barrier();
        if (t + next < len)
            wbuf[t] += wbuf[t + next];
        barrier();
        len = next;
    }
    return wbuf[0];
}
#endif
)";

// The statistics sum x - x0, x0 the row's first element, so that a row whose
// mean is large next to its spread keeps its deviation; the variance is
// clamped at 0 before epsilon is added.
const std::string instancenormalization_kernel = std::string(norm_preamble_glsl) + R"(#define HAS_BIAS $HAS_BIAS$
)" + norm_rows_io_glsl + R"(#if HAS_BIAS
layout(std430, binding = 3) readonly buffer Bias { $FLOAT$ bias[]; };
#endif
)" + norm_reduction_glsl + R"(
const uint NC_SIZE = $NC_SIZE$u;
const uint CH_SIZE = $CH_SIZE$u;
const uint DATA_SIZE = $DATA_SIZE$u;
const uint INVOCATION_COUNT = $INVOCATION_COUNT$u;
)" + row_moments_glsl("DATA_SIZE", "mean") + R"(    uint c = gid % CH_SIZE;
    float factor = inversesqrt(variance + uintBitsToFloat($EPSILON$u)) * float(scale[c]);
#if HAS_BIAS
    float b = float(bias[c]);
#endif
    for (uint i = t; i < DATA_SIZE; i += WORK_GROUP_SIZE) {
        float r = ((float(src[offset + i]) - x0) - mean) * factor;
#if HAS_BIAS
        r += b;
#endif
        dst[offset + i] = $FLOAT$(r);
    }
}
)" + row_loop_main_glsl("NC_SIZE");

NormDevice NormDevice::of(const VulkanContext& context) {
    const VkPhysicalDeviceProperties& p = context.properties.properties;
    // Filled by position: the fields share one type, so a changed order would still compile and
    // mix up the limits. Index 0 is enough because the shaders spread their work along x.
    return {p.vendorID, p.limits.maxComputeWorkGroupSize[0], p.limits.maxComputeWorkGroupCount[0],
            context.subgroupProperties.subgroupSize, context.subgroupProperties.supportedOperations};
}

// With subgroups of 32 in use, a row of 1000 is within 32 * 32 = 1024 and gets a group of 32,
// while a row of 5000 gets (5000 + 15) / 16 = 313 if the limit allows it, or 64 on ARM.
RowReduction row_reduction(uint32_t row_length, uint32_t rows, const NormDevice& d) {
    RowReduction r{};
    // A subgroup size of 0 must turn subgroups off, since wbuf_entries and the shader divide by
    // it.
    r.use_subgroup = d.vendor_id != VENDOR_QUALCOMM && d.vendor_id != VENDOR_INTEL &&
                     (d.subgroup_operations & SUBGROUP_ARITHMETIC) != 0 && d.subgroup_size != 0;
    uint64_t limit = d.max_group_size;
    if (d.vendor_id == VENDOR_ARM)
        limit = std::min<uint64_t>(limit, 64);
    uint64_t size;
    if (r.use_subgroup && row_length <= 32ull * d.subgroup_size)
        size = std::min<uint64_t>(d.subgroup_size, row_length);
    else
        size = std::min<uint64_t>((uint64_t(row_length) + 15) / 16, limit);
    // A row length of 0 would give 0, which is not a valid local size.
    r.work_group_size = static_cast<uint32_t>(std::max<uint64_t>(size, 1));
    r.invocation_count = std::min(rows, d.max_group_count);
    // The same rounded-up formula sizes wbuf in norm_reduction_glsl; the two must change together.
    r.wbuf_entries = r.use_subgroup ? (r.work_group_size + d.subgroup_size - 1) / d.subgroup_size : r.work_group_size;
    return r;
}

// The fields are row length, channels and rows, with x innermost. For x = 8, y = 4, z = 3, w = 2
// that is 32, 3 and 6, and row 5 takes the scale of channel 5 % 3 = 2. On false, out is left
// untouched.
bool instance_rows(const _DnnShape& s, InstanceRows& out) {
    if (s.dim == 4)
        out = {s.x * s.y, s.z, s.z * s.w};
    else if (s.dim == 3)
        out = {s.x, s.y, s.y * s.z};
    else
        return false;
    return true;
}

// Keeps the value exact in the shader text: 1.0f becomes 1065353216, which uintBitsToFloat turns
// back, whereas std::to_string of a tiny epsilon such as 1e-12f would print 0.000000.
std::string float_bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return std::to_string(bits);
}

std::string fill_instancenorm_kernel(const InstanceRows& rows, const RowReduction& reduction, uint32_t subgroupSize,
                                     bool hasBias, float epsilon) {
    // A copy, so the shared template keeps its macros. $FLOAT$ and $EXTENSION$ are still in the
    // text that goes to buildShader.
    std::string text = instancenormalization_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(reduction.work_group_size));
    replaceMacro(text, "$NC_SIZE$", std::to_string(rows.rows));
    replaceMacro(text, "$CH_SIZE$", std::to_string(rows.channels));
    replaceMacro(text, "$DATA_SIZE$", std::to_string(rows.row_length));
    replaceMacro(text, "$INVOCATION_COUNT$", std::to_string(reduction.invocation_count));
    replaceMacro(text, "$USE_SUBGROUP$", reduction.use_subgroup ? "1" : "0");
    replaceMacro(text, "$SUBGROUP_SIZE$", std::to_string(subgroupSize));
    replaceMacro(text, "$HAS_BIAS$", hasBias ? "1" : "0");
    replaceMacro(text, "$EPSILON$", float_bits(epsilon));
    return text;
}

template <class T>
HandleRef VulkanModule<T>::createInstancenormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef scale,
                                                             MemoryRef bias, float epsilon) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    const _DnnShape shape = out->getMemoryShape();
    InstanceRows rows{};
    if (!instance_rows(shape, rows))
        throw Util::Exceptions::TovraUnsupportDnnLayer(
            kLayer, "Dimension of destination tensors should be 3 or 4 but " + std::to_string(shape.dim) +
                        " is input.");
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    std::shared_ptr<VulkanMemory<T>> f = lockMemory(scale);
    std::shared_ptr<VulkanMemory<T>> b = optionalMemory(*this, bias);
    if (out->getMemoryLength() == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan instance normalisation of a destination "
                                                               "without elements");
    const auto length = [](const std::shared_ptr<VulkanMemory<T>>& m) {
        return static_cast<uint32_t>(m->getMemoryLength());
    };
    // The row sizes come from the destination, and the shader reads the source at the same
    // indices.
    if (length(in) < length(out))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan instance normalisation of a source shorter "
                                                               "than the destination");
    // The shader reads both at gid % CH_SIZE, so they need one element per channel, not per row.
    if (length(f) < rows.channels || (b && length(b) < rows.channels))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan instance normalisation with a scale or bias "
                                                               "shorter than the channels");
    const NormDevice device = NormDevice::of(context);
    const RowReduction reduction = row_reduction(rows.row_length, rows.rows, device);
    VkShaderModule shader = buildShader<T, T>(
        kLayer, context, fill_instancenorm_kernel(rows, reduction, device.subgroup_size, b != nullptr, epsilon));
    LayerRecording<T> recording(*this);
    // The fourth binding exists in the shader only under HAS_BIAS, which was filled from the same
    // test of b.
    recording.pass(shader, b ? 4 : 3);
    const auto whole = [&](const std::shared_ptr<VulkanMemory<T>>& m) {
        return static_cast<VkDeviceSize>(length(m)) * sizeof(T);
    };
    recording.bind(0, recording.write(*out), 0, whole(out));
    recording.bind(1, recording.read(*in), 0, whole(in));
    recording.bind(2, recording.read(*f), 0, whole(f));
    if (b)
        recording.bind(3, recording.read(*b), 0, whole(b));
    // Must be the count filled in as INVOCATION_COUNT: the shader steps through the rows by it, so
    // fewer groups would leave rows unwritten.
    recording.dispatch(reduction.invocation_count);
    return recording.finish("library/dnn/vulkan/VulkanModuleInstancenorm", __LINE__, out, {dst, src, scale, bias});
}

template <class T>
void VulkanModule<T>::instancenormalization(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteInstancenormalization(Spec dst, Spec src, Spec scale, Spec bias, float) {
    // Looks at the specs alone. Creation can still refuse, because it also compares the buffer
    // lengths with the rows.
    if (isBufferLargerThanMaxStorageBufferRange(
            std::list<unsigned>{dst.shape.len, src.shape.len, scale.shape.len, bias.shape.len}))
        return false;
    return (src.shape.dim == 3 || src.shape.dim == 4) && dst.shape.len != 0;
}

// The template definitions live in this source file, so a further storage type needs its own
// instantiations here.
template HandleRef VulkanModule<float>::createInstancenormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                          float);
template HandleRef VulkanModule<unsigned short>::createInstancenormalizationHandle(MemoryRef, MemoryRef, MemoryRef,
                                                                                   MemoryRef, float);
template void VulkanModule<float>::instancenormalization(HandleRef);
template void VulkanModule<unsigned short>::instancenormalization(HandleRef);
template bool VulkanModule<float>::canExecuteInstancenormalization(Spec, Spec, Spec, Spec, float);
template bool VulkanModule<unsigned short>::canExecuteInstancenormalization(Spec, Spec, Spec, Spec, float);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
