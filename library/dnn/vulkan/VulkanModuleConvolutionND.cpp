// Convolutions with one and three spatial axes. A 1-D layer runs as the
// two-pass im2col of height 1 or on the single-shader kernel in its rank-3
// form; a 3-D layer on one direct kernel with bias and activation inside.
#include <algorithm>
#include <list>
#include <string>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Builds the Vulkan handles for convolutions over one and three spatial axes. The create methods
// lock the tensors, check them and pick a kernel. A 1-D layer is recast by lengthGeometry as a 2-D
// one of height 1 for checking and planning, then runs as two-pass im2col or on the single shader.
// A 3-D layer has its sizes written into the text of conv3d_kernel by convolution3DKernel and runs
// as one pass. The canExecute methods look at buffer sizes alone, so a layer they accept can still
// be refused by an exception at creation.
constexpr uint32_t IM2COL_1D_MAX_LENGTH = 1023;
// Bound on output length times filter length times input channels per group. The value is 131071:
// an output of 1000 with a filter of 3 over 40 channels gives 120000 and passes, over 44 channels
// it gives 132000 and does not.
constexpr uint64_t IM2COL_1D_MAX_COLUMN_ROW = 0x1FFFF;
// Weights of exactly this many elements already go to the single shader, whereas the two bounds
// above are still allowed values.
constexpr uint64_t IM2COL_1D_WEIGHT_LIMIT = 0x100000;

// One output element per invocation: the window's taps outside the source
// read as zero, the read index clamped into it.
const std::string conv3d_kernel = R"(#version 450
$EXTENSION$
)" + std::string(CONVOLUTION_PLAIN_BINDINGS) + R"(layout(local_size_x = $WORK_GROUP_SIZE$) in;

const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_Z = $DST_Z$u;
const uint SRC_X = $SRC_X$u, SRC_Y = $SRC_Y$u, SRC_Z = $SRC_Z$u;
const uint FILTER_X = $FILTER_X$u, FILTER_Y = $FILTER_Y$u, FILTER_Z = $FILTER_Z$u;
const uint FN = $CONV3D_FN$u, C = $CONV3D_C$u;
const int PADDING_X = $PADDING_START_X$, PADDING_Y = $PADDING_START_Y$, PADDING_Z = $PADDING_START_Z$;
const int STRIDE_X = $STRIDE_X$, STRIDE_Y = $STRIDE_Y$, STRIDE_Z = $STRIDE_Z$;
const int DILATION_X = $DILATION_X$, DILATION_Y = $DILATION_Y$, DILATION_Z = $DILATION_Z$;
const uint GROUP = $GROUP$u, CG = C / GROUP;

void convolve(uint tid) {
    const uint ox = tid % DST_X;
    const uint oy = (tid / DST_X) % DST_Y;
    const uint oz = (tid / DST_X / DST_Y) % DST_Z;
    const uint plane = tid / DST_X / DST_Y / DST_Z;
    const uint fn = plane % FN;
    // Batch times GROUP plus the group of fn.
    const uint bn = plane / (FN / GROUP);
#if ACTIVATION_WITH_POS
    const uint oCH = fn;
    const uint oBN = plane / FN;
#endif
    const int x0 = int(ox) * STRIDE_X - PADDING_X;
    const int y0 = int(oy) * STRIDE_Y - PADDING_Y;
    const int z0 = int(oz) * STRIDE_Z - PADDING_Z;
#if HAS_BIAS
    $ACC_TYPE$ acc = $ACC_TYPE$(bias.data[FN == 1u ? 0u : fn]);
#else
    $ACC_TYPE$ acc = $ACC_TYPE$(0.0);
#endif
    for (uint c = 0u; c < CG; ++c) {
        const uint srcChannel = (bn * CG + c) * SRC_Z;
        const uint weightChannel = (fn * CG + c) * FILTER_Z;
        for (uint fz = 0u; fz < FILTER_Z; ++fz) {
            const int z = z0 + int(fz) * DILATION_Z;
            const bool zInside = z >= 0 && z < int(SRC_Z);
            const uint zc = uint(clamp(z, 0, int(SRC_Z) - 1));
            for (uint fy = 0u; fy < FILTER_Y; ++fy) {
                const int y = y0 + int(fy) * DILATION_Y;
                const bool inside = zInside && y >= 0 && y < int(SRC_Y);
                const uint yc = uint(clamp(y, 0, int(SRC_Y) - 1));
                const uint srcRow = ((srcChannel + zc) * SRC_Y + yc) * SRC_X;
                const uint weightRow = ((weightChannel + fz) * FILTER_Y + fy) * FILTER_X;
                for (uint fx = 0u; fx < FILTER_X; ++fx) {
                    const int x = x0 + int(fx) * DILATION_X;
                    $ACC_TYPE$ v = $ACC_TYPE$(src.data[srcRow + uint(clamp(x, 0, int(SRC_X) - 1))]);
                    if (!inside || x < 0 || x >= int(SRC_X))
                        v = $ACC_TYPE$(0.0);
                    acc += v * $ACC_TYPE$(weight.data[weightRow + fx]);
                }
            }
        }
    }
    $FLOAT$ value = $FLOAT$(acc);
$ACTIVATION$
    dst.data[tid] = value;
}

)" + gridStrideMain("convolve");

