/*
 * Pads a tensor of up to four axes with a constant, by reflection or by repeating the edge, in one
 * Vulkan compute pass. Three shader templates share the buffer declarations, the coordinate step
 * and the final read, and differ in how they settle a coordinate that falls outside the source.
 * createPadHandle picks one, fills in the extents and the number of padded axes, and records it
 * for one invocation per destination element; pad runs the handle. canExecutePad tests the same
 * mode, emptiness and half-precision conditions beforehand, without throwing.
 */
#include <list>
#include <memory>
#include <string>
#include <type_traits>

#include "dnn/vulkan/VulkanMemory.h"
#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// The pad amounts are read from a buffer while the shader runs; only their count is fixed in the
// text. They are stored in the tensors' own element type, which is why half precision limits the
// axis lengths further down.
const char* const pad_buffers =
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Src\n{\n    $FLOAT$ data[];\n} src;\n"
    "layout(std430, binding = 2) readonly buffer Pads\n{\n    $FLOAT$ data[];\n} pads;\n";

// The begin amount of entry i, truncated toward zero.
const char* const pad_utilities = "int pad_amount(int i)\n{\n    return int(float(pads.data[i]));\n}\n";

// Signed source coordinates ix, iy, iz, iw: the destination's less the
// begin amount on each axis the pads cover.
const char* const pad_coordinates =
    "        uint ox = tid % $DST_X$u;\n"
    "        uint oy = (tid / $DST_X$u) % $DST_Y$u;\n"
    "        uint oz = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
    "        uint ow = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
    "#if $PADS_DIM$ >= 1\n        int ix = int(ox) - pad_amount($PADS_DIM$ - 1);\n"
    "#else\n        int ix = int(ox);\n#endif\n"
    "#if $PADS_DIM$ >= 2\n        int iy = int(oy) - pad_amount($PADS_DIM$ - 2);\n"
    "#else\n        int iy = int(oy);\n#endif\n"
    "#if $PADS_DIM$ >= 3\n        int iz = int(oz) - pad_amount($PADS_DIM$ - 3);\n"
    "#else\n        int iz = int(oz);\n#endif\n"
    "#if $PADS_DIM$ >= 4\n        int iw = int(ow) - pad_amount($PADS_DIM$ - 4);\n"
    "#else\n        int iw = int(ow);\n#endif\n";

// x runs fastest and w slowest. The read has no bounds check, so the text placed before it must
// have brought all four coordinates inside the source.
const char* const pad_read =
    "        dst.data[tid] = src.data[((iw * $SRC_Z$ + iz) * $SRC_Y$ + iy) * $SRC_X$ + ix];\n";

// With 3 source elements along x, a begin amount of 2 and 7 destination elements, ox 0 and 1 give
// ix -2 and -1 and take the fill, ox 2 to 4 copy elements 0 to 2, and ox 5 and 6 take the fill
// again. The end amounts are not read: the destination extent implies them. A negative begin
// amount crops, since -1 makes ox 0 read element 1.
const std::string pad_fixed_kernel = layerKernel(
    std::string(pad_buffers) + "layout(std430, binding = 3) readonly buffer C_Val\n{\n    $FLOAT$ data[];\n} c_val;\n",
    pad_utilities,
    std::string(pad_coordinates) +
        "        if (ix < 0 || ix >= $SRC_X$ || iy < 0 || iy >= $SRC_Y$ || iz < 0 || iz >= $SRC_Z$ || iw < 0 ||"
        " iw >= $SRC_W$)\n"
        "            dst.data[tid] = c_val.data[0];\n"
        "        else\n    " +
        pad_read);

// A mirror about the first and last element with period 2m; the magnitude
// is taken unsigned, so every integer lands inside the source.
const std::string pad_reflect_kernel = layerKernel(
    pad_buffers,
    std::string(pad_utilities) +
        "int reflect_index(int i, int extent)\n{\n"
        "    if (i >= 0 && i < extent)\n        return i;\n"
        "    uint m = uint(extent - 1);\n"
        "    uint a = i < 0 ? uint(-(i + 1)) + 1u : uint(i);\n"
        "    uint q = a / m;\n    uint r = a % m;\n"
        "    return int((q & 1u) == 0u ? r : m - r);\n}\n",
    std::string(pad_coordinates) +
        "#if $SRC_X$ > 1\n        ix = reflect_index(ix, $SRC_X$);\n#else\n        ix = 0;\n#endif\n"
        "#if $SRC_Y$ > 1\n        iy = reflect_index(iy, $SRC_Y$);\n#else\n        iy = 0;\n#endif\n"
        "#if $SRC_Z$ > 1\n        iz = reflect_index(iz, $SRC_Z$);\n#else\n        iz = 0;\n#endif\n"
        "#if $SRC_W$ > 1\n        iw = reflect_index(iw, $SRC_W$);\n#else\n        iw = 0;\n#endif\n" +
        pad_read);

