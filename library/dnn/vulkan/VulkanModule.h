// The Vulkan back-end module object: one per network instance, on one
// device context. It owns every memory, buffer and layer handle it lends to
// the core (the core keeps weak references only).
#pragma once

#include <memory>
#include <set>

#include <vulkan/vulkan_core.h>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/VulkanBuffer.h"
#include "dnn/vulkan/VulkanContext.h"

namespace tovra {
namespace dnn {
namespace vulkan {

template <class T>
class VulkanModule : public DnnAcceleratorModuleImpl {
public:
    VulkanModule(const std::shared_ptr<_DnnAcceleratorSpec>& spec, VkPhysicalDevice physicalDevice, VkDevice device,
                 VkQueue queue);
    ~VulkanModule() override;

    VulkanContext& getContext() { return context; }

    void setProfileMode(bool on) override { profileMode = on; }
    void setSequentialMode(bool on) override { sequentialMode = on; }
    unsigned getNumberOfBufferTypes() override { return 1; }
    DnnBufferAllocType getBufferAllocType(unsigned index) override;
    DnnBufferReuseType getBufferReuseType(unsigned index) override;
    BufferRef createBuffer(unsigned long bytes) override;
    BufferRef createBuffer(const _DnnShape& shape) override;
    void destroyBuffer(BufferRef buffer) override;
    MemoryRef createMemoryFromBuffer(BufferRef buffer, const _DnnShape& shape) override;
    DnnBufferAllocType getAllocTypeOfBuffer(BufferRef buffer) override { return DNN_BUFFER_ALLOC_BY_LENGTH; }
    DnnBufferAllocType getBufferAllocTypeOfMemory(MemoryRef memory) override { return DNN_BUFFER_ALLOC_BY_LENGTH; }
    MemoryRef createMemory(_DnnShape shape) override;
    void destroyMemory(MemoryRef memory) override;
    using DnnAcceleratorModuleImpl::dumpMemory;
    using DnnAcceleratorModuleImpl::loadMemory;
    void loadMemory(MemoryRef dst, const float* src, unsigned count) override;
    void dumpMemory(float* dst, MemoryRef src, unsigned count) override;
    void copyMemory(MemoryRef dst, MemoryRef src) override;
    void updateMemoryShape(MemoryRef memory, _DnnShape shape, bool temporary) override;
    bool isAllocatable(_DnnShape shape, bool weight) override { return true; }
    _DnnShape getMemoryShape(MemoryRef memory) override;
    unsigned getMemoryLen(MemoryRef memory) override;