[[noreturn]] void refuse(const std::string& why) {
    throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution", "Vulkan convolution: " + why);
}

// A null bias passes, since the layer then has none. A bias longer than the channel count passes
// too, because conv3d_kernel indexes it by output channel and reads no further.
template <class T>
void checkBias(const std::shared_ptr<VulkanMemory<T>>& bias, uint32_t channels) {
    if (bias && static_cast<uint32_t>(bias->getMemoryLength()) < channels)
        refuse("a bias shorter than the output channels");
}

}  // namespace

// Inserts an axis of size 1 as height: a source of length 100 with 16 channels and batch 2 becomes
// x 100, y 1, z 16, w 2. The element count len carries over unchanged because the new axis has
// size 1. Weights become filter length, 1, input channels per group, output channels.
Convolution2DGeometry lengthGeometry(const _DnnShape& dst, const _DnnShape& src, const _DnnShape& weight,
                                     uint32_t padBegin, uint32_t stride, uint32_t dilation, uint32_t group) {
    Convolution2DGeometry g;
    g.dst = _DnnShape{dst.x, 1, dst.y, dst.z, dst.len, 4};
    g.src = _DnnShape{src.x, 1, src.y, src.z, src.len, 4};
    g.weight = _DnnShape{weight.x, 1, weight.y, weight.z, weight.len, 4};
    // Index 1 is the x axis of a 2-D geometry. Index 0, the height, is left at the defaults of the
    // struct.
    g.padsBegin[1] = padBegin;
    g.strides[1] = stride;
    g.dilations[1] = dilation;
    g.group = group;
    return g;
}

// Prefers im2col and falls back to the single shader on NVIDIA devices or past one of the size
// bounds. The first factor of each product is widened to 64 bits, since 70000 x 70000 alone would
// wrap in 32.
ConvolutionKind chooseConvolution1D(const _DnnShape& dst, const _DnnShape& weight, const ConvolutionDevice& device) {
    if (device.vendorID == VENDOR_ID_NVIDIA || dst.x > IM2COL_1D_MAX_LENGTH ||
        uint64_t(dst.x) * weight.x * weight.y > IM2COL_1D_MAX_COLUMN_ROW ||
        uint64_t(weight.x) * weight.y * weight.z >= IM2COL_1D_WEIGHT_LIMIT)
        return ConvolutionKind::Im2colSingle;
    return ConvolutionKind::Im2col;
}

// Plans from the output, the weights and the group count. The source shape is left empty, and pad,
// stride and dilation are passed as 0, 1 and 1, so the layer's real values cannot be read back
// from the plan's input.
Im2colPlan planIm2col1D(const _DnnShape& dst, const _DnnShape& weight, uint32_t group,
                        const ConvolutionDevice& device, unsigned elementSize) {
    return planIm2col(lengthGeometry(dst, _DnnShape{}, weight, 0, 1, 1, group), device, elementSize);
}

