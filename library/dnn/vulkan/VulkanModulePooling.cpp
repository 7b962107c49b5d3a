/*
 * Max and average pooling over the x and y axes as one Vulkan compute pass. createPoolingHandle
 * gathers its arguments into a PoolingGeometry, fill_pooling_kernel writes those numbers into the
 * shader template, and the result is recorded for one invocation per destination element, each
 * gathering its own window from the source. pooling then runs the handle. Creation and
 * canExecutePooling share one refusal test, so they agree on which shapes are accepted; the latter
 * also checks the storage buffer limit.
 */
#include "dnn/vulkan/VulkanModulePooling.h"

#include <list>
#include <memory>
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

const char* const pooling_buffers = R"(layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;
)";

// Cells outside the source are skipped, so they cannot win a maximum; a max window without a
// source cell stays at negative infinity. With source width 5, kernel 3, stride 2 and padding 1 on
// both sides, ox 0 starts at x0 = -1 and reads x 0 and 1: cols is min(3, 5 + 1 + 1) = 3 when
// padding counts and min(2, 5) - 0 = 2 when it does not. With width 6 and no padding, ox 2 starts
// at 4 and cols is min(3, 6 - 4) = 2.
const char* const pooling_utilities = R"(#define MAX_POOL $MAX$
#define AVG_POOL $AVG$
#define COUNT_INCLUDE_PAD $COUNT_INCLUDE_PAD$
void pool(uint t)
{
    const uint ox = t % $DST_X$u;
    const uint oy = (t / $DST_X$u) % $DST_Y$u;
    const uint plane = (t / $DST_X$u) / $DST_Y$u;
    const int x0 = int(ox * $STRIDE_W$u) - $PADDING_LEFT$;
    const int y0 = int(oy * $STRIDE_H$u) - $PADDING_TOP$;
#if MAX_POOL
    float value = uintBitsToFloat(0xFF800000u);
#else
    float value = 0.0;
#endif
    for (int ky = 0; ky < $KERNEL_H$; ++ky) {
        const int y = y0 + ky;
        if (y < 0 || y >= $SRC_Y$)
            continue;
        for (int kx = 0; kx < $KERNEL_W$; ++kx) {
            const int x = x0 + kx;
            if (x < 0 || x >= $SRC_X$)
                continue;
            const float v = float(src.data[(plane * $SRC_Y$u + uint(y)) * $SRC_X$u + uint(x)]);
#if MAX_POOL
            value = max(v, value);
#else
            value += v;
#endif
        }
    }
#if MAX_POOL
    dst.data[t] = $FLOAT$(value);
#else
#if COUNT_INCLUDE_PAD
    // Padding cells count; the window is clipped at the end of the padding.
    const int rows = min($KERNEL_H$, $SRC_Y$ + $PADDING_BOTTOM$ - y0);
    const int cols = min($KERNEL_W$, $SRC_X$ + $PADDING_RIGHT$ - x0);
#else
    const int rows = min(y0 + $KERNEL_H$, $SRC_Y$) - max(y0, 0);
    const int cols = min(x0 + $KERNEL_W$, $SRC_X$) - max(x0, 0);
#endif
    // A window without a cell to count averages to 0.
    dst.data[t] = rows > 0 && cols > 0 ? $FLOAT$(value / float(rows * cols)) : $FLOAT$(0.0);
#endif
}
)";

// Gives plain digits without a suffix, so one macro serves both signed and unsigned expressions;
// the shader text adds the u itself where it needs one.
std::string u(uint32_t v) { return std::to_string(v); }

const char* const LAYER = "Pooling";

// Why the module cannot pool these tensors, or null.
const char* poolingRefusal(const _DnnShape& dst, const _DnnShape& src) {
    // An empty destination would put a modulo by zero into the shader. The plane test after this
    // compares z * w only, so 8 by 2 matches 16 by 1, and its 64-bit products keep 65536 * 65536
    // from wrapping to 0.
    if (dst.len == 0 || src.len == 0)
        return "Vulkan pooling of a tensor without elements";
    // Each destination plane is pooled from the source plane of its index.
    if (static_cast<uint64_t>(dst.z) * dst.w != static_cast<uint64_t>(src.z) * src.w)
        return "Vulkan pooling of tensors with different plane counts";
    return nullptr;
}

}  // namespace

