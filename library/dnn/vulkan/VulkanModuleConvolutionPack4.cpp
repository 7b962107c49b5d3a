// The depthwise convolution on channels packed in fours: the weights
// repacked once into vectors of four channels, then one invocation per
// output vector, reading and writing the tensors' packed copies.
#include <algorithm>
#include <mutex>

#include "dnn/vulkan/VulkanModuleConvolution.h"
#include "dnn/vulkan/VulkanQueueThread.h"
#include "dnn/vulkan/vulkan_activation_core.h"
#include "dnn/vulkan/vulkan_convolution_passes.h"
#include "dnn/vulkan/vulkan_layer_handle.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace vulkan {

namespace {

// Runs a depthwise convolution with four channels treated as one vector. planDepthwisePack4 checks
// that the layer fits and computes sizes, launches and the border tests the shader needs.
// setup_pack4_conv_kernel then creates a buffer for packed weights, submits a pass that fills it,
// and records the convolution that reads it, so the first pass has to finish before the second is
// used. The handle owns the buffer, its memory and both passes, and gives them up in its
// destructor.
const char* const SOURCE = "library/dnn/vulkan/VulkanModuleConvolution";

// Element tid of the packed weights: lane k of channel block b at tap xyz;
// lanes past the last channel are zero.
const char* const convolution_weight_to_pack4_kernel_buffers =
    "layout(std430, binding=0) writeonly buffer Dst { $FLOAT$ data[]; } dst;\n"
    "layout(std430, binding=1) readonly buffer Src { $FLOAT$ data[]; } src;\n";
// tid / 4 is the vector the convolution later reads and tid % 4 the lane in it. Six channels of
// 3x3 taps make 72 elements: tid 49 is lane 1 of block 1 at tap 3, hence channel 5 and source
// element 5 x 9 + 3 = 48. tid 50 would be channel 6, past the last one, and becomes zero.
const char* const convolution_weight_to_pack4_kernel_body = R"(
        const uint TAPS = $DST_X$u * $DST_Y$u * $DST_Z$u;
        const uint k = tid % 4u;
        const uint xyz = (tid / 4u) % TAPS;
        const uint b = (tid / 4u) / TAPS;
        if (xyz >= $DST_X$u * $DST_Y$u * $SRC_Z$u || 4u * b + k >= $SRC_W$u)
            dst.data[tid] = $FLOAT$(0.0);
        else
            dst.data[tid] = src.data[(4u * b + k) * $SRC_Z$u * $DST_Y$u * $DST_X$u + xyz];
)";

// One output vector (four channels of one pixel) per item; each channel
// has its own filter. Bounds tests that cannot fail are not compiled. The
// bias is read lane by lane and the lanes past the last channel are stored
// as zero, so the packed padding stays zero.
const char* const convolution_depthwise_pack4_kernel_buffers = R"(#define HAS_BIAS $HAS_BIAS$
#define ACTIVATION_WITH_POS $ACTIVATION_WITH_POS$
#define CHECK_TOP $CHECK_TOP$
#define CHECK_BOTTOM $CHECK_BOTTOM$
#define CHECK_LEFT $CHECK_LEFT$
#define CHECK_RIGHT $CHECK_RIGHT$
#define ONE_BATCH ($DST_W$ == 1)
#define ONE_BLOCK ($DST_Z$ == 1)
#define PARTIAL_BLOCK ($CHANNELS$ % 4 != 0)
layout(std430, binding=0) writeonly buffer Dst { $FLOAT4$ data[]; } dst;
layout(std430, binding=1) readonly buffer Src { $FLOAT4$ data[]; } src;
layout(std430, binding=2) readonly buffer Weight { $FLOAT4$ data[]; } weight;
#if HAS_BIAS
layout(std430, binding=3) readonly buffer Bias { $FLOAT$ data[]; } bias;
#endif
$ACTIVATION_LAYOUTS$
const uint DST_X = $DST_X$u, DST_Y = $DST_Y$u, DST_Z = $DST_Z$u, CHANNELS = $CHANNELS$u;
const uint SRC_X = $SRC_X$u, SRC_Y = $SRC_Y$u, FILTER_X = $FILTER_X$u, FILTER_Y = $FILTER_Y$u;
const int PADDING_LEFT = $PADDING_LEFT$, PADDING_TOP = $PADDING_TOP$;
const int STRIDE_W = $STRIDE_W$, STRIDE_H = $STRIDE_H$, DILATION_W = $DILATION_W$, DILATION_H = $DILATION_H$;
)";
// bnfn counts channel blocks across the batch: with 2 blocks, bnfn 5 is block 1 of batch entry 2.
// It also indexes the source, which has as many blocks as the output. Skipping a tap outside the
// source equals padding with zeros. Sums are kept in float whatever the storage type. Unused lanes
// are cleared after the activation, since an activation may turn zero into another value.
const char* const convolution_depthwise_pack4_kernel_body = R"(
        const uint ox = tid % DST_X;