// Gives the base handle a geometry with real pad, stride, dilation and group but empty shapes. The
// tensors become known to the handle when createConvolution1DHandle sets memoryRefs.
template <class T>
IM2COL1DHandle<T>::IM2COL1DHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act,
                                  uint32_t paddingLeft, uint32_t strideW, uint32_t dilationW, uint32_t group)
    : IM2COLHandle<T>(context, act, group,
                      lengthGeometry(_DnnShape{}, _DnnShape{}, _DnnShape{}, paddingLeft, strideW, dilationW, group),
                      true) {}

// Checks the layer, then turns conv3d_kernel into the layer's own shader text and a launch size.
// Batch and channels share the w axis, so batch 2 with 8 output channels needs a dst.w of 16.
// $FLOAT$, $ACTIVATION$ and $EXTENSION$ remain in the returned text and must be filled before it
// is compiled.
Convolution3DKernel convolution3DKernel(const Convolution3DGeometry& g, const ConvolutionDevice& device,
                                        unsigned elementSize) {
    const uint32_t n = g.dst.len;
    if (n == 0)
        refuse("a destination without elements");
    // The group count is tested for zero first, as the modulo tests after it divide by it.
    // weight.w is output channels times input channels per group: 8 inputs, 12 outputs and 4
    // groups need 12 x 2 = 24. A source axis of size 0 is refused because the shader clamps its
    // reads to size - 1.
    if (g.group == 0 || g.inputChannels % g.group != 0 || g.outputChannels % g.group != 0 ||
        uint64_t(g.dst.w) != uint64_t(g.batch) * g.outputChannels ||
        uint64_t(g.src.w) != uint64_t(g.batch) * g.inputChannels ||
        uint64_t(g.weight.w) != uint64_t(g.outputChannels) * (g.inputChannels / g.group) ||
        uint64_t(g.weight.x) * g.weight.y * g.weight.z == 0 || uint64_t(g.src.x) * g.src.y * g.src.z == 0)
        refuse("the tensors' shapes do not fit the channel and group counts");
    // The shader holds these as signed int, since window positions go negative inside the padding,
    // so larger values would not fit.
    for (int i = 0; i < 3; ++i)
        if (g.strides[i] > 0x7fffffffu || g.dilations[i] > 0x7fffffffu || g.padsBegin[i] > 0x7fffffffu)
            refuse("a stride, dilation or pad out of range");
    // The count is capped at the device's limit. Size times count can then fall below n and the
    // invocations have to loop, which is why the text receives both $N$ and that product.
    const WorkDispatch launch = launchFor(n, device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupCount[0], 0);
    Convolution3DKernel k;
    k.workGroupSize = static_cast<uint32_t>(launch.size);
    k.groupCount = static_cast<uint32_t>(launch.count);
    k.text = conv3d_kernel;
    std::string& text = k.text;
    fillMacro(text, "$N$", n);
    fillMacro(text, "$GLOBAL_SIZE$", launch.size * launch.count);
    fillMacro(text, "$WORK_GROUP_SIZE$", launch.size);
    fillMacro(text, "$DST_X$", g.dst.x);
    fillMacro(text, "$DST_Y$", g.dst.y);
    fillMacro(text, "$DST_Z$", g.dst.z);
    fillMacro(text, "$SRC_X$", g.src.x);
    fillMacro(text, "$SRC_Y$", g.src.y);
    fillMacro(text, "$SRC_Z$", g.src.z);
    fillMacro(text, "$FILTER_X$", g.weight.x);
    fillMacro(text, "$FILTER_Y$", g.weight.y);
    fillMacro(text, "$FILTER_Z$", g.weight.z);
    replaceMacro(text, "$HAS_BIAS$", g.hasBias ? "1" : "0");
    fillMacro(text, "$CONV3D_FN$", g.outputChannels);
    fillMacro(text, "$CONV3D_C$", g.inputChannels);
    // The geometry lists its axes as z, y, x, so the X macros take index 2 and the Z macros index
    // 0. A mix-up would stay hidden in layers with equal values on the three axes.
    fillMacro(text, "$PADDING_START_X$", g.padsBegin[2]);
    fillMacro(text, "$PADDING_START_Y$", g.padsBegin[1]);
    fillMacro(text, "$PADDING_START_Z$", g.padsBegin[0]);
    fillMacro(text, "$STRIDE_X$", g.strides[2]);
    fillMacro(text, "$STRIDE_Y$", g.strides[1]);
    fillMacro(text, "$STRIDE_Z$", g.strides[0]);
    fillMacro(text, "$DILATION_X$", g.dilations[2]);
    fillMacro(text, "$DILATION_Y$", g.dilations[1]);
    fillMacro(text, "$DILATION_Z$", g.dilations[0]);
    fillMacro(text, "$GROUP$", g.group);
    // Half storage accumulates in half precision, except on Qualcomm.
    replaceMacro(text, "$ACC_TYPE$",
                 elementSize == 4 || device.vendorID == VENDOR_ID_QUALCOMM ? "float" : "float16_t");
    return k;
}

