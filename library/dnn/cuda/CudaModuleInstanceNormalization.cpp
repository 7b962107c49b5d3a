/*
 * Normalizes each channel of each instance by its own mean and variance. cuDNN's training-mode
 * batch normalization does this when given a batch of one, so one cuDNN call is made per instance,
 * while half data stored as NHWC goes to a separate kernel. Creation derives byte sizes and
 * descriptors from the memories' shapes, then allocates the device buffers; the handle keeps them
 * for its runs and releases them when destroyed.
 */
#include "dnn/cuda/CudaModuleInstanceNormalization.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "dnn/cuda/CudaKernels.h"
#include "dnn/cuda/CudaNormalizationFunctions.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraDnnError;
using Util::Exceptions::TovraUnsupportDnnLayer;

namespace {

using Check = CudaModule<float>;

[[noreturn]] void refuseRank(unsigned rank) {
    throw TovraUnsupportDnnLayer("Instancenormalization", "Dimension of destination tensors should be 3 or 4 but " +
                                                              std::to_string(rank) + " is input.");
}

}  // namespace

InstanceNormalizationHandle::~InstanceNormalizationHandle() {
    // Each resource is tested by itself, since setup can throw with only some of them made and the
    // workspace is made only when it needs bytes.
    if (channelDescriptor) cudnnDestroyTensorDescriptor(channelDescriptor);
    if (destinationDescriptor) cudnnDestroyTensorDescriptor(destinationDescriptor);
    if (sourceDescriptor) cudnnDestroyTensorDescriptor(sourceDescriptor);
    if (workspace) deviceFree(workspace);
    if (scratch) deviceFree(scratch);
    if (scaleValues) deviceFree(scaleValues);
    if (biasValues) deviceFree(biasValues);
}

bool canExecuteInstanceNormalizationRank(unsigned rank) { return rank == 3 || rank == 4; }

float instanceNormEpsilon(double epsilon) {
    const double floor = 1.1920928955078125e-07;
    // Compared in double and narrowed afterwards: 0 is raised to the floor, 1e-5 stays apart from
    // rounding. The handle keeps the epsilon it was given, and both run paths pass it through
    // here.
    return float(std::max(epsilon, floor));
}

InstanceSplit instanceSplit(unsigned rank, const uint4& d, const uint4& s) {
    // Gives the instance count, then the elements between instances in the destination and in the
    // source. Rank 3 has channels in y and instances in z: (10, 4, 2) is 2 instances 40 apart.
    // Rank 4 has them in z and w: (8, 8, 16, 2) is 2 instances 1024 apart.
    if (rank == 3) return {d.z, d.x * d.y, s.x * s.y};
    if (rank == 4) return {d.w, d.x * d.y * d.z, s.x * s.y * d.z};
    refuseRank(rank);
}

