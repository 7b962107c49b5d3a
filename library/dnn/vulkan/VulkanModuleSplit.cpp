/*
 * Splits a tensor along one axis into n outputs, with one compute pass for each output that has
 * elements. createOnnxSplitHandle views the source as outer steps of contiguous runs, gives each
 * output its offset within such a run, and records all passes into one command buffer. The
 * resulting SplitHandle keeps one sub-handle per output, in the order of the outputs, and its
 * memory references follow the same order with the source last. onnxSplit relies on that shared
 * order to restore the outputs' states before it submits the commands.
 */
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// The type is a macro name that becomes the element type of both buffers. All sizes and the offset
// in the text count items of that type, so the scalar and the four-element kernel can share the
// index formula.
std::string splitKernel(const std::string& type) {
    return layerKernel(
        "layout(std430, binding = 0) writeonly buffer Dst\n{\n    " + type + " data[];\n} dst;\n"
        "layout(std430, binding = 1) readonly buffer Src\n{\n    " + type + " data[];\n} src;\n",
        "",
        "        uint outter_i = tid / $DST_INNER_SIZE$u;\n"
        "        uint inner_i = tid % $DST_INNER_SIZE$u;\n"
        "        dst.data[tid] = src.data[outter_i * $SRC_INNER_SIZE$u + $SRC_INNER_OFFSET$u + inner_i];\n");
}

const std::string onnx_split_kernel = splitKernel("$FLOAT$");
// Four elements per item where the sizes and the offset are multiples of 4.
const std::string onnx_split_vec4_kernel = splitKernel("$FLOAT4$");

bool knownAxis(DnnAxis axis) {
    return axis == DNN_AXIS_X || axis == DNN_AXIS_Y || axis == DNN_AXIS_Z || axis == DNN_AXIS_W;
}

// Steps of the split axis outside it: x splits every row, w the whole tensor.
uint64_t outerCount(const _DnnShape& s, DnnAxis axis) {
    switch (axis) {
    case DNN_AXIS_X: return uint64_t(s.y) * s.z * s.w;
    case DNN_AXIS_Y: return uint64_t(s.z) * s.w;
    case DNN_AXIS_Z: return s.w;
    default: return 1;
    }
}

// Elements in one contiguous run of the tensor, that is the extent along the axis times everything
// inside it. For x = 4, y = 6, z = 2, w = 1 split along y, a run has 24 elements and outerCount
// gives 2 of them.
uint64_t innerSize(const _DnnShape& s, DnnAxis axis) {
    switch (axis) {
    case DNN_AXIS_X: return s.x;
    case DNN_AXIS_Y: return uint64_t(s.x) * s.y;
    case DNN_AXIS_Z: return uint64_t(s.x) * s.y * s.z;
    default: return uint64_t(s.x) * s.y * s.z * s.w;
    }
}

}  // namespace

// One pass per output, all recorded into one command buffer held by the
// first output's pass; every output keeps its own recorded state.
template <class T>
class SplitHandle : public Handle<T> {
public:
    ~SplitHandle() override = default;
    // An output without elements has a sub-handle with a null command buffer, and it may well be
    // the first one, so the search goes on to the first sub-handle that holds commands.
    VkCommandBuffer recordedCommands() const override {
        for (const auto& sub : subHandles)
            if (sub->commandBuffer != VK_NULL_HANDLE)
                return sub->commandBuffer;
        return VK_NULL_HANDLE;
    }
    std::vector<std::shared_ptr<VulkanHandle<T>>> subHandles;
};

