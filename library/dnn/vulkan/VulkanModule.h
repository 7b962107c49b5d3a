// The Vulkan back-end module object: one per network instance, on one
// device context. It owns every memory, buffer and layer handle it lends to
// the core (the core keeps weak references only), and the protocol by which
// layer handles are recorded once and submitted at every run.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanBuffer.h"
#include "dnn/vulkan/VulkanContext.h"
#include "dnn/vulkan/VulkanMemory.h"

namespace tovra {
namespace dnn {
namespace vulkan {

// The base of every layer handle. It keeps the destination's state (current
// copy, last access and stage) as recording left it, so that a run can give
// the destination back the state its recorded commands assume.
template <class T>
class Handle : public DnnHandleInterface {
public:
    ~Handle() override = default;
    virtual void storeDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst);
    virtual void loadDstMemoryStatus(const std::shared_ptr<VulkanMemory<T>>& dst);
    // The command buffer a run submits.
    virtual VkCommandBuffer recordedCommands() const { return VK_NULL_HANDLE; }

    bool dstPacked = false;
    int dstAccessState = 0;
    int dstStageState = 0;
    // The memories the handle was made over, destination first, for layers
    // whose run receives the handle only.
    std::vector<std::weak_ptr<DnnMemoryInterface>> memoryRefs;
    // The tensor buffers its recorded commands use: a handle that uses one
    // that is freed (a reshape's packed copy) is dropped, so the core makes
    // it again.
    std::vector<VkBuffer> boundBuffers;
};

// One compute pipeline with its recorded command buffer. The shader module
// belongs to the context's cache; everything else to the handle, and goes to
// the context's deferred lists when the handle goes, since a submitted
// command buffer may still use it.
template <class T>
class VulkanHandle : public Handle<T> {
public:
    VulkanHandle(VkShaderModule shaderModule, VkDescriptorPool descriptorPool,
                 VkDescriptorSetLayout descriptorSetLayout, VkDescriptorSet descriptorSet,
                 VkPipelineLayout pipelineLayout, VkPipeline pipeline, VkCommandBuffer commandBuffer,
                 bool transientPool, VulkanContext& context);
    ~VulkanHandle() override;
    VulkanHandle(const VulkanHandle&) = delete;
    VulkanHandle& operator=(const VulkanHandle&) = delete;
    VkCommandBuffer recordedCommands() const override { return commandBuffer; }

    VkShaderModule shaderModule;
    VkDescriptorPool descriptorPool;
    VkDescriptorSetLayout descriptorSetLayout;
    VkDescriptorSet descriptorSet;
    VkPipelineLayout pipelineLayout;
    VkPipeline pipeline;
    VkCommandBuffer commandBuffer;
    bool transientPool;
    VulkanContext& context;
    // Passes recorded into this handle's command buffer after its own.
    std::vector<std::shared_ptr<VulkanHandle<T>>> laterPasses;
};

template <class T>
class VulkanModule : public DnnAcceleratorModuleImpl {
public:
    VulkanModule(const std::shared_ptr<_DnnAcceleratorSpec>& spec, VkPhysicalDevice physicalDevice, VkDevice device,
                 VkQueue queue);
    // Waits for the GPU, then frees whatever is left without a warning.
    ~VulkanModule() override;

    VulkanContext& getContext() { return context; }

    void setProfileMode(bool on) override { profileMode = on; }
    void setSequentialMode(bool on) override { sequentialMode = on; }
    unsigned getNumberOfBufferTypes() override { return 1; }
    DnnBufferAllocType getBufferAllocType(unsigned index) override;
    DnnBufferReuseType getBufferReuseType(unsigned index) override;
    BufferRef createBuffer(uint64_t bytes) override;
    BufferRef createBuffer(const _DnnShape& shape) override;
    void destroyBuffer(BufferRef buffer) override;
    MemoryRef createMemoryFromBuffer(BufferRef buffer, const _DnnShape& shape) override;
    DnnBufferAllocType getAllocTypeOfBuffer(BufferRef) override { return DNN_BUFFER_ALLOC_BY_LENGTH; }
    DnnBufferAllocType getBufferAllocTypeOfMemory(MemoryRef) override { return DNN_BUFFER_ALLOC_BY_LENGTH; }
    MemoryRef createMemory(_DnnShape shape) override;
    void destroyMemory(MemoryRef memory) override;
    using DnnAcceleratorModuleImpl::dumpMemory;
    using DnnAcceleratorModuleImpl::loadMemory;
    void loadMemory(MemoryRef dst, const float* src, unsigned count) override;
    void dumpMemory(float* dst, MemoryRef src, unsigned count) override;
    // Graphics interop with an image record (descriptor type 21); other
    // descriptor types belong to other modules and are left alone.
    void loadMemory(MemoryRef dst, TOVRAGraphicsInteropDesc* desc) override;
    void dumpMemory(TOVRAGraphicsInteropDesc* desc, MemoryRef src) override;
    void copyMemory(MemoryRef dst, MemoryRef src) override;
    void updateMemoryShape(MemoryRef memory, _DnnShape shape, bool temporary) override;
    // Refuses shapes of 2^32 elements or more, whose length word wraps.
    bool isAllocatable(_DnnShape shape, bool weight) override;
    _DnnShape getMemoryShape(MemoryRef memory) override;
    unsigned getMemoryLen(MemoryRef memory) override;

