/*
 * Records one compute pass that normalises contiguous rows of the source and, on request, also
 * writes a mean and a reciprocal deviation per row. The reduction, the moments and the main loop
 * are the fragments of instance normalisation; the tail of normalize_row is written here.
 * LayerBindings ties shader and recording together: its numbers go into the layout qualifiers and
 * into the bind calls, so both must use the same instance. Creation checks the lengths, chooses
 * the work groups and fills the template, and running a handle goes through runHandle.
 */
#include "dnn/vulkan/VulkanModuleLayernorm.h"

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

const char* const kLayer = "LayerNormalization";
// Cannot clash with a real binding, since layer_bindings counts from 3 to 6 at most. The fill
// function also reads it as the flag for leaving a buffer out of the shader.
constexpr uint32_t ABSENT = 0xFFFFFFFFu;

}  // namespace

// As in instance normalisation, the sums are of x - x0 and the variance is
// clamped at 0.
const std::string layernormalization_kernel = std::string(norm_preamble_glsl) + R"(#define HAS_BIAS $HAS_BIAS$
#define OUTPUT_MEAN $OUTPUT_MEAN$
#define OUTPUT_INV_STD_DEV $OUTPUT_INV_STD_DEV$
)" + norm_rows_io_glsl + R"(#if HAS_BIAS
layout(std430, binding = $BIAS_BINDING$) readonly buffer Bias { $FLOAT$ bias[]; };
#endif
#if OUTPUT_MEAN
layout(std430, binding = $MEAN_BINDING$) writeonly buffer Mean { $FLOAT$ mean[]; };
#endif
#if OUTPUT_INV_STD_DEV
layout(std430, binding = $INV_STD_DEV_BINDING$) writeonly buffer InvStdDev { $FLOAT$ inv_std_dev[]; };
#endif
)" + norm_reduction_glsl + R"(
const uint MEAN_SIZE = $MEAN_SIZE$u;
const uint NORMALIZED_SIZE = $NORMALIZED_SIZE$u;
const uint INVOCATION_COUNT = $INVOCATION_COUNT$u;
)" + row_moments_glsl("NORMALIZED_SIZE", "shift") + R"(    float rcp_std = inversesqrt(variance + uintBitsToFloat($EPSILON$u));
    if (t == 0u) {
#if OUTPUT_MEAN
        mean[gid] = $FLOAT$(x0 + shift);
#endif
#if OUTPUT_INV_STD_DEV
        inv_std_dev[gid] = $FLOAT$(rcp_std);
#endif
    }
    for (uint i = t; i < NORMALIZED_SIZE; i += WORK_GROUP_SIZE) {
        float r = float(scale[i]) * ((float(src[offset + i]) - x0) - shift) * rcp_std;
#if HAS_BIAS
        r += float(bias[i]);
#endif
        dst[offset + i] = $FLOAT$(r);
    }
}
)" + row_loop_main_glsl("MEAN_SIZE");

// Sets row length and row count, with x innermost, so a row is contiguous and starts at gid *
// normalized_size. For x = 8, y = 4, z = 3, w = 2, axis x gives 24 rows of 8, y gives 6 of 32, z
// gives 2 of 96 and w one row of 192. On false, out is left untouched.
bool layer_rows(DnnAxis axis, const _DnnShape& s, LayerRows& out) {
    switch (axis) {
    case DNN_AXIS_X: out = {s.x, s.y * s.z * s.w}; return true;
    case DNN_AXIS_Y: out = {s.x * s.y, s.z * s.w}; return true;
    case DNN_AXIS_Z: out = {s.x * s.y * s.z, s.w}; return true;
    case DNN_AXIS_W: out = {s.x * s.y * s.z * s.w, 1}; return true;
    default: return false;
    }
}

// Numbers are handed out without gaps, so count is also the number of bindings the pass needs.
// Without a bias but with both outputs, mean gets 3, inv_std_dev gets 4 and count ends at 5.
LayerBindings layer_bindings(bool hasBias, bool hasMean, bool hasInvStdDev) {
    LayerBindings b{3, ABSENT, ABSENT, ABSENT};
    // The post-increment hands out the current count as the binding number and then moves on.
    if (hasBias)
        b.bias = b.count++;
    if (hasMean)
        b.mean = b.count++;
    if (hasInvStdDev)
        b.inv_std_dev = b.count++;
    return b;
}

// Expects the rows, reduction and bindings that the recording uses as well; a different set would
// make the shader index or bind other buffers than those recorded.
std::string fill_layernorm_kernel(const LayerRows& rows, const RowReduction& reduction, uint32_t subgroupSize,
                                  const LayerBindings& b, float epsilon) {
    std::string text = layernormalization_kernel;
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(reduction.work_group_size));
    replaceMacro(text, "$MEAN_SIZE$", std::to_string(rows.mean_size));
    replaceMacro(text, "$NORMALIZED_SIZE$", std::to_string(rows.normalized_size));
    replaceMacro(text, "$INVOCATION_COUNT$", std::to_string(reduction.invocation_count));
    replaceMacro(text, "$USE_SUBGROUP$", reduction.use_subgroup ? "1" : "0");
    replaceMacro(text, "$SUBGROUP_SIZE$", std::to_string(subgroupSize));
    // The three switches follow from the binding numbers, so a buffer cannot be declared without
    // having a number.
    replaceMacro(text, "$HAS_BIAS$", b.bias != ABSENT ? "1" : "0");
    replaceMacro(text, "$OUTPUT_MEAN$", b.mean != ABSENT ? "1" : "0");
    replaceMacro(text, "$OUTPUT_INV_STD_DEV$", b.inv_std_dev != ABSENT ? "1" : "0");
    replaceMacro(text, "$EPSILON$", float_bits(epsilon));
    // For an absent buffer this writes 4294967295, but the declaration then sits in a disabled
    // preprocessor block and is dropped before the layout is read.
    replaceMacro(text, "$BIAS_BINDING$", std::to_string(b.bias));
    replaceMacro(text, "$MEAN_BINDING$", std::to_string(b.mean));
    replaceMacro(text, "$INV_STD_DEV_BINDING$", std::to_string(b.inv_std_dev));
    return text;
}

