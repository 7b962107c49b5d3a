// The CUDA module object: one CUDA device in one precision behind the
// accelerator-module interface. It owns everything it lends to the core
// (memories, buffers, layer handles) and the per-device library handles; the
// core holds weak references only.
#pragma once

#include <cublas_v2.h>
#include <cuda_fp16.h>
#include <cuda_runtime_api.h>
#include <cudnn.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dnn/cuda/CudaBuffer.h"
#include "dnn/cuda/CudaMemory.h"
#include "dnn/cuda/CudaResource.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

// Base of every CUDA layer handle.
class Handle : public DnnHandleInterface {
public:
    ~Handle() override = default;
};

using HandleSet = std::set<std::shared_ptr<Handle>>;

// Runs a preparation and keeps its handle in the set. A throw inserts
// nothing: the half-made handle's destructor frees what it had made.
template <typename Prepare>
HandleRef registerHandle(HandleSet& handles, Prepare&& prepare) {
    std::shared_ptr<Handle> handle = prepare();
    handles.insert(handle);
    return handle;
}

// Erases the entry of a live handle; an expired reference erases nothing.
void eraseHandle(HandleSet& handles, const HandleRef& handle);

// A scalar kernel argument in the storage type: half rounds to nearest even.
template <typename T>
T kernelScalar(float value);

class ActivationHandle;
class ConvolutionHandle;
class ScatterHandle;
template <typename T>
struct ScatterOperands;
struct AlgorithmRules;

// Element stride of a logical axis in a layout with logical extents
// (N, C, H, W); 0 for a value that is not one axis.
unsigned innerSizeOf(DnnAxis axis, cudnnTensorFormat_t format, unsigned n, unsigned c, unsigned h, unsigned w);
// Logical extent of an axis; 0 for a value that is not one axis.
unsigned axisSizeOf(DnnAxis axis, unsigned n, unsigned c, unsigned h, unsigned w);

// The memory behind a reference the run needs; an expired one throws.
template <typename T>
std::shared_ptr<CudaMemory<T>> liveMemory(const MemoryRef& memory) {
    auto locked = std::static_pointer_cast<CudaMemory<T>>(memory.lock());
    if (!locked) throw Util::Exceptions::TovraInternalLogicError("Cuda error. Memory expired.");
    return locked;
}

// The handle behind a reference a run is given; an expired one throws.
template <typename H>
std::shared_ptr<H> liveHandle(const HandleRef& handle) {
    auto locked = std::static_pointer_cast<H>(handle.lock());
    if (!locked) throw Util::Exceptions::TovraDnnError("Cuda error. Handle expired.");
    return locked;
}

// Whether a new shape changes the memory's logical extents or rank; a change
// to another element count throws "Cuda error. Memory size mismatch.".
template <typename T>
bool isShapeChange(const CudaMemory<T>& memory, const _DnnShape& shape);

// The first count elements, in NCHW order, of an NHWC memory whose raw data
// (all its elements) is at raw.
template <typename T>
std::vector<float> nhwcToNchw(const CudaMemory<T>& memory, const T* raw, unsigned count);

// What both precisions share.
class CudaModuleBase : public DnnAcceleratorModuleImpl {
public:
    explicit CudaModuleBase(const std::shared_ptr<_DnnAcceleratorSpec>& spec);
    ~CudaModuleBase() override;

    virtual unsigned getConvolutionAlgorithmCount() = 0;

    bool doesGemmNeedTransposeHack() override { return false; }
};

// Makes device current for a destroy, which must not throw: a refusal is
// logged and cleared, and false tells the caller to go on regardless.
bool makeCurrentForDestroy(short device, const char* operation);

template <typename T>
class CudaModule : public CudaModuleBase {
public:
    using Memory = CudaMemory<T>;

