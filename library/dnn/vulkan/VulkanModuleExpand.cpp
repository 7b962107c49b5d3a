/*
 * Records and runs a compute pass that broadcasts a source tensor into a destination: each
 * invocation writes one destination element and reads the source at coordinate 0 along axes where
 * the source has extent 1. createExpandHandle fills both shapes into the kernel text and records
 * the dispatch; expand then runs that handle as often as needed. canExecuteExpand answers
 * beforehand from the destination's shape alone.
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

// The invocation index is split into coordinates with x fastest, then folded back over the
// source's extents. For a destination of x = 3, y = 2 and a source of x = 3, y = 1, tid 4 gives ox
// = 1, oy = 1 and iy = 0, so it reads element 1.
const std::string expand_kernel = layerKernel(
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n",
    "",
    "        uint ox = tid % $DST_X$u;\n"
    "        uint t = tid / $DST_X$u;\n"
    "        uint oy = t % $DST_Y$u;\n"
    "        t = t / $DST_Y$u;\n"
    "        uint oz = t % $DST_Z$u;\n"
    "        uint ow = t / $DST_Z$u;\n"
    "        uint ix = $SRC_X$u == 1u ? 0u : ox;\n"
    "        uint iy = $SRC_Y$u == 1u ? 0u : oy;\n"
    "        uint iz = $SRC_Z$u == 1u ? 0u : oz;\n"
    "        uint iw = $SRC_W$u == 1u ? 0u : ow;\n"
    "        dst.data[tid] = src.data[((iw * $SRC_Z$u + iz) * $SRC_Y$u + iy) * $SRC_X$u + ix];\n");

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createExpandHandle(MemoryRef dst, MemoryRef src) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    const _DnnShape& d = out->getMemoryShape();
    const _DnnShape& s = in->getMemoryShape();
    // The kernel divides by the destination's extents, so none of them may be zero.
    if (out->getMemoryLength() == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer("Expand", "Vulkan expand of a destination without elements");
    std::string text = expand_kernel;
    fillShapeMacros(text, d, s);
    replaceMacro(text, "$SRC_W$", std::to_string(s.w));
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, false, {in}, {dst, src},
                            "library/dnn/vulkan/VulkanModuleExpand", 87);
}

template <class T>
void VulkanModule<T>::expand(HandleRef handle) {
    runHandle(handle);
}

// In a broadcast the destination is the larger tensor, so its length is the one tested against the
// storage range.
template <class T>
bool VulkanModule<T>::canExecuteExpand(Spec dst, Spec) {
    return dst.shape.len != 0 && !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len});
}

template HandleRef VulkanModule<float>::createExpandHandle(MemoryRef, MemoryRef);
template HandleRef VulkanModule<unsigned short>::createExpandHandle(MemoryRef, MemoryRef);
template void VulkanModule<float>::expand(HandleRef);
template void VulkanModule<unsigned short>::expand(HandleRef);
template bool VulkanModule<float>::canExecuteExpand(Spec, Spec);
template bool VulkanModule<unsigned short>::canExecuteExpand(Spec, Spec);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
