/*
 * Resizes a tensor of up to four axes by nearest or linear sampling in a compute shader.
 * createResizeHandle checks the modes, sizes and scales, then takes either the fixed nearest text
 * or a linear text that linearBody writes for just the axes whose size changes. The remaining
 * macros are filled with the sizes and the launch, and one pass over destination, source and
 * scales is recorded for resize to run. The scale factors are read by the shader from their
 * buffer, while the sizes and modes are compiled into the text.
 */
#include <algorithm>
#include <list>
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

const char* const LAYER = "Resize Layer";

// The scales are stored in the layer's storage type too, so the kernels convert them with float()
// before any position is computed.
const char* const resize_buffers =
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n"
    "layout(std430, binding = 2) readonly buffer Scales\n{\n    $FLOAT$ data[];\n} scales;\n";

// Asymmetric coordinates d / s with the Upsample, floor or ceil rounding, in
// 32-bit float whatever the storage type, converted and then clamped into the
// axis (the last index of an axis past 2^24 has no float of its own).
const std::string resize_kernel_nearest = layerKernel(
    resize_buffers,
    "uint calc_spos(uint dpos, float scale, uint size)\n{\n"
    "    float r = 1.0 / scale;\n"
    "    float t = float(dpos) * r;\n"
    "#if $UP_FLOOR_DOWN_CEIL$\n"
    "    if (scale < 1.0) {\n        t = ceil(t);\n        DOWN_CORRECTION\n    }\n"
    "    else if (scale > 1.0) {\n        t = floor(t);\n        UP_CORRECTION\n    }\n"
    "#elif $CEIL$\n"
    "    t = ceil(t);\n    DOWN_CORRECTION\n"
    "#elif $FLOOR$\n"
    "    t = floor(t);\n    UP_CORRECTION\n"
    "#endif\n"
    "    if (!(t >= 0.0))\n        t = 0.0;\n"
    "    return min(uint(t), size - 1u);\n}\n",
    "#if $SCALES_SHAPE$ == 1\n"
    "        uint x = tid;\n"
    "        uint sx = calc_spos(x, float(scales.data[0]), $SRC_X$u);\n"
    "        dst.data[tid] = src.data[sx];\n"
    "#else\n"
    "        uint x = tid % $DST_X$u;\n"
    "#if $SCALES_SHAPE$ == 2\n"
    "        uint y = tid / $DST_X$u;\n"
    "#else\n"
    "        uint y = (tid / $DST_X$u) % $DST_Y$u;\n"
    "#endif\n"
    "        uint sx = calc_spos(x, float(scales.data[$SCALES_SHAPE$ - 1]), $SRC_X$u);\n"
    "        uint sy = calc_spos(y, float(scales.data[$SCALES_SHAPE$ - 2]), $SRC_Y$u);\n"
    "#if $SCALES_SHAPE$ == 2\n"
    "        dst.data[tid] = src.data[sy * $SRC_X$u + sx];\n"
    "#elif $SCALES_SHAPE$ == 3\n"
    "        uint z = (tid / $DST_X$u) / $DST_Y$u;\n"
    "        uint sz = calc_spos(z, float(scales.data[0]), $SRC_Z$u);\n"
    "        dst.data[tid] = src.data[(sz * $SRC_Y$u + sy) * $SRC_X$u + sx];\n"
    "#else\n"
    "        uint z = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
    "        uint w = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
    "        uint sz = calc_spos(z, float(scales.data[1]), $SRC_Z$u);\n"
    "        uint sw = calc_spos(w, float(scales.data[0]), $SRC_W$u);\n"
    "        dst.data[tid] = src.data[((sw * $SRC_Z$u + sz) * $SRC_Y$u + sy) * $SRC_X$u + sx];\n"
    "#endif\n"
    "#endif\n");