    CudaModule(std::weak_ptr<CudaResource> resource, const std::shared_ptr<_DnnAcceleratorSpec>& spec, short device);
    ~CudaModule() override;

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
    void loadMemory(MemoryRef dst, const float* src, unsigned count) override;
    void dumpMemory(float* dst, MemoryRef src, unsigned count) override;
    using CudaModuleBase::dumpMemory;
    using CudaModuleBase::loadMemory;
    void copyMemory(MemoryRef dst, MemoryRef src) override;
    void copyMemoryMetadata(MemoryRef dst, MemoryRef src) override;
    void updateMemoryShape(MemoryRef memory, _DnnShape shape, bool temporary) override;
    // Memory lengths are 32-bit products: 2^32 elements or more are refused.
    bool isAllocatable(_DnnShape shape, bool) override { return fitsMemoryLength(shape); }
    static bool fitsMemoryLength(const _DnnShape& shape);
    _DnnShape getMemoryShape(MemoryRef memory) override;
    unsigned getMemoryLen(MemoryRef memory) override;
    void destroyHandle(HandleRef handle) override;
    void onBeginInfer() override;
    void release() override;

    void activation(HandleRef handle, MemoryRef destination, MemoryRef source) override;
    HandleRef createActivationHandle(MemoryRef destination, MemoryRef source, ArgsRef args) override;
    bool canExecuteActivation(Spec, Spec, ArgsRef) override { return true; }
    // Not registered: a convolution keeps its fused activation to itself.
    std::shared_ptr<ActivationHandle> createActivationHandleCore(MemoryRef destination, MemoryRef source,
                                                                 ArgsRef args);