const std::string pooling_kernel = layerKernel(pooling_buffers, pooling_utilities, "        pool(tid);\n");

std::string fill_pooling_kernel(const PoolingGeometry& g) {
    std::string text = pooling_kernel;
    replaceMacro(text, "$DST_X$", u(g.dstX));
    replaceMacro(text, "$DST_Y$", u(g.dstY));
    replaceMacro(text, "$SRC_X$", u(g.srcX));
    replaceMacro(text, "$SRC_Y$", u(g.srcY));
    replaceMacro(text, "$KERNEL_W$", u(g.kernelW));
    replaceMacro(text, "$KERNEL_H$", u(g.kernelH));
    replaceMacro(text, "$PADDING_LEFT$", u(g.padLeft));
    replaceMacro(text, "$PADDING_TOP$", u(g.padTop));
    replaceMacro(text, "$PADDING_RIGHT$", u(g.padRight));
    replaceMacro(text, "$PADDING_BOTTOM$", u(g.padBottom));
    replaceMacro(text, "$STRIDE_W$", u(g.strideW));
    replaceMacro(text, "$STRIDE_H$", u(g.strideH));
    // Must be a digit, since the shader tests it with #if.
    replaceMacro(text, "$COUNT_INCLUDE_PAD$", g.countIncludePad ? "1" : "0");
    // Any other operation leaves both, and the text does not compile.
    if (g.operation == 0 || g.operation == 1) {
        replaceMacro(text, "$MAX$", g.operation == 0 ? "1" : "0");
        replaceMacro(text, "$AVG$", g.operation == 1 ? "1" : "0");
    }
    return text;
}

template <class T>
HandleRef VulkanModule<T>::createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation operation,
                                               unsigned kernelHeight, unsigned kernelWidth, const unsigned* padY,
                                               const unsigned* padX, unsigned strideY, unsigned strideX,
                                               bool countIncludePad) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::shared_ptr<VulkanMemory<T>> in = lockMemory(src);
    const _DnnShape d = out->getMemoryShape(), s = in->getMemoryShape();
    if (const char* why = poolingRefusal(d, s))
        throw Util::Exceptions::TovraUnsupportDnnLayer(LAYER, why);
    // Filled by position, so the order here must follow the members of PoolingGeometry. padX and
    // padY must each point to at least two values.
    const PoolingGeometry geometry{d.x,     d.y,         s.x,     s.y,     kernelWidth,
                                   kernelHeight, padX[0], padY[0], padX[1], padY[1],
                                   strideX, strideY,     countIncludePad,  static_cast<uint32_t>(operation)};
    // The geometry is part of the shader text, so another kernel size, stride or padding needs a
    // new handle.
    return recordSinglePass<T>(*this, fill_pooling_kernel(geometry), d.len, out, false, {in}, {dst, src},
                               "library/dnn/vulkan/VulkanModulePooling", __LINE__);
}

template <class T>
void VulkanModule<T>::pooling(HandleRef handle) {
    runHandle(handle);
}

// The operation, kernel, paddings and strides are unnamed because the answer depends on the two
// shapes alone.
template <class T>
bool VulkanModule<T>::canExecutePooling(Spec dst, Spec src, DnnPoolOperation, unsigned, unsigned, const unsigned*,
                                        const unsigned*, unsigned, unsigned, bool) {
    if (poolingRefusal(dst.shape, src.shape))
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len, src.shape.len});
}

#define TOVRA_POOLING_TYPES(T)                                                                                       \
    template HandleRef VulkanModule<T>::createPoolingHandle(MemoryRef, MemoryRef, DnnPoolOperation, unsigned,        \
                                                            unsigned, const unsigned*, const unsigned*, unsigned,    \
                                                            unsigned, bool);                                         \
    template void VulkanModule<T>::pooling(HandleRef);                                                               \
    template bool VulkanModule<T>::canExecutePooling(Spec, Spec, DnnPoolOperation, unsigned, unsigned,               \
                                                     const unsigned*, const unsigned*, unsigned, unsigned, bool);

// Has to stay below the member definitions, as an explicit instantiation needs their bodies in
// view.
TOVRA_POOLING_TYPES(float)
TOVRA_POOLING_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
