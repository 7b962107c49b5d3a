// The module's 2-D convolution: the choice among Winograd, two-pass im2col,
// single-shader im2col, the 1x1 kernels and the direct kernel; the handles,
// of which the multi-pass ones record against the context's one scratch
// memory and record again whenever it has been replaced; the plans of every
// algorithm as pure functions of the shapes and the device values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanModule.h"

namespace tovra {
namespace dnn {
namespace vulkan {

template <class T>
class ActivationShaderWrapper;

constexpr uint32_t VENDOR_ID_ARM = 0x13B5;
constexpr uint32_t VENDOR_ID_QUALCOMM = 0x5143;
constexpr uint32_t VENDOR_ID_NVIDIA = 0x10DE;
constexpr uint32_t VENDOR_ID_INTEL = 0x8086;

enum class ConvolutionKind {
    Winograd,
    Im2col,
    Im2colSingle,
    Pointwise1x1Packed,
    // The HLSL kernel in float storage, the fp16 kernel in half storage.
    Pointwise1x1,
    Direct,
    // Qualcomm's large 1x1 layers: weight packing and the tiled product.
    AdrenoGemm,
    Pointwise1x1Adreno,
    DepthwisePacked,
    // Three spatial axes: one direct kernel.
    Direct3D,
    // Transposed convolution: the direct gather kernel, or a product into
    // columns followed by the col2im gather.
    DeconvolutionDirect,
    Col2im,
};
const char* convolutionKindName(ConvolutionKind kind);

// One 2-D convolution: the shapes (x innermost) and the per-axis arrays in
// (height, width) order.
struct Convolution2DGeometry {
    _DnnShape dst{}, src{}, weight{};
    uint32_t padsBegin[2] = {0, 0};
    uint32_t padsEnd[2] = {0, 0};
    uint32_t strides[2] = {1, 1};
    uint32_t dilations[2] = {1, 1};
    uint32_t group = 1;
};

// The device values the plans read.
struct ConvolutionDevice {
    uint32_t vendorID = 0, deviceID = 0;
    uint32_t maxStorageBufferRange = 0;
    uint32_t maxComputeWorkGroupCount[3] = {0, 0, 0};
    uint32_t maxComputeWorkGroupSize[3] = {0, 0, 0};
    uint32_t maxComputeWorkGroupInvocations = 0;
    uint32_t maxComputeSharedMemorySize = 0;
    uint32_t subgroupSize = 0;
    static ConvolutionDevice of(const VulkanContext& context);
};

ConvolutionKind chooseConvolution2D(const Convolution2DGeometry& g, const ConvolutionDevice& device, bool srcPacked);

// Refuses what no kernel here can compute, before anything is built
// (TovraUnsupportDnnLayer).
void checkConvolutionGeometry(const Convolution2DGeometry& g);

// A 1-D convolution (x the length, y the channels, z the batch) as the 2-D
// one of height 1, with the length's pad, stride and dilation on the width.
Convolution2DGeometry lengthGeometry(const _DnnShape& dst, const _DnnShape& src, const _DnnShape& weight,
                                     uint32_t padBegin, uint32_t stride, uint32_t dilation, uint32_t group);
// Two-pass im2col (Im2col) or the single-shader kernel (Im2colSingle).
ConvolutionKind chooseConvolution1D(const _DnnShape& dst, const _DnnShape& weight, const ConvolutionDevice& device);

// Work-group size of the 1x1 kernels.
uint32_t pointwiseWorkGroupSize(const ConvolutionDevice& device);

// The work-group size the Winograd product and the im2col passes start from.
uint32_t convolutionLocalSize(const ConvolutionDevice& device);

struct WinogradChunk {
    uint32_t offset;
    // Tiles of the chunk, padded to a multiple of 4 (Wc), and real ones (Wr).
    uint32_t paddedTiles;
    uint32_t tiles;
};

struct WinogradPlan {
    uint32_t channelBlock = 4;
    uint32_t localSize = 0;
    bool adrenoPath = false;
    // Adreno path: the weight template's side s, and the product's work
    // group of gemmGroupSizeX x gemmGroupSizeY.
    uint32_t weightGroupSize = 0;
    uint32_t gemmGroupSizeX = 0, gemmGroupSizeY = 0;
    uint32_t winogradM = 0, winogradK = 0;
    uint32_t tileCount = 0, tileCountPadded = 0;
    uint64_t bufferRange = 0;
    uint64_t inputConvertBufLimits = 0, outputConvertBufLimits = 0;
    uint64_t inputReqSizeN1 = 0, outputReqSizeN1 = 0;
    uint32_t tilesPerChunk = 0;
    uint32_t subFilterCount = 0;
    // (x, y) of each 3x3 sub-filter in the kernel.
    std::vector<std::pair<uint32_t, uint32_t>> subFilterOffsets;
    std::vector<WinogradChunk> chunks;
};
// Throws TovraDnnError for the two size limits and TovraUnsupportDnnLayer
// for a plan of fewer than 4 tiles per chunk.
WinogradPlan planWinograd(const Convolution2DGeometry& g, const ConvolutionDevice& device, unsigned elementSize);

struct Im2colPass {
    uint32_t offset, positions;
};

struct Im2colPlan {
    uint32_t outputPositions = 0;
    uint32_t gemmM = 0, gemmK = 0, batch = 0;
    uint32_t localSize = 0;
    uint64_t columnLimit = 0;
    uint32_t positionsPerPass = 0;
    uint64_t columnBytes = 0;
    uint32_t passesPerCommandBuffer = 32;
    std::vector<Im2colPass> passes;
};
// Throws TovraUnsupportDnnLayer when one output position alone needs more
// column memory than the limit.
Im2colPlan planIm2col(const Convolution2DGeometry& g, const ConvolutionDevice& device, unsigned elementSize);
// The same plan over the positions along the length.
Im2colPlan planIm2col1D(const _DnnShape& dst, const _DnnShape& weight, uint32_t group,
                        const ConvolutionDevice& device, unsigned elementSize);

// One 3-D convolution: shapes x width, y height, z depth; the per-axis
// arrays in (depth, height, width) order.
struct Convolution3DGeometry {
    _DnnShape dst{}, src{}, weight{};
    uint32_t batch = 0, inputChannels = 0, outputChannels = 0;
    uint32_t padsBegin[3] = {0, 0, 0};
    uint32_t strides[3] = {1, 1, 1};
    uint32_t dilations[3] = {1, 1, 1};
    uint32_t group = 1;
    bool hasBias = false;
};
// The direct kernel's text with every macro but the activation's filled,
// and its dispatch over the destination's elements.
struct Convolution3DKernel {
    std::string text;
    uint32_t workGroupSize = 0, groupCount = 0;
};
// Refuses an empty destination and a group count that does not divide both
// channel counts (TovraUnsupportDnnLayer).
Convolution3DKernel convolution3DKernel(const Convolution3DGeometry& g, const ConvolutionDevice& device,
                                        unsigned elementSize);

struct SingleIm2colPlan {
    uint32_t blockSize = 16;
    bool useWeightBuffer = false;
    uint32_t localSize = 0, blockSizeChannels = 0;
    uint32_t invocationX = 0, invocationY = 0;
    // The 2-D view: a rank-3 (1-D) convolution has width 1.
    uint32_t dstX = 0, dstY = 0, dstChannels = 0, batch = 0;
    uint32_t srcX = 0, srcY = 0, kernelX = 0, kernelY = 0, filterChannels = 0;
};
SingleIm2colPlan planSingleIm2col(const _DnnShape& dst, const _DnnShape& src, const _DnnShape& weight,
                                  uint32_t group, const ConvolutionDevice& device);

// The depthwise convolution on channels packed in fours: the weight
// repacking done once, one invocation per output vector, and the bounds
// tests the shape needs.
struct DepthwisePack4Plan {
    uint32_t channelBlocks = 0;
    // Repacked weights: elements, the bytes bound and the buffer's size.
    uint64_t weightElements = 0;
    uint64_t weightBytes = 0, weightBufferBytes = 0;
    // Output vectors.
    uint64_t items = 0;
    uint32_t weightGroupSize = 0, weightGroups = 0;
    uint32_t groupSize = 0, groups = 0;
    bool checkTop = false, checkBottom = false, checkLeft = false, checkRight = false;
};
// Refuses a layer that is not depthwise or too large for 32-bit indices
// (TovraUnsupportDnnLayer).
DepthwisePack4Plan planDepthwisePack4(const Convolution2DGeometry& g, const ConvolutionDevice& device,
                                      unsigned elementSize);

// The base of every convolution handle: its kind, and what a run submits.
template <class T>
class ConvolutionHandle : public Handle<T> {
public:
    ConvolutionHandle(ConvolutionKind kind, VulkanContext& context) : kind(kind), context(context) {}
    ~ConvolutionHandle() override = default;
    // Multi-pass handles record here when their recording is not current.
    virtual void setup(VulkanModule<T>& module) {}
    virtual std::vector<VkCommandBuffer> submitted() const = 0;