// The output length comes from dst's own shape, so the unnamed parameter after padBegin is
// ignored. The handle is registered last, once the checks have passed and its references are set.
template <class T>
HandleRef VulkanModule<T>::createConvolution1DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                                     unsigned padBegin, unsigned, unsigned stride, unsigned dilation,
                                                     unsigned group, ArgsRef activation) {
    ConvolutionTensors<T> t;
    t.dst = lockMemory(dst);
    t.src = lockMemory(src);
    t.weight = lockMemory(weight);
    t.bias = optionalMemory(*this, bias);
    const _DnnShape out = t.dst->getMemoryShape(), in = t.src->getMemoryShape(), w = t.weight->getMemoryShape();
    // lengthGeometry reads x, y and z as length, channels and batch. That reading holds for rank
    // 3; a fourth axis would be dropped without notice.
    if (out.dim != 3 || in.dim != 3 || w.dim != 3)
        refuse("a 1-D convolution over tensors not of rank 3");
    t.geometry = lengthGeometry(out, in, w, padBegin, stride, dilation, group);
    checkConvolutionGeometry(t.geometry);
    checkBias(t.bias, out.y);
    const ConvolutionDevice device = ConvolutionDevice::of(context);
    std::shared_ptr<ConvolutionHandle<T>> handle;
    if (chooseConvolution1D(out, w, device) == ConvolutionKind::Im2col) {
        // The plan's refusal comes at creation, so that the layer runs on the CPU.
        planIm2col1D(out, w, group, device, sizeof(T));
        handle = std::make_shared<IM2COL1DHandle<T>>(context, activation, padBegin, stride, dilation, group);
    } else {
        // The single-shader builder takes its parameters as arrays, here with one entry for the
        // one spatial axis. It is given the rank-3 tensors themselves, not the geometry of height
        // 1.
        const uint32_t pads[1] = {padBegin}, strides[1] = {stride}, dilations[1] = {dilation};
        handle = create_im2col_single_kernel_handle(*this, t.dst, t.src, t.weight, t.bias, pads, strides, dilations,
                                                    group, activation);
    }
    handle->memoryRefs = {dst, src, weight, bias};
    return addHandle(handle, t.dst);
}

template <class T>
bool VulkanModule<T>::canExecuteConvolution1D(Spec dst, Spec src, Spec weight, Spec bias, unsigned, unsigned,
                                              unsigned, unsigned, unsigned, ArgsRef) {
    return !isBufferLargerThanMaxStorageBufferRange(
        std::list<unsigned>{dst.shape.len, src.shape.len, weight.shape.len, bias.empty ? 0u : bias.shape.len});
}

