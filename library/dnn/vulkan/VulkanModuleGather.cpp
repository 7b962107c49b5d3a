/*
 * Records and runs a gather along one axis, with the index tensor read as one flat list. For any
 * axis, gatherView reduces the source to three levels: an inner run of neighbouring elements, the
 * axis itself, and the outer repeats. One kernel text therefore serves all axes, with strides
 * filled in per handle. createGatherHandle checks the element counts and records the pass, gather
 * runs it, and canExecuteGather tests shapes and buffer sizes beforehand.
 */
#include <list>
#include <memory>
#include <string>
#include <type_traits>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// An index outside -axis .. axis - 1 (or not a number) writes zero, so that
// every read stays inside the source.
std::string gatherKernel(const std::string& type) {
    // The invocation index splits into inner offset, index position and outer slab; the source
    // offset is rebuilt with the chosen slot in place of the index position. The range is tested
    // on the float before int(v), because converting NaN or a huge value has no defined result.
    // Negative indices count from the end: on an axis of 5, -2 becomes slot 3, while 5 passes the
    // first test, fails the second and writes zero.
    return layerKernel(
        "#define VIRTUAL_SRC_STRIDE_X $VIRTUAL_SRC_STRIDE_X$u\n"
        "#define VIRTUAL_SRC_STRIDE_Y $VIRTUAL_SRC_STRIDE_Y$u\n"
        "#define VIRTUAL_SRC_STRIDE_Z $VIRTUAL_SRC_STRIDE_Z$u\n"
        "#define VIRTUAL_DST_SHAPE_X $VIRTUAL_DST_SHAPE_X$u\n"
        "#define VIRTUAL_DST_SHAPE_Y $VIRTUAL_DST_SHAPE_Y$u\n"
        "#define VIRTUAL_DST_SHAPE_Z $VIRTUAL_DST_SHAPE_Z$u\n"
        "#define SRC_SHAPE_AXIS $SRC_SHAPE_AXIS$\n"
        "layout(std430, binding = 0) writeonly buffer Dst\n{\n    " + type + " data[];\n} dst;\n"
        "layout(std430, binding = 1) readonly buffer Src\n{\n    " + type + " data[];\n} src;\n"
        "layout(std430, binding = 2) readonly buffer Indices\n{\n    $FLOAT$ data[];\n} indices;\n",
        "",
        "        uint inner_idx = tid % VIRTUAL_DST_SHAPE_X;\n"
        "        uint indices_idx = (tid / VIRTUAL_DST_SHAPE_X) % VIRTUAL_DST_SHAPE_Y;\n"
        "        uint outer_idx = ((tid / VIRTUAL_DST_SHAPE_X) / VIRTUAL_DST_SHAPE_Y) % VIRTUAL_DST_SHAPE_Z;\n"
        "        float v = trunc(float(indices.data[indices_idx]));\n"
        "        int slot = -1;\n"
        "        if (v >= -float(SRC_SHAPE_AXIS) && v <= float(SRC_SHAPE_AXIS)) {\n"
        "            slot = int(v);\n"
        "            if (slot < 0)\n"
        "                slot += SRC_SHAPE_AXIS;\n"
        "        }\n"
        "        if (slot >= 0 && slot < SRC_SHAPE_AXIS)\n"
        "            dst.data[tid] = src.data[outer_idx * VIRTUAL_SRC_STRIDE_Z + uint(slot) * VIRTUAL_SRC_STRIDE_Y +"
        " inner_idx * VIRTUAL_SRC_STRIDE_X];\n"
        "        else\n"
        "            dst.data[tid] = " + type + "(0);\n");
}

const std::string gather_kernel = gatherKernel("$FLOAT$");
// Four elements per item where the inner size is a multiple of 4.
const std::string gather_vec4_kernel = gatherKernel("$FLOAT4$");

// inner is the product of the extents below the gather axis. A source of x = 4, y = 3, z = 2
// gathered along z gives inner 12 and axis 2.
struct GatherView {
    uint64_t inner, axis;
};