    // The convolution run and the 2-D convolution (VulkanModuleConvolution.cpp).
    void convolution(HandleRef handle) override;
    HandleRef createConvolution2DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override;
    bool canExecuteConvolution2D(Spec dst, Spec src, Spec weight, Spec bias, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override;
    // 1-D and 3-D convolution (VulkanModuleConvolutionND.cpp).
    HandleRef createConvolution1DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, unsigned padBegin, unsigned padEnd, unsigned stride, unsigned dilation, unsigned group, ArgsRef activation) override;
    bool canExecuteConvolution1D(Spec dst, Spec src, Spec weight, Spec bias, unsigned padBegin, unsigned padEnd, unsigned stride, unsigned dilation, unsigned group, ArgsRef activation) override;
    HandleRef createConvolution3DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, unsigned batch, unsigned inputChannels, unsigned outputChannels, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override;
    bool canExecuteConvolution3D(Spec dst, Spec src, Spec weight, Spec bias, unsigned batch, unsigned inputChannels, unsigned outputChannels, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override;
    // Transposed convolution (VulkanModuleDeconvolution.cpp).
    void deconvolution(HandleRef handle) override;
    HandleRef createDeconvolutionHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, unsigned padBeginY, unsigned padBeginX, unsigned outputPaddingY, unsigned outputPaddingX, unsigned strideY, unsigned strideX, unsigned group) override;
    bool canExecuteDeconvolution(Spec dst, Spec src, Spec weight, Spec bias, unsigned padBeginY, unsigned padBeginX, unsigned outputPaddingY, unsigned outputPaddingX, unsigned strideY, unsigned strideX, unsigned group) override;
    // Max and average pooling (VulkanModulePooling.cpp).
    void pooling(HandleRef handle) override;
    HandleRef createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation operation, unsigned kernelHeight, unsigned kernelWidth, const unsigned* padY, const unsigned* padX, unsigned strideY, unsigned strideX, bool countIncludePad) override;
    bool canExecutePooling(Spec dst, Spec src, DnnPoolOperation operation, unsigned kernelHeight, unsigned kernelWidth, const unsigned* padY, const unsigned* padX, unsigned strideY, unsigned strideX, bool countIncludePad) override;
    // The activation layer (VulkanModuleActivation.cpp).
    void activation(HandleRef handle, MemoryRef dst, MemoryRef src) override;
    HandleRef createActivationHandle(MemoryRef dst, MemoryRef src, ArgsRef activation) override;
    bool canExecuteActivation(Spec dst, Spec src, ArgsRef activation) override;
    // Batch, instance, Lp / mean-variance and layer normalisation
    // (VulkanModuleBatchnorm.cpp, VulkanModuleInstancenorm.cpp,
    // VulkanModuleNormalization.cpp, VulkanModuleLayernorm.cpp).
    void batchnormalization(HandleRef handle) override;
    HandleRef createBatchnormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef mean, MemoryRef scale, MemoryRef bias, DnnAxis channelAxis) override;
    bool canExecuteBatchnormalization(Spec dst, Spec src, Spec mean, Spec scale, Spec bias, DnnAxis channelAxis) override;
    void instancenormalization(HandleRef handle) override;
    HandleRef createInstancenormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, MemoryRef bias, float epsilon) override;
    bool canExecuteInstancenormalization(Spec dst, Spec src, Spec scale, Spec bias, float epsilon) override;
    void normalization(HandleRef handle) override;
    HandleRef createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axisMask, DnnNormalizeMode mode) override;
    bool canExecuteNormalization(Spec dst, Spec src, unsigned axisMask, DnnNormalizeMode mode) override;
    void layernormalization(HandleRef handle) override;
    HandleRef createLayernormalizationHandle(MemoryRef dst, MemoryRef mean, MemoryRef invStdDev, MemoryRef src, MemoryRef scale, MemoryRef bias, DnnAxis axis, float epsilon, int stashType) override;
    bool canExecuteLayernormalization(Spec dst, Spec mean, Spec invStdDev, Spec src, Spec scale, Spec bias, DnnAxis axis, float epsilon, int stashType) override;
    // Element-wise, expand, scale, where, concat, pad and slice
    // (VulkanModuleEltwise.cpp, VulkanModuleExpand.cpp, ...).
    void scale(HandleRef handle) override;
    HandleRef createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, DnnAxis axis, MemoryRef bias) override;
    bool canExecuteScale(Spec dst, Spec src, Spec scale, DnnAxis axis, Spec bias) override;
    void eltwise(HandleRef handle) override;
    HandleRef createEltwiseHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs, DnnEltwiseOperation operation) override;
    bool canExecuteEltwise(Spec dst, unsigned n, const Spec* srcs, DnnEltwiseOperation operation) override;
    void concat(HandleRef handle) override;
    HandleRef createConcatHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs, DnnAxis axis) override;
    bool canExecuteConcat(Spec dst, unsigned n, const Spec* srcs, DnnAxis axis) override;
    // Split and transpose (VulkanModuleSplit.cpp, VulkanModuleTranspose.cpp).
    void onnxSplit(HandleRef handle) override;
    HandleRef createOnnxSplitHandle(unsigned n, const MemoryRef* dsts, MemoryRef src, DnnAxis axis) override;
    bool canExecuteOnnxSplit(unsigned n, const Spec* dsts, Spec src, DnnAxis axis) override;
    void transpose(HandleRef handle) override;
    HandleRef createTransposeHandle(MemoryRef dst, MemoryRef src, const DnnAxis* permutation) override;
    bool canExecuteTranspose(Spec dst, Spec src, const DnnAxis* permutation) override;
    void slice(HandleRef handle) override;
    HandleRef createSliceHandle(MemoryRef dst, MemoryRef src, const int* starts, const int* steps) override;
    bool canExecuteSlice(Spec dst, Spec src, const int* starts, const int* steps) override;
    void expand(HandleRef handle) override;
    HandleRef createExpandHandle(MemoryRef dst, MemoryRef src) override;
    bool canExecuteExpand(Spec dst, Spec src) override;
    // Matrix products and the inner product (VulkanModuleGemm.cpp).
    void innerProduct(HandleRef handle) override;
    HandleRef createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, DnnAxis axis) override;
    bool canExecuteInnerProduct(Spec dst, Spec src, Spec weight, Spec bias, DnnAxis axis) override { return true; }
    // Softmax (VulkanModuleSoftmax.cpp); recorded at the first run.
    void softmax(HandleRef handle) override;
    HandleRef createSoftmaxHandle(MemoryRef dst, MemoryRef src, DnnSoftmaxMode mode, DnnAxis axis, bool wholeRows) override;
    bool canExecuteSoftmax(Spec dst, Spec src, DnnSoftmaxMode mode, DnnAxis axis, bool wholeRows) override;
    // Resize, depth-to-space and space-to-depth (VulkanModuleResize.cpp,
    // VulkanModuleSpace2depth.cpp).
    void resize(HandleRef handle) override;
    HandleRef createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode, DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) override;
    bool canExecuteResize(Spec dst, Spec src, Spec scales, DnnResizeMode mode, DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) override;
    void sub_pixel_convolution(HandleRef handle) override;
    HandleRef createSubPixelConvolutionHandle(MemoryRef dst, MemoryRef src, int blockSize, DnnSubPixelConvolutionMode mode) override;
    bool canExecuteSubPixelConvolution(Spec dst, Spec src, int blockSize, DnnSubPixelConvolutionMode mode) override;
    void spaceToDepth(HandleRef handle) override;
    HandleRef createSpaceToDepthHandle(MemoryRef dst, MemoryRef src, int blockSize) override;
    bool canExecuteSpaceToDepth(Spec dst, Spec src, int blockSize) override;
    void gemm(HandleRef handle) override;
    HandleRef createGemmHandle(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha, float beta, bool transA, bool transB) override;
    bool canExecuteGemm(Spec dst, Spec a, Spec b, Spec c, float alpha, float beta, bool transA, bool transB) override;
    // The family choice on the memories' shapes, the set-up and the
    // registration; the handle computes with M, N and K as given.
    std::shared_ptr<Handle<T>> createGemmHandleCore(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha,
                                                    float beta, bool transA, bool transB, uint32_t M, uint32_t N,
                                                    uint32_t K);
    // The eight reductions (VulkanModuleReduce.cpp); the index-returning
    // ones keep the interface's default.
    void reduce(HandleRef handle) override;
    HandleRef createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool keepDims, unsigned axisMask) override;
    bool canExecuteReduce(Spec dst, Spec src, DnnReduceMode mode, bool keepDims, unsigned axisMask) override;
    void pad(HandleRef handle) override;
    HandleRef createPadHandle(MemoryRef dst, MemoryRef src, MemoryRef pads, MemoryRef constantValue, int mode) override;
    bool canExecutePad(Spec dst, Spec src, Spec pads, Spec constantValue, int mode) override;
    void scatterElements(HandleRef handle) override {}
    HandleRef createScatterElementsHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, MemoryRef updates, DnnScatterReductionMode mode, DnnAxis axis) override { return {}; }
    bool canExecuteScatterElements(Spec dst, Spec data, Spec indices, Spec updates, DnnScatterReductionMode mode, DnnAxis axis) override { return false; }
    // ScatterND and gather (VulkanModuleScatterND.cpp, VulkanModuleGather.cpp).
    void scatterND(HandleRef handle) override;
    HandleRef createScatterNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, MemoryRef updates, DnnScatterReductionMode mode, unsigned indexLength, unsigned tupleCount, unsigned sliceLength) override;
    bool canExecuteScatterND(Spec dst, Spec data, Spec indices, Spec updates, DnnScatterReductionMode mode, unsigned indexLength, unsigned tupleCount, unsigned sliceLength) override;
    void gather(HandleRef handle) override;
    HandleRef createGatherHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) override;
    bool canExecuteGather(Spec dst, Spec data, Spec indices, DnnAxis axis) override;
    void gatherElements(HandleRef handle) override {}
    HandleRef createGatherElementsHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) override { return {}; }
    bool canExecuteGatherElements(Spec dst, Spec data, Spec indices, DnnAxis axis) override { return false; }
    void gatherND(HandleRef handle) override {}
    HandleRef createGatherNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) override { return {}; }
    bool canExecuteGatherND(Spec dst, Spec data, Spec indices, DnnAxis axis) override { return false; }
    void cast(HandleRef handle) override {}
    HandleRef createCastHandle(MemoryRef dst, MemoryRef src, DnnCastMode mode) override { return {}; }
    bool canExecuteCast(Spec dst, Spec src, DnnCastMode mode) override { return false; }
    void where(HandleRef handle) override;
    HandleRef createWhereHandle(MemoryRef dst, MemoryRef condition, MemoryRef x, MemoryRef y) override;
    bool canExecuteWhere(Spec dst, Spec condition, Spec x, Spec y) override;

    void destroyHandle(HandleRef handle) override;
    // Reports live memories and handles on standard output; changes nothing.
    void release() override;

    // The storage-range test of the layers' can-execute operations: true when
    // the largest of the element counts, in bytes, exceeds the device's range
    // (at most 256 MiB on Qualcomm). Computed in 64 bits.
    bool isBufferLargerThanMaxStorageBufferRange(const std::list<unsigned>& counts) const;
    static bool isBufferLargerThanMaxStorageBufferRange(const std::list<unsigned>& counts,
                                                        const VkPhysicalDeviceProperties& properties);

    // The live memory behind a reference; an empty, expired or foreign one
    // throws TovraInternalLogicError.
    std::shared_ptr<VulkanMemory<T>> lockMemory(const MemoryRef& memory) const;
    // Layer-handle protocol. After recording: keep the handle and the
    // destination's state. At each run: give the destination that state back
    // and submit, waiting for the GPU in profile mode.
    HandleRef addHandle(const std::shared_ptr<Handle<T>>& handle, const std::shared_ptr<VulkanMemory<T>>& dst);
    void submitHandle(Handle<T>& handle, const std::shared_ptr<VulkanMemory<T>>& dst, VkCommandBuffer commandBuffer);
    // The run of every layer handle: its destination is the first entry of
    // its memory list.
    void runHandle(HandleRef handle);

    bool isProfileMode() const { return profileMode; }
    bool isSequentialMode() const { return sequentialMode; }
    const std::set<std::shared_ptr<VulkanMemory<T>>>& liveMemories() const { return memories; }
    const std::set<std::shared_ptr<Handle<T>>>& liveHandles() const { return handles; }
    const std::set<std::shared_ptr<VulkanBuffer>>& liveBuffers() const { return buffers; }

protected:
    VulkanContext context;
    std::set<std::shared_ptr<VulkanMemory<T>>> memories;
    std::set<std::shared_ptr<Handle<T>>> handles;
    std::set<std::shared_ptr<VulkanBuffer>> buffers;
    bool profileMode = false;
    bool sequentialMode = false;
};

extern template class Handle<float>;
extern template class Handle<unsigned short>;
extern template class VulkanHandle<float>;
extern template class VulkanHandle<unsigned short>;
extern template class VulkanModule<float>;
extern template class VulkanModule<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