#if ONE_BATCH && ONE_BLOCK
        const uint oy = tid / DST_X;
        const uint bnfn = 0u, fn = 0u, bn = 0u;
#else
        const uint oy = (tid / DST_X) % DST_Y;
        const uint bnfn = (tid / DST_X) / DST_Y;
#if ONE_BLOCK
        const uint fn = 0u, bn = bnfn;
#elif ONE_BATCH
        const uint fn = bnfn, bn = 0u;
#else
        const uint fn = bnfn % DST_Z, bn = bnfn / DST_Z;
#endif
#endif
#if ACTIVATION_WITH_POS
        const uint oz = fn, ow = bn;
#endif
        vec4 acc = vec4(0.0);
#if HAS_BIAS
        for (uint k = 0u; k < 4u; ++k)
            if (fn * 4u + k < CHANNELS)
                acc[k] = float(bias.data[fn * 4u + k]);
#endif
        for (uint fy = 0u; fy < FILTER_Y; ++fy) {
            const int py = int(oy) * STRIDE_H + int(fy) * DILATION_H - PADDING_TOP;
#if CHECK_TOP
            if (py < 0)
                continue;
#endif
#if CHECK_BOTTOM
            if (py >= int(SRC_Y))
                continue;
#endif
            for (uint fx = 0u; fx < FILTER_X; ++fx) {
                const int px = int(ox) * STRIDE_W + int(fx) * DILATION_W - PADDING_LEFT;
#if CHECK_LEFT
                if (px < 0)
                    continue;
#endif
#if CHECK_RIGHT
                if (px >= int(SRC_X))
                    continue;
#endif
                acc += vec4(src.data[(bnfn * SRC_Y + uint(py)) * SRC_X + uint(px)]) *
                       vec4(weight.data[(fn * FILTER_Y + fy) * FILTER_X + fx]);
            }
        }
        $FLOAT4$ value = $FLOAT4$(acc);
$ACTIVATION$
#if PARTIAL_BLOCK
        for (uint k = 0u; k < 4u; ++k)
            if (fn * 4u + k >= CHANNELS)
                value[k] = $FLOAT$(0.0);
#endif
        dst.data[tid] = value;
)";

// WG = min(N, the work-group width), at most the group-count limit of
// groups; beyond that the invocations loop.
WorkDispatch pack4Launch(uint64_t items, const ConvolutionDevice& device) {
    return launchFor(items, device.maxComputeWorkGroupSize[0], device.maxComputeWorkGroupCount[0], 0);
}

}  // namespace

