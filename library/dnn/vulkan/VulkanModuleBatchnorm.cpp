/*
 * Records batch normalisation as one compute pass that shifts and scales an element by the vector
 * entries of its channel. batchnorm_channels turns the channel axis into a divisor and a modulus,
 * fill_batchnorm_kernel writes them into the shader text, and createBatchnormalizationHandle
 * checks the lengths and hands text and tensors to recordSinglePass. The order of the source list
 * there has to follow the binding numbers in the shader. batchnormalization() then runs the
 * recorded handle.
 */
#include "dnn/vulkan/VulkanModuleBatchnorm.h"

#include <list>
#include <memory>
#include <vector>

#include "dnn/vulkan/VulkanModule.h"
#include "dnn/vulkan/vulkan_common.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

const char* const kLayer = "BatchNormalization";

// The vectors move up with BASE_BINDING_COUNT: in place, mean, scale and bias sit at 1, 2 and 3;
// with a separate source they sit at 2, 3 and 4.
const char* const batchnorm_buffers = R"(#define IS_INPLACE $IS_INPLACE$
#define HAS_BIAS $HAS_BIAS$
#if IS_INPLACE
layout(std430, binding = 0) buffer Dst { $FLOAT$ dst[]; };
#define BASE_BINDING_COUNT 1
#else
layout(std430, binding = 0) writeonly buffer Dst { $FLOAT$ dst[]; };
layout(std430, binding = 1) readonly buffer Src { $FLOAT$ src[]; };
#define BASE_BINDING_COUNT 2
#endif
layout(std430, binding = BASE_BINDING_COUNT) readonly buffer Mean { $FLOAT$ mean[]; };
layout(std430, binding = BASE_BINDING_COUNT + 1) readonly buffer Scale { $FLOAT$ scale[]; };
#if HAS_BIAS
layout(std430, binding = BASE_BINDING_COUNT + 2) readonly buffer Bias { $FLOAT$ bias[]; };
#endif
)";

// The element is read into v before dst[tid] is written, and an invocation touches no other
// element of dst, so running in place gives the same result. With a $C_SIZE$ of 0 the modulo is
// left out, which also avoids dividing by zero.
const char* const batchnorm_body = R"(#if $C_SIZE$ == 0
        uint c = tid / $D_SIZE$u;
#else
        uint c = (tid / $D_SIZE$u) % $C_SIZE$u;
#endif
#if IS_INPLACE
        $FLOAT$ v = dst[tid];
#else
        $FLOAT$ v = src[tid];
#endif
        $FLOAT$ r = (v - mean[c]) * scale[c];
#if HAS_BIAS
        r = r + bias[c];
#endif
        dst[tid] = r;
)";

}  // namespace

const std::string batchnormalization_kernel = layerKernel(batchnorm_buffers, "", batchnorm_body);

// For a 4 x 3 x 2 x 5 tensor the y axis gives {4, 3, 3}: flat index 17 has 17 / 4 = 4 and 4 % 3 =
// 1, so its y is 1.
bool batchnorm_channels(DnnAxis axis, const _DnnShape& s, BatchnormChannels& out) {
    switch (axis) {
    case DNN_AXIS_X: out = {1, s.x, s.x}; return true;
    case DNN_AXIS_Y: out = {s.x, s.y, s.y}; return true;
    case DNN_AXIS_Z: out = {s.x * s.y, s.z, s.z}; return true;
    // Nothing lies outside w, so the quotient is already the channel. The 0 means no modulo, while
    // the vectors still need s.w entries.
    case DNN_AXIS_W: out = {s.x * s.y * s.z, 0, s.w}; return true;
    // The caller's out keeps its old content here, so it must not be used after a false result.
    default: return false;
    }
}

std::string fill_batchnorm_kernel(const BatchnormChannels& channels, bool inPlace, bool hasBias) {
    std::string text = batchnormalization_kernel;
    replaceMacro(text, "$IS_INPLACE$", inPlace ? "1" : "0");
    replaceMacro(text, "$HAS_BIAS$", hasBias ? "1" : "0");
    replaceMacro(text, "$C_SIZE$", std::to_string(channels.c_size));
    replaceMacro(text, "$D_SIZE$", std::to_string(channels.d_size));
    return text;
}

