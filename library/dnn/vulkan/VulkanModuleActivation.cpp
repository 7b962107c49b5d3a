/*
 * Builds and records the compute pass that applies an activation to a tensor.
 * createActivationHandle settles the tensor form, the in-place or two-buffer binding and the
 * launch size, gathers them in an ActivationKernelFill, and fill_activation_kernel turns that into
 * shader text. The text is compiled, its buffers are bound and the dispatch is recorded into a
 * handle, which activation() later runs. The loop stride in the shader and the recorded group
 * count come from the same ActivationDispatch, so the two have to change together.
 */
#include "dnn/vulkan/VulkanModuleActivation.h"

#include <algorithm>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Both forms share it behind the line that names the element type.
const char* const activation_kernel_body = R"(
#define IS_INPLACE $IS_INPLACE$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$

#if IS_INPLACE
layout(std430, binding=0) buffer Dst { ELEMENT_TYPE data[]; } dst;
#else
layout(std430, binding=0) writeonly buffer Dst { ELEMENT_TYPE data[]; } dst;
layout(std430, binding=1) readonly buffer Src { ELEMENT_TYPE data[]; } src;
#endif

$ACTIVATION_LAYOUTS$layout(local_size_x = $WORK_GROUP_SIZE$, local_size_y = 1, local_size_z = 1) in;

void activate(uint tid) {
#if IS_INPLACE
    ELEMENT_TYPE value = dst.data[tid];
#else
    ELEMENT_TYPE value = src.data[tid];
#endif
#if ACTIVATION_WITH_POS
    const uint X = $DST_X$u, Y = $DST_Y$u, Z = $DST_Z$u, W = $DST_W$u;
    const uint ox = X == 1u ? 0u : tid % X;
    const uint oy = Y == 1u ? 0u : (tid / X) % Y;
    const uint oz = Z == 1u ? 0u : (tid / (X * Y)) % Z;
    const uint ow = W == 1u ? 0u : tid / (X * Y * Z);
#endif
$ACTIVATION$    dst.data[tid] = value;
}

void main() {
#if $N$ > $GLOBAL_SIZE$
    for (uint tid = gl_GlobalInvocationID.x; tid < $N$u; tid += $GLOBAL_SIZE$u)
        activate(tid);
#else
    if (gl_GlobalInvocationID.x < $N$u)
        activate(gl_GlobalInvocationID.x);
#endif
}
)";

constexpr uint32_t VENDOR_ARM = 0x13B5;

// Rounds up so that a part-filled block keeps its own plane: 5 packed channels give (5 + 3) / 4 =
// 2 planes, 5 plain ones stay 5.
uint32_t channel_planes(bool packed, uint32_t z) { return packed ? (z + 3) / 4 : z; }

// Elements a copy of the tensor binds: all of them, or x * y * ceil(z / 4) * w
// four-element vectors.
VkDeviceSize bound_elements(bool packed, const _DnnShape& s, int length) {
    // The length goes through uint32_t first, since a negative int widened straight to 64 bits
    // would become a huge size.
    if (!packed)
        return static_cast<uint32_t>(length);
    // Padding lanes count too: 2 x 3 x 5 x 1 holds 30 elements but binds 2 * 3 * 2 * 1 * 4 = 48.
    // The leading cast makes the whole product 64-bit.
    return static_cast<VkDeviceSize>(s.x) * s.y * channel_planes(true, s.z) * s.w * 4;
}

}  // namespace

const std::string activation_kernel =
    std::string("#version 450\n$EXTENSION$\n#define ELEMENT_TYPE $FLOAT$\n") + activation_kernel_body;
const std::string activation_pack4_kernel =
    std::string("#version 450\n$EXTENSION$\n#define ELEMENT_TYPE $FLOAT4$\n") + activation_kernel_body;

ActivationDispatch activation_dispatch(uint32_t invocations, uint32_t max_group_size, uint32_t max_group_count,
                                       uint32_t vendor_id) {
    // Zero invocations or a zero group size give 0 groups of size 0 and never reach launchFor.
    if (invocations == 0 || max_group_size == 0)
        return {};
    const WorkDispatch launch = launchFor(invocations, max_group_size, max_group_count, vendor_id);
    return {static_cast<uint32_t>(launch.size), static_cast<uint32_t>(launch.count)};
}

// A 2 x 3 x 5 x 1 tensor takes 30 invocations when plain and 2 * 3 * 2 * 1 = 12 when packed.
uint32_t activation_invocations(bool packed, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    return x * y * channel_planes(packed, z) * w;
}

std::string fill_activation_kernel(const ActivationKernelFill& f) {
    std::string text = f.packed ? activation_pack4_kernel : activation_kernel;
    replaceMacro(text, "$N$", std::to_string(activation_invocations(f.packed, f.x, f.y, f.z, f.w)));
    replaceMacro(text, "$GLOBAL_SIZE$", std::to_string(f.dispatch.global_size()));
    replaceMacro(text, "$WORK_GROUP_SIZE$", std::to_string(f.dispatch.local_size));
    replaceMacro(text, "$IS_INPLACE$", f.in_place ? "1" : "0");
    replaceMacro(text, "$ACTIVATION_WITH_POS$", f.with_pos);
    replaceMacro(text, "$DST_X$", std::to_string(f.x));
    replaceMacro(text, "$DST_Y$", std::to_string(f.y));
    // When packed this counts planes, not channels, because the shader derives oz and ow from the
    // invocation index, which runs over planes.
    replaceMacro(text, "$DST_Z$", std::to_string(channel_planes(f.packed, f.z)));
    replaceMacro(text, "$DST_W$", std::to_string(f.w));
    // The activation's own texts go in last, so none of the replacements above can alter what they
    // contain.
    replaceMacro(text, "$ACTIVATION_LAYOUTS$", f.layouts);
    replaceMacro(text, "$ACTIVATION$", f.code);
    return text;
}