// Works on numbers alone and creates no Vulkan object, so a refusal thrown here leaves nothing to
// release.
DepthwisePack4Plan planDepthwisePack4(const Convolution2DGeometry& g, const ConvolutionDevice& device,
                                      unsigned elementSize) {
    const auto refuse = [](const char* why) {
        throw Util::Exceptions::TovraUnsupportDnnLayer("Convolution", std::string("Vulkan convolution: ") + why);
    };
    // Requires one filter with one input channel for each output channel. A layer with a channel
    // multiplier, such as 8 inputs and 16 outputs, is refused because source and output blocks
    // would no longer match.
    if (g.weight.z != 1 || g.src.z != g.dst.z || g.weight.w != g.dst.z || g.group != g.dst.z)
        refuse("not a depthwise layer for the packed kernel");
    DepthwisePack4Plan p;
    // A partly filled last block counts as a whole one: 6 channels make 2 blocks, and their 3x3
    // filters 4 x 2 x 9 = 72 weight elements.
    p.channelBlocks = ceilDiv(g.dst.z, 4);
    p.weightElements = 4ull * p.channelBlocks * g.weight.z * g.weight.y * g.weight.x;
    p.items = uint64_t(g.dst.w) * p.channelBlocks * g.dst.y * g.dst.x;
    const uint64_t srcVectors = uint64_t(g.src.w) * p.channelBlocks * g.src.y * g.src.x;
    // The shaders index with 32-bit integers. Source and output are counted in vectors of four,
    // the weights in single elements, because the repacking pass writes them one by one.
    if (p.weightElements > 0xffffffffull || p.items > 0xffffffffull || srcVectors > 0xffffffffull)
        refuse("a packed depthwise layer beyond 32-bit indices");
    p.weightBytes = p.weightElements * elementSize;
    // With 2-byte elements the buffer grows to a multiple of 16 bytes: one block of 3x3 taps takes
    // 36 x 2 = 72 bytes and gets 80. The descriptors still bind weightBytes.
    p.weightBufferBytes = elementSize == 2 ? (p.weightBytes + 15) / 16 * 16 : p.weightBytes;
    const WorkDispatch weights = pack4Launch(p.weightElements, device);
    p.weightGroupSize = static_cast<uint32_t>(weights.size);
    p.weightGroups = static_cast<uint32_t>(weights.count);
    const WorkDispatch conv = pack4Launch(p.items, device);
    p.groupSize = static_cast<uint32_t>(conv.size);
    p.groups = static_cast<uint32_t>(conv.count);
    // The farthest tap of the last output row and column.
    const int64_t reachY = int64_t(g.dst.y - 1) * g.strides[0] + int64_t(g.weight.y - 1) * g.dilations[0] -
                           int64_t(g.padsBegin[0]);
    // Signed 64-bit arithmetic, as a pad can outweigh the other terms. Output width 5, stride 1,
    // filter 3 and pad 1 reach index 4 + 2 - 1 = 5, so a source of width 5, whose last index is 4,
    // needs the right-hand test.
    const int64_t reachX = int64_t(g.dst.x - 1) * g.strides[1] + int64_t(g.weight.x - 1) * g.dilations[1] -
                           int64_t(g.padsBegin[1]);
    // Without a leading pad the smallest tap index is 0 and the test for negative positions can be
    // left out. Dropping a test that is needed would make the shader read from a neighbouring row
    // or channel.
    p.checkTop = g.padsBegin[0] > 0;
    p.checkBottom = reachY >= int64_t(g.src.y);
    p.checkLeft = g.padsBegin[1] > 0;
    p.checkRight = reachX >= int64_t(g.src.x);
    return p;
}

// Hands the weight memory and buffer to the context's release lists. Null handles are skipped, so
// a handle whose setup stopped halfway can be destroyed too. The inner block gives up
// releaseMutex, which is not recursive, before the passes are destroyed.
template <class T>
ConvolutionPack4Handle<T>::~ConvolutionPack4Handle() {
    {
        std::lock_guard<std::mutex> lock(this->context.releaseMutex);
        if (packedWeightMemory != VK_NULL_HANDLE)
            this->context.releaseMemories.push_back(packedWeightMemory);
        if (packedWeightBuffer != VK_NULL_HANDLE)
            this->context.releaseBuffers.push_back(packedWeightBuffer);
    }
    passes.clear();
    weightPackPass.reset();
}

// Returns the convolution's commands and not the weight pass, which setup submits itself. The
// result is null until setup has filled passes.
template <class T>
VkCommandBuffer ConvolutionPack4Handle<T>::recordedCommands() const {
    return passes.empty() ? VK_NULL_HANDLE : passes.front()->commandBuffer;
}