    const ConvolutionKind kind;
    VulkanContext& context;
};

// One recorded pass (the 1x1, direct and single-shader im2col kernels).
template <class T>
class SinglePassConvolutionHandle : public ConvolutionHandle<T> {
public:
    using ConvolutionHandle<T>::ConvolutionHandle;
    VkCommandBuffer recordedCommands() const override { return pass ? pass->commandBuffer : VK_NULL_HANDLE; }
    std::vector<VkCommandBuffer> submitted() const override { return {recordedCommands()}; }

    std::shared_ptr<VulkanHandle<T>> pass;
};

// The tensors of one convolution, locked for the length of a build or a
// recording.
template <class T>
struct ConvolutionTensors {
    std::shared_ptr<VulkanMemory<T>> dst, src, weight, bias;
    Convolution2DGeometry geometry;
};

// A handle whose passes keep intermediate data in the context's scratch
// memory. Its recording belongs to the scratch memory of one size and
// generation; any other one (a growth by any handle of the context) makes it
// record again before its next run.
template <class T>
class ScratchConvolutionHandle : public ConvolutionHandle<T> {
public:
    ScratchConvolutionHandle(ConvolutionKind kind, VulkanContext& context, const std::weak_ptr<ActivationArgs>& act,
                             uint32_t group);
    ~ScratchConvolutionHandle() override = default;
    bool current() const;
    // Records when not current; a failure leaves the handle unrecorded, with
    // everything it made handed to the deferred lists and the tensors' copy
    // states as they were, and passes the exception on.
    void setup(VulkanModule<T>& module) override;
    // Hands every Vulkan object of the recording to the context's deferred
    // lists.
    virtual void clearResources() = 0;
    VkCommandBuffer recordedCommands() const override;