// With 3 source elements, coordinate -2 is clamped to 0 and coordinate 4 to 2. An empty axis would
// clamp to -1, which createPadHandle rules out by refusing empty tensors.
const std::string pad_edge_kernel = layerKernel(
    pad_buffers, pad_utilities,
    std::string(pad_coordinates) +
        "        ix = min(max(0, ix), $SRC_X$ - 1);\n"
        "        iy = min(max(0, iy), $SRC_Y$ - 1);\n"
        "        iz = min(max(0, iz), $SRC_Z$ - 1);\n"
        "        iw = min(max(0, iw), $SRC_W$ - 1);\n" +
        pad_read);

// Half amounts are exact integers up to 2048 only.
bool halfAmountsFit(const _DnnShape& dst, const _DnnShape& src, unsigned padsLength) {
    // Half the entries are begin amounts, the last of them for x, so the covered axes come first
    // in the order x, y, z, w. Four entries cover x and y and leave z and w free to exceed 2048.
    const int covered = static_cast<int>(padsLength) / 2;
    const uint32_t d[4] = {dst.x, dst.y, dst.z, dst.w}, s[4] = {src.x, src.y, src.z, src.w};
    for (int k = 0; k < 4 && k < covered; ++k)
        if (d[k] > 2048 || s[k] > 2048)
            return false;
    return true;
}

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createPadHandle(MemoryRef dst, MemoryRef src, MemoryRef pads, MemoryRef constantValue,
                                           int mode) {
    using Util::Exceptions::TovraUnsupportDnnLayer;
    if (mode < 0 || mode > 2)
        throw TovraUnsupportDnnLayer("Pad", "Vulkan pad in a mode other than constant, reflect and edge");
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst), in = lockMemory(src), amounts = lockMemory(pads);
    // The fill value is needed in constant mode only.
    std::shared_ptr<VulkanMemory<T>> fill = mode == 0 ? lockMemory(constantValue) : nullptr;
    const _DnnShape& d = out->getMemoryShape();
    const _DnnShape& s = in->getMemoryShape();
    if (out->getMemoryLength() == 0 || in->getMemoryLength() == 0)
        throw TovraUnsupportDnnLayer("Pad", "Vulkan pad of a tensor without elements");
    const unsigned padsLength = static_cast<unsigned>(amounts->getMemoryLength());
    if (std::is_same<T, unsigned short>::value && !halfAmountsFit(d, s, padsLength))
        throw TovraUnsupportDnnLayer("Pad", "Vulkan half-precision pad of an axis longer than 2048");
    // Works on a copy, so the replacements below leave the shared template intact for the next
    // handle.
    std::string text = mode == 0 ? pad_fixed_kernel : mode == 1 ? pad_reflect_kernel : pad_edge_kernel;
    fillShapeMacros(text, d, s);
    replaceMacro(text, "$SRC_W$", std::to_string(s.w));
    replaceMacro(text, "$PADS_DIM$", std::to_string(static_cast<int>(padsLength) / 2));
    // The order must follow bindings 1, 2 and 3 of the shader text; the fill exists in constant
    // mode only, whose template alone declares binding 3.
    std::vector<std::shared_ptr<VulkanMemory<T>>> sources{in, amounts};
    if (fill)
        sources.push_back(fill);
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, false, sources,
                            {dst, src, pads, constantValue}, "library/dnn/vulkan/VulkanModulePad", 111);
}

template <class T>
void VulkanModule<T>::pad(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecutePad(Spec dst, Spec src, Spec pads, Spec, int mode) {
    if (mode < 0 || mode > 2 || dst.shape.len == 0 || src.shape.len == 0)
        return false;
    if (std::is_same<T, unsigned short>::value && !halfAmountsFit(dst.shape, src.shape, pads.shape.len))
        return false;
    // The fill value's spec is left out of the test.
    return !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len, src.shape.len, pads.shape.len});
}

// The template bodies are visible in this file only, so both element types are instantiated here
// for callers elsewhere to link against.
template HandleRef VulkanModule<float>::createPadHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, int);
template HandleRef VulkanModule<unsigned short>::createPadHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef, int);
template void VulkanModule<float>::pad(HandleRef);
template void VulkanModule<unsigned short>::pad(HandleRef);
template bool VulkanModule<float>::canExecutePad(Spec, Spec, Spec, Spec, int);
template bool VulkanModule<unsigned short>::canExecutePad(Spec, Spec, Spec, Spec, int);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