    // Layer kinds not run on the GPU: run nothing, create nothing, refuse.
    void convolution(HandleRef handle) override {}
    HandleRef createConvolution2DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override { return {}; }
    bool canExecuteConvolution2D(Spec dst, Spec src, Spec weight, Spec bias, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override { return false; }
    HandleRef createConvolution1DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, unsigned padBegin, unsigned padEnd, unsigned stride, unsigned dilation, unsigned group, ArgsRef activation) override { return {}; }
    bool canExecuteConvolution1D(Spec dst, Spec src, Spec weight, Spec bias, unsigned padBegin, unsigned padEnd, unsigned stride, unsigned dilation, unsigned group, ArgsRef activation) override { return false; }
    HandleRef createConvolution3DHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, unsigned batch, unsigned inputChannels, unsigned outputChannels, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override { return {}; }
    bool canExecuteConvolution3D(Spec dst, Spec src, Spec weight, Spec bias, unsigned batch, unsigned inputChannels, unsigned outputChannels, const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides, unsigned* dilations, unsigned group, ArgsRef activation) override { return false; }
    void deconvolution(HandleRef handle) override {}
    HandleRef createDeconvolutionHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, unsigned padBeginY, unsigned padBeginX, unsigned padEndY, unsigned padEndX, unsigned strideY, unsigned strideX, unsigned group) override { return {}; }
    bool canExecuteDeconvolution(Spec dst, Spec src, Spec weight, Spec bias, unsigned padBeginY, unsigned padBeginX, unsigned padEndY, unsigned padEndX, unsigned strideY, unsigned strideX, unsigned group) override { return false; }
    void pooling(HandleRef handle) override {}
    HandleRef createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation operation, unsigned kernelHeight, unsigned kernelWidth, const unsigned* padY, const unsigned* padX, unsigned strideY, unsigned strideX, bool countIncludePad) override { return {}; }
    bool canExecutePooling(Spec dst, Spec src, DnnPoolOperation operation, unsigned kernelHeight, unsigned kernelWidth, const unsigned* padY, const unsigned* padX, unsigned strideY, unsigned strideX, bool countIncludePad) override { return false; }
    void activation(HandleRef handle, MemoryRef dst, MemoryRef src) override {}
    HandleRef createActivationHandle(MemoryRef dst, MemoryRef src, ArgsRef activation) override { return {}; }
    bool canExecuteActivation(Spec dst, Spec src, ArgsRef activation) override { return false; }
    void batchnormalization(HandleRef handle) override {}
    HandleRef createBatchnormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef mean, MemoryRef scale, MemoryRef bias, DnnAxis channelAxis) override { return {}; }
    bool canExecuteBatchnormalization(Spec dst, Spec src, Spec mean, Spec scale, Spec bias, DnnAxis channelAxis) override { return false; }
    void instancenormalization(HandleRef handle) override {}
    HandleRef createInstancenormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, MemoryRef bias, float epsilon) override { return {}; }
    bool canExecuteInstancenormalization(Spec dst, Spec src, Spec scale, Spec bias, float epsilon) override { return false; }
    void normalization(HandleRef handle) override {}
    HandleRef createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axisMask, DnnNormalizeMode mode) override { return {}; }
    bool canExecuteNormalization(Spec dst, Spec src, unsigned axisMask, DnnNormalizeMode mode) override { return false; }
    void layernormalization(HandleRef handle) override {}
    HandleRef createLayernormalizationHandle(MemoryRef dst, MemoryRef mean, MemoryRef invStdDev, MemoryRef src, MemoryRef scale, MemoryRef bias, DnnAxis axis, float epsilon, int stashType) override { return {}; }
    bool canExecuteLayernormalization(Spec dst, Spec mean, Spec invStdDev, Spec src, Spec scale, Spec bias, DnnAxis axis, float epsilon, int stashType) override { return false; }
    void scale(HandleRef handle) override {}
    HandleRef createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, DnnAxis axis, MemoryRef bias) override { return {}; }
    bool canExecuteScale(Spec dst, Spec src, Spec scale, DnnAxis axis, Spec bias) override { return false; }
    void eltwise(HandleRef handle) override {}
    HandleRef createEltwiseHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs, DnnEltwiseOperation operation) override { return {}; }
    bool canExecuteEltwise(Spec dst, unsigned n, const Spec* srcs, DnnEltwiseOperation operation) override { return false; }
    void concat(HandleRef handle) override {}
    HandleRef createConcatHandle(MemoryRef dst, unsigned n, const MemoryRef* srcs, DnnAxis axis) override { return {}; }
    bool canExecuteConcat(Spec dst, unsigned n, const Spec* srcs, DnnAxis axis) override { return false; }
    void onnxSplit(HandleRef handle) override {}
    HandleRef createOnnxSplitHandle(unsigned n, const MemoryRef* dsts, MemoryRef src, DnnAxis axis) override { return {}; }
    bool canExecuteOnnxSplit(unsigned n, const Spec* dsts, Spec src, DnnAxis axis) override { return false; }
    void transpose(HandleRef handle) override {}
    HandleRef createTransposeHandle(MemoryRef dst, MemoryRef src, const DnnAxis* permutation) override { return {}; }
    bool canExecuteTranspose(Spec dst, Spec src, const DnnAxis* permutation) override { return false; }
    void slice(HandleRef handle) override {}
    HandleRef createSliceHandle(MemoryRef dst, MemoryRef src, const int* starts, const int* steps) override { return {}; }
    bool canExecuteSlice(Spec dst, Spec src, const int* starts, const int* steps) override { return false; }
    void expand(HandleRef handle) override {}
    HandleRef createExpandHandle(MemoryRef dst, MemoryRef src) override { return {}; }
    bool canExecuteExpand(Spec dst, Spec src) override { return false; }
    void innerProduct(HandleRef handle) override {}
    HandleRef createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias, DnnAxis axis) override { return {}; }
    bool canExecuteInnerProduct(Spec dst, Spec src, Spec weight, Spec bias, DnnAxis axis) override { return false; }
    void softmax(HandleRef handle) override {}
    HandleRef createSoftmaxHandle(MemoryRef dst, MemoryRef src, DnnSoftmaxMode mode, DnnAxis axis, bool wholeRows) override { return {}; }
    bool canExecuteSoftmax(Spec dst, Spec src, DnnSoftmaxMode mode, DnnAxis axis, bool wholeRows) override { return false; }
    void resize(HandleRef handle) override {}
    HandleRef createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode, DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) override { return {}; }
    bool canExecuteResize(Spec dst, Spec src, Spec scales, DnnResizeMode mode, DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transformMode) override { return false; }
    void sub_pixel_convolution(HandleRef handle) override {}
    HandleRef createSubPixelConvolutionHandle(MemoryRef dst, MemoryRef src, int blockSize, DnnSubPixelConvolutionMode mode) override { return {}; }
    bool canExecuteSubPixelConvolution(Spec dst, Spec src, int blockSize, DnnSubPixelConvolutionMode mode) override { return false; }
    void spaceToDepth(HandleRef handle) override {}
    HandleRef createSpaceToDepthHandle(MemoryRef dst, MemoryRef src, int blockSize) override { return {}; }
    bool canExecuteSpaceToDepth(Spec dst, Spec src, int blockSize) override { return false; }
    void gemm(HandleRef handle) override {}
    HandleRef createGemmHandle(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha, float beta, bool transA, bool transB) override { return {}; }
    bool canExecuteGemm(Spec dst, Spec a, Spec b, Spec c, float alpha, float beta, bool transA, bool transB) override { return false; }
    void reduce(HandleRef handle) override {}
    HandleRef createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool keepDims, unsigned axisMask) override { return {}; }
    bool canExecuteReduce(Spec dst, Spec src, DnnReduceMode mode, bool keepDims, unsigned axisMask) override { return false; }
    void pad(HandleRef handle) override {}
    HandleRef createPadHandle(MemoryRef dst, MemoryRef src, MemoryRef pads, MemoryRef constantValue, int mode) override { return {}; }
    bool canExecutePad(Spec dst, Spec src, Spec pads, Spec constantValue, int mode) override { return false; }
    void scatterElements(HandleRef handle) override {}
    HandleRef createScatterElementsHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, MemoryRef updates, DnnScatterReductionMode mode, DnnAxis axis) override { return {}; }
    bool canExecuteScatterElements(Spec dst, Spec data, Spec indices, Spec updates, DnnScatterReductionMode mode, DnnAxis axis) override { return false; }
    void scatterND(HandleRef handle) override {}
    HandleRef createScatterNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, MemoryRef updates, DnnScatterReductionMode mode, unsigned indexLength, unsigned tupleCount, unsigned sliceLength) override { return {}; }
    bool canExecuteScatterND(Spec dst, Spec data, Spec indices, Spec updates, DnnScatterReductionMode mode, unsigned indexLength, unsigned tupleCount, unsigned sliceLength) override { return false; }
    void gather(HandleRef handle) override {}
    HandleRef createGatherHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) override { return {}; }
    bool canExecuteGather(Spec dst, Spec data, Spec indices, DnnAxis axis) override { return false; }
    void gatherElements(HandleRef handle) override {}
    HandleRef createGatherElementsHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) override { return {}; }
    bool canExecuteGatherElements(Spec dst, Spec data, Spec indices, DnnAxis axis) override { return false; }
    void gatherND(HandleRef handle) override {}
    HandleRef createGatherNDHandle(MemoryRef dst, MemoryRef data, MemoryRef indices, DnnAxis axis) override { return {}; }
    bool canExecuteGatherND(Spec dst, Spec data, Spec indices, DnnAxis axis) override { return false; }
    void cast(HandleRef handle) override {}
    HandleRef createCastHandle(MemoryRef dst, MemoryRef src, DnnCastMode mode) override { return {}; }
    bool canExecuteCast(Spec dst, Spec src, DnnCastMode mode) override { return false; }
    void where(HandleRef handle) override {}
    HandleRef createWhereHandle(MemoryRef dst, MemoryRef condition, MemoryRef x, MemoryRef y) override { return {}; }
    bool canExecuteWhere(Spec dst, Spec condition, Spec x, Spec y) override { return false; }

    void destroyHandle(HandleRef handle) override;
    void release() override;

protected:
    VulkanContext context;
    std::set<std::shared_ptr<VulkanBuffer>> buffers;
    bool profileMode = false;
    bool sequentialMode = false;
};

extern template class VulkanModule<float>;
extern template class VulkanModule<unsigned short>;

}  // namespace vulkan
}  // namespace dnn
}  // namespace tovra