// The source position of destination position pos on an axis of x_size
// source and y_size destination elements; align_corners onto one element
// reads position 0.
const char* const linear_positions =
    "#define $TRANS_MODE$\n"
    "#if defined(HALF_PIXEL)\n"
    "#define GET_POS(scale, pos, x_size, y_size) ((float(pos) + 0.5) / (scale) - 0.5)\n"
    "#elif defined(PYTORCH_HALF_PIXEL)\n"
    "#define GET_POS(scale, pos, x_size, y_size) ((y_size) > 1u ? (float(pos) + 0.5) / (scale) - 0.5 : 0.0)\n"
    "#elif defined(ALIGN_CORNERS)\n"
    "#define GET_POS(scale, pos, x_size, y_size) "
    "((y_size) > 1u ? float(pos) * float((x_size) - 1u) / float((y_size) - 1u) : 0.0)\n"
    "#elif defined(ASYNMMETRIC)\n"
    "#define GET_POS(scale, pos, x_size, y_size) (float(pos) / (scale))\n"
    "#elif defined(TF_HALF_PIXEL_FOR_NN)\n"
    "#define GET_POS(scale, pos, x_size, y_size) ((float(pos) + 0.5) / (scale))\n"
    "#endif\n"
    "#define DST_X $DST_X$u\n#define DST_Y $DST_Y$u\n#define DST_Z $DST_Z$u\n#define DST_W $DST_W$u\n"
    "#define SRC_X $SRC_X$u\n#define SRC_Y $SRC_Y$u\n#define SRC_Z $SRC_Z$u\n#define SRC_W $SRC_W$u\n"
    // Taps of one axis; the position is clamped into the axis (NaN to 0).
    "void taps(float p, uint size, out uint prev, out uint next, out float r0, out float r1)\n{\n"
    "    float c = p >= 0.0 ? min(p, float(size - 1u)) : 0.0;\n"
    "    prev = min(uint(floor(c)), size - 1u);\n"
    "    next = min(prev + 1u, size - 1u);\n"
    "    r1 = c - float(prev);\n"
    "    r0 = 1.0 - r1;\n}\n";

// Indexed by transformMode, so the order must follow its values 0 to 4. The chosen word lands in a
// #define at the head of linear_positions and selects the GET_POS branch of the same spelling; a
// word without a branch would leave GET_POS undefined.
const char* const transform_words[] = {"HALF_PIXEL", "PYTORCH_HALF_PIXEL", "ALIGN_CORNERS", "ASYNMMETRIC",
                                       "TF_HALF_PIXEL_FOR_NN"};

// The linear kernel's body for the axes that change (x first); 2^k taps in
// counting order with x as the lowest bit, weights multiplied w, z, y, x.
std::string linearBody(const bool interpolated[4], unsigned scalesLength) {
    const char* axis[4] = {"x", "y", "z", "w"};
    const char* dstLen[4] = {"DST_X", "DST_Y", "DST_Z", "DST_W"};
    const char* srcLen[4] = {"SRC_X", "SRC_Y", "SRC_Z", "SRC_W"};
    // The flat index is taken apart with x running fastest, the same layout in which the source
    // offset is put together below.
    std::string text =
        "        uint x = tid % DST_X;\n"
        "        uint y = (tid / DST_X) % DST_Y;\n"
        "        uint z = DST_Z != 1u ? (tid / (DST_X * DST_Y)) % DST_Z : 0u;\n"
        "        uint w = DST_W != 1u ? (tid / (DST_X * DST_Y * DST_Z)) % DST_W : 0u;\n";
    // The place of an axis in this list is also its bit in the tap mask, so the list has to be
    // complete before the taps are written.
    std::vector<int> moving;
    for (int a = 0; a < 4; ++a) {
        const std::string v = axis[a];
        if (!interpolated[a]) {
            // An axis of unchanged size is read at its own coordinate and gets no weight, which
            // halves the number of taps for each such axis.
            text += "        uint " + v + "0 = " + v + ";\n";
            continue;
        }
        moving.push_back(a);
        text += "        uint " + v + "0, " + v + "1;\n        float " + v + "r0, " + v + "r1;\n";
        // Scales are stored outermost axis first, so axis a finds its factor at scalesLength - 1 -
        // a: with four scales x reads entry 3 and w entry 0, with two y reads entry 0. The
        // subtraction is unsigned and needs a below scalesLength, which createResizeHandle has
        // checked for every axis that changes.
        text += "        taps(GET_POS(float(scales.data[" + std::to_string(scalesLength - 1 - a) + "]), " + v + ", " +
                srcLen[a] + ", " + dstLen[a] + "), " + srcLen[a] + ", " + v + "0, " + v + "1, " + v + "r0, " + v +
                "r1);\n";
    }
    text += "        float sum = 0.0;\n";
    // Each changing axis doubles the taps, so x and y together give 4. With no changing axis there
    // is one tap of weight 1.0, and the kernel becomes a copy.
    const unsigned taps = 1u << moving.size();
    for (unsigned mask = 0; mask < taps; ++mask) {
        std::string pick[4], weight;
        for (int a = 0; a < 4; ++a)
            pick[a] = std::string(axis[a]) + "0";
        // A set bit picks the upper neighbour of its axis, a clear one the lower. With x and y
        // changing, mask 2 reads x0 and y1 and is weighted yr1 * xr0; weight and index must take
        // the same bit or a neighbour would get the other one's share.
        for (size_t b = 0; b < moving.size(); ++b)
            pick[moving[b]] = std::string(axis[moving[b]]) + ((mask >> b) & 1u ? "1" : "0");
        for (int a = 3; a >= 0; --a) {
            const auto at = std::find(moving.begin(), moving.end(), a);
            if (at == moving.end())
                continue;
            const bool next = (mask >> (at - moving.begin())) & 1u;
            weight += (weight.empty() ? "" : " * ") + std::string(axis[a]) + (next ? "r1" : "r0");
        }
        if (weight.empty())
            weight = "1.0";
        text += "        sum += " + weight + " * float(src.data[" + pick[3] + " * (SRC_Z * SRC_Y * SRC_X) + " + pick[2] +
                " * (SRC_Y * SRC_X) + " + pick[1] + " * SRC_X + " + pick[0] + "]);\n";
    }
    text += "        dst.data[tid] = $FLOAT$(sum);\n";
    return text;
}

