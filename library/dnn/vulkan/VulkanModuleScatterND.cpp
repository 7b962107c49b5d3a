/*
 * Writes slices of an update tensor into a destination at the places named by index tuples, using
 * one compute pass per handle. createScatterNDHandle checks the counts, works out the
 * destination's strides, writes them as constants into the shader text and records an optional
 * copy of the data tensor followed by the dispatch; scatterND then runs that handle. One shader
 * invocation handles one update element: its number divided by the slice length picks the tuple,
 * and the remainder picks the place within the slice. canExecuteScatterND answers from shapes
 * alone whether the mode, tuple length and sizes are acceptable.
 */
#include <list>
#include <memory>
#include <string>
#include <type_traits>

#include "dnn/vulkan/VulkanDispatch.h"
#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const LAYER = "ScatterND";

// A tuple outside the destination (or not a number) skips its slice. Add and
// multiply update the element's bits with a compare-and-swap loop, so that
// duplicate tuples accumulate every update.
const std::string scatterND_kernel = layerKernel(
    "#define DST_SHAPE_X $DST_SHAPE_X$u\n#define DST_SHAPE_Y $DST_SHAPE_Y$u\n"
    "#define DST_SHAPE_Z $DST_SHAPE_Z$u\n#define DST_SHAPE_W $DST_SHAPE_W$u\n"
    "#define DST_STRIDE_X $DST_STRIDE_X$u\n#define DST_STRIDE_Y $DST_STRIDE_Y$u\n"
    "#define DST_STRIDE_Z $DST_STRIDE_Z$u\n#define DST_STRIDE_W $DST_STRIDE_W$u\n"
    "#define INDICES_K $INDICES_K$u\n#define UPDATE_LEN $UPDATE_LEN$u\n#define INDICES_LEN $INDICES_LEN$u\n"
    "#define REDUCTION_MODE $REDUCTION_MODE$\n"
    "#define REDUCTION_MODE_NONE 0\n#define REDUCTION_MODE_ADD 1\n#define REDUCTION_MODE_MUL 2\n"
    "#if REDUCTION_MODE == REDUCTION_MODE_ADD || REDUCTION_MODE == REDUCTION_MODE_MUL\n"
    "layout(std430, binding = 0) buffer Dst\n{\n    uint data[];\n} dst;\n"
    "#else\n"
    "layout(std430, binding = 0) buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "#endif\n"
    "layout(std430, binding = 1) readonly buffer Indices\n{\n    $FLOAT$ data[];\n} indicies;\n"
    "layout(std430, binding = 2) readonly buffer Updates\n{\n    $FLOAT$ data[];\n} updates;\n",
    "",
    "        uint update_i = tid % UPDATE_LEN;\n"
    "        uint indices_i = tid / UPDATE_LEN;\n"
    "        uint dst_shape[4] = uint[4](DST_SHAPE_W, DST_SHAPE_Z, DST_SHAPE_Y, DST_SHAPE_X);\n"
    "        uint dst_stride[4] = uint[4](DST_STRIDE_W, DST_STRIDE_Z, DST_STRIDE_Y, DST_STRIDE_X);\n"
    "        if (indices_i < INDICES_LEN) {\n"
    "            uint offset = 0u;\n"
    "            bool inside = true;\n"
    "            for (uint i = 0u; i < INDICES_K; ++i) {\n"
    "                float v = trunc(float(indicies.data[indices_i * INDICES_K + i]));\n"
    "                int extent = int(dst_shape[i]);\n"
    "                int pos = -1;\n"
    "                if (v >= -float(extent) && v <= float(extent)) {\n"
    "                    pos = int(v);\n"
    "                    if (pos < 0)\n"
    "                        pos += extent;\n"
    "                }\n"
    "                if (pos < 0 || pos >= extent) {\n"
    "                    inside = false;\n"
    "                    break;\n"
    "                }\n"
    "                offset += uint(pos) * dst_stride[i];\n"
    "            }\n"
    "            if (inside) {\n"
    "                uint o = offset + update_i;\n"
    "                $FLOAT$ u = updates.data[indices_i * UPDATE_LEN + update_i];\n"
    "#if REDUCTION_MODE == REDUCTION_MODE_ADD || REDUCTION_MODE == REDUCTION_MODE_MUL\n"
    "                uint seen = dst.data[o];\n"
    "                while (true) {\n"
    "#if REDUCTION_MODE == REDUCTION_MODE_ADD\n"
    "                    uint wanted = floatBitsToUint(uintBitsToFloat(seen) + u);\n"
    "#else\n"
    "                    uint wanted = floatBitsToUint(uintBitsToFloat(seen) * u);\n"
    "#endif\n"
    "                    uint found = atomicCompSwap(dst.data[o], seen, wanted);\n"
    "                    if (found == seen)\n"
    "                        break;\n"
    "                    seen = found;\n"
    "                }\n"
    "#else\n"
    "                dst.data[o] = u;\n"
    "#endif\n"
    "            }\n"
    "        }\n");