template <class T>
HandleRef VulkanModule<T>::createActivationHandle(MemoryRef dst, MemoryRef src, ArgsRef activation) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    // An empty or expired source asks for the in-place form.
    std::shared_ptr<VulkanMemory<T>> in = src.expired() ? nullptr : lockMemory(src);
    const bool inPlace = !in;
    // The tensor that is read decides the form; the destination is then written in the same one.
    const bool packed = (inPlace ? *out : *in).isPacked();
    const _DnnShape shape = out->getMemoryShape();
    if (activation_invocations(packed, shape.x, shape.y, shape.z, shape.w) == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer("Activation",
                                                       "Vulkan activation of a destination without elements");
    // Every invocation reads the element it writes.
    if (in && static_cast<uint32_t>(in->getMemoryLength()) < static_cast<uint32_t>(out->getMemoryLength()))
        throw Util::Exceptions::TovraUnsupportDnnLayer("Activation",
                                                       "Vulkan activation of a source shorter than the destination");

    // The count covers what the kernel binds itself, Dst at 0 and Src at 1; the pass is later
    // created with the wrapper's total instead.
    ActivationShaderWrapper<T> wrapper(context, activation, inPlace ? 1 : 2);
    // A plain tensor of a multiple of four elements is also run four
    // elements per invocation, as vectors over its plain copy: without a
    // position the activation is element-wise, so the result is the same, and
    // fewer, wider invocations run faster.
    const uint32_t length = static_cast<uint32_t>(out->getMemoryLength());
    const bool plainVectors = !packed && wrapper.generate_activation_with_pos_str() == "0" && length % 4 == 0;
    // Switched before the code is generated, so that the activation text suits the four-element
    // value the shader declares.
    if (packed || plainVectors)
        wrapper.switch_to_pack4();
    const VkPhysicalDeviceProperties& properties = context.properties.properties;
    // Plain vectors use a made-up shape: 24 elements become x = 6 and z = 4, hence 6 * 1 * 1 * 1 =
    // 6 invocations. The shader derives no coordinates from it, because the position flag is "0"
    // in that case.
    ActivationKernelFill fill{packed || plainVectors,
                              inPlace,
                              plainVectors ? length / 4 : shape.x,
                              plainVectors ? 1 : shape.y,
                              plainVectors ? 4 : shape.z,
                              plainVectors ? 1 : shape.w,
                              {},
                              wrapper.generate_activation_with_pos_str(),
                              "",
                              ""};
    fill.dispatch = activation_dispatch(activation_invocations(fill.packed, fill.x, fill.y, fill.z, fill.w),
                                        properties.limits.maxComputeWorkGroupSize[0],
                                        properties.limits.maxComputeWorkGroupCount[0], properties.vendorID);
    std::pair<std::string, std::string> code = wrapper.generate_data_and_proc_code();
    fill.layouts = std::move(code.first);
    fill.code = std::move(code.second);
    const uint32_t bindings = wrapper.get_binding_total();
    VkShaderModule shader = buildShader<T, T>("Activation", context, fill_activation_kernel(fill));

    LayerRecording<T> recording(*this);
    VkSpecializationInfo specialization{};
    wrapper.setup_specialization_info(specialization);
    recording.pass(shader, bindings, wrapper.get_specialization_info_count() != 0 ? &specialization : nullptr);
    // An in-place pass also reads the destination, so the read is declared before the write.
    // Binding 0 serves both, which is why the returned buffer is not kept.
    if (inPlace)
        recording.read(*out, packed);
    // The tensor's own form counts here, not fill.packed: a plain tensor run as vectors still
    // binds its plain copy, whose length is a multiple of four.
    recording.bind(0, recording.write(*out, packed), 0,
                   bound_elements(packed, shape, out->getMemoryLength()) * sizeof(T));
    if (!inPlace)
        recording.bind(1, recording.read(*in, packed), 0,
                       bound_elements(packed, in->getMemoryShape(), in->getMemoryLength()) * sizeof(T));
    wrapper.setup_buffers(recording.commands(), recording.bufferInfos(), recording.descriptorWrites(),
                          recording.current().descriptorSet);
    recording.dispatch(fill.dispatch.group_count);
    return recording.finish("library/dnn/vulkan/VulkanModuleActivation", __LINE__, out, {dst, src});
}

// The memories are fixed when the handle is recorded, so the two references passed here are
// ignored.
template <class T>
void VulkanModule<T>::activation(HandleRef handle, MemoryRef, MemoryRef) {
    runHandle(handle);
}

// An empty source means in place and skips the length test; otherwise the source must cover the
// destination, as creation demands too.
template <class T>
bool VulkanModule<T>::canExecuteActivation(Spec dst, Spec src, ArgsRef) {
    if (!src.empty && src.shape.len < dst.shape.len)
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len});
}

// The template bodies live in this source file, so other translation units can link only against
// the element types instantiated here.
template HandleRef VulkanModule<float>::createActivationHandle(MemoryRef, MemoryRef, ArgsRef);
template HandleRef VulkanModule<unsigned short>::createActivationHandle(MemoryRef, MemoryRef, ArgsRef);
template void VulkanModule<float>::activation(HandleRef, MemoryRef, MemoryRef);
template void VulkanModule<unsigned short>::activation(HandleRef, MemoryRef, MemoryRef);
template bool VulkanModule<float>::canExecuteActivation(Spec, Spec, ArgsRef);
template bool VulkanModule<unsigned short>::canExecuteActivation(Spec, Spec, ArgsRef);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
