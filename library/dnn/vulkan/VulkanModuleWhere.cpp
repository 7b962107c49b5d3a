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

const std::string where_kernel = layerKernel(
    "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"
    "layout(std430, binding = 1) readonly buffer Cond\n{\n    $FLOAT$ data[];\n} cond;\n"
    "layout(std430, binding = 2) readonly buffer X\n{\n    $FLOAT$ data[];\n} x;\n"
    "layout(std430, binding = 3) readonly buffer Y\n{\n    $FLOAT$ data[];\n} y;\n",
    "",
    "        uint ox = tid % $DST_X$u;\n"
    "        uint oy = (tid / $DST_X$u) % $DST_Y$u;\n"
    "        uint oz = ((tid / $DST_X$u) / $DST_Y$u) % $DST_Z$u;\n"
    "        uint ow = ((tid / $DST_X$u) / $DST_Y$u) / $DST_Z$u;\n"
    "        uint cond_idx = ow * $COND_STRIDE_W$u + oz * $COND_STRIDE_Z$u + oy * $COND_STRIDE_Y$u"
    " + ox * $COND_STRIDE_X$u;\n"
    "        if (cond.data[cond_idx] > $FLOAT$(0.5f))\n"
    "            dst.data[tid] = x.data[ow * $X_STRIDE_W$u + oz * $X_STRIDE_Z$u + oy * $X_STRIDE_Y$u"
    " + ox * $X_STRIDE_X$u];\n"
    "        else\n"
    "            dst.data[tid] = y.data[ow * $Y_STRIDE_W$u + oz * $Y_STRIDE_Z$u + oy * $Y_STRIDE_Y$u"
    " + ox * $Y_STRIDE_X$u];\n");

// Dense strides of the tensor's own extents, 0 on each axis of extent 1.
void fillStrides(std::string& text, const std::string& name, const _DnnShape& s) {
    const uint32_t extents[4] = {s.x, s.y, s.z, s.w};
    const char* axes[4] = {"X", "Y", "Z", "W"};
    uint32_t dense = 1;
    for (int a = 0; a < 4; ++a) {
        replaceMacro(text, "$" + name + "_STRIDE_" + axes[a] + "$", std::to_string(extents[a] == 1 ? 0 : dense));
        dense *= extents[a];
    }
}

}  // namespace

template <class T>
HandleRef VulkanModule<T>::createWhereHandle(MemoryRef dst, MemoryRef condition, MemoryRef x, MemoryRef y) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    std::shared_ptr<VulkanMemory<T>> c = lockMemory(condition), a = lockMemory(x), b = lockMemory(y);
    const _DnnShape& d = out->getMemoryShape();
    if (out->getMemoryLength() == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer("Where", "Vulkan where of a destination without elements");
    std::string text = where_kernel;
    replaceMacro(text, "$DST_X$", std::to_string(d.x));
    replaceMacro(text, "$DST_Y$", std::to_string(d.y));
    replaceMacro(text, "$DST_Z$", std::to_string(d.z));
    fillStrides(text, "COND", c->getMemoryShape());
    fillStrides(text, "X", a->getMemoryShape());
    fillStrides(text, "Y", b->getMemoryShape());
    return recordSinglePass(*this, text, static_cast<uint32_t>(out->getMemoryLength()), out, false, {c, a, b},
                            {dst, condition, x, y}, "library/dnn/vulkan/VulkanModuleWhere", 111);
}

template <class T>
void VulkanModule<T>::where(HandleRef handle) {
    runHandle(handle);
}

template <class T>
bool VulkanModule<T>::canExecuteWhere(Spec dst, Spec, Spec, Spec) {
    return dst.shape.len != 0 && !isBufferLargerThanMaxStorageBufferRange(std::list<unsigned>{dst.shape.len});
}

template HandleRef VulkanModule<float>::createWhereHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef);
template HandleRef VulkanModule<unsigned short>::createWhereHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef);
template void VulkanModule<float>::where(HandleRef);
template void VulkanModule<unsigned short>::where(HandleRef);
template bool VulkanModule<float>::canExecuteWhere(Spec, Spec, Spec, Spec);
template bool VulkanModule<unsigned short>::canExecuteWhere(Spec, Spec, Spec, Spec);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
