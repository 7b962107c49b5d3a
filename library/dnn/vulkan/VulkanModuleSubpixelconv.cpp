/*
 * Rearranges channels into spatial blocks, enlarging x and y by the block size, with one compute
 * pass that runs over the destination's elements. Two kernels differ in a single line, the one
 * that computes the source channel, and the mode picks between them when
 * createSubPixelConvolutionHandle records the pass. sub_pixel_convolution runs the recorded
 * handle, while canExecuteSubPixelConvolution checks block size, mode and buffer sizes from the
 * specs beforehand.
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

// Output channel oz at (oy mod s, ox mod s) reads input channel
// oz * s * s + (oy mod s) * s + ox mod s (CRD) or
// ((oy mod s) * s + ox mod s) * DST_Z + oz (DCR).
std::string subPixelKernel(const char* channel) {
    // The channel argument is a GLSL statement that must declare iz. It may use oz, ox, oy and s,
    // which are declared ahead of it, and the final load reads iz.
    return layerKernel(
        "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
        "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n",
        "",
        std::string("        uint ox = tid % $DST_X$u;\n"
                    "        uint oy = (tid / $DST_X$u) % $DST_Y$u;\n"
                    "        uint oz = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
                    "        uint ow = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
                    "        uint s = uint($SCALE$);\n"
                    "        uint ix = ox / s;\n"
                    "        uint iy = oy / s;\n") +
            channel + "        dst.data[tid] = src.data[((ow * $SRC_Z$u + iz) * $SRC_Y$u + iy) * $SRC_X$u + ix];\n");
}

// With s = 2, the element of output channel 1 at oy mod s = 1 and ox mod s = 0 reads input channel
// 1 * 4 + 1 * 2 + 0 = 6. The s * s inputs of one output channel lie next to each other.
const std::string sub_pixel_convolution_kernel =
    subPixelKernel("        uint iz = oz * s * s + (oy % s) * s + (ox % s);\n");
// For the same element and 3 output channels this reads input channel (1 * 2 + 0) * 3 + 1 = 7.
// This is the layout that the space-to-depth kernel writes, so with equal block sizes this mode
// undoes that layer.
const std::string sub_pixel_convolution_dcr_kernel =
    subPixelKernel("        uint iz = ((oy % s) * s + (ox % s)) * $DST_Z$u + oz;\n");

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createSubPixelConvolutionHandle(MemoryRef dst, MemoryRef src, int blockSize,
                                                           DnnSubPixelConvolutionMode mode) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    if (blockSize < 1)
        throw TovraUnsupportDnnLayer("DepthToSpace", "Vulkan depth-to-space with a blocksize below 1");
    // Mode 0 is CRD and mode 1 is DCR. Without this check another value would silently get the CRD
    // kernel from the choice below.
    if (mode != 0 && mode != 1)
        throw TovraUnsupportDnnLayer("DepthToSpace", "Vulkan depth-to-space in a mode other than CRD and DCR");
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src);
    if (out->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("DepthToSpace", "Vulkan depth-to-space of a destination without elements");
    std::string text = mode == 1 ? sub_pixel_convolution_dcr_kernel : sub_pixel_convolution_kernel;
    fillBlockMacros(text, out->getMemoryShape(), in->getMemoryShape(), "$SCALE$", blockSize);
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, false, {in}, {dst, src},
                            "library/dnn/vulkan/VulkanModuleSubpixelconv", 92);
}

template <class T>
void VulkanModule<T>::sub_pixel_convolution(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteSubPixelConvolution(Spec dst, Spec src, int blockSize,
                                                    DnnSubPixelConvolutionMode mode) {
    if (blockSize < 1 || (mode != 0 && mode != 1) || dst.shape.len == 0)
        return false;
    // Both tensors are bound through one binding each, so both lengths have to fit the limit.
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len, src.shape.len});
}

#define TOVRA_SUB_PIXEL_TYPES(T)                                                                                    \
    template HandleRef VulkanModule<T>::createSubPixelConvolutionHandle(MemoryRef, MemoryRef, int,                   \
                                                                        DnnSubPixelConvolutionMode);                 \
    template void VulkanModule<T>::sub_pixel_convolution(HandleRef);                                                 \
    template bool VulkanModule<T>::canExecuteSubPixelConvolution(Spec, Spec, int, DnnSubPixelConvolutionMode);

TOVRA_SUB_PIXEL_TYPES(float)
TOVRA_SUB_PIXEL_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
