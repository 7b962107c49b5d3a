/*
 * Multiplies each element by a factor chosen by its coordinate on one axis and adds a bias if
 * there is one. createScaleHandle reduces the axis to two numbers, the run of neighbouring
 * elements that share a factor and the count of factors, and fills them into a single kernel text.
 * The same text serves the in-place and the two-buffer form, with or without bias, so the list of
 * bound buffers has to follow the switches set in it. scale runs the recorded handle.
 */
#include <list>
#include <memory>
#include <string>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// The bindings close up when there is no source: scale and bias sit at 1 and 2 in the in-place
// form and at 2 and 3 otherwise. In place, the element is read from dst before it is overwritten,
// and no invocation needs another's element.
const std::string scale_kernel = layerKernel(
    "#define IS_INPLACE $IS_INPLACE$\n"
    "#define HAS_BIAS $HAS_BIAS$\n"
    "#if IS_INPLACE\n"
    "#define BASE_BINDING_COUNT 1\n"
    "layout(std430, binding = 0) buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "#else\n"
    "#define BASE_BINDING_COUNT 2\n"
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n"
    "#endif\n"
    "layout(std430, binding = BASE_BINDING_COUNT) readonly buffer Scale\n{\n    $FLOAT$ data[];\n} scale;\n"
    "#if HAS_BIAS\n"
    "layout(std430, binding = BASE_BINDING_COUNT + 1) readonly buffer Bias\n{\n    $FLOAT$ data[];\n} bias;\n"
    "#endif\n",
    "",
    "#if $C_SIZE$ == 0\n"
    "        uint c = tid / $D_SIZE$u;\n"
    "#else\n"
    "        uint c = (tid / $D_SIZE$u) % $C_SIZE$u;\n"
    "#endif\n"
    "#if IS_INPLACE\n"
    "        $FLOAT$ v = dst.data[tid];\n"
    "#else\n"
    "        $FLOAT$ v = src.data[tid];\n"
    "#endif\n"
    "#if HAS_BIAS\n"
    "        dst.data[tid] = v * scale.data[c] + bias.data[c];\n"
    "#else\n"
    "        dst.data[tid] = v * scale.data[c];\n"
    "#endif\n");

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scaleRef, DnnAxis axis,
                                             MemoryRef biasRef) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    // An empty or expired source selects the in-place form; an empty or
    // expired bias, none.
    std::shared_ptr<VulkanMemory<T>> in = optionalMemory(*this, src);
    std::shared_ptr<VulkanMemory<T>> factors = lockMemory(scaleRef);
    std::shared_ptr<VulkanMemory<T>> bias = optionalMemory(*this, biasRef);
    const _DnnShape& d = out->getMemoryShape();
    if (out->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("Scale", "Vulkan scale of a destination without elements");
    uint32_t channels = 0, run = 0;
    // The factor index is (tid / run) % channels. Along y with x = 4 and y = 3, element 17 gives
    // 17 / 4 = 4 and 4 % 3 = 1, the second factor. For w, the outermost axis, the quotient cannot
    // exceed the axis, so channels = 0 selects the kernel branch without the modulo.
    switch (axis) {
    case DNN_AXIS_X: channels = d.x; run = 1; break;
    case DNN_AXIS_Y: channels = d.y; run = d.x; break;
    case DNN_AXIS_Z: channels = d.z; run = d.x * d.y; break;
    case DNN_AXIS_W: channels = 0; run = d.x * d.y * d.z; break;
    default: throw TovraUnsupportDnnLayer("Scale", "Vulkan scale along an axis other than x, y, z and w");
    }
    std::string text = scale_kernel;
    replaceMacro(text, "$IS_INPLACE$", in ? "0" : "1");
    replaceMacro(text, "$HAS_BIAS$", bias ? "1" : "0");
    replaceMacro(text, "$C_SIZE$", std::to_string(channels));
    replaceMacro(text, "$D_SIZE$", std::to_string(run));
    // The order source, scale, bias must be that of the kernel's bindings after dst; leaving out
    // an absent source moves the others down just as BASE_BINDING_COUNT does.
    std::vector<std::shared_ptr<VulkanMemory<T>>> sources;
    if (in)
        sources.push_back(in);
    sources.push_back(factors);
    if (bias)
        sources.push_back(bias);
    // `!in` is true for the in-place form, where the destination is read as well as written.
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, !in, sources,
                            {dst, src, scaleRef, biasRef}, "library/dnn/vulkan/VulkanModuleScale", 110);
}

template <class T>
void VulkanModule<T>::scale(HandleRef handle) {
    runHandle(handle);
}

// Only the destination's length and the axis decide here; the Specs of source, scale and bias are
// left unnamed and unchecked.
template <class T>
bool VulkanModule<T>::canExecuteScale(Spec dst, Spec, Spec, DnnAxis axis, Spec) {
    if (axis != DNN_AXIS_X && axis != DNN_AXIS_Y && axis != DNN_AXIS_Z && axis != DNN_AXIS_W)
        return false;
    return dst.shape.len != 0 && !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len});
}

template HandleRef VulkanModule<float>::createScaleHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis, MemoryRef);
template HandleRef VulkanModule<unsigned short>::createScaleHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis,
                                                                   MemoryRef);
template void VulkanModule<float>::scale(HandleRef);
template void VulkanModule<unsigned short>::scale(HandleRef);
template bool VulkanModule<float>::canExecuteScale(Spec, Spec, Spec, DnnAxis, Spec);
template bool VulkanModule<unsigned short>::canExecuteScale(Spec, Spec, Spec, DnnAxis, Spec);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