template <typename T>
std::shared_ptr<InstanceNormalizationHandle> prepareInstanceNormalization(cudnnDataType_t type, CudaMemory<T>& dst,
                                                                          CudaMemory<T>& src, CudaMemory<T>& scale,
                                                                          CudaMemory<T>& bias, float epsilon,
                                                                          int halfWarp) {
    auto handle = std::make_shared<InstanceNormalizationHandle>();
    handle->format = src.getFormat();
    dst.setFormat(handle->format);
    const uint4 d = dst.getNCHWShape(), s = src.getNCHWShape();
    const unsigned sourceRank = src.getDim();
    const unsigned instances = sourceRank == 3 ? s.z : s.w, channels = sourceRank == 3 ? s.y : s.z;
    // 16 bytes per channel of each instance: 2 instances of 16 channels take 512.
    handle->scratchBytes = size_t(16) * instances * channels;
    // Sized for 4-byte floats even when T is half, because the half module widens scale and bias
    // before calling cuDNN.
    handle->scaleBytes = size_t(4) * scale.getLength();
    handle->biasBytes = size_t(4) * bias.getLength();
    // halfWarp is 0 for the float module, which does not run the NHWC kernel. For half the size is
    // worked out whatever the source's present format, so a later NHWC run has its workspace.
    if (halfWarp > 0) {
        // The kernels walk the source as stored in NHWC: (C, W, H, N).
        const InstanceNormShape shape = instanceNormShape(make_uint4(s.z, s.x, s.y, s.w), int(sourceRank), halfWarp);
        handle->workspaceBytes = instanceNormWorkspaceBytes(shape);
    }
    // Check serves just to reach the static error_check, whichever T is. A throw from here on
    // drops the handle, whose destructor destroys the descriptors made so far.
    Check::error_check(cudnnCreateTensorDescriptor(&handle->sourceDescriptor));
    Check::error_check(cudnnCreateTensorDescriptor(&handle->destinationDescriptor));
    Check::error_check(cudnnCreateTensorDescriptor(&handle->channelDescriptor));
    const unsigned rank = dst.getDim();
    if (rank == 3) {
        // Batch extent 1 confines cuDNN's statistics to one instance. Rank 3 goes in as y channels
        // of height 1 and width x. The layout is always NCHW; the NHWC path does not use these
        // descriptors.
        Check::error_check(cudnnSetTensor4dDescriptor(handle->sourceDescriptor, CUDNN_TENSOR_NCHW, type, 1, int(s.y), 1, int(s.x)));
        Check::error_check(cudnnSetTensor4dDescriptor(handle->destinationDescriptor, CUDNN_TENSOR_NCHW, type, 1, int(d.y), 1,
                                           int(d.x)));
    } else if (rank == 4) {
        Check::error_check(cudnnSetTensor4dDescriptor(handle->sourceDescriptor, CUDNN_TENSOR_NCHW, type, 1, int(s.z), int(s.y),
                                           int(s.x)));
        Check::error_check(cudnnSetTensor4dDescriptor(handle->destinationDescriptor, CUDNN_TENSOR_NCHW, type, 1, int(d.z),
                                           int(d.y), int(d.x)));
    } else {
        refuseRank(rank);
    }
    // The source descriptor must be filled in first; in spatial mode the derived one describes one
    // value per channel, the shape of scale and bias.
    Check::error_check(cudnnDeriveBNTensorDescriptor(handle->channelDescriptor, handle->sourceDescriptor, CUDNN_BATCHNORM_SPATIAL));
    handle->epsilon = double(epsilon);
    return handle;
}

void allocateInstanceNormalization(InstanceNormalizationHandle& handle) {
    Check::error_check(deviceMalloc(reinterpret_cast<void**>(&handle.scratch), handle.scratchBytes));
    if (handle.workspaceBytes > 0)
        Check::error_check(deviceMalloc(reinterpret_cast<void**>(&handle.workspace), handle.workspaceBytes));
    Check::error_check(deviceMalloc(reinterpret_cast<void**>(&handle.scaleValues), handle.scaleBytes));
    Check::error_check(deviceMalloc(reinterpret_cast<void**>(&handle.biasValues), handle.biasBytes));
}

template <typename T>
bool CudaModule<T>::canExecuteInstancenormalization(Spec, Spec src, Spec, Spec, float) {
    return canExecuteInstanceNormalizationRank(src.shape.dim);
}

template <typename T>
HandleRef CudaModule<T>::createInstancenormalizationHandle(MemoryRef dst, MemoryRef src, MemoryRef scale,
                                                           MemoryRef bias, float epsilon) {
    return registerHandle(handles, [&] {
        makeCurrent();
        // At least 1 for half, because prepareInstanceNormalization takes 0 to mean that no
        // workspace is needed.
        const int halfWarp = std::is_same<T, __half>::value ? std::max(warpSize, 1) : 0;
        auto handle = prepareInstanceNormalization<T>(dataType, *liveMemory<T>(dst), *liveMemory<T>(src),
                                                      *liveMemory<T>(scale), *liveMemory<T>(bias), epsilon, halfWarp);
        allocateInstanceNormalization(*handle);
        handle->dst = dst;
        handle->src = src;
        handle->scale = scale;
        handle->bias = bias;
        return handle;
    });
}

namespace {

// One cuDNN call per instance.
template <typename T>
void normalizeInstances(cudnnHandle_t cudnn, const InstanceNormalizationHandle& handle, const InstanceSplit& split,
                        const T* source, T* destination, const void* scale, const void* bias) {
    const float alpha = 1.0f, beta = 0.0f;
    const double epsilon = double(instanceNormEpsilon(handle.epsilon));
    for (unsigned i = 0; i < split.instances; ++i) {
        // Training mode takes mean and variance from the data it is given. The null pointers
        // decline running and saved statistics, so the momentum of 1.0 has nothing to act on.
        Check::error_check(cudnnBatchNormalizationForwardTraining(
            cudnn, CUDNN_BATCHNORM_SPATIAL, &alpha, &beta, handle.sourceDescriptor,
            source + size_t(i) * split.sourceStride, handle.destinationDescriptor,
            destination + size_t(i) * split.destinationStride, handle.channelDescriptor, scale, bias, 1.0, nullptr,
            nullptr, epsilon, nullptr, nullptr));
    }
}

}  // namespace

