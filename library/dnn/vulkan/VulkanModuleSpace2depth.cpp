/*
 * Moves square blocks of a tensor's x-y plane into its channels with one compute pass, in which
 * each destination element fetches its own source element. createSpaceToDepthHandle fills the
 * kernel's macros from the two shapes and the block size and records the pass, and spaceToDepth
 * later runs the handle it returned. canExecuteSpaceToDepth answers from the specs alone, so it
 * can be asked before any tensor or handle exists.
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

// Destination channel (c * bs + r) * C + d takes source channel d at block
// row c, block column r.
const std::string space_to_depth_kernel = layerKernel(
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n",
    "",
    "        uint ox = tid % $DST_X$u;\n"
    "        uint oy = (tid / $DST_X$u) % $DST_Y$u;\n"
    "        uint oz = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
    "        uint ow = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
    "        uint d = oz % $SRC_Z$u;\n"
    "        uint r = (oz / $SRC_Z$u) % uint($BLOCKSIZE$);\n"
    "        uint c = (oz / $SRC_Z$u) / uint($BLOCKSIZE$);\n"
    "        uint ix = ox * uint($BLOCKSIZE$) + r;\n"
    "        uint iy = oy * uint($BLOCKSIZE$) + c;\n"
    "        uint iz = d;\n"
    "        dst.data[tid] = src.data[((ow * $SRC_Z$u + iz) * $SRC_Y$u + iy) * $SRC_X$u + ix];\n");

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createSpaceToDepthHandle(MemoryRef dst, MemoryRef src, int blockSize) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    if (blockSize < 1)
        throw TovraUnsupportDnnLayer("SpaceToDepth", "Vulkan space-to-depth with a blocksize below 1");
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src);
    // The destination's length is the number of work items, so an empty destination would leave
    // nothing to dispatch.
    if (out->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("SpaceToDepth", "Vulkan space-to-depth of a destination without elements");
    // The macros are filled in a copy, as the kernel text is a constant shared by all handles.
    // With a block size of 2 and 3 source channels, destination channel 7 gives d = 1, r = 0 and c
    // = 1, so it reads channel 1 at x = 2 * ox and y = 2 * oy + 1.
    std::string text = space_to_depth_kernel;
    fillBlockMacros(text, out->getMemoryShape(), in->getMemoryShape(), "$BLOCKSIZE$", blockSize);
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, false, {in}, {dst, src},
                            "library/dnn/vulkan/VulkanModuleSpace2depth", 80);
}

template <class T>
void VulkanModule<T>::spaceToDepth(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteSpaceToDepth(Spec dst, Spec src, int blockSize) {
    if (blockSize < 1 || dst.shape.len == 0)
        return false;
    // The kernel has a single binding for each tensor, so either one exceeding the storage buffer
    // limit rules the layer out.
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len, src.shape.len});
}

#define TOVRA_SPACE_DEPTH_TYPES(T)                                                                                  \
    template HandleRef VulkanModule<T>::createSpaceToDepthHandle(MemoryRef, MemoryRef, int);                         \
    template void VulkanModule<T>::spaceToDepth(HandleRef);                                                          \
    template bool VulkanModule<T>::canExecuteSpaceToDepth(Spec, Spec, int);

TOVRA_SPACE_DEPTH_TYPES(float)
TOVRA_SPACE_DEPTH_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