// Any code other than y, z and w gathers along x.
GatherView gatherView(const _DnnShape& s, DnnAxis axis) {
    switch (axis) {
    case DNN_AXIS_Y: return {s.x, s.y};
    case DNN_AXIS_Z: return {uint64_t(s.x) * s.y, s.z};
    case DNN_AXIS_W: return {uint64_t(s.x) * s.y * s.z, s.w};
    default: return {1, s.x};
    }
}

// Half indices hold every integer exactly only up to 2048.
template <class T>
bool indicesExact(const _DnnShape& data, DnnAxis axis) {
    // Indices are stored in the element type T. A half has 11 significant bits, so 2049 would
    // round to 2048 and select another slot.
    return !std::is_same<T, unsigned short>::value || gatherView(data, axis).axis <= 2048;
}

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createGatherHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(data), index = lockMemory(indices);
    const _DnnShape& s = in->getMemoryShape();
    const uint64_t n = static_cast<uint32_t>(out->getMemoryLength());
    const uint64_t m = static_cast<uint32_t>(index->getMemoryLength());
    // This has to come before the division by inner * axis, which needs non-zero extents.
    if (n == 0 || m == 0 || in->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("Gather", "Vulkan gather of a tensor without elements");
    if (!indicesExact<T>(s, axis))
        throw TovraUnsupportDnnLayer("Gather", "Vulkan half-precision gather along an axis longer than 2048");
    const GatherView view = gatherView(s, axis);
    const uint64_t outer = static_cast<uint32_t>(in->getMemoryLength()) / (view.inner * view.axis);
    // A source of x = 4, y = 3, z = 2 gathered along y with 5 indices has inner 4 and outer 24 /
    // (4 * 3) = 2, so the destination must hold 2 * 5 * 4 = 40 elements.
    if (n != outer * m * view.inner)
        throw TovraUnsupportDnnLayer("Gather", "Vulkan gather into a destination of another element count");
    // Inner runs divisible by four are copied as vectors, so strides and the invocation count are
    // in units of four: inner 12 becomes 3, and 120 elements take 30 invocations. The indices stay
    // scalar in both texts.
    const uint64_t unit = view.inner % 4 == 0 ? 4 : 1, inner = view.inner / unit;
    std::string text = unit == 4 ? gather_vec4_kernel : gather_kernel;
    replaceMacro(text, "$VIRTUAL_SRC_STRIDE_Z$", std::to_string(inner * view.axis));
    replaceMacro(text, "$VIRTUAL_SRC_STRIDE_Y$", std::to_string(inner));
    replaceMacro(text, "$VIRTUAL_SRC_STRIDE_X$", "1");
    replaceMacro(text, "$VIRTUAL_DST_SHAPE_Z$", std::to_string(outer));
    replaceMacro(text, "$VIRTUAL_DST_SHAPE_Y$", std::to_string(m));
    replaceMacro(text, "$VIRTUAL_DST_SHAPE_X$", std::to_string(inner));
    replaceMacro(text, "$SRC_SHAPE_AXIS$", std::to_string(view.axis));
    return recordSinglePass(*this, text, n / unit, out, false, {in, index}, {dst, data, indices},
                            "library/dnn/vulkan/VulkanModuleGather", 117);
}

template <class T>
void VulkanModule<T>::gather(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteGather(Spec dst, Spec data, Spec indices, DnnAxis axis) {
    if (dst.shape.len == 0 || data.shape.len == 0 || indices.shape.len == 0 || !indicesExact<T>(data.shape, axis))
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(
        std::list<unsigned>{dst.shape.len, data.shape.len, indices.shape.len});
}

// The definitions live in this source, so both element types, float and half held as unsigned
// short, are instantiated here.
template HandleRef VulkanModule<float>::createGatherHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis);
template HandleRef VulkanModule<unsigned short>::createGatherHandle(MemoryRef, MemoryRef, MemoryRef, DnnAxis);
template void VulkanModule<float>::gather(HandleRef);
template void VulkanModule<unsigned short>::gather(HandleRef);
template bool VulkanModule<float>::canExecuteGather(Spec, Spec, Spec, DnnAxis);
template bool VulkanModule<unsigned short>::canExecuteGather(Spec, Spec, Spec, DnnAxis);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