// Add and multiply need the element's bits as one 32-bit word.
template <class T>
bool reductionRuns(DnnScatterReductionMode mode) {
    // Modes are compared by number: 1 and 2 are the values the kernel text defines for add and
    // multiply. Those two declare the destination as an array of 32-bit uint for the atomic swap,
    // which two-byte elements do not match, so for unsigned short only the other modes pass.
    return std::is_same<T, float>::value || (mode != 1 && mode != 2);
}

}  // namespace

// The counts, shape and mode end up as literals in the shader, so a change in any of them needs a
// new handle. The refusals below come before a shader is built or a command recorded.
template <class T>
HandleRef VulkanModule<T>::createScatterNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, MemoryRef updates,
                                                 DnnScatterReductionMode mode, unsigned indexLength,
                                                 unsigned tupleCount, unsigned sliceLength) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    if (!reductionRuns<T>(mode))
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan half-precision ScatterND with the add or mul reduction");
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), index = lockMemory(indices), update = lockMemory(updates);
    // Without data, the updates are applied to whatever the destination already holds.
    std::shared_ptr<VulkanMemory<T>> from = optionalMemory(*this, data);
    // Vulkan forbids a buffer copy whose source and target regions overlap, and here there would
    // be nothing to move, so data that is the destination itself counts as absent.
    if (from == out)
        from.reset();
    const _DnnShape& d = out->getMemoryShape();
    const unsigned rank = d.dim;
    // indexLength - 1 is used as an index into S further down, so 0 has to be refused first.
    if (indexLength == 0 || indexLength > rank)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan ScatterND with an index tuple of 0 or more components than the "
                                            "destination's rank");
    // D and S, outermost first; entries past the rank are 0.
    const uint32_t extents[4] = {d.x, d.y, d.z, d.w};
    // Example: x = 5, y = 3, z = 2 with rank 3 gives D = {2, 3, 5, 0} and S = {15, 5, 1, 0}. A
    // tuple of two components then names a row, and its slice length must be S[1] = 5; a tuple of
    // three names a single element, with slice length S[2] = 1.
    uint32_t D[4] = {0, 0, 0, 0}, S[4] = {0, 0, 0, 0};
    uint64_t stride = 1;
    for (unsigned a = 0; a < rank; ++a) {
        D[rank - 1 - a] = extents[a];
        S[rank - 1 - a] = static_cast<uint32_t>(stride);
        stride *= extents[a];
    }
    // One invocation per update element, so 4 tuples with slices of 5 make n = 20, which must also
    // be the length of the update tensor. The product is taken in 64 bits so that large counts
    // cannot wrap to a matching small number.
    const uint64_t n = uint64_t(tupleCount) * sliceLength;
    // The shader divides by the slice length, so a zero must not reach it.
    if (n == 0 || out->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan ScatterND without elements");
    // Every read and write stays inside its tensor.
    if (sliceLength != S[indexLength - 1] || static_cast<uint32_t>(update->getMemoryLength()) != n ||
        static_cast<uint32_t>(index->getMemoryLength()) != uint64_t(tupleCount) * indexLength)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan ScatterND with counts that do not match the tensors");

    const WorkDispatch launch = dispatchFor(context, n);
    // The macros are replaced in a copy, because the template serves later handles too.
    std::string text = scatterND_kernel;
    fillLaunchMacros(text, n, launch);
    const char* names[4] = {"X", "Y", "Z", "W"};
    // The letters run against D: W receives D[0], the outermost extent, and X receives D[3]. The
    // shader lists them as W, Z, Y, X, so its dst_shape[i] is D[i] again. With rank 2, X and Y are
    // 0, but the shader's loop ends at INDICES_K, which is at most the rank, and does not read
    // them.
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$DST_SHAPE_") + names[a] + "$", std::to_string(D[3 - a]));
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$DST_STRIDE_") + names[a] + "$", std::to_string(S[3 - a]));
    replaceMacro(text, "$INDICES_K$", std::to_string(indexLength));
    // The shader compares its tuple number with this count, so invocations beyond the last update
    // do nothing.
    replaceMacro(text, "$INDICES_LEN$", std::to_string(tupleCount));
    replaceMacro(text, "$UPDATE_LEN$", std::to_string(sliceLength));
    // Any other mode becomes 0, a plain store. Duplicate tuples then race, and which update
    // remains is not determined.
    replaceMacro(text, "$REDUCTION_MODE$", std::to_string(mode == 1 || mode == 2 ? static_cast<int>(mode) : 0));
    VkShaderModule shader = buildShader<T, T>("ScatterND", context, text);

    const VkDeviceSize bytes = static_cast<VkDeviceSize>(static_cast<uint32_t>(out->getMemoryLength())) * sizeof(T);
    LayerRecording<T> recording(*this);
    // The copy fills the destination before the pass, because slices that no tuple names must end
    // up holding the data tensor's values.
    if (from) {
        const VkCommandBuffer cmd = recording.commands();
        const VkBuffer source =
            from->getInputBuffer(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, false);
        const VkBuffer target = out->getOutputBuffer(cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        recording.transfer([&](VkCommandBuffer c) {
            const VkBufferCopy region{0, 0, bytes};
            VulkanResource::instance()->dispatch().vkCmdCopyBuffer(c, source, target, 1, &region);
        });
    }
    recording.pass(shader, 3);
    // The destination is read and written: its read waits for the copy or
    // for the data's producer in place.
    recording.read(*out);
    recording.bind(0, recording.write(*out), 0, bytes);
    // The bound ranges follow from the checked counts: tupleCount * indexLength index components
    // here, and n update elements for binding 2.
    recording.bind(1, recording.read(*index), 0, static_cast<VkDeviceSize>(tupleCount) * indexLength * sizeof(T));
    recording.bind(2, recording.read(*update), 0, n * sizeof(T));
    recording.dispatch(static_cast<uint32_t>(launch.count));
    return recording.finish("library/dnn/vulkan/VulkanModuleScatterND", 121, out, {dst, data, indices, updates});
}

template <class T>
void VulkanModule<T>::scatterND(HandleRef handle) {
    // Shader, bindings and group count were fixed at creation; this call takes no tensors of its
    // own.
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteScatterND(Spec dst, Spec data, Spec indices, Spec updates,
                                          DnnScatterReductionMode mode, unsigned indexLength, unsigned tupleCount,
                                          unsigned sliceLength) {
    // Same limits as in createScatterNDHandle. Whether the counts agree with the tensor lengths is
    // not tested here, so creation can still throw after a true result.
    if (!reductionRuns<T>(mode) || indexLength == 0 || indexLength > dst.shape.dim ||
        uint64_t(tupleCount) * sliceLength == 0 || dst.shape.len == 0)
        return false;
    // A storage buffer binding may not exceed the device's maximum range, and the shader addresses
    // each tensor through a single binding.
    return !isBufferLargerThanMaxStorageBufferRange(
        std::list<unsigned>{dst.shape.len, data.shape.len, indices.shape.len, updates.shape.len});
}

// The templates are defined in this source file, so other translation units can link only to the
// element types instantiated here. A new public template method needs a line in this macro.
#define TOVRA_SCATTER_ND_TYPES(T)                                                                                   \
    template HandleRef VulkanModule<T>::createScatterNDHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,           \
                                                              DnnScatterReductionMode, unsigned, unsigned, unsigned); \
    template void VulkanModule<T>::scatterND(HandleRef);                                                            \
    template bool VulkanModule<T>::canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned,   \
                                                       unsigned, unsigned);

// float holds full-precision elements and unsigned short holds the two-byte half-precision ones.
TOVRA_SCATTER_ND_TYPES(float)
TOVRA_SCATTER_ND_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