template <class T>
HandleRef VulkanModule<T>::createLayernormalizationHandle(MemoryRef dst, MemoryRef mean, MemoryRef invStdDev,
                                                          MemoryRef src, MemoryRef scale, MemoryRef bias,
                                                          DnnAxis axis, float epsilon, int) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    std::shared_ptr<VulkanMemory<T>> f = lockMemory(scale);
    // Empty or expired optional memories are absent.
    std::shared_ptr<VulkanMemory<T>> b = optionalMemory(*this, bias);
    std::shared_ptr<VulkanMemory<T>> m = optionalMemory(*this, mean);
    std::shared_ptr<VulkanMemory<T>> s = optionalMemory(*this, invStdDev);
    LayerRows rows{};
    // The source shape sets the rows; the destination only has to be long enough, which is checked
    // below.
    if (!layer_rows(axis, in->getMemoryShape(), rows))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan layer normalisation along axis " +
                                                                   std::to_string(axis));
    if (in->getMemoryLength() == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan layer normalisation of a source without "
                                                               "elements");
    const auto length = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return static_cast<uint32_t>(memory->getMemoryLength());
    };
    // The kernel indexes every buffer unchecked.
    if (length(out) < length(in) || length(f) < rows.normalized_size || (b && length(b) < rows.normalized_size) ||
        (m && length(m) < rows.mean_size) || (s && length(s) < rows.mean_size))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan layer normalisation with a buffer shorter "
                                                               "than its rows or positions");
    const NormDevice device = NormDevice::of(context);
    const RowReduction reduction = row_reduction(rows.normalized_size, rows.mean_size, device);
    // Built from the locked memories, so an optional buffer that is absent is missing from the
    // shader, the binding count and the bind calls alike.
    const LayerBindings bindings = layer_bindings(b != nullptr, m != nullptr, s != nullptr);
    VkShaderModule shader = buildShader<T, T>(
        kLayer, context, fill_layernorm_kernel(rows, reduction, device.subgroup_size, bindings, epsilon));
    LayerRecording<T> recording(*this);
    // Has to match the buffers the shader declares: dst, src and scale plus the optional ones
    // present.
    recording.pass(shader, bindings.count);
    const auto whole = [&](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return static_cast<VkDeviceSize>(length(memory)) * sizeof(T);
    };
    // A buffer goes through write or read according to how the shader declares it, so the two
    // optional outputs below use write, like dst.
    recording.bind(0, recording.write(*out), 0, whole(out));
    recording.bind(1, recording.read(*in), 0, whole(in));
    recording.bind(2, recording.read(*f), 0, whole(f));
    if (b)
        recording.bind(bindings.bias, recording.read(*b), 0, whole(b));
    // One value per row, the mean of the original values: for the row 2, 4, 6 the shader has x0 =
    // 2 and shift = 2 and stores 4.
    if (m)
        recording.bind(bindings.mean, recording.write(*m), 0, whole(m));
    // Also one value per row, and it includes epsilon: the row 2, 4, 6 has variance 2.67 and
    // stores about 0.61 for a tiny epsilon.
    if (s)
        recording.bind(bindings.inv_std_dev, recording.write(*s), 0, whole(s));
    // The same count is in the shader as INVOCATION_COUNT; where rows outnumber it, the groups
    // loop over the remainder.
    recording.dispatch(reduction.invocation_count);
    return recording.finish("library/dnn/vulkan/VulkanModuleLayernorm", __LINE__, out,
                            {dst, mean, invStdDev, src, scale, bias});
}

template <class T>
void VulkanModule<T>::layernormalization(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteLayernormalization(Spec dst, Spec mean, Spec invStdDev, Spec src, Spec scale,
                                                   Spec bias, DnnAxis axis, float, int) {
    LayerRows rows{};
    // An unknown axis or an empty source would make creation throw, so both are answered with
    // false here.
    if (!layer_rows(axis, src.shape, rows) || src.shape.len == 0)
        return false;
    // Creation refuses a destination shorter than the source, so a destination within the range
    // bounds the source too.
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len});
}

// Instantiated for the two storage types; the definitions are not visible to other source files.
template HandleRef VulkanModule<float>::createLayernormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                       MemoryRef, MemoryRef, DnnAxis, float, int);
template HandleRef VulkanModule<unsigned short>::createLayernormalizationHandle(MemoryRef, MemoryRef, MemoryRef,
                                                                                MemoryRef, MemoryRef, MemoryRef,
                                                                                DnnAxis, float, int);
template void VulkanModule<float>::layernormalization(HandleRef);
template void VulkanModule<unsigned short>::layernormalization(HandleRef);
template bool VulkanModule<float>::canExecuteLayernormalization(Spec, Spec, Spec, Spec, Spec, Spec, DnnAxis, float,
                                                                int);
template bool VulkanModule<unsigned short>::canExecuteLayernormalization(Spec, Spec, Spec, Spec, Spec, Spec, DnnAxis,
                                                                         float, int);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