template <class T>
HandleRef VulkanModule<T>::createOnnxSplitHandle(unsigned n, const MemoryRef* dsts, MemoryRef src, DnnAxis axis) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    if (n == 0 || dsts == nullptr)
        throw TovraUnsupportDnnLayer("Split", "Vulkan split into no output");
    if (!knownAxis(axis))
        throw TovraUnsupportDnnLayer("Split", "Vulkan split along an axis other than x, y, z and w");
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    std::vector<std::shared_ptr<VulkanMemory<T>>> outs;
    bool anyElements = false;
    for (unsigned i = 0; i < n; ++i) {
        outs.push_back(lockMemory(dsts[i]));
        anyElements = anyElements || outs.back()->getMemoryLength() != 0;
    }
    // One output with elements is enough. It guarantees at least one recorded pass, which the
    // access to passes.front() below depends on.
    if (!anyElements || in->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("Split", "Vulkan split without elements");
    const uint64_t srcCount = static_cast<uint32_t>(in->getMemoryLength());
    const uint64_t outer = outerCount(in->getMemoryShape(), axis);
    // A zero extent outside the axis makes the outer count 0, which must not reach the division.
    const uint64_t srcInner = outer == 0 ? 0 : srcCount / outer;

    auto handle = std::make_shared<SplitHandle<T>>();
    LayerRecording<T> recording(*this);
    recording.commands();
    // The source is fetched once, ahead of the loop, and the same buffer is bound in every pass.
    const VkBuffer srcBuffer = recording.read(*in);
    std::vector<bool> recorded(n, false);
    uint64_t offset = 0;
    for (unsigned i = 0; i < n; ++i) {
        VulkanMemory<T>& out = *outs[i];
        const uint64_t elements = static_cast<uint32_t>(out.getMemoryLength());
        const uint64_t inner = innerSize(out.getMemoryShape(), axis);
        if (elements != 0) {
            // Take a source run of 24 and an output with a run of 16 at offset 8. All are
            // multiples of 4, so the shader gets 6, 4 and 2. Item 5 is then outer step 1, inner
            // item 1, and reads source item 1 * 6 + 2 + 1 = 9, which is elements 36 to 39. If one
            // of the three were not a multiple of 4, items would straddle the runs.
            const uint64_t unit = inner % 4 == 0 && srcInner % 4 == 0 && offset % 4 == 0 ? 4 : 1;
            const uint64_t items = elements / unit;
            const WorkDispatch launch = dispatchFor(context, items);
            std::string text = unit == 4 ? onnx_split_vec4_kernel : onnx_split_kernel;
            fillLaunchMacros(text, items, launch);
            replaceMacro(text, "$SRC_INNER_OFFSET$", std::to_string(offset / unit));
            replaceMacro(text, "$DST_INNER_SIZE$", std::to_string(inner / unit));
            replaceMacro(text, "$SRC_INNER_SIZE$", std::to_string(srcInner / unit));
            recording.pass(buildShader<T, T>("Split", context, text), 2);
            recording.bind(0, recording.write(out), 0, elements * sizeof(T));
            recording.bind(1, srcBuffer, 0, srcCount * sizeof(T));
            recording.dispatch(static_cast<uint32_t>(launch.count));
            recorded[i] = true;
        }
        // The next output starts where this one ends within the source run, so the order of dsts
        // decides which part each output gets.
        offset += inner;
    }
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes = recording.end("library/dnn/vulkan/VulkanModuleSplit", 131);
    // An output without elements keeps a sub-handle that records nothing.
    size_t next = 0;
    // passes has entries for the recorded outputs alone, so next advances separately from i and
    // subHandles stays aligned with the outputs.
    for (unsigned i = 0; i < n; ++i) {
        if (recorded[i]) {
            handle->subHandles.push_back(passes[next++]);
        } else {
            handle->subHandles.push_back(std::make_shared<VulkanHandle<T>>(
                VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                VK_NULL_HANDLE, false, context));
        }
        handle->subHandles.back()->storeDstMemoryStatus(outs[i]);
    }
    handle->boundBuffers = passes.front()->boundBuffers;
    // Outputs come first and the source last: onnxSplit looks up output i as memoryRefs[i].
    handle->memoryRefs.reserve(n + 1);
    handle->memoryRefs.insert(handle->memoryRefs.end(), dsts, dsts + n);
    handle->memoryRefs.push_back(src);
    handles.insert(handle);
    return handle;
}

template <class T>
void VulkanModule<T>::onnxSplit(HandleRef handle) {
    // An expired handle or one of another layer gives null here, and one no longer registered in
    // handles is refused as well.
    std::shared_ptr<SplitHandle<T>> locked = std::dynamic_pointer_cast<SplitHandle<T>>(handle.lock());
    if (!locked || handles.count(locked) == 0 || locked->recordedCommands() == VK_NULL_HANDLE)
        throw Util::Exceptions::TovraInternalLogicError("Vulkan. Invalid handle reference.");
    // The loop is bounded by the sub-handles, which leaves out the source at the end of
    // memoryRefs.
    for (size_t i = 0; i < locked->subHandles.size(); ++i) {
        std::shared_ptr<VulkanMemory<T>> out = lockMemory(locked->memoryRefs[i]);
        if (out->getMemoryLength() != 0)
            locked->subHandles[i]->loadDstMemoryStatus(out);
    }
    context.queueThread->submit(locked->recordedCommands(), profileMode, false);
}

template <class T>
bool VulkanModule<T>::canExecuteOnnxSplit(unsigned n, const Spec* dsts, Spec src, DnnAxis axis) {
    if (n == 0 || dsts == nullptr || !knownAxis(axis) || src.shape.len == 0)
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{src.shape.len});
}

template HandleRef VulkanModule<float>::createOnnxSplitHandle(unsigned, const MemoryRef*, MemoryRef, DnnAxis);
template HandleRef VulkanModule<unsigned short>::createOnnxSplitHandle(unsigned, const MemoryRef*, MemoryRef, DnnAxis);
template void VulkanModule<float>::onnxSplit(HandleRef);
template void VulkanModule<unsigned short>::onnxSplit(HandleRef);
template bool VulkanModule<float>::canExecuteOnnxSplit(unsigned, const Spec*, Spec, DnnAxis);
template bool VulkanModule<unsigned short>::canExecuteOnnxSplit(unsigned, const Spec*, Spec, DnnAxis);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
