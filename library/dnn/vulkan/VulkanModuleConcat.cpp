/*
 * Concatenates tensors by recording one copy pass per input into a shared destination buffer. An
 * input is seen as runs of elements, a run being its size up to and including the axis; the shader
 * places the runs at the destination's own stride, shifted by the runs of the inputs before it.
 * createConcatHandle gathers the passes in one ConcatHandle, which concat() runs.
 */
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Rows of 2 and 3 joined along x make rows of 5. For the second input, with offset 2, tid 4 gives
// outter_i 1 and inner_i 1 and lands at 1 * 5 + 2 + 1 = 8.
const std::string concat_kernel = layerKernel(
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n",
    "",
    "        uint outter_i = tid / $SRC_INNER_SIZE$u;\n"
    "        uint inner_i = tid % $SRC_INNER_SIZE$u;\n"
    "        dst.data[outter_i * $DST_INNER_SIZE$ + $DST_INNER_OFFSET$ + inner_i] = src.data[tid];\n");

// Elements of a tensor inside one step of the axis (x: a row, w: all).
uint64_t innerSize(const _DnnShape& s, DnnAxis axis) {
    // The first factor is widened so that the products are 64-bit. The default case means w, other
    // values having been turned away by knownAxis.
    switch (axis) {
    case DNN_AXIS_X: return s.x;
    case DNN_AXIS_Y: return uint64_t(s.x) * s.y;
    case DNN_AXIS_Z: return uint64_t(s.x) * s.y * s.z;
    default: return uint64_t(s.x) * s.y * s.z * s.w;
    }
}

bool knownAxis(DnnAxis axis) {
    return axis == DNN_AXIS_X || axis == DNN_AXIS_Y || axis == DNN_AXIS_Z || axis == DNN_AXIS_W;
}

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createConcatHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs, DnnAxis axis) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    if (n == 0 || srcs == nullptr)
        throw TovraUnsupportDnnLayer("Concat", "Vulkan concat without inputs");
    if (!knownAxis(axis))
        throw TovraUnsupportDnnLayer("Concat", "Vulkan concat along an axis other than x, y, z and w");
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::vector<std::shared_ptr<VulkanMemory<T>>> in;
    for (unsigned i = 0; i < n; ++i) {
        in.push_back(lockMemory(srcs[i]));
        // An empty input could give a $SRC_INNER_SIZE$ of 0, by which the shader divides.
        if (in.back()->getMemoryLength() == 0)
            throw TovraUnsupportDnnLayer("Concat", "Vulkan concat of an input without elements");
    }
    if (out->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("Concat", "Vulkan concat of a destination without elements");
    const uint64_t total = static_cast<uint32_t>(out->getMemoryLength());
    const uint64_t dstInner = innerSize(out->getMemoryShape(), axis);

    auto handle = std::make_shared<ConcatHandle<T>>(context);
    LayerRecording<T> recording(*this);
    recording.commands();
    const VkBuffer dstBuffer = recording.write(*out);
    // Keyed by object, so a tensor listed twice is fetched once and its buffer bound again. The
    // raw pointers stay valid because the vector of inputs holds the owners.
    std::map<VulkanMemory<T>*, VkBuffer> fetched;
    uint64_t offset = 0;
    for (unsigned i = 0; i < n; ++i) {
        VulkanMemory<T>& m = *in[i];
        const uint64_t elements = static_cast<uint32_t>(m.getMemoryLength());
        const uint64_t inner = innerSize(m.getMemoryShape(), axis);
        const WorkDispatch launch = dispatchFor(context, elements);
        std::string text = concat_kernel;
        fillLaunchMacros(text, elements, launch);
        replaceMacro(text, "$SRC_INNER_SIZE$", std::to_string(inner));
        replaceMacro(text, "$DST_INNER_SIZE$", std::to_string(dstInner));
        // The key includes the blank that follows the macro in the kernel text. Without that blank
        // in the kernel the macro would stay unfilled.
        replaceMacro(text, "$DST_INNER_OFFSET$ ", std::to_string(offset));
        recording.pass(buildShader<T, T>("Concat", context, text), 2);
        if (fetched.count(&m) == 0)
            fetched[&m] = recording.read(m);
        // The whole destination is bound in each pass and the shift is done in the shader, which
        // keeps the descriptor offset at 0 and clear of Vulkan's offset alignment rule.
        recording.bind(0, dstBuffer, 0, total * sizeof(T));
        recording.bind(1, fetched[&m], 0, elements * sizeof(T));
        recording.dispatch(static_cast<uint32_t>(launch.count));
        // Advances by the run, not by the element count, since the shift applies within one
        // destination run: rows of 2 and 3 get offsets 0 and 2.
        offset += inner;
    }
    handle->innerHandles = recording.end("library/dnn/vulkan/VulkanModuleConcat", 132);
    // At least one pass exists here, because n == 0 was refused at the top.
    handle->boundBuffers = handle->innerHandles.front()->boundBuffers;
    handle->memoryRefs.reserve(n + 1);
    handle->memoryRefs.push_back(dst);
    handle->memoryRefs.insert(handle->memoryRefs.end(), srcs, srcs + n);
    return addHandle(handle, out);
}

template <class T>
void VulkanModule<T>::concat(HandleRef handle) {
    runHandle(handle);
}

// Only the destination's size is tested against the device, as an input that fits into it cannot
// be longer.
template <class T>
bool VulkanModule<T>::canExecuteConcat(Spec dst, unsigned n, const Spec* srcs, DnnAxis axis) {
    if (n == 0 || srcs == nullptr || !knownAxis(axis) || dst.shape.len == 0)
        return false;
    for (unsigned i = 0; i < n; ++i)
        if (srcs[i].shape.len == 0)
            return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len});
}

// Both element types are instantiated here, where the template bodies are visible.
template HandleRef VulkanModule<float>::createConcatHandle(MemoryRef, unsigned, const MemoryRef*, DnnAxis);
template HandleRef VulkanModule<unsigned short>::createConcatHandle(MemoryRef, unsigned, const MemoryRef*, DnnAxis);
template void VulkanModule<float>::concat(HandleRef);
template void VulkanModule<unsigned short>::concat(HandleRef);
template bool VulkanModule<float>::canExecuteConcat(Spec, unsigned, const Spec*, DnnAxis);
template bool VulkanModule<unsigned short>::canExecuteConcat(Spec, unsigned, const Spec*, DnnAxis);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
