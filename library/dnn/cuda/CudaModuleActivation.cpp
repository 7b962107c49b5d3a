/*
 * Runs element-wise activations in two stages. Preparation takes ownership of the parameter
 * record, relabels the destination and builds the descriptors the kind needs; the run resolves the
 * memories it is given and branches on the same kind number. The handle keeps no memory
 * references, so the caller passes destination and source again at each run, and for the cuDNN
 * kinds their shapes must still be those seen at preparation. Convolution handles use the
 * unregistered form of the preparation for an in-place pass over their output.
 */
#include "dnn/cuda/CudaModuleActivation.h"

#include "dnn/cuda/CudaKernels.h"
#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraInternalLogicError;

// Each descriptor is tested because a handle may hold just some of them: an in-place one has no
// source descriptor, a kernel kind has no activation descriptor, and a preparation that throws
// halfway leaves the later ones null.
ActivationHandle::~ActivationHandle() {
    if (activationDescriptor) cudnnDestroyActivationDescriptor(activationDescriptor);
    if (sourceDescriptor) cudnnDestroyTensorDescriptor(sourceDescriptor);
    if (destinationDescriptor) cudnnDestroyTensorDescriptor(destinationDescriptor);
}

// Preparation and run both branch on this test and must agree: a kind accepted only at the run
// would reach cuDNN with a null activation descriptor. Kind 6 gives true; kind 2 gives false and
// goes to a kernel.
bool isCudnnActivation(int kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 6; }

namespace {

// The default stands for kind 6, the one accepted kind without a case of its own. A kind added to
// isCudnnActivation alone would run as Elu, so the two functions must change together.
cudnnActivationMode_t cudnnModeOf(int kind) {
    switch (kind) {
        case 1: return CUDNN_ACTIVATION_RELU;
        case 3: return CUDNN_ACTIVATION_TANH;
        case 4: return CUDNN_ACTIVATION_SIGMOID;
        default: return CUDNN_ACTIVATION_ELU;
    }
}

}  // namespace

template <typename T>
std::shared_ptr<ActivationHandle> prepareActivation(cudnnDataType_t type, CudaMemory<T>& destination,
                                                    CudaMemory<T>* source, ArgsRef args) {
    using Module = CudaModule<T>;
    auto handle = std::make_shared<ActivationHandle>();
    // Locking turns the weak reference into shared ownership, so the record lives as long as the
    // handle even if the caller drops it.
    handle->args = args.lock();
    if (!handle->args) throw TovraInternalLogicError("Cuda error. Activation parameters expired.");
    handle->inPlace = source == nullptr;
    if (source) {
        Module::error_check(cudnnCreateTensorDescriptor(&handle->sourceDescriptor));
        Module::setTensorDescriptor(handle->sourceDescriptor, *source, type);
        // The relabel comes before the destination's descriptor is filled, so that the descriptor
        // is built from the layout the run will write.
        destination.setFormat(*source);
    }
    Module::error_check(cudnnCreateTensorDescriptor(&handle->destinationDescriptor));
    Module::setTensorDescriptor(handle->destinationDescriptor, destination, type);
    const int kind = handle->args->getType();
    if (isCudnnActivation(kind)) {
        double coefficient = 0.0;
        // Elu's alpha is copied into the descriptor here, so a later change to the record does not
        // reach this handle, whereas a kernel kind sees such a change at its next run. The other
        // cuDNN kinds keep 0.
        if (kind == 6) coefficient = EluArgs::fromArgsPtr(handle->args)->alpha;
        Module::error_check(cudnnCreateActivationDescriptor(&handle->activationDescriptor));
        Module::error_check(cudnnSetActivationDescriptor(handle->activationDescriptor, cudnnModeOf(kind),
                                                         CUDNN_NOT_PROPAGATE_NAN, coefficient));
    }
    return handle;
}