    std::weak_ptr<ActivationArgs> activation;
    uint32_t group;
    // All bits set: not recorded.
    uint64_t internalMemorySize = ~uint64_t(0);
    uint64_t internalMemoryGeneration = 0;
    // Times recorded (test query).
    unsigned recordings = 0;

protected:
    virtual void record(VulkanModule<T>& module) = 0;
    // The four operands, with their shapes and the group in the geometry.
    ConvolutionTensors<T> lockTensors(const VulkanModule<T>& module) const;
    // Grows the context's scratch memory where it is smaller than `bytes`,
    // and ties the recording to its size and generation.
    void claimScratch(uint64_t bytes, uint32_t memoryTypeBits);
};

template <class T>
class WinogradHandle : public ScratchConvolutionHandle<T> {
public:
    WinogradHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act, uint32_t group,
                   uint32_t paddingLeft, uint32_t paddingTop);
    ~WinogradHandle() override;
    void clearResources() override;
    std::vector<VkCommandBuffer> submitted() const override;

    std::vector<VkCommandBuffer> weightCommandBuffers;
    std::vector<VkCommandBuffer> commandBuffers;
    std::vector<VkDescriptorSetLayout> descriptorSetLayouts;
    std::vector<VkPipelineLayout> pipelineLayouts;
    std::vector<VkDescriptorPool> descriptorPools;
    std::vector<VkPipeline> pipelines;
    VkBuffer transformedSrcBuffer = VK_NULL_HANDLE;
    VkBuffer productBuffer = VK_NULL_HANDLE;
    std::vector<VkBuffer> transformedWeightBuffers;
    uint32_t paddingLeft, paddingTop;
    uint32_t productsPerCommandBuffer;
    // Plan of the last recording (test query).
    WinogradPlan plan;

protected:
    void record(VulkanModule<T>& module) override;
};

template <class T>
class IM2COLHandle : public ScratchConvolutionHandle<T> {
public:
    IM2COLHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act, uint32_t group,
                 const Convolution2DGeometry& geometry, bool lengthOnly = false);
    ~IM2COLHandle() override;
    void clearResources() override;
    std::vector<VkCommandBuffer> submitted() const override;

    std::vector<std::shared_ptr<VulkanHandle<T>>> sourcePasses;
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes;
    VkBuffer columnBuffer = VK_NULL_HANDLE;
    uint32_t paddingLeft, paddingTop, strideH, strideW, dilationH, dilationW;
    uint32_t passesPerCommandBuffer;
    // A 1-D convolution over rank-3 tensors, recorded as the 2-D one of
    // height 1; its activation indexes (batch, channel, position).
    const bool lengthOnly;
    Im2colPlan plan;

protected:
    void record(VulkanModule<T>& module) override;
};

// The two-pass 1-D convolution.
template <class T>
class IM2COL1DHandle : public IM2COLHandle<T> {
public:
    IM2COL1DHandle(VulkanContext& context, const std::weak_ptr<ActivationArgs>& act, uint32_t paddingLeft,
                   uint32_t strideW, uint32_t dilationW, uint32_t group);
};

// The packed depthwise convolution: its repacked weights in a buffer of
// its own, recorded once at creation and never again.
template <class T>
class ConvolutionPack4Handle : public ConvolutionHandle<T> {
public:
    explicit ConvolutionPack4Handle(VulkanContext& context)
        : ConvolutionHandle<T>(ConvolutionKind::DepthwisePacked, context) {}
    ~ConvolutionPack4Handle() override;
    VkCommandBuffer recordedCommands() const override;
    std::vector<VkCommandBuffer> submitted() const override { return {recordedCommands()}; }

