/*
 * Copies a strided box of a source tensor into a destination, one shader invocation per
 * destination element. createSliceHandle writes extents, starts and steps into the shader text as
 * constants and records a single pass, which slice runs later. In the shader the invocation number
 * is split into x, y, z and w positions, each is mapped to start + position * step, and the four
 * results are joined into a source index.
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

// A negative step wraps around in the unsigned index: start - o * |step|.
const std::string slice_kernel = layerKernel(
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n",
    "",
    "        uint ox = tid % $DST_X$u;\n"
    "        uint oy = (tid / $DST_X$u) % $DST_Y$u;\n"
    "#if $DST_Z$ > 1\n        uint oz = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
    "#else\n        uint oz = 0u;\n#endif\n"
    "#if $DST_W$ > 1\n        uint ow = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
    "#else\n        uint ow = 0u;\n#endif\n"
    "        uint ix = ox * uint($STEPS_X$) + uint($STARTS_X$);\n"
    "        uint iy = oy * uint($STEPS_Y$) + uint($STARTS_Y$);\n"
    "#if $SRC_Z$ > 1\n        uint iz = oz * uint($STEPS_Z$) + uint($STARTS_Z$);\n"
    "#else\n        uint iz = 0u;\n#endif\n"
    "#if $SRC_W$ > 1\n        uint iw = ow * uint($STEPS_W$) + uint($STARTS_W$);\n"
    "#else\n        uint iw = 0u;\n#endif\n"
    "        dst.data[tid] = src.data[((iw * $SRC_Z$u + iz) * $SRC_Y$u + iy) * $SRC_X$u + ix];\n");

}  // namespace

// starts and steps are read only during this call and become literals, so another slice needs
// another handle. Each start + (extent - 1) * step must lie within the source, as the shader reads
// the index it computes as it stands.
template <class T>
HandleRef VulkanModule<T>::createSliceHandle(MemoryRef dst, MemoryRef src, const int* starts, const int* steps) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src);
    const _DnnShape& d = out->getMemoryShape();
    const _DnnShape& s = in->getMemoryShape();
    // The shader takes remainders by the destination extents, so a zero extent must not reach it.
    if (out->getMemoryLength() == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer("Slice", "Vulkan slice of a destination without elements");
    // The destination's rank decides how many entries of starts and steps are read.
    const int rank = static_cast<int>(d.dim);
    std::string text = slice_kernel;
    const char* axes[4] = {"X", "Y", "Z", "W"};
    const uint32_t dstExtents[4] = {d.x, d.y, d.z, d.w}, srcExtents[4] = {s.x, s.y, s.z, s.w};
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$DST_") + axes[a] + "$", std::to_string(dstExtents[a]));
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$SRC_") + axes[a] + "$", std::to_string(srcExtents[a]));
    // Entry rank - 1 is x, rank - 2 y, ...; an axis beyond the rank gets 0.
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$STARTS_") + axes[a] + "$",
                     std::to_string(rank > a && starts ? starts[rank - 1 - a] : 0));
    // Negative steps are written with their sign and converted by uint() in the shader. Start 8
    // and step -2 over four positions read 8, 6, 4, 2, because the wrapped products cancel modulo
    // 2^32.
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$STEPS_") + axes[a] + "$",
                     std::to_string(rank > a && steps ? steps[rank - 1 - a] : 0));
    // The destination's length is the number of invocations, so each destination element is
    // written by its own invocation.
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, false, {in}, {dst, src},
                            "library/dnn/vulkan/VulkanModuleSlice", 89);
}

template <class T>
void VulkanModule<T>::slice(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteSlice(Spec dst, Spec src, const int*, const int*) {
    // starts and steps have no influence on the answer.
    return dst.shape.len != 0 && !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{src.shape.len});
}

// The template bodies live in this source file, so both element types are instantiated explicitly
// for other translation units to link against.
template HandleRef VulkanModule<float>::createSliceHandle(MemoryRef, MemoryRef, const int*, const int*);
template HandleRef VulkanModule<unsigned short>::createSliceHandle(MemoryRef, MemoryRef, const int*, const int*);
template void VulkanModule<float>::slice(HandleRef);
template void VulkanModule<unsigned short>::slice(HandleRef);
template bool VulkanModule<float>::canExecuteSlice(Spec, Spec, const int*, const int*);
template bool VulkanModule<unsigned short>::canExecuteSlice(Spec, Spec, const int*, const int*);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