// An axis gets its packed stride in the slope when the extents agree, else 0. For a destination
// (8, 6, 3, 2) and a slope (1, 1, 3, 1) only z agrees and yields 1 * 1 = 1, so the strides are (0,
// 0, 1, 0), one slope per channel; a slope of the full shape yields (1, 8, 48, 144).
uint4 preluSlopeStrides(const uint4& d, const uint4& s) {
    return make_uint4(d.x == s.x ? 1 : 0, d.y == s.y ? s.x : 0, d.z == s.z ? s.x * s.y : 0,
                      d.w == s.w ? s.x * s.y * s.z : 0);
}

template <typename T>
void seluScalars(float alpha, float gamma, T& a, T& b) {
    // Converting after the multiplication rounds the product once for half, instead of rounding
    // alpha and gamma first. With alpha 1.5 and gamma 2 the kernel gets a = 3 and b = 2.
    const float product = alpha * gamma;
    a = kernelScalar<T>(product);
    b = kernelScalar<T>(gamma);
}

// Makes a handle without entering it in the module's handles; a convolution keeps the result in
// its own handle. An empty source reference selects the in-place form.
template <typename T>
std::shared_ptr<ActivationHandle> CudaModule<T>::createActivationHandleCore(MemoryRef destination, MemoryRef source,
                                                                           ArgsRef args) {
    makeCurrent();
    const auto target = mem_cast(destination);
    const auto input = mem_cast(source);
    return prepareActivation<T>(dataType, *target, input.get(), args);
}

template <typename T>
HandleRef CudaModule<T>::createActivationHandle(MemoryRef destination, MemoryRef source, ArgsRef args) {
    return registerHandle(handles, [&] { return createActivationHandleCore(destination, source, args); });
}