// The float module reads the source's NCHW form and writes NCHW; the half
// module keeps the source's layout, with its own kernels for NHWC.
template <typename T>
void CudaModule<T>::instancenormalization(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<InstanceNormalizationHandle>(handleRef);
    constexpr bool half = std::is_same<T, __half>::value;
    const auto sourceMemory = liveMemory<T>(handle->src);
    // Half keeps the stored layout so that the NHWC kernel can read it directly; float asks for
    // the NCHW form.
    Memory& source = half ? *sourceMemory : sourceMemory->getMemory(CUDNN_TENSOR_NCHW);
    const auto dst = liveMemory<T>(handle->dst);
    dst->setFormat(source.getFormat());
    Memory& scale = liveMemory<T>(handle->scale)->getMemory(CUDNN_TENSOR_NCHW);
    Memory& bias = liveMemory<T>(handle->bias)->getMemory(CUDNN_TENSOR_NCHW);
    if constexpr (half) {
        if (source.getFormat() == CUDNN_TENSOR_NHWC) {
            if (dst->getLength() > 0) {
                // The partial sums must fit the workspace made for the handle's shape.
                const InstanceNormShape shape = instanceNormShape(source.getRawShape(), int(source.getDim()), warpSize);
                // A present shape that needs fewer bytes than at creation passes; one that needs
                // more stops before the kernel writes.
                if (instanceNormWorkspaceBytes(shape) > handle->workspaceBytes)
                    throw TovraDnnError("Cuda error. Invalid input dim was passed.");
                // This kernel takes bias before scale, the reverse of normalizeInstances, and
                // takes both in half without widening.
                error_check(cudaInstanceNormalizationNHWCCall(
                    int(source.getLength()), dst->get(), source.get(), bias.get(), scale.get(), source.getRawShape(),
                    int(source.getDim()), warpSize, instanceNormEpsilon(handle->epsilon), handle->scratch,
                    handle->workspace));
            }
            dst->update(false);
            if (profileMode) sync(dst);
            return;
        }
    }
    // Reached by the float module and by half data not stored as NHWC. A rank other than 3 or 4
    // throws here even when the destination is empty.
    const InstanceSplit split = instanceSplit(dst->getDim(), dst->getNCHWShape(), source.getNCHWShape());
    if (dst->getLength() > 0) {
        if constexpr (half) {
            // cuDNN takes scale and bias as float even with half data, so both are widened once,
            // before the first instance.
            error_check(cudaHalf2FloatCall(int(scale.getLength()), scale.get(), handle->scaleValues));
            error_check(cudaHalf2FloatCall(int(bias.getLength()), bias.get(), handle->biasValues));
            normalizeInstances(cudnnHandle, *handle, split, source.get(), dst->get(), handle->scaleValues,
                               handle->biasValues);
        } else {
            normalizeInstances(cudnnHandle, *handle, split, source.get(), dst->get(), scale.get(), bias.get());
        }
    }
    finishRun(dst);
}

// The preparation step is instantiated as well, so it can be linked and called without a module.
template std::shared_ptr<InstanceNormalizationHandle> prepareInstanceNormalization(
    cudnnDataType_t, CudaMemory<float>&, CudaMemory<float>&, CudaMemory<float>&, CudaMemory<float>&, float, int);
template std::shared_ptr<InstanceNormalizationHandle> prepareInstanceNormalization(
    cudnnDataType_t, CudaMemory<__half>&, CudaMemory<__half>&, CudaMemory<__half>&, CudaMemory<__half>&, float, int);
template bool CudaModule<float>::canExecuteInstancenormalization(Spec, Spec, Spec, Spec, float);
template bool CudaModule<__half>::canExecuteInstancenormalization(Spec, Spec, Spec, Spec, float);
template HandleRef CudaModule<float>::createInstancenormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                       float);
template HandleRef CudaModule<__half>::createInstancenormalizationHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,
                                                                        float);
template void CudaModule<float>::instancenormalization(HandleRef);
template void CudaModule<__half>::instancenormalization(HandleRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