// Objects are stored in the handle as soon as they exist, so that its destructor finds them if a
// later step throws. The weights are repacked during this call, so the weight tensor must have its
// values by then.
template <class T>
void setup_pack4_conv_kernel(VulkanModule<T>& module, ConvolutionPack4Handle<T>& handle,
                             const ConvolutionTensors<T>& t, const std::weak_ptr<ActivationArgs>& activation) {
    VulkanContext& context = module.getContext();
    const auto& vkd = convolutionDispatch();
    const Convolution2DGeometry& g = t.geometry;
    const DepthwisePack4Plan p = planDepthwisePack4(g, ConvolutionDevice::of(context), sizeof(T));
    handle.plan = p;

    setup_vk_buffer(handle.packedWeightBuffer, context.device, p.weightBufferBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    VkMemoryRequirements requirements{};
    vkd.vkGetBufferMemoryRequirements(context.device, handle.packedWeightBuffer, &requirements);
    // The driver may require more memory than the buffer size asked for, and limits the memory
    // types, so both values come from its requirements.
    context.allocate_stragebuf_memory(handle.packedWeightMemory, requirements.size, internal_memtype_flags,
                                      requirements.memoryTypeBits);
    error_check(vkd.vkBindBufferMemory(context.device, handle.packedWeightBuffer, handle.packedWeightMemory, 0),
                SOURCE, __LINE__);

    // The general pool is shared with the worker, which frees into it.
    std::unique_lock<std::recursive_mutex> pool(context.commandPoolMutex);
    {
        std::string text = layerKernel(convolution_weight_to_pack4_kernel_buffers, "",
                                       convolution_weight_to_pack4_kernel_body);
        fillLaunchMacros(text, p.weightElements, WorkDispatch{p.weightGroupSize, p.weightGroups});
        // In this shader the DST sizes are the filter's, and SRC_W is the real channel count
        // beyond which lanes are zero. The convolution text below uses the same DST macros for the
        // output tensor.
        fillMacro(text, "$DST_X$", g.weight.x);
        fillMacro(text, "$DST_Y$", g.weight.y);
        fillMacro(text, "$DST_Z$", g.weight.z);
        fillMacro(text, "$SRC_Z$", g.weight.z);
        fillMacro(text, "$SRC_W$", g.weight.w);
        LayerRecording<T> recording(module);
        recording.pass(buildShader<T, T>("Convolution", context, text), 2);
        recording.bind(0, handle.packedWeightBuffer, 0, p.weightBytes);
        recording.bind(1, recording.read(*t.weight), 0,
                       VkDeviceSize(static_cast<uint32_t>(t.weight->getMemoryLength())) * sizeof(T));
        recording.dispatch(p.weightGroups);
        writeToReadBarrier(recording.commands(), {handle.packedWeightBuffer});
        handle.weightPackPass = recording.end(SOURCE, __LINE__).front();
    }
    // The lock is given up while the weight pass runs, because the worker needs the same mutex to
    // free into the pool. As the mutex is recursive, a caller that already holds it would keep it
    // locked here.
    pool.unlock();
    // The repacked weights are complete before the convolution is recorded.
    context.queueThread->submit(handle.weightPackPass->commandBuffer, true, false);
    pool.lock();
    {
        // Activation buffers are numbered after the convolution's own bindings, which are 0 to 2,
        // or 0 to 3 with a bias. The switch to packed mode precedes code generation because the
        // shader applies the activation to a vector.
        ActivationShaderWrapper<T> wrapper(context, activation, t.bias ? 4 : 3);
        wrapper.switch_to_pack4();
        std::string text = layerKernel(convolution_depthwise_pack4_kernel_buffers, "",
                                       convolution_depthwise_pack4_kernel_body);
        fillLaunchMacros(text, p.items, WorkDispatch{p.groupSize, p.groups});
        fillMacro(text, "$DST_X$", g.dst.x);
        fillMacro(text, "$DST_Y$", g.dst.y);
        // DST_Z is the number of blocks and CHANNELS the true channel count: 6 channels give 2 and
        // 6, and lanes 2 and 3 of the last block are masked.
        fillMacro(text, "$DST_Z$", p.channelBlocks);
        fillMacro(text, "$DST_W$", g.dst.w);
        fillMacro(text, "$CHANNELS$", g.dst.z);
        fillMacro(text, "$SRC_X$", g.src.x);
        fillMacro(text, "$SRC_Y$", g.src.y);
        fillMacro(text, "$FILTER_X$", g.weight.x);
        fillMacro(text, "$FILTER_Y$", g.weight.y);
        replaceMacro(text, "$HAS_BIAS$", t.bias ? "1" : "0");
        fillMacro(text, "$PADDING_LEFT$", g.padsBegin[1]);
        fillMacro(text, "$PADDING_TOP$", g.padsBegin[0]);
        fillMacro(text, "$STRIDE_W$", g.strides[1]);
        fillMacro(text, "$STRIDE_H$", g.strides[0]);
        fillMacro(text, "$DILATION_W$", g.dilations[1]);
        fillMacro(text, "$DILATION_H$", g.dilations[0]);
        replaceMacro(text, "$CHECK_TOP$", p.checkTop ? "1" : "0");
        replaceMacro(text, "$CHECK_BOTTOM$", p.checkBottom ? "1" : "0");
        replaceMacro(text, "$CHECK_LEFT$", p.checkLeft ? "1" : "0");
        replaceMacro(text, "$CHECK_RIGHT$", p.checkRight ? "1" : "0");
        replaceMacro(text, "$ACTIVATION_WITH_POS$", wrapper.generate_activation_with_pos_str());
        std::pair<std::string, std::string> code = wrapper.generate_data_and_proc_code();
        replaceMacro(text, "$ACTIVATION_LAYOUTS$", code.first);
        replaceMacro(text, "$ACTIVATION$", code.second);
        VkShaderModule shader = buildShader<T, T>("Convolution", context, text);

        LayerRecording<T> recording(module, false);
        VkSpecializationInfo specialization{};
        wrapper.setup_specialization_info(specialization);
        recording.pass(shader, wrapper.get_binding_total(),
                       wrapper.get_specialization_info_count() != 0 ? &specialization : nullptr);
        const VkDeviceSize vector = 4 * sizeof(T);
        // Source and output are bound in their packed form, whose sizes count whole blocks and so
        // include the unused lanes.
        recording.bind(0, recording.write(*t.dst, true), 0, p.items * vector);
        recording.bind(1, recording.read(*t.src, true), 0,
                       VkDeviceSize(g.src.w) * p.channelBlocks * g.src.y * g.src.x * vector);
        recording.bind(2, handle.packedWeightBuffer, 0, p.weightBytes);
        if (t.bias)
            recording.bind(3, recording.read(*t.bias), 0,
                           VkDeviceSize(static_cast<uint32_t>(t.bias->getMemoryLength())) * sizeof(T));
        wrapper.setup_buffers(recording.commands(), recording.bufferInfos(), recording.descriptorWrites(),
                              recording.current().descriptorSet);
        // A throw here unwinds the recording and the pool lock while handle.passes is still empty,
        // so recordedCommands goes on returning null.
        if (convolutionTestFailure())
            throw Util::Exceptions::TovraDnnError("Vulkan convolution: test failure point");
        recording.dispatch(p.groups);
        handle.passes = recording.end(SOURCE, __LINE__);
        handle.boundBuffers = handle.passes.front()->boundBuffers;
    }
}

#define TOVRA_PACK4_TYPES(T)                                                                                        \
    template class ConvolutionPack4Handle<T>;                                                                       \
    template void setup_pack4_conv_kernel<T>(VulkanModule<T>&, ConvolutionPack4Handle<T>&,                         \
                                             const ConvolutionTensors<T>&, const std::weak_ptr<ActivationArgs>&);

TOVRA_PACK4_TYPES(float)
TOVRA_PACK4_TYPES(unsigned short)

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