// Batch and channel counts are parameters because the shapes fold them into w, where 16 may mean 2
// x 8 or 4 x 4. convolution3DKernel tests them against the shapes before a pipeline is built. The
// unnamed array after padsBegin is ignored, as dst already fixes the output size.
template <class T>
HandleRef VulkanModule<T>::createConvolution3DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                                     unsigned batch, unsigned inputChannels,
                                                     unsigned outputChannels, const unsigned* padsBegin,
                                                     const unsigned*, unsigned* strides, unsigned* dilations,
                                                     unsigned group, ArgsRef activation) {
    ConvolutionTensors<T> t;
    t.dst = lockMemory(dst);
    t.src = lockMemory(src);
    t.weight = lockMemory(weight);
    t.bias = optionalMemory(*this, bias);
    Convolution3DGeometry g;
    g.dst = t.dst->getMemoryShape();
    g.src = t.src->getMemoryShape();
    g.weight = t.weight->getMemoryShape();
    g.batch = batch;
    g.inputChannels = inputChannels;
    g.outputChannels = outputChannels;
    for (int i = 0; i < 3; ++i) {
        g.padsBegin[i] = padsBegin[i];
        g.strides[i] = strides[i];
        g.dilations[i] = dilations[i];
    }
    g.group = group;
    // Taken from the locked memory, so that the shader text and the tensors in t agree on whether
    // there is a bias.
    g.hasBias = t.bias != nullptr;
    const Convolution3DKernel kernel = convolution3DKernel(g, ConvolutionDevice::of(context), sizeof(T));
    checkBias(t.bias, outputChannels);
    const uint32_t groups[3] = {kernel.groupCount, 1, 1};
    // The lambda gives the activation wrapper the batch and channel counts, which an activation
    // that depends on position needs to tell the two parts of w apart. It captures by reference
    // and so must be called before this method returns.
    std::shared_ptr<ConvolutionHandle<T>> handle = buildSinglePassConvolution<T>(
        *this, ConvolutionKind::Direct3D, kernel.text, false, false, t, activation, groups,
        [&](ActivationShaderWrapper<T>& wrapper) { wrapper.switch_to_3d_conv(batch, outputChannels); });
    handle->memoryRefs = {dst, src, weight, bias};
    return addHandle(handle, t.dst);
}

template <class T>
bool VulkanModule<T>::canExecuteConvolution3D(Spec dst, Spec src, Spec weight, Spec bias, unsigned, unsigned,
                                              unsigned, const unsigned*, const unsigned*, unsigned*, unsigned*,
                                              unsigned, ArgsRef) {
    return !isBufferLargerThanMaxStorageBufferRange(
        std::list<unsigned>{dst.shape.len, src.shape.len, weight.shape.len, bias.empty ? 0u : bias.shape.len});
}

// The members are defined in a source file, so other files link to them through these explicit
// instantiations. A changed signature has to be changed here as well, and a new element type needs
// its own line below.
#define TOVRA_CONVOLUTION_ND_TYPES(T)                                                                                \
    template class IM2COL1DHandle<T>;                                                                                \
    template HandleRef VulkanModule<T>::createConvolution1DHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,        \
                                                                  unsigned, unsigned, unsigned, unsigned, unsigned,  \
                                                                  ArgsRef);                                          \
    template bool VulkanModule<T>::canExecuteConvolution1D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,     \
                                                           unsigned, unsigned, ArgsRef);                             \
    template HandleRef VulkanModule<T>::createConvolution3DHandle(                                                   \
        MemoryRef, MemoryRef, MemoryRef, MemoryRef, unsigned, unsigned, unsigned, const unsigned*, const unsigned*,  \
        unsigned*, unsigned*, unsigned, ArgsRef);                                                                    \
    template bool VulkanModule<T>::canExecuteConvolution3D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,     \
                                                           const unsigned*, const unsigned*, unsigned*, unsigned*,   \
                                                           unsigned, ArgsRef);

// unsigned short stands for 16-bit float storage; its size of 2 selects the half-precision sum in
// convolution3DKernel.
TOVRA_CONVOLUTION_ND_TYPES(float)
TOVRA_CONVOLUTION_ND_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
