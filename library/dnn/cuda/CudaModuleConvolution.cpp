/*
 * Prepares and runs 1D, 2D and 3D convolutions on cuDNN. Creation brings the weight to NCHW, picks
 * an algorithm, fills the descriptors and registers a handle; convolution() later resolves the
 * handle's references and runs it with the module's one workspace, which has to exist by then. For
 * 1D and 2D the algorithm comes from a cache in the shared resource or, on a miss, from timing the
 * candidates on the device; 3D uses a fixed one. An activation is a separate in-place pass after
 * 1D and 2D, but is fused into the 3D call.
 */
#include "dnn/cuda/CudaModuleConvolution.h"

#include <cstring>
#include <limits>

#include "util/exceptions.h"

namespace tovra {
namespace dnn {
namespace cuda {

using Util::Exceptions::TovraUnsupportDnnLayer;

// Null tests matter because handles are often partly filled: one without bias has no bias
// descriptor, one that is not fused has no activation descriptor. The short-lived trial handles of
// the algorithm search release their descriptors here as well.
ConvolutionHandle::~ConvolutionHandle() {
    if (convolutionDescriptor) cudnnDestroyConvolutionDescriptor(convolutionDescriptor);
    if (filterDescriptor) cudnnDestroyFilterDescriptor(filterDescriptor);
    if (sourceDescriptor) cudnnDestroyTensorDescriptor(sourceDescriptor);
    if (destinationDescriptor) cudnnDestroyTensorDescriptor(destinationDescriptor);
    if (biasDescriptor) cudnnDestroyTensorDescriptor(biasDescriptor);
    if (activationDescriptor) cudnnDestroyActivationDescriptor(activationDescriptor);
}

// Sets up the fused form, which exists just for Relu (kind 1) with a live bias. Both refusals
// throw before the handle is touched. The caller must have checked that args is live, since the
// record is used straight after locking. cuDNN failures come back as a status for the caller to
// check.
cudnnStatus_t ConvolutionHandle::setBiasActivation(const MemoryRef& biasRef, const ArgsRef& args) {
    const auto record = args.lock();
    if (record->getType() != 1)
        throw TovraUnsupportDnnLayer("convolution", "cudnn not support fused convolution-activation except relu");
    if (biasRef.expired())
        throw TovraUnsupportDnnLayer("convolution", "cudnn not support fused convolution-activation without bias");
    // This flag sends convolution() to the combined convolution, bias and activation call.
    fused = true;
    const cudnnStatus_t created = cudnnCreateActivationDescriptor(&activationDescriptor);
    // The descriptor is stored in the handle as soon as it is made, so the destructor frees it
    // even if the setting below fails.
    if (created != CUDNN_STATUS_SUCCESS) return created;
    return cudnnSetActivationDescriptor(activationDescriptor, CUDNN_ACTIVATION_RELU, CUDNN_NOT_PROPAGATE_NAN, 0.0);
}

// cuDNN takes a single pad per axis, applied on both sides, so unequal pads cannot be expressed.
// Begin {1, 1} with end {1, 2} differs at the second axis and gives false.
bool hasSymmetricPads(const unsigned* begin, const unsigned* end, unsigned axes) {
    for (unsigned i = 0; i < axes; ++i)
        if (begin[i] != end[i]) return false;
    return true;
}

namespace {

// Each descriptor goes straight into the handle, so if a later creation throws, the handle's
// destructor releases the earlier ones. To be called once per handle: a second call would
// overwrite the pointers. T serves to reach the module's error_check.
template <typename T>
void createDescriptors(ConvolutionHandle& handle) {
    using Module = CudaModule<T>;
    Module::error_check(cudnnCreateTensorDescriptor(&handle.sourceDescriptor));
    Module::error_check(cudnnCreateTensorDescriptor(&handle.destinationDescriptor));
    Module::error_check(cudnnCreateFilterDescriptor(&handle.filterDescriptor));
    Module::error_check(cudnnCreateConvolutionDescriptor(&handle.convolutionDescriptor));
}

// A new convolution descriptor already stands for one group, so counts of 0 and 1 leave it alone.
// Must follow the creation of the descriptor.
template <typename T>
void setGroupCount(ConvolutionHandle& handle, unsigned group) {
    if (group >= 2) CudaModule<T>::error_check(cudnnSetConvolutionGroupCount(handle.convolutionDescriptor, int(group)));
}

// Describes the bias as 1 x length x 1 x 1, one value per output channel, which cuDNN broadcasts
// over batch, height and width: 16 values become 1 x 16 x 1 x 1. Without a bias no descriptor is
// made and hasBias stays false, which makes the run skip the addition.
template <typename T>
void setBias4d(ConvolutionHandle& handle, const CudaMemory<T>* bias, cudnnDataType_t type,
               cudnnTensorFormat_t format) {
    handle.hasBias = bias != nullptr;
    if (!bias) return;
    CudaModule<T>::error_check(cudnnCreateTensorDescriptor(&handle.biasDescriptor));
    CudaModule<T>::error_check(
        cudnnSetTensor4dDescriptor(handle.biasDescriptor, format, type, 1, int(bias->getLength()), 1, 1));
}

// Extents and packed strides of a 5-D tensor.
struct NdShape {
    // Outermost axis first, the order in which the cuDNN Nd setters expect them.
    int extents[5];
    int strides[5];
};

// Walks from the innermost axis outwards, so each stride is the product of the extents after it.
// Extents (2, 3, 4, 5, 6) give strides (360, 120, 30, 6, 1).
NdShape getNDShape(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e) {
    NdShape shape{{int(a), int(b), int(c), int(d), int(e)}, {}};
    int stride = 1;
    for (int i = 4; i >= 0; --i) {
        shape.strides[i] = stride;
        stride *= shape.extents[i];
    }
    return shape;
}

}  // namespace

// Fills a fresh handle for a 2D convolution in the given layout. It reads shapes and the bias
// length but no tensor data, so it serves both the trial handles of the search and the final one.
// Algorithm, math type and memory references are left to the caller.
template <typename T>
void setConvolutionInstance(ConvolutionHandle& handle, const CudaMemory<T>& destination, const CudaMemory<T>& source,
                            const CudaMemory<T>& weight, const CudaMemory<T>* bias, const unsigned* pads,
                            const unsigned* strides, const unsigned* dilations, unsigned group, cudnnDataType_t type,
                            cudnnTensorFormat_t format) {
    using Module = CudaModule<T>;
    const uint4 w = weight.getNCHWShape();
    createDescriptors<T>(handle);
    const uint4 s = source.getNCHWShape();
    const uint4 d = destination.getNCHWShape();
    // The shapes are held as (W, H, C, N) while cuDNN wants N, C, H, W, hence w, z, y, x. A source
    // of (224, 200, 3, 1) is passed as 1, 3, 200, 224. The order of these arguments is the same
    // for NHWC; the format argument tells the layout.
    Module::error_check(
        cudnnSetTensor4dDescriptor(handle.sourceDescriptor, format, type, int(s.w), int(s.z), int(s.y), int(s.x)));
    Module::error_check(
        cudnnSetTensor4dDescriptor(handle.destinationDescriptor, format, type, int(d.w), int(d.z), int(d.y), int(d.x)));
    setBias4d(handle, bias, type, format);
    // The filter is NCHW even when the tensors are NHWC, which is why weights are always viewed in
    // NCHW before they are used.
    Module::error_check(cudnnSetFilter4dDescriptor(handle.filterDescriptor, type, CUDNN_TENSOR_NCHW, int(w.w),
                                                   int(w.z), int(w.y), int(w.x)));
    // Index 0 is the height and index 1 the width in pads, strides and dilations.
    // Cross-correlation applies the filter without flipping it.
    Module::error_check(cudnnSetConvolution2dDescriptor(handle.convolutionDescriptor, int(pads[0]), int(pads[1]),
                                                        int(strides[0]), int(strides[1]), int(dilations[0]),
                                                        int(dilations[1]), CUDNN_CROSS_CORRELATION, type));
    setGroupCount<T>(handle, group);
    handle.format = format;
}

// Expresses a 1D convolution as a 2D one: batch, channels and length sit in z, y and x, the length
// becomes the height, and the width is 1. A source with x = 100, y = 16, z = 8 is described as 8 x
// 16 x 100 x 1, and a weight with x = 3, y = 16, z = 32 as 32 x 16 x 3 x 1.
template <typename T>
void setConvolution1dInstance(ConvolutionHandle& handle, const CudaMemory<T>& destination,
                              const CudaMemory<T>& source, const CudaMemory<T>& weight, const CudaMemory<T>* bias,
                              unsigned pad, unsigned stride, unsigned dilation, unsigned group, cudnnDataType_t type) {
    using Module = CudaModule<T>;
    const uint4 w = weight.getNCHWShape();
    createDescriptors<T>(handle);
    const uint4 s = source.getNCHWShape();
    const uint4 d = destination.getNCHWShape();
    Module::error_check(cudnnSetTensor4dDescriptor(handle.sourceDescriptor, CUDNN_TENSOR_NCHW, type, int(s.z),
                                                   int(s.y), int(s.x), 1));
    Module::error_check(cudnnSetTensor4dDescriptor(handle.destinationDescriptor, CUDNN_TENSOR_NCHW, type, int(d.z),
                                                   int(d.y), int(d.x), 1));
    setBias4d(handle, bias, type, CUDNN_TENSOR_NCHW);
    Module::error_check(cudnnSetFilter4dDescriptor(handle.filterDescriptor, type, CUDNN_TENSOR_NCHW, int(w.z),
                                                   int(w.y), int(w.x), 1));
    // The unused width axis gets the neutral values: pad 0, stride 1, dilation 1.
    Module::error_check(cudnnSetConvolution2dDescriptor(handle.convolutionDescriptor, int(pad), 0, int(stride), 1,
                                                        int(dilation), 1, CUDNN_CROSS_CORRELATION, type));
    setGroupCount<T>(handle, group);
    handle.format = CUDNN_TENSOR_NCHW;
}

// Builds the 3D handle, including bias reference, format and algorithm; the caller adds the other
// references. Batch, input channels and output channels come as n, c and k, because the four-part
// shapes are read here for depth, height and width alone.
template <typename T>
std::shared_ptr<ConvolutionHandle> prepareConvolution3D(cudnnDataType_t type, CudaMemory<T>& destination,
                                                        const CudaMemory<T>& source, const CudaMemory<T>& weight,
                                                        const CudaMemory<T>* bias, MemoryRef biasRef, unsigned n,
                                                        unsigned c, unsigned k, const unsigned* pads,
                                                        const unsigned* strides, const unsigned* dilations,
                                                        unsigned group, ArgsRef args) {
    using Module = CudaModule<T>;
    // The filter's channel extent is C divided by the group count.
    if (group == 0) throw TovraUnsupportDnnLayer("convolution", "cudnn not support convolution of 0 groups");
    auto handle = std::make_shared<ConvolutionHandle>();
    handle->format = CUDNN_TENSOR_NCHW;
    handle->bias = biasRef;
    destination.setFormat(CUDNN_TENSOR_NCHW);
    const uint4 d = destination.getNCHWShape();
    const uint4 s = source.getNCHWShape();
    const uint4 w = weight.getNCHWShape();
    // Done before the descriptors are made, so an activation that cannot be fused is refused
    // early. An expired args means a plain convolution.
    if (!args.expired()) Module::error_check(handle->setBiasActivation(biasRef, args));
    createDescriptors<T>(*handle);
    // The Nd setters take no format, so the packed strides are what define the NCDHW order here.
    const NdShape in = getNDShape(n, c, s.z, s.y, s.x);
    const NdShape out = getNDShape(n, k, d.z, d.y, d.x);
    Module::error_check(cudnnSetTensorNdDescriptor(handle->sourceDescriptor, type, 5, in.extents, in.strides));
    Module::error_check(cudnnSetTensorNdDescriptor(handle->destinationDescriptor, type, 5, out.extents, out.strides));
    handle->hasBias = bias != nullptr;
    if (bias) {
        // The five-axis counterpart of the 4D bias: one value per output channel, extent 1 on the
        // other axes.
        const NdShape b = getNDShape(1, bias->getLength(), 1, 1, 1);
        Module::error_check(cudnnCreateTensorDescriptor(&handle->biasDescriptor));
        Module::error_check(cudnnSetTensorNdDescriptor(handle->biasDescriptor, type, 5, b.extents, b.strides));
    }
    // Each filter sees the channels of its own group: c = 32 with 4 groups gives 8. The zero-group
    // check above has to stay ahead of this division.
    const int filter[5] = {int(k), int(c / group), int(w.z), int(w.y), int(w.x)};
    Module::error_check(cudnnSetFilterNdDescriptor(handle->filterDescriptor, type, CUDNN_TENSOR_NCHW, 5, filter));
    const int p[3] = {int(pads[0]), int(pads[1]), int(pads[2])};
    const int st[3] = {int(strides[0]), int(strides[1]), int(strides[2])};
    const int di[3] = {int(dilations[0]), int(dilations[1]), int(dilations[2])};
    // The last argument is the type cuDNN computes in. It is float here even for half tensors,
    // where the 1D and 2D setups pass the element type.
    Module::error_check(cudnnSetConvolutionNdDescriptor(handle->convolutionDescriptor, 3, p, st, di,
                                                        CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT));
    setGroupCount<T>(*handle, group);
    // No search is run for 3D, so neither the cache nor the timing rules have a say in this
    // choice.
    handle->algorithm = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM;
    return handle;
}

// Joins the same ten fields the cache is asked with. The layout is not among them because it is
// part of the cached answer.
std::string ConvolutionKey::text() const {
    return getConvolutionParamKey(input, weight, padH, padW, strideH, strideW, dilationH, dilationW, type, group);
}

// Index 0 goes to the H fields and index 1 to the W fields, matching the order in which
// setConvolutionInstance reads the same arrays. Swapping them in one place would file the result
// under a different convolution.
ConvolutionKey convolution2DKey(const _DnnShape& input, const _DnnShape& weight, const unsigned* pads,
                                const unsigned* strides, const unsigned* dilations, cudnnDataType_t type,
                                unsigned group) {
    return ConvolutionKey{input,       weight,       pads[0], pads[1], strides[0], strides[1],
                          dilations[0], dilations[1], type,    group};
}

// The width fields repeat the neutral values of setConvolution1dInstance (pad 0, stride 1,
// dilation 1), so the key describes the convolution that is really measured.
ConvolutionKey convolution1DKey(const uint4& source, const uint4& weight, unsigned pad, unsigned stride,
                                unsigned dilation, cudnnDataType_t type, unsigned group) {
    return ConvolutionKey{_DnnShape{source.x, source.y, source.z, 1, 0, 3},
                          _DnnShape{weight.x, weight.y, weight.z, 1, 0, 3},
                          pad,
                          0,
                          stride,
                          1,
                          dilation,
                          1,
                          type,
                          group};
}

// Compares the first 15 characters, the full length of the literal, so a name with a suffix after
// X1 still matches while one ending in X2 does not. A null name gives false.
bool isTegraX1(const char* deviceName) {
    return deviceName && std::strncmp(deviceName, "NVIDIA Tegra X1", 15) == 0;
}

// Allowing conversion lets cuDNN use lower-precision tensor cores for float tensors; half tensors
// need no conversion to use them.
cudnnMathType_t measuringMathType(bool half) {
    return half ? CUDNN_TENSOR_OP_MATH : CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION;
}

// Returns the fastest record that passes the filters, over one or two layouts. The measuring is
// handed in as a function, so the choice itself needs no device. If no record passes, the initial
// value stands: implicit GEMM with default math in NCHW.
CudaResourceSavedConvAlgo chooseForwardAlgorithm(const AlgorithmRules& rules, bool oneAxis,
                                                 const ForwardMeasure& measure) {
    CudaResourceSavedConvAlgo choice{CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, CUDNN_DEFAULT_MATH, CUDNN_TENSOR_NCHW};
    float best = std::numeric_limits<float>::infinity();
    std::vector<cudnnTensorFormat_t> layouts = {CUDNN_TENSOR_NCHW};
    // One-axis convolutions have descriptors in NCHW alone, so NHWC is not tried for them. NCHW
    // stays first in the list, which lets it win ties.
    if (!oneAxis && rules.nhwcTrial) layouts.push_back(CUDNN_TENSOR_NHWC);
    for (const cudnnTensorFormat_t layout : layouts) {
        // A handicap on NCHW for half tensors, in the unit of the measured times. An NCHW record
        // of 4 counts as 14 and so loses to an NHWC record of 12, but beats one of 15. It is added
        // even when NHWC is not tried, where it shifts every time alike and changes nothing.
        const float charge = !oneAxis && rules.half && layout == CUDNN_TENSOR_NCHW ? 10.0f : 0.0f;
        for (const cudnnConvolutionFwdAlgoPerf_t& record : measure(layout, measuringMathType(rules.half))) {
            // Failed trials carry no usable time, and an algorithm that needs more than the
            // workspace could not be run later, since convolution() passes that same block and
            // limit.
            if (record.status != CUDNN_STATUS_SUCCESS || record.memory > rules.workspaceSize) continue;
            if (rules.half && record.algo == CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED) continue;
            // The device rule excludes both Winograd forms; the half rule above excludes just the
            // non-fused one.
            if (rules.tegraX1 && (record.algo == CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD ||
                                  record.algo == CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED))
                continue;
            const float time = record.time + charge;
            // Strictly less, so of two equal times the earlier record is kept.
            if (time < best) {
                best = time;
                choice = CudaResourceSavedConvAlgo{record.algo, record.mathType, layout};
            }
        }
    }
    return choice;
}

// Looks the key up and calls measure just on a miss, storing what it returns. Equal convolutions
// thus share one search as long as the resource keeps the entry. Bias and activation are not part
// of the key, so they do not cause a new search.
CudaResourceSavedConvAlgo cachedForwardAlgorithm(CudaResource& resource, const ConvolutionKey& key, bool oneAxis,
                                                 const std::function<CudaResourceSavedConvAlgo()>& measure) {
    CudaResourceSavedConvAlgo choice{};
    if (const auto cached =
            resource.getConvolutionAlgorithm(key.input, key.weight, key.padH, key.padW, key.strideH, key.strideW,
                                             key.dilationH, key.dilationW, key.type, key.group)) {
        choice = *cached;
    } else {
        choice = measure();
        // The measured choice is stored whatever it is, including the fallback of
        // chooseForwardAlgorithm when no candidate passed.
        resource.setConvolutionAlgorithm(choice.algorithm, choice.mathType, choice.format, key.input, key.weight,
                                         key.padH, key.padW, key.strideH, key.strideW, key.dilationH, key.dilationW,
                                         key.type, key.group);
    }
    // The 1D setup has no layout parameter and describes NCHW, so the format from a cached entry
    // must not reach the caller.
    if (oneAxis) choice.format = CUDNN_TENSOR_NCHW;
    return choice;
}

// The module's members.

template <typename T>
bool CudaModule<T>::canExecuteConvolution2D(Spec, Spec, Spec, Spec, const unsigned* padsBegin,
                                            const unsigned* padsEnd, unsigned*, unsigned*, unsigned, ArgsRef) {
    // Just the two spatial pads decide; shapes, strides, dilations, groups and activation are not
    // looked at. The create method relies on this answer, as it ignores the end pads.
    return hasSymmetricPads(padsBegin, padsEnd, 2);
}

template <typename T>
bool CudaModule<T>::canExecuteConvolution1D(Spec, Spec, Spec, Spec, unsigned padBegin, unsigned padEnd, unsigned,
                                            unsigned, unsigned, ArgsRef) {
    // The one-axis form of the same rule.
    return padBegin == padEnd;
}

template <typename T>
bool CudaModule<T>::canExecuteConvolution3D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,
                                            const unsigned* padsBegin, const unsigned* padsEnd, unsigned*, unsigned*,
                                            unsigned, ArgsRef) {
    // Three axes here: depth, height and width. An activation that cannot be fused is not detected
    // at this point; creation throws for it.
    return hasSymmetricPads(padsBegin, padsEnd, 3);
}

template <typename T>
void CudaModule<T>::allocateWorkspace() {
    // One block of workspaceLimit bytes serves the module's convolutions, so repeated calls from
    // the create methods cost nothing.
    if (workspace) return;
    // The pointer passes through a local, so workspace is assigned just after the check and a
    // failed allocation that throws leaves it null for a new attempt.
    void* block = nullptr;
    error_check(deviceMalloc(&block, workspaceLimit));
    workspace = block;
}

// Gathers from the module what chooseForwardAlgorithm needs, which keeps that function free of
// module state. Without a current device spec the Tegra rule is off.
template <typename T>
AlgorithmRules CudaModule<T>::algorithmRules() const {
    AlgorithmRules rules;
    rules.half = dataType == CUDNN_DATA_HALF;
    rules.nhwcTrial = tensorOp;
    rules.tegraX1 = currentSpec && isTegraX1(currentSpec->name);
    rules.workspaceSize = workspaceLimit;
    return rules;
}

// Lets cuDNN time its algorithms for the trial's descriptors. The descriptors must be filled and
// the workspace allocated beforehand. The search really runs the convolutions, so the
// destination's contents and the workspace are overwritten.
template <typename T>
std::vector<cudnnConvolutionFwdAlgoPerf_t> CudaModule<T>::findForwardAlgorithms(ConvolutionHandle& trial,
                                                                                const Memory& destination,
                                                                                const Memory& source,
                                                                                const Memory& weight,
                                                                                cudnnMathType_t mathType) {
    // Set before the search, because cuDNN takes the permitted math from the convolution
    // descriptor when it lists its candidates.
    cudnnSetConvolutionMathType(trial.convolutionDescriptor, mathType);
    int requested = 0;
    error_check(cudnnGetConvolutionForwardAlgorithmMaxCount(cudnnHandle, &requested));
    // Clamped at 0, since a negative count cast to size_t would ask for an enormous vector.
    std::vector<cudnnConvolutionFwdAlgoPerf_t> records(size_t(requested > 0 ? requested : 0));
    int returned = 0;
    error_check(cudnnFindConvolutionForwardAlgorithmEx(
        cudnnHandle, trial.sourceDescriptor, source.get(), trial.filterDescriptor, weight.get(),
        trial.convolutionDescriptor, trial.destinationDescriptor, destination.get(), requested, &returned,
        records.data(), workspace, workspaceLimit));
    // Cuts off the entries cuDNN did not fill. They are zeroed, which reads as a success status
    // with time 0 and no memory, so the chooser would take one of them as the fastest.
    records.resize(size_t(returned));
    return records;
}

// The module holds the shared resource weakly. Throwing here keeps the callers from using the
// cache after its owner has let it go.
template <typename T>
std::shared_ptr<CudaResource> CudaModule<T>::lockResource() {
    auto locked = resource.lock();
    if (!locked) throw Util::Exceptions::TovraInternalLogicError("Cuda error. Resource released.");
    return locked;
}

// The order is: view the weight, form the key, get the algorithm and layout, then build the real
// handle in that layout. The second pad array is ignored because canExecuteConvolution2D admits
// just equal begin and end pads.
template <typename T>
HandleRef CudaModule<T>::createConvolution2DHandle(MemoryRef destinationRef, MemoryRef sourceRef, MemoryRef weightRef,
                                                   MemoryRef biasRef, const unsigned* pads, const unsigned*,
                                                   unsigned* strides, unsigned* dilations, unsigned group,
                                                   ArgsRef args) {
    makeCurrent();
    return registerHandle(handles, [&] {
        const auto destination = mem_cast(destinationRef);
        const auto source = mem_cast(sourceRef);
        Memory& weight = mem_cast(weightRef)->getMemory(CUDNN_TENSOR_NCHW);
        const auto bias = mem_cast(biasRef);
        // Formed before the source and destination are put in the chosen layout, since that layout
        // is the outcome of the lookup.
        const ConvolutionKey key = convolution2DKey(getMemoryShape(*source), getMemoryShape(weight), pads, strides,
                                                    dilations, dataType, group);
        // Has to precede the lookup: on a miss the search runs at once and needs the block.
        allocateWorkspace();
        const CudaResourceSavedConvAlgo choice = cachedForwardAlgorithm(*lockResource(), key, false, [&] {
            return chooseForwardAlgorithm(algorithmRules(), false, [&](cudnnTensorFormat_t layout, cudnnMathType_t math) {
                // One trial per layout, freed when the lambda returns. The tensors keep their
                // present storage while the descriptors claim the tried layout, which is enough
                // for timing because the values do not matter.
                ConvolutionHandle trial;
                setConvolutionInstance<T>(trial, *destination, *source, weight, bias.get(), pads, strides, dilations,
                                          group, dataType, layout);
                return findForwardAlgorithms(trial, *destination, *source, weight, math);
            });
        });
        auto handle = std::make_shared<ConvolutionHandle>();
        handle->destination = destinationRef;
        handle->source = sourceRef;
        handle->weight = weightRef;
        handle->bias = biasRef;
        Memory& input = source->allocateMemory(choice.format);
        // The relabel precedes both the final descriptors and the activation handle, which takes
        // the destination's descriptor from the memory as it stands then.
        destination->setFormat(choice.format);
        Memory* biasView = bias ? &bias->getMemory(choice.format) : nullptr;
        setConvolutionInstance<T>(*handle, *destination, input, weight, biasView, pads, strides, dilations, group,
                                  dataType, choice.format);
        handle->algorithm = choice.algorithm;
        // The math type goes with the algorithm: the measured time holds for the pair, so the one
        // from the chosen record is set and not the one used for measuring.
        cudnnSetConvolutionMathType(handle->convolutionDescriptor, choice.mathType);
        // The empty source reference makes the activation run in place on the convolution's
        // output.
        if (!args.expired()) handle->activation = createActivationHandleCore(destinationRef, MemoryRef{}, args);
        return handle;
    });
}

// Follows the 2D path with the layout settled from the start, so source, destination and bias are
// brought to NCHW before the key is formed. The pad at the end is ignored, as
// canExecuteConvolution1D requires it to equal the first.
template <typename T>
HandleRef CudaModule<T>::createConvolution1DHandle(MemoryRef destinationRef, MemoryRef sourceRef, MemoryRef weightRef,
                                                   MemoryRef biasRef, unsigned pad, unsigned, unsigned stride,
                                                   unsigned dilation, unsigned group, ArgsRef args) {
    makeCurrent();
    return registerHandle(handles, [&] {
        const auto destination = mem_cast(destinationRef);
        Memory& source = mem_cast(sourceRef)->allocateMemory(CUDNN_TENSOR_NCHW);
        destination->setFormat(CUDNN_TENSOR_NCHW);
        Memory& weight = mem_cast(weightRef)->getMemory(CUDNN_TENSOR_NCHW);
        const auto bias = mem_cast(biasRef);
        Memory* biasView = bias ? &bias->getMemory(CUDNN_TENSOR_NCHW) : nullptr;
        const ConvolutionKey key = convolution1DKey(source.getNCHWShape(), weight.getNCHWShape(), pad, stride,
                                                    dilation, dataType, group);
        allocateWorkspace();
        const CudaResourceSavedConvAlgo choice = cachedForwardAlgorithm(*lockResource(), key, true, [&] {
            // The layout argument is dropped: with the one-axis flag set, the chooser asks for
            // NCHW alone.
            return chooseForwardAlgorithm(algorithmRules(), true, [&](cudnnTensorFormat_t, cudnnMathType_t math) {
                ConvolutionHandle trial;
                setConvolution1dInstance<T>(trial, *destination, source, weight, biasView, pad, stride, dilation,
                                            group, dataType);
                return findForwardAlgorithms(trial, *destination, source, weight, math);
            });
        });
        auto handle = std::make_shared<ConvolutionHandle>();
        handle->destination = destinationRef;
        handle->source = sourceRef;
        handle->weight = weightRef;
        handle->bias = biasRef;
        setConvolution1dInstance<T>(*handle, *destination, source, weight, biasView, pad, stride, dilation, group,
                                    dataType);
        // Only algorithm and math type are taken from the choice; the setup above has already
        // stored the format.
        handle->algorithm = choice.algorithm;
        cudnnSetConvolutionMathType(handle->convolutionDescriptor, choice.mathType);
        if (!args.expired()) handle->activation = createActivationHandleCore(destinationRef, MemoryRef{}, args);
        return handle;
    });
}

// Needs neither key nor search. The activation is passed on to be fused, so the handle's separate
// activation is left unset and the run does not apply it twice.
template <typename T>
HandleRef CudaModule<T>::createConvolution3DHandle(MemoryRef destinationRef, MemoryRef sourceRef, MemoryRef weightRef,
                                                   MemoryRef biasRef, unsigned n, unsigned c, unsigned k,
                                                   const unsigned* pads, const unsigned*, unsigned* strides,
                                                   unsigned* dilations, unsigned group, ArgsRef args) {
    makeCurrent();
    return registerHandle(handles, [&] {
        const auto destination = mem_cast(destinationRef);
        Memory& source = mem_cast(sourceRef)->allocateMemory(CUDNN_TENSOR_NCHW);
        Memory& weight = mem_cast(weightRef)->getMemory(CUDNN_TENSOR_NCHW);
        const auto bias = mem_cast(biasRef);
        Memory* biasView = bias ? &bias->getMemory(CUDNN_TENSOR_NCHW) : nullptr;
        auto handle = prepareConvolution3D<T>(dataType, *destination, source, weight, biasView, biasRef, n, c, k, pads,
                                              strides, dilations, group, args);
        handle->destination = destinationRef;
        handle->source = sourceRef;
        handle->weight = weightRef;
        // Still required without a search, because convolution() hands the workspace to cuDNN.
        allocateWorkspace();
        return handle;
    });
}

// Runs a handle of whatever dimension: the descriptors carry the difference, so the body depends
// just on the format, the fused flag, the bias flag and the activation. References are resolved
// afresh here, and a lost one is met before the device work that needs it.
template <typename T>
void CudaModule<T>::convolution(HandleRef handleRef) {
    makeCurrent();
    const auto handle = liveHandle<ConvolutionHandle>(handleRef);
    // The descriptors are tied to handle->format, so source and bias must be viewed in that layout
    // at each run, even if another layer has since left them in a different one.
    Memory& source = liveMemory<T>(handle->source)->getMemory(handle->format);
    const auto destination = liveMemory<T>(handle->destination);
    destination->setFormat(handle->format);
    Memory& weight = liveMemory<T>(handle->weight)->getMemory(CUDNN_TENSOR_NCHW);
    // Scales for cuDNN: one keeps the result as computed, zero drops the destination's old
    // contents.
    const float one = 1.0f, zero = 0.0f;
    if (destination->getLength() > 0) {
        if (handle->fused) {
            Memory& bias = liveMemory<T>(handle->bias)->getMemory(handle->format);
            // The destination is passed twice: first as the extra tensor to be added, which the
            // zero scale cancels, and then as the output.
            error_check(cudnnConvolutionBiasActivationForward(
                cudnnHandle, &one, handle->sourceDescriptor, source.get(), handle->filterDescriptor, weight.get(),
                handle->convolutionDescriptor, handle->algorithm, workspace, workspaceLimit, &zero,
                handle->destinationDescriptor, destination->get(), handle->biasDescriptor, bias.get(),
                handle->activationDescriptor, handle->destinationDescriptor, destination->get()));
        } else {
            error_check(cudnnConvolutionForward(cudnnHandle, &one, handle->sourceDescriptor, source.get(),
                                                handle->filterDescriptor, weight.get(), handle->convolutionDescriptor,
                                                handle->algorithm, workspace, workspaceLimit, &zero,
                                                handle->destinationDescriptor, destination->get()));
            // Without fusion the bias is a second step: the destination becomes one * bias + one *
            // destination, with the bias broadcast along the axes where its extent is 1. It has to
            // come before the activation below.
            if (handle->hasBias) {
                Memory& bias = liveMemory<T>(handle->bias)->getMemory(handle->format);
                error_check(cudnnAddTensor(cudnnHandle, &one, handle->biasDescriptor, bias.get(), &one,
                                           handle->destinationDescriptor, destination->get()));
            }
        }
    }
    finishRun(destination);
    // Comes last, so that it acts on the sum of convolution and bias. It is also called for an
    // empty destination, where activation() skips its device work by itself.
    if (handle->activation) activation(handle->activation, destination, MemoryRef{});
}

// These free templates are defined in this source file, so other units can use them just for float
// and __half.
template void setConvolutionInstance(ConvolutionHandle&, const CudaMemory<float>&, const CudaMemory<float>&,
                                     const CudaMemory<float>&, const CudaMemory<float>*, const unsigned*,
                                     const unsigned*, const unsigned*, unsigned, cudnnDataType_t, cudnnTensorFormat_t);
template void setConvolutionInstance(ConvolutionHandle&, const CudaMemory<__half>&, const CudaMemory<__half>&,
                                     const CudaMemory<__half>&, const CudaMemory<__half>*, const unsigned*,
                                     const unsigned*, const unsigned*, unsigned, cudnnDataType_t, cudnnTensorFormat_t);
template void setConvolution1dInstance(ConvolutionHandle&, const CudaMemory<float>&, const CudaMemory<float>&,
                                       const CudaMemory<float>&, const CudaMemory<float>*, unsigned, unsigned,
                                       unsigned, unsigned, cudnnDataType_t);
template void setConvolution1dInstance(ConvolutionHandle&, const CudaMemory<__half>&, const CudaMemory<__half>&,
                                       const CudaMemory<__half>&, const CudaMemory<__half>*, unsigned, unsigned,
                                       unsigned, unsigned, cudnnDataType_t);
template std::shared_ptr<ConvolutionHandle> prepareConvolution3D(cudnnDataType_t, CudaMemory<float>&,
                                                                 const CudaMemory<float>&, const CudaMemory<float>&,
                                                                 const CudaMemory<float>*, MemoryRef, unsigned,
                                                                 unsigned, unsigned, const unsigned*, const unsigned*,
                                                                 const unsigned*, unsigned, ArgsRef);
template std::shared_ptr<ConvolutionHandle> prepareConvolution3D(cudnnDataType_t, CudaMemory<__half>&,
                                                                 const CudaMemory<__half>&, const CudaMemory<__half>&,
                                                                 const CudaMemory<__half>*, MemoryRef, unsigned,
                                                                 unsigned, unsigned, const unsigned*, const unsigned*,
                                                                 const unsigned*, unsigned, ArgsRef);

// Lists the module's convolution members once for both element types. A member added above needs
// an entry here to be linked from other units.
#define TOVRA_CONVOLUTION_MEMBERS(T)                                                                                 \
    template bool CudaModule<T>::canExecuteConvolution2D(Spec, Spec, Spec, Spec, const unsigned*, const unsigned*,   \
                                                         unsigned*, unsigned*, unsigned, ArgsRef);                   \
    template bool CudaModule<T>::canExecuteConvolution1D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,       \
                                                         unsigned, unsigned, ArgsRef);                               \
    template bool CudaModule<T>::canExecuteConvolution3D(Spec, Spec, Spec, Spec, unsigned, unsigned, unsigned,       \
                                                         const unsigned*, const unsigned*, unsigned*, unsigned*,     \
                                                         unsigned, ArgsRef);                                         \
    template void CudaModule<T>::allocateWorkspace();                                                                \
    template AlgorithmRules CudaModule<T>::algorithmRules() const;                                                   \
    template std::shared_ptr<CudaResource> CudaModule<T>::lockResource();                                            \
    template std::vector<cudnnConvolutionFwdAlgoPerf_t> CudaModule<T>::findForwardAlgorithms(                         \
        ConvolutionHandle&, const Memory&, const Memory&, const Memory&, cudnnMathType_t);                           \
    template HandleRef CudaModule<T>::createConvolution2DHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,          \
                                                                const unsigned*, const unsigned*, unsigned*,         \
                                                                unsigned*, unsigned, ArgsRef);                       \
    template HandleRef CudaModule<T>::createConvolution1DHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,          \
                                                                unsigned, unsigned, unsigned, unsigned, unsigned,    \
                                                                ArgsRef);                                            \
    template HandleRef CudaModule<T>::createConvolution3DHandle(MemoryRef, MemoryRef, MemoryRef, MemoryRef,          \
                                                                unsigned, unsigned, unsigned, const unsigned*,       \
                                                                const unsigned*, unsigned*, unsigned*, unsigned,     \
                                                                ArgsRef);                                            \
    template void CudaModule<T>::convolution(HandleRef);
TOVRA_CONVOLUTION_MEMBERS(float)
TOVRA_CONVOLUTION_MEMBERS(__half)
#undef TOVRA_CONVOLUTION_MEMBERS

}  // namespace cuda
}  // namespace dnn
}  // namespace tovra