// Mean and scale must exist. Source and bias may be absent, which selects the in-place form and
// drops the bias term.
template <class T>
HandleRef VulkanModule<T>::createBatchnormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef mean,
                                                          MemoryRef scale, MemoryRef bias, DnnAxis channelAxis) {
    std::shared_ptr<VulkanMemory<T>> out = lockMemory(dst);
    // An empty or expired source asks for the in-place form.
    std::shared_ptr<VulkanMemory<T>> in = optionalMemory(*this, src);
    std::shared_ptr<VulkanMemory<T>> m = lockMemory(mean);
    std::shared_ptr<VulkanMemory<T>> f = lockMemory(scale);
    std::shared_ptr<VulkanMemory<T>> b = optionalMemory(*this, bias);
    const _DnnShape shape = out->getMemoryShape();
    const uint32_t n = static_cast<uint32_t>(out->getMemoryLength());
    BatchnormChannels channels{};
    // Comes before the length checks, which need channels.channels.
    if (!batchnorm_channels(channelAxis, shape, channels))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan batch normalisation along axis " +
                                                                   std::to_string(channelAxis));
    if (n == 0)
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan batch normalisation of a destination "
                                                               "without elements");
    // The kernel reads every vector at every channel index and the source at
    // every destination index, unchecked.
    const auto shorter = [](const std::shared_ptr<VulkanMemory<T>>& memory, uint32_t need) {
        // An absent memory counts as long enough, so the optional source and bias pass without a
        // separate null test.
        return memory && static_cast<uint32_t>(memory->getMemoryLength()) < need;
    };
    if (shorter(in, n))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan batch normalisation of a source shorter "
                                                               "than the destination");
    // Longer vectors are accepted; their surplus entries are not indexed.
    if (shorter(m, channels.channels) || shorter(f, channels.channels) || shorter(b, channels.channels))
        throw Util::Exceptions::TovraUnsupportDnnLayer(kLayer, "Vulkan batch normalisation with a mean, scale or "
                                                               "bias shorter than the channels");
    // Pushed in binding order after the destination. Swapping two entries would bind, say, the
    // scale as the mean without raising an error.
    std::vector<std::shared_ptr<VulkanMemory<T>>> sources;
    if (in)
        sources.push_back(in);
    sources.push_back(m);
    sources.push_back(f);
    if (b)
        sources.push_back(b);
    return recordSinglePass(*this, fill_batchnorm_kernel(channels, !in, b != nullptr), n, out, !in, sources,
                            {dst, src, mean, scale, bias}, "library/dnn/vulkan/VulkanModuleBatchnorm", __LINE__);
}

template <class T>
void VulkanModule<T>::batchnormalization(HandleRef handle) {
    runHandle(handle);
}

// Answers from the shapes and the axis alone. Whether the vectors cover the channels is left to
// createBatchnormalizationHandle, which throws if they do not.
template <class T>
bool VulkanModule<T>::canExecuteBatchnormalization(Spec dst, Spec src, Spec mean, Spec scale, Spec bias,
                                                   DnnAxis channelAxis) {
    BatchnormChannels channels{};
    if (dst.shape.len == 0 || !batchnorm_channels(channelAxis, dst.shape, channels))
        return false;
    return !isBufferLargerThanMaxStorageBufferRange(
        std::list<unsigned>{dst.shape.len, src.shape.len, mean.shape.len, scale.shape.len, bias.shape.len});
}

// Instantiated here because the template bodies are not visible to other translation units.
template HandleRef VulkanModule<float>::createBatchnormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                       MemoryRef, DnnAxis);
template HandleRef VulkanModule<unsigned short>::createBatchnormalizationHandle(MemoryRef, MemoryRef, MemoryRef,
                                                                                MemoryRef, MemoryRef, DnnAxis);
template void VulkanModule<float>::batchnormalization(HandleRef);
template void VulkanModule<unsigned short>::batchnormalization(HandleRef);
template bool VulkanModule<float>::canExecuteBatchnormalization(Spec, Spec, Spec, Spec, Spec, DnnAxis);
template bool VulkanModule<unsigned short>::canExecuteBatchnormalization(Spec, Spec, Spec, Spec, Spec, DnnAxis);

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
