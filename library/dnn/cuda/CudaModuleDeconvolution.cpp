/*
 * Runs a deconvolution as the backward-data pass of an ordinary 2-D cuDNN convolution, so the
 * layer's source stands where that convolution's output gradient would be and its destination
 * where the input gradient would be. Creating a handle builds the NCHW descriptors, then takes an
 * algorithm and math type from the shared cache or, on a miss, from a timed trial on the real
 * buffers. Running it resolves the stored memory references again, executes with that choice and
 * adds the bias as a separate step. Creation must come first, because the run reads the algorithm,
 * descriptors and workspace set up there.
 */
#include "dnn/cuda/CudaModuleDeconvolution.h"

#include <limits>

namespace tovra {
namespace dnn {
namespace cuda {

// The bias descriptor is made only for a handle with a bias, and the others are made one after
// another, so each is tested before it is destroyed.
DeconvolutionHandle::~DeconvolutionHandle() {
    if (convolutionDescriptor) cudnnDestroyConvolutionDescriptor(convolutionDescriptor);
    if (filterDescriptor) cudnnDestroyFilterDescriptor(filterDescriptor);
    if (sourceDescriptor) cudnnDestroyTensorDescriptor(sourceDescriptor);
    if (destinationDescriptor) cudnnDestroyTensorDescriptor(destinationDescriptor);
    if (biasDescriptor) cudnnDestroyTensorDescriptor(biasDescriptor);
}

// Builds everything except the algorithm and the final math type, which the caller sets once a
// choice exists. The source and weight must already be NCHW views.
template <typename T>
std::shared_ptr<DeconvolutionHandle> prepareDeconvolution(cudnnDataType_t type, CudaMemory<T>& destination,
                                                          const CudaMemory<T>& source, const CudaMemory<T>& weight,
                                                          const CudaMemory<T>* bias, unsigned padH, unsigned padW,
                                                          unsigned strideH, unsigned strideW, unsigned group) {
    using Module = CudaModule<T>;
    auto handle = std::make_shared<DeconvolutionHandle>();
    // Comes before the destination's descriptor is filled, so that label and descriptor agree on
    // NCHW.
    destination.setFormat(CUDNN_TENSOR_NCHW);
    const uint4 w = weight.getNCHWShape();
    Module::error_check(cudnnCreateTensorDescriptor(&handle->sourceDescriptor));
    Module::error_check(cudnnCreateTensorDescriptor(&handle->destinationDescriptor));
    Module::error_check(cudnnCreateFilterDescriptor(&handle->filterDescriptor));
    Module::error_check(cudnnCreateConvolutionDescriptor(&handle->convolutionDescriptor));
    Module::setTensorDescriptor(handle->sourceDescriptor, source, type);
    Module::setTensorDescriptor(handle->destinationDescriptor, destination, type);
    handle->hasBias = bias != nullptr;
    if (bias) {
        Module::error_check(cudnnCreateTensorDescriptor(&handle->biasDescriptor));
        Module::setTensorDescriptor(handle->biasDescriptor, *bias, type);
        // Gives the bias the shape 1 x length x 1 x 1, which cudnnAddTensor broadcasts over batch,
        // height and width. A bias of 16 values becomes (1, 16, 1, 1), one value per output
        // channel.
        Module::error_check(cudnnSetTensor4dDescriptor(handle->biasDescriptor, CUDNN_TENSOR_NCHW, type, 1,
                                                       int(bias->getLength()), 1, 1));
    }
    // uint4 holds the innermost extent in x, so w, z, y, x yields outermost first. In the backward
    // view the first extent matches the source's channels and the second the destination's
    // channels per group: a weight of 8 x 3 x 4 x 4 turns 8 channels into 3.
    Module::error_check(cudnnSetFilter4dDescriptor(handle->filterDescriptor, type, CUDNN_TENSOR_NCHW, int(w.w),
                                                   int(w.z), int(w.y), int(w.x)));
    Module::error_check(cudnnSetConvolution2dDescriptor(handle->convolutionDescriptor, int(padH), int(padW),
                                                        int(strideH), int(strideW), 1, 1, CUDNN_CROSS_CORRELATION,
                                                        type));
    // A new descriptor has one group, so 0 and 1 both leave it as it is.
    if (group >= 2) Module::error_check(cudnnSetConvolutionGroupCount(handle->convolutionDescriptor, int(group)));
    return handle;
}

// The two literal ones are the dilations, matching those set on the convolution descriptor. The
// initialiser is positional, so it must follow the field order of ConvolutionKey; swapped unsigned
// values would still compile.
ConvolutionKey deconvolutionKey(const _DnnShape& input, const _DnnShape& weight, unsigned padH, unsigned padW,
                                unsigned strideH, unsigned strideW, cudnnDataType_t type, unsigned group) {
    return ConvolutionKey{input, weight, padH, padW, strideH, strideW, 1, 1, type, group};
}

// Measures once, with the math type that the precision calls for. If no record qualifies, the
// initial pair of algorithm 0 and default math is returned.
CudaResourceSavedDeconvAlgo chooseBackwardDataAlgorithm(const AlgorithmRules& rules,
                                                        const BackwardDataMeasure& measure) {
    CudaResourceSavedDeconvAlgo choice{CUDNN_CONVOLUTION_BWD_DATA_ALGO_0, CUDNN_DEFAULT_MATH};
    float best = std::numeric_limits<float>::infinity();
    for (const cudnnConvolutionBwdDataAlgoPerf_t& record : measure(measuringMathType(rules.half))) {
        // The chosen algorithm later runs in the module's workspace, so a record that needs more
        // is dropped however fast it is.
        if (record.status != CUDNN_STATUS_SUCCESS || record.memory > rules.workspaceSize) continue;
        if (record.algo == CUDNN_CONVOLUTION_BWD_DATA_ALGO_WINOGRAD ||
            record.algo == CUDNN_CONVOLUTION_BWD_DATA_ALGO_WINOGRAD_NONFUSED)
            continue;
        // Strict comparison keeps the earlier record on a tie: times 2.0, 1.5, 1.5 select the
        // second.
        if (record.time < best) {
            best = record.time;
            choice = CudaResourceSavedDeconvAlgo{record.algo, record.mathType};
        }
    }
    return choice;
}

// A hit returns without calling measure. A miss stores whatever measure gives, the fallback pair
// included, so the same key is not measured again while its entry is kept.
CudaResourceSavedDeconvAlgo cachedBackwardDataAlgorithm(CudaResource& resource, const ConvolutionKey& key,
                                                        const std::function<CudaResourceSavedDeconvAlgo()>& measure) {
    if (const auto cached =
            resource.getDeconvolutionAlgorithm(key.input, key.weight, key.padH, key.padW, key.strideH, key.strideW,
                                               key.dilationH, key.dilationW, key.type, key.group))
        return *cached;
    const CudaResourceSavedDeconvAlgo choice = measure();
    resource.setDeconvolutionAlgorithm(choice.first, choice.second, key.input, key.weight, key.padH, key.padW,
                                       key.strideH, key.strideW, key.dilationH, key.dilationW, key.type, key.group);
    return choice;
}

// Reads none of its arguments; a geometry cuDNN rejects shows in the statuses handed to
// error_check while the handle is built.
template <typename T>
bool CudaModule<T>::canExecuteDeconvolution(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned, unsigned, unsigned,
                                            unsigned, unsigned) {
    return true;
}

// The output padding is in the destination's extents already.
template <typename T>
HandleRef CudaModule<T>::createDeconvolutionHandle(MemoryRef destinationRef, MemoryRef sourceRef, MemoryRef weightRef,
                                                   MemoryRef biasRef, unsigned padH, unsigned padW, unsigned,
                                                   unsigned, unsigned strideH, unsigned strideW, unsigned group) {
    makeCurrent();
    return registerHandle(handles, [&] {
        // The trial below executes on this buffer, so it needs storage at this point.
        Memory& source = mem_cast(sourceRef)->allocateMemory(CUDNN_TENSOR_NCHW);
        const auto destination = mem_cast(destinationRef);
        Memory& weight = mem_cast(weightRef)->getMemory(CUDNN_TENSOR_NCHW);
        const auto bias = mem_cast(biasRef);
        Memory* biasView = bias ? &bias->getMemory(CUDNN_TENSOR_NCHW) : nullptr;
        // The destination's extents settle an ambiguity. Source extent 4 with kernel 3, stride 2
        // and pad 1 fits 7 or, with output padding 1, 8: (7+2-3)/2+1 and (8+2-3)/2+1 both round
        // down to 4.
        auto handle = prepareDeconvolution<T>(dataType, *destination, source, weight, biasView, padH, padW, strideH,
                                              strideW, group);
        // References are kept rather than the views used here, since each run looks the memories
        // up again.
        handle->destination = destinationRef;
        handle->source = sourceRef;
        handle->weight = weightRef;
        handle->bias = biasRef;
        // Must precede the measurement, which hands workspace and workspaceLimit to cuDNN.
        allocateWorkspace();
        const ConvolutionKey key = deconvolutionKey(getMemoryShape(source), getMemoryShape(weight), padH, padW,
                                                    strideH, strideW, dataType, group);
        // The temporary from lockResource lives to the end of this statement, so it spans the
        // lookup, the measurement and the store.
        const CudaResourceSavedDeconvAlgo choice = cachedBackwardDataAlgorithm(*lockResource(), key, [&] {
            return chooseBackwardDataAlgorithm(algorithmRules(), [&](cudnnMathType_t math) {
                cudnnSetConvolutionMathType(handle->convolutionDescriptor, math);
                int requested = 0;
                error_check(cudnnGetConvolutionBackwardDataAlgorithmMaxCount(cudnnHandle, &requested));
                std::vector<cudnnConvolutionBwdDataAlgoPerf_t> records(size_t(requested > 0 ? requested : 0));
                int returned = 0;
                // cuDNN runs the candidates on these buffers, so the destination's contents are
                // overwritten on a cache miss.
                error_check(cudnnFindConvolutionBackwardDataAlgorithmEx(
                    cudnnHandle, handle->filterDescriptor, weight.get(), handle->sourceDescriptor, source.get(),
                    handle->convolutionDescriptor, handle->destinationDescriptor, destination->get(), requested,
                    &returned, records.data(), workspace, workspaceLimit));
                // cuDNN may fill fewer records than requested. The unfilled ones are zeroed, which
                // reads as success with time 0, and would win the choice if they stayed.
                records.resize(size_t(returned));
                return records;
            });
        });
        handle->algorithm = choice.first;
        // Needed on both paths: after a cache hit no math type has been set, and after a
        // measurement the descriptor still carries the measuring one.
        cudnnSetConvolutionMathType(handle->convolutionDescriptor, choice.second);
        return handle;
    });
}

template <typename T>
void CudaModule<T>::deconvolution(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<DeconvolutionHandle>(handleRef);
    Memory& source = liveMemory<T>(handle->source)->getMemory(CUDNN_TENSOR_NCHW);
    const auto destination = liveMemory<T>(handle->destination);
    destination->setFormat(CUDNN_TENSOR_NCHW);
    Memory& weight = liveMemory<T>(handle->weight)->getMemory(CUDNN_TENSOR_NCHW);
    const float one = 1.0f, zero = 0.0f;
    // An empty destination skips the cuDNN calls but still reaches finishRun.
    if (destination->getLength() > 0) {
        // With beta zero the result replaces the destination's old contents.
        error_check(cudnnConvolutionBackwardData(cudnnHandle, &one, handle->filterDescriptor, weight.get(),
                                                 handle->sourceDescriptor, source.get(), handle->convolutionDescriptor,
                                                 handle->algorithm, workspace, workspaceLimit, &zero,
                                                 handle->destinationDescriptor, destination->get()));
        if (handle->hasBias) {
            Memory& bias = liveMemory<T>(handle->bias)->getMemory(CUDNN_TENSOR_NCHW);
            // Both factors are one here, so the bias is added onto the result just written.
            error_check(cudnnAddTensor(cudnnHandle, &one, handle->biasDescriptor, bias.get(), &one,
                                       handle->destinationDescriptor, destination->get()));
        }
    }
    finishRun(destination);
}

// The template body lives in this source file, so other files can link only to the float and
// __half versions instantiated here.
template std::shared_ptr<DeconvolutionHandle> prepareDeconvolution(cudnnDataType_t, CudaMemory<float>&,
                                                                   const CudaMemory<float>&, const CudaMemory<float>&,
                                                                   const CudaMemory<float>*, unsigned, unsigned,
                                                                   unsigned, unsigned, unsigned);
template std::shared_ptr<DeconvolutionHandle> prepareDeconvolution(cudnnDataType_t, CudaMemory<__half>&,
                                                                   const CudaMemory<__half>&,
                                                                   const CudaMemory<__half>&,
                                                                   const CudaMemory<__half>*, unsigned, unsigned,
                                                                   unsigned, unsigned, unsigned);

#define TOVRA_DECONVOLUTION_MEMBERS(T)                                                                               \
    template bool CudaModule<T>::canExecuteDeconvolution(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,       \
                                                         unsigned, unsigned, unsigned, unsigned);                    \
    template HandleRef CudaModule<T>::createDeconvolutionHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,          \
                                                                unsigned, unsigned, unsigned, unsigned, unsigned,    \
                                                                unsigned, unsigned);                                 \
    template void CudaModule<T>::deconvolution(HandleRef);
// A further element type needs its own line here as well as its own prepareDeconvolution
// instantiation.
TOVRA_DECONVOLUTION_MEMBERS(float)
TOVRA_DECONVOLUTION_MEMBERS(__half)
#undef TOVRA_DECONVOLUTION_MEMBERS

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