    std::shared_ptr<VulkanHandle<T>> weightPackPass;
    std::vector<std::shared_ptr<VulkanHandle<T>>> passes;
    VkBuffer packedWeightBuffer = VK_NULL_HANDLE;
    VkDeviceMemory packedWeightMemory = VK_NULL_HANDLE;
    DepthwisePack4Plan plan;
};

// Repacks the weights on the GPU (waiting until that is done) and records
// the convolution pass; pads, strides and dilations in (height, width)
// order.
template <class T>
void setup_pack4_conv_kernel(VulkanModule<T>& module, ConvolutionPack4Handle<T>& handle,
                             const ConvolutionTensors<T>& t, const std::weak_ptr<ActivationArgs>& activation);

// Makes the context's scratch memory size bytes large, of a memory type
// that memoryTypeBits allows. The old memory goes through the deferred
// list after the queue drained; every call starts a new generation.
void realloc_internal_memory(VulkanContext& context, uint64_t size, uint32_t memoryTypeBits);

// The barrier at the start of every command buffer that rewrites scratch:
// earlier submitted reads and writes of the scratch memory end first.
void recordScratchBarrier(VkCommandBuffer cmd);

// One pipeline of the convolution kernels with its fused activation and one
// recorded dispatch; prepare sets the activation's indexing before its
// texts are taken.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> buildSinglePassConvolution(
    VulkanModule<T>& module, ConvolutionKind kind, std::string text, bool hlsl, bool packed,
    const ConvolutionTensors<T>& t, const std::weak_ptr<ActivationArgs>& activation, const uint32_t groups[3],
    const std::function<void(ActivationShaderWrapper<T>&)>& prepare = {});

// The single-shader im2col handle for a rank-4 (2-D) or rank-3 (1-D)
// destination; pads, strides and dilations hold the height (length) value
// first.
template <class T>
std::shared_ptr<SinglePassConvolutionHandle<T>> create_im2col_single_kernel_handle(
    VulkanModule<T>& module, const std::shared_ptr<VulkanMemory<T>>& dst, const std::shared_ptr<VulkanMemory<T>>& src,
    const std::shared_ptr<VulkanMemory<T>>& weight, const std::shared_ptr<VulkanMemory<T>>& bias,
    const uint32_t* pads, const uint32_t* strides, const uint32_t* dilations, uint32_t group,
    const std::weak_ptr<ActivationArgs>& activation);

// A 2-D convolution handle of the given kind, whatever the choice would be
// (benches and tests compare the paths). Refuses a kind that cannot compute
// the layer with TovraUnsupportDnnLayer.
template <class T>
HandleRef createConvolution2DHandleOfKind(VulkanModule<T>& module, ConvolutionKind kind, MemoryRef dst, MemoryRef src,
                                          MemoryRef weight, MemoryRef bias, const unsigned* padsBegin,
                                          const unsigned* padsEnd, unsigned* strides, unsigned* dilations,
                                          unsigned group, ArgsRef activation);

// Test queries: the kind of a convolution handle, and how often a
// multi-pass one has recorded (0 for the others).
template <class T>
ConvolutionKind convolutionHandleKind(const HandleRef& handle);
template <class T>
unsigned convolutionRecordings(const HandleRef& handle);
// Test variant only: set-ups and builds fail after they took their tensors.
// The shipped module has no switch, and its convolutionTestFailure() is
// always false (both live in the device seam's source).
void setConvolutionTestFailure(bool on);
bool convolutionTestFailure();

extern template class ScratchConvolutionHandle<float>;
extern template class ScratchConvolutionHandle<unsigned short>;
extern template class WinogradHandle<float>;
extern template class WinogradHandle<unsigned short>;
extern template class IM2COLHandle<float>;
extern template class IM2COLHandle<unsigned short>;
extern template class IM2COL1DHandle<float>;
extern template class IM2COL1DHandle<unsigned short>;
extern template class ConvolutionPack4Handle<float>;
extern template class ConvolutionPack4Handle<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