template <typename T>
void CudaModule<T>::activation(HandleRef handleRef, MemoryRef destinationRef, MemoryRef sourceRef) {
    makeCurrent();
    const auto handle = liveHandle<ActivationHandle>(handleRef);
    const auto destination = liveMemory<T>(destinationRef);
    const auto& args = handle->args;
    std::shared_ptr<Memory> source;
    if (!handle->inPlace) {
        source = liveMemory<T>(sourceRef);
        // Output is written in the source's storage order, so the destination takes the source's
        // layout again at each run.
        destination->setFormat(*source);
    }
    const int kind = args->getType();
    const int n = int(destination->getLength());
    // An empty destination makes no device call, and an unknown kind is then not reported either;
    // finishRun still follows.
    if (n > 0) {
        T* x = handle->inPlace ? destination->get() : source->get();
        T* y = destination->get();
        if (isCudnnActivation(kind)) {
            // cuDNN forms alpha * f(x) + beta * y, so 1 and 0 overwrite y with the plain
            // activation.
            const float alpha = 1.0f, beta = 0.0f;
            const cudnnTensorDescriptor_t xDescriptor =
                handle->inPlace ? handle->destinationDescriptor : handle->sourceDescriptor;
            error_check(cudnnActivationForward(cudnnHandle, handle->activationDescriptor, &alpha, xDescriptor, x,
                                               &beta, handle->destinationDescriptor, y));
        } else {
            switch (kind) {
                case 2:
                    // This kernel takes its scalar before the output pointer; those of Selu,
                    // HardSigmoid, Celu and ThresholdedRelu take theirs after it.
                    error_check(cudaLeakyReluForwardCall(n, x, kernelScalar<T>(LeakyReluArgs::fromArgsPtr(args)->alpha),
                                                         y));
                    break;
                case 5: {
                    const auto slope = liveMemory<T>(ParameterizedReluArgs::fromArgsPtr(args)->slope);
                    // The strides count along W, H, C and N, so slope and input are both viewed in
                    // NCHW, whatever layout the tensors hold.
                    Memory& slopeView = slope->getMemory(CUDNN_TENSOR_NCHW);
                    const uint4 d = destination->getNCHWShape();
                    const uint4 strides = preluSlopeStrides(d, slopeView.getNCHWShape());
                    Memory& input = handle->inPlace ? destination->getMemory(CUDNN_TENSOR_NCHW)
                                                    : source->getMemory(CUDNN_TENSOR_NCHW);
                    error_check(cudaParameterizedReluForwardCall(int(input.getLength()), input.get(), slopeView.get(),
                                                                 make_uint3(d.x, d.y, d.z), strides, y));
                    // The kernel wrote in NCHW order, so the earlier label may no longer fit.
                    // Relabelling waits until here because an in-place input must first be viewed
                    // under its real layout.
                    destination->setFormat(CUDNN_TENSOR_NCHW);
                    break;
                }
                case 7: {
                    const auto clip = ClipArgs::fromArgsPtr(args);
                    // Both pointers are held until the kernel call returns. A missing bound is an
                    // error, as there is no default limit.
                    const auto lower = mem_cast(clip->min);
                    const auto upper = mem_cast(clip->max);
                    // The kernel reads both bounds from the device.
                    if (!lower || !upper) throw TovraInternalLogicError("Cuda error. Clip bounds expired.");
                    error_check(cudaClipCall(n, x, y, lower->get(), upper->get()));
                    break;
                }
                case 8: error_check(cudaErfCall(n, x, y)); break;
                case 9: error_check(cudaSoftplusCall(n, x, y)); break;
                case 10: {
                    const auto selu = SeluArgs::fromArgsPtr(args);
                    T a, b;
                    seluScalars(selu->alpha, selu->gamma, a, b);
                    error_check(cudaSeluCall(n, x, y, a, b));
                    break;
                }
                case 11: {
                    const auto hard = HardSigmoidArgs::fromArgsPtr(args);
                    error_check(cudaHardSigmoidCall(n, x, y, kernelScalar<T>(hard->alpha), kernelScalar<T>(hard->beta)));
                    break;
                }
                case 12: error_check(cudaSoftsignCall(n, x, y)); break;
                case 13: error_check(cudaCeluCall(n, x, y, kernelScalar<T>(CeluArgs::fromArgsPtr(args)->alpha))); break;
                case 14: error_check(cudaHardSwishCall(n, x, y)); break;
                case 15:
                    error_check(
                        cudaThresholdedReluCall(n, x, y, kernelScalar<T>(ThresholdedReluArgs::fromArgsPtr(args)->alpha)));
                    break;
                case 16: error_check(cudaGeluCall(n, x, y)); break;
                case 17: error_check(cudaSwishCall(n, x, y)); break;
                case 18: error_check(cudaMishCall(n, x, y)); break;
                default: throw TovraInternalLogicError("Cuda error. Unknown activation.");
            }
        }
    }
    finishRun(destination);
}

// The templates are defined in this source file, so other units can link just the instantiations
// listed here, for float and __half. Another element type needs its own lines.
template std::shared_ptr<ActivationHandle> prepareActivation(cudnnDataType_t, CudaMemory<float>&, CudaMemory<float>*,
                                                             ArgsRef);
template std::shared_ptr<ActivationHandle> prepareActivation(cudnnDataType_t, CudaMemory<__half>&,
                                                             CudaMemory<__half>*, ArgsRef);
template void seluScalars(float, float, float&, float&);
template void seluScalars(float, float, __half&, __half&);
template HandleRef CudaModule<float>::createActivationHandle(MemoryRef, MemoryRef, ArgsRef);
template HandleRef CudaModule<__half>::createActivationHandle(MemoryRef, MemoryRef, ArgsRef);
template std::shared_ptr<ActivationHandle> CudaModule<float>::createActivationHandleCore(MemoryRef, MemoryRef, ArgsRef);
template std::shared_ptr<ActivationHandle> CudaModule<__half>::createActivationHandleCore(MemoryRef, MemoryRef,
                                                                                         ArgsRef);
template void CudaModule<float>::activation(HandleRef, MemoryRef, MemoryRef);
template void CudaModule<__half>::activation(HandleRef, MemoryRef, MemoryRef);

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