    void convolution(HandleRef handle) override;
    HandleRef createConvolution2DHandle(MemoryRef destination, MemoryRef source, MemoryRef weight, MemoryRef bias,
                                        const unsigned* padsBegin, const unsigned* padsEnd, unsigned* strides,
                                        unsigned* dilations, unsigned group, ArgsRef activation) override;
    bool canExecuteConvolution2D(Spec, Spec, Spec, Spec, const unsigned* padsBegin, const unsigned* padsEnd,
                                 unsigned*, unsigned*, unsigned, ArgsRef) override;
    HandleRef createConvolution1DHandle(MemoryRef destination, MemoryRef source, MemoryRef weight, MemoryRef bias,
                                        unsigned padBegin, unsigned padEnd, unsigned stride, unsigned dilation,
                                        unsigned group, ArgsRef activation) override;
    bool canExecuteConvolution1D(Spec, Spec, Spec, Spec, unsigned padBegin, unsigned padEnd, unsigned, unsigned,
                                 unsigned, ArgsRef) override;
    HandleRef createConvolution3DHandle(MemoryRef destination, MemoryRef source, MemoryRef weight, MemoryRef bias,
                                        unsigned n, unsigned c, unsigned k, const unsigned* padsBegin,
                                        const unsigned* padsEnd, unsigned* strides, unsigned* dilations,
                                        unsigned group, ArgsRef activation) override;
    bool canExecuteConvolution3D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned, const unsigned* padsBegin,
                                 const unsigned* padsEnd, unsigned*, unsigned*, unsigned, ArgsRef) override;

    void gemm(HandleRef handle) override;
    HandleRef createGemmHandle(MemoryRef dst, MemoryRef a, MemoryRef b, MemoryRef c, float alpha, float beta,
                               bool transA, bool transB) override;
    bool canExecuteGemm(Spec dst, Spec a, Spec b, Spec c, float, float, bool, bool) override;

    void innerProduct(HandleRef handle) override;
    HandleRef createInnerProductHandle(MemoryRef dst, MemoryRef src, MemoryRef weight, MemoryRef bias,
                                       DnnAxis axis) override;
    bool canExecuteInnerProduct(Spec dst, Spec src, Spec weight, Spec, DnnAxis axis) override;

    void scale(HandleRef handle) override;
    HandleRef createScaleHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, DnnAxis axis, MemoryRef bias) override;
    bool canExecuteScale(Spec, Spec, Spec scale, DnnAxis axis, Spec) override;

    void pooling(HandleRef handle) override;
    HandleRef createPoolingHandle(MemoryRef dst, MemoryRef src, DnnPoolOperation operation, unsigned windowH,
                                  unsigned windowW, const unsigned* padsH, const unsigned* padsW, unsigned strideH,
                                  unsigned strideW, bool countIncludePad) override;
    bool canExecutePooling(Spec, Spec, DnnPoolOperation, unsigned, unsigned, const unsigned*, const unsigned*, unsigned,
                           unsigned, bool) override {
        return true;
    }

    void cast(HandleRef handle) override;
    HandleRef createCastHandle(MemoryRef destination, MemoryRef source, DnnCastMode code) override;
    bool canExecuteCast(Spec, Spec, DnnCastMode code) override;
    void concat(HandleRef handle) override;
    HandleRef createConcatHandle(MemoryRef destination, unsigned count, const MemoryRef* sources,
                                 DnnAxis axis) override;
    bool canExecuteConcat(Spec, unsigned, const Spec*, DnnAxis) override { return true; }
    void gather(HandleRef handle) override;
    HandleRef createGatherHandle(MemoryRef destination, MemoryRef data, MemoryRef indices, DnnAxis axis) override;
    bool canExecuteGather(Spec, Spec data, Spec indices, DnnAxis) override;
    void batchnormalization(HandleRef handle) override;
    HandleRef createBatchnormalizationHandle(MemoryRef destination, MemoryRef source, MemoryRef mean,
                                             MemoryRef scale, MemoryRef bias, DnnAxis axis) override;
    bool canExecuteBatchnormalization(Spec, Spec, Spec, Spec, Spec, DnnAxis) override { return true; }
    void gatherElements(HandleRef handle) override;
    HandleRef createGatherElementsHandle(MemoryRef destination, MemoryRef data, MemoryRef indices,
                                         DnnAxis axis) override;
    bool canExecuteGatherElements(Spec destination, Spec data, Spec, DnnAxis axis) override;
    void gatherND(HandleRef handle) override;
    HandleRef createGatherNDHandle(MemoryRef destination, MemoryRef data, MemoryRef indices,
                                   DnnAxis batchAxis) override;
    bool canExecuteGatherND(Spec, Spec data, Spec indices, DnnAxis batchAxis) override;
    void eltwise(HandleRef handle) override;
    HandleRef createEltwiseHandle(MemoryRef destination, unsigned count, const MemoryRef* sources,
                                  DnnEltwiseOperation operation) override;
    bool canExecuteEltwise(Spec, unsigned, const Spec*, DnnEltwiseOperation) override { return true; }
    void expand(HandleRef handle) override;
    HandleRef createExpandHandle(MemoryRef destination, MemoryRef source) override;
    bool canExecuteExpand(Spec, Spec) override { return true; }

    void deconvolution(HandleRef handle) override;
    HandleRef createDeconvolutionHandle(MemoryRef destination, MemoryRef source, MemoryRef weight, MemoryRef bias,
                                        unsigned padH, unsigned padW, unsigned outputPadH, unsigned outputPadW,
                                        unsigned strideH, unsigned strideW, unsigned group) override;
    bool canExecuteDeconvolution(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned,
                                 unsigned) override;

    void onnxSplit(HandleRef handle) override;
    HandleRef createOnnxSplitHandle(unsigned count, const MemoryRef* outputs, MemoryRef source, DnnAxis axis) override;
    bool canExecuteOnnxSplit(unsigned count, const Spec* outputs, Spec source, DnnAxis axis) override;

    void resize(HandleRef handle) override;
    HandleRef createResizeHandle(MemoryRef dst, MemoryRef src, MemoryRef scales, DnnResizeMode mode,
                                 DnnResizeNearesetMode nearestMode, DnnResizeTransformMode transform) override;
    bool canExecuteResize(Spec dst, Spec src, Spec, DnnResizeMode mode, DnnResizeNearesetMode nearestMode,
                          DnnResizeTransformMode transform) override;

    void transpose(HandleRef handle) override;
    HandleRef createTransposeHandle(MemoryRef output, MemoryRef input, const DnnAxis* perm) override;
    bool canExecuteTranspose(Spec, Spec, const DnnAxis*) override { return true; }

    void instancenormalization(HandleRef handle) override;
    HandleRef createInstancenormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef scale, MemoryRef bias,
                                                float epsilon) override;
    bool canExecuteInstancenormalization(Spec, Spec src, Spec, Spec, float) override;

    void layernormalization(HandleRef handle) override;
    HandleRef createLayernormalizationHandle(MemoryRef dst, MemoryRef mean, MemoryRef inverseDeviation, MemoryRef src,
                                             MemoryRef scale, MemoryRef bias, DnnAxis axis, float epsilon,
                                             int stashType) override;
    bool canExecuteLayernormalization(Spec, Spec, Spec, Spec src, Spec scale, Spec bias, DnnAxis axis, float,
                                      int) override;

    void normalization(HandleRef handle) override;
    HandleRef createNormalizationHandle(MemoryRef dst, MemoryRef src, unsigned axes, DnnNormalizeMode mode) override;
    bool canExecuteNormalization(Spec, Spec, unsigned, DnnNormalizeMode) override { return true; }

    void pad(HandleRef handle) override;
    HandleRef createPadHandle(MemoryRef dst, MemoryRef src, MemoryRef pads, MemoryRef constantValue,
                              int mode) override;
    bool canExecutePad(Spec, Spec, Spec, Spec, int) override { return true; }

    void reduce(HandleRef handle) override;
    HandleRef createReduceHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, bool keepDims,
                                 unsigned mask) override;
    HandleRef createReduceArgHandle(MemoryRef dst, MemoryRef src, DnnReduceMode mode, DnnAxis axis, bool keepDims,
                                    bool selectLastIndex) override;
    bool canExecuteReduce(Spec, Spec, DnnReduceMode mode, bool, unsigned) override;

    void scatterElements(HandleRef handle) override;
    HandleRef createScatterElementsHandle(MemoryRef output, MemoryRef data, MemoryRef indices, MemoryRef updates,
                                          DnnScatterReductionMode mode, DnnAxis axis) override;
    bool canExecuteScatterElements(Spec, Spec, Spec, Spec, DnnScatterReductionMode, DnnAxis) override;
    void scatterND(HandleRef handle) override;
    HandleRef createScatterNDHandle(MemoryRef output, MemoryRef data, MemoryRef indices, MemoryRef updates,
                                    DnnScatterReductionMode mode, unsigned tupleLength, unsigned tupleCount,
                                    unsigned sliceLength) override;
    bool canExecuteScatterND(Spec, Spec, Spec, Spec, DnnScatterReductionMode, unsigned, unsigned, unsigned) override;
    // The scatter base (the data copied into the output, when there is data)
    // and the NCHW forms of updates and indices.
    ScatterOperands<T> scatterOperands(const ScatterHandle& handle);

    void slice(HandleRef handle) override;
    HandleRef createSliceHandle(MemoryRef output, MemoryRef input, const int* starts, const int* steps) override;
    bool canExecuteSlice(Spec, Spec, const int*, const int*) override { return true; }
    void softmax(HandleRef handle) override;
    HandleRef createSoftmaxHandle(MemoryRef output, MemoryRef input, DnnSoftmaxMode mode, DnnAxis axis,
                                  bool flatten) override;
    bool canExecuteSoftmax(Spec dst, Spec, DnnSoftmaxMode mode, DnnAxis axis, bool) override;
    void sub_pixel_convolution(HandleRef handle) override;
    HandleRef createSubPixelConvolutionHandle(MemoryRef output, MemoryRef input, int blockSize,
                                              DnnSubPixelConvolutionMode mode) override;
    bool canExecuteSubPixelConvolution(Spec, Spec, int, DnnSubPixelConvolutionMode) override { return true; }
    void spaceToDepth(HandleRef handle) override;
    HandleRef createSpaceToDepthHandle(MemoryRef output, MemoryRef input, int blockSize) override;
    bool canExecuteSpaceToDepth(Spec, Spec, int) override { return true; }
    void where(HandleRef handle) override;
    HandleRef createWhereHandle(MemoryRef output, MemoryRef condition, MemoryRef x, MemoryRef y) override;
    bool canExecuteWhere(Spec, Spec, Spec, Spec) override { return true; }

    unsigned getConvolutionAlgorithmCount() override { return 8; }
    virtual _DnnShape getMemoryShape(const Memory& memory);
    virtual unsigned getMemoryLen(const Memory& memory);

    // Helpers of the layer handles.
    static std::shared_ptr<Memory> mem_cast(MemoryRef memory);
    // Waits for stream 0 by reading one element back.
    void sync(const std::shared_ptr<Memory>& memory);
    static void error_check(cudaError_t status);
    static void error_check(cudnnStatus_t status);
    static void error_check(cublasStatus_t status);
    static void error_check_l(cudaError_t status, const std::string& layer);
    static void error_check_l(cudnnStatus_t status, const std::string& layer);
    static void error_check_l(cublasStatus_t status, const std::string& layer);
    static const char* cublasGetErrorString(cublasStatus_t status);
    static unsigned CalcInnerSize(DnnAxis axis, const Memory& memory);
    static unsigned CalcInnerSize(DnnAxis axis, const std::shared_ptr<Memory>& memory);
    static unsigned GetAxisSize(DnnAxis axis, const Memory& memory);
    static unsigned GetAxisSize(DnnAxis axis, const std::shared_ptr<Memory>& memory);
    static void setTensorDescriptor(cudnnTensorDescriptor_t& descriptor, const CudaMemory<float>& memory,
                                    cudnnDataType_t type);
    static void setTensorDescriptor(cudnnTensorDescriptor_t& descriptor, const CudaMemory<__half>& memory,
                                    cudnnDataType_t type);
    static unsigned getHostMemThreshold() { return static_cast<unsigned>(kHostMemThreshold); }
    bool getMapHostFlag() const { return mapHost; }
    void printMemory(MemoryRef) {}

    // Makes this module's device current for the calling thread.
    void makeCurrent();
    // The end of every run once its work is queued: the profile wait, then
    // the destination marked written.
    void finishRun(const std::shared_ptr<Memory>& destination);

    cudnnDataType_t dataType;
    std::weak_ptr<CudaResource> resource;
    std::set<std::shared_ptr<CudaBuffer>> buffers;
    std::set<std::shared_ptr<Memory>> memories;
    HandleSet handles;
    cudnnHandle_t cudnnHandle = nullptr;
    // Made by the first GEMM handle.
    cublasHandle_t cublasHandle = nullptr;
    // Shared by the convolution handles, allocated by the first that needs it.
    void* workspace = nullptr;
    size_t workspaceLimit = 0;
    int warpSize = 0;
    bool integrated = false;
    // Half precision on a device whose major capability is above 6.
    bool tensorOp = false;
    bool mapHost = false;
    bool profileMode = false;
    bool sequentialMode = false;
    short device;

private:
    void init();
    // The shared convolution workspace, on first use.
    void allocateWorkspace();
    AlgorithmRules algorithmRules() const;
    std::vector<cudnnConvolutionFwdAlgoPerf_t> findForwardAlgorithms(ConvolutionHandle& trial,
                                                                     const Memory& destination, const Memory& source,
                                                                     const Memory& weight, cudnnMathType_t mathType);
    std::shared_ptr<CudaResource> lockResource();
    // A device copy of a dimension table; target holds the block as soon as
    // it is allocated.
    void copyTable(unsigned*& target, const std::array<unsigned, 4>& table);
    // The live memory of a reference, which must hold at least count
    // elements.
    std::shared_ptr<Memory> lockMemory(MemoryRef memory, unsigned count);
    // Steps of a read-back from the NCHW view of a memory.
    void readBack(float* out, Memory& memory, Memory& view, unsigned count);
    // Small standalone tensors move to mapped host memory on their first
    // load or read-back.
    void mapIfSmall(Memory& memory);
    void releaseLibraries(bool throwing);
};

extern template class CudaModule<float>;
extern template class CudaModule<__half>;

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