// Holds the same mode rules that createResizeHandle enforces by throwing, so a change to one has
// to be made in the other. Nearest sampling accepts transform 3 alone, the plain quotient of
// position and scale.
bool supported(DnnResizeMode mode, DnnResizeNearesetMode nearest, DnnResizeTransformMode transform) {
    if (mode == 1)
        return transform <= 4;
    return mode == 0 && (nearest == 0 || nearest == 3 || nearest == 4) && transform == 3;
}

}  // namespace

// Modes are checked before the scales memory is locked, so an unsupported mode is reported ahead
// of a problem with the scales. Every check that throws for a bad request comes before the
// recording starts.
template <class T>
HandleRef VulkanModule<T>::createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode,
                                              DnnResizeNearesetMode nearestMode,
                                              DnnResizeTransformMode transformMode) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src);
    if (mode == 0) {
        if (nearestMode != 0 && nearestMode != 3 && nearestMode != 4)
            throw TovraUnsupportDnnLayer(LAYER, "Unsupported nearest_mode was passed");
        if (transformMode != 3)
            throw TovraUnsupportDnnLayer(LAYER, "Unsupported transform_mode was passed.");
    } else if (mode != 1) {
        throw TovraUnsupportDnnLayer(LAYER, "Unsupported mode was passed");
    } else if (transformMode > 4) {
        throw TovraUnsupportDnnLayer(LAYER, "Unsupported transform_mode was passed.");
    }
    std::shared_ptr<VulkanMemory<T>> factors = lockMemory(scales);
    const _DnnShape& d = out->getMemoryShape();
    const _DnnShape& s = in->getMemoryShape();
    const uint64_t n = static_cast<uint32_t>(out->getMemoryLength());
    const unsigned S = factors->getMemoryShape().x;
    if (n == 0 || in->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan resize of a tensor without elements");
    // The scales must form a plain row: a 2 by 2 tensor has x = 2 but length 4 and is refused. The
    // upper limit is the number of axes.
    if (S < 1 || S > 4 || static_cast<uint32_t>(factors->getMemoryLength()) != S)
        throw TovraUnsupportDnnLayer(LAYER, "Vulkan resize with other than one to four scales");
    const uint32_t de[4] = {d.x, d.y, d.z, d.w}, se[4] = {s.x, s.y, s.z, s.w};
    bool interpolated[4];
    for (unsigned a = 0; a < 4; ++a) {
        // Whether an axis is interpolated depends on the sizes and not on its scale, so in linear
        // mode the factor of an axis with equal sizes is never read. An axis that changes must
        // have a factor: with two scales, z going from 3 to 6 is refused.
        interpolated[a] = de[a] != se[a];
        if (interpolated[a] && a >= S)
            throw TovraUnsupportDnnLayer(LAYER, "Vulkan resize of an axis without a scale");
    }

    std::string text;
    if (mode == 1) {
        // With HALF_PIXEL, 2 source and 4 destination elements and scale 2, position 1 maps to 1.5
        // / 2 - 0.5 = 0.25 and mixes elements 0 and 1 by 0.75 and 0.25. Position 3 maps to 1.25,
        // is clamped to 1 and reads element 1 with full weight, so no tap leaves the source.
        text = layerKernel(resize_buffers, linear_positions, linearBody(interpolated, S));
        replaceMacro(text, "$TRANS_MODE$", transform_words[transformMode]);
    } else {
        // The nearest kernel clamps after rounding, because rounding up can pass the end: with 4
        // source elements, scale 2 and ceil, position 7 gives 3.5, then 4, and is clamped to 3.
        text = resize_kernel_nearest;
        const bool amd = context.properties.properties.vendorID == 0x1002;
        // Multiplying by a rounded reciprocal can push an exact quotient just over an integer, and
        // ceil then lands one too high. For position 3 and scale 0.5 a result of 7 is tested as (7
        // - 1) * 0.5 >= 3 and goes back to 6. Other vendors get an empty text here.
        replaceMacro(text, "DOWN_CORRECTION",
                     amd ? "if ((t - 1.0) * scale >= float(dpos))\n            t = t - 1.0;" : "");
        // The mirror case for floor: position 9 at scale 3 may come out just below 3 and be cut to
        // 2; since (2 + 1) * 3 <= 9 it is raised to 3.
        replaceMacro(text, "UP_CORRECTION",
                     amd ? "if ((t + 1.0) * scale <= float(dpos))\n            t = t + 1.0;" : "");
    }
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    // The group size is held to 64 even where the device allows more, and to the device's limit
    // where that is smaller.
    const WorkDispatch launch =
        launchFor(n, std::min<uint64_t>(limits.maxComputeWorkGroupSize[0], 64), limits.maxComputeWorkGroupCount[0],
                  context.properties.properties.vendorID);
    fillLaunchMacros(text, n, launch);
    const char* names[4] = {"X", "Y", "Z", "W"};
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$DST_") + names[a] + "$", std::to_string(de[a]));
    for (int a = 0; a < 4; ++a)
        replaceMacro(text, std::string("$SRC_") + names[a] + "$", std::to_string(se[a]));
    replaceMacro(text, "$SCALES_SHAPE$", std::to_string(S));
    // At most one of these three switches is 1. Nearest mode 0 rounds down when enlarging and up
    // when shrinking, and a scale of exactly 1 needs no rounding.
    replaceMacro(text, "$UP_FLOOR_DOWN_CEIL$", nearestMode == 0 ? "1" : "0");
    replaceMacro(text, "$FLOOR$", nearestMode == 3 ? "1" : "0");
    replaceMacro(text, "$CEIL$", nearestMode == 4 ? "1" : "0");

    LayerRecording<T> recording(*this);
    recording.pass(buildShader<T, T>("Resize", context, text), 3);
    const auto whole = [](const VulkanMemory<T>& m) {
        return static_cast<VkDeviceSize>(static_cast<uint32_t>(m.getMemoryLength())) * sizeof(T);
    };
    // The binding numbers repeat those in resize_buffers, and the pass above is opened for three
    // buffers to match.
    recording.bind(0, recording.write(*out), 0, whole(*out));
    recording.bind(1, recording.read(*in), 0, whole(*in));
    recording.bind(2, recording.read(*factors), 0, whole(*factors));
    recording.dispatch(static_cast<uint32_t>(launch.count));
    return recording.finish("library/dnn/vulkan/VulkanModuleResize", 147, out, {dst, src, scales});
}

template <class T>
void VulkanModule<T>::resize(HandleRef handle) {
    runHandle(handle);
}

// The scales' Spec is not looked at, so a wrong number of scales, or a changed axis without one,
// shows up only as an exception from createResizeHandle.
template <class T>
bool VulkanModule<T>::canExecuteResize(Spec dst, Spec src, Spec, DnnResizeMode mode,
                                       DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) {
    if (dst.shape.len == 0 || src.shape.len == 0 || !supported(mode, nearestMode, transformMode))
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len, src.shape.len});
}

// Needed because the member definitions live in this .cpp; a further storage type would need its
// own line below.
#define TOVRA_RESIZE_TYPES(T)                                                                                       \
    template HandleRef VulkanModule<T>::createResizeHandle(MemoryRef, MemoryRef, MemoryRef, DnnResizeMode,          \
                                                           DnnResizeNearesetMode, DnnResizeTransformMode);          \
    template void VulkanModule<T>::resize(HandleRef);                                                               \
    template bool VulkanModule<T>::canExecuteResize(Spec, Spec, Spec, DnnResizeMode, DnnResizeNearesetMode,         \
                                                    DnnResizeTransformMode);

TOVRA_RESIZE_TYPES(float)
TOVRA_RESIZE_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
